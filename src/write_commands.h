// The messages of the write actor's two queues. A WriteCommand (high priority) is one
// write of a caller; a BackgroundJob (low priority) is maintenance or one chunk of bulk
// work. Every message carries exactly one Responder, through which the actor answers
// once (util/channel.h).
//
// Only the messages whose handlers exist are declared; each later kind of work adds
// its message here together with its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_kind.h"
#include "error.h"
#include "records.h"
#include "util/channel.h"

namespace korvane {

namespace commands {

struct AssertEdge {
  EdgeAssertion edge;  // validated
  Responder<Status> reply;
};

struct RetireEdge {
  std::string source_id;
  std::string target_id;
  std::string edge_type;              // validated
  std::string valid_from;             // canonical: the start of the interval being closed
  std::string valid_to;               // canonical: the new end
  std::optional<std::string> branch;  // absent: main
  Responder<Status> reply;
};

struct UpsertConcept {
  ConceptUpsert upsert;  // validated
  Responder<Status> reply;
};

struct WriteBulkAtomic {
  std::vector<EdgeAssertion> edges;  // validated, in the caller's order
  Responder<Result<uint64_t>> reply;
};

struct Shutdown {
  Responder<Status> reply;
};

}  // namespace commands

using WriteCommand =
    std::variant<commands::AssertEdge, commands::RetireEdge, commands::UpsertConcept,
                 commands::WriteBulkAtomic, commands::Shutdown>;

namespace jobs {

struct RebuildFts {
  Responder<Status> reply;
};

// ANALYZE, or PRAGMA optimize when `optimize` is set.
struct Statistics {
  bool optimize = false;
  Responder<Status> reply;
};

}  // namespace jobs

using BackgroundJob = std::variant<jobs::RebuildFts, jobs::Statistics>;

CommandKind command_kind(const WriteCommand& command);
CommandKind job_kind(const BackgroundJob& job);

inline constexpr size_t kHighQueueCapacity = 256;
inline constexpr size_t kLowQueueCapacity = 64;

using WriteInbox = PriorityInbox<WriteCommand, BackgroundJob>;
using WriteSender = InboxSender<WriteCommand, BackgroundJob>;

}  // namespace korvane
