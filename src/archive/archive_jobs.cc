// The archive family's turns on the write actor (archive_jobs.h).
#include "archive/archive_jobs.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "archive/archive_session.h"
#include "archive/archive_sql.h"
#include "archive/branch_archive.h"
#include "archive/rehydrate.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "util/log.h"
#include "writer/stamped_transaction.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

// A file that cannot be read, is missing or is empty holds no archive.
bool archive_present(const std::string& path) {
  // The overload with an error code reports a missing or unreadable file through `ec` instead of
  // throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The error has to be tested too: on failure file_size returns the largest unsigned value, which
  // would pass the size test.
  return !ec && size > 0;
}

// Prefers the engine's own rendering when the error carries one and otherwise uses the plain
// message.
std::string engine_text(const DbError& error) {
  if (const EngineError* engine = sql::engine_error_of(error)) return engine->render();
  return error.message();
}

// Invariant (3).
template <class Body>
auto with_cold(const sql::Connection& conn, const std::string& path, std::string_view job,
               Body body) -> decltype(body()) {
  (void)detach_cold(conn);
  // If attaching fails, the body does not run and the caller gets the attach error.
  if (auto attached = attach_cold(conn, path); !attached) {
    return fail(std::move(attached.error()));
  }
  // Failures come back as values in `outcome`, so the detach below runs after a failed body too.
  auto outcome = body();
  // A failed detach is logged and does not replace the body's result. The next call starts with a
  // detach of its own.
  if (auto detached = detach_cold(conn); !detached) {
    const std::string message =
        std::string(job) + ": failed to DETACH cold database: " + engine_text(detached.error());
    log_warn(kArchiveLogTarget, message);
  }
  return outcome;
}

// Invariant (1): a stamp, issued inside the session's transaction that asks for it.
auto session_stamp(TurnContext& context) {
  // The lambda holds a reference to the context, so it must not outlive the turn.
  return [&context]() { return context.stamps.issue(context.writer, context.caches); };
}

DbError forgotten_session() {
  return sql::engine_other(
      "archive: a step of a session that is no longer running (another archive-family call "
      "of this handle ran between its steps)");
}

}  // namespace

namespace commands {

ArchiveStart::Reply ArchiveStart::handle(TurnContext& context) {
  context.caches.archive_run.reset();  // invariant (5)
  auto started = with_cold(context.writer, archive_path, "archive",
                           [&] { return start_archive_session(context.writer, cutoff); });
  // Runs before the error check, so a failed start drops the statements as well.
  context.caches.forget_statements(context.writer);
  if (!started) return fail(std::move(started.error()));
  // Each successful start takes a new number: once session 4 has started, a step carrying 3 is
  // refused.
  const uint64_t session = ++context.caches.archive_starts;
  context.caches.archive_run = session;
  return ArchiveStarted{session, std::move(*started)};
}

ArchiveStep::Reply ArchiveStep::handle(TurnContext& context) {
  if (context.caches.archive_run != session) return fail(forgotten_session());  // (5)
  auto reply = with_cold(context.writer, archive_path, "archive", [&] {
    return archive_session_step(context.writer, cutoff, std::move(progress), session_stamp(context),
                                archive_step_budget());
  });
  context.caches.forget_statements(context.writer);
  // An error or the final stage ends the run, so a further step of that session gets
  // forgotten_session. Any other stage leaves it open.
  if (!reply || reply->stage == ArchiveProgress::Stage::kDone) context.caches.archive_run.reset();
  return reply;
}

ArchiveBranch::Reply ArchiveBranch::handle(TurnContext& context) {
  context.caches.archive_run.reset();  // invariant (5)
  auto reply = with_cold(context.writer, archive_path, "archive_branch", [&] {
    return archive_branch_session(context.writer, branch, session_stamp(context));
  });
  // Calls forget_all, where the other handlers call forget_statements, and does so whether or not
  // the session succeeded.
  context.caches.forget_all(context.writer);
  return reply;
}

Rehydrate::Reply Rehydrate::handle(TurnContext& context) {
  context.caches.archive_run.reset();  // invariant (5)
  // With no ids or no archive this default report is the successful reply, and nothing is
  // attached.
  Reply reply = RehydrateReport{};
  if (!ids.empty() && archive_present(archive_path)) {  // invariant (2)
    reply = with_cold(context.writer, archive_path, "rehydrate",
                      [&] { return rehydrate_session(context.writer, ids); });
  }
  context.caches.forget_statements(context.writer);
  return reply;
}

}  // namespace commands

}  // namespace korvane
