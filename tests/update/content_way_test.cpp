// The update pass's content way, through `kilnar-cli update` against real
// nginx: a studio's site of five versions of a small generated game, each
// published with its patch and its content form (small chunks, so that a
// few changes in a file of a few MiB cost a few chunks). What the player's
// folder ends as, the exit code, what the command says, and what it asked
// nginx for.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "content/chunker.h"
#include "content/content_update.h"
#include "content/manifest.h"
#include "publish/publish.h"
#include "support/content_install.h"
#include "support/content_way_site.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

using test::Differences;
using test::FilesOf;
using test::GameFiles;
using test::StudioSite;
using test::kVersions;
constexpr const char* kOne = test::kContentOne;
constexpr const char* kOld = test::kContentOld;
constexpr const char* kNew = test::kContentNew;

// What a run asked nginx for, by kind.
struct Asked {
  std::vector<std::string> archives;  // "/ThaldrisLoader/Beta/Thaldris_V" (no .md5, .sig, .manifest)
  std::vector<std::string> parts;     // chunks and deltas
};

Asked Sort(const std::vector<std::string>& requests) {
  Asked asked;
  for (const std::string& line : requests) {
    const auto start = line.find(' ');
    const auto end = line.rfind(' ');
    if (start == std::string::npos || end <= start) continue;
    const std::string path = line.substr(start + 1, end - start - 1);
    if (path.find("/chunks/") != std::string::npos || path.find("/deltas/") != std::string::npos) {
      asked.parts.push_back(path);
    } else if (std::any_of(kVersions.begin(), kVersions.end(), [&](const std::string& v) {
                 return path.ends_with("/Thaldris_" + v);
               })) {
      asked.archives.push_back(path);
    }
  }
  return asked;
}

std::string Version(const fs::path& folder) { return test::ReadFile(folder / "Data/game.ver"); }

