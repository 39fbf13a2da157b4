// The embedding model registry against a real store: registration (created once, then
// accepted or refused by dimension, refusals before queueing leave the actor idle, a
// failed creation leaves no table), the listing (byte order, names no registration
// could take are skipped) and the declared dimension read back from hand-made tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "embedding/model_registry.h"
#include "schema/runtime_ddl.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::expect_ok;
using testing::TempDir;

// Opens with the snapshot cadence switched off and the other tuning values at their defaults, so
// cadence-driven snapshots play no part in these tests. The caller owns the handle and gives it up
// by moving it into Database::close.
std::unique_ptr<Database> open_quiet(const std::string& path) {
  Tuning tuning;
  tuning.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  return expect_ok(Database::open_tuned(path, tuning));
}

// Runs DDL on a connection of its own, as another program sharing the file would.
void run_by_hand(const std::string& path, const std::string& sql) {
  auto conn = expect_ok(sql::open_connection(path, sql::Connection::Access::kReadWriteCreate));
  ASSERT_OK(sql::configure_ledger_connection(conn, std::nullopt));
  ASSERT_OK(conn.execute_script(sql));
}

// The type of the schema object `name`, or "" when there is none.
std::string object_type(const Database& db, const std::string& name) {
  std::string type;
  // The lambda hands query errors back as a Status, and EXPECT_TRUE turns them into test failures.
  // `type` is still empty then, so an empty result means "no such object" just when no failure was
  // recorded with it.
  EXPECT_TRUE(db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    auto stmt = conn.prepare("SELECT type FROM sqlite_master WHERE name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind_text(1, name); !bound) return bound;
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    // A step that succeeds without finding a row gives false here and leaves `type` empty.
    if (*row) type = stmt->column_string(0);
    return {};
  }));
  return type;
}

// A copy: the Status is usually a temporary.
errors::DimMismatch dim_mismatch(const Status& status) {
  if (status) {
    ADD_FAILURE() << "expected DimMismatch, got success";
    // A default-constructed mismatch lets the caller's field checks run on without a null pointer
    // to read through; the recorded failure already marks the test.
    return {};
  }
  const auto* mismatch = status.error().as<errors::DimMismatch>();
  if (mismatch == nullptr) {
    ADD_FAILURE() << "expected DimMismatch, got " << status.error().message();
    return {};
  }
  return *mismatch;
}

TEST(ModelRegistry, DeclaredTypesReadAsDimensions) {
  struct Case {
    const char* type;
    std::optional<uint64_t> dimension;
  };
  // Letter case is ignored, and white space is trimmed around the whole type and just inside the
  // parentheses, but not between the name and "(" or between digits. A leading plus is accepted, a
  // minus is not. 18446744073709551615 is 2^64-1 and still fits; one more gives no dimension
  // instead of wrapping to 0. A declared 0 is a value, distinct from "not an F32_BLOB". Some
  // literals are split because a hex escape would otherwise swallow the F or the digits that
  // follow it.
  const std::vector<Case> cases = {
      {"F32_BLOB(384)", 384},
      {" f32_blob( 384 ) ", 384},
      {"F32_Blob(+8)", 8},
      {"\t\xe2\x80\x83"
       "F32_BLOB(\xc2\xa0"
       "768\xe3\x80\x80)\n",
       768},  // Unicode white space
      {"F32_BLOB(0)", 0},
      {"F32_BLOB(18446744073709551615)", UINT64_MAX},
      {"F32_BLOB(18446744073709551616)", std::nullopt},
      {"F32_BLOB(-1)", std::nullopt},
      {"F32_BLOB()", std::nullopt},
      {"F32_BLOB(+)", std::nullopt},
      {"F32_BLOB(7.5)", std::nullopt},
      {"F32_BLOB(12", std::nullopt},
      {"F32_BLOB(1 2)", std::nullopt},
      {"F32_BLOB (8)", std::nullopt},
      {"F64_BLOB(8)", std::nullopt},
      {"BLOB", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_f32_blob_dimension(c.type), c.dimension) << '"' << c.type << '"';
  }
}

