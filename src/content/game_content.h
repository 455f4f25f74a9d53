#pragma once
// The manifest of the installed version, fetched from the game web server and
// trusted the way the update trusts its files: with an update key, only
// through the signed snapshot that lists it with its size and SHA-256;
// without one, by its own form, and said to be vouched for by nothing.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "content/manifest.h"
#include "content/verify.h"
#include "update/update_thread.h"

namespace kilnar {

struct InstalledContent {
  std::string version;  // from "Data/game.ver"
  Manifest manifest;
  bool vouched = false;  // listed in a snapshot that verified with the key
  // When vouched: that snapshot (its mirrors also serve the chunks), for a
  // repair that follows the check.
  std::optional<Snapshot> snapshot;
};

// Reads the installed version from ctx.gameDir, then fetches its manifest
// (with a snapshot entry, exactly its size; without, at most
// kMaxUnsignedManifestSize bytes).
// With ctx.updateKey set it establishes the snapshot first (as the update
// pass does, ctx.snapshot set on success). Errors:
//   Unreachable  the server did not answer, or has no manifest for the version
//   Signature    the snapshot failed, does not list the manifest, or differs
//   NotInForm    the manifest is no manifest (or names another version)
//   Invalid      no installed version
//   Stopped
Result<InstalledContent> FetchInstalledContent(UpdateContext& ctx);

// The text of a version's content file (`what`: "manifest", "delta list")
// at `url`, named `name` in what is said: retried while the server cannot be
// reached, as the update's start-up files are (ctx.startupRetries), and at
// most `capacity` - 2 bytes (a longer one is NotInForm). Errors:
// Unreachable (no such file, or no answer), Encoded, Refused, NotInForm,
// Stopped. The caller checks the text against the snapshot.
Result<std::string> FetchContentText(UpdateContext& ctx, const std::string& url, const std::string& name,
                                     std::size_t capacity, std::string_view what = "manifest");

// The installed game checked against its manifest.
struct GameCheck {
  InstalledContent content;
  VerifyReport report;
};

// FetchInstalledContent, then VerifyFolder on ctx.gameDir with ctx.reporter's
// stop; reported as the update is: OnStage(Checking) while the manifest is
// fetched, OnStage(Verifying) and OnTransfer{bytes read, bytes to read} while
// the files are read. Errors as FetchInstalledContent's and VerifyFolder's.
// The status it leaves is texts::VerifyResult or texts::VerifyFailureText
// (none after a stop).
Result<GameCheck> CheckGame(UpdateContext& ctx);

}  // namespace kilnar