// The line kilnar-cli prints for the way it took.
std::string WayLine(const std::string& out) {
  const auto at = out.find("way: ");
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

class ContentWayTest : public ::testing::Test {
 protected:
  // One site of all five versions for the suite: publishing is most of what
  // it costs.
  static void SetUpTestSuite() {
    s_dir = new test::TempDir();
    s_site = new StudioSite(*s_dir);
    for (std::size_t n = 0; n < kVersions.size(); ++n) s_site->Publish(n);
  }
  static void TearDownTestSuite() {
    delete s_site;
    delete s_dir;
    s_site = nullptr;
    s_dir = nullptr;
  }

  // The chain's bytes from version `from` on: the archives' sizes.
  static long long ChainBytesFrom(std::size_t from) {
    long long sum = 0;
    for (std::size_t n = from + 1; n < kVersions.size(); ++n)
      sum += s_site->SizeOf("/ThaldrisLoader/Beta/Thaldris_" + kVersions[n]);
    return sum;
  }

  static test::TempDir* s_dir;
  static StudioSite* s_site;
};

test::TempDir* ContentWayTest::s_dir = nullptr;
StudioSite* ContentWayTest::s_site = nullptr;

// Each version step on its own site (published as far as that step only),
// then the skip over all four: the folder ends exactly as the version, by
// the content way, with its bytes said and no archive fetched; and the bytes
// it said are the bytes of the parts it fetched.
TEST(ContentWaySteps, EachVersionStepAndTheSkipOverAll) {
  test::TempDir dir;
  StudioSite site(dir);
  site.Publish(0);
  const fs::path game = site.InstallAt("game", 0);
  const fs::path skipper = site.InstallAt("skipper", 0);
  struct Step {
    const char* name;
    std::size_t to;
  };
  const Step steps[] = {
      {"1% of a data file overwritten in 8 places", 1},
      {"64 KiB inserted in the middle of a data file", 2},
      {"the program with small changes all through", 3},
      {"a new file added, an old one deleted", 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    site.Publish(step.to);
    auto web = test::Nginx::Logging(site.site());
    const auto run = site.Update(*web, game);
    const Asked asked = Sort(web->StopAndReadRequests());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Version(game), kVersions[step.to] + "\n");
    EXPECT_EQ(Differences(site.game().Files(step.to), FilesOf(game)), "");
    EXPECT_TRUE(asked.archives.empty()) << asked.archives.front();
    long long fetched = 0;
    for (const std::string& part : asked.parts) fetched += site.SizeOf(part);
    const long long archive = site.SizeOf("/ThaldrisLoader/Beta/Thaldris_" + kVersions[step.to]);
    EXPECT_EQ(WayLine(run.out), "way: content; content " + std::to_string(fetched) + " bytes, chain " +
                                    std::to_string(archive) + " bytes")
        << run.out;
    EXPECT_LT(fetched, archive);
    EXPECT_NE(run.out.find("Обновление по частям: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Загружается обновление (" + kVersions[step.to] + ")"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Игра обновлена до последней версии (" + kVersions[step.to] + ")"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(game / ".kilnar-content"));
  }
  EXPECT_FALSE(fs::exists(game / kOld));

  SCOPED_TRACE("the skip over all four");
  auto web = test::Nginx::Logging(site.site());
  const auto run = site.Update(*web, skipper, {"--progress=json"});
  const Asked asked = Sort(web->StopAndReadRequests());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Version(skipper), kVersions[4] + "\n");
  EXPECT_EQ(Differences(site.game().Files(4), FilesOf(skipper)), "");
  EXPECT_TRUE(asked.archives.empty());
  // No part fetched twice, and one JSON line tells the way and both figures.
  const std::set<std::string> distinct(asked.parts.begin(), asked.parts.end());
  EXPECT_EQ(distinct.size(), asked.parts.size());
  long long fetched = 0;
  for (const std::string& part : asked.parts) fetched += site.SizeOf(part);
  long long chain = 0;
  for (std::size_t n = 1; n < kVersions.size(); ++n) chain += site.SizeOf("/ThaldrisLoader/Beta/Thaldris_" + kVersions[n]);
  const std::string wayJson = "\"way\":\"content\",\"content_bytes\":" + std::to_string(fetched) +
                              ",\"chain_bytes\":" + std::to_string(chain);
  EXPECT_NE(run.out.find(wayJson), std::string::npos) << run.out;
}

// A fresh install takes the content way: every chunk once, no archive.
TEST_F(ContentWayTest, AFreshInstallFetchesNoArchive) {
  const fs::path game = *s_dir / "fresh";
  fs::remove_all(game);
  s_dir->Write("fresh/Kilnar", "the installed launcher");
  auto web = test::Nginx::Logging(s_site->site());
  const auto run = s_site->Update(*web, game);
  const Asked asked = Sort(web->StopAndReadRequests());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Version(game), kVersions[4] + "\n");
  EXPECT_EQ(Differences(s_site->game().Files(4), FilesOf(game)), "");
  EXPECT_TRUE(asked.archives.empty()) << asked.archives.front();
  const std::set<std::string> distinct(asked.parts.begin(), asked.parts.end());
  EXPECT_EQ(distinct.size(), asked.parts.size());
  EXPECT_EQ(WayLine(run.out).rfind("way: content;", 0), 0u) << run.out;
}

// The player's own files (in no manifest) stay as they were; a file the
// installed version's manifest lists and the new one does not goes.
TEST_F(ContentWayTest, APlayersExtraFilesAreLeftAlone) {
  const fs::path game = s_site->InstallAt("extras", 0);
  s_dir->Write("extras/Data/notes.txt", "my notes");
  s_dir->Write("extras/Screenshots/one.png", "a picture");
  s_dir->Write("extras/Data/Config/keys.ini", "[Keys]\n");
  auto web = test::Nginx::Logging(s_site->site());
  const auto run = s_site->Update(*web, game);
  web->StopAndReadRequests();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  GameFiles want = s_site->game().Files(4);
  want["Data/notes.txt"] = "my notes";
  want["Screenshots/one.png"] = "a picture";
  want["Data/Config/keys.ini"] = "[Keys]\n";
  EXPECT_EQ(Differences(want, FilesOf(game)), "");
  EXPECT_FALSE(fs::exists(game / kOld));
}

// `--way=chain`, a launcher without a key, a site whose snapshot lists no
// manifest: the chain, exactly as before (the archives fetched, no part).
TEST_F(ContentWayTest, TheChainWhenTheContentWayIsNotThere) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool keyed;
    bool noManifests;
    bool wayLine;  // the way is said (the chain, as the cheaper or as told)
  };
  const Case cases[] = {
      {"--way=chain", {"--way=chain"}, true, false, false},
      {"no key", {}, false, false, false},
      {"no manifest listed", {}, true, true, false},
  };
  const fs::path aside = *s_dir / "manifests-aside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.noManifests) {
      fs::create_directories(aside);
      for (const auto& v : kVersions) fs::rename(s_site->channel() / ManifestServerName(v), aside / ManifestServerName(v));
      s_site->Sign();
    }
    const fs::path game = s_site->InstallAt("chained", 0);
    auto web = test::Nginx::Logging(s_site->site());
    const auto run = s_site->Update(*web, game, c.args, c.keyed);
    const Asked asked = Sort(web->StopAndReadRequests());
    if (c.noManifests) {
      for (const auto& v : kVersions) fs::rename(aside / ManifestServerName(v), s_site->channel() / ManifestServerName(v));
      s_site->Sign();
    }
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Version(game), kVersions[4] + "\n");
    EXPECT_TRUE(asked.parts.empty()) << asked.parts.front();
    EXPECT_EQ(asked.archives.size(), 4u);
    EXPECT_EQ(WayLine(run.out), "") << run.out;
    // The chain never deletes: the old file stays, as it always did.
    EXPECT_TRUE(fs::exists(game / kOld));
  }
}

