// vorn-server: the tunnel server used for local tests, demos and benchmarks.
//
// Clients log in per tunnel on the bind address and keep a control
// connection; each visitor accepted on a tunnel's listen address makes the
// server send a ReqWorkConn, pair the next NewWorkConn of that tunnel with the
// visitor, answer StartWorkConn and relay the two connections.
//
// Every peer is untrusted: first frames and visitors wait at most a bounded
// time, names and secrets are checked (secrets in constant time), frames go
// through the reader's size limit, and no secret is ever logged.
#ifndef VORN_SERVER_SERVER_H_
#define VORN_SERVER_SERVER_H_

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "server/config.h"
#include "util/asio.h"
#include "util/cancel_context.h"
#include "util/error.h"

namespace server {

struct Timings {
  using Duration = std::chrono::steady_clock::duration;
  Duration first_frame_timeout = std::chrono::seconds(10);  // Login or NewWorkConn
  Duration visitor_wait = std::chrono::seconds(10);         // until a work connection
  // A client pings every 30 seconds; after four silent periods it is gone.
  Duration control_idle_timeout = std::chrono::seconds(120);
  // A new login for a tunnel whose session has been silent this long
  // replaces that session: its client has given up on it (a client drops a
  // session after 90 seconds without a Pong) and must not be refused for
  // good. A session heard from more recently is live, and the login is
  // refused.
  Duration stale_session = std::chrono::seconds(45);
};

class Server {
 public:
  Server(asio::io_context& io, Config cfg, logger::Logger log, Timings timings = {});
  ~Server();

  // Binds the control address and every tunnel's visitor address.
  util::Error Listen();
  // Starts accepting; runs on the io_context until Stop.
  void Start();
  // Closes the listeners and every control session.
  void Stop();

  // The bound addresses (useful with port 0).
  std::string BindAddress() const;
  std::string ListenAddress(const std::string& tunnel) const;

 private:
  struct ControlSession;
  struct Visitor;
  struct Tunnel;

  util::Task<void> acceptControl();
  util::Task<void> acceptVisitors(std::shared_ptr<Tunnel> t);
  util::Task<void> handleConn(util::TcpSocket conn);
  util::Task<void> serveControl(std::shared_ptr<Tunnel> t, std::shared_ptr<ControlSession> s);
  util::Task<void> controlWriter(std::shared_ptr<ControlSession> s);
  util::Task<void> serveWorkConn(std::shared_ptr<Tunnel> t, util::TcpSocket work);
  util::Task<void> expireVisitor(std::shared_ptr<Tunnel> t, std::shared_ptr<Visitor> v);
  void closePending(Tunnel& t);

  // The tunnel named by a login or announcement, when its secret matches.
  std::shared_ptr<Tunnel> authenticate(const std::string& name, const std::string& secret);

  asio::io_context& io_;
  Config cfg_;
  logger::Logger log_;
  Timings timings_;
  util::CancelContext::Ptr root_;
  asio::ip::tcp::acceptor control_;
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
};

// Compares two secrets in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace server

#endif  // VORN_SERVER_SERVER_H_
