// Archive sessions against forced engine failures, and the window boundaries of a
// windowed archive. A session that fails at any writing step, or at either commit,
// leaves the main file and the archive file holding exactly the rows they held before;
// the same session then succeeds on the same actor.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_session.h"
#include "archive/archive_windows.h"
#include "database.h"
#include "sql/connection.h"
#include "sql/fault_injection.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using korvane::testing::expect_ok;
using korvane::testing::kJan;
using korvane::testing::no_cadence;
using korvane::testing::TempDir;

constexpr std::string_view kClosedAt = "2024-01-01T06:00:00.000000Z";

// The identity of every row of each table that an archive-family session moves or
// repairs, sorted; a missing table reads as empty.
constexpr std::pair<std::string_view, std::string_view> kIdentities[] = {
    {"concepts", "id || '/' || recorded_at"},
    {"links", "source_id || target_id || edge_type || valid_from || recorded_at || branch_id"},
    {"links_current", "source_id || target_id || edge_type || valid_from || recorded_at"},
    {"transaction_log", "table_name || ':' || seq_id"},
    {"blobs", "sha256"},
    {"branches", "branch_id || '/' || created_at"},
    {"analytics_annotations", "concept_id || label"},
    {"archive_horizon", "cutoff"},
};

using Rows = std::map<std::string, std::set<std::string>>;  // table -> row identities

Rows fingerprint(const sql::Connection& conn) {
  Rows out;
  for (const auto& [table, identity] : kIdentities) {
    auto exists = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" +
                               std::string(table) + "'");
    if (!exists || !expect_ok(exists->step())) continue;
    auto rows =
        expect_ok(conn.prepare("SELECT " + std::string(identity) + " FROM " + std::string(table)));
    std::set<std::string>& into = out[std::string(table)];
    while (expect_ok(rows.step()))
      into.insert(rows.column_string(0));
  }
  return out;
}

struct Files {
  Rows hot, cold;
  friend bool operator==(const Files&, const Files&) = default;

  // The rows of `table` in either file; `doubled` collects those in both.
  std::set<std::string> either(const std::string& table, std::set<std::string>* doubled) const {
    std::set<std::string> out;
    const auto h = hot.find(table);
    const auto c = cold.find(table);
    if (h != hot.end()) out = h->second;
    if (c != cold.end()) {
      for (const std::string& row : c->second) {
        if (!out.insert(row).second && doubled) doubled->insert(table + ":" + row);
      }
    }
    return out;
  }
};

void PrintTo(const Files& f, std::ostream* os) {
  const std::pair<const char*, const Rows*> files[] = {{"hot", &f.hot}, {"cold", &f.cold}};
  for (const auto& [name, rows] : files) {
    for (const auto& [table, ids] : *rows) {
      *os << "\n" << name << "." << table << ":";
      for (const std::string& id : ids)
        *os << " " << id;
    }
  }
}

Files files(const Database& db) {
  Files out;
  auto read = db.TEST_with_reader([&](const sql::Connection& conn) -> Status {
    out.hot = fingerprint(conn);
    return {};
  });
  EXPECT_TRUE(read.has_value());
  if (std::filesystem::exists(db.archive_path())) {
    auto conn = expect_ok(
        sql::Connection::open(db.archive_path().string(), sql::Connection::Access::kReadOnly));
    out.cold = fingerprint(conn);
  }
  return out;
}

// What a committed session may change: where rows live, never which rows exist; but a
// branch archive logs itself, one row of the hot log that no fold reads.
void expect_moved_not_lost(const Files& before, const Files& after) {
  for (std::string table : {"concepts", "links", "transaction_log", "blobs"}) {
    std::set<std::string> doubled;
    std::set<std::string> now = after.either(table, &doubled);
    if (table == "transaction_log") {
      std::erase_if(now, [&](const std::string& row) {
        return row.starts_with("branches:") && !before.either(table, nullptr).contains(row);
      });
    }
    EXPECT_EQ(now, before.either(table, nullptr)) << table;
    EXPECT_TRUE(doubled.empty()) << *doubled.begin();
  }
}

ConceptUpsert node(std::string id, std::string branch = "main", bool retired = false) {
  ConceptUpsert c{.id = std::move(id), .title = "t", .valid_from = std::string(kJan)};
  if (branch != "main") c.branch = std::move(branch);
  if (retired) {
    c.retired = true;
    c.valid_to = std::string(kClosedAt);
  }
  return c;
}

