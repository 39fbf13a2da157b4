// The write actor's loop and the thread that runs it.
#include "writer/write_actor.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/log.h"
#include "util/owner_lock.h"
#include "writer/metrics.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {

struct WriteActor::State {
  // Invariant (4): declared before the connection, so destroyed (and unlocked) only
  // after it, whether or not leave() managed to close it.
  OwnerLock owner;
  sql::Connection writer;
  std::optional<WriteStamps> stamps;  // holds the clock share
  std::shared_ptr<WriteInbox> inbox;
  std::shared_ptr<ActorMetrics> metrics;
  WriteCaches caches;  // all empty at start
  // What every turn runs with, on the actor's thread or a caller's (invariant 1).
  TurnContext context{writer, caches, *stamps, owner};

  State(sql::Connection w, std::shared_ptr<Clock> c, std::shared_ptr<WriteInbox> i,
        std::shared_ptr<ActorMetrics> m)
      : owner(owners_file_of(w.main_file_path())),
        writer(std::move(w)),
        stamps(std::in_place, std::move(c)),
        inbox(std::move(i)),
        metrics(std::move(m)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { leave(); }

  // Leaving the loop, in this order: the caches (with the connection's cached
  // statements, invariant (2) of write_caches.h), the metrics share, the inbox (queued
  // messages die with their Responders and later sends fail), the clock share, the
  // connection. Idempotent: also run when the actor is dropped without running, so an
  // actor whose thread never started still refuses every send.
  void leave() {
    caches.forget_all(writer);
    metrics.reset();
    if (inbox) {
      inbox->close_receiver();
      inbox.reset();
    }
    stamps.reset();
    if (writer.is_open()) {
      if (auto closed = writer.close(); !closed) {
        log_warn("korvane::connection",
                 "closing the write connection failed: " + closed.error().message());
      }
    }
  }
};

WriteActor::WriteActor(sql::Connection writer, std::shared_ptr<Clock> clock,
                       std::shared_ptr<WriteInbox> inbox, std::shared_ptr<ActorMetrics> metrics)
    : state_(std::make_unique<State>(std::move(writer), std::move(clock), std::move(inbox),
                                     std::move(metrics))) {}

WriteActor::WriteActor(WriteActor&&) noexcept = default;
WriteActor::~WriteActor() = default;

void WriteActor::run() {
  if (!state_) return;
  State& s = *state_;
  // Leaves in order however the loop ends, an exception included: the message in hand
  // dies first (its caller sees WriterDroppedResponder), then the inbox closes.
  struct LeaveOnExit {
    State& s;
    ~LeaveOnExit() { s.leave(); }
  } leave_on_exit{s};

  for (;;) {
    // One sample per turn, before the selection; the low depth it saw decides whether
    // a command turn starved the jobs.
    const WriteInbox::Depths depths = s.inbox->depths();
    s.metrics->sample_depths(depths.high, depths.low);
    auto received = s.inbox->receive();  // high priority first
    if (received.index() == 0) return;   // every sender gone and both queues drained
    const bool high = received.index() == 1;
    MessagePtr message = high ? std::get<1>(std::move(received)) : std::get<2>(std::move(received));
    if (high) {
      s.metrics->note_command_turn(depths.low);
    } else {
      s.metrics->note_job_turn();
    }
    HoldTimer timer(*s.metrics, message->kind());  // the hold starts here
    if (message->run(s.context, timer)) return;    // shutdown: no draining
  }
}

CallerTurns WriteActor::caller_turns() const {
  return CallerTurns(state_->inbox, state_->metrics, &state_->context);
}

bool CallerTurns::try_run(MessagePtr& message) const {
  if (!inbox_->try_take_turn()) return false;
  struct EndTurn {
    WriteInbox& inbox;
    ~EndTurn() { inbox.end_turn(); }
  } end_turn{*inbox_};
  metrics_->sample_depths(0, 0);  // nothing was queued: the turn's condition
  metrics_->note_command_turn(0);
  HoldTimer timer(*metrics_, message->kind());
  try {
    (void)message->run(*context_, timer);  // never shutdown (invariant 5)
  } catch (const std::exception& failure) {
    // As on the actor's thread, the turn's guards rolled back what it began; its caller
    // finds the reply dropped.
    log_warn("korvane::connection", std::string("a write turn failed: ") + failure.what());
  } catch (...) {
    log_warn("korvane::connection", "a write turn failed with an unknown exception");
  }
  message.reset();
  return true;
}

ActorThread ActorThread::spawn(WriteActor actor) {
  auto thread = BackgroundThread::spawn("korvane-writer",
                                        [actor = std::move(actor)]() mutable { actor.run(); });
  if (!thread)
    return ActorThread(BackgroundThread(), "its thread could not start: " + thread.error());
  return ActorThread(std::move(*thread), std::nullopt);
}

Status ActorThread::join() {
  std::optional<std::string> failure = start_failure_ ? start_failure_ : thread_.join();
  if (failure) {
    return fail(errors::WriterStopped{"the write actor did not exit cleanly: " + *failure});
  }
  return {};
}

}  // namespace korvane
