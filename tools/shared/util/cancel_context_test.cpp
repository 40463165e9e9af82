/*
 * Tests CancelContext propagation, waking, Race and Sleep on one io_context, plus Once, WaitGroup
 * and Error. Each test spawns coroutines and runs the loop until it has no work, so leftover work
 * shows up as a failure.
 */
#include "util/cancel_context.h"

#include <gtest/gtest.h>

#include "util/sync.h"

namespace util {
namespace {

using namespace std::chrono_literals;

class CancelContextTest : public testing::Test {
 protected:
  // Runs the loop until no work is left, or fails the test after a bound.
  void RunLoop() {
    // run_for caps a hung test at five seconds; stopped() is true only when the loop ran out of
    // work.
    io_.run_for(5s);
    ASSERT_TRUE(io_.stopped()) << "event loop still busy";
  }
  asio::io_context io_;
};

TEST_F(CancelContextTest, CancelReachesDescendantsNotAncestors) {
  auto root = CancelContext::Root(io_.get_executor());
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();

  // Cancelling the middle node ends its subtree; root and sibling stay live.
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  EXPECT_EQ(grandchild->Reason().Text(), "context canceled");

  root->Cancel(Error::New("stopping"));
  EXPECT_TRUE(sibling->Done());
  EXPECT_EQ(sibling->Reason().Text(), "stopping");
  EXPECT_EQ(child->Reason().Text(), "context canceled") << "the first reason sticks";
}

TEST_F(CancelContextTest, ChildOfCancelledParentStartsCancelled) {
  auto root = CancelContext::Root(io_.get_executor());
  root->Cancel();
  // Child() cancels the new child at once with the parent's reason, the default kCanceled here.
  auto child = root->Child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Reason().Is(Errc::kCanceled));
}

TEST_F(CancelContextTest, ChildrenMayDieInAnyOrder) {
  auto root = CancelContext::Root(io_.get_executor());
  {
    auto a = root->Child();
    auto b = a->Child();
    a.reset();  // b outlives its parent
    b->Cancel();
  }
  for (int i = 0; i < 1000; ++i) root->Child();  // each unlinks itself on destruction
  // Cancel walks children_, so a child left linked by the loop above would be a dangling pointer.
  root->Cancel();
  EXPECT_TRUE(root->Done());
}

TEST_F(CancelContextTest, EveryWaiterWakesOnCancel) {
  auto root = CancelContext::Root(io_.get_executor());
  auto child = root->Child();
  int woken = 0;
  // Coroutine lambdas are named so that their captures outlive the tasks.
  auto waiter = [&]() -> Task<void> {
    co_await child->Wait();
    EXPECT_TRUE(child->Done());
    ++woken;
  };
  // Three waiters suspend on the same wake_ timer before any cancel.
  for (int i = 0; i < 3; ++i) Spawn(io_, waiter());
  auto canceller = [&]() -> Task<void> {
    asio::steady_timer t(io_, 10ms);
    co_await t.async_wait(kNoThrow);
    // The 10ms delay lets the waiters park first; none may wake before Cancel.
    EXPECT_EQ(woken, 0);
    root->Cancel();
  };
  Spawn(io_, canceller());
  RunLoop();
  EXPECT_EQ(woken, 3);
  // Waiting on a context that is already done returns at once.
  bool late = false;
  auto late_waiter = [&]() -> Task<void> {
    co_await child->Wait();
    late = true;
  };
  Spawn(io_, late_waiter());
  // run_for left the loop stopped; it must be restarted before running again.
  io_.restart();
  RunLoop();
  EXPECT_TRUE(late);
}

TEST_F(CancelContextTest, RaceReturnsTheOperationOrNothing) {
  auto ctx = CancelContext::Root(io_.get_executor());
  using Channel = asio::experimental::channel<void(asio::error_code, int)>;
  Channel ch(io_, 1);
  std::vector<int> got;
  bool ended = false;
  auto receiver = [&]() -> Task<void> {
    for (;;) {
      // Race returns nullopt once the context wins, ending the loop; otherwise it holds the
      // as_tuple result of error code then value, so index 1 is the int.
      auto r = co_await ctx->Race(ch.async_receive(kNoThrow));
      if (!r) break;
      got.push_back(std::get<1>(*r));
    }
    ended = true;
  };
  auto sender = [&]() -> Task<void> {
    // With capacity 1, this second send may wait until the receiver takes 7.
    co_await ch.async_send(asio::error_code{}, 7, kNoThrow);
    co_await ch.async_send(asio::error_code{}, 8, kNoThrow);
    asio::steady_timer t(io_, 5ms);
    co_await t.async_wait(kNoThrow);
    ctx->Cancel();
  };
  Spawn(io_, receiver());
  Spawn(io_, sender());
  RunLoop();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
  EXPECT_TRUE(ended);
}

TEST_F(CancelContextTest, SleepEndsEarlyOnCancel) {
  auto ctx = CancelContext::Root(io_.get_executor());
  std::optional<bool> short_sleep, long_sleep;
  auto sleeper = [&]() -> Task<void> {
    // The 1ms sleep ends long before the 20ms cancel, so true; the 1h sleep is cut short at 20ms,
    // so false.
    short_sleep = co_await ctx->Sleep(1ms);
    long_sleep = co_await ctx->Sleep(1h);
  };
  auto canceller = [&]() -> Task<void> {
    asio::steady_timer t(io_, 20ms);
    co_await t.async_wait(kNoThrow);
    ctx->Cancel();
  };
  Spawn(io_, sleeper());
  Spawn(io_, canceller());
  auto start = std::chrono::steady_clock::now();
  RunLoop();
  EXPECT_EQ(short_sleep, true);
  EXPECT_EQ(long_sleep, false);
  // The bound shows the hour-long timer was cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(OnceTest, RunsOnlyTheFirstTime) {
  Once once;
  int n = 0;
  once.Do([&] { ++n; });
  once.Do([&] { n += 10; });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(once.done());
}

TEST(WaitGroupTest, WaitEndsWhenEveryTaskIsDone) {
  asio::io_context io;
  WaitGroup wg(io.get_executor());
  std::vector<int> order;
  // Task i sleeps 5*(3-i) ms: 15, 10 and 5 ms for i = 0, 1, 2, so they finish as 2, 1, 0.
  auto task = [&](int i) -> Task<void> {  // i is copied into the frame
    asio::steady_timer t(io, std::chrono::milliseconds(5 * (3 - i)));
    co_await t.async_wait(kNoThrow);
    order.push_back(i);
    wg.Done();
  };
  auto waiter = [&]() -> Task<void> {
    co_await wg.Wait();
    order.push_back(99);
  };
  for (int i = 0; i < 3; ++i) {
    // Add comes before Spawn, so no task can finish before it is counted.
    wg.Add();
    Spawn(io, task(i));
  }
  Spawn(io, waiter());
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0, 99}));
}

TEST(ErrorTest, WrapsKeepTextCodeAndKind) {
  Error leaf = Error::FromCode(Errc::kUnexpectedEof);
  // Two wraps around the leaf: Text joins three messages outer-first, while Is and Code look
  // through to the leaf's code.
  Error e = leaf.Wrap("read body").Wrap("read login resp");
  EXPECT_EQ(e.Text(), "read login resp: read body: unexpected EOF");
  EXPECT_TRUE(e.Is(Errc::kUnexpectedEof));
  EXPECT_FALSE(e.Is(Errc::kEof));
  EXPECT_EQ(e.Code(), MakeErrorCode(Errc::kUnexpectedEof));
  EXPECT_EQ(e.Cause().Text(), "read body: unexpected EOF");

  Error fatal = Error::New("login rejected: bad key", 7);
  EXPECT_EQ(fatal.Kind(), 7);
  EXPECT_EQ(fatal.Wrap("x").Kind(), 0) << "wrapping hides the kind";
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_EQ(Error::FromErrno(ECONNREFUSED).Text(), "Connection refused");
}

}  // namespace
}  // namespace util
