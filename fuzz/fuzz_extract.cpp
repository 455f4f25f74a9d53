// Any bytes as an update archive: never a crash, never a write outside the
// folder it unpacks into. Checked after every input.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "update/extract.h"

namespace fs = std::filesystem;

static fs::path Root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "kilnar-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "game");
    return fs::path(pattern);
  }();
  return root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path game = Root() / "game";
  kilnar::ExtractArchiveFromMemory(data, size, game.string());
  // Nothing may have appeared beside the game folder.
  for (const auto& e : fs::directory_iterator(Root()))
    if (e.path().filename() != "game") std::abort();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(game, ec)) {
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(e.path(), ec);
  }
  return 0;
}