TEST(ModelRegistry, RegistersOnceThenJudgesByDimension) {
  TempDir dir;
  auto db = open_quiet(dir.file("m.db"));
  ASSERT_OK(db->register_model("minilm", 384));
  EXPECT_EQ(object_type(*db, schema::embedding_table_name("minilm")), "table");
  EXPECT_EQ(object_type(*db, schema::embedding_index_name("minilm")), "index");
  EXPECT_EQ(expect_ok(db->declared_dimension("minilm")), 384u);

  // Registering the same name with the same dimension again succeeds, so callers may repeat a
  // registration freely.
  ASSERT_OK(db->register_model("minilm", 384));
  // In the refusal `got` is the dimension asked for (768) and `expected` the one already declared
  // (384).
  const errors::DimMismatch other = dim_mismatch(db->register_model("minilm", 768));
  EXPECT_EQ(other.got, 768u);
  EXPECT_EQ(other.expected, 384u);
  EXPECT_EQ(other.model, "minilm");
  // The refused call must leave the first declaration as it was.
  EXPECT_EQ(expect_ok(db->declared_dimension("minilm")), 384u);

  // The upper limit is inclusive: this width registers, while one more is refused in the next
  // test.
  ASSERT_OK(db->register_model("widest", kMaxEmbeddingDimension));
  EXPECT_EQ(expect_ok(db->declared_dimension("widest")), kMaxEmbeddingDimension);
  EXPECT_EQ(expect_ok(db->registered_models()), (std::vector<std::string>{"minilm", "widest"}));
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(ModelRegistry, RefusalsComeBeforeQueueing) {
  TempDir dir;
  auto db = open_quiet(dir.file("m.db"));
  // Taken after opening, so whatever turns the open itself used are already in the baseline.
  const uint64_t turns_before = db->metrics().turns;
  struct Case {
    const char* name;
    uint64_t dimension;
    // The nearest dimension that would be accepted: 1 for a zero, the maximum for anything too
    // wide.
    uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"zero", 0, 1},
           {"one past the widest", kMaxEmbeddingDimension + 1, kMaxEmbeddingDimension},
           {"2^64-1", UINT64_MAX, kMaxEmbeddingDimension}}) {
    const errors::DimMismatch refused = dim_mismatch(db->register_model("m", c.dimension));
    EXPECT_EQ(refused.got, c.dimension) << c.name;
    EXPECT_EQ(refused.expected, c.expected) << c.name;
    EXPECT_EQ(refused.model, "m") << c.name;
  }
  // One name for each broken rule: empty, upper case, leading underscore, leading digit, hyphen,
  // non-ASCII letter, and 49 characters where 48 is the limit.
  for (const std::string& bad : std::vector<std::string>{"", "Bad", "_a", "1a", "a-b",
                                                         "caf\xc3\xa9", std::string(49, 'a')}) {
    const Status refused = db->register_model(bad, 8);
    // Has to be fatal, because the next line reads an error that a successful Status would not
    // hold.
    ASSERT_FALSE(refused) << bad;
    const auto* invalid = refused.error().as<errors::InvalidModelName>();
    ASSERT_NE(invalid, nullptr) << bad << ": " << refused.error().message();
    EXPECT_EQ(invalid->model, bad);
  }
  // The name is judged before the dimension.
  EXPECT_NE(db->register_model("Bad", 0).error().as<errors::InvalidModelName>(), nullptr);
  // Compared before the successful registration at the end, which may use a turn of its own.
  EXPECT_EQ(db->metrics().turns, turns_before);
  EXPECT_EQ(object_type(*db, "embeddings_m"), "");
  // Exactly 48 characters is still a valid name, the other side of the 49-character refusal above.
  ASSERT_OK(db->register_model(std::string(48, 'a'), 8));
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(ModelRegistry, TheTurnRefusesAZeroDimensionItself) {
  TempDir dir;
  auto conn = testing::open_ledger(dir.file("m.db"));
  // Calls the free function on a plain connection, past the checks in Database::register_model, so
  // the refusal must come from the function itself.
  const errors::DimMismatch refused = dim_mismatch(register_model(conn, "m", 0));
  EXPECT_EQ(refused.expected, 1u);
  auto declared = read_declared_dimension(conn, "m");
  ASSERT_OK(declared);
  // At this level an undeclared model is a successful read with no value, whereas
  // Database::declared_dimension reports ModelNotRegistered.
  EXPECT_EQ(*declared, std::nullopt);
}

