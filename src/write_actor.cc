// The write actor's loop, its two dispatchers and the thread that runs it.
#include "write_actor.h"

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "concept_writes.h"
#include "edge_batch.h"
#include "edge_writes.h"
#include "maintenance_jobs.h"
#include "metrics.h"
#include "util/clock.h"
#include "util/log.h"
#include "write_caches.h"

namespace korvane {

struct WriteActor::State {
  sql::Connection writer;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<WriteInbox> inbox;
  std::shared_ptr<ActorMetrics> metrics;
  WriteCaches caches;  // all empty at start

  State(sql::Connection w, std::shared_ptr<Clock> c, std::shared_ptr<WriteInbox> i,
        std::shared_ptr<ActorMetrics> m)
      : writer(std::move(w)), clock(std::move(c)), inbox(std::move(i)), metrics(std::move(m)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { leave(); }

  // Leaving the loop, in this order: the caches (their statements before the
  // connection, invariant (2) of write_caches.h), the metrics share, the inbox (queued
  // messages die with their Responders and later sends fail), the clock share, the
  // connection. Idempotent: also run when the actor is dropped without running, so an
  // actor whose thread never started still refuses every send.
  void leave() {
    caches.forget_all();
    metrics.reset();
    if (inbox) {
      inbox->close_receiver();
      inbox.reset();
    }
    clock.reset();
    if (writer.is_open()) {
      if (auto closed = writer.close(); !closed) {
        log_warn("korvane::connection",
                 "closing the write connection failed: " + closed.error().message());
      }
    }
  }

  // Runs one command and replies through `timer`; true only after shutdown.
  bool handle_command(HoldTimer& timer, WriteCommand& command);
  // Runs one job and replies through `timer`; never stops the loop.
  void handle_job(HoldTimer& timer, BackgroundJob& job);

  struct CommandArms;
  struct JobArms;
};

// One arm per command. Each arm that records something takes its one stamp before any
// lookup or statement; every arm answers exactly once through the turn's timer.
struct WriteActor::State::CommandArms {
  State& s;
  HoldTimer& timer;

  bool operator()(commands::AssertEdge& m) {
    const std::string stamp = s.clock->now();
    timer.finish(m.reply, handle_assert_edge(s.caches, s.writer, m.edge, stamp));
    return false;
  }
  bool operator()(commands::RetireEdge& m) {
    const std::string stamp = s.clock->now();
    const RetireRequest request{m.source_id,  m.target_id, m.edge_type,
                                m.valid_from, m.valid_to,  m.branch ? *m.branch : kMainBranch};
    timer.finish(m.reply, handle_retire_edge(s.caches, s.writer, request, stamp));
    return false;
  }
  bool operator()(commands::UpsertConcept& m) {
    const std::string stamp = s.clock->now();
    timer.finish(m.reply, handle_upsert_concept(s.caches, s.writer, m.upsert, stamp));
    return false;
  }
  bool operator()(commands::WriteBulkAtomic& m) {
    const std::string stamp = s.clock->now();
    timer.finish(m.reply, insert_edge_batch(s.caches, s.writer, m.edges, stamp));
    return false;
  }
  bool operator()(commands::Shutdown& m) {
    timer.finish(m.reply, Status{});
    return true;
  }
};

// The jobs built so far take no stamp.
struct WriteActor::State::JobArms {
  State& s;
  HoldTimer& timer;

  void operator()(jobs::RebuildFts& m) { timer.finish(m.reply, rebuild_fts_index(s.writer)); }
  void operator()(jobs::Statistics& m) {
    timer.finish(m.reply, run_statistics(s.writer, m.optimize));
  }
};

bool WriteActor::State::handle_command(HoldTimer& timer, WriteCommand& command) {
  return std::visit(CommandArms{*this, timer}, command);
}

void WriteActor::State::handle_job(HoldTimer& timer, BackgroundJob& job) {
  std::visit(JobArms{*this, timer}, job);
}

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
    auto message = s.inbox->receive();  // high priority first
    if (auto* command = std::get_if<WriteCommand>(&message)) {
      s.metrics->note_command_turn(depths.low);
      HoldTimer timer(*s.metrics, command_kind(*command));  // the hold starts here
      if (s.handle_command(timer, *command)) return;        // shutdown: no draining
    } else if (auto* job = std::get_if<BackgroundJob>(&message)) {
      s.metrics->note_job_turn();
      HoldTimer timer(*s.metrics, job_kind(*job));
      s.handle_job(timer, *job);
    } else {
      return;  // every sender gone and both queues drained
    }
  }
}

// ---- ActorThread ----------------------------------------------------------------

struct ActorThread::Shared {
  // How the body ended abnormally; written by the body before the thread ends and read
  // only after join, which orders the two.
  std::optional<std::string> failure;
};

ActorThread::ActorThread(std::thread thread, std::shared_ptr<Shared> shared)
    : thread_(std::move(thread)), shared_(std::move(shared)) {}

ActorThread ActorThread::spawn(WriteActor actor) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread thread([actor = std::move(actor), shared]() mutable {
      pthread_setname_np(pthread_self(), "korvane-writer");
      try {
        actor.run();
      } catch (const std::exception& e) {
        shared->failure = e.what();
      } catch (...) {
        shared->failure = "an exception of unknown type";
      }
    });
    return ActorThread(std::move(thread), std::move(shared));
  } catch (const std::system_error& e) {
    // The actor died with the thread's start-up state, closing its inbox, so every
    // send now fails with WriterUnavailable; join reports why.
    shared->failure = std::string("its thread could not start: ") + e.what();
    return ActorThread(std::thread(), std::move(shared));
  }
}

ActorThread::ActorThread(ActorThread&&) noexcept = default;

ActorThread::~ActorThread() {
  if (thread_.joinable()) thread_.detach();
}

Status ActorThread::join() {
  if (thread_.joinable()) thread_.join();
  if (shared_ && shared_->failure) {
    return fail(
        errors::WriterStopped{"the write actor did not exit cleanly: " + *shared_->failure});
  }
  return {};
}

void ActorThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace korvane