// `--way=content` where it cannot be taken: exit 1 with the reason, nothing changed.
TEST_F(ContentWayTest, TheContentWayAskedForWhereItIsNotThereFails) {
  const fs::path game = s_site->InstallAt("forced", 0);
  const GameFiles before = FilesOf(game);
  auto web = test::Nginx::Logging(s_site->site());
  const auto run = s_site->Update(*web, game, {"--way=content"}, /*keyed=*/false);
  web->StopAndReadRequests();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("the update by content cannot be taken: no update key"), std::string::npos) << run.err;
  EXPECT_EQ(Version(game), kVersions[0] + "\n");
  EXPECT_EQ(Differences(before, FilesOf(game)), "");
  const auto bad = test::RunProcess(StudioSite::Argv(game, {"--way=fast"}), s_site->Options(*web));
  EXPECT_EQ(bad.exitCode, 64) << bad.err;
}

// A part the content way needs that arrives damaged (other bytes at its
// path) or never (404): no damaged byte is used. By itself the update falls
// back to the chain and ends at the newest version; told to take the
// content way, it fails with nothing of the game changed.
TEST_F(ContentWayTest, APartDamagedOrMissingFallsBackToTheChain) {
  // A chunk of version 4 that version 0 does not have, of the file version 4
  // adds: no delta can stand in for it.
  const auto installed = ParseManifest(test::ReadFile(s_site->channel() / ManifestServerName(kVersions[0])));
  const auto target = ParseManifest(test::ReadFile(s_site->channel() / ManifestServerName(kVersions[4])));
  ASSERT_TRUE(installed && target);
  std::set<std::string> had;
  for (const ManifestFile& f : installed->files)
    for (const ManifestChunk& c : f.chunks) had.insert(c.sha256);
  std::string needed;
  for (const ManifestFile& f : target->files)
    for (const ManifestChunk& c : f.chunks)
      if (needed.empty() && !had.count(c.sha256) && f.path == kNew) needed = c.sha256;
  ASSERT_FALSE(needed.empty());
  const fs::path chunk = s_site->channel() / ChunkServerName(needed);
  const std::string kept = test::ReadFile(chunk);
  struct Case {
    const char* name;
    bool missing;
    const char* way;
    int exitCode;
  };
  const Case cases[] = {
      {"damaged, auto", false, "--way=auto", 0},
      {"missing, auto", true, "--way=auto", 0},
      {"damaged, content only", false, "--way=content", 1},
      {"missing, content only", true, "--way=content", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missing)
      fs::remove(chunk);
    else
      s_dir->Write(fs::relative(chunk, s_dir->path()).string(), test::TestBytes(kept.size(), 77));
    const fs::path game = s_site->InstallAt("damaged", 0);
    const GameFiles before = FilesOf(game);
    auto web = test::Nginx::Logging(s_site->site());
    const auto run = s_site->Update(*web, game, {c.way});
    const Asked asked = Sort(web->StopAndReadRequests());
    s_dir->Write(fs::relative(chunk, s_dir->path()).string(), kept);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(Version(game), kVersions[4] + "\n");
      EXPECT_NE(run.out.find("Обновление по частям не загрузилось, загружается обновление целиком"), std::string::npos)
          << run.out;
      EXPECT_EQ(asked.archives.size(), 4u);
      // Nothing the content way fetched stays behind the chain.
      EXPECT_FALSE(fs::exists(game / std::string(kContentStagingFolder)));
      // The chain's result: the files of version 4, and the old one it never deletes.
      GameFiles want = s_site->game().Files(4);
      want[kOld] = before.at(kOld);
      EXPECT_EQ(Differences(want, FilesOf(game)), "");
    } else {
      EXPECT_EQ(Version(game), kVersions[0] + "\n");
      EXPECT_EQ(Differences(before, FilesOf(game)), "");
      EXPECT_TRUE(asked.archives.empty());
    }
  }
}

