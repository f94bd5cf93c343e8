// The routes of the local server: which path of a request goes where, and what each answers.
// "/api/<name>" are the calls (their envelope is in server.h), "/upload" takes a dropped file,
// "/pdf/<id>" serves a registered preview (previews.cpp), "/pdfjs/" the PDF viewer and the rest
// the pages, all built into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/desktop/server/connection.h"
#include "internal/sys/file.h"

namespace desktop {

// Answers the request whose header parser holds; true when the connection carries a next one.
bool route(Conn& conn, Conn::Parser& parser);

// "/pdf/<id>...": the registered file, by ranges, with its name.
bool routePreview(Conn& conn, Conn::Parser& parser, std::string_view rest);

// A file's answer with the standard handling of conditions and byte ranges: from memory (file
// null) or from the open file.
using Headers = std::vector<std::pair<std::string, std::string>>;
bool sendContent(Conn& conn, Conn::Parser& parser, std::string_view type, std::int64_t size,
                 std::optional<base::Time> modified, std::string_view mem, sys::FileReader* file, Headers headers);

}  // namespace desktop
