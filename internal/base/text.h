// Text helpers: UTF-8 <-> UTF-16, validity, Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Bad input (invalid UTF-8, lone surrogates) becomes U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);
std::string UTF16ToUTF8(std::u16string_view s);
std::wstring UTF8ToWide(std::string_view s);  // UTF-16 on Windows, UTF-32 on Linux
std::string WideToUTF8(std::wstring_view s);
bool ValidUTF8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Decodes the code points (invalid bytes as U+FFFD).
std::u32string UTF8ToUTF32(std::string_view s);
std::string UTF32ToUTF8(std::u32string_view s);

// Trims Unicode white space (as Go's strings.TrimSpace: \t \n \v \f \r space U+0085 U+00A0 and
// the Zs separators, U+2028, U+2029) from both ends.
std::string TrimSpace(std::string_view s);
bool IsSpace(char32_t c);

// Simple lower-casing and case-insensitive comparison for the scripts file names and user texts
// use here: ASCII, Latin-1, Latin Extended-A, the Vietnamese letters (Ơ Ư and U+1EA0..U+1EF9),
// basic Greek and Cyrillic. Other characters compare as they are. Invalid UTF-8 bytes compare
// byte for byte.
char32_t SimpleLower(char32_t c);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// ASCII case helpers.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// -1, 0 or 1 as version a is older than, the same as or newer than b: numbers separated by
// points, one leading "v" ignored, a piece that is not a number (or is missing) counts as 0.
int CompareVersions(std::string_view a, std::string_view b);

// The non-empty parts of s between the separators.
std::vector<std::string> Split(std::string_view s, char sep);

// Overwrites a secret's bytes (a PIN, a password) before their memory is given back, and empties
// the text.
void Wipe(std::string& s);

}  // namespace base
