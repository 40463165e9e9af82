// vorn-server in process: its configuration, and its answers to clients and
// hostile peers on 127.0.0.1.
#include "server/server.h"

#include <gtest/gtest.h>

#include "client/fake_server.h"
#include "client/worker.h"
#include "msg/frame.h"
#include "msg/json.h"
#include "util/net.h"
#include "util/sync.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using client::testing::MemorySink;
using client::testing::RunUntil;

// Each case must fail with an error text that starts with the expected prefix; rfind(prefix, 0) ==
// 0 is a starts-with test, so the toml case checks only the line number and not the parser's
// wording.
TEST(ServerConfig, ErrorsNameTheProblem) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "bind is required"},
      {"bind = 5\n", "bind must be a string"},
      {"bind = \"127.0.0.1:7000\"\n", "at least one tunnel is required"},
      {"bind = \"127.0.0.1:7000\"\nweb = 1\n", "tunnel [web]: must be a table"},
      {"bind = \"127.0.0.1:7000\"\n[web]\nlisten = \"127.0.0.1:8080\"\n", "tunnel [web]: secret_key is required"},
      {"bind = \"127.0.0.1:7000\"\n[web]\nsecret_key = \"k\"\n", "tunnel [web]: listen is required"},
      {"bind = [\n", "toml: line 1: "},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text, "test.toml");
    ASSERT_FALSE(cfg.ok()) << c.text;
    EXPECT_EQ(cfg.error().Text().rfind(c.error, 0), 0u) << cfg.error().Text();
  }
  // A minimal valid file, to show that the checks above accept good input.
  auto ok = ParseConfig("bind = \"127.0.0.1:7000\"\n[web]\nsecret_key = \"k\"\nlisten = \"127.0.0.1:8080\"\n", "t");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Tunnels.at("web").Listen, "127.0.0.1:8080");
}

TEST(ConstantTimeEqual, ComparesWholeSecrets) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  // Equal lengths and a loop of zero rounds leave diff at zero, so two empty strings match.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // A correct prefix with an extra byte must fail, which shows the loop covers the longer length.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

class ServerTest : public ::testing::Test {
 protected:
  // The deadlines are short enough to fire within a test run. control_idle_timeout keeps its 120 s
  // default, so no session is closed for silence during a test.
  static Timings ShortTimings() {
    Timings t;
    t.first_frame_timeout = 200ms;
    t.visitor_wait = 200ms;
    // A stale_session of 1 s lets LoginReplacesSilentSession wait just past it.
    t.stale_session = 1s;
    return t;
  }
  ServerTest() : ServerTest(ShortTimings()) {}
  explicit ServerTest(Timings t) {
    Config cfg;
    cfg.Bind = "127.0.0.1:0";
    cfg.Tunnels["web"] = TunnelConfig{"web", "s3cret", "127.0.0.1:0"};
    server_ = std::make_unique<Server>(io_, cfg, client::testing::MemoryLogger(log_), t);
    // Listen returns an empty Error on success. Port 0 lets the kernel pick free ports, which are
    // read back later with BindAddress and ListenAddress.
    EXPECT_FALSE(server_->Listen());
    server_->Start();
  }
  ~ServerTest() override {
    // The workers' context is cancelled before the server stops, and the loop then runs briefly so
    // that the cancelled coroutines can unwind while io_, the sockets and the logs still exist.
    root_->Cancel();
    server_->Stop();
    io_.run_for(50ms);
  }

  // A real client worker for the tunnel "web" with the given secret.
  void StartClient(const std::string& secret, uint16_t local_port = 1) {
    auto t = std::make_shared<config::Tunnel>();
    t->Name = "web";
    t->SecretKey = secret;
    t->Port = local_port;
    client::Timings timings;
    // With an hour of backoff, a worker never makes a second attempt within a test.
    timings.backoff_initial = timings.backoff_max = 1h;  // one attempt is enough here
    auto w = std::make_shared<client::tunnelWorker>(server_->BindAddress(), t, client::testing::MemoryLogger(client_log_),
                                                    timings);
    // The worker and the context are parameters, not captures, so they live in the coroutine frame
    // after the temporary lambda is gone.
    util::Spawn(io_, [](std::shared_ptr<client::tunnelWorker> worker, util::CancelContext::Ptr ctx) -> util::Task<void> {
      co_await worker->run(ctx);
    }(w, root_));
  }

