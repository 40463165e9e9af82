#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "service/manager.h"
#include "service/test_env.h"

namespace service {
namespace {

// Takes whatever SIGINT or SIGTERM is still pending, so that each test
// starts clean (the foreground run leaves both blocked on purpose).
int DrainPending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec zero{0, 0};
  int last = 0;
  for (int i = 0; i < 8; ++i) {
    int sig = ::sigtimedwait(&set, nullptr, &zero);
    if (sig <= 0) break;
    last = sig;
  }
  return last;
}

class ScriptedProgram : public Program {
 public:
  std::function<util::Error()> on_start = [] { return util::Error(); };
  std::function<util::Error()> on_stop = [] { return util::Error(); };
  int starts = 0, stops = 0;
  Service* seen = nullptr;

  util::Error Start(Service& s) override {
    ++starts;
    seen = &s;
    return on_start();
  }
  util::Error Stop(Service& s) override {
    ++stops;
    EXPECT_EQ(&s, seen);
    return on_stop();
  }
};

class ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override { DrainPending(); }
  void TearDown() override { DrainPending(); }

  std::unique_ptr<Service> Make() {
    return NewFor(Manager::kSysV, program_, Definition{"vorn-client", "", "", {}, ""},
                  testing::FakeEnvironment(dir_.path(), rec_));
  }

  testing::TempDir dir_;
  testing::Recorder rec_;
  ScriptedProgram program_;
};

TEST_F(ForegroundTest, StartErrorReturnsAtOnceWithoutStop) {
  program_.on_start = [] { return util::Error::New("invalid config: server is required"); };
  auto s = Make();
  EXPECT_EQ(s->Run().Text(), "invalid config: server is required");
  EXPECT_EQ(program_.starts, 1);
  EXPECT_EQ(program_.stops, 0);
}

TEST_F(ForegroundTest, SignalDuringStartIsKeptForTheWait) {
  // raise() targets this thread, which must already block the signal, or
  // the process would die here.
  program_.on_start = [] {
    ::raise(SIGTERM);
    return util::Error();
  };
  program_.on_stop = [] { return util::Error::New("stop result"); };
  auto s = Make();
  EXPECT_EQ(s->Run().Text(), "stop result");
  EXPECT_EQ(program_.stops, 1);
}

TEST_F(ForegroundTest, ThreadsStartedByStartInheritTheBlock) {
  std::thread worker;
  program_.on_start = [&worker] {
    // A process-directed signal goes to any thread not blocking it; the
    // worker blocks it by inheritance, so the wait below receives it.
    worker = std::thread([] {
      sigset_t mine;
      pthread_sigmask(SIG_BLOCK, nullptr, &mine);
      EXPECT_TRUE(sigismember(&mine, SIGINT));
      EXPECT_TRUE(sigismember(&mine, SIGTERM));
      ::kill(::getpid(), SIGINT);
    });
    return util::Error();
  };
  program_.on_stop = [&worker] {
    worker.join();
    return util::Error();
  };
  auto s = Make();
  EXPECT_TRUE(s->Run().ok());
  EXPECT_EQ(program_.stops, 1);
}

TEST_F(ForegroundTest, SignalsDuringStopAreAbsorbed) {
  program_.on_start = [] {
    ::kill(::getpid(), SIGTERM);
    return util::Error();
  };
  program_.on_stop = [] {
    ::kill(::getpid(), SIGINT);  // would end the process if not absorbed
    return util::Error();
  };
  auto s = Make();
  EXPECT_TRUE(s->Run().ok());
  EXPECT_EQ(program_.stops, 1);
  // Still pending, and still blocked after the run.
  EXPECT_EQ(DrainPending(), SIGINT);
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGINT));
  EXPECT_TRUE(sigismember(&now, SIGTERM));
}

}  // namespace
}  // namespace service
