// Pieces shared by the portable and the per-system halves of file.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/sys/file.h"

namespace sys::fileimpl {

// Reads the whole file into `into`, or, when allowMap and the file qualifies, maps it into
// `mapped` instead.
base::Error ReadWhole(std::string_view path, bool allowMap, std::string& into,
                      std::shared_ptr<const FileBytes>& mapped);

std::shared_ptr<const FileBytes> OwnString(std::string s);
base::Error TooLarge(std::string_view path, std::int64_t size);
// The file became shorter while it was read (kind Changed).
base::Error ShortRead(std::string_view path);
base::Error Changed(std::string_view path, std::string text);
// ".tmp-<random>" in the folder of path.
std::string TempPathFor(std::string_view path, std::string_view random);

// pattern with its last '*' (or, without one, its end) replaced by a random decimal number.
std::string TempNameFor(std::string_view pattern);

}  // namespace sys::fileimpl
