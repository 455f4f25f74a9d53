#pragma once
// What the update engine tells of its progress, as values: the stage it is
// in, with the version it is about, and the bytes of the running transfer.
// The engine composes no progress text and reads none back; a front end's
// progress model (session/) turns these into the bar, the text line and the
// JSON line.

#include <string>

#include "base/result.h"

namespace kilnar {

enum class UpdateStage {
  Launcher,     // the launcher's own update: checking, downloading, installing
  Checking,     // the game's lists are being read
  Downloading,  // an archive is arriving (transfers follow)
  Verifying,    // a downloaded archive's digest is being checked
  Unpacking,    // an archive is being put in place
  UpToDate,     // the pass ended: the installed version is the newest it could reach
  Failed,       // the pass ended on `error`; nothing past the last finished step changed
};

struct StageEvent {
  UpdateStage stage = UpdateStage::Checking;
  std::string version;  // as shown (UTF-8); empty where the stage is about none
  Error error;          // set when stage == Failed
};

// The bytes of the running transfer. `total` < 0: not known yet.
// `bytesAfter`: what the whole update downloads after this file, when the
// plan sizes it; -1 otherwise.
// Which way the game's update takes, told once before it fetches: the
// content way (only the chunks the folder lacks) or the chain of archives,
// with what each would fetch (-1: not known).
struct WayEvent {
  bool content = false;
  long long contentBytes = -1;
  long long chainBytes = -1;
};

struct TransferEvent {
  long long done = 0;
  long long total = -1;
  long long bytesAfter = -1;
};

}  // namespace kilnar
