// The version-22 schema: what a new file holds, the constraints of its tables, and
// what its triggers write and refuse.
#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "schema/ddl.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/test_support.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

using sql::Value;

// All four have the canonical width of 27 characters with six fractional digits, so comparing them
// as text orders them by time. The triggers and CHECKs under test depend on that.
constexpr std::string_view kDay1 = "2024-01-01T00:00:00.000000Z";
constexpr std::string_view kDay2 = "2024-01-02T00:00:00.000000Z";
constexpr std::string_view kDay3 = "2024-01-03T00:00:00.000000Z";
constexpr std::string_view kDay4 = "2024-01-04T00:00:00.000000Z";

// These messages are compared whole with the engine's error text, so a changed wording in a
// trigger needs the same change here.
constexpr std::string_view kOpenIntervalRefused =
    "korvane: edge already has an open interval; retire it first";
constexpr std::string_view kMonotonicRefused =
    "korvane: concept recorded_at must be strictly increasing";
constexpr std::string_view kDeleteRefused =
    "korvane: physical delete blocked outside archive session";
constexpr std::string_view kLineageRefused =
    "korvane: concept belongs to another lineage; a branch inherits concepts, it does not "
    "restate them";
constexpr std::string_view kProvenanceRefused =
    "korvane: branch_id is provenance and cannot be changed";
constexpr std::string_view kBranchFrozen = "korvane: branch records are append-only";
constexpr std::string_view kBlobFrozen =
    "korvane: a blob is its content address; only put_at may change";

// 64 lowercase hex digits: a well-formed blob address.
const std::string kSha(64, 'a');

