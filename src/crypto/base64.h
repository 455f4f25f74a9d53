#pragma once
// Base64 in the standard alphabet, with padding, over OpenSSL: the keys and
// signatures of signed updates and the saved login's sealed fields.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

std::string Base64Encode(std::string_view bytes);
// White space around the text is ignored. Nothing when the text is not
// base64, or longer than 4096 characters.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kilnar
