// The links_current mirror trigger: dropped and restored around a deferred import, the
// import's record in the file, and the repair at open of an import that did not finish.
#include "integrity/links_mirror.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "integrity/current_links_sql.h"
#include "schema/ddl.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/transaction.h"
#include "util/owner_lock.h"
#include "writer/write_caches.h"

namespace korvane {

Result<int64_t> open_deferred_window(const sql::Connection& conn, OwnerLock& owner) {
  // Invariant (3): the lock is held before the record names its owner.
  if (auto held = owner.hold(); !held) return fail(sql::engine_other(held.error()));
  // Invariant (2): the record is in the file before the trigger can be missed.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto recorded = record_deferred_import(conn, owner.token());
  if (!recorded) return fail(std::move(recorded.error()));
  // A schema statement, prepared for its one use (current_links_sql.h, invariant 5).
  if (auto dropped = conn.execute(kDropLinksCurrentSyncSql); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return *recorded;
}

Status restore_links_mirror(const sql::Connection& conn) {
  return conn.execute(ddl::kCreateTrgLinksCurrentSync);
}

Status abandon_deferred_import(const sql::Connection& conn, int64_t import_id) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto handed = disown_deferred_import(conn, import_id); !handed) return handed;
  return transaction->commit();
}

Status settle_deferred_window(const sql::Connection& conn, int64_t import_id) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  if (auto settled = settle_deferred_import(conn, import_id); !settled) return settled;
  return transaction->commit();
}

namespace {

// Whether the owner named by `token` is gone, asked of the owners file once per token.
class OwnerCensus {
 public:
  explicit OwnerCensus(const std::string& owners_file) : owners_file_(owners_file) {}
  // An owner of none (a release before owners) is gone.
  Result<bool> gone(std::optional<uint64_t> token) {
    if (!token) return true;
    if (auto known = seen_.find(*token); known != seen_.end()) return known->second;
    auto alive = owner_alive(owners_file_, *token);
    if (!alive) return fail(sql::engine_other(alive.error()));
    return seen_.emplace(*token, !*alive).first->second;
  }

 private:
  const std::string& owners_file_;
  std::map<uint64_t, bool> seen_;
};

}  // namespace

Result<std::optional<MirrorRepair>> repair_abandoned_work(const sql::Connection& conn,
                                                          const std::string& owners_file) {
  // Everything is read inside the transaction, under the write lock: no process can
  // record, lay or settle work between the look and the repair.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto repaired = repair_abandoned_work_within(conn, owners_file);
  if (!repaired || !*repaired) return repaired;  // nothing written: the guard ends it
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  return repaired;
}

Result<std::optional<MirrorRepair>> repair_abandoned_work_within(const sql::Connection& conn,
                                                                 const std::string& owners_file) {
  OwnerCensus census(owners_file);
  auto present = links_mirror_present(conn);
  if (!present) return fail(std::move(present.error()));
  auto recorded = deferred_import_recorded(conn);
  if (!recorded) return fail(std::move(recorded.error()));
  std::vector<DeferredImportRecord> records;
  if (*recorded) {
    auto read = deferred_import_records(conn);
    if (!read) return fail(std::move(read.error()));
    records = std::move(*read);
  }
  std::vector<int64_t> gone_imports;
  bool live_import = false;
  for (const DeferredImportRecord& record : records) {
    auto gone = census.gone(record.owner);
    if (!gone) return fail(std::move(gone.error()));
    if (*gone) {
      gone_imports.push_back(record.import_id);
    } else {
      live_import = true;
    }
  }
  auto shadows = shadow_tables(conn);
  if (!shadows) return fail(std::move(shadows.error()));
  std::vector<std::string> gone_shadows;
  for (std::string& name : *shadows) {
    const std::optional<ShadowTableName> parsed = parse_shadow_table_name(name);
    if (!parsed) continue;  // a table of someone else's that shares the prefix
    auto gone = census.gone(parsed->owner);
    if (!gone) return fail(std::move(gone.error()));
    if (*gone) gone_shadows.push_back(std::move(name));
  }

  MirrorRepair repair{.rederived = !gone_imports.empty() || (!*present && !live_import),
                      .trigger_was_missing = !*present,
                      .import_was_recorded = !gone_imports.empty(),
                      .rows = 0,
                      .shadows_dropped = gone_shadows.size()};
  if (!repair.rederived && gone_shadows.empty()) return std::optional<MirrorRepair>();
  // Invariant (3): every early return below rolls back through the caller's guard.
  if (repair.rederived) {
    if (auto laid = restore_links_mirror(conn); !laid) return fail(std::move(laid.error()));
    if (auto cleared = clear_links_current(conn); !cleared) {
      return fail(std::move(cleared.error()));
    }
    auto rows = reproject_links_current(conn);
    if (!rows) return fail(std::move(rows.error()));
    repair.rows = *rows;
  } else {
    repair.trigger_was_missing = false;  // a live import's window: not this repair's
  }
  for (const std::string& name : gone_shadows) {
    if (auto dropped = drop_shadow_table(conn, name); !dropped) {
      return fail(std::move(dropped.error()));
    }
  }
  // The record goes with its last row (settle_deferred_import).
  for (int64_t import_id : gone_imports) {
    if (auto settled = settle_deferred_import(conn, import_id); !settled) {
      return fail(std::move(settled.error()));
    }
  }
  return std::optional<MirrorRepair>(repair);
}

std::string describe_repair(const MirrorRepair& repair) {
  std::string found;
  if (repair.import_was_recorded) found = "a deferred import did not finish";
  if (repair.trigger_was_missing) {
    if (!found.empty()) found += " and ";
    found += "the links_current mirror trigger trg_links_current_sync was missing";
  }
  std::string done =
      " (a process ended inside the import's window); restored the "
      "links_current mirror trigger, ";
  if (repair.shadows_dropped > 0) {
    done += "dropped " + std::to_string(repair.shadows_dropped) +
            " left-over shadow table(s) of handles that are gone, ";
  }
  return found + done + "and re-derived links_current (" + std::to_string(repair.rows) + " rows)";
}

Result<int64_t> commands::LinksCurrentMirror::handle(TurnContext& context) {
  // No stamp: nothing is recorded in the log. Each action changes what the file says
  // of import windows (write_caches.h, invariant 4).
  context.caches.links_window.reset();
  switch (action) {
    case MirrorAction::kDrop:
      return open_deferred_window(context.writer, context.owner);
    case MirrorAction::kRestore:
      if (auto laid = restore_links_mirror(context.writer); !laid) {
        return fail(std::move(laid.error()));
      }
      return int64_t{0};
    case MirrorAction::kSettle:
      if (auto settled = settle_deferred_window(context.writer, import_id); !settled) {
        return fail(std::move(settled.error()));
      }
      return int64_t{0};
    case MirrorAction::kAbandon:
      if (auto handed = abandon_deferred_import(context.writer, import_id); !handed) {
        return fail(std::move(handed.error()));
      }
      return int64_t{0};
  }
  return fail(sql::engine_other("unknown mirror action"));
}

}  // namespace korvane
