// A check and a repair of the game files started from the window's door
// (LauncherSession::StartCheckGame, StartRepair), on a real install: Play is
// off from the start of the job to its end, and on again only when it was
// before; no job starts while an update or another job runs; the end comes
// to the reporter, with the bar's status while it ran.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "content/manifest.h"
#include "session/check_messages.h"
#include "session/launcher_session.h"
#include "support/content_install.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Remembers what the window would show of a check or a repair.
class JobReporter : public SessionReporter {
 public:
  void OnProgress(const ProgressView& view) override {
    std::lock_guard lock(m_mutex);
    m_statuses.push_back(view.status);
    if (view.shown) m_barShownWith.push_back(view.status);
  }
  void OnVersionLabel(const std::string&) override {}
  void OnPlayEnabled() override { Add(m_playEnabled); }
  void OnSignIn(const SignInView&) override {}
  void OnRefreshPage() override {}
  void OnShowPage(const std::string&) override {}
  void OnQuit() override {}
  void MessageBox(const std::string&, const std::string&, BoxIcon) override {}
  void OnPlayDisabled() override { Add(m_playDisabled); }
  void OnCheckAllowed(bool allowed) override {
    std::lock_guard lock(m_mutex);
    m_allowed.push_back(allowed);
  }
  void OnGameChecked(const Result<GameCheck>& check, const RepairPlan& plan) override {
    std::lock_guard lock(m_mutex);
    m_check = check;
    m_plan = plan;
    m_done.notify_all();
  }
  void OnRepaired(const Result<Repaired>& repaired) override {
    std::lock_guard lock(m_mutex);
    m_repaired = repaired;
    m_done.notify_all();
  }

  std::optional<Result<GameCheck>> WaitCheck() {
    std::unique_lock lock(m_mutex);
    m_done.wait_for(lock, std::chrono::seconds(60), [&] { return m_check.has_value(); });
    auto out = m_check;
    m_check.reset();
    return out;
  }
  std::optional<Result<Repaired>> WaitRepair() {
    std::unique_lock lock(m_mutex);
    m_done.wait_for(lock, std::chrono::seconds(60), [&] { return m_repaired.has_value(); });
    auto out = m_repaired;
    m_repaired.reset();
    return out;
  }
  RepairPlan plan() const {
    std::lock_guard lock(m_mutex);
    return m_plan;
  }
  int playEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_playEnabled;
  }
  int playDisabled() const {
    std::lock_guard lock(m_mutex);
    return m_playDisabled;
  }
  std::vector<bool> allowed() const {
    std::lock_guard lock(m_mutex);
    return m_allowed;
  }
  std::vector<std::string> barShownWith() const {
    std::lock_guard lock(m_mutex);
    return m_barShownWith;
  }
  std::string lastStatus() const {
    std::lock_guard lock(m_mutex);
    return m_statuses.empty() ? std::string() : m_statuses.back();
  }

 private:
  void Add(int& counter) {
    std::lock_guard lock(m_mutex);
    ++counter;
  }
  mutable std::mutex m_mutex;
  std::condition_variable m_done;
  std::vector<std::string> m_statuses, m_barShownWith;
  std::vector<bool> m_allowed;
  int m_playEnabled = 0, m_playDisabled = 0;
  std::optional<Result<GameCheck>> m_check;
  std::optional<Result<Repaired>> m_repaired;
  RepairPlan m_plan;
};

class CheckGameSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<LauncherSession> Open(std::shared_ptr<SessionReporter> reporter) {
    Deployment deployment;
    deployment.webServer = m_install.server().Url();
    deployment.updateKey = m_install.publicKey();
    deployment.gameServer = "127.0.0.1";
    SessionOptions options;
    options.gameDir = m_install.game().string();
    options.maxBytesPerSecond = 0;
    return LauncherSession::Create(deployment, m_store, options, std::move(reporter));
  }
  // Holds the next answer for the installed version's manifest `seconds`
  // before its first byte: the job that asks for it is surely running then.
  // The same for the chunk a repair fetches.
  void HoldChunk(const std::string& sha256, int seconds) {
    m_install.server().Control("fault?path=/ThaldrisLoader/Beta/" + ChunkServerName(sha256) +
                               "&stall=" + std::to_string(seconds) + "&times=1");
  }
  void HoldManifest(int seconds) {
    m_install.server().Control("fault?path=/ThaldrisLoader/Beta/" +
                               ManifestServerName(test::ContentInstall::kVersion) +
                               "&stall=" + std::to_string(seconds) + "&times=1");
  }

  test::ContentInstall m_install;
  test::TempDir m_dir;
  std::shared_ptr<SettingsStore> m_store = std::make_shared<SettingsStore>(
      (m_dir / "settings.sqlite3").string(), SettingsStore::IniPathIn(m_install.game().string()));
};

