#include "settle/handoff.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::settle {
namespace {

using vs::WaitUntil;

TEST(Handoff, PutWaitsUntilTheItemIsTaken) {
  Handoff q;
  std::atomic<int> step{0};  // orders the two threads' moments
  std::atomic<int> putReturnedAt{0};
  std::atomic<bool> offeredAfterPut{true};
  std::thread putter([&] {
    EXPECT_TRUE(q.Put("/d/a"));
    // A put that returned before its take would still find its item offered.
    offeredAfterPut = q.HasWaitingPut();
    putReturnedAt = ++step;
  });
  ASSERT_TRUE(WaitUntil([&] { return q.HasWaitingPut(); }));
  const int takeBeganAt = ++step;
  EXPECT_EQ(q.Take(), "/d/a");
  putter.join();
  EXPECT_GT(putReturnedAt.load(), takeBeganAt);
  EXPECT_FALSE(offeredAfterPut.load());
  EXPECT_FALSE(q.HasWaitingPut());
}

TEST(Handoff, TheEmptyTextIsDeliveredLikeAnyOther) {
  Handoff q;
  std::thread putter([&] { EXPECT_TRUE(q.Put("")); });
  EXPECT_EQ(q.Take(), std::optional<std::string>(""));
  putter.join();
}

TEST(Handoff, EveryItemOfManyPuttersArrivesOnce) {
  constexpr int kPutters = 4;
  constexpr int kEach = 200;
  Handoff q;
  std::vector<std::thread> putters;
  for (int p = 0; p < kPutters; ++p) {
    putters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.Put(std::to_string(p) + "/" + std::to_string(i)));
    });
  }
  std::multiset<std::string> got;
  for (int n = 0; n < kPutters * kEach; ++n) {
    std::optional<std::string> item = q.Take();
    ASSERT_TRUE(item.has_value());
    got.insert(*item);
  }
  for (std::thread& t : putters) t.join();
  EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size());
  EXPECT_EQ(got.size(), std::size_t{kPutters * kEach});
}

TEST(Handoff, StopReleasesWaitingPutsAndTakes) {
  Handoff q;
  std::thread putter([&] { EXPECT_FALSE(q.Put("/d/a")); });
  ASSERT_TRUE(WaitUntil([&] { return q.HasWaitingPut(); }));
  q.Stop();
  putter.join();
  EXPECT_FALSE(q.HasWaitingPut());  // the cancelled item is withdrawn

  Handoff idle;
  std::thread taker([&] { EXPECT_EQ(idle.Take(), std::nullopt); });
  idle.Stop();
  taker.join();
}

// The settle loop waits for the worker's next take before it chooses what
// to hand over; that wait ends for a taker, for a stop and for a cleared
// `running`, whichever comes first.
TEST(Handoff, WaitForTakerEndsForATakerAStopOrAClearedRunning) {
  std::atomic<bool> running{true};
  Handoff q;
  std::optional<std::string> got;
  std::thread taker([&] { got = q.Take(); });
  EXPECT_TRUE(q.WaitForTaker(running));
  EXPECT_TRUE(q.Put("/d/chosen-now"));
  taker.join();
  EXPECT_EQ(got, "/d/chosen-now");

  std::thread cleared([&] { EXPECT_FALSE(q.WaitForTaker(running)); });
  running = false;
  q.Nudge();
  cleared.join();

  running = true;
  std::thread stopped([&] { EXPECT_FALSE(q.WaitForTaker(running)); });
  q.Stop();
  stopped.join();
}

// A put to a waiting taker returns at once; what it runs on receipt is done
// before the taker wakes, so the taker never meets that work half done.
TEST(Handoff, ReceiptRunsBeforeAWaitingTakerWakes) {
  std::atomic<bool> running{true};
  Handoff q;
  std::atomic<bool> receiptDone{false};
  bool doneWhenTaken = false;
  std::thread taker([&] {
    EXPECT_EQ(q.Take(), "/d/a");
    doneWhenTaken = receiptDone.load();
  });
  ASSERT_TRUE(q.WaitForTaker(running));
  EXPECT_TRUE(q.Put("/d/a", [&] { receiptDone = true; }));
  taker.join();
  EXPECT_TRUE(doneWhenTaken);
}

// A taker that finds nothing offered takes what the source chooses, without
// waiting; an offered item goes first; an empty source leaves it waiting.
TEST(Handoff, TakeAsksTheSourceWhenNothingIsOffered) {
  Handoff q;
  std::vector<std::string> ready = {"/d/2", "/d/1"};
  q.SetSource([&]() -> std::optional<std::string> {
    if (ready.empty()) return std::nullopt;
    std::string next = ready.back();
    ready.pop_back();
    return next;
  });
  EXPECT_EQ(q.Take(), "/d/1");
  std::thread putter([&] { EXPECT_TRUE(q.Put("/d/offered")); });
  ASSERT_TRUE(WaitUntil([&] { return q.HasWaitingPut(); }));
  EXPECT_EQ(q.Take(), "/d/offered");
  putter.join();
  EXPECT_EQ(q.Take(), "/d/2");
  std::optional<std::string> waited;
  std::thread taker([&] { waited = q.Take(); });  // the source is empty now
  std::atomic<bool> running{true};
  ASSERT_TRUE(q.WaitForTaker(running));
  q.SetSource({});
  EXPECT_TRUE(q.Put("/d/late"));
  taker.join();
  EXPECT_EQ(waited, "/d/late");
}

TEST(Handoff, OfferOfNothingOffersNothing) {
  Handoff q;
  bool received = false;
  EXPECT_FALSE(q.Offer([] { return std::optional<std::string>(); }, [&] { received = true; }));
  EXPECT_FALSE(received);
  EXPECT_FALSE(q.HasWaitingPut());
}

TEST(Handoff, AfterStopEverythingFailsAtOnce) {
  Handoff q;
  q.Stop();
  EXPECT_FALSE(q.Put("/d/a"));
  EXPECT_EQ(q.Take(), std::nullopt);
}

}  // namespace
}  // namespace vs::settle
