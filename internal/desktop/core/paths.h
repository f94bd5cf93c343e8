// Path texts compared and names made safe: the helpers that the file list, the signing, the
// record of temporaries and the updates share.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// Whether two paths name the same place (made absolute, compared ignoring case).
bool samePath(const std::string& a, const std::string& b);
// Two path texts name the same file ignoring case (on Windows, slashes and backslashes alike).
bool samePathText(std::string_view a, std::string_view b);
// A text made safe inside a file name: trimmed, without \ / : * ? " < > | and control
// characters, at most 40 bytes (cut before a letter that would cross them).
std::string sanitizeSuffix(std::string_view text);

}  // namespace desktop
