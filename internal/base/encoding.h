// base64 (standard padded, URL-safe unpadded; strict decoding) and hexadecimal.
// Random ids (sys::NewID) live with the secure random source in internal/sys/random.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace base {

std::string Base64Encode(std::string_view data);          // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);  // strict: padding, alphabet, no spaces
std::string Base64URLEncode(std::string_view data);       // URL-safe, unpadded
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);          // lower case
std::string HexEncodeUpper(std::string_view data);     // upper case
Result<std::string> HexDecode(std::string_view text);  // either case, even length
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(unsigned char c);
// s with every `escape` that is followed by two hexadecimal digits replaced by the byte they
// give ("%41" or "#41" → "A"); anything else, a lone or malformed escape too, is kept as it is.
std::string DecodeHexEscapes(std::string_view s, char escape);
// s with every byte other than the unreserved ones of a URL (A-Z a-z 0-9 - . _ ~) and those in
// keep written as "%XX" (upper-case digits); with spaceAsPlus a blank becomes "+" (a query value).
std::string PercentEncode(std::string_view s, std::string_view keep = "", bool spaceAsPlus = false);

// What the decoders return (wrapped, with the position of the first bad byte).
const Error& ErrInvalidBase64();  // "illegal base64 data"
const Error& ErrInvalidHex();     // "invalid hexadecimal data"

}  // namespace base
