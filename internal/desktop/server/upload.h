// "/upload": a file dropped on the window, streamed from the request body straight to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/desktop/server/server.h"

namespace desktop {

class App;

constexpr std::int64_t kTemplateUploadLimit = 10LL << 20;
constexpr std::int64_t kUploadLimit = (2LL << 30) - 1;
// The most an upload reads (and writes) at once.
constexpr std::size_t kUploadPiece = 1u << 20;

struct UploadInput {
  std::string purpose;              // "file", "verify", "big", "template" (the query's "purpose")
  std::string nameHeader;           // "X-File-Name" as sent
  std::int64_t contentLength = -1;  // -1 when not announced
  // The body's next bytes into buf (up to len), 0 at its end.
  std::function<base::Result<std::size_t>(char* buf, std::size_t len)> read;
};

// The stored file's name from "X-File-Name": URL-unescaped as a query component, backslashes
// as slashes, only the last element kept (without a drive prefix); nothing usable gives
// "tai-lieu.pdf". nullopt: a name no file may have here ("..", a reserved device name, a colon
// or a control character).
std::optional<std::string> uploadName(std::string_view header);

// Stores the body (never more than the purpose's limit plus one byte is read) and hands the
// stored file to afterUpload; the answer goes into the envelope.
CallResult handleUpload(App& app, UploadInput& in);

// What an uploaded file becomes (views.cpp): {"path"} for "verify" and "big", {"file"} for an
// image "template", the add answer for a file to sign.
base::Result<Json> afterUpload(App& app, const std::string& purpose, const std::string& path, const std::string& name);

}  // namespace desktop
