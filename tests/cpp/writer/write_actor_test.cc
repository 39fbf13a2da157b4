// The write actor's loop: priority, starvation and depth sampling, the ways the loop
// ends, the job kinds, and an abnormal end reported through join.
#include "writer/write_actor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ledger/concept_writes.h"
#include "support/actor_harness.h"
#include "support/test_support.h"
#include "util/clock.h"
#include "writer/maintenance_jobs.h"
#include "writer/metrics.h"

namespace korvane {
namespace {

using testing::ActorHarness;
using testing::concept_named;

uint64_t turns_of(const ActorMetrics& metrics, CommandKind kind) {
  return metrics.kinds[static_cast<size_t>(kind)].turns.load();
}

uint64_t all_turns(const ActorMetrics& metrics) {
  uint64_t turns = 0;
  for (const KindCounters& kind : metrics.kinds)
    turns += kind.turns.load();
  return turns;
}

ReplySlot<Status> post_upsert(ActorHarness& harness, std::string id, bool* queued = nullptr) {
  return harness.post(commands::UpsertConcept{concept_named(std::move(id))}, queued);
}

ReplySlot<Status> post_analyze(ActorHarness& harness) {
  return harness.post(commands::Analyze{});
}

// Three jobs queued ahead of five commands: the actor still takes every command first,
// each command turn counts as starving the jobs, and the job turns end the run. The
// depth sums pin the order: commands first gives h = 5, 4, 3, 2, 1, 0, 0, 0 and
// l = 3 for six turns, then 2 and 1, plus the closing sample of empty queues.
TEST(WriteActorLoop, CommandsOvertakeWaitingJobsAndCountAsStarvation) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"), /*start=*/false);
  std::vector<ReplySlot<Status>> jobs;
  std::vector<ReplySlot<Status>> commands;
  for (int i = 0; i < 3; ++i)
    jobs.push_back(post_analyze(harness));
  for (int i = 0; i < 5; ++i)
    commands.push_back(post_upsert(harness, "c" + std::to_string(i)));

  harness.start();
  ASSERT_OK(harness.finish());  // senders gone: the actor drains both queues, then ends
  for (auto& slot : commands)
    ASSERT_OK(ActorHarness::await(slot));
  for (auto& slot : jobs)
    ASSERT_OK(ActorHarness::await(slot));

  const ActorMetrics& m = harness.metrics();
  EXPECT_EQ(m.high_depth_sum.load(), 15u);
  EXPECT_EQ(m.low_depth_sum.load(), 21u);
  EXPECT_EQ(m.high_depth_max.load(), 5u);
  EXPECT_EQ(m.low_depth_max.load(), 3u);
  EXPECT_EQ(m.low_starved_turns.load(), 5u);
  EXPECT_EQ(m.low_starved_run_max.load(), 5u);
  EXPECT_EQ(m.low_starved_run.load(), 0u);  // the first job turn ended the run
  EXPECT_EQ(all_turns(m), 8u);
  EXPECT_EQ(m.depth_samples.load(), 9u);  // one more sample than turns: the queues closed
  EXPECT_EQ(m.successful_turns.load(), 8u);
  EXPECT_EQ(turns_of(m, CommandKind::UpsertConcept), 5u);
  EXPECT_EQ(turns_of(m, CommandKind::Analyze), 3u);
}

// Shutdown ends the loop at once: what still waits is dropped unanswered and the inbox
// refuses new messages. Shutdown's own turn is counted, with no extra sample.
TEST(WriteActorLoop, ShutdownDropsWhatWaitsAndRefusesLaterSends) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"), /*start=*/false);
  auto shutdown = harness.post(commands::Shutdown{});
  auto queued_command = post_upsert(harness, "late");
  auto queued_job = post_analyze(harness);

  harness.start();
  ASSERT_OK(ActorHarness::await(shutdown));
  auto dropped_command = ActorHarness::await(queued_command);
  auto dropped_job = ActorHarness::await(queued_job);
  ASSERT_FALSE(dropped_command.has_value());
  EXPECT_EQ(dropped_command.error().kind(), ErrorKind::WriterDroppedResponder);
  ASSERT_FALSE(dropped_job.has_value());
  EXPECT_EQ(dropped_job.error().kind(), ErrorKind::WriterDroppedResponder);

  auto refused = harness.upsert(concept_named("after"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::WriterUnavailable);
  ASSERT_OK(harness.finish());

  const ActorMetrics& m = harness.metrics();
  EXPECT_EQ(turns_of(m, CommandKind::Shutdown), 1u);
  EXPECT_EQ(all_turns(m), 1u);
  EXPECT_EQ(m.depth_samples.load(), 1u);
  EXPECT_EQ(m.successful_turns.load(), 1u);
  EXPECT_EQ(testing::count_rows(harness.ledger(), "SELECT COUNT(*) FROM concepts"), 0);
}

// A handler's error is only a reply: the loop goes on, and only successes count as
// successful turns.
TEST(WriteActorLoop, HandlerErrorsAreRepliesNotTheEndOfTheLoop) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  auto unknown = concept_named("x");
  unknown.branch = "nowhere";
  auto refused = harness.upsert(unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::UnknownBranch);
  ASSERT_OK(harness.upsert(concept_named("x")));
  ASSERT_OK(harness.finish());
  EXPECT_EQ(all_turns(harness.metrics()), 2u);
  EXPECT_EQ(harness.metrics().successful_turns.load(), 1u);
  EXPECT_EQ(harness.metrics().depth_samples.load(), 3u);
}

