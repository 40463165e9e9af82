// The server's per-tunnel state, shared by its coroutines on one loop.
#ifndef VORN_SERVER_STATE_H_
#define VORN_SERVER_STATE_H_

#include <list>
#include <memory>
#include <string>

#include "server/server.h"
#include "util/asio.h"
#include "util/cancel_context.h"
#include "util/sync.h"

namespace server {

// One outgoing frame of a control session, already encoded.
struct OutFrame {
  uint8_t type = 0;
  std::string body;
};
using OutQueue = asio::experimental::channel<void(asio::error_code, OutFrame)>;

struct Server::ControlSession {
  ControlSession(util::CancelContext::Ptr c, util::TcpSocket s)
      : ctx(std::move(c)), conn(std::move(s)), out(ctx->executor(), 64) {}
  void shutdown() {
    once.Do([this] {
      ctx->Cancel();
      asio::error_code ec;
      conn.close(ec);
    });
  }
  util::CancelContext::Ptr ctx;
  util::TcpSocket conn;
  OutQueue out;
  util::Once once;
  std::string run_id;
  std::chrono::steady_clock::time_point last_seen = std::chrono::steady_clock::now();
};

struct Server::Visitor {
  explicit Visitor(util::TcpSocket s) : conn(std::move(s)), expiry(conn.get_executor()) {}
  util::TcpSocket conn;
  asio::steady_timer expiry;  // gives up on the visitor; cancelled once paired
  std::string addr;
  uint16_t port = 0;
  bool taken = false;  // paired with a work connection, or given up
};

struct Server::Tunnel {
  Tunnel(asio::io_context& io, TunnelConfig c) : cfg(std::move(c)), visitors(io) {}
  TunnelConfig cfg;
  asio::ip::tcp::acceptor visitors;
  std::shared_ptr<ControlSession> session;  // the logged-in client, if any
  std::list<std::shared_ptr<Visitor>> pending;  // waiting for a work connection
};

}  // namespace server

#endif  // VORN_SERVER_STATE_H_
