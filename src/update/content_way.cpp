#include "update/content_way.h"

#include <limits>
#include <optional>

#include "content/content_update.h"
#include "platform/codepage.h"
#include "platform/folder_files.h"
#include "platform/folder_tree.h"
#include "platform/trace.h"
#include "update/pass_steps.h"
#include "update/status_texts.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// Stands in for the pass's reporter while the content way runs: hands every
// report on, shows the chain's own texts for the same stages ("Загружается
// обновление (V)" while the parts arrive, "Обновление версии (V)" while the
// files are built), and remembers whether the building began: until then no
// game file has changed.
class WayRelay : public UpdateReporter {
 public:
  WayRelay(UpdateReporter& parent, std::string shown) : m_parent(parent), m_shown(std::move(shown)) {
    FollowStopOf(&parent);
  }

  bool building() const { return m_building; }

  void OnStatus(const std::string& text) override { m_parent.SetStatus(text); }
  void OnStage(const StageEvent& stage) override {
    const bool news = !m_told || stage.stage != m_stage;
    m_told = true;
    m_stage = stage.stage;
    if (stage.stage != UpdateStage::Downloading && stage.stage != UpdateStage::Checking) m_building = true;
    StageEvent shown = stage;
    if (shown.version.empty()) shown.version = m_shown;
    m_parent.OnStage(shown);
    if (!news) return;
    if (stage.stage == UpdateStage::Downloading) m_parent.SetStatus(texts::Downloading(m_shown));
    if (stage.stage == UpdateStage::Unpacking) m_parent.SetStatus(texts::Unpacking(m_shown));
  }
  void OnTransfer(const TransferEvent& transfer) override { m_parent.OnTransfer(transfer); }
  void OnWay(const WayEvent& way) override { m_parent.OnWay(way); }
  void SetVersionLabel(const std::string& text) override { m_parent.SetVersionLabel(text); }
  void EnablePlay() override {}  // the pass enables Play once it has ended
  void RefreshPage() override {}
  void ShowInstallPage() override {}
  void Quit() override {}
  void MessageBox(const std::string& text, const std::string& caption) override { m_parent.MessageBox(text, caption); }

 private:
  UpdateReporter& m_parent;
  const std::string m_shown;
  bool m_told = false;
  UpdateStage m_stage = UpdateStage::Checking;
  bool m_building = false;
};

// A failure of the content way the chain may still mend: a part of it the
// server never gave, or never gave whole, while nothing was built yet.
bool ServerSideFault(ErrorCode code) {
  return code == ErrorCode::Unreachable || code == ErrorCode::Digest || code == ErrorCode::Refused ||
         code == ErrorCode::Signature || code == ErrorCode::NotInForm;
}

ContentWayStep NotTaken(const UpdateContext& ctx, const std::string& why) {
  if (ctx.way == WayRule::Content) {
    Trace("update: the update by content cannot be taken: %s", why.c_str());
    return {ContentWayStep::Kind::Failed, Error{ErrorCode::Refused, "the update by content cannot be taken: " + why}};
  }
  Trace("update: the chain of archives, not the content: %s", why.c_str());
  return {};
}

}  // namespace

long long ChainBytes(const UpdatePlan& plan) {
  long long sum = 0;
  for (const PlanStep& step : plan.steps) {
    if (step.kind != PlanStep::Kind::Archive) continue;
    if (step.size < 0 || step.size > std::numeric_limits<long long>::max() - sum) return -1;
    sum += step.size;
  }
  return sum;
}

