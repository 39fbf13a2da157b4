// The steps of the chunked links_current repair on the write actor.
#include "integrity/shadow_rebuild.h"

#include <string>
#include <utility>

#include "integrity/current_links_sql.h"
#include "sql/connection.h"
#include "sql/engine_error.h"
#include "sql/transaction.h"
#include "util/owner_lock.h"
#include "writer/metrics.h"
#include "writer/write_caches.h"

namespace korvane {
namespace {

constexpr std::string_view kRerun = " Re-run rebuild_current_chunked.";

DbError interrupted(std::string reason) {
  reason.append(kRerun);
  return errors::RebuildInterrupted{std::move(reason)};
}

// Invariant (1): the step belongs to the rebuild that owns the shadow table.
Status check_owner(const WriteCaches& caches, uint64_t generation) {
  if (caches.shadow_run && caches.shadow_run->generation == generation) return {};
  if (caches.shadow_starts > generation) {
    return fail(interrupted(
        "a later chunked rebuild started and replaced this one's shadow table; this one "
        "copied and swapped in nothing more."));
  }
  return fail(interrupted(
      "this rebuild's shadow table is gone (its start failed, or it already ended); nothing "
      "was copied or swapped in."));
}

DbError table_dropped(const OwnerLock& owner);

// The owner's lock stands on the owners file that is there now (a removed file is laid
// again), and the shadow table is still in the file: another process's repair drops
// the table of an owner it cannot find alive, which a removed owners file makes it
// believe. Such a rebuild ends here, typed, instead of failing on a missing table.
Status check_table_kept(WriteCaches& caches, const sql::Connection& conn, OwnerLock& owner) {
  if (auto held = owner.hold(); !held) return fail(sql::engine_other(held.error()));
  auto tables = shadow_tables(conn);
  if (!tables) return fail(std::move(tables.error()));
  const std::string shadow = shadow_table_name(owner.token());
  for (const std::string& name : *tables) {
    if (name == shadow) return {};
  }
  caches.shadow_run.reset();
  return fail(table_dropped(owner));
}

// A step's statement that failed: the typed end of check_table_kept when the table went
// between the look and the statement, the failure itself otherwise.
DbError step_failure(WriteCaches& caches, const sql::Connection& conn, OwnerLock& owner,
                     DbError failed) {
  if (auto kept = check_table_kept(caches, conn, owner); !kept) {
    if (kept.error().as<errors::RebuildInterrupted>() != nullptr) return std::move(kept.error());
  }
  return failed;
}

DbError table_dropped(const OwnerLock& owner) {
  return interrupted(
      "this rebuild's shadow table was dropped by another process, which found no live owner "
      "for it (was the store's owners file, " +
      owner.owners_file() + ", removed or replaced?); nothing was swapped in.");
}

}  // namespace

Result<ShadowStarted> start_shadow(WriteCaches& caches, const sql::Connection& conn,
                                   OwnerLock& owner, uint64_t archive_sessions) {
  // The new generation is issued before the old table is dropped, so whatever happens
  // below, no step of an earlier rebuild acts on this table (invariant 1).
  const uint64_t generation = ++caches.shadow_starts;
  caches.shadow_run.reset();
  if (auto held = owner.hold(); !held) return fail(sql::engine_other(held.error()));
  const std::string shadow = shadow_table_name(owner.token());
  if (auto dropped = drop_shadow_table(conn, shadow); !dropped) {
    return fail(std::move(dropped.error()));
  }
  if (auto created = create_shadow_table(conn, shadow); !created) {
    return fail(std::move(created.error()));
  }
  auto watermark = newest_link_stamp(conn);
  if (!watermark) return fail(std::move(watermark.error()));
  auto sessions = archive_sessions_in_file(conn);
  if (!sessions) return fail(std::move(sessions.error()));
  caches.shadow_run =
      ShadowRun{.generation = generation, .complete = false, .file_sessions = *sessions};
  return ShadowStarted{.generation = generation,
                       .watermark = std::move(*watermark),
                       .archive_sessions = archive_sessions};
}

Result<ShadowBuilt> build_shadow_chunk(WriteCaches& caches, const sql::Connection& conn,
                                       OwnerLock& owner, uint64_t generation,
                                       const std::optional<std::string>& cursor) {
  if (auto owned = check_owner(caches, generation); !owned) return fail(std::move(owned.error()));
  if (auto kept = check_table_kept(caches, conn, owner); !kept)
    return fail(std::move(kept.error()));
  const std::string_view lower = cursor ? std::string_view(*cursor) : std::string_view();
  auto upper = next_source_bound(conn, lower);
  if (!upper) return fail(std::move(upper.error()));
  if (!*upper) {
    caches.shadow_run->complete = true;
    return ShadowBuilt{};
  }
  if (auto copied = copy_source_range(conn, shadow_table_name(owner.token()), lower, **upper);
      !copied) {
    return fail(step_failure(caches, conn, owner, std::move(copied.error())));
  }
  return ShadowBuilt{.next = std::move(*upper)};
}

Result<ShadowSwapped> swap_shadow(WriteCaches& caches, const sql::Connection& conn,
                                  OwnerLock& owner, uint64_t generation, std::string_view watermark,
                                  uint64_t archive_sessions, uint64_t current_archive_sessions) {
  if (auto owned = check_owner(caches, generation); !owned) return fail(std::move(owned.error()));
  if (auto kept = check_table_kept(caches, conn, owner); !kept)
    return fail(std::move(kept.error()));
  const std::string shadow = shadow_table_name(owner.token());
  if (!caches.shadow_run->complete) {
    return fail(
        interrupted("the swap came before the shadow copy was complete; nothing was swapped in."));
  }
  // Invariant (3): the copy may hold rows an archive session has since deleted. The
  // file's count is read under the write lock the swap holds, so no session of another
  // process can commit between the look and the swap.
  auto abandon = [&](uint64_t moved) -> DbError {
    if (auto dropped = drop_shadow_table(conn, shadow); !dropped) {
      return std::move(dropped.error());
    }
    caches.shadow_run.reset();
    return interrupted(std::to_string(moved) +
                       " archive session(s) committed during the shadow build; their "
                       "deletions are invisible to a catch-up keyed on recorded_at.");
  };
  // The handle's own count of archive jobs is not asked: a job that moved no link row
  // voids no copy, and one that did counted itself in the file, like any process's.
  (void)archive_sessions;
  (void)current_archive_sessions;

  // Invariant (4): every early return rolls back through the guard; the shadow run
  // stays, as its table does.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto sessions = archive_sessions_in_file(conn);
  if (!sessions) return fail(std::move(sessions.error()));
  if (*sessions != caches.shadow_run->file_sessions) {
    const uint64_t moved = *sessions - caches.shadow_run->file_sessions;
    if (auto released = transaction->rollback(); !released) {
      return fail(std::move(released.error()));
    }
    return fail(abandon(moved));
  }
  if (auto caught_up = catch_up_shadow(conn, shadow, watermark); !caught_up) {
    (void)transaction->rollback();  // the look below reads outside the failed transaction
    return fail(step_failure(caches, conn, owner, std::move(caught_up.error())));
  }
  if (auto installed = install_shadow(conn, shadow); !installed) {
    return fail(std::move(installed.error()));
  }
  auto rows = count_links_current(conn);
  if (!rows) return fail(std::move(rows.error()));
  if (auto committed = transaction->commit(); !committed) {
    return fail(std::move(committed.error()));
  }
  caches.shadow_run.reset();
  caches.links_window.reset();  // the swap laid the mirror trigger (write_caches.h, (5))
  return ShadowSwapped{.rows = *rows};
}

namespace commands {

ShadowStart::Reply ShadowStart::handle(TurnContext& context) {
  return start_shadow(context.caches, context.writer, context.owner,
                      context.metrics.committed_archive_sessions.load());
}

ShadowBuild::Reply ShadowBuild::handle(TurnContext& context) {
  return build_shadow_chunk(context.caches, context.writer, context.owner, generation, cursor);
}

ShadowSwap::Reply ShadowSwap::handle(TurnContext& context) {
  return swap_shadow(context.caches, context.writer, context.owner, generation, watermark,
                     archive_sessions, context.metrics.committed_archive_sessions.load());
}

}  // namespace commands

}  // namespace korvane
