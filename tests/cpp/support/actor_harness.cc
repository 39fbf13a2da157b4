// A write actor on a scratch ledger for tests.
#include "support/actor_harness.h"

#include "ledger/concept_writes.h"
#include "ledger/edge_batch.h"
#include "ledger/edge_writes.h"
#include "sql/statement.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"
#include "writer/fork.h"
#include "writer/maintenance_jobs.h"

namespace korvane::testing {

// The offset is in microseconds: 1500000 gives 2025-01-01T00:00:01.500000Z, and 0 gives the start
// of the clock itself.
std::string harness_stamp(int64_t micros_after_start) {
  return format_timestamp(Instant{kHarnessClockStart + micros_after_start});
}

ActorHarness::ActorHarness(const std::string& path, bool start)
    : path_(path),
      ledger_(open_ledger(path)),
      clock_(std::make_shared<FakeClock>(Instant{kHarnessClockStart})),
      metrics_(std::make_shared<ActorMetrics>()),
      inbox_(std::make_shared<WriteInbox>(kHighQueueCapacity, kLowQueueCapacity)) {
  // Both senders exist before the actor can run, because dropping them is what tells it to end.
  high_.emplace(inbox_, Priority::kHigh);
  low_.emplace(inbox_, Priority::kLow);
  actor_.emplace(open_ledger(path), clock_, inbox_, metrics_);
  // The parameter start hides the method of the same name, hence this->.
  if (start) this->start();
}

// Covers a harness that was never started as well as a running one. A destructor cannot return the
// join status, so a test that cares about it calls finish() itself.
ActorHarness::~ActorHarness() {
  actor_.reset();  // an actor that never ran closes its inbox as it goes
  (void)finish();
}

void ActorHarness::start() {
  thread_.emplace(ActorThread::spawn(std::move(*actor_)));
  // Moving out of an optional leaves it engaged, so it is emptied here. The destructor then finds
  // no leftover actor to destroy.
  actor_.reset();
}

// The senders go before the join, or the join would wait for an actor still expecting messages. A
// second call, or one without a started thread, returns success.
Status ActorHarness::finish() {
  high_.reset();
  low_.reset();
  if (!thread_) return {};
  Status joined = thread_->join();
  thread_.reset();
  return joined;
}

// Like the other helpers that use ask, this blocks until the reply arrives, so the actor has to be
// running.
Status ActorHarness::upsert(ConceptUpsert upsert) {
  return ask(commands::UpsertConcept{std::move(upsert)});
}

Status ActorHarness::assert_edge(EdgeAssertion edge) {
  return ask(commands::AssertEdge{std::move(edge)});
}

Status ActorHarness::retire(std::string source_id, std::string target_id, std::string edge_type,
                            std::string valid_from, std::string valid_to,
                            std::optional<std::string> branch) {
  return ask(commands::RetireEdge{std::move(source_id), std::move(target_id), std::move(edge_type),
                                  std::move(valid_from), std::move(valid_to), std::move(branch)});
}

Result<uint64_t> ActorHarness::bulk(std::vector<EdgeAssertion> edges) {
  return ask(commands::WriteBulkAtomic{std::move(edges)});
}

Result<Branch> ActorHarness::fork(std::string name, std::string parent) {
  return ask(commands::Fork{std::move(name), std::move(parent)});
}

// Works from the trunk down to the leaf. Depth 3 forks leaf.parent.parent from main, then
// leaf.parent from that, then leaf; depth 1 skips the loop. A failed fork ends the chain but
// leaves the earlier branches in place.
Status ActorHarness::fork_chain(const std::string& leaf, int depth) {
  std::string parent = "main";
  for (int level = depth - 1; level >= 1; --level) {
    std::string name = leaf;
    for (int i = 0; i < level; ++i)
      name += ".parent";
    auto forked = fork(name, parent);
    if (!forked) return fail(std::move(forked.error()));
    parent = std::move(name);
  }
  auto forked = fork(leaf, parent);
  if (!forked) return fail(std::move(forked.error()));
  return {};
}

// Only asks the actor to stop; the thread is still joined by finish().
Status ActorHarness::shutdown() {
  return ask(commands::Shutdown{});
}

Status ActorHarness::rebuild_fts() {
  return ask(commands::RebuildFts{});
}

Status ActorHarness::statistics(bool optimize) {
  return optimize ? ask(commands::Optimize{}) : ask(commands::Analyze{});
}

// Writes straight to the ledger without going through the actor, so seeding also works before
// start().
void ActorHarness::seed_concepts(const std::vector<std::string>& ids, const std::string& branch) {
  for (const std::string& id : ids) {
    ConceptRow row;
    row.id = id;
    row.title = id;
    row.branch_id = branch;
    // Seed stamps lie before every stamp the harness clock issues.
    row.recorded_at = stamp(++seed_stamp_);
    expect_ok(upsert_concept(ledger_, row));
  }
}

std::vector<StoredLink> stored_links(const sql::Connection& conn, const std::string& source,
                                     const std::string& target, const std::string& edge_type) {
  auto stmt = expect_ok(conn.prepare(
      "SELECT valid_from, valid_to, recorded_at, branch_id, weight, properties FROM links "
      "WHERE source_id = ?1 AND target_id = ?2 AND edge_type = ?3 ORDER BY rowid"));
  expect_ok(stmt.bind_text(1, source));
  expect_ok(stmt.bind_text(2, target));
  expect_ok(stmt.bind_text(3, edge_type));
  std::vector<StoredLink> rows;
  // Each step yields true while there is a row, so an edge without links gives an empty vector.
  while (expect_ok(stmt.step())) {
    rows.push_back(StoredLink{stmt.column_string(0), stmt.column_string(1), stmt.column_string(2),
                              stmt.column_string(3), stmt.column_double(4), stmt.column_string(5)});
  }
  return rows;
}

int64_t count_rows(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  // A query without a row gives -1, which no count can be.
  if (!expect_ok(stmt.step())) return -1;
  return stmt.column_int64(0);
}

std::vector<std::string> rows_as_text(const sql::Connection& conn, const std::string& query) {
  auto stmt = expect_ok(conn.prepare(query));
  std::vector<std::string> rows;
  while (expect_ok(stmt.step())) {
    std::string row;
    // The separator also follows the last column, so a row of x and 2 reads "x|2|".
    for (int c = 0; c < stmt.column_count(); ++c)
      row.append(stmt.column_text(c)).append("|");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvane::testing
