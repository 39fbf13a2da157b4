// Rehydration (rehydrate.h).
#include "archive/rehydrate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_sql.h"
#include "archive/cold_schema.h"
#include "archive/session_sql.h"
#include "branch/branch_sql.h"
#include "sql/connection.h"
#include "sql/transaction.h"

namespace korvane {
namespace {

// The registered branches, each with its fork instant (none for the trunk).
using Registered = std::unordered_map<std::string, std::optional<std::string>>;

// Loads the branch table once per call, so that judging each archived row costs one map lookup and
// no statement.
Result<Registered> registered_branches(const sql::Connection& conn) {
  auto rows = load_branch_rows(conn);
  if (!rows) return fail(std::move(rows.error()));
  Registered names;
  for (BranchRow& row : *rows)
    names.emplace(std::move(row.branch_id), std::move(row.forked_at));
  return names;
}

// Invariant (4): whether `c` was archived from the branch its name registers now, and
// not from an earlier branch of that name (whose rows all lie before its archive, and so
// before the fork that registered the name again).
bool of_registered_branch(const ArchivedConcept& c, const Registered& registered) {
  // The stamps are compared as text. With a name forked again at 2024-05-01, a row recorded at
  // 2024-04-30 belongs to the earlier branch and is turned away, while one recorded exactly at the
  // fork counts as the registered branch's. The trunk has no fork instant, so its rows pass at any
  // time.
  const auto found = registered.find(c.branch_id);
  if (found == registered.end()) return false;
  return !found->second || c.recorded_at >= *found->second;
}

// The newest of `rows` that `keep` keeps; null when it keeps none.
template <typename Keep>
const ArchivedConcept* newest(const std::vector<const ArchivedConcept*>& rows, Keep keep) {
  const ArchivedConcept* found = nullptr;
  for (const ArchivedConcept* c : rows) {
    // The comparison is strict, so of two rows with the same instant the one met first stays.
    if (keep(*c) && (!found || c->recorded_at > found->recorded_at)) found = c;
  }
  return found;
}

DbError hot_again(const ArchivedConcept& c, const HotVersion& hot) {
  return errors::InvalidId{
      c.id, "the main file holds it again (on branch " + hot.branch_id + ", recorded at " +
                hot.recorded_at + "), written after its version recorded at " + c.recorded_at +
                " was archived, so the archived row cannot return over it; reconstruct "
                "answers for it at the instants it held"};
}

}  // namespace

Status check_rehydrate_ids(std::span<const std::string> ids) {
  // The set borrows the caller's strings, which outlive it. For a, b, a the third insert fails and
  // the error names a.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) {
      return fail(errors::InvalidId{
          id,
          "named more than once in one rehydrate call; a rehydration moves each concept "
          "once and refuses as a whole, so pass each id once"});
    }
  }
  return {};
}

Result<RehydrateReport> rehydrate_session(const sql::Connection& conn,
                                          std::span<const std::string> ids) {
  // The write lock is taken at the start, so no other writer can change the main file between the
  // checks below and the inserts that rest on them. Each early return leaves the transaction
  // uncommitted.
  auto txn = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!txn) return fail(std::move(txn.error()));
  // The marker has to be in place before the first insert.
  if (auto marked = conn.execute(kCreateMarkerSql); !marked) return fail(std::move(marked.error()));
  if (auto laid = ensure_cold_read_indexes(conn); !laid) return fail(std::move(laid.error()));
  ColdConceptColumns columns;
  auto has_branch = cold_table_has_column(conn, "concepts", "branch_id");
  if (!has_branch) return fail(std::move(has_branch.error()));
  columns.branch_id = *has_branch;
  auto has_extra = cold_table_has_column(conn, "concepts", "extra");
  if (!has_extra) return fail(std::move(has_extra.error()));
  columns.extra = *has_extra;
  auto registered = registered_branches(conn);
  if (!registered) return fail(std::move(registered.error()));

  RehydrateReport report;
  // A call with 1000 ids reads 400, 400 and 200. With no ids the loop is skipped and the
  // transaction commits with an empty report.
  for (size_t start = 0; start < ids.size(); start += kRehydrateChunk) {
    const std::span<const std::string> chunk =
        ids.subspan(start, std::min(kRehydrateChunk, ids.size() - start));
    auto versions = read_archived_versions(conn, chunk, columns);
    if (!versions) return fail(std::move(versions.error()));
    // Keys and pointers lead into the rows of `versions`, so the map is built only once that
    // vector has stopped growing, and both last for this chunk.
    std::unordered_map<std::string_view, std::vector<const ArchivedConcept*>> of_id;
    for (const ArchivedConcept& c : *versions)
      of_id[c.id].push_back(&c);
    std::vector<int64_t> leaving;
    for (const std::string& id : chunk) {
      const auto found = of_id.find(id);
      if (found == of_id.end()) continue;
      const ArchivedConcept* c = newest(found->second, [&](const ArchivedConcept& row) {
        return of_registered_branch(row, *registered);
      });
      if (!c) {  // invariant (4)
        // An id in the map has at least one row, so this is not null.
        const ArchivedConcept* last =
            newest(found->second, [](const ArchivedConcept&) { return true; });
        return fail(errors::BranchArchived{last->branch_id, last->id});
      }
      auto hot = hot_version(conn, id);
      if (!hot) return fail(std::move(hot.error()));
      if (*hot) {
        // The very version, hot: returned by a call that died between the two files'
        // commits; only the archive file's copy is left to remove.
        if ((*hot)->recorded_at != c->recorded_at || (*hot)->branch_id != c->branch_id) {
          return fail(hot_again(*c, **hot));  // invariant (6)
        }
      } else {
        // The check sees rows inserted earlier in this call too, since they share the connection.
        bool keep_rowid_pk = false;
        if (c->rowid_pk) {
          auto taken = rowid_pk_taken(conn, *c->rowid_pk);
          if (!taken) return fail(std::move(taken.error()));
          keep_rowid_pk = !*taken;
        }
        if (auto inserted = insert_rehydrated(conn, *c, keep_rowid_pk); !inserted) {
          return fail(std::move(inserted.error()));
        }
        // An archived row without a rowid_pk also takes a fresh one, but had none to lose and is
        // not counted.
        if (!keep_rowid_pk && c->rowid_pk) ++report.rowids_reassigned;
        ++report.concepts_rehydrated;
      }
      // Only the chosen version leaves the archive; other versions of the id stay there.
      leaving.push_back(c->cold_rowid);
    }
    if (auto removed = delete_archived_versions(conn, leaving); !removed) {
      return fail(std::move(removed.error()));
    }
  }
  // The marker goes before the commit, in the same transaction, so it does not outlast the session
  // and affect later writes.
  if (auto unmarked = conn.execute(kDropMarkerSql); !unmarked) {
    return fail(std::move(unmarked.error()));
  }
  if (auto committed = txn->commit(); !committed) return fail(std::move(committed.error()));
  return report;
}

}  // namespace korvane
