#include "update/metadata_caps.h"

namespace kilnar {
namespace {

constexpr std::string_view kFile = "{file}";
constexpr std::string_view kBytes = "{bytes}";

}  // namespace

std::string MetadataPastCapText(std::string_view serverName, MetadataFile file) {
  return MetadataPastCapText(serverName, MetadataBytes(file));
}

std::string MetadataPastCapText(std::string_view serverName, std::size_t cap) {
  // Each mark is filled where the translated text has it, so that a
  // server's name holding "{bytes}" fills nothing.
  const std::string_view pattern = Tr(kMetadataPastCap);
  const std::string bytes = std::to_string(cap);
  std::string text;
  for (std::size_t at = 0; at < pattern.size();) {
    if (pattern.compare(at, kFile.size(), kFile) == 0) {
      text += serverName;
      at += kFile.size();
    } else if (pattern.compare(at, kBytes.size(), kBytes) == 0) {
      text += bytes;
      at += kBytes.size();
    } else {
      text += pattern[at++];
    }
  }
  return text;
}

}  // namespace kilnar
