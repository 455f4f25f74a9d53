#pragma once
// Pieces of URLs the launcher builds itself.

#include <string>
#include <string_view>

namespace kilnar {

// Percent-encodes every byte outside the URL's unreserved set (RFC 3986:
// letters, digits, "-", ".", "_", "~"), in upper-case hex. The bytes are taken
// as they are: callers convert to the peer's code page first.
std::string PercentEncode(std::string_view bytes);

}  // namespace kilnar
