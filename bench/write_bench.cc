// Writes through the write actor against bare SQLite on the same schema, same process.
//
// (a) upsert_concept one call at a time: calls/s and p50/p99 latency of the handle's
//     call (validate, queue, actor turn with its stamp and lineage check, reply),
//     against a prepared INSERT ... ON CONFLICT in autocommit on a connection with the
//     writer's settings.
// (b) write_bulk_atomic of 100,000 edges between existing concepts: rows/s against one
//     bare transaction inserting the same rows with the same prepared insert. The
//     schema's triggers run on both sides; the actor also runs the in-batch overlap
//     search and one overlap probe per row.
// Each side gets a fresh file. The bare sides also run without temp_store = MEMORY and
// with a 64 MiB page cache, to show what those settings are worth.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database.h"
#include "ledger/concept_sql.h"
#include "ledger/link_sql.h"
#include "schema/migrations.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/must.h"
#include "support/scratch_dir.h"
#include "util/enum_index.h"
#include "util/log.h"
#include "util/timestamp.h"

namespace {

namespace sql = korvane::sql;
using Clock = std::chrono::steady_clock;

constexpr int kUpserts = 10'000;
constexpr int kRounds = 3;  // upsert runs per side, interleaved; medians reported
constexpr int kConcepts = 1'000;
constexpr int kEdges = 100'000;
// Works out to 100 targets per source. The division has to be exact: with 100,500 edges it would
// still give 100, edge_rows would build only 100,000 rows, actor_bulk would exit on the count
// mismatch and bare_bulk would overstate its rate. It also has to stay below kConcepts, or
// edge_rows would produce an edge from a concept to itself.
constexpr int kTargetsPerSource = kEdges / kConcepts;
constexpr const char* kValidFrom = "2024-01-01T00:00:00.000000Z";

using korvane::index_of;
using korvane::bench::must;

// Reads a monotonic clock, so a wall-clock adjustment during a run can't distort the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Holds the figures of one run, and also the medians over several. summarise and median fill it by
// position, so reordering the fields would silently swap figures.
struct Latencies {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Needs at least one sample, since the percentiles index straight into the vector. The rate comes
// from total_seconds rather than the sum of the samples, so it also carries the loop's own
// overhead between calls.
Latencies summarise(std::vector<double>& micros, double total_seconds) {
  // Sorts the caller's vector in place, so the samples lose their call order. With 10,000 samples,
  // p50 is then element 5,000 and p99 is element 9,900.
  std::sort(micros.begin(), micros.end());
  return {micros.size() / total_seconds, micros[micros.size() / 2],
          micros[micros.size() * 99 / 100]};
}

// Each figure's own median over the runs.
Latencies median(std::vector<Latencies> runs) {
  // Takes a pointer to a member, so one lambda serves all three figures. The three results may
  // therefore come from different runs.
  auto middle = [&](auto field) {
    std::vector<double> values;
    for (const Latencies& run : runs)
      values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    // For three runs this is element 1, the true middle. An even number of runs would give the
    // upper of the two middle values, and an empty list is not allowed.
    return values[values.size() / 2];
  };
  return {middle(&Latencies::per_second), middle(&Latencies::p50_us), middle(&Latencies::p99_us)};
}

// The concept loaders and edge_rows both build ids here, which is what makes each edge endpoint
// match an existing concept.
std::string concept_id(int i) {
  return "concept-" + std::to_string(i);
}

struct Edge {
  std::string source;
  std::string target;
};

// Links each concept to the 100 that follow it, wrapping at the end: source 950 with k = 100 gives
// (950 + 100) % 1000 = 50. Because k starts at 1 and stays below kConcepts, no edge points at its
// own source and no source-target pair repeats.
std::vector<Edge> edge_rows() {
  std::vector<Edge> rows;
  rows.reserve(kEdges);
  for (int s = 0; s < kConcepts; ++s) {
    for (int k = 1; k <= kTargetsPerSource; ++k) {
      rows.push_back({concept_id(s), concept_id((s + k) % kConcepts)});
    }
  }
  return rows;
}

korvane::Tuning actor_tuning(std::optional<int32_t> cache) {
  korvane::Tuning tuning;
  // Turns snapshots off so that their work doesn't land inside the timed calls, as the bare side
  // has no counterpart to it.
  tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
  tuning.writer_cache_size = cache;
  return tuning;
}

// A bare connection with the writer's settings; `temp_memory` and `cache` vary them.
sql::Connection bare_writer(const std::string& path, bool temp_memory,
                            std::optional<int32_t> cache) {
  auto conn = must(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  must(sql::configure_ledger_connection(conn, cache));
  // Set before migrate, so the schema is built and the benchmark runs under the same temp_store
  // setting.
  if (temp_memory) must(conn.execute("PRAGMA temp_store = MEMORY"));
  must(korvane::schema::migrate(conn));
  return conn;
}

// ---- (a) upserts ----------------------------------------------------------------

Latencies actor_upserts(const std::string& path) {
  auto db = must(korvane::Database::open_tuned(path, actor_tuning(std::nullopt)));
  std::vector<double> micros;
  micros.reserve(kUpserts);
  const auto start = Clock::now();
  for (int i = 0; i < kUpserts; ++i) {
    // The sample starts before the request is built, so making the id and the other strings counts
    // towards the latency, as it does in bare_upserts.
    const auto call = Clock::now();
    must(db->upsert_concept(korvane::ConceptUpsert{
        .id = concept_id(i), .title = "title", .content = "content", .valid_from = kValidFrom}));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
  }
  // Taken before close, so shutting the database down doesn't count against the rate.
  const double total = seconds_since(start);
  must(korvane::Database::close(std::move(db)));
  return summarise(micros, total);
}

Latencies bare_upserts(const std::string& path, bool temp_memory) {
  auto conn = bare_writer(path, temp_memory, std::nullopt);
  auto stmt = must(conn.prepare(korvane::kConceptUpsertSql));
  // The clock is read once and call i is stamped base + i microseconds, so call 3 gets base + 3.
  // Stamps are distinct and increasing without a clock read per call, though formatting them is
  // still timed.
  const korvane::Instant base = korvane::wall_clock_now();
  std::vector<double> micros;
  micros.reserve(kUpserts);
  const auto start = Clock::now();
  for (int i = 0; i < kUpserts; ++i) {
    const auto call = Clock::now();
    // SQLite rejects new bindings on a statement that has been stepped and not reset, so this has
    // to come before the binds.
    stmt.reset();
    using enum korvane::ConceptUpsertParam;
    must(stmt.bind_text(index_of(id), concept_id(i)));
    must(stmt.bind_text(index_of(title), "title"));
    must(stmt.bind_text(index_of(content), "content"));
    must(stmt.bind_null(index_of(embedding_model)));
    must(stmt.bind_text(index_of(valid_from), kValidFrom));
    must(stmt.bind_text(index_of(valid_to), korvane::kOpen));
    must(stmt.bind_text(index_of(recorded_at),
                        korvane::format_timestamp(korvane::Instant{base.micros + i})));
    must(stmt.bind_int64(index_of(retired), 0));
    must(stmt.bind_text(index_of(branch_id), "main"));
    must(stmt.bind_null(index_of(extra)));
    // No transaction is open here, so each run commits on its own and its sample includes that
    // commit.
    must(stmt.run());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
  }
  return summarise(micros, seconds_since(start));
}

// ---- (b) one atomic batch of edges ------------------------------------------------

double actor_bulk(const std::string& path, std::optional<int32_t> cache) {
  auto db = must(korvane::Database::open_tuned(path, actor_tuning(cache)));
  // Loads the edges' endpoints before the clock starts, so only the batch itself is measured.
  for (int i = 0; i < kConcepts; ++i) {
    must(db->upsert_concept(
        korvane::ConceptUpsert{.id = concept_id(i), .title = "t", .valid_from = kValidFrom}));
  }
  std::vector<korvane::EdgeAssertion> edges;
  edges.reserve(kEdges);
  // Iterates by non-const reference so that the strings can be moved out of the temporary rows
  // instead of copied.
  for (Edge& row : edge_rows()) {
    edges.push_back(korvane::EdgeAssertion{.source_id = std::move(row.source),
                                           .target_id = std::move(row.target),
                                           .edge_type = "relates_to",
                                           .valid_from = kValidFrom});
  }
  korvane::set_log_sink([](const korvane::LogEvent&) {});  // the expected hold warning
  const auto start = Clock::now();
  const uint64_t written = must(db->write_bulk_atomic(std::move(edges)));
  const double seconds = seconds_since(start);
  // Restored only after the elapsed time has been read, so swapping the sink is not part of the
  // measurement.
  korvane::set_log_sink(nullptr);
  // The rate below divides kEdges by the time, so it would be wrong if a different number of rows
  // had been written.
  if (written != kEdges) std::exit(2);
  must(korvane::Database::close(std::move(db)));
  return kEdges / seconds;
}

double bare_bulk(const std::string& path, bool temp_memory, std::optional<int32_t> cache) {
  auto conn = bare_writer(path, temp_memory, cache);
  {
    // The inner scope ends the loading statement and its transaction before the timed part begins.
    // All concepts go into one transaction with one shared stamp, because loading is not measured.
    auto upsert = must(conn.prepare(korvane::kConceptUpsertSql));
    const auto stamp = korvane::format_timestamp(korvane::wall_clock_now());
    auto tx = must(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
    for (int i = 0; i < kConcepts; ++i) {
      upsert.reset();
      using enum korvane::ConceptUpsertParam;
      must(upsert.bind_text(index_of(id), concept_id(i)));
      must(upsert.bind_text(index_of(title), "t"));
      must(upsert.bind_text(index_of(content), ""));
      must(upsert.bind_null(index_of(embedding_model)));
      must(upsert.bind_text(index_of(valid_from), kValidFrom));
      must(upsert.bind_text(index_of(valid_to), korvane::kOpen));
      must(upsert.bind_text(index_of(recorded_at), stamp));
      must(upsert.bind_int64(index_of(retired), 0));
      must(upsert.bind_text(index_of(branch_id), "main"));
      must(upsert.bind_null(index_of(extra)));
      must(upsert.run());
    }
    must(tx.commit());
  }
  const std::vector<Edge> rows = edge_rows();
  // One microsecond past a fresh reading, so the edges are stamped later than the concepts even if
  // both readings fall in the same microsecond, provided the clock doesn't step back.
  const std::string stamp =
      korvane::format_timestamp(korvane::Instant{korvane::wall_clock_now().micros + 1});
  // Started before begin and prepare, so the rate covers the whole transaction: taking the write
  // lock, compiling the insert, all rows and the commit.
  const auto start = Clock::now();
  auto tx = must(sql::Transaction::begin(conn, sql::Transaction::Behavior::kImmediate));
  auto insert = must(conn.prepare(korvane::kLinkInsertSql));
  for (const Edge& row : rows) {
    insert.reset();
    using enum korvane::LinkInsertParam;
    must(insert.bind_text(index_of(source_id), row.source));
    must(insert.bind_text(index_of(target_id), row.target));
    must(insert.bind_text(index_of(edge_type), "relates_to"));
    must(insert.bind_text(index_of(valid_from), kValidFrom));
    must(insert.bind_text(index_of(valid_to), korvane::kOpen));
    // Weight and properties are bound by hand here, while actor_bulk leaves them to
    // EdgeAssertion's own defaults. The two must agree for both sides to store the same rows.
    must(insert.bind_double(index_of(weight), 1.0));
    must(insert.bind_text(index_of(properties), "{}"));
    must(insert.bind_text(index_of(recorded_at), stamp));
    must(insert.bind_text(index_of(branch_id), "main"));
    must(insert.run());
  }
  // Gives up the prepared insert before the commit, since SQLite refuses to commit while a write
  // statement is still in progress.
  insert = sql::Statement();
  must(tx.commit());
  return kEdges / seconds_since(start);
}

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("write");

  std::printf("(a) upsert_concept, %d calls one at a time, new ids; median of %d runs\n", kUpserts,
              kRounds);
  std::vector<Latencies> actor_runs, bare_runs, disk_runs;
  // Running the three sides in turn within each round spreads any drift in the machine's speed
  // over all of them, rather than letting it favour one.
  for (int round = 0; round < kRounds; ++round) {
    actor_runs.push_back(actor_upserts(scratch.fresh("actor-upserts")));
    bare_runs.push_back(bare_upserts(scratch.fresh("bare-upserts"), true));
    disk_runs.push_back(bare_upserts(scratch.fresh("bare-upserts-disk"), false));
  }
  const Latencies actor = median(actor_runs);
  const Latencies bare = median(bare_runs);
  const Latencies bare_disk_temp = median(disk_runs);
  std::printf(
      "  actor (Database::upsert_concept)       %9.0f calls/s  p50 %6.1f us  p99 %6.1f us\n",
      actor.per_second, actor.p50_us, actor.p99_us);
  std::printf(
      "  bare prepared upsert, temp_store=MEMORY %9.0f calls/s  p50 %6.1f us  p99 %6.1f us\n",
      bare.per_second, bare.p50_us, bare.p99_us);
  std::printf(
      "  bare prepared upsert, temp_store default%9.0f calls/s  p50 %6.1f us  p99 %6.1f us\n",
      bare_disk_temp.per_second, bare_disk_temp.p50_us, bare_disk_temp.p99_us);
  // Above 1 means the bare side is faster: 20,000 bare calls/s against 10,000 through the actor
  // prints 2.00x.
  std::printf("  ratio bare/actor = %.2fx (calls/s)\n", bare.per_second / actor.per_second);

  std::printf("(b) write_bulk_atomic, %d edges in one batch (%d concepts pre-created)\n", kEdges,
              kConcepts);
  // Unlike the upserts, each batch variant runs once, so these figures are single samples and not
  // medians.
  const double actor_rows = actor_bulk(scratch.fresh("actor-bulk"), std::nullopt);
  const double bare_rows = bare_bulk(scratch.fresh("bare-bulk"), true, std::nullopt);
  const double bare_disk_rows = bare_bulk(scratch.fresh("bare-bulk-disk"), false, std::nullopt);
  // SQLite reads a negative cache size as KiB rather than pages, so -65536 is 65,536 KiB, or 64
  // MiB.
  const double actor_big = actor_bulk(scratch.fresh("actor-bulk-cache"), -65536);
  const double bare_big = bare_bulk(scratch.fresh("bare-bulk-cache"), true, -65536);
  std::printf("  actor, default page cache               %9.0f rows/s\n", actor_rows);
  std::printf("  bare transaction, temp_store=MEMORY     %9.0f rows/s\n", bare_rows);
  std::printf("  bare transaction, temp_store default    %9.0f rows/s\n", bare_disk_rows);
  std::printf("  actor, writer_cache_size=-65536         %9.0f rows/s\n", actor_big);
  std::printf("  bare, cache_size=-65536, MEMORY         %9.0f rows/s\n", bare_big);
  // The target is only printed for the reader. Nothing compares the ratios with it, and main
  // returns 0 whatever they are.
  std::printf("  ratio bare/actor = %.2fx (default cache), %.2fx (64 MiB cache); target <= 1.5x\n",
              bare_rows / actor_rows, bare_big / actor_big);
  std::printf("  temp_store=MEMORY is worth %.2fx on the bare batch\n", bare_rows / bare_disk_rows);
  return 0;
}
