#include "util/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/pipe_pool.h"

namespace util {
namespace {

using namespace std::chrono_literals;
using Tcp = asio::ip::tcp::socket;
using Unix = asio::local::stream_protocol::socket;
using Counter = std::atomic<std::int64_t>;

// Two connected sockets: the relay's end and its peer.
template <typename S>
std::pair<S, S> Connected(asio::io_context& io) {
  S end(io), peer(io);
  if constexpr (std::is_same_v<S, Tcp>) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(end);
  } else {
    asio::local::connect_pair(end, peer);
  }
  return {std::move(end), std::move(peer)};
}

// A relay between c1 and c2; p1 stands for the server's end of c1 and p2 for
// the local service's end of c2.
template <typename S1, typename S2>
struct Relay {
  explicit Relay(asio::io_context& io) : Relay(Connected<S1>(io), Connected<S2>(io)) {}
  Relay(std::pair<S1, S1> one, std::pair<S2, S2> two)
      : c1(std::move(one.first)),
        p1(std::move(one.second)),
        c2(std::move(two.first)),
        p2(std::move(two.second)) {}
  // Starts JoinCount; joined turns true when it returns.
  void Start(Counter* first, Counter* second) {
    asio::co_spawn(c1.get_executor(), JoinCount(c1, c2, first, second),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     joined = true;
                   });
  }
  S1 c1, p1;
  S2 c2, p2;
  bool joined = false;
};

template <typename S>
Task<std::string> ReadAll(S& s) {
  std::string out;
  std::vector<char> chunk(65536);
  for (int i = 0; i < 1'000'000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kNoThrow);
    out.append(chunk.data(), n);
    if (ec) break;
  }
  co_return out;
}

template <typename S>
Task<std::string> ReadExactly(S& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kNoThrow);
  out.resize(got);
  co_return out;
}

template <typename S>
Task<void> Write(S& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), kNoThrow);
}

template <typename S>
void ShutdownSend(S& s) {
  std::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
}

template <typename S>
Task<void> WriteAndShut(S& s, std::string data) {
  co_await Write(s, std::move(data));
  ShutdownSend(s);
}

// Polls a condition, pacing with a short timer; a bounded wait, not a timed
// assertion.
Task<bool> WaitFor(std::function<bool()> cond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (cond()) co_return true;
    timer.expires_after(5ms);
    co_await timer.async_wait(kNoThrow);
  }
  co_return cond();
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int OpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Descriptors in use apart from the idle pipes that the pool keeps on
// purpose.
int FdsInUse() { return OpenFds() - 2 * static_cast<int>(internal::pipePoolStats().idle); }

class IoTest : public testing::Test {
 protected:
  // The loop's own descriptors (epoll, eventfd, timerfd) exist from here on,
  // so that descriptor counts see only what relays open.
  IoTest() {
    Tcp s(io_);
    s.open(asio::ip::tcp::v4());
  }
  void TearDown() override { internal::setSpliceMode(internal::SpliceMode::kAuto); }

  // Runs the test body on the loop; fails if it does not finish in bounds.
  void Run(std::function<Task<void>()> body) {
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    io_.run_for(10s);
    ASSERT_TRUE(done) << "test body did not finish";
  }

  asio::io_context io_;
};

TEST_F(IoTest, LocalSideClosesFirstOtherDirectionKeepsRelaying) {
  Relay<Tcp, Tcp> r(io_);
  Counter first{0}, second{0};
  r.Start(&first, &second);
  Run([&]() -> Task<void> {
    co_await WriteAndShut(r.p2, "bye");  // the local service ends its side
    EXPECT_EQ(co_await ReadAll(r.p1), "bye") << "the server reads the end of stream";
    EXPECT_FALSE(r.joined);

    co_await Write(r.p1, "still here");
    EXPECT_EQ(co_await ReadExactly(r.p2, 10), "still here");
    EXPECT_FALSE(r.joined);

    ShutdownSend(r.p1);
    EXPECT_EQ(co_await ReadAll(r.p2), "") << "c2's sending side is shut down";
    EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
  });
  EXPECT_TRUE(r.c1.is_open());
  EXPECT_TRUE(r.c2.is_open());
  EXPECT_EQ(first.load(), 10);
  EXPECT_EQ(second.load(), 3);
}