// Googletest builds a new fixture for each test, so each starts from a freshly laid file in its
// own directory and no rows carry over.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken just before and just after the open, so that the created_at of the trunk row can be
    // checked against a range without a fixed clock.
    before_open_ = format_timestamp(wall_clock_now());
    conn_ = korvane::testing::open_ledger(dir_.file("ledger.db"));
    after_open_ = format_timestamp(wall_clock_now());
  }

  // Runs one statement with `values` bound from ?1 on.
  Status run(std::string_view sql, std::initializer_list<Value> values = {}) {
    // A failure to prepare, bind or run comes back as the Status and does not fail the test, which
    // lets callers assert success and refusal through the same helper.
    auto stmt = conn_.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    std::vector<Value> bound(values);
    if (auto status = stmt->bind_all(bound); !status) return status;
    return stmt->run();
  }

  // Every row of a query, each column rendered as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(std::string_view sql,
                                             std::initializer_list<Value> values = {}) {
    // Unlike run(), this treats an engine error as a test failure: queries made through it are
    // expected to work.
    auto stmt = korvane::testing::expect_ok(conn_.prepare(sql));
    std::vector<Value> bound(values);
    korvane::testing::expect_ok(stmt.bind_all(bound));
    std::vector<std::vector<std::string>> out;
    while (korvane::testing::expect_ok(stmt.step())) {
      std::vector<std::string> row;
      for (int c = 0; c < stmt.column_count(); ++c) {
        // Values are compared in SQLite's own text form, so a real 2 reads "2.0" and an integer 2
        // reads "2". A stored text 'NULL' could not be told from a real NULL.
        row.push_back(stmt.column_is_null(c) ? "NULL" : stmt.column_string(c));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  int64_t count(std::string_view sql, std::initializer_list<Value> values = {}) {
    auto result = rows(sql, values);
    if (result.size() != 1 || result[0].size() != 1) {
      ADD_FAILURE() << sql << ": expected one value";
      return -1;
    }
    return std::stoll(result[0][0]);
  }

  // Returns a set, so the comparison ignores creation order while an extra name fails it just as a
  // missing one does.
  std::set<std::string> names(std::string_view type) {
    std::set<std::string> out;
    for (auto& row : rows("SELECT name FROM sqlite_master WHERE type = ?1", {std::string(type)})) {
      out.insert(row[0]);
    }
    return out;
  }

  // valid_from is fixed at day 1, so recorded_at is the time that callers vary. The defaults put
  // the concept on main with an empty extra object.
  Status insert_concept(std::string_view id, std::string_view recorded_at,
                        std::string_view branch = "main", std::string_view title = "title",
                        std::string_view extra = "{}") {
    return run(
        "INSERT INTO concepts (id, title, content, valid_from, recorded_at, branch_id, extra) "
        "VALUES (?1, ?2, 'content', ?3, ?4, ?5, ?6)",
        {std::string(id), std::string(title), std::string(kDay1), std::string(recorded_at),
         std::string(branch), std::string(extra)});
  }

  // The edge is fixed as a to b of type t, so calls differ only in interval, recorded time, branch
  // and weight. Both concepts must exist first because of the foreign keys. `weight` is a Value
  // and not a double so that a caller can bind an integer.
  Status insert_link(std::string_view valid_from, std::string_view recorded_at,
                     std::string_view valid_to = kOpen, std::string_view branch = "main",
                     Value weight = 1.0) {
    return run(
        "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
        "weight, branch_id) VALUES ('a', 'b', 't', ?1, ?2, ?3, ?4, ?5)",
        {std::string(valid_from), std::string(recorded_at), std::string(valid_to), weight,
         std::string(branch)});
  }

  // Concepts a and b on main, branch b1 forked from main at day 2.
  void seed() {
    ASSERT_OK(insert_concept("a", kDay1));
    ASSERT_OK(insert_concept("b", kDay1));
    // ?1 fills both forked_at and created_at. Equal times pass the table's check, which refuses
    // only a fork dated after the branch's creation.
    ASSERT_OK(run("INSERT INTO branches VALUES ('b1', 'main', ?1, ?1)", {std::string(kDay2)}));
  }

  // Members are destroyed in reverse order, so the connection closes before the directory that
  // holds its file goes away.
  korvane::testing::TempDir dir_;
  sql::Connection conn_;
  std::string before_open_;
  std::string after_open_;
};

// A refused statement: an engine failure with this extended code and, when given, this
// exact message.
void expect_refused(const Status& status, int code, std::string_view message,
                    std::string_view row) {
  // The fatal assertion leaves the function here if the statement was accepted, because the lines
  // below read status.error(), which exists only on failure.
  ASSERT_FALSE(status.has_value()) << row << ": accepted";
  const auto* engine = status.error().as<errors::Engine>();
  ASSERT_NE(engine, nullptr) << row << ": " << status.error().message();
  // Extended codes tell apart refusals that share the primary code SQLITE_CONSTRAINT (19): a CHECK
  // gives 19 + 256 = 275. A test expecting a CHECK therefore fails if a trigger refused the row
  // first.
  EXPECT_EQ(engine->error.code, code) << row << ": " << engine->error.message;
  if (!message.empty()) {
    EXPECT_EQ(engine->error.message, message) << row;
  }
}

// Compares complete sets of names, so an object added to the schema must be added here as well.
TEST_F(SchemaTest, NewFileHoldsTheWholeSchemaAndItsTwoRows) {
  std::set<std::string> tables;
  for (const auto& name : names("table")) {
    // The engine's own tables and the full-text index's shadow tables are not ours.
    if (name.starts_with("sqlite_") || name.starts_with("concepts_fts_")) continue;
    tables.insert(name);
  }
  EXPECT_EQ(tables, (std::set<std::string>{"analytics_annotations", "blobs", "branches", "concepts",
                                           "concepts_fts", "kv_store", "links", "links_current",
                                           "log_integrity", "transaction_log"}));

  std::set<std::string> indexes;
  for (const auto& name : names("index")) {
    // SQLite makes these indexes itself to enforce PRIMARY KEY and UNIQUE constraints; they have
    // no declared text of their own.
    if (!name.starts_with("sqlite_autoindex_")) indexes.insert(name);
  }
  EXPECT_EQ(indexes, (std::set<std::string>{
                         "idx_lc_traversal_cover", "idx_lc_open_interval", "idx_lc_lineage_cut",
                         "idx_txlog_time", "idx_txlog_entity", "idx_txlog_fold_partition",
                         "idx_links_recorded_at", "idx_links_target", "idx_links_branch",
                         "idx_txlog_branch", "idx_concepts_extra_layer", "idx_blobs_put_at"}));

  EXPECT_EQ(names("trigger"),
            (std::set<std::string>{
                "trg_links_current_sync", "trg_links_single_open", "trg_concepts_monotonic_ra",
                "trg_concepts_log_insert", "trg_concepts_log_update", "trg_links_log_insert",
                "trg_concepts_guard_delete", "trg_concepts_cross_lineage",
                "trg_concepts_branch_immutable", "trg_branches_frozen_update",
                "trg_branches_frozen_delete", "trg_links_guard_delete", "trg_txlog_mark_gap",
                "trg_txlog_guard_delete", "trg_concepts_fts_insert", "trg_concepts_fts_update",
                "trg_concepts_fts_delete", "trg_blobs_frozen_update", "trg_blobs_guard_delete"}));

  // The trunk is the branch with neither parent nor fork time. The table's checks require those
  // two to be both present or both absent.
  auto branches = rows("SELECT branch_id, parent_id, forked_at, created_at FROM branches");
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0][0], "main");
  EXPECT_EQ(branches[0][1], "NULL");
  EXPECT_EQ(branches[0][2], "NULL");
  const std::string& created_at = branches[0][3];
  EXPECT_TRUE(is_canonical(created_at)) << created_at;
  // Both sides come from format_timestamp() or have just been checked as canonical, so comparing
  // the strings compares the times.
  EXPECT_LE(before_open_, created_at);  // the wall clock at open
  EXPECT_LE(created_at, after_open_);

  EXPECT_EQ(rows("SELECT id, rows_removed FROM log_integrity"),
            (std::vector<std::vector<std::string>>{{"1", "0"}}));
  EXPECT_EQ(count("PRAGMA user_version"), 22);
}