// History for every kind of move: a superseded and a closed link row, a retired concept
// with an annotation, superseded log rows, an unreferenced blob, a side lineage, and one
// concept already in the archive file for rehydration.
std::unique_ptr<Database> seeded(const std::string& path) {
  auto db = expect_ok(Database::open_tuned(path, no_cadence()));
  for (std::string id : {"a", "b", "r"})
    expect_ok(db->upsert_concept(node(id)));
  expect_ok(db->upsert_concept(node("r", "main", true)));
  expect_ok(db->archive(kOpen));  // r leaves
  for (std::string id : {"c", "d"})
    expect_ok(db->upsert_concept(node(id)));
  expect_ok(db->assert_edge(EdgeAssertion{
      .source_id = "a", .target_id = "b", .edge_type = "rel", .valid_from = std::string(kJan)}));
  expect_ok(db->retire_edge("a", "b", "rel", std::string(kJan), std::string(kClosedAt)));
  EXPECT_TRUE(db->write_analytics_annotations({Annotation{"d", "l", "1"}}, {}).has_value());
  expect_ok(db->upsert_concept(node("d", "main", true)));
  const std::string bytes = "unreferenced";
  expect_ok(db->blob_put(std::as_bytes(std::span(bytes))));
  expect_ok(db->fork("side"));
  expect_ok(db->upsert_concept(node("s", "side")));
  expect_ok(db->assert_edge(EdgeAssertion{.source_id = "s",
                                          .target_id = "a",
                                          .edge_type = "rel",
                                          .valid_from = std::string(kJan),
                                          .branch = std::string("side")}));
  return db;
}

