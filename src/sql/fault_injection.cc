// The fault-injection seam: the armed plans and their matching.
#include "sql/fault_injection.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "util/no_destructor.h"

namespace korvane::sql {
namespace {

struct ArmedPlan {
  FaultPlan plan;
  uint64_t seen = 0;  // matching calls so far
};

struct Plans {
  std::mutex mutex;
  std::vector<ArmedPlan> armed;  // GUARDED_BY(mutex), in arming order
};

Plans& plans() {
  static NoDestructor<Plans> instance;  // a detached actor may still step after main
  return *instance.get();
}

// Keeps the fast-path flag equal to "some plan is armed". Requires: the mutex held.
void publish(const Plans& all) {
  // Must follow each change to `armed`: a stale false would make forced_result() skip an armed
  // plan, a stale true would only cost the slow path.
  internal::any_plan_armed.store(!all.armed.empty(), std::memory_order_release);
}

// Compares the files themselves, not the spelling, so a relative path or a link matches too. An
// in-memory or temporary database has no file name and matches only an empty `path`; a failed
// lookup counts as no match instead of throwing.
bool same_file(sqlite3* db, const std::string& path) {
  if (path.empty()) return true;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return false;
  std::error_code ignored;
  return std::filesystem::equivalent(file, path, ignored);
}

bool matches(const FaultPlan& plan, FaultSite site, sqlite3* db, sqlite3_stmt* stmt,
             std::string_view mode) {
  if (plan.site != site || db == nullptr) return false;
  if (plan.writes_only) {
    switch (site) {
      case FaultSite::Prepare:
      case FaultSite::Step:
        if (stmt == nullptr || sqlite3_stmt_readonly(stmt) != 0) return false;
        break;
      case FaultSite::Commit:
        // With no schema named, the engine reports the highest state over all attached databases,
        // so a write to any of them counts.
        if (sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE) return false;
        break;
      case FaultSite::Close:
      case FaultSite::Checkpoint:
        break;
    }
  }
  // The prefix is compared byte for byte from the first character, so case and leading blanks
  // matter.
  if (!plan.sql_prefix.empty() && (site == FaultSite::Prepare || site == FaultSite::Step)) {
    const char* text = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
    if (text == nullptr || !std::string_view(text).starts_with(plan.sql_prefix)) return false;
  }
  // A mode must match whole, unlike a statement's text.
  if (!plan.sql_prefix.empty() && site == FaultSite::Checkpoint && mode != plan.sql_prefix) {
    return false;
  }
  return same_file(db, plan.path);
}

}  // namespace

namespace internal {

std::atomic<bool> any_plan_armed{false};

std::optional<int> take_fault(FaultSite site, sqlite3* db, sqlite3_stmt* stmt,
                              std::string_view mode) {
  Plans& all = plans();
  std::unique_lock lock(all.mutex);
  std::optional<size_t> fired;
  for (size_t i = 0; i < all.armed.size(); ++i) {
    ArmedPlan& armed = all.armed[i];
    if (!matches(armed.plan, site, db, stmt, mode)) continue;
    ++armed.seen;  // every matching plan counts the call (invariant 2)
    // `>=` rather than `==`, since a plan can reach its count on a call that an earlier plan
    // takes. Two plans with nth 1: the first call fires the first plan and leaves the second at
    // seen 1; the next call brings it to 2 and fires it.
    if (!fired && armed.seen >= armed.plan.nth) fired = i;
  }
  if (!fired) return std::nullopt;
  const int code = all.armed[*fired].plan.result_code;
  // Moved out first, because the erase below destroys the plan that holds it.
  std::function<void()> hook = std::move(all.armed[*fired].plan.hook);
  all.armed.erase(all.armed.begin() + static_cast<std::ptrdiff_t>(*fired));
  publish(all);
  // The mutex is not recursive: a hook whose own connections reach take_fault() would deadlock if
  // it were still held.
  lock.unlock();
  if (hook) hook();  // invariant (4)
  // The caller sees the same result as when nothing fired, and so goes on to the engine.
  if (code == 0) return std::nullopt;
  return code;
}

}  // namespace internal

void TEST_arm_fault(FaultPlan plan) {
  Plans& all = plans();
  std::lock_guard lock(all.mutex);
  // Counting starts at zero here, so calls made before arming never count towards `nth`.
  all.armed.push_back(ArmedPlan{std::move(plan), 0});
  publish(all);
}

void TEST_disarm_faults() {
  Plans& all = plans();
  std::lock_guard lock(all.mutex);
  all.armed.clear();
  publish(all);
}

size_t TEST_pending_faults() {
  Plans& all = plans();
  std::lock_guard lock(all.mutex);
  return all.armed.size();
}

}  // namespace korvane::sql
