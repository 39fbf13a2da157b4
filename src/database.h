// Database: the core handle of one open store. Open builds it (connections, schema,
// clock, write actor, snapshot cadence); every operation of the store is a method; close
// ends it in a fixed order and writes the final snapshot.
//
// Invariants:
//  (1) Every write goes through the write actor: a method validates on the calling
//      thread, queues one message and waits for its one reply. Nothing invalid is
//      queued.
//  (2) Reads never touch the write connection: each runs inside one read transaction
//      on a query-only connection checked out of the handle's reader pool, so reads of
//      one handle do not serialise behind each other.
//  (3) No thread is ever destroyed joinable: a handle released without close detaches
//      the actor after its senders are gone (it drains and exits) and stops the cadence.
//  (4) The caller's thread is counted in the thread census (util/thread_census.h) while
//      it opens, closes or releases a handle: it holds the engine's locks then, with
//      none of the store's own threads alive yet or any more.
// Threading: thread-safe. Any number of threads may call methods at once; the caller
// guarantees that no call is in flight when close runs (the Python layer does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_report.h"
#include "branch/branch_records.h"
#include "error.h"
#include "graph/subgraph.h"
#include "graph/traversal.h"
#include "integrity/rebuild_report.h"
#include "metrics_snapshot.h"
#include "options.h"
#include "records.h"
#include "search/search_records.h"
#include "sql/sql_value.h"
#include "store/bulk.h"
#include "temporal/materialized_state.h"
#include "temporal/read_plan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "writer/checkpoint_report.h"