template <class T>
Status status_of(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

class ArchiveFaults : public ::testing::Test {
 protected:
  ~ArchiveFaults() override { sql::TEST_disarm_faults(); }
  TempDir dir_;
};

TEST_F(ArchiveFaults, AFailedSessionLeavesBothFilesAsTheyWere) {
  struct Case {
    const char* name;
    std::function<Status(Database&)> run;
    std::function<void(Database&)> prepare;  // after seeding, before the faults
  };
  // The archive file already records an earlier branch of the name, which a failed
  // archive of the new one must leave recorded.
  const auto reuse_side = [](Database& db) {
    expect_ok(db.archive_branch("side"));
    expect_ok(db.fork("side"));
    expect_ok(db.upsert_concept(node("s2", "side")));
  };
  const Case cases[] = {
      {"archive", [](Database& db) { return status_of(db.archive(kOpen)); }, nullptr},
      {"archive_branch", [](Database& db) { return status_of(db.archive_branch("side")); },
       nullptr},
      {"archive_branch_of_a_reused_name",
       [](Database& db) { return status_of(db.archive_branch("side")); }, reuse_side},
      {"rehydrate", [](Database& db) { return status_of(db.rehydrate({"r"})); }, nullptr},
  };
  for (const Case& c : cases) {
    for (sql::FaultSite site : {sql::FaultSite::Step, sql::FaultSite::Commit}) {
      const std::string path = dir_.file(std::string(c.name) + std::to_string(int(site)) + ".db");
      auto db = seeded(path);
      if (c.prepare) c.prepare(*db);
      const Files before = files(*db);
      bool succeeded = false;
      uint64_t n = 1;
      for (; n < 400 && !succeeded; ++n) {
        SCOPED_TRACE(std::string(c.name) + " fault at call " + std::to_string(n));
        sql::TEST_arm_fault({site, n, SQLITE_IOERR_WRITE, path, true});
        const Status outcome = c.run(*db);
        sql::TEST_disarm_faults();
        if (outcome) {
          // A fault may have hit a statement whose failure changes nothing (the detach
          // of a leftover attachment, the drop of a temp table): the session stands.
          succeeded = true;
          expect_moved_not_lost(before, files(*db));
        } else {
          ASSERT_EQ(files(*db), before) << outcome.error().message();
        }
      }
      EXPECT_TRUE(succeeded) << c.name;
      EXPECT_GT(n, 2u) << c.name << ": no fault reached the session";
      EXPECT_NE(files(*db), before);
      ASSERT_OK(Database::close(std::move(db)));
      // No marker was left behind: the file opens.
      auto reopened = Database::open_tuned(path, no_cadence());
      ASSERT_OK(reopened);
      ASSERT_OK(Database::close(std::move(*reopened)));
    }
  }
}

// ---- a session in steps (each one slice of one row) ----

// What a reader answers about the ledger: the state at a few instants, folded from both
// files.
using ReaderAnswers = std::vector<std::pair<std::set<std::string>, size_t>>;  // concepts, edges

ReaderAnswers answers(const Database& db, const std::vector<std::string>& instants) {
  ReaderAnswers out;
  for (const std::string& ts : instants) {
    auto state = expect_ok(db.reconstruct(ts));
    std::set<std::string> ids;
    for (const auto& [id, node] : state.concepts)
      ids.insert(id);
    out.emplace_back(std::move(ids), state.edges.size());
  }
  return out;
}

// The seeded history and two more edge keys of two rows each, asserted and retired.
std::unique_ptr<Database> seeded_with_keys(const std::string& path) {
  auto db = seeded(path);
  for (const auto& [source, target] : {std::pair{"a", "c"}, std::pair{"c", "a"}}) {
    expect_ok(db->assert_edge(EdgeAssertion{.source_id = source,
                                            .target_id = target,
                                            .edge_type = "rel",
                                            .valid_from = std::string(kJan)}));
    expect_ok(db->retire_edge(source, target, "rel", std::string(kJan), std::string(kClosedAt)));
  }
  return db;
}

class ArchiveSteps : public ::testing::Test {
 protected:
  ArchiveSteps() { TEST_limit_archive_steps(1); }
  ~ArchiveSteps() override {
    TEST_limit_archive_steps(0);
    sql::TEST_disarm_faults();
  }
  TempDir dir_;
};

// Between every two steps a reader finds each row in one file or both, links_current
// as links says, the same answers as before the session and no committed marker; and
// another handle's write commits there. The session's report and files are those of the
// same session in full steps.
TEST_F(ArchiveSteps, EveryStateBetweenTwoStepsIsAWholeLedger) {
  const std::string path = dir_.file("steps.db");
  auto db = seeded_with_keys(path);
  auto other = expect_ok(Database::open_tuned(path, no_cadence()));
  const std::vector<std::string> instants = {std::string(kClosedAt), std::string(kOpen)};
  const Files before = files(*db);
  const ReaderAnswers answered = answers(*db, instants);

  int between = 0;
  std::function<void()> arm = [&] {
    sql::TEST_arm_fault(
        {.site = sql::FaultSite::Step,
         .nth = 1,
         .result_code = 0,
         .path = path,
         .sql_prefix = "BEGIN IMMEDIATE",
         .hook = [&] {
           ++between;
           SCOPED_TRACE("before step " + std::to_string(between));
           const Files now = files(*db);
           for (std::string table : {"concepts", "links", "transaction_log", "blobs"}) {
             EXPECT_EQ(now.either(table, nullptr), before.either(table, nullptr)) << table;
           }
           EXPECT_EQ(expect_ok(db->audit_current()), 0u);
           EXPECT_EQ(answers(*db, instants), answered);
           EXPECT_TRUE(db->TEST_with_reader([](const sql::Connection& conn) -> Status {
                           auto marker =
                               expect_ok(conn.prepare("SELECT 1 FROM sqlite_master WHERE name = "
                                                      "'korvane_archive_session'"));
                           EXPECT_FALSE(expect_ok(marker.step()));
                           return {};
                         }).has_value());
           EXPECT_TRUE(other->kv_put("between", std::to_string(between)).has_value());
           arm();  // after the other handle's write, which takes the lock too
         }});
  };
  arm();
  auto stepped = db->archive(kOpen);
  sql::TEST_disarm_faults();
  ASSERT_OK(stepped);
  // The archive file's tables, then at least one copy and one delete step per phase that
  // had rows (links by key: three keys).
  EXPECT_GE(between, 10);
  EXPECT_EQ(expect_ok(db->kv_get("between")), std::to_string(between));
  expect_moved_not_lost(before, files(*db));

  TEST_limit_archive_steps(0);
  const std::string whole_path = dir_.file("whole.db");
  auto whole = seeded_with_keys(whole_path);
  auto in_full_steps = whole->archive(kOpen);
  ASSERT_OK(in_full_steps);
  EXPECT_EQ(stepped->links_archived, in_full_steps->links_archived);
  EXPECT_EQ(stepped->concepts_archived, in_full_steps->concepts_archived);
  EXPECT_EQ(stepped->log_entries_archived, in_full_steps->log_entries_archived);
  EXPECT_EQ(stepped->blobs_archived, in_full_steps->blobs_archived);
  EXPECT_EQ(stepped->blob_scan_bytes, in_full_steps->blob_scan_bytes);
  EXPECT_GT(stepped->links_archived, 4u);
  EXPECT_EQ(stepped->concepts_archived, 1u);
  const Files ours = files(*db);
  const Files theirs = files(*whole);
  for (std::string table : {"concepts", "links", "transaction_log", "blobs"}) {
    EXPECT_EQ(ours.hot.at(table).size(), theirs.hot.at(table).size()) << table;
    EXPECT_EQ(ours.cold.at(table).size(), theirs.cold.at(table).size()) << table;
  }
  ASSERT_OK(Database::close(std::move(whole)));
  ASSERT_OK(Database::close(std::move(other)));
  ASSERT_OK(Database::close(std::move(db)));
}

// A step that fails ends the session: what the delete steps before it moved stays moved,
// the copies of rows still in the store are taken back, the file opens, and the same
// call again finishes the work as one unfailed session would have.
TEST_F(ArchiveSteps, AFailedStepKeepsWhatTheStepsBeforeItMoved) {
  struct Case {
    const char* name;
    sql::FaultPlan plan;  // `path` filled in per case
    bool moved_before;    // delete steps committed before the failing one
  };
  const Case cases[] = {
      {"the second copy step of log rows",
       {sql::FaultSite::Step,
        2,
        SQLITE_IOERR_WRITE,
        {},
        false,
        "INSERT OR IGNORE INTO cold.transaction_log"},
       false},
      {"the second delete step of log rows",
       {sql::FaultSite::Step, 2, SQLITE_IOERR_WRITE, {}, false, "DELETE FROM main.transaction_log"},
       true},
      {"the horizon of the last step",
       {sql::FaultSite::Step, 1, SQLITE_IOERR_WRITE, {}, false, "INSERT INTO cold.archive_horizon"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".db");
    auto db = seeded_with_keys(path);
    const Files before = files(*db);
    sql::FaultPlan plan = c.plan;
    plan.path = path;
    sql::TEST_arm_fault(plan);
    auto failed = db->archive(kOpen);
    ASSERT_FALSE(failed.has_value()) << "the fault did not reach the session";
    EXPECT_EQ(sql::TEST_pending_faults(), 0u);
    const Files after = files(*db);
    for (std::string table : {"concepts", "links", "transaction_log", "blobs"}) {
      std::set<std::string> doubled;
      EXPECT_EQ(after.either(table, &doubled), before.either(table, nullptr)) << table;
      EXPECT_TRUE(doubled.empty()) << *doubled.begin();
    }
    EXPECT_EQ(after.hot.at("links") != before.hot.at("links"), c.moved_before);
    EXPECT_EQ(expect_ok(db->audit_current()), 0u);
    ASSERT_OK(Database::close(std::move(db)));
    auto reopened = expect_ok(Database::open_tuned(path, no_cadence()));  // no marker left
    ASSERT_OK(reopened->archive(kOpen));
    const Files finished = files(*reopened);
    expect_moved_not_lost(before, finished);
    EXPECT_TRUE(finished.hot.at("links").size() < before.hot.at("links").size());
    EXPECT_TRUE(finished.hot.at("concepts").count("d/" + std::string()) == 0);
    ASSERT_OK(Database::close(std::move(reopened)));
  }
}

TEST(ArchiveWindows, Boundaries) {
  const Duration hour = Duration::from_secs(3600);
  struct Case {
    const char* name;
    std::optional<std::string_view> oldest;
    std::string_view cutoff;
    Duration window;
    std::vector<std::string> expected;  // empty: refused with ArchiveWindow
  };
  const Case cases[] = {
      {"nothing before the cutoff",
       std::nullopt,
       "2024-01-01T03:00:00.000000Z",
       Duration{},
       {"2024-01-01T03:00:00.000000Z"}},
      {"exactly three windows",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T03:00:00.000000Z",
       hour,
       {"2024-01-01T01:00:00.000000Z", "2024-01-01T02:00:00.000000Z",
        "2024-01-01T03:00:00.000000Z"}},
      {"a remainder adds a window",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T02:00:00.000001Z",
       hour,
       {"2024-01-01T01:00:00.000000Z", "2024-01-01T02:00:00.000000Z",
        "2024-01-01T02:00:00.000001Z"}},
      {"a window longer than the span",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T00:30:00.000000Z",
       hour,
       {"2024-01-01T00:30:00.000000Z"}},
      {"sub-microsecond parts are truncated",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T00:00:00.000002Z",
       Duration{0, 1500},
       {"2024-01-01T00:00:00.000001Z", "2024-01-01T00:00:00.000002Z"}},
      {"a zero window",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T00:00:01.000000Z",
       Duration{},
       {}},
      {"4097 sessions",
       "2024-01-01T00:00:00.000000Z",
       "2024-01-01T01:08:17.000000Z",
       Duration::from_secs(1),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = archive_window_boundaries(c.oldest, c.cutoff, c.window);
    if (c.expected.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ErrorKind::ArchiveWindow) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.expected);
    }
  }
  auto limit = archive_window_boundaries("2024-01-01T00:00:00.000000Z",
                                         "2024-01-01T01:08:16.000000Z", Duration::from_secs(1));
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->size(), kMaxArchiveSessions);
  auto refused = archive_window_boundaries("2024-01-01T00:00:00.000000Z",
                                           "2024-01-02T00:00:00.000000Z", Duration::from_secs(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "archive window 1s is unusable: a span of 86400s would need 86400 sessions (limit "
            "4096); widen the window");
}

}  // namespace
}  // namespace korvane
