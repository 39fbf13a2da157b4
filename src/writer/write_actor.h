// WriteActor: the thread that owns the write connection. It takes one message per turn
// from the inbox, always preferring the high-priority queue, times the turn, runs its
// handler and lets the handler reply. A caller's command that finds the actor waiting
// with nothing queued runs its turn on the caller's own thread instead (CallerTurns):
// the write lock then changes hands between processes as seldom as with a bare
// connection, since the next write of a caller that writes in a loop follows its commit
// without two thread wake-ups in between, which another process's busy wait would win.
//
// Invariants:
//  (1) Only the holder of the inbox's turn (util/channel.h, invariant 4), the actor or
//      one caller, touches the write connection and its WriteCaches; no two writes
//      overlap, and each handler's transaction is the only one on that connection.
//  (2) Every message is answered exactly once, through HoldTimer::finish, which
//      records the turn before sending the reply.
//  (3) The loop ends after `shutdown`, or once the inbox is closed and empty (every
//      sender gone). Leaving, it closes the inbox so queued messages are dropped
//      (their callers get WriterDroppedResponder) and later sends fail
//      (WriterUnavailable).
//  (4) The actor is the owner (util/owner_lock.h) of the work its turns leave in the
//      file, named by a token of its own; the owner's lock, once taken, is held until
//      the write connection closes, so work of an actor that has left its loop (its
//      process ended, or its handle was closed) reads as its owner's being gone.
//  (5) A caller runs a turn itself only for a high-priority command other than shutdown,
//      only while it holds the turn, so queued messages, the jobs among them, keep their
//      order and the actor's leaving (which never gives the turn back) excludes it.
// Threading: `run` is confined to the actor thread; CallerTurns is thread-safe.
// ActorThread is thread-compatible.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "sql/connection.h"
#include "util/background_thread.h"
#include "writer/write_message.h"

namespace korvane {

class ActorMetrics;
class Clock;
struct WriteCaches;

// The turns callers run on their own threads (invariants 1 and 5).
class CallerTurns {
 public:
  CallerTurns(std::shared_ptr<WriteInbox> inbox, std::shared_ptr<ActorMetrics> metrics,
              TurnContext* context)
      : inbox_(std::move(inbox)), metrics_(std::move(metrics)), context_(context) {}

  // Runs `message` now on the calling thread when the actor waits with nothing queued,
  // answering it as the actor would, and returns true; else returns false with
  // `message` untouched, for the caller to queue. Requires: a high-priority command
  // other than shutdown.
  bool try_run(MessagePtr& message) const;

 private:
  std::shared_ptr<WriteInbox> inbox_;
  std::shared_ptr<ActorMetrics> metrics_;
  // The actor's context: touched only while holding the turn, which a caller can take
  // only while the actor waits in its loop, so the context then lives.
  TurnContext* context_;
};

class WriteActor {
 public:
  WriteActor(sql::Connection writer, std::shared_ptr<Clock> clock,
             std::shared_ptr<WriteInbox> inbox, std::shared_ptr<ActorMetrics> metrics);
  WriteActor(WriteActor&&) noexcept;
  ~WriteActor();

  // The loop (invariant 3).
  void run();

  // The turns callers may run while this actor waits in its loop. Requires: not moved
  // from.
  CallerTurns caller_turns() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The actor's thread (util/background_thread.h): never destroyed joinable; a handle
// dropped without close detaches it after its senders are gone, and the actor then
// drains and exits by itself.
class ActorThread {
 public:
  // A thread that cannot start leaves no actor: it dies with the start-up state,
  // closing its inbox, so every send fails with WriterUnavailable; join says why.
  static ActorThread spawn(WriteActor actor);

  // Waits for the thread. Failure: WriterStopped("the write actor did not exit
  // cleanly: {what}") when the body ended by an exception or never started.
  [[nodiscard]] Status join();
  void detach() { thread_.detach(); }

 private:
  ActorThread(BackgroundThread thread, std::optional<std::string> start_failure)
      : thread_(std::move(thread)), start_failure_(std::move(start_failure)) {}
  BackgroundThread thread_;
  std::optional<std::string> start_failure_;
};

}  // namespace korvane