namespace korvane {

namespace sql {
class Connection;
}

// "{stem}_archive.{ext}" and "{stem}_snapshots" beside the database file.
std::filesystem::path derive_archive_path(const std::filesystem::path& db_path);
std::filesystem::path derive_snapshots_dir(const std::filesystem::path& db_path);

// The estimated hold of an atomic batch of n edges: n * (7400 + 7240 * floor(log2 n))
// nanoseconds, saturating.
Duration bulk_hold_estimate(uint64_t n);

class Database {
 public:
  // The path is resolved once, here, to the file's real path (absolute, symbolic links
  // followed: store/paths.h); every later connection, the archive file and the snapshot
  // directory derive from that, so a link to the file and the file are one store.
  // Failure: Engine (the file, a pragma, a path that cannot name the store's file: empty,
  // ":memory:", a "file:" URI or a directory, or a setting that would silently switch a mechanism
  // off: a cadence of zero entries or a zero poll, more than 2147483647 auto-checkpoint pages),
  // Migration, ArchiveSessionLeaked, FutureRecordedAt. A file refused for what it holds (another
  // program's, a newer or unknown version, a damaged schema of ours) is left byte for byte as it
  // was: it is read before anything switches it to WAL.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open_tuned(
      const std::filesystem::path& path, const Tuning& tuning);
  // The same with an injected clock (tests); the clock's floor is raised past the
  // newest stored stamp. Every write still stamps past the newest stamp the file holds
  // when its turn takes the write lock, so two handles whose clocks disagree stamp in
  // commit order.
  [[nodiscard]] static Result<std::unique_ptr<Database>> open_with_clock(
      const std::filesystem::path& path, std::shared_ptr<Clock> clock, const Tuning& tuning);
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);

  // Stops the cadence, optimizes (failure only logged), shuts the actor down, joins it
  // and writes the final snapshot, at the newest stamp the file holds (none for a file
  // that holds none): no later commit of any handle can stamp at or before it. The
  // handle is gone either way.
  // Failure: WriterStopped, or the final snapshot's error.
  [[nodiscard]] static Status close(std::unique_ptr<Database> db);

  ~Database();  // without close: one warning, then invariant (3)
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const;  // the real path, as resolved at open
  const std::filesystem::path& archive_path() const;
  const std::filesystem::path& snapshots_dir() const;
  uint32_t schema_version() const;
  uint64_t max_blob_bytes() const;
  Clock& clock() const;
  MetricsSnapshot metrics() const;

  // ---- ledger writes (each: validation errors before queueing, WriterUnavailable,
  // WriterDroppedResponder, or the actor's reply). Validation (store/validation.h) refuses an
  // instant before year 1 and an empty edge interval with InvalidTimestamp, and an edge
  // weight or properties the schema would reject with Engine; a retirement to the open
  // end is InvalidTimestamp too. ----
  [[nodiscard]] Status upsert_concept(ConceptUpsert upsert);
  [[nodiscard]] Status assert_edge(EdgeAssertion edge);
  [[nodiscard]] Status retire_edge(std::string source_id, std::string target_id,
                                   std::string edge_type, std::string valid_from,
                                   std::string valid_to);
  [[nodiscard]] Status retire_edge_on(std::string source_id, std::string target_id,
                                      std::string edge_type, std::string valid_from,
                                      std::string valid_to, std::string branch);
  [[nodiscard]] Result<uint64_t> write_bulk_atomic(std::vector<EdgeAssertion> edges);

  // ---- bulk loads ----
  // Many rows through the write actor without holding it for long: the rows go in
  // chunks, each one low-priority turn, one transaction and one stamp (bulk.h), sized
  // from the hold the actor measured for the chunk before, so commands of other
  // callers run between two chunks. Atomic per chunk, not overall: a stop part-way
  // keeps the chunks already committed and reports their rows as `written`. The
  // calling thread drives the load; `hooks.progress` is called on it after each chunk
  // and `hooks.cancel` is read before each. An empty list returns 0 without sending,
  // calling or reading anything.
  // Failure (BulkFailure): a refused row, before anything is queued (`written` 0);
  // BulkCancelled; WriterUnavailable; WriterDroppedResponder; the failed chunk's error.
  //
  // bulk_import: each edge validated as assert_edge's, two rows of one edge starting at
  // the same instant refused (OverlappingInterval with within_batch, `written` 0: under
  // one chunk's stamp they would collide on the log's key, and the chunk boundaries are
  // not the caller's), then each chunk checked and written as one write_bulk_atomic
  // batch (OverlappingInterval, UnknownBranch, SingleOpenViolation, NotFound, Engine).
  // write_bulk_atomic refuses such a pair the same way, as its in-batch check.
  [[nodiscard]] BulkResult bulk_import(std::vector<EdgeAssertion> edges, BulkHooks hooks);
  // bulk_import_deferred: bulk_import with the trigger that mirrors each new link into
  // links_current dropped for the load (one low-priority job), restored after it
  // (another), and the edges it loaded then re-derived in links_current, a bounded run
  // per turn. The restore and the re-derivation run however the load ended (a failed
  // chunk, a cancel), so the call never returns with the trigger away or links_current
  // stale, unless one of them failed. `links` and the log gain every row as bulk_import
  // writes them; reads through links_current miss the loaded rows until they are
  // re-derived, while other writers' edges are checked against `links` meanwhile.
  // Because the chunks' own checks read the lagging table, the rows are also checked
  // against each other as one sequence before anything is queued (OverlappingInterval
  // with within_batch, SingleOpenViolation; `written` 0). An empty list touches nothing.
  // Failure, most telling first: the restore's error, then the re-derivation's (Engine,
  // ...), then the load's; each with `written` = the rows the load committed. A failed drop: its
  // error, `written` 0, nothing else run. A process that dies inside the window leaves the trigger
  // away; the next open restores it and re-derives links_current, with a warning.
  [[nodiscard]] BulkResult bulk_import_deferred(std::vector<EdgeAssertion> edges, BulkHooks hooks);
  // write_concepts: each concept validated as upsert_concept's; an id named twice is
  // InvalidId naming it (where the chunk boundaries fall would otherwise decide which
  // version is kept, and whether the call fails). A chunk refuses an unknown branch
  // (UnknownBranch), then RecordedAtRegression, CrossLineage, Engine.
  [[nodiscard]] BulkResult write_concepts(std::vector<ConceptUpsert> concepts, BulkHooks hooks);
  // write_analytics_annotations: the rows unchecked; a (concept_id, label) pair takes the
  // later value. A concept_id naming no concept is NotFound; Engine.
  [[nodiscard]] BulkResult write_analytics_annotations(std::vector<Annotation> annotations,
                                                       BulkHooks hooks);

  // ---- maintenance jobs (low priority) ----
  [[nodiscard]] Status rebuild_fts();
  [[nodiscard]] Status analyze();
  [[nodiscard]] Status optimize();

  // ---- links_current integrity ----
  // links_current is the trigger-kept cache of the current belief about every edge; it
  // can drift from `links` (a foreign writer, a failed deferred import) and is
  // repaired from it. Readers see it before or after a repair, never half of one.
  //
  // audit_current: a read on the reader pool, beside the actor. 0 when links_current
  // equals the projection of `links`. Failure: CurrentDrift(n) (rows that differ,
  // counted both ways), Engine.
  [[nodiscard]] Result<uint64_t> audit_current() const;
  // rebuild_current: one high-priority transaction (empty, re-project, audit) that
  // every other write waits behind. Success: the rows re-projected, drift 0.
  // Failure: RebuildFailed(n) (the audit inside still found drift; rolled back),
  // Engine, WriterUnavailable, WriterDroppedResponder. A failure leaves links_current
  // as it was.
  [[nodiscard]] Result<RebuildReport> rebuild_current();
  // rebuild_current_chunked: the same repair in place, as many short low-priority turns,
  // each making one range of edge intervals (a few hundred links) exact: only read when
  // it agrees, re-derived in one transaction when it differs, with a rest as long after
  // it; then one turn lays the table's missing indexes and triggers. No turn holds the
  // file's write lock for long, and the rests leave it to other processes' writes;
  // what any writer or archive session does between the turns leaves the table exact.
  // Calls on one handle run one at a time; rebuilds of other handles and processes run
  // beside them. Success: the rows of links_current at the end, drift 0 (no audit runs).
  // Failure: Engine (a busy write lock past the timeout included), WriterUnavailable,
  // WriterDroppedResponder; the ranges re-derived before it stay so, the others are as
  // they were, and the call may simply be made again.
  [[nodiscard]] Result<RebuildReport> rebuild_current_chunked();
  // ---- maintenance and diagnostics ----
  // checkpoint and register_extra_index are high-priority commands of the actor (a
  // caller asking for them wants them now); their failures are those of the ledger
  // writes above: WriterUnavailable, WriterDroppedResponder, Engine.

  // Moves the WAL into the database file: a FULL pass, then a TRUNCATE pass. A pass that
  // gave up waiting for another connection is not a failure: the report says busy.
  [[nodiscard]] Result<CheckpointReport> checkpoint();

  // Creates, if absent, the index idx_concepts_extra_{suffix} over
  // json_extract(extra, path) (schema/runtime_ddl.h names it). Meant to be called at
  // every start; registering a path again changes nothing. A path whose index name
  // another path already holds ($.a.b and $.a_b, $.Name and $.name) is refused rather
  // than given no index while reporting success.
  // Failure: InvalidExtraPath before queueing; Engine with the reason when the name is
  // taken (extra_index_conflict tells it before queueing).
  [[nodiscard]] Status register_extra_index(std::string_view path);

  // Why register_extra_index(path) would be refused for its index name, read on a
  // reader (none: the name is free, or already indexes exactly this path). The
  // binding asks first, so that the refusal reaches Python as an argument error; the
  // registration checks again inside its turn. Failure: InvalidExtraPath, Engine.
  [[nodiscard]] Result<std::optional<std::string>> extra_index_conflict(
      std::string_view path) const;

  // Runs the first statement of `sql` on the handle's read-only diagnostic connection
  // (store/diagnostics.h) with `params` bound by position, and returns its rows with
  // every value as stored. The rest of `sql` is ignored. Nothing on that connection can
  // write, and no transaction, temporary object or attachment a statement leaves
  // reaches the next call. Calls on one handle run one at a time.
  // Failure: DiagnosticConn (the file is gone, or the read-only open failed), Engine
  // (the statement, a write attempted, or a text holding no statement:
  // holds_sql_statement in store/validation.h tells that beforehand).
  [[nodiscard]] Result<std::vector<SqlRow>> diagnostic_query(
      std::string_view sql, std::span<const SqlValue> params) const;

  // ---- temporal reads ----
  // Failure: InvalidTimestamp, then what temporal::reconstruct reports.
  [[nodiscard]] Result<MaterializedState> reconstruct(std::string_view ts) const;
  // Failure: InvalidTimestamp (`ts` is canonicalised like reconstruct's), then what
  // either reconstruction reports.
  [[nodiscard]] Result<ChainCheck> verify_snapshot_chain(std::string_view ts) const;
  [[nodiscard]] Result<std::optional<ChainCheck>> verify_last_link() const;

  // ---- reconstruction on a lineage ----
  // What `branch` believed at `ts`: its own rows, each ancestor's up to the earliest fork
  // on the path down to it, and per edge key the belief of the nearest lineage. A ledger
  // that never forked answers as reconstruct does, snapshots included; a forked one is
  // folded from the start of its log. The name is looked up as given.
  // Failure: InvalidTimestamp (before anything is read), UnknownBranch, then what the
  // fold reports (Engine, ReplayCorrupt, PayloadVersion).
  [[nodiscard]] Result<MaterializedState> reconstruct_on(std::string_view ts,
                                                         std::string_view branch) const;
  // ---- edge reads: read plans (read_plan.h) on a pooled reader, the lineage resolved
  // afresh on every call, then a recorded instant checked against the reach of the hot
  // log, then the rows; none waits for the actor. ----
  // Every edge `plan` selects, with the lineage holding each belief. A plan without a
  // valid instant is read at exactly one stamp of the handle's clock, taken here.
  // Failure: InvalidTimestamp (valid, then recorded), UnknownBranch,
  // RecordedInstantUnreachable (the canonical recorded text), Engine.
  [[nodiscard]] Result<EdgeRead> edges(ReadPlan plan) const;
  // The edges under current belief at valid instant `ts` on `branch` (none: the trunk),
  // without a ceiling. Failure: InvalidTimestamp, UnknownBranch, Engine.
  [[nodiscard]] Result<std::vector<AsOfEdge>> query_as_of_edges(
      std::string_view ts, std::optional<std::string_view> branch) const;

  // ---- key-value store and blobs ----
  // Operational state beside the ledger: no log entry, no lineage, no reconstruction.
  // A key is 1 to 256 bytes of [A-Za-z0-9_:./-] and holds one value for every branch;
  // a refused key (InvalidKvKey) is refused before anything is read or queued. Writes
  // go through the actor (WriterUnavailable, WriterDroppedResponder, Engine); reads run
  // on the reader pool and never wait for it (Engine).
  [[nodiscard]] Status kv_put(std::string key, std::string value);
  // True when a row was removed.
  [[nodiscard]] Result<bool> kv_delete(std::string key);
  // The stored value (the empty text is a value), or none.
  [[nodiscard]] Result<std::optional<std::string>> kv_get(std::string_view key) const;
  // The (key, value) pairs whose key starts with `prefix` (empty: every key) in
  // bytewise key order, at most `limit` of them; a limit of 2^63 or more is no limit.
  // Failure: InvalidKvKey carrying the prefix, Engine.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> kv_scan(
      std::string_view prefix, uint64_t limit) const;

  // Blobs: bytes kept under their address, the SHA-256 as 64 lower-case hex digits.
  // Stores `data` and returns its address; stored bytes only have their put_at moved.
  // The digest is computed on the calling thread; `data` is read in place until the
  // call returns and never kept. Failure: BlobTooLarge (more than max_blob_bytes(),
  // before hashing), WriterUnavailable, WriterDroppedResponder, Engine.
  [[nodiscard]] Result<std::string> blob_put(std::span<const std::byte> data);
  // The bytes under `sha256` from the main file, else from the archive file beside it,
  // else none. Failure: InvalidDigest (before any statement), Engine (either file; a
  // stored value that is not bytes).
  [[nodiscard]] Result<std::optional<std::vector<std::byte>>> blob_get(
      std::string_view sha256) const;
  // As blob_get, into the caller's buffer: the stored length, with the bytes in the
  // first that many bytes of `into` when the length is at most into.size(); `into` is
  // left as it was otherwise, for a caller that sizes a buffer and asks again. The
  // engine copies the file's pages into `into`, with no copy of the whole between.
  // None when neither file holds the blob. Failure: as blob_get.
  [[nodiscard]] Result<std::optional<uint64_t>> blob_read(std::string_view sha256,
                                                          std::span<std::byte> into) const;
  // As blob_get, without the bytes; `location` says which file answered.
  [[nodiscard]] Result<std::optional<BlobStat>> blob_stat(std::string_view sha256) const;
  // ---- branches: the listing, ancestry and diff are reads (invariant 2) that load the
  // branch rows afresh; fork is a write (high priority, stamped by the actor). A branch
  // name an argument must hold obeys the branch-name rule (store/validation.h); one
  // that does not is InvalidBranchId before anything is read or queued. ----
  // Every branch record: the trunk first, then by created_at, ties by name.
  // Failure: Engine.
  [[nodiscard]] Result<std::vector<Branch>> branches() const;
  // The lineage `branch` reads through, nearest first: itself (dist 0, no cutoff), then
  // each ancestor with the earliest fork instant on the path down from it. `branch` is
  // any text, not checked by the name rule. Failure: UnknownBranch, Engine.
  [[nodiscard]] Result<std::vector<AncestryEntry>> ancestry(std::string_view branch) const;
  // What lineage `a` believes about edges and `b` does not: each row visible on `a`
  // whose key (source, target, edge type, valid_from) `b` lacks or shows with another
  // valid_to or weight, in key order; as current belief, so a retirement counts.
  // Properties are not compared. Failure: InvalidBranchId (`a`, then `b`),
  // UnknownBranch (`a` first), Engine.
  [[nodiscard]] Result<std::vector<Divergence>> diff(std::string_view a, std::string_view b) const;
  // Cuts `name` from `parent` at the actor's next stamp S and returns it (forked_at =
  // created_at = S). Writes one row of `branches`, nothing else, whatever the ledger's
  // size. Failure: InvalidBranchId (`name`, then `parent`), BranchExists (also when the
  // parent is unknown), UnknownBranch (the parent), ForkPrecedesParent (S before the
  // parent's own fork instant), Engine, WriterUnavailable, WriterDroppedResponder.
  [[nodiscard]] Result<Branch> fork(std::string name,
                                    std::string parent = std::string(kMainBranch));

  // ---- embedding models ----
  // The schema is the registry: a model exists when its table embeddings_<model> exists,
  // and its dimension is the n its `embedding` column declares as F32_BLOB(n), read
  // afresh at every call (nothing is cached, so no answer is stale). A model name obeys
  // the model-name rule (store/validation.h); one that does not is InvalidModelName
  // before anything is read or queued.

  // Creates the model's table and vector index (one high-priority command; the check and
  // the creation are one turn). Registering a model again with its declared dimension
  // changes nothing. Failure: InvalidModelName, then DimMismatch for a dimension outside
  // 1..65536 (expected = the bound crossed: 1 or 65536), both before queueing;
  // DimMismatch(got = dimension, expected = the declared one) for a model registered
  // with another dimension (its table unchanged); ModelNotRegistered when the model's
  // table declares its column as something other than F32_BLOB(n); Engine,
  // WriterUnavailable, WriterDroppedResponder.
  [[nodiscard]] Status register_model(std::string_view model, uint64_t dimension);
  // Every registered model, in ascending byte order: the tables embeddings_<model>
  // whose <model> obeys the model-name rule (a table made by other hands under a name
  // no registration could take is not listed). A read. Failure: Engine.
  [[nodiscard]] Result<std::vector<std::string>> registered_models() const;
  // The dimension the model's table declares. A read. Failure: InvalidModelName,
  // ModelNotRegistered (table = embeddings_<model> when there is no table or no column
  // named exactly `embedding`; the long text naming the declared type when it is not
  // F32_BLOB(n)), Engine.
  [[nodiscard]] Result<uint64_t> declared_dimension(std::string_view model) const;

  // ---- embedding writes ----
  // Vectors go in chunks of kChunkRowsEmbeddings rows, each chunk one transaction of the
  // write actor, with the hooks and the BulkFailure of the other chunked loads (bulk.h).
  // Before anything is queued the model name is checked, the model's declared dimension
  // is read on a reader, and every vector's length is compared with it; a refusal
  // there is a BulkFailure with written 0. Vectors must be finite: the core stores what
  // it is given, and the binding refuses NaN and infinities before calling in. A
  // concept_id that names no concept fails its chunk with the engine's foreign-key
  // Engine error.

  // Upserts each (concept_id, vector), replacing a concept's earlier vector; the model's
  // vector index is kept in step row by row. No rows: 0, nothing read. Failure:
  // InvalidModelName, ModelNotRegistered, DimMismatch (got = the first wrong length),
  // then a chunk's ModelNotRegistered, DimMismatch or Engine, BulkCancelled,
  // WriterUnavailable, WriterDroppedResponder.
  [[nodiscard]] BulkResult upsert_embeddings(std::string_view model, std::vector<EmbeddingRow> rows,
                                             BulkHooks hooks);
  // As upsert_embeddings, for a large load: drops the model's vector index, writes the
  // chunks, then builds the index once over the whole table, whether the chunks all
  // committed, one failed or the load was cancelled. The model is read first, also for
  // no rows (then 0, nothing queued). Failure: as upsert_embeddings; a failed index
  // drop stops the call before any chunk; a failed rebuild is the call's error (with
  // `written` = every row committed), in place of the chunks' own.
  [[nodiscard]] BulkResult bulk_embeddings(std::string_view model, std::vector<EmbeddingRow> rows,
                                           BulkHooks hooks);

  // ---- traversals: walks out of a start node along out-edges (graph/traversal.h), on a
  // pooled reader inside one read transaction, the lineage resolved afresh on every
  // call; none waits for the actor. `now` (any widenable instant) stands in for an
  // unset as_of_valid; the caller takes it from clock() when it has none. The
  // request's instants and `now` are canonicalised first: InvalidTimestamp
  // (as_of_valid, as_of_recorded, then now) before anything is read. ----
  // The live concepts the walk reaches, ascending by id, and whether the ceiling
  // stopped the walk. Deciding that for a walk deeper than the store's depth cut counts
  // the rows past it, asking `keep_going` now and then (graph/traversal.h, invariant 4).
  // Failure: RecordedInstantUnreachable (the canonical recorded text), then
  // UnknownBranch, Engine (also when `keep_going` stopped the count).
  [[nodiscard]] Result<TraversalIds> traverse_ids(const TraversalBuilder& request,
                                                  std::string_view now,
                                                  const KeepGoing& keep_going = {}) const;
  // The same walk with each reached concept's attributes under the request's mode
  // (graph/traversals.h), ascending by id. Failure: AttributeModeUnstated (an instant
  // without a mode), then as traverse_ids, then PayloadVersion, ReplayCorrupt.
  [[nodiscard]] Result<std::vector<NodeAttributes>> traverse(const TraversalBuilder& request,
                                                             std::string_view now) const;
  // The neighbourhood of the request's start node as a Subgraph (graph/subgraph_loader.h):
  // the walk, every edge leaving a walked node under the same filter, the concepts at
  // their ends hydrated (content and extra only when the request asks), the edges to
  // concepts not hydrated pruned; the running payload estimate never passes
  // `byte_budget`. A limit on the request bounds the walk and is not reported.
  // Failure: UnknownBranch, RecordedInstantUnreachable, NegativeEdgeWeight (a loaded
  // edge weighing less than 0, or NaN), SubgraphTooLarge(estimate, budget),
  // AttributeModeUnstated (a recorded instant without a mode), PayloadVersion,
  // ReplayCorrupt, Engine; no partial subgraph.
  [[nodiscard]] Result<Subgraph> load_subgraph(const TraversalBuilder& request,
                                               std::string_view now, uint64_t byte_budget) const;
  // ---- searches: reads on a pooled reader, each search inside one read transaction, so
  // its statements (the declared dimension, the index passes, the row count) see one
  // snapshot. A model name obeys the model-name rule (InvalidModelName before anything
  // is read). An instant is canonicalised first (InvalidTimestamp). Every list orders
  // equal scores, and NaN scores (after every number), by concept id in byte order.
  // A top_k of 0 answers an empty list before any check or statement. A half-life
  // needs an instant to measure age from (HalfLifeWithoutInstant: never the present)
  // and must not be zero (Engine: a zero span would push every hit not exactly as old
  // as the instant to the worst score); both before anything is read. ----

  // The top_k live concepts (not retired; valid at `as_of_valid` when given) whose
  // vectors lie nearest `query` by cosine distance, ascending: exactly the first top_k
  // of the model's rows in that order, though the candidates come from the model's
  // vector index (asked again, with a doubled k up to the table's size, when retired or
  // invalid concepts or a tie could hide a nearer one). With a half-life the
  // max(5 * top_k, 50) nearest are re-scored as 2 - 2 * similarity * 2^-(age /
  // half_life), age measured from `as_of_valid` to each concept's valid_from, then
  // re-sorted and cut. Failure: InvalidModelName, InvalidTimestamp,
  // HalfLifeWithoutInstant, Engine, ModelNotRegistered, DimMismatch (the query's length
  // against the declared dimension).
  [[nodiscard]] Result<std::vector<ScoredConcept>> search_vector(
      std::string_view model, std::span<const float> query, uint64_t top_k,
      std::optional<std::string_view> as_of_valid, std::optional<Duration> half_life) const;
  // The top_k live concepts whose title or content matches the full-text `query` (given
  // to MATCH unchanged: search/fts_query.h makes untrusted text safe), ranked by bm25
  // ascending (best first), equal ranks by id. A query of only white space answers an
  // empty list before anything else is checked, the instant and the half-life
  // included. With a half-life a negative rank is multiplied by the decay factor
  // (towards 0, worse). Failure: InvalidTimestamp, HalfLifeWithoutInstant, Engine (a
  // malformed expression included).
  [[nodiscard]] Result<std::vector<RankedConcept>> keyword_search(
      std::string_view query, uint64_t top_k, std::optional<std::string_view> as_of_valid,
      std::optional<Duration> half_life) const;
  // A vector arm and a keyword arm (the text sanitised unless `raw`), each to `depth`
  // (none: max(5 * top_k, 50)), fused by reciprocal rank: each arm adds 1 / (rrf_k +
  // rank); descending, equal scores by id; each hit with its rank in each arm. The
  // vector arm's error comes first; an unregistered model is an error even when the
  // keyword arm alone would find hits. Failure: those of the two searches above.
  [[nodiscard]] Result<std::vector<VectorHit>> hybrid_search(
      std::string_view model, std::string_view query_text, std::span<const float> query_vector,
      uint64_t top_k, std::optional<uint64_t> depth, uint64_t rrf_k, bool raw,
      std::optional<std::string_view> as_of_valid, std::optional<Duration> half_life) const;
  // The options.top_k concepts nearest `query` among the live concepts the walk of
  // `neighbourhood` reaches (search/filtered_search.h), with the plan that found them.
  // The probe is that walk with its row ceiling at options.probe_cap (a ceiling of the
  // request itself, its recorded instant and its attribute mode are not used: the
  // neighbourhood is read as currently believed, as the ranking is); `now` stands in
  // for an unset as_of_valid in the walk only, while as_of_valid, when set, bounds both
  // the walk and the ranking. The probe, the dimension, the corpus size and the ranking
  // all read one snapshot, so a candidate the probe found is ranked against the same
  // rows. A top_k of 0 answers no hits and an all-zero PRE_FILTER_CTE plan before any
  // check. Failure: InvalidModelName, InvalidTimestamp (as_of_valid, then now), then
  // UnknownBranch, ModelNotRegistered, SubgraphTooLarge (the candidates' ids over the
  // budget, also with a forced strategy), DimMismatch, Engine (also when `keep_going`
  // stopped the probe's count of rows past a depth cut, as in traverse_ids); no partial
  // answer.
  [[nodiscard]] Result<FilteredHits> search_filtered(std::string_view model,
                                                     std::span<const float> query,
                                                     const TraversalBuilder& neighbourhood,
                                                     std::string_view now,
                                                     const FilteredSearchOptions& options,
                                                     const KeepGoing& keep_going = {}) const;
  // ---- cold archive: background jobs of the write actor (low priority, budget-exempt),
  // each one archive session with the archive file (archive_path()) attached to the
  // write connection for its turn. Each is WriterUnavailable or WriterDroppedResponder
  // when the actor is gone, and Engine when the archive file cannot be attached. ----
  // Moves what was recorded before `cutoff` and the present no longer needs (superseded
  // and closed link rows, retired concepts nothing names with their annotations and
  // embeddings, superseded log rows, unreferenced blobs) to the archive file, and brings
  // back archive-only blobs the hot log names again. Failure: InvalidTimestamp (before
  // queueing), ArchiveViolation, Engine.
  [[nodiscard]] Result<ArchiveReport> archive(std::string_view cutoff);
  // The same work as one session per window of recorded time, oldest first, so other
  // writes run between windows. The first failing session ends the call; the sessions
  // before it stay committed. Failure: InvalidTimestamp, ArchiveWindow (a zero window,
  // or more than kMaxArchiveSessions windows; nothing queued), then a session's.
  [[nodiscard]] Result<std::vector<ArchiveReport>> archive_windowed(std::string_view cutoff,
                                                                    Duration window);
  // Moves a whole lineage to the archive file; its name is unknown afterwards.
  // Failure: BranchNotArchivable (the trunk, a branch with descendants, one whose concept
  // a hot link of another lineage names, or whose concept id the archive file already
  // holds), UnknownBranch, Engine.
  [[nodiscard]] Result<ArchiveReport> archive_branch(std::string_view branch);
  // Moves the named concepts back from the archive file, as archived and without a log
  // row; ids it does not hold are skipped. No ids, or no archive file: zeros, nothing
  // attached. Failure: InvalidId (an id named twice, before queueing; or an id the main
  // file holds again), BranchArchived (nothing written), Engine.
  [[nodiscard]] Result<RehydrateReport> rehydrate(std::vector<std::string> ids);

  // Test hook: runs `body` on a checked-out reader inside its read transaction, as
  // every read of the handle runs. Failure: Engine, or what `body` returned.
  [[nodiscard]] Status TEST_with_reader(
      const std::function<Status(const sql::Connection&)>& body) const;

  struct Impl;  // database_impl.h; shared by the operation files

 private:
  explicit Database(std::unique_ptr<Impl> impl);
  // close()'s steps, up to the final snapshot; the handle is released by the caller.
  [[nodiscard]] Status close_steps();
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
