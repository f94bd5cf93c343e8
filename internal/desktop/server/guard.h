// Who may talk to the local server: only pages under its own address (or "localhost" with its
// port), and for the calls, only holders of its token.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

class Guard {
 public:
  // addr: the listener's "127.0.0.1:<port>".
  Guard(const std::string& addr, std::string token);

  // Host must be exactly one of the two allowed texts; an Origin, when present and not empty,
  // must be a URL whose host and port are (the scheme is not looked at).
  bool allows(std::string_view host, std::string_view origin) const;
  // The "X-KX-Token" header against the token, in time independent of where they differ.
  bool tokenOK(std::string_view header) const;

 private:
  bool allowedHost(std::string_view hostPort) const;
  std::string addr_, localhost_, token_;
};

// The host and port of a URL as written ("" when it has none): what lies between "//" and the
// next "/", "?" or "#", without user information.
std::string_view urlHost(std::string_view url);

}  // namespace desktop
