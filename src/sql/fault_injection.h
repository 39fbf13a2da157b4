// The fault-injection seam: a test arms a plan, and the Nth matching prepare, step,
// commit or close of a connection then fails with the result code the plan names
// instead of calling the engine, so the busy, full-disk and I/O-error branches of the
// code above really run. A plan may also run a test's hook at that call (another
// handle's write between two transactions of a session, say), failing it or not.
//
// Invariants:
//  (1) Unarmed, the seam costs one relaxed atomic load per call site and changes
//      nothing; the plans are read only on the slow path, under their mutex.
//  (2) A plan fires once and is then disarmed. A call counts towards every plan it
//      matches; the first plan (in arming order) whose count is reached fires.
//  (3) A forced failure looks like the engine's own: an Engine error built by
//      engine_failure() carrying the plan's code and the engine's text for it, and the
//      statement or transaction is left as a real failure of that call would leave it
//      (a forced step is reset, a forced commit leaves the transaction open for its
//      guard to roll back, a forced close still releases the handle).
//  (4) A plan's hook runs on the thread of the call it fires at, after the plan was
//      disarmed and outside the seam's lock, so the hook may use connections of its own
//      (their calls count towards the other plans); then the call fails with the plan's
//      code, or, with code 0, runs as the engine runs it.
// Threading: thread-safe. A plan armed before a message is queued is seen by the
// actor's turn (the inbox orders the two).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::sql {

enum class FaultSite : uint8_t {
  Prepare,  // Connection::prepare, a cache miss of Connection::cached, execute_script
  Step,     // Statement::step (and so run, execute)
  Commit,   // Transaction::commit, before its COMMIT runs
  Close,    // Connection::close, the explicit close that reports
  // A checkpoint pass (checkpoint_pass.h), before it runs; a forced code is what the
  // pass reports, having copied nothing.
  Checkpoint,
};

struct FaultPlan {
  FaultSite site = FaultSite::Step;
  uint64_t nth = 1;     // the nth matching call after arming fails; 1: the next one
  int result_code = 0;  // the (extended) result code the call reports
  std::string path;     // only connections on this main database file; empty: any
  // Prepare and Step: only statements that write (not read-only in the engine's
  // sense, so BEGIN, COMMIT and SELECT never match). Commit: only a transaction that
  // holds the write lock. Close: no effect.
  bool writes_only = false;
  // Prepare and Step: only statements whose text starts with this, so a test can aim
  // at one statement of a long session without counting every call before it.
  // Checkpoint: only passes of this mode ("PASSIVE", "FULL"). Empty: any.
  std::string sql_prefix;
  // Invariant (4): run when the plan fires; with result_code 0 the call then goes on.
  std::function<void()> hook;
};

// Arms `plan` (invariant 2). Test use only.
void TEST_arm_fault(FaultPlan plan);
// Disarms every plan, fired or not.
void TEST_disarm_faults();
// Plans armed and not yet fired.
size_t TEST_pending_faults();

namespace internal {

// True while a plan is armed; written under the plans' mutex.
extern std::atomic<bool> any_plan_armed;

// Invariant (1): the fast path of every call site.
inline bool faults_armed() {
  return any_plan_armed.load(std::memory_order_relaxed);
}

// The slow path: counts this call against the armed plans and returns the code of
// the plan that fires, if one does. `stmt` is null for Commit, Close and Checkpoint;
// `mode` names a checkpoint pass's mode.
std::optional<int> take_fault(FaultSite site, sqlite3* db, sqlite3_stmt* stmt,
                              std::string_view mode = {});

// Both paths: the forced result of the seam for this call, if a plan fires.
inline std::optional<int> forced_result(FaultSite site, sqlite3* db, sqlite3_stmt* stmt = nullptr,
                                        std::string_view mode = {}) {
  if (!faults_armed()) [[likely]]
    return std::nullopt;
  return take_fault(site, db, stmt, mode);
}

}  // namespace internal

}  // namespace korvane::sql