TEST_F(SchemaTest, LayingTheBaselineAgainChangesNothing) {
  // Gives the second laying something it could disturb: a concept row and the log row its trigger
  // wrote.
  ASSERT_OK(insert_concept("a", kDay1));
  const std::string snapshot_sql = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name";
  const auto schema_before = rows(snapshot_sql);
  const auto branches_before = rows("SELECT * FROM branches");
  // A later wall clock would show if the trunk row were written again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // lay_baseline() runs inside a transaction that its caller opens and commits. Immediate
  // behaviour takes the write lock at the start, not at the first write.
  auto txn = korvane::testing::expect_ok(
      sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate));
  ASSERT_OK(schema::lay_baseline(conn_));
  ASSERT_OK(txn.commit());

  EXPECT_EQ(rows(snapshot_sql), schema_before);
  EXPECT_EQ(rows("SELECT * FROM branches"), branches_before);
  // The seed recomputes the gap bit: a log that lost nothing still reads 0.
  EXPECT_EQ(rows("SELECT id, rows_removed FROM log_integrity"),
            (std::vector<std::vector<std::string>>{{"1", "0"}}));
  // The one row comes from the concept inserted above, so the second laying neither logged
  // anything nor cleared the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log"), 1);
}

TEST_F(SchemaTest, TableConstraints) {
  seed();
  // The interval is closed at day 2, so later rows for this edge meet the key and the CHECKs
  // without a clash over an open interval. This row and the blob and kv rows after it are what the
  // duplicate-key cases collide with.
  ASSERT_OK(insert_link(kDay1, kDay1, kDay2));
  ASSERT_OK(run("INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
                {kSha, std::string(kDay1)}));
  ASSERT_OK(run("INSERT INTO kv_store VALUES ('k', 'v', ?1)", {std::string(kDay1)}));

  constexpr int kCheck = SQLITE_CONSTRAINT_CHECK;
  constexpr int kKey = SQLITE_CONSTRAINT_PRIMARYKEY;
  constexpr int kOk = SQLITE_OK;
  // A valid ISO time, but of 20 characters. As text it sorts wrongly against the canonical form:
  // at position 20 it has 'Z' where the other has '.', and 'Z' is greater, so it would come after
  // every fraction of its own second.
  constexpr std::string_view kShort = "2024-01-01T00:00:00Z";
  const std::string sha_upper = "A" + std::string(63, 'a');
  const std::string sha_63(63, 'a');
  // Rows run in order against the seeded file; a refused row changes nothing.
  const std::vector<std::tuple<std::string, std::string, std::vector<Value>, int>> cases = {
      {"concept valid_from of 20 characters",
       "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('c', 't', ?1, ?2)",
       {std::string(kShort), std::string(kDay1)},
       kCheck},
      {"concept valid_to of 20 characters",
       "INSERT INTO concepts (id, title, valid_from, valid_to, recorded_at) "
       "VALUES ('c', 't', ?2, ?1, ?2)",
       {std::string(kShort), std::string(kDay1)},
       kCheck},
      {"concept recorded_at of 20 characters",
       "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('c', 't', ?2, ?1)",
       {std::string(kShort), std::string(kDay1)},
       kCheck},
      {"concept of 27 characters",
       "INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES ('c', 't', ?1, ?1)",
       {std::string(kDay1)},
       kOk},
      {"link valid_from of 20 characters",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to) "
       "VALUES ('a', 'b', 'u', ?1, ?2, ?3)",
       {std::string(kShort), std::string(kDay1), std::string(kDay2)},
       kCheck},
      {"link recorded_at of 20 characters",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to) "
       "VALUES ('a', 'b', 'u', ?2, ?1, ?3)",
       {std::string(kShort), std::string(kDay1), std::string(kDay2)},
       kCheck},
      {"link valid_to of 20 characters",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to) "
       "VALUES ('a', 'b', 'u', ?2, ?2, ?1)",
       {std::string(kShort), std::string(kDay1)},
       kCheck},
      {"link weight -0.5",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
       "VALUES ('a', 'b', 'w', ?1, ?1, -0.5)",
       {std::string(kDay1)},
       kCheck},
      {"link weight 9e999",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
       "VALUES ('a', 'b', 'w', ?1, ?1, 9e999)",
       {std::string(kDay1)},
       kCheck},
      {"link weight 'heavy'",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, weight) "
       "VALUES ('a', 'b', 'w', ?1, ?1, 'heavy')",
       {std::string(kDay1)},
       kCheck},
      {"link to an unknown concept",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
       "VALUES ('a', 'nobody', 'w', ?1, ?1)",
       {std::string(kDay1)},
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"link key restated with a later recorded_at",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to) "
       "VALUES ('a', 'b', 't', ?1, ?2, ?2)",
       {std::string(kDay1), std::string(kDay2)},
       kOk},
      {"link key restated with the same recorded_at on the same branch",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to) "
       "VALUES ('a', 'b', 't', ?1, ?1, ?2)",
       {std::string(kDay1), std::string(kDay3)},
       kKey},
      {"link key with the same recorded_at on another branch",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
       "branch_id) VALUES ('a', 'b', 't', ?1, ?1, ?2, 'b1')",
       {std::string(kDay1), std::string(kDay2)},
       kOk},
      {"branch with a parent and no forked_at",
       "INSERT INTO branches VALUES ('b2', 'main', NULL, ?1)",
       {std::string(kDay2)},
       kCheck},
      {"branch with forked_at but no parent",
       "INSERT INTO branches VALUES ('b2', NULL, ?1, ?1)",
       {std::string(kDay2)},
       kCheck},
      {"branch forked after its creation",
       "INSERT INTO branches VALUES ('b2', 'main', ?2, ?1)",
       {std::string(kDay2), std::string(kDay3)},
       kCheck},
      {"branch with a forked_at of 20 characters",
       "INSERT INTO branches VALUES ('b2', 'main', ?1, ?2)",
       {std::string("2024-01-01T00:00:00Z"), std::string(kDay2)},
       kCheck},
      {"branch with a created_at of 20 characters",
       "INSERT INTO branches VALUES ('b2', NULL, NULL, ?1)",
       {std::string(kShort)},
       kCheck},
      {"log_integrity row with id 2", "INSERT INTO log_integrity VALUES (2, 0)", {}, kCheck},
      {"log_integrity with rows_removed 2",
       "UPDATE log_integrity SET rows_removed = 2",
       {},
       kCheck},
      {"blob address with an uppercase digit",
       "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
       {sha_upper, std::string(kDay1)},
       kCheck},
      {"blob address of 63 digits",
       "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
       {sha_63, std::string(kDay1)},
       kCheck},
      {"blob size unlike its bytes",
       "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 2, x'00', ?2)",
       {std::string(64, 'b'), std::string(kDay1)},
       kCheck},
      {"blob bytes stored as text",
       "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, 'x', ?2)",
       {std::string(64, 'b'), std::string(kDay1)},
       kCheck},
      {"blob put_at of 20 characters",
       "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
       {std::string(64, 'b'), std::string(kShort)},
       kCheck},
      {"kv updated_at of 20 characters",
       "INSERT INTO kv_store VALUES ('k2', 'v', ?1)",
       {std::string(kShort)},
       kCheck},
      {"kv key twice", "INSERT INTO kv_store VALUES ('k', 'v2', ?1)", {std::string(kDay2)}, kKey},
      {"annotation computed_at of 20 characters",
       "INSERT INTO analytics_annotations VALUES ('a', 'l', 'v', ?1)",
       {std::string(kShort)},
       kCheck},
  };
  // The link-key cases build on the row seeded above. Recorded at day 2, the key is new and
  // accepted; recorded at day 1 on main, it repeats the seeded key and is refused; the same values
  // on b1 pass, because the branch is part of the key. The literal 9e999 overflows a double to
  // infinity, which is how that weight reaches the CHECK.
  for (const auto& [name, sql, values, code] : cases) {
    // Preparing and binding must succeed in every case, so a misspelt statement fails the test
    // instead of passing for a refusal.
    auto stmt = korvane::testing::expect_ok(conn_.prepare(sql));
    ASSERT_OK(stmt.bind_all(values));
    Status status = stmt.run();
    if (code == kOk) {
      // Googletest evaluates the streamed text only when the expectation fails, so error() is not
      // touched on a successful status.
      EXPECT_TRUE(status.has_value()) << name << ": " << status.error().message();
    } else {
      // The empty message leaves the wording unchecked: these refusals are worded by the engine,
      // and the code names the kind of constraint.
      expect_refused(status, code, "", name);
    }
  }

  // An integer weight is stored, and logged, as a real.
  ASSERT_OK(insert_link(kDay3, kDay3, kDay4, "main", int64_t{2}));
  // The integer 2 was bound, yet the column reads back as real and prints "2.0".
  EXPECT_EQ(
      rows("SELECT typeof(weight), weight FROM links WHERE valid_from = ?1", {std::string(kDay3)}),
      (std::vector<std::vector<std::string>>{{"real", "2.0"}}));
  // The payload has to spell the weight "2.0": a bare 2 in JSON would come back from json_extract
  // as an integer, and a reader of the log would see another type than the table holds.
  EXPECT_EQ(rows("SELECT json_extract(payload, '$.weight'), "
                 "typeof(json_extract(payload, '$.weight')) FROM transaction_log "
                 "WHERE entity_id = 'a|b|t|' || ?1",
                 {std::string(kDay3)}),
            (std::vector<std::vector<std::string>>{{"2.0", "real"}}));
}

