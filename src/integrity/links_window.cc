// Link writes inside a deferred import's window (links_window.h).
#include "integrity/links_window.h"

#include <string>
#include <utility>
#include <vector>

#include "branch/branch_sql.h"
#include "integrity/links_mirror.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "util/log.h"
#include "util/owner_lock.h"

namespace korvane {
namespace {

// The cookie first, then what it covers (write_caches.h, invariant 4).
Result<LinksWindowView> read_window(const sql::Connection& conn) {
  auto cookie = read_schema_cookie(conn);
  if (!cookie) return fail(std::move(cookie.error()));
  auto present = links_mirror_present(conn);
  if (!present) return fail(std::move(present.error()));
  auto recorded = deferred_import_recorded(conn);
  if (!recorded) return fail(std::move(recorded.error()));
  uint64_t imports = 0;
  // The count is read only when a record was found; otherwise imports stays 0, which
  // before_link_writes takes, together with an absent mirror, as a trigger missing with no import
  // to explain it.
  if (*recorded) {
    auto counted = count_deferred_imports(conn);
    if (!counted) return fail(std::move(counted.error()));
    imports = *counted;
  }
  return LinksWindowView{.mirror_present = *present,
                         .recorded = *recorded,
                         .imports = imports,
                         .schema_version = *cookie};
}

// Invariant (4) of write_caches.h: whether the view cached before another connection's
// commit still says what the file says.
Result<bool> cached_window_stands(const sql::Connection& conn, const LinksWindowView& view) {
  // An equal schema cookie cannot vouch for a recorded import, because inserting or deleting rows
  // leaves SQLite's cookie as it was. Only a view without a record can be kept on the cookie
  // alone.
  if (view.recorded) return false;  // the record's rows may have changed
  auto cookie = read_schema_cookie(conn);
  if (!cookie) return fail(std::move(cookie.error()));
  return *cookie == view.schema_version;
}

// Opens no transaction of its own and stops at the first failure, so edges already re-derived are
// undone only if the caller's transaction rolls back.
Status reproject_each(const sql::Connection& conn, std::span<const EdgeKeyRef> edges) {
  for (const EdgeKeyRef& edge : edges) {
    if (auto done = reproject_edge(conn, edge); !done) return done;
  }
  return {};
}

// Drops the cached view when another connection's commit may have changed what it says.
Status forget_a_stale_window(TurnContext& context) {
  WriteCaches& caches = context.caches;
  if (caches.links_window && caches.links_window_unchecked) {
    auto stands = cached_window_stands(context.writer, *caches.links_window);
    // Returning here leaves links_window_unchecked set, so the next call checks the cached view
    // again instead of trusting it.
    if (!stands) return fail(std::move(stands.error()));
    if (!*stands) caches.links_window.reset();
  }
  caches.links_window_unchecked = false;
  return {};
}

}  // namespace

Result<LinksWindowView> observe_links_window(TurnContext& context) {
  WriteCaches& caches = context.caches;
  if (auto checked = forget_a_stale_window(context); !checked)
    return fail(std::move(checked.error()));
  if (caches.links_window) return *caches.links_window;
  auto view = read_window(context.writer);
  if (!view) return fail(std::move(view.error()));
  if (view->open()) {
    // Invariant (3): the census costs a look at the owners file, only inside a window.
    auto repaired = repair_abandoned_work_within(context.writer, context.owner.owners_file());
    if (!repaired) return fail(std::move(repaired.error()));
    // An empty answer means nothing was repaired and the first view still holds. After a repair
    // the view is read again, since the old one describes the file before it.
    if (*repaired) {
      if ((*repaired)->rederived) {
        log_warn("korvane::connection", "a writer found that " + describe_repair(**repaired));
      }
      view = read_window(context.writer);
      if (!view) return fail(std::move(view.error()));
    }
  }
  caches.links_window = *view;
  caches.links_window_unchecked = false;
  return *view;
}

Result<bool> links_window_closed(TurnContext& context) {
  if (auto checked = forget_a_stale_window(context); !checked)
    return fail(std::move(checked.error()));
  // A cached open view answers false and stays cached: observe_links_window has already put it
  // through the repair step.
  if (context.caches.links_window) return !context.caches.links_window->open();
  auto view = read_window(context.writer);
  if (!view) return fail(std::move(view.error()));
  // Leaving the open view uncached matters: observe_links_window returns a cached view at once, so
  // storing it here would skip the repair of an abandoned window.
  if (view->open()) return false;
  context.caches.links_window = *view;
  return true;
}

Result<LinksWindowView> before_link_writes(TurnContext& context, std::span<const EdgeKeyRef> edges,
                                           LinkWriter writer) {
  auto view = observe_links_window(context);
  if (!view) return fail(std::move(view.error()));
  // Invariant (2): an own chunk needs it only when another import's loads may be
  // missing (its own record is one of the rows).
  const bool needed = writer == LinkWriter::kPlain
                          ? view->open()
                          : view->imports > 1 || (!view->mirror_present && view->imports == 0);
  // For a deferred chunk with the mirror absent, imports = 1 skips this step, imports = 2 runs it
  // because another load may be missing, and imports = 0 runs it because no record accounts for
  // the missing trigger. A plain write runs it for any open view.
  if (needed) {
    if (auto done = reproject_each(context.writer, edges); !done)
      return fail(std::move(done.error()));
  }
  return *view;
}

Status after_link_writes(TurnContext& context, const LinksWindowView& view,
                         std::span<const EdgeKeyRef> edges, LinkWriter writer) {
  // A deferred load leaves its edges to the later ReprojectEdges steps, and with the mirror
  // present the trigger has already carried the rows over.
  if (writer == LinkWriter::kDeferredLoad || view.mirror_present) return {};
  return reproject_each(context.writer, edges);  // invariant (1)
}

Status reproject_edges(const sql::Connection& conn, std::span<const EdgeKeyRef> edges) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Leaving before the commit lets the transaction guard roll back every edge of this step, so a
  // step takes effect whole or not at all.
  if (auto done = reproject_each(conn, edges); !done) return done;
  return transaction->commit();
}

Status commands::ReprojectEdges::handle(TurnContext& context) {
  std::vector<EdgeKeyRef> refs;
  refs.reserve(edges.size());
  for (const EdgeKey& edge : edges)
    refs.push_back(edge.ref());
  return reproject_edges(context.writer, refs);
}

}  // namespace korvane
