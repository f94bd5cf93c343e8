// base64 (standard padded, URL-safe unpadded; strict decoding), hexadecimal, random ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

std::string Base64Encode(std::string_view data);         // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);  // strict: padding, alphabet, no spaces
std::string Base64URLEncode(std::string_view data);       // URL-safe, unpadded
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);       // lower case
std::string HexEncodeUpper(std::string_view data);  // upper case
Result<std::string> HexDecode(std::string_view text);  // either case, even length

// n random bytes from the secure random source, as 2n lower-case hexadecimal digits.
std::string NewID(int nBytes);

}  // namespace base
