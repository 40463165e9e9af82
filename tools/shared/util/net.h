// Dialling TCP with a connect time-out.
#ifndef VORN_UTIL_NET_H_
#define VORN_UTIL_NET_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/asio.h"
#include "util/error.h"

namespace util {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6-address]:port" or ":port".
Result<HostPort> SplitHostPort(std::string_view address);

// A decimal port number 0..65535, or nothing.
std::optional<unsigned short> ParsePort(std::string_view text);

// Connects to address (resolving a host name when it is not an IP literal),
// trying each resolved endpoint in turn until the time-out runs out. The
// socket comes back with TCP_NODELAY set: frames are small separate writes,
// and Nagle's algorithm with delayed ACKs would hold them back.
// Errors read "dial tcp ADDRESS: cause"; a time-out's cause is "i/o timeout".
Task<Result<TcpSocket>> Dial(Executor executor, std::string address,
                             std::chrono::steady_clock::duration timeout);

}  // namespace util

#endif  // VORN_UTIL_NET_H_
