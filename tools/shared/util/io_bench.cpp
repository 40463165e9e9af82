// Throughput and cost of one relay between loopback TCP sockets, splice
// against the plain copy loop, for several pipe sizes; and the memory that
// idle relays hold.
//
// The relay runs on the benchmark thread, so the reported CPU time is the
// relay's alone; a producer thread writes into c1's peer and a consumer
// thread reads from c2's peer with blocking calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "util/io.h"
#include "util/pipe_pool.h"

namespace util {
namespace {

using Tcp = asio::ip::tcp::socket;

constexpr std::int64_t kBytesPerRelay = std::int64_t{256} << 20;

struct Ends {
  Tcp c1, p1, c2, p2;
};

Ends Connect(asio::io_context& io, asio::ip::tcp::acceptor& acceptor) {
  auto pair = [&](Tcp& end, Tcp& peer) {
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(end);
  };
  Ends e{Tcp(io), Tcp(io), Tcp(io), Tcp(io)};
  pair(e.c1, e.p1);
  pair(e.c2, e.p2);
  return e;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Args: splice (1) or copy loop (0); pipe size in KiB (0 = kernel default).
void BM_RelayThroughput(benchmark::State& state) {
  const bool splice = state.range(0) != 0;
  internal::setSpliceMode(splice ? internal::SpliceMode::kAuto : internal::SpliceMode::kOff);
  const int old_pipe_size = internal::pipeSize();
  internal::setPipeSize(static_cast<int>(state.range(1)) * 1024);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  double cpu = 0;
  std::int64_t moved = 0;
  for (auto _ : state) {
    Ends e = Connect(io, acceptor);
    e.p2.shutdown(asio::socket_base::shutdown_send);  // one-way traffic
    std::thread producer([fd = e.p1.native_handle()] {
      std::vector<char> chunk(1 << 20, 'x');
      std::int64_t left = kBytesPerRelay;
      while (left > 0) {
        ssize_t n = ::write(fd, chunk.data(), std::min<std::int64_t>(left, chunk.size()));
        if (n <= 0) break;
        left -= n;
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::atomic<std::int64_t> received{0};
    std::thread consumer([fd = e.p2.native_handle(), &received] {
      // MSG_TRUNC on TCP discards without copying: the consumer's cost stays
      // out of the way of the relay's.
      for (;;) {
        ssize_t n = ::recv(fd, nullptr, 1 << 20, MSG_TRUNC);
        if (n <= 0) break;
        received += n;
      }
    });
    std::atomic<std::int64_t> counter{0};
    const double cpu0 = ThreadCpuSeconds();
    asio::co_spawn(io, JoinCount(e.c1, e.c2, &counter, nullptr), asio::detached);
    io.run();
    io.restart();
    cpu += ThreadCpuSeconds() - cpu0;
    producer.join();
    // The relay half-closed c2; the consumer sees the end.
    consumer.join();
    moved += counter.load();
    if (received.load() != kBytesPerRelay || counter.load() != kBytesPerRelay) {
      state.SkipWithError("bytes lost");
      break;
    }
  }
  state.SetBytesProcessed(moved);
  const double gib = static_cast<double>(moved) / double(1 << 30);
  state.counters["relay_cpu_s_per_GiB"] = gib > 0 ? cpu / gib : 0;
  internal::setSpliceMode(internal::SpliceMode::kAuto);
  internal::setPipeSize(old_pipe_size);
}
BENCHMARK(BM_RelayThroughput)
    ->ArgNames({"splice", "pipe_KiB"})
    ->Args({0, 0})
    ->Args({1, 64})
    ->Args({1, 256})
    ->Args({1, 1024})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long RssBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

int OpenFds() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

// Many relays that have moved a little and now wait: what each one holds in
// resident user memory and in descriptors beyond its four sockets.
void BM_IdleRelayFootprint(benchmark::State& state) {
  const int relays = static_cast<int>(state.range(0));
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(relays * 4 + 100)) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<Ends> ends;
    ends.reserve(relays);
    for (int i = 0; i < relays; ++i) ends.push_back(Connect(io, acceptor));
    const long rss0 = RssBytes();
    const int fds0 = OpenFds();
    const auto allocated0 = bufferPoolStats().allocated;
    for (auto& e : ends) {
      asio::co_spawn(io, Join(e.c1, e.c2), asio::detached);
      // A few bytes each way, so every direction has spliced once.
      ::send(e.p1.native_handle(), "hello", 5, 0);
      ::send(e.p2.native_handle(), "world", 5, 0);
    }
    for (int i = 0; i < 100; ++i) io.poll();
    const long rss1 = RssBytes();
    const int fds1 = OpenFds();
    state.counters["rss_bytes_per_relay"] = double(rss1 - rss0) / relays;
    state.counters["extra_fds_per_relay"] = double(fds1 - fds0) / relays;
    state.counters["buffers_allocated_per_relay"] =
        double(bufferPoolStats().allocated - allocated0) / relays;
    for (auto& e : ends) {
      e.c1.close();
      e.c2.close();
    }
    io.run();
  }
}
BENCHMARK(BM_IdleRelayFootprint)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace util

BENCHMARK_MAIN();
