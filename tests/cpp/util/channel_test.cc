// The write path's thread primitives under real threads: one-shot replies (sent once,
// or dropped and reported), the two-priority inbox (high first, back-pressure on a
// full queue, "closed and empty" once every sender is gone, closing the receiver, a
// sender's turn), and the stop signal.
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to finish, short enough to keep the
// suite fast. Used only to show that something is (still) blocked.
constexpr auto kBlockedFor = 30ms;

struct HighMessage {
  int id;
  std::optional<Responder<int>> reply;
};
struct LowMessage {
  int id;
  std::optional<Responder<int>> reply;
};
using Inbox = PriorityInbox<HighMessage, LowMessage>;
using Sender = InboxSender<HighMessage, LowMessage>;
using Received = std::variant<std::monostate, HighMessage, LowMessage>;

// "h<id>", "l<id>" or "end".
std::string describe(const Received& received) {
  if (const auto* high = std::get_if<HighMessage>(&received)) return "h" + std::to_string(high->id);
  if (const auto* low = std::get_if<LowMessage>(&received)) return "l" + std::to_string(low->id);
  return "end";
}

bool still_running(std::future<bool>& future) {
  return future.wait_for(kBlockedFor) == std::future_status::timeout;
}

// ---- one-shot reply -------------------------------------------------------------

TEST(ReplyChannel, DroppedResponderReportsNone) {
  struct Row {
    const char* name;
    bool drop_on_other_thread;
  };
  for (const Row row : {Row{"dropped before the wait", false}, Row{"dropped during it", true}}) {
    SCOPED_TRACE(row.name);
    auto [responder, slot] = make_reply_channel<int>();
    std::optional<Responder<int>> held(std::move(responder));
    std::thread dropper;
    if (row.drop_on_other_thread) {
      dropper = std::thread([&held] { held.reset(); });
    } else {
      held.reset();
    }
    EXPECT_EQ(slot.wait(), std::nullopt);
    if (dropper.joinable()) dropper.join();
  }
}

TEST(ReplyChannel, ValueSentFromAnotherThreadIsReceivedOnce) {
  auto [responder, slot] = make_reply_channel<std::unique_ptr<std::string>>();
  std::thread sender([r = std::move(responder)]() mutable {
    r.send(std::make_unique<std::string>("first"));
    r.send(std::make_unique<std::string>("second"));  // spent: ignored
  });
  std::optional<std::unique_ptr<std::string>> got = slot.wait();
  sender.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, "first");
  // Handed out once: no moved-from ghost on a second look.
  EXPECT_EQ(slot.wait(), std::nullopt);
}

TEST(ReplyChannel, OverwritingAnUnsentResponderDropsItsSlot) {
  auto [first, first_slot] = make_reply_channel<int>();
  auto [second, second_slot] = make_reply_channel<int>();
  first = std::move(second);
  EXPECT_EQ(first_slot.wait(), std::nullopt);
  first.send(5);
  EXPECT_EQ(second_slot.wait(), 5);
}

// ---- two-priority inbox ---------------------------------------------------------

TEST(PriorityInbox, TakesHighBeforeLowWheneverBothHoldMessages) {
  // Steps: "h<id>"/"l<id>" send; "r" receives and appends to the log.
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::string log;
  };
  const Row rows[] = {
      {"lows queued first", {"l1", "l2", "h1", "h2", "r", "r", "r", "r"}, "h1 h2 l1 l2 "},
      {"interleaved", {"l1", "h1", "l2", "h2", "r", "r", "r", "r"}, "h1 h2 l1 l2 "},
      {"a late high overtakes waiting lows",
       {"l1", "l2", "l3", "r", "h1", "r", "r", "h2", "h3", "r", "r", "r"},
       "l1 h1 l2 h2 h3 l3 "},
      {"only lows keep their order", {"l1", "l2", "l3", "r", "r", "r"}, "l1 l2 l3 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto inbox = std::make_shared<Inbox>(8, 8);
    Sender high(inbox, Priority::kHigh);
    Sender low(inbox, Priority::kLow);
    std::string log;
    for (const std::string& step : row.steps) {
      if (step == "r") {
        log += describe(inbox->receive()) + " ";
      } else if (step[0] == 'h') {
        ASSERT_TRUE(high.inbox().send_high({std::stoi(step.substr(1)), std::nullopt}));
      } else {
        ASSERT_TRUE(low.inbox().send_low({std::stoi(step.substr(1)), std::nullopt}));
      }
    }
    EXPECT_EQ(log, row.log);
  }
}