  // Connects to addr and reads until the peer closes; true when it did.
  bool ClosedByPeer(const std::string& addr, std::chrono::milliseconds bound) {
    // closed becomes true only on a clean EOF. A reset, a failed dial or a received byte leaves it
    // false, so RunUntil reaches its bound and returns false.
    bool closed = false;
    auto visit = [&]() -> util::Task<void> {
      auto c = co_await util::Dial(io_.get_executor(), addr, 1s);
      if (!c.ok()) co_return;
      char byte;
      auto [ec, n] = co_await c->async_read_some(asio::buffer(&byte, 1), util::kNoThrow);
      closed = ec == asio::error::eof;
    };
    util::Spawn(io_, visit());
    return RunUntil(io_, [&] { return closed; }, bound);
  }

  asio::io_context io_;
  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> client_log_ = std::make_shared<MemorySink>();
  util::CancelContext::Ptr root_ = util::CancelContext::Root(io_.get_executor());
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, WrongSecretIsRejectedAndNeverLogged) {
  StartClient("wrong-key");
  ASSERT_TRUE(RunUntil(io_, [&] { return !client_log_->Matching("fatal error").empty(); }));
  EXPECT_EQ(client_log_->lines().back(),
            "error fatal error, not reconnecting {\"reason\": \"login rejected: unknown tunnel or wrong secret key\"}");
  // The rejected key must appear in no server log line, not even in the login-rejected warning.
  for (const auto& l : log_->lines()) EXPECT_EQ(l.find("wrong-key"), std::string::npos) << l;
}

TEST_F(ServerTest, SecondLoginForTheSameTunnelIsRejected) {
  StartClient("s3cret");
  ASSERT_TRUE(RunUntil(io_, [&] { return !client_log_->Matching("connected to server").empty(); }));
  // The second worker has the right secret, but it is refused because the first session's
  // last_seen is fresh.
  StartClient("s3cret");
  ASSERT_TRUE(RunUntil(io_, [&] { return !client_log_->Matching("fatal error").empty(); }));
  EXPECT_NE(client_log_->Matching("fatal error")[0].find("login rejected: tunnel web is already logged in"),
            std::string::npos);
}

TEST_F(ServerTest, LoginReplacesSilentSession) {
  // A client that logged in and then fell silent, as one whose network
  // vanished: a new login after the stale time takes the tunnel over.
  bool old_closed = false;
  util::TcpSocket old(io_);
  auto silent = [&]() -> util::Task<void> {
    // Logs in by hand and then sends nothing, so last_seen stays at the time of the login.
    old = std::move(co_await util::Dial(io_.get_executor(), server_->BindAddress(), 1s)).value();
    msg::Login l;
    l.Name = "web";
    l.PrivilegeKey = "s3cret";
    co_await msg::WriteMsg(old, msg::TypeLogin, l);
    co_await msg::ReadMsg(old);  // LoginResp
    // This read returns only when the server closes the socket while replacing the session.
    auto next = co_await msg::ReadMsg(old);
    old_closed = !next.ok();
  };
  util::Spawn(io_, silent());
  // Runs the loop for 1100 ms, just past the 1 s stale_session, so the next login finds the
  // session stale.
  RunUntil(io_, [] { return false; }, 1100ms);
  StartClient("s3cret");
  ASSERT_TRUE(RunUntil(io_, [&] { return old_closed && !client_log_->Matching("connected to server").empty(); }));
  EXPECT_EQ(log_->Matching("replacing silent session").size(), 1u);
}

TEST_F(ServerTest, VisitorWithoutClientIsClosedAtOnce) {
  // With no session, acceptVisitors closes the connection at once, well inside 100 ms.
  EXPECT_TRUE(ClosedByPeer(server_->ListenAddress("web"), 100ms));
  EXPECT_EQ(log_->Matching("visitor refused: no client logged in").size(), 1u);
}

