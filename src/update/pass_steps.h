#pragma once
// What the pass, the self-update and the streamed apply share: how a pass
// ends, where an archive comes from and what it must be, and the one place
// a download's outcome becomes a Result. Internal to update/.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/retry_policy.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/status_texts.h"
#include "update/update_thread.h"

namespace kilnar {

// An archive is fetched and checked at most this many times in one pass:
// a digest that never matches, a signed archive that keeps differing, or a
// download that keeps failing ends the pass after the last one, with the
// jittered pause (1 s first) between them.
inline constexpr int kArchiveAttempts = 3;

StopCheck StopOf(const UpdateReporter& r);

// The stage, told as a value.
void TellStage(UpdateReporter& r, UpdateStage stage, std::string_view shownVersion = {});

// Ends a pass that could not learn what to update: the connection-error
// status (or `status`, a marked text shown through Tr()), and the installed
// version may be played.
UpdateOutcome EndAsConnectionError(UpdateContext& ctx, UpdateOutcome outcome,
                                   std::string_view status = texts::kConnectionError);
// Ends a pass of a launcher with a key that may not update: no valid
// snapshot, or a list or "Kilnar.ver" that differs from it. Nothing was
// changed; the installed version may be played, as after a connection
// failure.
UpdateOutcome Refuse(UpdateContext& ctx, const std::string& why, std::string_view status = texts::kConnectionError);
// Ends a pass on `error` about `subject` (`shownVersion`: the version as
// shown, where there is one): its status from the table of failure texts
// (NoSpace with the `missing` bytes; negative: not measured, no figure),
// the Failed stage, and ctx.error;
// returns Failed. A stop ends it Stopped, with no text.
UpdateOutcome EndFailed(UpdateContext& ctx, texts::UpdateSubject subject, Error error,
                        std::string_view shownVersion = {}, long long missing = 0);

// The signed entry of an archive a launcher with a key may download, or why
// there is none.
const SnapshotFile* SignedEntry(const UpdateContext& ctx, const std::string& serverName, std::string& why);

// A patch archive that was used, or that may not be used again: the archive
// goes first, so that a kill between the two leaves a marker without its
// file, which the next download of that name starts afresh.
void DropArchive(const std::string& path);

// Whether a finished download is the signed file, byte for byte; a file
// that is not goes, so that the next try fetches it afresh.
bool DownloadHolds(const SnapshotFile& entry, const DownloadOutcome& download, const std::string& path);

// Where an archive may come from, and, when it is signed, what it must be:
// the web server first, then the mirrors given to the launcher and those the
// snapshot names. A mirror serves bytes only; the snapshot judges them.
DownloadSources SignedSources(const UpdateContext& ctx, const std::string& url, const std::string& serverName,
                              const SnapshotFile* entry);

// The download's options for this pass. A signed archive's unpacked size
// counts in the disk check: its unpacked files and the archive are on the
// disk together. `bytesAfter`: what the plan downloads after it (-1: not
// known).
DownloadOptions OptionsOf(const UpdateContext& ctx, const SnapshotFile* entry = nullptr, long long bytesAfter = -1);

// A finished download as a Result: its outcome, or why there is none
// (Stopped, NoSpace with the missing bytes in `missing`, or Refused: the
// download gave up on its own after its retries).
struct Fetched {
  Result<DownloadOutcome> outcome;
  long long missing = 0;  // NoSpace: the bytes the disk lacks
};
Fetched Downloaded(const DownloadOutcome& download, const UpdateReporter& r);

// An unpack that failed, as an Error.
Error UnpackError(const ExtractResult& unpacked);

// Whether another try of the same archive in this pass may succeed.
bool WorthAnotherAttempt(ErrorCode code);

// The player's text for an archive failure: the table's, or the shortage of
// space with its figure.
std::string ArchiveFailureText(const Error& error, std::string_view shownVersion, long long missing);

}  // namespace kilnar
