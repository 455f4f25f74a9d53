// Fetching the installed version's manifest, and checking the game by it.
// (Placeholder until the fetch lands: every call answers Unsupported.)

#include "content/game_content.h"

namespace kilnar {

Result<InstalledContent> FetchInstalledContent(UpdateContext&) {
  return Fail(ErrorCode::Unsupported, "not built yet");
}

Result<GameCheck> CheckGame(UpdateContext&) { return Fail(ErrorCode::Unsupported, "not built yet"); }

}  // namespace kilnar
