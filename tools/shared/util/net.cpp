/*
 * Splits an address into host and port, turns it into TCP endpoints and connects to them one at a
 * time. Dial runs SplitHostPort, then Resolve, which checks the port with ParsePort and skips the
 * lookup for IP literals. Every connect attempt races a timer set to the same absolute deadline as
 * the lookup, so all steps share one time budget.
 */
#include "util/net.h"

#include <charconv>
#include <vector>

namespace util {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing_port = [&] { return Error::New("address " + std::string(address) + ": missing port in address"); };
  // rfind splits at the last colon: "[::1]:80" gives host "[::1]" and port "80".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing_port();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::New("address " + std::string(address) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An unbracketed host that still has a colon, such as "::1:80", is rejected because its port
    // boundary is ambiguous.
    return Error::New("address " + std::string(address) + ": too many colons in address");
  }
  // The port is not checked here, and an empty host (":80") is accepted.
  return HostPort{std::string(host), std::string(port)};
}

std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned port = 0;
  const char* end = text.data() + text.size();
  auto [stop, err] = std::from_chars(text.data(), end, port);
  // Text like "80x" stops short of end and is rejected. "70000" parses but is over 65535. Empty
  // text gives an error.
  if (err != std::errc() || stop != end || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using Clock = std::chrono::steady_clock;

Task<Result<Endpoints>> Resolve(Executor executor, const HostPort& hp, Clock::time_point deadline) {
  asio::error_code ec;
  const auto port = ParsePort(hp.port);
  if (!port) co_return Error::New("unknown port " + hp.port);
  // An address like ":8080" dials loopback.
  std::string host = hp.host.empty() ? "127.0.0.1" : hp.host;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{{ip, *port}};

  // A host name: asio resolves on a thread of its own, off the event loop.
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto won = co_await (resolver.async_resolve(host, hp.port, kNoThrow) || timer.async_wait(kNoThrow));
  // Index 1 means the timer finished first, so the lookup lost the race.
  if (won.index() == 1) co_return Error::FromCode(Errc::kTimeout);
  auto [rec, results] = std::get<0>(std::move(won));
  if (rec) co_return Error::FromCode(rec).Wrap("lookup " + host);
  Endpoints out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  if (out.empty()) co_return Error::New("lookup " + host + ": no such host");
  co_return out;
}

}  // namespace

Task<Result<TcpSocket>> Dial(Executor executor, std::string address, Clock::duration timeout) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // With a 5 s timeout and a 2 s lookup, all connect attempts share the remaining 3 s.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto fail = [&](const Error& cause) { return cause.Wrap("dial tcp " + address); };

  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error().Wrap("dial tcp");
  auto endpoints = co_await Resolve(executor, hp.value(), deadline);
  if (!endpoints.ok()) co_return fail(endpoints.error());

  Error last;
  for (const auto& endpoint : endpoints.value()) {
    TcpSocket socket(executor);
    asio::steady_timer timer(executor, deadline);
    auto won = co_await (socket.async_connect(endpoint, kNoThrow) || timer.async_wait(kNoThrow));
    // A time-out ends the dial without trying the remaining endpoints.
    if (won.index() == 1) co_return fail(Error::FromCode(Errc::kTimeout));
    auto [ec] = std::get<0>(won);
    if (ec) {
      last = Error::FromCode(ec).Wrap("connect");
      // A refused endpoint is skipped. Its error is kept so the final failure can report it.
      continue;
    }
    // A failure to set the option is ignored, and the connected socket is still returned.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::move(socket);
  }
  co_return fail(last);
}

}  // namespace util
