// The messages of the write actor's inbox. A message is a plain value that carries its
// own command kind, its queue and its handler; the actor knows messages only through
// WriteMessage, so adding a kind of work means writing its message (beside its
// handler, in the folder of what it writes), its façade method and its binding method,
// and nothing else.
//
// A message type M provides:
//   static constexpr CommandKind kKind;    // indexes the hold-time metrics
//   static constexpr Priority kPriority;   // kHigh: a caller's write; kLow: maintenance
//                                          // or one chunk of bulk work
//   using Reply = Result<T>;               // what the caller gets back
//   Reply handle(TurnContext& context);   // runs holding the actor's turn
//
// Invariants:
//  (1) Every message carries exactly one Responder and is answered exactly once,
//      through HoldTimer::finish (util/channel.h, writer/metrics.h).
//  (2) A handler that records an instant takes its one stamp from a StampedTransaction
//      (writer/stamped_transaction.h), before any lookup or statement of the turn: the
//      stamp is issued once the write lock is held, past every stamp in the file, and
//      the turn's statements run in that transaction. A session that opens its own
//      transactions asks context.stamps for the stamp inside the first of them.
// Threading: messages are built on the caller's thread and handled by the holder of the
// turn: on the actor's thread, or a command on its caller's (write_actor.h, invariant 5).
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <utility>

#include "error.h"
#include "metrics_snapshot.h"
#include "util/channel.h"
#include "writer/metrics.h"

namespace korvane {

namespace sql {
class Connection;
}
class OwnerLock;
class WriteStamps;
struct WriteCaches;

// What a handler may use, for the one turn it runs in (write_actor.h, invariant 1).
struct TurnContext {
  const sql::Connection& writer;  // the write connection
  WriteCaches& caches;            // what the actor keeps between turns
  WriteStamps& stamps;            // the store's stamps, issued under the write lock
  OwnerLock& owner;               // names this writer in the work it leaves in the file
};

// One message of the inbox, as the actor sees it.
class WriteMessage {
 public:
  virtual ~WriteMessage() = default;
  virtual CommandKind kind() const = 0;
  // Runs the handler and answers through `timer` (invariant 1). True when the actor
  // must leave its loop without draining what is queued (shutdown).
  virtual bool run(TurnContext& context, HoldTimer& timer) = 0;
};
using MessagePtr = std::unique_ptr<WriteMessage>;

template <class M>
concept WriteMessageType = requires(M m, TurnContext& context) {
  { M::kKind } -> std::convertible_to<CommandKind>;
  { M::kPriority } -> std::convertible_to<Priority>;
  { m.handle(context) } -> std::same_as<typename M::Reply>;
};

// A message with its reply channel, behind the actor's interface.
template <WriteMessageType M>
class Envelope final : public WriteMessage {
 public:
  Envelope(M message, Responder<typename M::Reply> reply)
      : message_(std::move(message)), reply_(std::move(reply)) {}
  CommandKind kind() const override { return M::kKind; }
  bool run(TurnContext& context, HoldTimer& timer) override {
    timer.finish(reply_, message_.handle(context));
    return M::kKind == CommandKind::Shutdown;
  }

 private:
  M message_;
  Responder<typename M::Reply> reply_;
};

inline constexpr size_t kHighQueueCapacity = 256;
inline constexpr size_t kLowQueueCapacity = 64;

using WriteInbox = PriorityInbox<MessagePtr, MessagePtr>;
using WriteSender = InboxSender<MessagePtr, MessagePtr>;

template <WriteMessageType M>
MessagePtr make_envelope(M message, Responder<typename M::Reply> reply) {
  return std::make_unique<Envelope<M>>(std::move(message), std::move(reply));
}

// Sends `envelope` on the queue `priority`, its message's. False when the actor is gone
// (its inbox closed); the reply channel is then dropped unanswered.
inline bool send_envelope(WriteInbox& inbox, Priority priority, MessagePtr envelope) {
  return priority == Priority::kHigh ? inbox.send_high(std::move(envelope))
                                     : inbox.send_low(std::move(envelope));
}

// Sends `message` on its own queue, as send_envelope().
template <WriteMessageType M>
bool send_message(WriteInbox& inbox, M message, Responder<typename M::Reply> reply) {
  return send_envelope(inbox, M::kPriority, make_envelope(std::move(message), std::move(reply)));
}

namespace commands {

// Ends the actor's loop; what is still queued is dropped (write_actor.h, invariant 3).
struct Shutdown {
  static constexpr CommandKind kKind = CommandKind::Shutdown;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Status;
  Reply handle(TurnContext&) { return {}; }
};

}  // namespace commands

}  // namespace korvane