// Checks three things for each refusal: its code, its exact message and, once all have run, that
// log and tables are as they were.
TEST_F(SchemaTest, TriggerRefusalsCarryTheirMessagesAndWriteNothing) {
  seed();
  // Open from day 1, this row is what the second open interval clashes with. It also gives the
  // unconditional DELETE on links a row to act on: SQLite's triggers fire per row, so deleting
  // from an empty table would simply succeed.
  ASSERT_OK(insert_link(kDay1, kDay1));
  ASSERT_OK(run("INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
                {kSha, std::string(kDay1)}));
  const int64_t log_rows = count("SELECT COUNT(*) FROM transaction_log");

  // Several cases are shaped so that one rule alone can answer. The move to b1 also advances
  // recorded_at to day 5, which keeps the monotonic rule quiet. The upsert's update part never
  // sets branch_id, so only a check on the incoming row can see b1, and it must act before the
  // conflict turns into an update. Setting a branch or blob column to its own value is refused
  // although no value would change.
  const std::vector<std::tuple<std::string, std::string, std::string_view>> cases = {
      {"second open interval of an edge on its branch",
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
       "VALUES ('a', 'b', 't', '2024-01-02T00:00:00.000000Z', '2024-01-02T00:00:00.000000Z')",
       kOpenIntervalRefused},
      {"concept update with an equal recorded_at", "UPDATE concepts SET title = 'x' WHERE id = 'a'",
       kMonotonicRefused},
      {"concept update with an earlier recorded_at",
       "UPDATE concepts SET recorded_at = '2023-12-31T00:00:00.000000Z' WHERE id = 'a'",
       kMonotonicRefused},
      {"concept restated on another branch",
       "INSERT INTO concepts (id, title, valid_from, recorded_at, branch_id) "
       "VALUES ('a', 't', '2024-01-02T00:00:00.000000Z', '2024-01-02T00:00:00.000000Z', 'b1')",
       kLineageRefused},
      {"concept upserted on another branch",
       "INSERT INTO concepts (id, title, valid_from, recorded_at, branch_id) "
       "VALUES ('a', 't', '2024-01-02T00:00:00.000000Z', '2024-01-02T00:00:00.000000Z', 'b1') "
       "ON CONFLICT(id) DO UPDATE SET title = excluded.title, recorded_at = excluded.recorded_at",
       kLineageRefused},
      {"concept moved to another branch",
       "UPDATE concepts SET branch_id = 'b1', recorded_at = '2024-01-05T00:00:00.000000Z' "
       "WHERE id = 'a'",
       kProvenanceRefused},
      {"delete from concepts", "DELETE FROM concepts WHERE id = 'a'", kDeleteRefused},
      {"delete from links", "DELETE FROM links", kDeleteRefused},
      {"delete from transaction_log", "DELETE FROM transaction_log", kDeleteRefused},
      {"delete from blobs", "DELETE FROM blobs", kDeleteRefused},
      {"delete from branches", "DELETE FROM branches WHERE branch_id = 'b1'", kBranchFrozen},
      {"branch update to the same value", "UPDATE branches SET branch_id = branch_id",
       kBranchFrozen},
      {"blob size set to its own value", "UPDATE blobs SET size = size", kBlobFrozen},
      {"blob address changed", "UPDATE blobs SET sha256 = '" + std::string(64, 'c') + "'",
       kBlobFrozen},
      {"blob bytes changed", "UPDATE blobs SET bytes = x'01', put_at = put_at", kBlobFrozen},
  };
  for (const auto& [name, sql, message] : cases) {
    expect_refused(run(sql), SQLITE_CONSTRAINT_TRIGGER, message, name);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log"), log_rows);
  // The refused second interval left no trace in the derived table either, where the day-1
  // interval is still the only row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current"), 1);
  // Both seeded concepts are still on main, so the refused move and the refused delete changed
  // neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE branch_id = 'main'"), 2);

  // Only put_at of a blob may change.
  ASSERT_OK(run("UPDATE blobs SET put_at = ?1", {std::string(kDay2)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs WHERE put_at = ?1", {std::string(kDay2)}), 1);
}

// The steps build on one another: what is refused or accepted depends on which current rows of the
// edge are open at that moment, so their order matters.
TEST_F(SchemaTest, SingleOpenIntervalIsPerEdgeAndBranch) {
  seed();
  ASSERT_OK(insert_link(kDay1, kDay1));  // (a, b, t) open from day 1 on main
  // The same open interval restated is not a second one.
  ASSERT_OK(insert_link(kDay1, kDay2));
  // Another branch may hold its own open interval of the edge.
  ASSERT_OK(insert_link(kDay2, kDay2, kOpen, "b1"));
  // A closed interval never collides.
  ASSERT_OK(insert_link(kDay3, kDay2, kDay4));
  // Main's day-1 interval is still open in its latest version, recorded at day 2, so an interval
  // starting on another day is refused. The open interval on b1 and the closed one from day 3 play
  // no part in this.
  expect_refused(insert_link(kDay2, kDay3), SQLITE_CONSTRAINT_TRIGGER, kOpenIntervalRefused,
                 "open from day 2 while day 1 is open");
  // Once the day-1 interval's current row is closed, a new open interval is accepted.
  ASSERT_OK(insert_link(kDay1, kDay3, kDay2));
  // The same insert that was refused above, now accepted: the version recorded at day 3 ended the
  // day-1 interval at day 2.
  ASSERT_OK(insert_link(kDay2, kDay3));
  // Main now holds day 1 to 2 and day 3 to 4, both closed, and day 2 open. The branch filter keeps
  // b1's own open interval out of the count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links_current WHERE valid_to = ?1 AND branch_id = 'main'",
                  {std::string(kOpen)}),
            1);
}

TEST_F(SchemaTest, ConceptWritesAreLoggedWithPayloadVersion3) {
  // branch_id, valid_to and retired are left out so that the log shows the defaults the table
  // fills in. The spaces inside extra are deliberate: they show how the payload rewrites the JSON.
  ASSERT_OK(
      run("INSERT INTO concepts (id, title, content, valid_from, recorded_at, extra) "
          "VALUES ('c', 'Title', 'Body', ?1, ?1, '{\"layer\": 2, \"tags\": [\"x\"]}')",
          {std::string(kDay1)}));
  const std::string select_log =
      "SELECT table_name, entity_id, operation, payload, recorded_at, branch_id "
      "FROM transaction_log ORDER BY seq_id";
  // The payload is compared as text, so key order and number forms count. extra is nested as an
  // object, without its spaces, and not as a quoted string; an absent embedding_model is written
  // as null.
  const std::string payload_1 =
      R"({"v":3,"title":"Title","content":"Body","valid_from":"2024-01-01T00:00:00.000000Z",)"
      R"("valid_to":"9999-12-31T23:59:59.999999Z","retired":0,"embedding_model":null,)"
      R"("extra":{"layer":2,"tags":["x"]}})";
  EXPECT_EQ(rows(select_log), (std::vector<std::vector<std::string>>{
                                  {"concepts", "c", "I", payload_1, std::string(kDay1), "main"}}));

  // recorded_at has to move forward in the same statement, or the monotonic trigger would refuse
  // the update.
  ASSERT_OK(
      run("UPDATE concepts SET title = 'New', retired = 1, embedding_model = 'm', "
          "recorded_at = ?1 WHERE id = 'c'",
          {std::string(kDay2)}));
  // An update logs the whole new state and not a difference: content and extra did not change and
  // appear again, so one log row is enough to rebuild the concept at that time.
  const std::string payload_2 =
      R"({"v":3,"title":"New","content":"Body","valid_from":"2024-01-01T00:00:00.000000Z",)"
      R"("valid_to":"9999-12-31T23:59:59.999999Z","retired":1,"embedding_model":"m",)"
      R"("extra":{"layer":2,"tags":["x"]}})";
  auto log = rows(select_log);
  // Asserted so that log[1] below cannot read past the end if the update wrote no row.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], (std::vector<std::string>{"concepts", "c", "U", payload_2, std::string(kDay2),
                                              "main"}));
}

