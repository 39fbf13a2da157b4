// Link writes inside a deferred import's window (links_window.h).
#include "integrity/links_window.h"

#include <string>
#include <utility>
#include <vector>

#include "integrity/links_mirror.h"
#include "sql/connection.h"
#include "sql/transaction.h"
#include "util/log.h"
#include "util/owner_lock.h"

namespace korvane {
namespace {

Result<LinksWindowView> read_window(const sql::Connection& conn) {
  auto present = links_mirror_present(conn);
  if (!present) return fail(std::move(present.error()));
  auto imports = count_deferred_imports(conn);
  if (!imports) return fail(std::move(imports.error()));
  return LinksWindowView{.mirror_present = *present, .imports = *imports};
}

Status reproject_each(const sql::Connection& conn, std::span<const EdgeKeyRef> edges) {
  for (const EdgeKeyRef& edge : edges) {
    if (auto done = reproject_edge(conn, edge); !done) return done;
  }
  return {};
}

}  // namespace

Result<LinksWindowView> observe_links_window(TurnContext& context) {
  if (context.caches.links_window) return *context.caches.links_window;
  auto view = read_window(context.writer);
  if (!view) return fail(std::move(view.error()));
  if (view->open()) {
    // Invariant (3): the census costs a look at the owners file, only inside a window.
    auto repaired = repair_abandoned_work_within(context.writer, context.owner.owners_file());
    if (!repaired) return fail(std::move(repaired.error()));
    if (*repaired) {
      if ((*repaired)->rederived) {
        log_warn("korvane::connection", "a writer found that " + describe_repair(**repaired));
      }
      view = read_window(context.writer);
      if (!view) return fail(std::move(view.error()));
    }
  }
  context.caches.links_window = *view;
  return *view;
}

Result<bool> links_window_closed(TurnContext& context) {
  if (context.caches.links_window) return !context.caches.links_window->open();
  auto view = read_window(context.writer);
  if (!view) return fail(std::move(view.error()));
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
  if (needed) {
    if (auto done = reproject_each(context.writer, edges); !done)
      return fail(std::move(done.error()));
  }
  return *view;
}

Status after_link_writes(TurnContext& context, const LinksWindowView& view,
                         std::span<const EdgeKeyRef> edges, LinkWriter writer) {
  if (writer == LinkWriter::kDeferredLoad || view.mirror_present) return {};
  return reproject_each(context.writer, edges);  // invariant (1)
}

Status reproject_edges(const sql::Connection& conn, std::span<const EdgeKeyRef> edges) {
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate);
  if (!transaction) return fail(std::move(transaction.error()));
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
