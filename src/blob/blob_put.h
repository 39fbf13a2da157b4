// BlobPut: the write actor's command that stores bytes under their address, or only
// refreshes the put_at of the blob already stored there.
//
// The sender hashed the bytes and checked them against the handle's cap before
// queueing, so the actor's hold covers the stamp and the two statements only. The
// handler measures that hold itself and warns past kBlobWarnHold: the blob store's own
// limit, beside the budget the actor's metrics keep (blob_put is exempt from it).
//
// Invariants:
//  (1) One stamped transaction (writer/stamped_transaction.h) around the refresh and
//      the insert. The monotonic measure of the hold starts once its stamp is issued,
//      under the write lock, and ends after its COMMIT or rollback: a wait for another
//      connection's lock holds nothing, and a put that never got the lock neither held
//      it nor warns.
//  (2) The insert runs only when the refresh changed no row, so stored bytes are never
//      written twice and a failed put has changed nothing; both run under one write
//      lock, so a put of the same bytes by another handle cannot come between them.
//  (3) `bytes` is borrowed from the sender, which waits for the reply (Database::Impl::
//      request): the buffer outlives every use of it on the actor's thread.
// Threading: built on the caller's thread, handled on the actor's.
// Failure: Engine, as the engine reported it.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "error.h"
#include "metrics_snapshot.h"
#include "writer/write_message.h"

namespace korvane {

// A blob_put whose statements hold the write connection longer than this warns.
inline constexpr std::chrono::milliseconds kBlobWarnHold{100};

namespace commands {

struct BlobPut {
  static constexpr CommandKind kKind = CommandKind::BlobPut;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<bool>;  // whether a row was inserted

  std::string sha256;                // the address of `bytes`, computed by the sender
  std::span<const std::byte> bytes;  // invariant (3); within the handle's cap

  Reply handle(TurnContext& context);
};

}  // namespace commands
}  // namespace korvane