// An actor dropped without ever running still closes its inbox, so a sender learns at
// once that nobody will answer.
TEST(WriteActorLoop, AnActorThatNeverRanRefusesSends) {
  testing::TempDir dir;
  auto inbox = std::make_shared<WriteInbox>(kHighQueueCapacity, kLowQueueCapacity);
  WriteSender sender(inbox, Priority::kHigh);
  auto queued_before = make_reply_channel<Status>();
  ASSERT_TRUE(send_message(*inbox, commands::Shutdown{}, std::move(queued_before.first)));
  {
    WriteActor actor(testing::open_ledger(dir.file("ledger.db")),
                     std::make_shared<FakeClock>(Instant{0}), inbox,
                     std::make_shared<ActorMetrics>());
  }
  EXPECT_FALSE(queued_before.second.wait().has_value());
  auto [responder, slot] = make_reply_channel<Status>();
  EXPECT_FALSE(send_message(*inbox, commands::Shutdown{}, std::move(responder)));
  EXPECT_FALSE(slot.wait().has_value());
}

TEST(WriteActorJobs, StatisticsAndFullTextRebuildRunUnderTheirKinds) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  // On an empty store each succeeds; optimize twice in a row succeeds twice.
  ASSERT_OK(harness.statistics(/*optimize=*/false));
  ASSERT_OK(harness.statistics(/*optimize=*/true));
  ASSERT_OK(harness.statistics(/*optimize=*/true));
  ASSERT_OK(harness.rebuild_fts());

  // The rebuild restores an index that lost its entries.
  auto upsert = concept_named("c1");
  upsert.title = "bitemporal ledger";
  ASSERT_OK(harness.upsert(upsert));
  const std::string match =
      "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'bitemporal'";
  ASSERT_EQ(testing::count_rows(harness.ledger(), match), 1);
  ASSERT_OK(
      harness.ledger().execute("INSERT INTO concepts_fts (concepts_fts) VALUES ('delete-all')"));
  ASSERT_EQ(testing::count_rows(harness.ledger(), match), 0);
  ASSERT_OK(harness.rebuild_fts());
  EXPECT_EQ(testing::count_rows(harness.ledger(), match), 1);

  const ActorMetrics& m = harness.metrics();
  EXPECT_EQ(turns_of(m, CommandKind::Analyze), 1u);
  EXPECT_EQ(turns_of(m, CommandKind::Optimize), 2u);
  EXPECT_EQ(turns_of(m, CommandKind::RebuildFts), 2u);
  // No job took a stamp: the upsert had the clock's first one.
  EXPECT_EQ(harness.clock().peek(), testing::harness_stamp(1));
}

TEST(WriteActorJobs, AFailingJobStatementIsAnEngineError) {
  testing::TempDir dir;
  ActorHarness harness(dir.file("ledger.db"));
  ASSERT_OK(harness.ledger().execute("DROP TABLE concepts_fts"));
  auto rebuilt = harness.rebuild_fts();
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_EQ(rebuilt.error().kind(), ErrorKind::Engine);
  ASSERT_OK(harness.statistics(false));  // the actor goes on
}

// A clock that breaks the way only a bug would: the actor's body unwinds.
class ThrowingClock final : public Clock {
 public:
  std::string now() override { throw std::runtime_error("clock broke"); }
  void raise_floor(Instant) override {}
};

// An exception inside the body never terminates the process: the message in hand and
// those waiting are dropped unanswered, the inbox refuses new sends, and join reports
// WriterStopped with the exception's text.
TEST(WriteActorThread, AnExceptionInTheBodySurfacesFromJoin) {
  testing::TempDir dir;
  auto inbox = std::make_shared<WriteInbox>(kHighQueueCapacity, kLowQueueCapacity);
  auto metrics = std::make_shared<ActorMetrics>();
  std::optional<WriteSender> sender(std::in_place, inbox, Priority::kHigh);
  auto in_hand = make_reply_channel<Status>();
  auto waiting = make_reply_channel<Status>();
  ASSERT_TRUE(
      send_message(*inbox, commands::UpsertConcept{concept_named("a")}, std::move(in_hand.first)));
  ASSERT_TRUE(
      send_message(*inbox, commands::UpsertConcept{concept_named("b")}, std::move(waiting.first)));

  ActorThread thread =
      ActorThread::spawn(WriteActor(testing::open_ledger(dir.file("ledger.db")),
                                    std::make_shared<ThrowingClock>(), inbox, metrics));
  EXPECT_FALSE(in_hand.second.wait().has_value());
  EXPECT_FALSE(waiting.second.wait().has_value());
  auto joined = thread.join();
  ASSERT_FALSE(joined.has_value());
  const auto* stopped = joined.error().as<errors::WriterStopped>();
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->reason, "the write actor did not exit cleanly: clock broke");

  auto late = make_reply_channel<Status>();
  EXPECT_FALSE(send_message(*inbox, commands::Shutdown{}, std::move(late.first)));
  EXPECT_EQ(all_turns(*metrics), 0u);  // the broken turn never replied
}

}  // namespace
}  // namespace korvane