// Killed while it fetches (a speed cap keeps it fetching), then run again:
// the folder is the old version until then, the rerun completes, and no part
// verified before the kill is fetched again.
TEST_F(ContentWayTest, AKillDuringTheFetchThenARerun) {
  const fs::path game = s_site->InstallAt("killed", 0);
  const GameFiles before = FilesOf(game);
  auto web = test::Nginx::Logging(s_site->site());
  std::vector<std::string> first;
  {
    test::BackgroundProcess cli(StudioSite::Argv(game, {"--limit-rate", "256K"}), s_site->Options(*web));
    // Until some parts arrived.
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      std::size_t kept = 0;
      for (auto it = fs::recursive_directory_iterator(game / ".kilnar-content", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && it->file_size(ec) > 0) ++kept;
      if (kept >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cli.Stop(SIGKILL);
  }
  first = web->StopAndReadRequests();
  EXPECT_EQ(Version(game), kVersions[0] + "\n");
  EXPECT_EQ(Differences(before, FilesOf(game)), "");
  web = test::Nginx::Logging(s_site->site());
  const auto run = s_site->Update(*web, game);
  const Asked second = Sort(web->StopAndReadRequests());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Version(game), kVersions[4] + "\n");
  EXPECT_EQ(Differences(s_site->game().Files(4), FilesOf(game)), "");
  // A part asked for in the first run and answered whole was kept: it is not
  // asked for again. (nginx logs a request when it is done with it; one cut
  // by the kill may be logged too, so only those the second run did not need
  // again are counted against it... at most the few in flight at the kill.)
  const Asked firstAsked = Sort(first);
  std::set<std::string> again;
  for (const std::string& part : second.parts)
    if (std::find(firstAsked.parts.begin(), firstAsked.parts.end(), part) != firstAsked.parts.end()) again.insert(part);
  EXPECT_LE(again.size(), 8u) << "fetched again: " << again.size() << " of " << firstAsked.parts.size();
  EXPECT_TRUE(second.archives.empty());
}

// Killed while the built files go into place, then run again: every file is
// whole (of one version or the other) and the rerun ends at the newest.
TEST_F(ContentWayTest, AKillDuringTheRenamesThenARerun) {
  const fs::path game = s_site->InstallAt("renamed", 0);
  const GameFiles v0 = s_site->game().Files(0);
  const GameFiles v4 = s_site->game().Files(4);
  auto web = test::Nginx::Logging(s_site->site());
  {
    test::BackgroundProcess cli(StudioSite::Argv(game, {}), s_site->Options(*web));
    // The first file of the new version in place: the renames have begun.
    for (int i = 0; i < 20000 && !fs::exists(game / kNew); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    cli.Stop(SIGKILL);
  }
  for (const auto& [path, content] : FilesOf(game)) {
    const bool old = v0.count(path) && v0.at(path) == content;
    const bool fresh = v4.count(path) && v4.at(path) == content;
    EXPECT_TRUE(old || fresh) << path << " is of neither version";
  }
  const auto run = s_site->Update(*web, game);
  web->StopAndReadRequests();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Version(game), kVersions[4] + "\n");
  EXPECT_EQ(Differences(v4, FilesOf(game)), "");
}

// A signed manifest naming a path outside the game folder ("..", an absolute
// path): refused; nothing is written outside, and told to take the content
// way the update fails with nothing changed.
TEST_F(ContentWayTest, AManifestNamingAPathOutsideIsRefused) {
  const fs::path manifestPath = s_site->channel() / ManifestServerName(kVersions[4]);
  const std::string kept = test::ReadFile(manifestPath);
  const char* const hostile[] = {"../outside.txt", "/tmp/kilnar-content-way-outside.txt", "Data/../../outside.txt"};
  for (const char* path : hostile) {
    SCOPED_TRACE(path);
    // The new file's line renamed: its chunks are all there.
    std::string text = kept;
    const std::string line = " " + std::string(kNew) + "\n";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, std::string(kNew).size(), path);
    s_dir->Write(fs::relative(manifestPath, s_dir->path()).string(), text);
    s_site->Sign();
    const fs::path game = s_site->InstallAt("hostile/game", 0);
    const GameFiles before = FilesOf(game);
    auto web = test::Nginx::Logging(s_site->site());
    const auto run = s_site->Update(*web, game, {"--way=content"});
    web->StopAndReadRequests();
    s_dir->Write(fs::relative(manifestPath, s_dir->path()).string(), kept);
    s_site->Sign();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_FALSE(fs::exists(*s_dir / "hostile/outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/kilnar-content-way-outside.txt"));
    EXPECT_EQ(Version(game), kVersions[0] + "\n");
    EXPECT_EQ(Differences(before, FilesOf(game)), "");
  }
}

