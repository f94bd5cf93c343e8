/*
 * Decides whether a request is answered, by comparing its Host, Origin and token with texts fixed
 * when the Guard is built. The Host must match first; an Origin is then cut down to its host and
 * port by urlHost and put through the same comparison.
 */
#include "internal/desktop/server/guard.h"

namespace desktop {

Guard::Guard(const std::string& addr, std::string token) : addr_(addr), token_(std::move(token)) {
  localhost_ = "localhost" + addr_.substr(addr_.rfind(':'));
}

bool Guard::allowedHost(std::string_view hostPort) const { return hostPort == addr_ || hostPort == localhost_; }

bool Guard::allows(std::string_view host, std::string_view origin) const {
  if (!allowedHost(host)) return false;
  if (origin.empty()) return true;
  // An Origin of "null" has no scheme, so urlHost gives "" and it is refused.
  return allowedHost(urlHost(origin));
}

bool Guard::tokenOK(std::string_view header) const {
  if (header.empty() || header.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    diff |= static_cast<unsigned char>(header[i]) ^ static_cast<unsigned char>(token_[i]);
  }
  return diff == 0;
}

std::string_view urlHost(std::string_view url) {
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return {};
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace desktop
