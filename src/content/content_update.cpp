// Fetching a version's content form, and updating a game folder by it
// (content/content_update.h).
//
// The staging folder ".kilnar-content" holds, between runs:
//   <sha256>            a fetched chunk that passed its check (unpacks to bytes
//                       with that hash); anything else there is re-checked
//   d-<from>-<to>       a fetched delta with its listed size and SHA-256
//   <name>.part         a file still arriving (the fetch's; never trusted)
//   <index>.tmp         a file being built; never trusted by a later run
//   game.ver            the new version, on its way into Data/
//   renaming            the target version: the built files are being renamed
//                       into place, so some game files may be the target's
// A kill leaves at most these; the game's own files change only by rename.

#include "content/content_update.h"


#include "content/game_content.h"
#include "platform/codepage.h"
#include "platform/trace.h"
#include "update/snapshot_check.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// A content file exactly as the signed snapshot lists it: at most `maxSize`
// bytes, and the very text it vouches for.
Result<std::string> FetchListed(UpdateContext& ctx, const std::string& url, const std::string& name,
                                std::size_t maxSize, std::string_view what) {
  const SnapshotFile* entry = ctx.snapshot->Find(name);
  if (entry == nullptr) return Fail(ErrorCode::Unreachable, "the snapshot does not list " + FromLegacy(name));
  if (entry->size < 0 || static_cast<unsigned long long>(entry->size) > maxSize)
    return Fail(ErrorCode::Signature, "the snapshot lists " + FromLegacy(name) + " larger than it may be");
  // One byte past the signed size shows a longer body for what it is.
  auto text = FetchContentText(ctx, url, FromLegacy(name), static_cast<std::size_t>(entry->size) + 2, what);
  if (!text) {
    if (text.error().code == ErrorCode::NotInForm) text.error().code = ErrorCode::Signature;
    return text;
  }
  if (const auto why = SnapshotRefusesText(*ctx.snapshot, name, *text)) return Fail(ErrorCode::Signature, *why);
  return text;
}

}  // namespace

Result<VersionContent> FetchVersionContent(UpdateContext& ctx, const std::string& version) {
  if (!ctx.snapshot) return Fail(ErrorCode::Refused, "an update by content needs a signed snapshot");
  const auto url = PatchUrl(ctx.webServer, version);
  if (!url) return Fail(ErrorCode::Invalid, "no URL for version " + FromLegacy(version));
  const std::string name = ManifestServerName(version);
  auto text = FetchListed(ctx, *url + std::string(kManifestSuffix), name, kMaxManifestSize, "manifest");
  if (!text) return tl::unexpected(text.error());
  auto manifest = ParseManifest(*text);
  if (!manifest) {
    manifest.error().message = FromLegacy(name) + " is no manifest: " + manifest.error().message;
    return tl::unexpected(manifest.error());
  }
  if (manifest->version != version)
    return Fail(ErrorCode::NotInForm, FromLegacy(name) + " is the manifest of " + FromLegacy(manifest->version) +
                                          ", not of " + FromLegacy(version));
  VersionContent content;
  content.manifest = std::move(*manifest);

  // Deltas are an economy, not a need: a list that fails is done without.
  const std::string listName = DeltaListServerName(version);
  if (ctx.snapshot->Find(listName) != nullptr) {
    auto list = FetchListed(ctx, *url + std::string(kDeltaListSuffix), listName, kMaxDeltaListSize, "delta list");
    if (!list && list.error().code == ErrorCode::Stopped) return tl::unexpected(list.error());
    if (!list) {
      Trace("content: %s dropped: %s", listName.c_str(), list.error().message.c_str());
    } else if (auto deltas = ParseDeltaList(*list); !deltas) {
      Trace("content: %s dropped: %s", listName.c_str(), deltas.error().message.c_str());
    } else if (deltas->version != version) {
      Trace("content: %s dropped: it is the list of %s", listName.c_str(), deltas->version.c_str());
    } else {
      content.deltas = std::move(*deltas);
    }
  }
  return content;
}

}  // namespace kilnar