TEST_F(SchemaTest, LinkInsertsAreLoggedAndMirroredIntoLinksCurrent) {
  seed();
  ASSERT_OK(
      run("INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
          "weight, properties) VALUES ('a', 'b', 't', ?1, ?2, 0.5, '{\"k\": [1, 2]}')",
          {std::string(kDay1), std::string(kDay2)}));
  // The identity in the log joins source, target, type and valid_from. It holds neither
  // recorded_at nor the branch, so later versions of the same interval share it.
  const std::string entity = "a|b|t|" + std::string(kDay1);
  // The branch and recorded_at are not in the payload; the log keeps them in columns of their own.
  const std::string payload =
      R"({"v":1,"source_id":"a","target_id":"b","edge_type":"t",)"
      R"("valid_from":"2024-01-01T00:00:00.000000Z","valid_to":"9999-12-31T23:59:59.999999Z",)"
      R"("weight":0.5,"properties":{"k":[1,2]}})";
  EXPECT_EQ(rows("SELECT table_name, entity_id, operation, payload, recorded_at, branch_id "
                 "FROM transaction_log WHERE table_name = 'links'"),
            (std::vector<std::vector<std::string>>{
                {"links", entity, "I", payload, std::string(kDay2), "main"}}));

  const std::string current =
      "SELECT source_id, target_id, edge_type, valid_from, valid_to, weight, properties, "
      "recorded_at, branch_id FROM links_current";
  // links_current keeps the text of properties as it was written, spaces included, while the log
  // payload above holds it compacted.
  EXPECT_EQ(rows(current), (std::vector<std::vector<std::string>>{
                               {"a", "b", "t", std::string(kDay1), std::string(kOpen), "0.5",
                                R"({"k": [1, 2]})", std::string(kDay2), "main"}}));

  // A later recorded_at replaces the current belief; an earlier one only logs.
  ASSERT_OK(insert_link(kDay1, kDay3, kDay4, "main", 0.25));
  // Recorded at day 1, this version is older than the current one from day 3, so links_current
  // must not go back to its weight of 0.75.
  ASSERT_OK(insert_link(kDay1, kDay1, kDay2, "main", 0.75));
  // The newer version replaced the row as a whole: properties is the default {} and nothing was
  // merged from the earlier row.
  EXPECT_EQ(
      rows(current),
      (std::vector<std::vector<std::string>>{{"a", "b", "t", std::string(kDay1), std::string(kDay4),
                                              "0.25", "{}", std::string(kDay3), "main"}}));
  // The versions recorded at days 2, 3 and 1 are all logged, including the one that never became
  // current.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log WHERE entity_id = ?1", {entity}), 3);
}

