#pragma once
// The update's plan: every step from the installed version to the newest
// one, worked out from the lists before a byte of an archive is fetched.
// The pass walks it once, the time left sums it, and `kilnar-publish check`
// checks it: the chain is followed in this one place. Pure: no files, no
// network.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/snapshot.h"

namespace kilnar {

struct PlanStep {
  enum class Kind {
    Jump,     // "*X": the installed version becomes X, nothing is downloaded
    Archive,  // download X's archive and unpack it
  };
  Kind kind = Kind::Archive;
  std::string version;     // legacy code page, as the list holds it
  std::string serverName;  // the archive's name on the server (Archive)
  long long size = -1;     // the signed size (Archive, with a snapshot that lists it); -1: not known
  bool fresh = false;      // taken from the fresh-install list
};

struct UpdatePlan {
  std::vector<PlanStep> steps;
  std::string finalVersion;  // where the plan ends: the version installed after the last step

  // The bytes downloaded after step `index`: the sum of the signed sizes of
  // the archives that follow it; -1 when one of them is not sized (or the
  // sum passes what a long long holds).
  long long BytesAfter(std::size_t index) const;
  // The first archive step after `index`, or nothing.
  const PlanStep* NextArchive(std::size_t index) const;
};

// The plan from `installed` on. When `freshList` is given (the installed
// version is the default one), it is followed first, and at its end the
// patch list goes on from where it ended; a version the fresh list does not
// name ends the plan there, as a version the patch list does not name does.
// Each step is LookUpNextVersion's (update/version_files.h), with all its
// rules. No plan:
// - Loop: a version met twice (the installed one included), through a jump
//   or a plain line; the message and `LoopVersion` name it.
// - Invalid: the text after a version cannot name a file.
// `snapshot` (optional) sizes the archives.
Result<UpdatePlan> PlanUpdate(std::optional<std::string_view> freshList, std::string_view patchList,
                              std::string_view installed, const Snapshot* snapshot);

// The version a Loop or Invalid error of PlanUpdate is about (legacy code
// page): its message is "what happened: VERSION".
std::string PlanErrorVersion(const Error& error);

}  // namespace kilnar
