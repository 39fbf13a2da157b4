// The command kind of each message, which indexes the actor's hold-time metrics. A new
// message that is not given a kind here fails to compile.
#include "write_commands.h"

namespace korvane {
namespace {

struct CommandKindOf {
  CommandKind operator()(const commands::AssertEdge&) const { return CommandKind::AssertEdge; }
  CommandKind operator()(const commands::RetireEdge&) const { return CommandKind::RetireEdge; }
  CommandKind operator()(const commands::UpsertConcept&) const {
    return CommandKind::UpsertConcept;
  }
  CommandKind operator()(const commands::WriteBulkAtomic&) const {
    return CommandKind::WriteBulkAtomic;
  }
  CommandKind operator()(const commands::Shutdown&) const { return CommandKind::Shutdown; }
};

struct JobKindOf {
  CommandKind operator()(const jobs::RebuildFts&) const { return CommandKind::RebuildFts; }
  // One message, two kinds: the flag decides which statement runs and how it is timed.
  CommandKind operator()(const jobs::Statistics& job) const {
    return job.optimize ? CommandKind::Optimize : CommandKind::Analyze;
  }
};

}  // namespace

CommandKind command_kind(const WriteCommand& command) {
  return std::visit(CommandKindOf{}, command);
}

CommandKind job_kind(const BackgroundJob& job) {
  return std::visit(JobKindOf{}, job);
}

}  // namespace korvane