// Goes through an archive session in one transaction: create the marker table, insert and delete
// under it, drop it, then confirm that the guards refuse again.
TEST_F(SchemaTest, ArchiveSessionMarkerDisarmsTheGuards) {
  seed();
  ASSERT_OK(insert_concept("gone", kDay1));
  ASSERT_OK(insert_link(kDay1, kDay1));
  ASSERT_OK(run("INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?1, 1, x'00', ?2)",
                {kSha, std::string(kDay1)}));
  const int64_t log_rows = count("SELECT COUNT(*) FROM transaction_log");

  // The marker exists only inside this transaction and is dropped before the commit, so no other
  // connection sees a file with its guards down.
  auto txn = korvane::testing::expect_ok(
      sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate));
  // The table stays empty; that it exists is enough for the guards.
  ASSERT_OK(run("CREATE TABLE " + std::string(ddl::kArchiveSessionMarker) + " (x)"));
  // Rehydrated concepts come back without a new log row; updates are still logged.
  ASSERT_OK(insert_concept("back", kDay2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log"), log_rows);
  ASSERT_OK(run("UPDATE concepts SET recorded_at = ?1 WHERE id = 'back'", {std::string(kDay3)}));
  // Only the update adds a row. The count had stayed level after the insert of 'back', so the
  // marker silences the insert log alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_log"), log_rows + 1);

  // The statements that succeed here include kinds refused elsewhere in these tests without the
  // marker. Nothing refers to 'gone' or to b1, so no foreign key stands in the way of removing
  // them.
  for (std::string_view sql : {"DELETE FROM links", "DELETE FROM concepts WHERE id = 'gone'",
                               "DELETE FROM blobs", "DELETE FROM branches WHERE branch_id = 'b1'",
                               "DELETE FROM transaction_log WHERE entity_id = 'gone'"}) {
    EXPECT_TRUE(run(sql).has_value()) << sql;
  }
  // Deleting from the log set this flag. The table's check refuses a 2, so it records that rows
  // were removed and not how many.
  EXPECT_EQ(count("SELECT rows_removed FROM log_integrity"), 1);

  ASSERT_OK(run("DROP TABLE " + std::string(ddl::kArchiveSessionMarker)));
  // Refused while the same transaction is still open: the guards look for the marker each time
  // they fire, so dropping it takes effect at once. Both tables still hold rows for the triggers
  // to fire on.
  for (std::string_view sql :
       {"DELETE FROM concepts WHERE id = 'back'", "DELETE FROM transaction_log"}) {
    expect_refused(run(sql), SQLITE_CONSTRAINT_TRIGGER, kDeleteRefused, sql);
  }
  ASSERT_OK(txn.commit());

  // The flag outlasts both the marker and the commit, so a later reader can tell that the log is
  // no longer complete.
  EXPECT_EQ(count("SELECT rows_removed FROM log_integrity"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM concepts WHERE id = 'gone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM branches"), 1);
  // The full-text index followed the insert, update and delete made under the marker.
  ASSERT_OK(run("INSERT INTO concepts_fts (concepts_fts) VALUES ('integrity-check')"));
}

TEST_F(SchemaTest, FullTextIndexFollowsConceptUpdates) {
  ASSERT_OK(insert_concept("c", kDay1, "main", "alpha beta"));
  // Matching against the table's own name searches all of its indexed columns, not the title
  // alone.
  const std::string match = "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH ?1";
  EXPECT_EQ(count(match, {std::string("alpha")}), 1);
  ASSERT_OK(run("UPDATE concepts SET title = 'omega beta', recorded_at = ?1 WHERE id = 'c'",
                {std::string(kDay2)}));
  // The old title's words have to leave the index along with the new ones entering. An update that
  // only added entries would still find "alpha" here.
  EXPECT_EQ(count(match, {std::string("alpha")}), 0);
  EXPECT_EQ(count(match, {std::string("omega")}), 1);
  EXPECT_EQ(count(match, {std::string("beta")}), 1);
  // The index row carries the concept's rowid_pk as its rowid, which is what lets a match be
  // joined back to its concept.
  EXPECT_EQ(count("SELECT rowid FROM concepts_fts WHERE concepts_fts MATCH 'omega'"),
            count("SELECT rowid_pk FROM concepts WHERE id = 'c'"));
  // A command to the full-text module, written as an insert into the column named after the table;
  // it stores no text, and the statement fails if the index is inconsistent.
  ASSERT_OK(run("INSERT INTO concepts_fts (concepts_fts) VALUES ('integrity-check')"));
}

// The link log must hand back the weight that was written, bit for bit: every as-of read
// and reconstruction folds it from there.
TEST_F(SchemaTest, LinkLogWeightRoundTripsExactly) {
  seed();
  // Fixed values near the limits of printing and parsing: 0.1 + 0.2 needs 17 digits,
  // 9007199254740993 is 2^53 + 1 and rounds to 2^53, and others sit at the smallest normal,
  // smallest subnormal and largest double. All are finite and not negative, as the weight check
  // demands. Positions 0, 1 and 4 are read again at the end, so new values belong after them.
  std::vector<double> weights = {0.1 + 0.2,
                                 0.1,
                                 1.0 / 3.0,
                                 0.0,
                                 1.0,
                                 2.0,
                                 1e22,
                                 9007199254740993.0,
                                 1e-300,
                                 2.2250738585072014e-308,
                                 std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::max(),
                                 1.2022132026827008e+114,
                                 1.0273410867239382e+304};
  // A fixed seed for the engine keeps its bit patterns the same on every run, so a mismatch found
  // once can be found again.
  std::mt19937_64 rng(20240101);
  while (weights.size() < 3000) {
    // Random bit patterns of finite non-negative doubles, every exponent alike.
    const double w = std::bit_cast<double>(rng() & 0x7fffffffffffffffULL);
    // The mask clears the sign bit. An exponent of all ones means infinity or NaN, which the table
    // would refuse, so those patterns are drawn again until the list holds 3000 values.
    if (std::isfinite(w)) weights.push_back(w);
  }
  for (int i = 0; i < 1000; ++i) {
    // Adds 1000 weights of ordinary size, which evenly spread bit patterns seldom give; the list
    // ends at 4000.
    weights.push_back(std::uniform_real_distribution<double>(0.0, 10.0)(rng));
  }

  // One transaction for all the inserts, so the file is committed once and not 4000 times.
  auto txn = korvane::testing::expect_ok(
      sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate));
  auto insert = korvane::testing::expect_ok(conn_.prepare(
      "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, valid_to, "
      "weight) VALUES ('a', 'b', ?1, ?2, ?2, ?3, ?4)"));
  for (size_t i = 0; i < weights.size(); ++i) {
    // Each weight gets an edge type of its own, t0, t1 and so on, which makes every entity_id
    // unique and lets the read below find it by index. The intervals are closed at day 2.
    ASSERT_OK(insert.bind_all(std::vector<Value>{"t" + std::to_string(i), std::string(kDay1),
                                                 std::string(kDay2), weights[i]}));
    ASSERT_OK(insert.run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next round.
    insert.reset();
  }
  ASSERT_OK(txn.commit());

  // Rebuilds the log's entity_id from the link's columns, pairing each link with its log row so
  // that stored and logged weight come back together.
  auto read = korvane::testing::expect_ok(conn_.prepare(
      "SELECT l.weight, json_extract(t.payload, '$.weight'), "
      "typeof(json_extract(t.payload, '$.weight')), t.payload "
      "FROM links AS l JOIN transaction_log AS t "
      "ON t.entity_id = l.source_id || '|' || l.target_id || '|' || l.edge_type || '|' || "
      "l.valid_from WHERE l.edge_type = ?1"));
  int mismatches = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    ASSERT_OK(read.bind_text(1, "t" + std::to_string(i)));
    ASSERT_TRUE(korvane::testing::expect_ok(read.step()));
    // Compares bit patterns because == would take 0.0 and -0.0 for equal.
    const uint64_t want = std::bit_cast<uint64_t>(weights[i]);
    // The type is checked as well because column_double() converts: a weight logged as the integer
    // 1 would still read as 1.0 and pass the bit comparison.
    const bool exact = std::bit_cast<uint64_t>(read.column_double(0)) == want &&
                       std::bit_cast<uint64_t>(read.column_double(1)) == want &&
                       read.column_text(2) == "real";
    // The counter rises only for a mismatch, since && stops at an exact one. The first five are
    // reported in detail and the rest only counted, to keep a broad failure readable.
    if (!exact && ++mismatches <= 5) {
      char wanted[40];
      // Seventeen significant digits identify any double, and the longest such text fits the 40
      // bytes.
      std::snprintf(wanted, sizeof wanted, "%.17g", weights[i]);
      ADD_FAILURE() << "weight " << wanted << " logged as " << read.column_text(3);
    }
    read.reset();
  }
  EXPECT_EQ(mismatches, 0) << "of " << weights.size() << " weights";

  // The shortest of the exact texts, with a decimal point on whole numbers.
  const auto weight_text = [&](size_t i) {
    // Cuts the raw characters out of the payload, since json_extract would return a number and
    // hide how it was spelt. The marker "weight": is 9 characters long, hence the + 9 for the
    // start and the - 9 in the length. It relies on properties following weight directly.
    auto found = rows(
        "SELECT substr(payload, instr(payload, '\"weight\":') + 9, "
        "instr(payload, ',\"properties\"') - instr(payload, '\"weight\":') - 9) "
        "FROM transaction_log WHERE entity_id = ?1",
        {"a|b|t" + std::to_string(i) + "|" + std::string(kDay1)});
    return found.size() == 1 ? found[0][0] : std::string("<missing>");
  };
  // Position 0 is 0.1 + 0.2, which no shorter text restores. Position 1 must read 0.1 and not
  // 0.10000000000000001, and position 4 keeps its ".0" so that JSON readers see a real.
  EXPECT_EQ(weight_text(0), "0.30000000000000004");
  EXPECT_EQ(weight_text(1), "0.1");
  EXPECT_EQ(weight_text(4), "1.0");
}

}  // namespace
}  // namespace korvane