TEST_F(IoTest, CountersGrowOncePerDirection) {
  struct Case {
    const char* name;
    std::size_t forward, backward;  // bytes c1 -> c2 and c2 -> c1
    bool shared;                    // one counter passed as both
    std::int64_t want_first, want_second;
  };
  const Case cases[] = {
      {"separate", 5, 7, false, 105, 207},
      {"shared", 5, 7, true, 112, 200},  // second is not passed at all
      {"nothing forward", 0, 7, false, 100, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay<Tcp, Tcp> r(io_);
    Counter first{100}, second{200};
    r.Start(&first, c.shared ? &first : &second);
    Run([&]() -> Task<void> {
      co_await Write(r.p1, std::string(c.forward, 'f'));
      co_await Write(r.p2, std::string(c.backward, 'b'));
      EXPECT_EQ(co_await ReadExactly(r.p2, c.forward), std::string(c.forward, 'f'));
      EXPECT_EQ(co_await ReadExactly(r.p1, c.backward), std::string(c.backward, 'b'));
      EXPECT_EQ(first.load(), 100) << "no partial progress while running";
      ShutdownSend(r.p1);
      ShutdownSend(r.p2);
      co_await ReadAll(r.p1);
      co_await ReadAll(r.p2);
      EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
    });
    io_.restart();
    EXPECT_EQ(first.load(), c.want_first);
    EXPECT_EQ(second.load(), c.want_second);
  }
}

// The local connection is a unix socket: the relay must not half-close it,
// so its peer sees no end of stream until the caller closes it.
TEST_F(IoTest, NonTcpDestinationIsNotHalfClosed) {
  Relay<Tcp, Unix> r(io_);
  Counter first{0};
  r.Start(&first, nullptr);
  Run([&]() -> Task<void> {
    co_await WriteAndShut(r.p1, "abc");
    EXPECT_EQ(co_await ReadExactly(r.p2, 3), "abc");
    // The counter is added just before the half-close would happen.
    EXPECT_TRUE(co_await WaitFor([&] { return first.load() == 3; }));
    r.p2.non_blocking(true);
    char byte;
    std::error_code ec;
    r.p2.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "no end of stream yet: " << ec.message();

    ShutdownSend(r.p2);
    EXPECT_EQ(co_await ReadAll(r.p1), "");
    EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
    r.c2.close();
    r.p2.non_blocking(false);
    EXPECT_EQ(co_await ReadAll(r.p2), "") << "the close ends it";
  });
}

// Neither source ends; the relay returns only after a connection is closed
// from elsewhere, and then once the other direction notices.
TEST_F(IoTest, EndlessRelayEndsWhenAConnectionIsClosed) {
  enum Closed { kC1, kC2 };
  for (Closed closed : {kC1, kC2}) {
    SCOPED_TRACE(closed == kC1 ? "close c1" : "close c2");
    const int fds_before = FdsInUse();
    {
      Relay<Tcp, Tcp> r(io_);
      r.Start(nullptr, nullptr);
      Run([&]() -> Task<void> {
        // Both directions are demonstrably running.
        co_await Write(r.p1, "ping");
        co_await Write(r.p2, "pong");
        EXPECT_EQ(co_await ReadExactly(r.p2, 4), "ping");
        EXPECT_EQ(co_await ReadExactly(r.p1, 4), "pong");
        EXPECT_FALSE(r.joined);

        // The direction reading the closed connection ends and half-closes
        // the other one; the other direction ends at its next write.
        auto& peer_of_other = closed == kC1 ? r.p2 : r.p1;
        if (closed == kC1) r.c1.close(); else r.c2.close();
        EXPECT_EQ(co_await ReadAll(peer_of_other), "");
        co_await Write(peer_of_other, "x");
        EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
      });
      io_.restart();
    }
    EXPECT_EQ(FdsInUse(), fds_before);
  }
}

// splice cannot be told MSG_NOSIGNAL: a write into a socket that can no
// longer send raises SIGPIPE unless the relay has it ignored.
TEST_F(IoTest, DestinationThatCannotSendEndsTheDirectionQuietly) {
  Relay<Tcp, Tcp> r(io_);
  ShutdownSend(r.c2);
  Counter first{0};
  r.Start(&first, nullptr);
  Run([&]() -> Task<void> {
    co_await WriteAndShut(r.p1, "lost");
    ShutdownSend(r.p2);
    EXPECT_EQ(co_await ReadAll(r.p1), "");
    EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
  });
  EXPECT_EQ(first.load(), 0) << "nothing reached the destination";
}

// 1 MiB each way at once, on every path the relay can take.
TEST_F(IoTest, BulkBytesArriveIntactBothWays) {
  constexpr std::size_t kSize = 1 << 20;
  const std::string up = RandomBytes(kSize, 1), down = RandomBytes(kSize, 2);
  auto scenario = [this](auto relay_type, const std::string& a, const std::string& b) {
    using R = typename decltype(relay_type)::type;
    R r(io_);
    Counter first{0}, second{0};
    r.Start(&first, &second);
    Run([&]() -> Task<void> {
      Spawn(io_.get_executor(), WriteAndShut(r.p1, a));
      Spawn(io_.get_executor(), WriteAndShut(r.p2, b));
      // A unix socket is never half-closed, so its peer cannot wait for the
      // end of stream: read the expected length, then close and look for
      // stray bytes.
      auto [at_p2, at_p1] = co_await (ReadExactly(r.p2, a.size()) && ReadExactly(r.p1, b.size()));
      EXPECT_TRUE(at_p2 == a) << "c1 -> c2 corrupted, " << at_p2.size() << " bytes";
      EXPECT_TRUE(at_p1 == b) << "c2 -> c1 corrupted, " << at_p1.size() << " bytes";
      EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
      r.c1.close();
      r.c2.close();
      EXPECT_EQ(co_await ReadAll(r.p1), "");
      EXPECT_EQ(co_await ReadAll(r.p2), "");
    });
    io_.restart();
    EXPECT_EQ(first.load(), static_cast<std::int64_t>(a.size()));
    EXPECT_EQ(second.load(), static_cast<std::int64_t>(b.size()));
  };
  struct Tag {
    const char* name;
    internal::SpliceMode mode;
    int kind;  // 0 tcp/tcp, 1 tcp/unix, 2 unix/unix
  };
  const Tag cases[] = {
      {"splice", internal::SpliceMode::kAuto, 0},
      {"tcp to unix", internal::SpliceMode::kAuto, 1},
      {"copy loop between tcp", internal::SpliceMode::kOff, 0},
      {"splice refused with bytes in the pipe", internal::SpliceMode::kRefuseFirstOut, 0},
      {"unix to unix", internal::SpliceMode::kAuto, 2},
  };
  for (const Tag& c : cases) {
    SCOPED_TRACE(c.name);
    internal::setSpliceMode(c.mode);
    if (c.kind == 0) scenario(std::type_identity<Relay<Tcp, Tcp>>(), up, down);
    if (c.kind == 1) scenario(std::type_identity<Relay<Tcp, Unix>>(), up, down);
    if (c.kind == 2) scenario(std::type_identity<Relay<Unix, Unix>>(), up, down);
  }
}

// Between TCP sockets the bytes never pass through the pooled buffers: they
// come back from the relay exactly as they went in. Through a unix socket the
// buffers carry the bytes.
TEST_F(IoTest, SpliceLeavesPoolBuffersUntouched) {
  struct Case {
    const char* name;
    bool tcp;
    bool want_untouched;
  };
  for (const Case& c : {Case{"tcp", true, true}, Case{"unix", false, false}}) {
    SCOPED_TRACE(c.name);
    // Two marked buffers on top of the pool: the relay's two directions take
    // them and put them back.
    Buffer a = getBuffer(), b = getBuffer();
    std::fill_n(a.get(), kBufferSize, std::byte{0xA5});
    std::fill_n(b.get(), kBufferSize, std::byte{0xA5});
    putBuffer(std::move(a));
    putBuffer(std::move(b));
    const auto allocated = bufferPoolStats().allocated;

    auto relay = [&](auto& r) {
      r.Start(nullptr, nullptr);
      Run([&]() -> Task<void> {
        Spawn(io_.get_executor(), WriteAndShut(r.p1, RandomBytes(300000, 3)));
        Spawn(io_.get_executor(), WriteAndShut(r.p2, RandomBytes(300000, 4)));
        co_await (ReadExactly(r.p1, 300000) && ReadExactly(r.p2, 300000));
        EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
      });
      io_.restart();
    };
    if (c.tcp) {
      Relay<Tcp, Tcp> r(io_);
      relay(r);
    } else {
      Relay<Unix, Unix> r(io_);
      relay(r);
    }
    EXPECT_EQ(bufferPoolStats().allocated, allocated) << "idle buffers were reused";
    a = getBuffer();
    b = getBuffer();
    auto marked = [](const Buffer& buf) {
      return std::all_of(buf.get(), buf.get() + kBufferSize,
                         [](std::byte x) { return x == std::byte{0xA5}; });
    };
    EXPECT_EQ(marked(a) && marked(b), c.want_untouched);
    putBuffer(std::move(a));
    putBuffer(std::move(b));
  }
}

// A peer that resets, or a destination that stalls until the relay is cut,
// leaves no descriptor, pipe or buffer behind.
TEST_F(IoTest, ResetsAndStallsLeakNothing) {
  enum Fault { kReset, kStall };
  for (Fault fault : {kReset, kStall}) {
    SCOPED_TRACE(fault == kReset ? "reset" : "stall");
    const int fds_before = FdsInUse();
    const auto idle_buffers = bufferPoolStats().idle;
    {
      Relay<Tcp, Tcp> r(io_);
      Counter first{0};
      r.Start(&first, nullptr);
      Run([&]() -> Task<void> {
        // The server's side pours bytes in until every buffer on the way is
        // full: the local service does not read.
        r.p1.non_blocking(true);
        const std::string chunk(65536, 'z');
        // Stalled: a whole polling interval drained nothing from p1.
        auto full = [&] {
          for (int i = 0; i < 10000; ++i) {
            std::error_code ec;
            r.p1.write_some(asio::buffer(chunk), ec);
            if (ec) return i == 0;
          }
          return false;
        };
        EXPECT_TRUE(co_await WaitFor(full));
        if (fault == kReset) {
          r.p2.set_option(asio::socket_base::linger(true, 0));
          r.p2.close();  // sends a reset
        } else {
          r.c2.close();  // the handler's closer cuts the relay
        }
        EXPECT_EQ(co_await ReadAll(r.p1), "") << "c1's sending side is shut down";
        EXPECT_TRUE(co_await WaitFor([&] { return r.joined; }));
      });
      io_.restart();
    }
    EXPECT_EQ(FdsInUse(), fds_before);
    EXPECT_EQ(bufferPoolStats().idle, std::max<std::size_t>(idle_buffers, 2));

    // The pipe that held the stalled bytes was not handed to the next relay.
    Relay<Tcp, Tcp> next(io_);
    next.Start(nullptr, nullptr);
    Run([&]() -> Task<void> {
      co_await WriteAndShut(next.p1, "clean");
      ShutdownSend(next.p2);
      EXPECT_EQ(co_await ReadAll(next.p2), "clean");
      EXPECT_TRUE(co_await WaitFor([&] { return next.joined; }));
    });
    io_.restart();
  }
}

// Tearing the loop down mid-relay destroys the directions' frames: they still
// return their buffers and pipes.
TEST_F(IoTest, LoopTornDownMidRelayReturnsBuffersAndPipes) {
  const int fds_before = FdsInUse();
  const auto idle_buffers = bufferPoolStats().idle;
  {
    asio::io_context io;
    Relay<Tcp, Tcp> r(io);
    r.Start(nullptr, nullptr);
    asio::co_spawn(io, Write(r.p1, std::string(4 << 20, 'q')), asio::detached);
    io.run_for(50ms);  // let the relay get going; what it reached does not matter
    EXPECT_FALSE(r.joined);
    r.c1.close();
    r.c2.close();
    r.p1.close();
    r.p2.close();
  }
  EXPECT_EQ(FdsInUse(), fds_before);
  EXPECT_EQ(bufferPoolStats().idle, std::max<std::size_t>(idle_buffers, 2));
}

// Relays on two loops in two threads share the process-wide pools.
TEST(PipePool, PipeWithBytesLeftIsNeverPooled) {
  auto taken = internal::takePipe();
  ASSERT_TRUE(taken.ok());
  const internal::Pipe pipe = taken.value();
  ASSERT_EQ(::write(pipe.write_fd, "x", 1), 1);
  const auto before = internal::pipePoolStats().idle;
  internal::returnPipe(pipe);  // as a direction with a wrong count would
  EXPECT_EQ(internal::pipePoolStats().idle, before);
  EXPECT_EQ(::fcntl(pipe.read_fd, F_GETFD), -1) << "the pipe is closed, not kept";
}

TEST(IoThreads, RelaysOnTwoLoopsShareThePools) {
  auto one = [] {
    asio::io_context io;
    Relay<Tcp, Tcp> r(io);
    Counter first{0}, second{0};
    r.Start(&first, &second);
    std::string got;
    asio::co_spawn(io, WriteAndShut(r.p1, RandomBytes(200000, 5)), asio::detached);
    asio::co_spawn(io, WriteAndShut(r.p2, ""), asio::detached);
    asio::co_spawn(io, [&]() -> Task<void> { got = co_await ReadAll(r.p2); co_await ReadAll(r.p1); },
                   asio::detached);
    io.run_for(30s);
    EXPECT_TRUE(r.joined);
    EXPECT_TRUE(got == RandomBytes(200000, 5)) << got.size() << " bytes arrived";
    EXPECT_EQ(first.load(), 200000);
  };
  std::thread t1(one), t2(one);
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace util