TEST(PriorityInbox, ManyThreadedSendersAreAllReceivedHighFirstOnceQueued) {
  constexpr int kPerSender = 200;
  auto inbox = std::make_shared<Inbox>(4, 4);
  std::vector<std::thread> senders;
  {
    Sender high(inbox, Priority::kHigh);
    Sender low(inbox, Priority::kLow);
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([high] {
        for (int i = 0; i < kPerSender; ++i)
          high.inbox().send_high({i, std::nullopt});
      });
      senders.emplace_back([low] {
        for (int i = 0; i < kPerSender; ++i)
          low.inbox().send_low({i, std::nullopt});
      });
    }
  }  // only the threads' copies remain
  int highs = 0;
  int lows = 0;
  std::vector<int> last_high(2, -1);
  for (;;) {
    const size_t high_before = inbox->depths().high;
    Received received = inbox->receive();
    if (std::holds_alternative<std::monostate>(received)) break;
    if (std::holds_alternative<HighMessage>(received)) {
      ++highs;
    } else {
      // A high message that was already queued would have been taken instead.
      EXPECT_EQ(high_before, 0u) << "a low was taken while highs were queued";
      ++lows;
    }
  }
  for (auto& thread : senders)
    thread.join();
  EXPECT_EQ(highs, 2 * kPerSender);
  EXPECT_EQ(lows, 2 * kPerSender);
}

TEST(PriorityInbox, SenderBlocksOnAFullQueueAndResumesWhenOneIsTaken) {
  for (const Priority priority : {Priority::kHigh, Priority::kLow}) {
    const bool is_high = priority == Priority::kHigh;
    SCOPED_TRACE(is_high ? "high" : "low");
    auto inbox = std::make_shared<Inbox>(2, 2);
    Sender sender(inbox, priority);
    auto send = [&inbox, is_high](int id) {
      return is_high ? inbox->send_high({id, std::nullopt}) : inbox->send_low({id, std::nullopt});
    };
    auto depth = [&inbox, is_high] {
      const Inbox::Depths depths = inbox->depths();
      return is_high ? depths.high : depths.low;
    };
    ASSERT_TRUE(send(1));
    ASSERT_TRUE(send(2));
    // The other queue still has room: a full queue blocks only its own senders.
    ASSERT_TRUE(is_high ? inbox->send_low({9, std::nullopt}) : inbox->send_high({9, std::nullopt}));

    std::future<bool> third = std::async(std::launch::async, [&send] { return send(3); });
    EXPECT_TRUE(still_running(third));
    EXPECT_EQ(depth(), 2u);

    // Take until the third message is in; the other queue's message comes first when
    // it is the high one.
    std::string log = describe(inbox->receive());
    if (!is_high) log += " " + describe(inbox->receive());
    EXPECT_TRUE(third.get());
    EXPECT_EQ(depth(), 2u);
    EXPECT_EQ(log, is_high ? "h1" : "h9 l1");
  }
}

TEST(PriorityInbox, EndsOnceEverySenderIsGoneAndBothQueuesAreDrained) {
  auto inbox = std::make_shared<Inbox>(4, 4);
  std::optional<Sender> high(std::in_place, inbox, Priority::kHigh);
  std::optional<Sender> low(std::in_place, inbox, Priority::kLow);
  std::optional<Sender> low_copy(*low);
  ASSERT_TRUE(inbox->send_high({1, std::nullopt}));
  ASSERT_TRUE(inbox->send_low({2, std::nullopt}));
  high.reset();
  low.reset();

  // One sender (a copy) lives: queued messages come out, then the receiver waits.
  EXPECT_EQ(describe(inbox->receive()), "h1");
  EXPECT_EQ(describe(inbox->receive()), "l2");
  std::future<std::string> next =
      std::async(std::launch::async, [&inbox] { return describe(inbox->receive()); });
  EXPECT_EQ(next.wait_for(kBlockedFor), std::future_status::timeout);
  // A moved sender is still the same one sender.
  std::optional<Sender> moved(std::move(*low_copy));
  low_copy.reset();
  EXPECT_EQ(next.wait_for(kBlockedFor), std::future_status::timeout);

  moved.reset();  // the last sender of both queues
  EXPECT_EQ(next.get(), "end");
  EXPECT_EQ(describe(inbox->receive()), "end");
  EXPECT_EQ(describe(inbox->receive()), "end");
}

