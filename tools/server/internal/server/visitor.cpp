// Visitors: each one waits for a work connection of its tunnel, then the two
// are relayed.
#include "msg/frame.h"
#include "msg/json.h"
#include "server/server.h"
#include "server/state.h"
#include "util/io.h"
#include "util/sync.h"

namespace server {

using logger::Field;

// Each visitor is marked taken before it is closed, so its expireVisitor, woken by the cancel,
// returns without logging or touching the list. The list is cleared after the loop, not while
// iterating over it.
void Server::closePending(Tunnel& t) {
  for (auto& v : t.pending) {
    v->taken = true;
    asio::error_code ec;
    v->conn.close(ec);
    v->expiry.cancel();
  }
  t.pending.clear();
}

util::Task<void> Server::acceptVisitors(std::shared_ptr<Tunnel> t) {
  const std::string& name = t->cfg.Name;
  for (;;) {
    auto [ec, conn] = co_await t->visitors.async_accept(util::kNoThrow);
    if (root_->Done()) co_return;
    if (ec) {
      log_.Warn("accept visitor failed", {Field::String("tunnel", name), Field::Error("error", util::Error::FromCode(ec))});
      if (!co_await root_->Sleep(std::chrono::milliseconds(100))) co_return;
      continue;
    }
    asio::error_code ignored;
    conn.set_option(asio::ip::tcp::no_delay(true), ignored);
    // A visitor that arrives with no client logged in is refused at once instead of waiting
    // visitor_wait.
    if (t->session == nullptr) {
      log_.Warn("visitor refused: no client logged in", {Field::String("tunnel", name)});
      conn.close(ignored);
      continue;
    }
    auto v = std::make_shared<Visitor>(std::move(conn));
    const auto remote = v->conn.remote_endpoint(ignored);
    v->addr = remote.address().to_string();
    v->port = remote.port();
    OutFrame req{msg::TypeReqWorkConn, std::string()};
    // The ReqWorkConn shares the bounded control queue with Pongs; when the queue is full, the
    // visitor is refused instead of being added to pending.
    if (!t->session->out.try_send(asio::error_code{}, std::move(req))) {
      log_.Warn("visitor refused: control queue full", {Field::String("tunnel", name)});
      v->conn.close(ignored);
      continue;
    }
    // pending is first in, first out: each NewWorkConn takes the oldest visitor that is not yet
    // taken.
    t->pending.push_back(v);
    util::Spawn(io_, expireVisitor(t, v));
  }
}

util::Task<void> Server::expireVisitor(std::shared_ptr<Tunnel> t, std::shared_ptr<Visitor> v) {
  v->expiry.expires_after(timings_.visitor_wait);
  co_await v->expiry.async_wait(util::kNoThrow);
  // Taken means paired or closed by closePending; in either case the cancelled wait lands here and
  // nothing more is done.
  if (v->taken) co_return;
  v->taken = true;
  t->pending.remove(v);
  asio::error_code ec;
  v->conn.close(ec);
  log_.Warn("visitor closed: no work connection in time", {Field::String("tunnel", t->cfg.Name)});
}

util::Task<void> Server::serveWorkConn(std::shared_ptr<Tunnel> t, util::TcpSocket work) {
  const std::string& name = t->cfg.Name;
  std::shared_ptr<Visitor> v;
  // Taken entries are dropped as they are passed, and the first untaken one is paired.
  while (!t->pending.empty() && v == nullptr) {
    auto front = t->pending.front();
    t->pending.pop_front();
    if (!front->taken) v = front;
  }
  if (v == nullptr) {
    log_.Warn("work conn without a waiting visitor", {Field::String("tunnel", name)});
    msg::StartWorkConn refuse;
    refuse.Error = "no visitor waiting";
    (void)co_await msg::WriteMsg(work, msg::TypeStartWorkConn, refuse);
    co_return;
  }
  // The visitor is marked taken and its expiry cancelled before the awaits below, so the expiry
  // can't close it while StartWorkConn is being written.
  v->taken = true;
  v->expiry.cancel();

  asio::error_code ec;
  msg::StartWorkConn start;
  start.ProxyName = name;
  start.SrcAddr = v->addr;
  start.SrcPort = v->port;
  // DstAddr and DstPort come from the visitor socket's local endpoint, the listen address that
  // this visitor reached.
  const auto local = v->conn.local_endpoint(ec);
  start.DstAddr = local.address().to_string();
  start.DstPort = local.port();
  if (util::Error err = co_await msg::WriteMsg(work, msg::TypeStartWorkConn, start)) {
    log_.Warn("send start work conn failed", {Field::String("tunnel", name), Field::Error("error", err)});
    v->conn.close(ec);
    co_return;
  }
  const std::string src = v->addr + ":" + std::to_string(v->port);
  // Both sockets are closed after Join returns, whichever side ended the relay.
  co_await util::Join(work, v->conn);
  work.close(ec);
  v->conn.close(ec);
  log_.Info("visit relayed", {Field::String("tunnel", name), Field::String("src", src)});
}

}  // namespace server
