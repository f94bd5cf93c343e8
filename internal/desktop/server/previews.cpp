// The previews: files the pages may read by ranges under "/pdf/<id>", each registered for a
// while under an id of its own.
#include "internal/base/encoding.h"
#include "internal/desktop/core/app.h"
#include "internal/desktop/core/files.h"
#include "internal/desktop/core/log.h"
#include "internal/desktop/server/http_util.h"
#include "internal/desktop/server/routes.h"
#include "internal/sys/file.h"

namespace desktop {

namespace {

constexpr std::int64_t kPreviewLife = 12 * base::kHour;

}  // namespace

std::string LocalServer::Core::registerPreview(const std::string& path) {
  const base::Time now = app.systemClock().Now();
  const base::Time expires = now.AddNanos(kPreviewLife);
  base::MutexLock lock(prevMu_);
  for (auto it = previews_.begin(); it != previews_.end();) {
    if (it->second.expires < now) it = previews_.erase(it);
    else ++it;
  }
  for (auto& [id, entry] : previews_) {
    if (entry.path == path) {
      entry.expires = expires;
      return id;
    }
  }
  std::string id = newID(16);
  previews_[id] = PreviewEntry{path, expires};
  return id;
}

std::optional<std::string> LocalServer::Core::previewPath(std::string_view id) {
  // The entry is copied out; the lock is not held while the file is touched.
  base::MutexLock lock(prevMu_);
  auto it = previews_.find(id);
  if (it == previews_.end() || it->second.expires < app.systemClock().Now()) return std::nullopt;
  return it->second.path;
}

std::string LocalServer::registerPreview(const std::string& path) { return core_->registerPreview(path); }

bool routePreview(Conn& conn, Conn::Parser& parser, std::string_view rest) {
  const std::optional<std::string> path = conn.core().previewPath(rest.substr(0, rest.find('/')));
  if (!path) return conn.plain(parser, 404, "404 page not found");
  // Only a regular file: a named pipe put in its place would hold the connection for ever.
  auto file = sys::FileReader::Open(*path);
  if (!file.ok()) return conn.plain(parser, 404, "404 page not found");
  const sys::FileInfo& info = (*file)->info();
  const std::int64_t secs = info.modNanos / 1000000000;
  const bool head = parser.get().method() == http::verb::head;
  const std::string range(sv(parser.get()[http::field::range]));
  const bool keep = sendContent(
      conn, parser, "application/pdf", info.size, base::Time::FromUnix(secs), {}, file->get(),
      {{"Cache-Control", "no-store"},
       {"Content-Disposition", "inline; filename*=UTF-8''" + base::PercentEncode(baseName(*path), "$&+:=@")}});
  // What a preview cost is worth a line: a large file must be read by small ranges, never whole.
  conn.core().app.log().Logf("Xem trước %s (%s): %d byte", baseName(*path),
                             head            ? std::string("HEAD")
                             : range.empty() ? std::string("cả file")
                                             : range.substr(0, 64),
                             conn.bodySent());
  return keep;
}

}  // namespace desktop
