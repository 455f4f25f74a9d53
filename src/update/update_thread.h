#pragma once
// The update pass's public face; the pass itself is update_pass.cpp, the
// launcher's own update self_update.cpp, the unpack of a signed archive as it
// arrives streamed_apply.cpp. The update thread's work: first the launcher's own update, then the chain of
// game patches from the installed version to the newest one. Each download
// resumes, each patch is checked (MD5, and when the deployment has a key its
// size and SHA-256 against the signed snapshot, fetched first) before a
// single byte of it is unpacked.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/retry_policy.h"
#include "platform/clock.h"
#include "update/snapshot.h"
#include "update/update_reporter.h"

namespace kilnar {

class SettingsStore;

// Starts the new launcher after a self-update. True when it started.
using LauncherStarter = std::function<bool(const std::string& executable)>;

// How a keyed pass may bring the game up to date: by its content when that
// fetches fewer bytes than the chain of archives (Auto), by the chain only,
// or by its content only (a pass that cannot take it fails, Refused).
enum class WayRule { Auto, Chain, Content };

struct UpdateContext {
  std::string gameDir = ".";     // where the game lives; every path below is in it
  std::string webServer;         // the deployment's base URL
  // The keys that sign updates: one base64 Ed25519 key, or "K:KEY1,...,KEYn"
  // (update/key_set.h); empty: MD5 only.
  std::string updateKey;
  // The key that signs the timestamp (base64); empty: none is asked for.
  std::string timestampKey;
  // The clock every expiry is judged by (the snapshot's); never null.
  const WallClock* clock = &SystemWallClock();
  SettingsStore* store = nullptr;  // remembers the accepted snapshot serial per key; null: nowhere
  std::string launcherVersion;   // ours, legacy code page
  // True when `launcherVersion` is read from the game folder's "Kilnar":
  // the pass reads it again once it holds the update lock, as it does the
  // game's version, since another launcher may have replaced it meanwhile.
  bool launcherVersionOnDisk = false;
  // The package's launcher, when it handed over to this one: a server that
  // names an older launcher is not followed (empty: no such floor).
  std::string launcherFloor;
  std::string gameVersion;       // installed, legacy code page; moves forward in memory
  bool gameReady = false;
  long long maxBytesPerSecond = 0;  // the download cap; 0: none
  WayRule way = WayRule::Auto;
  // Set by the update pass while it holds the game folder's update lock:
  // what it calls (UpdateByContent) runs under that lock and must not take
  // it again, for the lock belongs to the descriptor and would wait for its
  // own holder.
  bool holdsUpdateLock = false;
  UpdateReporter* reporter = nullptr;
  LauncherStarter startLauncher;
  // Base URLs (ending in '/') that also serve the channel's archives, tried
  // after the web server; the lists and small files come from the web
  // server only.
  std::vector<std::string> archiveMirrors;
  // With a key, set by the pass once the snapshot verified: every list,
  // "Kilnar.ver" and archive must then be as it says.
  std::optional<Snapshot> snapshot;
  std::string refusal;     // why a pass ended Refused (also in `error`)
  // Why the pass did not finish: set whenever it ends other than UpToDate
  // or LauncherRestarted (Stopped included), for a front end to tell.
  std::optional<Error> error;
  // The pass ended because the game folder did not take a patch's file (a
  // folder or a link where it goes, a file that cannot be replaced): a
  // check and repair of the game files may mend it, and the status says so.
  bool gameFilesInTheWay = false;
  // The pass's whole wait for its start-up files (the snapshot, its
  // signature, "Kilnar.ver"): once spent, the pass ends Unreachable.
  RetryBudget startupRetries{kStartupRetryBudgetMs};

  std::string Path(const std::string& relative) const { return gameDir + "/" + relative; }
};

enum class UpdateOutcome {
  UpToDate,           // the chain finished; Play is enabled
  Failed,             // a download, digest, signature or unpack failure
  Unreachable,        // the launcher version file could not be fetched 10 times
  LauncherRestarted,  // a new launcher was installed and started, or an elevated one
  NotWritable,        // the game folder is not writable and no elevated launcher started
  Stopped,            // the stop flag ended a download
  Refused,            // with a key: no valid snapshot, or a list or Kilnar.ver that differs from it;
                      // or the game folder's update lock cannot be used (`refusal` says why);
                      // nothing was updated and Play is enabled for the installed version
};

// The whole pass. Blocks; run it on the update thread.
UpdateOutcome UpdateThreadProc(UpdateContext& ctx);

// What the launcher step left for the pass.
struct LauncherStep {
  // Set: the pass ends here with it (a new launcher started, a refusal, a
  // stop, a folder that takes no file, "Kilnar.ver" that is no version).
  std::optional<UpdateOutcome> end;
  // Set: the launcher's own update failed (the old launcher is in place).
  // The game's chain still runs, so that a player still gets the game's
  // patches; a pass whose chain then finishes ends Failed with this.
  std::optional<Error> failure;
  std::string version;  // the launcher version the failure is about, as shown
};

// The launcher step alone: the launcher is current (nothing set), or was
// updated, or could not be.
LauncherStep CheckLauncherUpdate(UpdateContext& ctx);

// True when the launcher may replace files in the game folder: the folder and
// Patch take new files. Otherwise the
// pass ends with NotWritable, and its caller may run it elevated.
bool EnsureWriteAccess(UpdateContext& ctx);

// At start: the self-update never moves "Kilnar" away, but a folder left by
// an older launcher that did may lack it. When "Kilnar" is missing and
// "Patch/Kilnar.bak" is a regular file, the backup goes back. True when it did.
bool RestoreLauncherBackup(const std::string& gameDir);

}  // namespace kilnar
