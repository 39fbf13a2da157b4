// WriteActor: the one thread that owns the write connection. It takes one message per
// turn from the inbox, always preferring the high-priority queue, times the turn, runs
// its handler and lets the handler reply.
//
// Invariants:
//  (1) Only the actor touches the write connection and its WriteCaches; no two writes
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
// Threading: `run` is confined to the actor thread. ActorThread is thread-compatible.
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

class WriteActor {
 public:
  WriteActor(sql::Connection writer, std::shared_ptr<Clock> clock,
             std::shared_ptr<WriteInbox> inbox, std::shared_ptr<ActorMetrics> metrics);
  WriteActor(WriteActor&&) noexcept;
  ~WriteActor();

  // The loop (invariant 3).
  void run();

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
