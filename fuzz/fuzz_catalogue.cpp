// Any .mo file, read as the launcher's catalogue and asked for a text.
#include <string_view>

#include "app/message_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parsed = kilnar::MessageCatalogue::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed) (void)parsed->Find("Играть");
  return 0;
}
