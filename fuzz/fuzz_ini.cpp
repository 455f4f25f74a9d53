// Any cfg.ini, read for a few keys.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "store/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("kilnar-fuzz-ini-" + std::to_string(::getpid()))).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* section : {"Video", "Login", ""})
    for (const char* key : {"Window", "Name", "MouseSensitivity"}) {
      (void)kilnar::ReadIniText(path, section, key);
      (void)kilnar::ReadIniInt(path, section, key);
    }
  return 0;
}
