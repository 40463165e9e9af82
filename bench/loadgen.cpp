// The benchmark's own load generator and local service, one small program so
// that every path is driven and served by the same code.
//
//   loadgen echo PORT                     echo service on 127.0.0.1:PORT (epoll, one thread)
//   loadgen visits PORT CONC SECONDS [CONNS]
//                                         short visits: connect, 64 bytes each way, close;
//                                         prints "visits=N rate=R p50_ms=A p99_ms=B errors=E".
//                                         With CONNS > 1 a visit is that many such
//                                         exchanges in a row: the kernel's cost of a
//                                         design that needs CONNS connections per visit
//   loadgen hold PORT N                   opens N visits that echo one byte each and then
//                                         stay idle; prints "ready N" and closes them all
//                                         when stdin ends (or after 300 s)
//
// Threads rather than an event loop for the visitors: with at most 32 of
// them the scheduler costs less than the measurement's resolution, and a
// blocking loop times exactly one visit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Echo(int port) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4096) != 0) {
    std::perror("echo: listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  std::printf("listening %d\n", port);
  std::fflush(stdout);
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {  // ends when the benchmark kills it
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        for (int k = 0; k < 256; ++k) {
          int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      // Small echoes only: a write that does not fit is cut short, which
      // the visits (64 bytes) never meet.
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        ssize_t w = write(fd, buf, static_cast<size_t>(r));
        (void)w;
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
      }
    }
  }
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};  // a lost visit fails instead of hanging the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Visits(int port, int conc, double seconds, int conns) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(conc));
  std::atomic<long> errors{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < conc; ++t) {
    threads.emplace_back([&, t] {
      char out[64], in[64];
      std::memset(out, 'v', sizeof out);
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(1 << 16);
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        bool ok = true;
        for (int k = 0; k < conns && ok; ++k) {
          int fd = Connect(port);
          ok = fd >= 0 && write(fd, out, sizeof out) == static_cast<ssize_t>(sizeof out) &&
               ReadFull(fd, in, sizeof in);
          if (fd >= 0) close(fd);
        }
        if (!ok) {
          errors.fetch_add(1);
          usleep(1000);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  const auto began = Clock::now();
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
    return all[std::min(i, all.size() - 1)];
  };
  std::printf("visits=%zu rate=%.1f p50_ms=%.4f p99_ms=%.4f errors=%ld\n", all.size(),
              static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99), errors.load());
  return 0;
}

int Hold(int port, int n) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  // vorn-server queues at most 64 work-connection requests per tunnel and
  // refuses visitors beyond that; bursts stay below it.
  const int batch = 50;
  int failed = 0;
  for (int i = 0; i < n && failed < 50; i += batch) {
    std::vector<int> now;
    for (int k = i; k < std::min(n, i + batch); ++k) {
      int fd = Connect(port);
      if (fd < 0 || write(fd, "h", 1) != 1) {
        if (fd >= 0) close(fd);
        ++failed;
        continue;
      }
      now.push_back(fd);
    }
    for (int fd : now) {
      char c;
      if (ReadFull(fd, &c, 1)) {
        fds.push_back(fd);
      } else {
        close(fd);
        ++failed;
      }
    }
  }
  std::printf("ready %zu failed %d\n", fds.size(), failed);
  std::fflush(stdout);
  pollfd p{0, POLLIN, 0};
  poll(&p, 1, 300 * 1000);
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "echo") == 0) return Echo(std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "visits") == 0) {
    const int conns = argc >= 6 ? std::max(1, std::atoi(argv[5])) : 1;
    return Visits(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), conns);
  }
  if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) return Hold(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: loadgen echo PORT | visits PORT CONC SECONDS [CONNS] | hold PORT N\n");
  return 2;
}
