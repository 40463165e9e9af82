// Test fixtures for the tunnel client: a scriptable tunnel server on
// 127.0.0.1, a logger that keeps its lines in memory, and a loop runner.
#ifndef VORN_CLIENT_FAKE_SERVER_H_
#define VORN_CLIENT_FAKE_SERVER_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "msg/frame.h"
#include "msg/json.h"
#include "util/asio.h"

namespace client::testing {

// Accepts connections on 127.0.0.1 at a free port; a test's coroutine takes
// them one by one and speaks frames on them.
class FakeServer {
 public:
  explicit FakeServer(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        address_("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())) {}

  // Stays valid after Close, so a test can dial a port that refuses.
  const std::string& address() const { return address_; }

  util::Task<util::TcpSocket> Accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(util::kNoThrow);
    if (ec != asio::error::operation_aborted) {
      EXPECT_FALSE(ec) << ec.message();
    }
    co_return std::move(socket);
  }

  // Reads the Login of a new control connection and answers it.
  util::Task<util::TcpSocket> AcceptLogin(msg::LoginResp resp, msg::Login* seen = nullptr) {
    util::TcpSocket c = co_await Accept();
    auto frame = co_await msg::ReadMsg(c);
    EXPECT_TRUE(frame.ok()) << frame.error().Text();
    if (frame.ok()) {
      EXPECT_EQ(frame->type, msg::TypeLogin);
      if (seen != nullptr) {
        EXPECT_FALSE(msg::Decode(frame->body, *seen));
      }
    }
    EXPECT_FALSE(co_await msg::WriteMsg(c, msg::TypeLoginResp, resp));
    co_return std::move(c);
  }

  void Close() { acceptor_.close(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

// Keeps every log line, without its time stamp, for assertions.
class MemorySink : public logger::Sink {
 public:
  util::Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string_view rest = line.substr(line.find(' ') + 1);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    lines_.emplace_back(rest);
    return {};
  }
  util::Error Sync() override { return {}; }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines whose text contains needle.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline logger::Logger MemoryLogger(std::shared_ptr<MemorySink> sink) {
  logger::Options options;
  options.sink = std::move(sink);
  options.threshold = logger::Level::kDebug;
  return logger::Logger(options);
}

// Runs the loop until pred holds; false when the bound passed first.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& pred,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(std::chrono::milliseconds(10));
    if (io.stopped()) io.restart();
  }
  return true;
}

}  // namespace client::testing

#endif  // VORN_CLIENT_FAKE_SERVER_H_