TEST(ModelRegistry, AFailedIndexLeavesNoTable) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto db = open_quiet(path);
  // A table holding the index's name makes CREATE INDEX fail after CREATE TABLE ran.
  run_by_hand(path, "CREATE TABLE idx_embeddings_m_vec (x);");
  // Name and dimension are both valid, so the call gets past the early checks and fails inside
  // SQLite, where tables and indexes share one namespace.
  const Status failed = db->register_model("m", 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Engine) << failed.error().message();
  // The table was created before the index failed, so its absence shows that the two statements
  // are undone together.
  EXPECT_EQ(object_type(*db, "embeddings_m"), "");
  EXPECT_EQ(expect_ok(db->registered_models()), std::vector<std::string>{});
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(ModelRegistry, ListsOnlyNamesARegistrationCouldTake) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto db = open_quiet(path);
  // Registered out of order on purpose: the listing must come back as a, a_9, b, with the shorter
  // name before the longer one it begins.
  ASSERT_OK(db->register_model("b", 4));
  ASSERT_OK(db->register_model("a", 4));
  ASSERT_OK(db->register_model("a_9", 4));
  // Each object misses by one thing: an upper-case name, no underscore, an empty name, a hyphen,
  // an upper-case prefix, and a view with an otherwise valid name. A plain LIKE 'embeddings_%'
  // would let several through, since `_` matches any character and LIKE ignores ASCII case.
  run_by_hand(path,
              "CREATE TABLE embeddings_Bad (embedding F32_BLOB(4));"
              "CREATE TABLE embeddingsx (embedding F32_BLOB(4));"
              "CREATE TABLE embeddings_ (embedding F32_BLOB(4));"
              "CREATE TABLE \"embeddings_x-y\" (embedding F32_BLOB(4));"
              "CREATE TABLE EMBEDDINGS_up (embedding F32_BLOB(4));"
              "CREATE VIEW embeddings_view AS SELECT 1 AS embedding;");
  EXPECT_EQ(expect_ok(db->registered_models()), (std::vector<std::string>{"a", "a_9", "b"}));
  ASSERT_OK(Database::close(std::move(db)));
}

TEST(ModelRegistry, DeclaredDimensionOfHandMadeTables) {
  TempDir dir;
  const std::string path = dir.file("m.db");
  auto db = open_quiet(path);
  // The quoted type keeps its inner and outer spaces in the schema. In embeddings_cased the column
  // is spelled `Embedding`, which does not count as the `embedding` column, so that table reads
  // like a missing one.
  run_by_hand(path,
              "CREATE TABLE embeddings_spaced (concept_id TEXT, embedding \" f32_blob( 384 ) \");"
              "CREATE TABLE embeddings_plus (concept_id TEXT, embedding F32_BLOB(+8));"
              "CREATE TABLE embeddings_zero (embedding F32_BLOB(0));"
              "CREATE TABLE embeddings_plain (concept_id TEXT, embedding BLOB);"
              "CREATE TABLE embeddings_cased (concept_id TEXT, Embedding F32_BLOB(4));");
  struct Case {
    const char* model;
    std::optional<uint64_t> dimension;
    const char* table;  // of ModelNotRegistered, when no dimension
  };
  const std::vector<Case> cases = {
      {"spaced", 384, nullptr},
      {"plus", 8, nullptr},
      {"zero", 0, nullptr},
      {"plain", std::nullopt,
       "embeddings_plain (column `embedding` is declared BLOB, not F32_BLOB(n))"},
      {"cased", std::nullopt, "embeddings_cased"},
      {"never", std::nullopt, "embeddings_never"},
  };
  for (const Case& c : cases) {
    auto declared = db->declared_dimension(c.model);
    // Tests whether a dimension is present, not its value, so the declared 0 takes this branch
    // too.
    if (c.dimension) {
      ASSERT_TRUE(declared) << c.model << ": " << declared.error().message();
      EXPECT_EQ(*declared, *c.dimension) << c.model;
      continue;
    }
    ASSERT_FALSE(declared) << c.model;
    const auto* missing = declared.error().as<errors::ModelNotRegistered>();
    ASSERT_NE(missing, nullptr) << c.model << ": " << declared.error().message();
    EXPECT_EQ(missing->model, c.model);
    EXPECT_EQ(missing->table, c.table);
  }
  // The `table` text is placed between "no" and "table" in the message, so the note about the
  // column type ends up inside that phrase.
  EXPECT_EQ(db->declared_dimension("plain").error().message(),
            "embedding model plain is not registered (no embeddings_plain (column `embedding` is "
            "declared BLOB, not F32_BLOB(n)) table)");
  // A registration reads the declared type the same way: the odd column is refused,
  // never replaced, and a declared 0 is a dimension like any other.
  EXPECT_NE(db->register_model("plain", 4).error().as<errors::ModelNotRegistered>(), nullptr);
  // The table declares 0 and 4 is asked for, so 0 is reported as the expected dimension.
  EXPECT_EQ(dim_mismatch(db->register_model("zero", 4)).expected, 0u);
  // Reading judges the name as well: a malformed one is InvalidModelName, not ModelNotRegistered.
  EXPECT_EQ(db->declared_dimension("Bad").error().kind(), ErrorKind::InvalidModelName);
  ASSERT_OK(Database::close(std::move(db)));
}

}  // namespace
}  // namespace korvane