TEST(PriorityInbox, ClosingTheReceiverDropsQueuedRepliesAndRefusesLaterSends) {
  auto inbox = std::make_shared<Inbox>(2, 2);
  Sender high(inbox, Priority::kHigh);
  Sender low(inbox, Priority::kLow);

  // Callers wait on replies for the messages they queued.
  std::vector<ReplySlot<int>> slots;
  auto with_reply = [&slots]() {
    auto [responder, slot] = make_reply_channel<int>();
    slots.push_back(std::move(slot));
    return std::optional<Responder<int>>(std::move(responder));
  };
  ASSERT_TRUE(inbox->send_high({1, with_reply()}));
  ASSERT_TRUE(inbox->send_high({2, with_reply()}));
  ASSERT_TRUE(inbox->send_low({3, with_reply()}));
  std::vector<std::future<std::optional<int>>> waiting;
  for (ReplySlot<int>& slot : slots) {
    waiting.push_back(std::async(std::launch::async, [&slot] { return slot.wait(); }));
  }

  // A sender blocked on the full high queue at the moment of closing.
  auto [blocked_responder, blocked_slot] = make_reply_channel<int>();
  std::latch about_to_send(1);
  std::future<bool> blocked = std::async(
      std::launch::async, [&inbox, &about_to_send, r = std::move(blocked_responder)]() mutable {
        about_to_send.count_down();
        return inbox->send_high({4, std::move(r)});
      });
  about_to_send.wait();
  EXPECT_TRUE(still_running(blocked));

  inbox->close_receiver();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(blocked_slot.wait(), std::nullopt);
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].get(), std::nullopt) << "queued message " << i;
  }
  EXPECT_EQ(inbox->depths().high, 0u);
  EXPECT_EQ(inbox->depths().low, 0u);

  // Later sends fail at once and drop their Responders.
  auto [late_responder, late_slot] = make_reply_channel<int>();
  EXPECT_FALSE(inbox->send_low({5, std::move(late_responder)}));
  EXPECT_EQ(late_slot.wait(), std::nullopt);
  EXPECT_FALSE(inbox->send_high({6, std::nullopt}));
}

// A sender's turn: only while the receiver waits with nothing queued, one holder at a
// time, and a message queued meanwhile waits for its end.
TEST(PriorityInbox, ASenderTakesTheTurnOnlyFromAnIdleReceiverAndHoldsBackWhatIsQueued) {
  auto inbox = std::make_shared<Inbox>(4, 4);
  std::optional<Sender> high(std::in_place, inbox, Priority::kHigh);
  EXPECT_FALSE(inbox->try_take_turn()) << "the receiver is not waiting yet";
  ASSERT_TRUE(inbox->send_low({1, std::nullopt}));

  std::future<std::string> first =
      std::async(std::launch::async, [&inbox] { return describe(inbox->receive()); });
  EXPECT_EQ(first.get(), "l1");
  EXPECT_FALSE(inbox->try_take_turn()) << "the receiver holds the turn until it asks again";

  std::future<std::string> second =
      std::async(std::launch::async, [&inbox] { return describe(inbox->receive()); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool taken = false;
  while (!(taken = inbox->try_take_turn()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken) << "the receiver waits with nothing queued";
  EXPECT_FALSE(inbox->try_take_turn()) << "one holder at a time";
  ASSERT_TRUE(inbox->send_high({2, std::nullopt}));
  EXPECT_EQ(second.wait_for(kBlockedFor), std::future_status::timeout)
      << "a message queued during a sender's turn waits for its end";
  inbox->end_turn();
  EXPECT_EQ(second.get(), "h2");

  // A closed receiver keeps every sender out, waiting or not.
  std::future<std::string> last =
      std::async(std::launch::async, [&inbox] { return describe(inbox->receive()); });
  while (!(taken = inbox->try_take_turn()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken);
  inbox->end_turn();
  inbox->close_receiver();
  EXPECT_FALSE(inbox->try_take_turn()) << "the receiver closed";
  high.reset();
  EXPECT_EQ(last.get(), "end");
}

// ---- stop signal ----------------------------------------------------------------

TEST(StopSignal, TimesOutUnlessRaisedBeforeOrDuringTheWait) {
  {
    SCOPED_TRACE("never raised");
    StopSignal signal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.wait_for(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(signal.raised());
  }
  {
    SCOPED_TRACE("raised before the wait");
    StopSignal signal;
    signal.raise();
    EXPECT_TRUE(signal.wait_for(0ms));
    EXPECT_TRUE(signal.wait_for(10s));  // stays raised; returns at once
    EXPECT_TRUE(signal.raised());
  }
  {
    SCOPED_TRACE("raised during the wait");
    auto signal = std::make_shared<StopSignal>();
    std::latch waiting(1);
    std::future<bool> waiter = std::async(std::launch::async, [signal, &waiting] {
      waiting.count_down();
      return signal->wait_for(60s);
    });
    waiting.wait();
    const auto start = std::chrono::steady_clock::now();
    signal->raise();
    EXPECT_TRUE(waiter.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace korvane