// One install for every step: making it is the slow part.
TEST_F(CheckGameSessionTest, PlayIsOffWhileTheGameFilesAreCheckedAndRepaired) {
  auto reporter = std::make_shared<JobReporter>();
  auto session = Open(reporter);
  {
    SCOPED_TRACE("Play off before (no update ran yet): off after the check too");
    ASSERT_FALSE(session->Account().gameReady);
    ASSERT_TRUE(session->StartCheckGame());
    ASSERT_TRUE(reporter->WaitCheck().has_value());
    EXPECT_FALSE(session->Account().gameReady);
    EXPECT_EQ(reporter->playEnabled(), 0);
  }
  {
    SCOPED_TRACE("no check while the update runs; the button is told when it may");
    // The update's first request is held: the update is surely running.
    m_install.server().Control("fault?path=/ThaldrisLoader/Beta/Thaldris.snapshot&stall=2&times=1");
    UpdateOutcome outcome = UpdateOutcome::Failed;
    std::thread update([&] { outcome = session->RunUpdate(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session->CheckAllowed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(session->StartCheckGame());
    update.join();
    ASSERT_EQ(outcome, UpdateOutcome::UpToDate);
    EXPECT_TRUE(session->CheckAllowed());
    ASSERT_FALSE(reporter->allowed().empty());
    EXPECT_TRUE(reporter->allowed().back());
  }
  ASSERT_TRUE(session->Account().gameReady);
  ASSERT_TRUE(session->CheckAllowed());
  const std::string statusBefore = reporter->lastStatus();
  const int disabledBefore = reporter->playDisabled();

  // Intact: Play off while the check runs, and no second job meanwhile.
  HoldManifest(2);
  ASSERT_TRUE(session->StartCheckGame());
  EXPECT_FALSE(session->Account().gameReady);
  EXPECT_FALSE(session->CheckAllowed());
  EXPECT_FALSE(session->StartCheckGame()) << "a second check while one runs";
  EXPECT_FALSE(session->Play(PlaySource::Page));
  EXPECT_EQ(reporter->playDisabled(), disabledBefore + 1);
  auto check = reporter->WaitCheck();
  ASSERT_TRUE(check.has_value()) << "the check never ended";
  ASSERT_TRUE(check->has_value()) << (*check).error().message;
  EXPECT_TRUE((*check)->report.Intact());
  EXPECT_TRUE((*check)->content.vouched);
  EXPECT_TRUE(session->Account().gameReady);
  EXPECT_TRUE(session->CheckAllowed());
  EXPECT_GE(reporter->playEnabled(), 2);  // the update's, then the check's end
  // The bar showed the check under its own status; the status is back after.
  const auto shown = reporter->barShownWith();
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::string(kCheckingGameFiles)), shown.end());
  EXPECT_EQ(reporter->lastStatus(), statusBefore);
  EXPECT_EQ(CheckEndMessage(*check, reporter->plan()).kind, CheckMessage::Kind::Info);

  // A byte flipped: the check finds it and the plan names what it fetches.
  const fs::path big = m_install.game() / test::ContentInstall::kBigFile;
  const std::string good = test::ReadFile(big);
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(good.size() / 2));
    f.put(static_cast<char>(good[good.size() / 2] ^ 0x5a));
  }
  ASSERT_TRUE(session->StartCheckGame());
  check = reporter->WaitCheck();
  ASSERT_TRUE(check.has_value() && check->has_value());
  ASSERT_FALSE((*check)->report.Intact());
  const RepairPlan plan = reporter->plan();
  EXPECT_GT(plan.bytes, 0);
  const CheckMessage offer = CheckEndMessage(*check, plan);
  EXPECT_EQ(offer.kind, CheckMessage::Kind::Offer);
  EXPECT_EQ(offer.text, "Повреждено файлов: 1. Восстановить? Будет скачано " + MegabytesText(plan.bytes) + ".");

  // The repair: Play off until it ends, then the file as published.
  HoldChunk(test::ChunkAt(m_install.manifest(), test::ContentInstall::kBigFile, static_cast<long long>(good.size() / 2)), 2);
  ASSERT_TRUE(session->StartRepair(**check));
  EXPECT_FALSE(session->Account().gameReady);
  EXPECT_FALSE(session->StartCheckGame()) << "a check while the repair runs";
  auto repaired = reporter->WaitRepair();
  ASSERT_TRUE(repaired.has_value()) << "the repair never ended";
  ASSERT_TRUE(repaired->has_value()) << (*repaired).error().message;
  EXPECT_EQ((*repaired)->files, 1u);
  EXPECT_EQ(test::ReadFile(big), good);
  EXPECT_TRUE(session->Account().gameReady);
  EXPECT_TRUE(session->CheckAllowed());
  m_install.server().Control("reset");
  session->Close();
}

}  // namespace
}  // namespace kilnar