TEST_F(ServerTest, VisitorWithoutWorkConnectionIsClosedAfterTheWait) {
  // A "client" that logs in and then ignores ReqWorkConn.
  bool logged_in = false;
  util::TcpSocket control(io_);
  auto login = [&]() -> util::Task<void> {
    auto c = co_await util::Dial(io_.get_executor(), server_->BindAddress(), 1s);
    control = std::move(c).value();
    msg::Login l;
    l.Name = "web";
    l.PrivilegeKey = "s3cret";
    co_await msg::WriteMsg(control, msg::TypeLogin, l);
    auto resp = co_await msg::ReadMsg(control);
    logged_in = resp.ok() && resp->type == msg::TypeLoginResp;
  };
  util::Spawn(io_, login());
  ASSERT_TRUE(RunUntil(io_, [&] { return logged_in; }));
  const auto start = std::chrono::steady_clock::now();
  // The control socket stays open and unread, so the ReqWorkConn just sits there and no
  // NewWorkConn ever arrives.
  EXPECT_TRUE(ClosedByPeer(server_->ListenAddress("web"), 2s));
  // The lower bound shows the visitor was held for the 200 ms visitor_wait rather than refused,
  // with some margin below it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(log_->Matching("visitor closed: no work connection in time").size(), 1u);
}

// Each peer sends a fixed byte string aimed at one failure branch of handleConn and expects
// exactly one new line. Counting before and after keeps earlier cases from being matched.
TEST_F(ServerTest, HostilePeersGetOneLineEach) {
  const struct {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"silent", "", "no first frame in time"},
      {"oversized", std::string("o\0\0\0\0\0\0\x28\x01", 9), "read first frame failed"},
      {"garbage body", std::string("o\0\0\0\0\0\0\0\x01[", 10), "decode login failed"},
      {"wrong first type", std::string("h\0\0\0\0\0\0\0\x02{}", 11), "unexpected first frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_->Matching(c.line).size();
    bool closed = false;
    auto peer = [&]() -> util::Task<void> {
      auto dialed = co_await util::Dial(io_.get_executor(), server_->BindAddress(), 1s);
      EXPECT_TRUE(dialed.ok());
      util::TcpSocket& conn = dialed.value();
      if (!c.bytes.empty()) co_await asio::async_write(conn, asio::buffer(c.bytes), util::kNoThrow);
      char byte;
      auto [ec, n] = co_await conn.async_read_some(asio::buffer(&byte, 1), util::kNoThrow);
      // A reset is accepted as well as EOF, since closing a socket with unread input can reach the
      // peer as a reset.
      closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    };
    util::Spawn(io_, peer());
    ASSERT_TRUE(RunUntil(io_, [&] { return closed; }, 2s));
    EXPECT_EQ(log_->Matching(c.line).size(), before + 1) << ::testing::PrintToString(log_->lines());
  }
}

// A first-frame deadline of whole seconds lets the kernel hold connections
// on the bind port back until their first bytes arrive. A client that speaks
// is served at once; a silent peer is let through when the period ends and
// still meets the deadline.
class DeferredAcceptTest : public ServerTest {
 protected:
  // 1 s truncates to one whole second, so Listen sets TCP_DEFER_ACCEPT.
  DeferredAcceptTest() : ServerTest(WithWholeSecondDeadline()) {}
  static Timings WithWholeSecondDeadline() {
    Timings t = ShortTimings();
    t.first_frame_timeout = 1s;
    return t;
  }
};

TEST_F(DeferredAcceptTest, SpeakersAreServedAtOnceAndSilentPeersStillClosed) {
  const auto start = std::chrono::steady_clock::now();
  StartClient("s3cret");
  // The real client must log in within 900 ms, less than the deferral period, which shows that a
  // peer that speaks is not held back.
  ASSERT_TRUE(RunUntil(io_, [&] { return !client_log_->Matching("connected to server").empty(); }, 900ms));

  bool closed = false;
  auto silent = [&]() -> util::Task<void> {
    auto dialed = co_await util::Dial(io_.get_executor(), server_->BindAddress(), 1s);
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) co_return;
    char byte;
    auto [ec, n] = co_await dialed->async_read_some(asio::buffer(&byte, 1), util::kNoThrow);
    closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  util::Spawn(io_, silent());
  ASSERT_TRUE(RunUntil(io_, [&] { return closed; }, 10s));
  // At least the 1 s first-frame deadline must pass before the silent peer is closed; the 10 s
  // bound leaves room for the deferral before the accept.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The client's connection sent a Login, so only the silent peer produces the timeout line.
  EXPECT_EQ(log_->Matching("no first frame in time").size(), 1u) << ::testing::PrintToString(log_->lines());
}

}  // namespace
}  // namespace server