// A disk too small for the staging: the update fails saying so, and the
// game is as it was (the game folder on a small tmpfs, in a mount namespace
// of the run alone).
TEST_F(ContentWayTest, ADiskTooSmallForTheStaging) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (test::RunProcess({"unshare", "-m", "true"}).exitCode != 0) GTEST_SKIP() << "no mount namespace here";
  const fs::path source = s_site->InstallAt("small-source", 0);
  const fs::path game = *s_dir / "small";
  fs::create_directories(game);
  auto web = test::Nginx::Logging(s_site->site());
  // Version 0 takes about 5.6 MiB; the staging of version 4 needs more than
  // 600 KiB beside it.
  const auto run = test::RunProcess(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=6200k tmpfs \"$0\" || exit 99; cp -a \"$1/.\" \"$0/\" || exit 98; "
       "\"$2\" -C \"$0\" update --way=content; rc=$?; echo \"version: $(cat \"$0/Data/game.ver\")\"; "
       "cmp -s \"$0/Data/one.pak\" \"$1/Data/one.pak\" && echo \"one: same\"; exit $rc",
       game.string(), source.string(), test::CliPath()},
      s_site->Options(*web));
  web->StopAndReadRequests();
  ASSERT_LT(run.exitCode, 98) << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Недостаточно места на диске (" + kVersions[4] + ")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("version: " + kVersions[0] + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("one: same"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kilnar
