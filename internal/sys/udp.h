// One request-and-reply exchange of datagrams over UDP (Boost.Asio), as SNTP needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace sys {

// Sends `request` to hostPort ("host:port", "[v6]:port") and returns the first datagram that
// comes back from it (at most maxReply bytes). beforeSend runs just before the datagram goes out.
// The name lookup, the send and the wait together end after timeoutNanos (ErrUDPTimeout), or
// when ctx ends (its error).
base::Result<std::string> UDPExchange(const base::Context& ctx, std::string_view hostPort, std::string_view request,
                                      std::int64_t timeoutNanos, std::size_t maxReply,
                                      const std::function<void()>& beforeSend);

const base::Error& ErrUDPTimeout();  // "no answer in time"

}  // namespace sys