ContentWayStep TakeContentWay(UpdateContext& ctx, const UpdatePlan& plan) {
  if (ctx.way == WayRule::Chain) return {};
  // Nothing to fetch either way: the chain's end (jumps, the label) as always.
  if (plan.finalVersion == ctx.gameVersion) return {};
  if (ctx.updateKey.empty() || !ctx.snapshot) return NotTaken(ctx, "no update key: nothing vouches for a manifest");
  const bool fresh =
      ctx.gameVersion == kDefaultGameVersion && !PathExists(ctx.Path(std::string(kGameVersionFile)));
  if (ctx.snapshot->Find(ManifestServerName(plan.finalVersion)) == nullptr)
    return NotTaken(ctx, "the snapshot lists no manifest of " + FromLegacy(plan.finalVersion));
  if (!fresh && ctx.snapshot->Find(ManifestServerName(ctx.gameVersion)) == nullptr)
    return NotTaken(ctx, "the snapshot lists no manifest of the installed " + FromLegacy(ctx.gameVersion));

  const std::string shown = FromLegacy(plan.finalVersion);
  std::optional<VersionContent> installed;
  if (!fresh) {
    auto got = FetchVersionContent(ctx, ctx.gameVersion);
    if (!got) {
      if (got.error().code == ErrorCode::Stopped) return {ContentWayStep::Kind::Failed, got.error()};
      return NotTaken(ctx, "the installed version's manifest: " + got.error().message);
    }
    installed = std::move(*got);
  }
  auto target = FetchVersionContent(ctx, plan.finalVersion);
  if (!target) {
    if (target.error().code == ErrorCode::Stopped) return {ContentWayStep::Kind::Failed, target.error()};
    return NotTaken(ctx, "the manifest of " + shown + ": " + target.error().message);
  }
  const Manifest* from = installed ? &installed->manifest : nullptr;
  const ContentPlan content =
      PlanContentUpdate(from, target->manifest, target->deltas ? &*target->deltas : nullptr);
  const long long chainBytes = ChainBytes(plan);
  WayChoice choice = ChooseWay(content.bytes, chainBytes, fresh);
  if (ctx.way == WayRule::Content) choice.way = UpdateWay::Content;
  const bool byContent = choice.way == UpdateWay::Content;
  Trace("update: %s to %s: %lld bytes by content (%zu chunks, %zu files built, %zu removed), %lld by the chain",
        byContent ? "by content" : "by the chain", shown.c_str(), content.bytes, content.fetch.size(),
        content.build.size(), content.remove.size(), chainBytes);

  UpdateReporter& r = *ctx.reporter;
  r.OnWay(WayEvent{byContent, content.bytes, chainBytes});
  if (!byContent) {
    r.SetStatus(texts::ChainWay(chainBytes, content.bytes));
    return {};
  }
  r.SetStatus(texts::ContentWay(content.bytes, chainBytes));
  if (!EnsureWriteAccess(ctx))
    return {ContentWayStep::Kind::Failed, Error{ErrorCode::NotWritable, "the game folder takes no file from this user"}};

  WayRelay relay(r, shown);
  ctx.reporter = &relay;
  const Result<ContentUpdated> updated = UpdateByContent(ctx, from, *target, content);
  ctx.reporter = &r;
  if (updated) {
    Trace("update: by content to %s: %zu files built, %zu removed, %zu chunks and %zu deltas fetched, %lld bytes",
          shown.c_str(), updated->files, updated->removed, updated->chunksFetched, updated->deltasFetched,
          updated->bytesFetched);
    ctx.gameVersion = plan.finalVersion;
    r.SetVersionLabel(VersionLabel(plan.finalVersion));
    return {ContentWayStep::Kind::Done, {}};
  }
  const Error& error = updated.error();
  if (r.StopRequested() || error.code == ErrorCode::Stopped)
    return {ContentWayStep::Kind::Failed, Error{ErrorCode::Stopped, "stopped"}};
  if (ctx.way == WayRule::Auto && !relay.building() && ServerSideFault(error.code)) {
    Trace("update: the update by content did not come (%s: %s); no game file changed: the chain of archives instead",
          ErrorCodeName(error.code), error.message.c_str());
    // What the content way fetched is of no use to the chain, which does not
    // count it in its disk check: gone before the chain starts (the pass holds
    // the folder's lock). Only a stop is resumed, and a stop never falls back.
    if (Fd root = OpenFolderPath(ctx.gameDir); root.fd >= 0) {
      if (Fd staging = OpenFolderAt(root.fd, std::string(kContentStagingFolder)); staging.fd >= 0)
        RemoveFilesIn(staging.fd);
      RemoveEmptyFolderAt(root.fd, std::string(kContentStagingFolder));
    }
    r.SetStatus(std::string(Tr(texts::kContentWayFellBack)));
    r.OnWay(WayEvent{false, content.bytes, chainBytes});
    return {ContentWayStep::Kind::FellBack, error};
  }
  return {ContentWayStep::Kind::Failed, error};
}

}  // namespace kilnar
