#include "internal/sys/gcrypt_init.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace sys {

namespace {

constexpr std::size_t kWaiting = 32;

struct GcryptLog {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
  std::vector<std::string> waiting;  // before a sink exists
};

GcryptLog& gcryptLog() {
  static GcryptLog* log = new GcryptLog();  // used by libgcrypt until the very end
  return *log;
}

void onGcryptLog(void*, int level, const char* format, va_list args) {
  if (level == GCRY_LOG_DEBUG || !format) return;
  char buf[2048];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string text(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  GcryptLog& log = gcryptLog();
  std::lock_guard lock(log.mu);
  if (log.sink) log.sink(text);
  else if (log.waiting.size() < kWaiting) log.waiting.push_back(std::move(text));
}

}  // namespace

void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before anything else: its first messages come from the start itself.
    gcry_set_log_handler(onGcryptLog, nullptr);
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void SetGcryptLog(std::function<void(const std::string&)> sink) {
  EnsureGcrypt();
  GcryptLog& log = gcryptLog();
  std::lock_guard lock(log.mu);
  log.sink = std::move(sink);
  if (!log.sink) return;
  for (const auto& text : log.waiting) log.sink(text);
  log.waiting.clear();
}

}  // namespace sys
