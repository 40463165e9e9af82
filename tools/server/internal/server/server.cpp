/*
 * Runs the server's listeners and the first step of every connection on the bind port. Listen
 * binds the control acceptor and each tunnel's visitor acceptor, and Start then spawns one accept
 * loop for each of them. handleConn reads one bounded first frame and branches on its type. A
 * Login is authenticated, claims the tunnel's session slot and hands over to serveControl. A
 * NewWorkConn is authenticated and goes to serveWorkConn, and any other type is logged and
 * dropped. All coroutines run on one io_context and touch the shared Tunnel state directly, and
 * Stop cancels root_, from which every session context and Race hangs.
 */
#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <random>

#include "msg/frame.h"
#include "msg/json.h"
#include "server/state.h"
#include "util/net.h"
#include "util/sync.h"
#include "util/timeout.h"

namespace server {

using logger::Field;

// When the lengths differ, diff starts at 1, and the loop runs to the longer length, padding the
// shorter string with zero bytes, so no early exit depends on where the first mismatch lies. For
// example, "secret" against "secret2" runs seven rounds with diff already 1.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

namespace {

util::Result<asio::ip::tcp::endpoint> Endpoint(const std::string& address) {
  auto hp = util::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  asio::error_code ec;
  auto ip = asio::ip::make_address(hp->host.empty() ? "0.0.0.0" : hp->host, ec);
  if (ec) return util::Error::New("address " + address + ": host must be an IP address");
  const auto port = util::ParsePort(hp->port);
  if (!port) return util::Error::New("address " + address + ": invalid port");
  return asio::ip::tcp::endpoint(ip, *port);
}

util::Error Bind(asio::ip::tcp::acceptor& acceptor, const std::string& address) {
  auto endpoint = Endpoint(address);
  if (!endpoint.ok()) return endpoint.error();
  asio::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Each step runs only if every earlier one succeeded, so the single error wrapped below is the
  // first step that failed.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint.value(), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Error::FromCode(ec).Wrap("listen tcp " + address);
  return {};
}

// Returns "" when the acceptor has no local endpoint; ListenAddress also returns "" for an unknown
// tunnel.
std::string Address(const asio::ip::tcp::acceptor& a) {
  asio::error_code ec;
  auto ep = a.local_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Server::Server(asio::io_context& io, Config cfg, logger::Logger log, Timings timings)
    : io_(io), cfg_(std::move(cfg)), log_(std::move(log)), timings_(timings),
      root_(util::CancelContext::Root(io.get_executor())), control_(io) {
  // Tunnel objects are made here, before Listen, so tunnels_ holds exactly the configured names
  // for the server's whole life.
  for (const auto& [name, t] : cfg_.Tunnels) tunnels_[name] = std::make_shared<Tunnel>(io, t);
}

Server::~Server() = default;

util::Error Server::Listen() {
  if (util::Error err = Bind(control_, cfg_.Bind)) return err;
  // A client always speaks first on the bind port (Login or NewWorkConn), so
  // the kernel may hold a connection back until its first bytes are in:
  // accepting then costs one wake-up instead of two. A silent peer is
  // accepted anyway once the period ends, and meets the first-frame deadline.
  // The kernel counts in whole seconds; a shorter deadline (tests) waits for
  // nothing.
  const auto defer = std::chrono::duration_cast<std::chrono::seconds>(timings_.first_frame_timeout);
  // A 1500 ms deadline truncates to 1 second. The tests' 200 ms truncates to 0, so the option is
  // left unset, and the setsockopt result is not checked.
  if (const int seconds = static_cast<int>(defer.count()); seconds > 0) {
    ::setsockopt(control_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  // Binding stops at the first tunnel that fails; listeners already bound stay open.
  for (auto& [name, t] : tunnels_) {
    if (util::Error err = Bind(t->visitors, t->cfg.Listen)) return err.Wrap("tunnel [" + name + "]");
  }
  return {};
}

std::string Server::BindAddress() const { return Address(control_); }

std::string Server::ListenAddress(const std::string& tunnel) const {
  auto it = tunnels_.find(tunnel);
  return it == tunnels_.end() ? "" : Address(it->second->visitors);
}

void Server::Start() {
  std::vector<std::string> names;
  for (const auto& [name, t] : tunnels_) names.push_back(name + "=" + Address(t->visitors));
  log_.Info("vorn server started", {Field::String("bind", BindAddress()), Field::Strings("tunnels", names)});
  util::Spawn(io_, acceptControl());
  for (auto& [name, t] : tunnels_) util::Spawn(io_, acceptVisitors(t));
}

// root_ is cancelled before the acceptors are closed, so the accept loops woken by the close see
// Done and return instead of logging an accept error.
void Server::Stop() {
  root_->Cancel();
  asio::error_code ec;
  control_.close(ec);
  for (auto& [name, t] : tunnels_) {
    t->visitors.close(ec);
    // shutdown cancels the session's child context, which ends its reader and writer as well.
    if (t->session) t->session->shutdown();
    closePending(*t);
  }
}

std::shared_ptr<Server::Tunnel> Server::authenticate(const std::string& name, const std::string& secret) {
  auto it = tunnels_.find(name);
  // Compare against something even for an unknown name, so that timing does
  // not tell which names exist.
  const std::string& expected = it == tunnels_.end() ? name : it->second->cfg.SecretKey;
  const bool match = ConstantTimeEqual(secret, expected);
  // An unknown name that happens to match its own comparison is still refused, because the lookup
  // result is checked here too.
  if (it == tunnels_.end() || !match) return nullptr;
  return it->second;
}

util::Task<void> Server::acceptControl() {
  for (;;) {
    auto [ec, conn] = co_await control_.async_accept(util::kNoThrow);
    // Done is checked before ec because closing the acceptor in Stop completes the pending accept
    // with an error; without this order, shutdown would log a warning and retry.
    if (root_->Done()) co_return;
    if (ec) {
      // Out of descriptors and the like: say so, wait a little, go on.
      log_.Warn("accept failed", {Field::Error("error", util::Error::FromCode(ec))});
      // Sleep returns false when root_ is cancelled during the pause, which ends the loop.
      if (!co_await root_->Sleep(std::chrono::milliseconds(100))) co_return;
      continue;
    }
    asio::error_code ignored;
    // no_delay keeps small frames from being held back by Nagle's algorithm.
    conn.set_option(asio::ip::tcp::no_delay(true), ignored);
    util::Spawn(io_, handleConn(std::move(conn)));
  }
}

util::Task<void> Server::handleConn(util::TcpSocket conn) {
  asio::error_code ec;
  const auto remote = conn.remote_endpoint(ec);
  const std::string peer = ec ? "?" : remote.address().to_string() + ":" + std::to_string(remote.port());

  // There are three layers. An empty outer result means root_ was cancelled, so the coroutine
  // returns silently. An empty inner result means the deadline passed. A Result holding an error
  // means the read or the frame failed.
  auto first = co_await root_->Race(util::WithTimeout(msg::ReadMsg(conn), timings_.first_frame_timeout));
  if (!first) co_return;
  if (!*first) {
    log_.Warn("no first frame in time", {Field::String("peer", peer)});
    co_return;
  }
  util::Result<msg::Frame>& frame = **first;
  if (!frame.ok()) {
    log_.Warn("read first frame failed", {Field::String("peer", peer), Field::Error("error", frame.error())});
    co_return;
  }

  if (frame->type == msg::TypeLogin) {
    msg::Login login;
    if (util::Error err = msg::Decode(frame->body, login)) {
      log_.Warn("decode login failed", {Field::String("peer", peer), Field::Error("error", err)});
      co_return;
    }
    msg::LoginResp resp;
    resp.Version = "0.1.0";
    auto t = authenticate(login.Name, login.PrivilegeKey);
    if (t == nullptr) {
      resp.Error = "unknown tunnel or wrong secret key";
    } else if (t->session != nullptr) {
      // With the defaults, a session last heard 40 s ago refuses the new login, and one last heard
      // 50 s ago is replaced.
      if (std::chrono::steady_clock::now() - t->session->last_seen < timings_.stale_session) {
        resp.Error = "tunnel " + t->cfg.Name + " is already logged in";
      } else {
        log_.Info("replacing silent session", {Field::String("tunnel", t->cfg.Name), Field::String("peer", peer)});
        // Moving the pointer out empties t->session, so the old serveControl's cleanup later sees
        // another owner and leaves the tunnel alone, while resp.Error stays empty and this login
        // proceeds.
        auto stale = std::move(t->session);
        stale->shutdown();
        closePending(*t);  // their requests went to the dead connection
      }
    }
    if (!resp.Error.empty()) {
      log_.Warn("login rejected", {Field::String("peer", peer), Field::String("tunnel", login.Name),
                                   Field::String("reason", resp.Error)});
      (void)co_await msg::WriteMsg(conn, msg::TypeLoginResp, resp);
      co_return;
    }
    auto s = std::make_shared<ControlSession>(root_->Child(), std::move(conn));
    // Two random_device draws fill the high and low halves, printed as 16 hex digits into a buffer
    // with room for the terminator.
    uint64_t id = (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
    s->run_id = hex;
    resp.RunID = s->run_id;
    t->session = s;  // taken now, so that a login racing this one is refused
    // If LoginResp can't be written, the slot is released only if no other login has taken it in
    // the meantime.
    if (util::Error err = co_await msg::WriteMsg(s->conn, msg::TypeLoginResp, resp)) {
      log_.Warn("send login resp failed", {Field::String("peer", peer), Field::Error("error", err)});
      if (t->session == s) t->session = nullptr;
      co_return;
    }
    log_.Info("client logged in",
              {Field::String("tunnel", t->cfg.Name), Field::String("peer", peer), Field::String("run_id", s->run_id)});
    // handleConn stays suspended for the whole control session; the socket now lives inside s.
    co_await serveControl(t, s);
    co_return;
  }

  if (frame->type == msg::TypeNewWorkConn) {
    msg::NewWorkConn announce;
    if (util::Error err = msg::Decode(frame->body, announce)) {
      log_.Warn("decode new work conn failed", {Field::String("peer", peer), Field::Error("error", err)});
      co_return;
    }
    auto t = authenticate(announce.Name, announce.PrivilegeKey);
    if (t == nullptr) {
      log_.Warn("work conn rejected", {Field::String("peer", peer), Field::String("tunnel", announce.Name)});
      msg::StartWorkConn refuse;
      refuse.Error = "unknown tunnel or wrong secret key";
      (void)co_await msg::WriteMsg(conn, msg::TypeStartWorkConn, refuse);
      co_return;
    }
    // serveWorkConn owns the work connection from here, including the pairing with a waiting
    // visitor.
    co_await serveWorkConn(t, std::move(conn));
    co_return;
  }

  // For any other first frame type the socket is closed when conn is destroyed at the end of the
  // coroutine.
  log_.Warn("unexpected first frame", {Field::String("peer", peer), Field::String("type", std::to_string(frame->type))});
}

}  // namespace server
