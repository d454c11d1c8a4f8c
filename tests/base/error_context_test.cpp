/*
 * Pins down how errors, contexts and channels behave together. Errors are matched by identity
 * through layers of wrapping, and the context tests rely on that to tell a cancel from a passed
 * deadline. Contexts form trees in which an end travels downward only, and callbacks, events and
 * channel operations are the ways to notice it. Several tests use real short timeouts, with limits
 * of seconds so that a slow machine doesn't fail them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

using namespace std::chrono_literals;

namespace {

// Matched as an object, not by its text: wrapped copies must still compare as this one, while a
// new error with the same message must not.
const base::Error ErrSentinel("sentinel");

struct Payload {
  int code;
};

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  base::Error e = base::wrap("open store", base::wrap("read file", ErrSentinel));
  EXPECT_EQ(e.message(), "open store: read file: sentinel");
  EXPECT_TRUE(base::is(e, ErrSentinel));
  EXPECT_FALSE(base::is(base::Error("sentinel"), ErrSentinel)) << "same text is not the same error";
}

TEST(ErrorTest, DetailReachableThroughWrapping) {
  base::Error e = base::wrap("outer", base::Error::withDetail("inner", Payload{7}));
  // The detail sits on the inner error, so the lookup has to walk the chain. An error made without
  // a detail gives null.
  ASSERT_NE(e.as<Payload>(), nullptr);
  EXPECT_EQ(e.as<Payload>()->code, 7);
  EXPECT_EQ(base::Error("x").as<Payload>(), nullptr);
}

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto parent = base::Context::background().withCancel();
  auto child = parent.withCancel();
  auto grandchild = child.withTimeout(1h);
  child.cancel();
  // The cancel reaches the grandchild long before its own one hour deadline, and the reason it
  // reports is the cancel.
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_FALSE(parent.done());
  parent.cancel();
  EXPECT_FALSE(base::Context::background().done());
  // The background context is shared by unrelated work, so cancelling it must have no effect.
  base::Context::background().cancel();
  EXPECT_FALSE(base::Context::background().done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto ctx = base::Context::background().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(base::is(*ctx.err(), base::ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto parent = base::Context::background().withTimeout(1h);
  // Asking for two hours under a one hour parent yields the parent's deadline: the earlier of the
  // two wins.
  auto child = parent.withTimeout(2h);
  EXPECT_EQ(child.deadline(), parent.deadline());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeUnregistered) {
  auto ctx = base::Context::background().withCancel();
  int calls = 0;
  int dropped = 0;
  auto keep = ctx.onDone([&] { ++calls; });
  {
    // The returned handle owns the registration. It goes out of scope before the cancel, so this
    // callback must not run, whereas the one held by keep does.
    auto drop = ctx.onDone([&] { ++dropped; });
  }
  ctx.cancel();
  // A second cancel is harmless and must not run the callback again.
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "registering on an ended context runs at once";
}

// Deadlines with callbacks end their contexts in time order whatever order
// they were made in, also after others were canceled or dropped before
// theirs came.
TEST(ContextTest, DeadlinesFireInTimeOrderWhateverOrderTheyCome) {
  const auto noop = [] {};
  auto late = base::Context::background().withTimeout(1h);
  auto lateSub = late.onDone(noop);
  {
    // The earliest deadline here, at 20ms, but context and handle are both gone before it comes.
    // It must not disturb the deadlines that follow.
    auto dropped = base::Context::background().withTimeout(20ms);
    auto droppedSub = dropped.onDone(noop);
  }
  auto canceled = base::Context::background().withTimeout(25ms);
  auto canceledSub = canceled.onDone(noop);
  // Ends before its 25ms are up. By the time its reason is checked that moment has long passed, so
  // the check also shows that a deadline coming later doesn't replace the cancel.
  canceled.cancel();
  auto middle = base::Context::background().withTimeout(300ms);
  base::Event middleFired;
  auto middleSub = middle.onDone([&] { middleFired.set(); });
  // Made after the 1h and 300ms deadlines but due before both, so whatever waits for the next
  // deadline has to be brought forward to 30ms.
  auto early = base::Context::background().withTimeout(30ms);
  base::Event fired;
  auto sub = early.onDone([&] { fired.set(); });
  EXPECT_TRUE(fired.waitFor(5s)) << "an earlier deadline made after a later one";
  // Holds because 270ms separate the two deadlines; bringing them closer would make this depend on
  // scheduling.
  EXPECT_FALSE(middleFired.isSet());
  EXPECT_TRUE(middleFired.waitFor(5s));
  EXPECT_TRUE(base::is(*middle.err(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::is(*canceled.err(), base::ErrCanceled));
  EXPECT_FALSE(late.done());
  // A child ends with its parent's deadline, through the parent's callback.
  auto parent = base::Context::background().withTimeout(30ms);
  auto child = parent.withCancel();
  base::Event childEnded;
  auto childSub = child.onDone([&] { childEnded.set(); });
  EXPECT_TRUE(childEnded.waitFor(5s));
  EXPECT_TRUE(base::is(*child.err(), base::ErrDeadlineExceeded));
}

// A deadline nobody subscribed to is kept by whoever looks: done() and err()
// see it pass, and a callback registered later runs at once.
TEST(ContextTest, DeadlineSeenWithoutAnyCallback) {
  auto ctx = base::Context::background().withTimeout(20ms);
  EXPECT_FALSE(ctx.done());
  // Sleeps past the 20ms deadline without touching the context, so the next call is the first to
  // look at it after the deadline.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(base::is(*ctx.err(), base::ErrDeadlineExceeded));
  ctx.cancel();
  EXPECT_TRUE(base::is(*ctx.err(), base::ErrDeadlineExceeded)) << "the reason already given stays";
  int calls = 0;
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// Every way of waiting on a context ends on time both ways a context ends:
// its deadline, and a cancel long before the deadline.
TEST(ContextTest, WaitersEndAtTheDeadlineAndOnCancel) {
  using Wait = std::function<bool(const base::Context&)>;  // true: ended by the context
  base::Channel<int> empty(1);
  base::Channel<int> full(1);
  // Takes the only slot and is never received, so a send can end only through its context. The
  // failed sends leave the channel full for the second round.
  full.tryOffer(1);
  base::Event never;
  const struct {
    const char* name;
    Wait wait;
  } waiters[] = {
      {"ChannelReceive", [&](const base::Context& c) { return !empty.receive(c).has_value(); }},
      {"ChannelSend", [&](const base::Context& c) { return !full.send(c, 2); }},
      {"EventWait", [&](const base::Context& c) { return !never.wait(c); }},
      {"ContextWait",
       [](const base::Context& c) {
         // This wait returns nothing, so the context's own state tells whether it ended.
         c.wait();
         return c.done();
       }},
      {"ContextWaitFor", [](const base::Context& c) { return c.waitFor(1h); }},
  };
  for (const auto& w : waiters) {
    SCOPED_TRACE(w.name);
    {
      auto ctx = base::Context::background().withTimeout(50ms);
      EXPECT_TRUE(w.wait(ctx));
      // Measured from the deadline itself: a clock started after the
      // context was made would start late on a loaded machine.
      const auto ended = std::chrono::steady_clock::now();
      ASSERT_TRUE(ctx.deadline());
      EXPECT_GE(ended, *ctx.deadline()) << "woke before the deadline";
      EXPECT_LT(ended - *ctx.deadline(), 5s);
      EXPECT_TRUE(base::is(*ctx.err(), base::ErrDeadlineExceeded));
    }
    {
      // The cancel is made on the parent, so the waiter wakes only if it travels down to the
      // context being waited on.
      auto parent = base::Context::background().withCancel();
      auto ctx = parent.withTimeout(1h);
      std::thread canceler([&] {
        std::this_thread::sleep_for(30ms);
        parent.cancel();
      });
      const auto start = std::chrono::steady_clock::now();
      // Must not become an ASSERT: returning from here would destroy a thread not yet joined,
      // which terminates the program.
      EXPECT_TRUE(w.wait(ctx));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      canceler.join();
      EXPECT_TRUE(base::is(*ctx.err(), base::ErrCanceled));
    }
  }
}

TEST(ChannelTest, OfferSendReceive) {
  base::Channel<int> ch(1);
  EXPECT_TRUE(ch.tryOffer(1));
  EXPECT_FALSE(ch.tryOffer(2)) << "full";
  auto ctx = base::Context::background().withTimeout(30ms);
  EXPECT_FALSE(ch.send(ctx, 3)) << "send ends with its context";
  // Receiving 1 shows that the refused 2 and 3 did not displace the queued value. The channel is
  // empty afterwards, so the receive below has only its ended context to return on.
  EXPECT_EQ(ch.receive(base::Context::background()), 1);
  auto ended = base::Context::background().withCancel();
  ended.cancel();
  EXPECT_EQ(ch.receive(ended), std::nullopt);
}

TEST(ChannelTest, BlockedReceiverWakesOnValue) {
  base::Channel<int> ch(8);
  std::thread producer([&] {
    // Gives the receiver time to block first, so that the value has to wake it. The 10s timeout
    // below keeps a lost wakeup from hanging the test.
    std::this_thread::sleep_for(10ms);
    ch.tryOffer(42);
  });
  EXPECT_EQ(ch.receive(base::Context::background().withTimeout(10s)), 42);
  producer.join();
}

}  // namespace
