// KvWrite: the write actor's command that puts or deletes one key of `kv_store`.
//
// A put takes one stamp (the row's updated_at) and upserts; a delete takes none and
// answers whether a row went. The key was checked by the sender (kv_key.h), so the
// actor trusts it.
// Threading: built on the caller's thread, handled on the actor's.
// Failure: Engine, as the engine reported it; kv writes have no trigger texts to
// classify.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "metrics_snapshot.h"
#include "writer/write_message.h"

namespace korvane::commands {

struct KvWrite {
  static constexpr CommandKind kKind = CommandKind::KvWrite;
  static constexpr Priority kPriority = Priority::kHigh;
  using Reply = Result<bool>;  // a put: true; a delete: whether a row was removed

  std::string key;                   // valid
  std::optional<std::string> value;  // none: delete

  Reply handle(TurnContext& context);
};

}  // namespace korvane::commands
