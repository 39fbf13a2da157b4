// Lineage resolution: classification and ancestry over branch rows, and resolution
// against a real ledger file.
#include "branch/lineage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// Fixed-width UTC text, so the three values sort as strings in the same order as in time: kT0,
// then kT1, then kT2. The earliest-cutoff cases below depend on that order; keep it if the values
// change.
constexpr const char* kT1 = "2024-01-01T00:00:10.000000Z";
constexpr const char* kT2 = "2024-01-01T00:00:20.000000Z";
constexpr const char* kT0 = "2024-01-01T00:00:05.000000Z";

// The empty braces leave the parent and the fork time as absent optionals, not empty strings,
// which is how a root row looks when loaded from a ledger.
BranchRow trunk(std::string name = "main") {
  return BranchRow{std::move(name), {}, {}};
}
BranchRow fork(std::string name, std::string parent, std::string at) {
  return BranchRow{std::move(name), std::move(parent), std::move(at)};
}

const std::vector<BranchRow> kFresh = {trunk()};
const std::vector<BranchRow> kOneFork = {trunk(), fork("a", "main", kT1)};
// A chain b -> a -> main in which each fork is later than its parent's, so the cutoffs already get
// earlier on the way to the root.
const std::vector<BranchRow> kTwoLevels = {trunk(), fork("a", "main", kT1), fork("b", "a", kT2)};

// Folds success and failure into one string so that a table column can expect either. Any other
// error gets the "error: " prefix, which no expected value has, so it fails the comparison with
// its message visible.
std::string render(const Result<LineageKind>& kind) {
  if (kind) return std::string(lineage_kind_name(*kind));
  const auto* unknown = kind.error().as<errors::UnknownBranch>();
  if (unknown == nullptr) return "error: " + kind.error().message();
  return "UnknownBranch(" + unknown->branch + ")";
}

TEST(ClassifyBranch, KindsAndUnknownNames) {
  struct Case {
    const char* name;
    const std::vector<BranchRow>* rows;
    // Strings rather than C strings because one case holds a NUL byte. Its explicit lengths keep
    // that byte: 2 for the name, and 14 + 2 + 1 = 17 for the rendered error.
    std::string branch;
    std::string expected;
  };
  const std::vector<BranchRow> none;
  const Case cases[] = {
      {"fresh main", &kFresh, "main", "Unforked"},
      {"fresh other", &kFresh, "a", "UnknownBranch(a)"},
      {"forked main", &kOneFork, "main", "Trunk"},
      {"forked branch", &kOneFork, "a", "Branch"},
      {"second level", &kTwoLevels, "b", "Branch"},
      {"case differs", &kOneFork, "Main", "UnknownBranch(Main)"},
      {"trailing byte", &kOneFork, std::string("a\0", 2), std::string("UnknownBranch(a\0)", 17)},
      {"no rows", &none, "main", "UnknownBranch(main)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(classify_branch(*c.rows, c.branch)), c.expected) << c.name;
  }
}

// The batch rules pinned here: a single branch makes the whole batch Branch whatever the order,
// and the first unknown name in list order is the one reported, so main, x, y gives x. An unknown
// name still fails after a branch was found, so the scan may not stop early. An empty list is
// Unforked even with no rows, where naming main would be an error.
TEST(ClassifyBranches, OneKindForABatch) {
  struct Case {
    const char* name;
    const std::vector<BranchRow>* rows;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<BranchRow> none;
  const Case cases[] = {
      {"empty list, forked ledger", &kOneFork, {}, "Unforked"},
      {"empty list, no rows", &none, {}, "Unforked"},
      {"trunk twice", &kOneFork, {"main", "main"}, "Trunk"},
      {"trunk and branch", &kOneFork, {"main", "a"}, "Branch"},
      {"branch and trunk", &kOneFork, {"a", "main"}, "Branch"},
      {"second and third unknown", &kOneFork, {"main", "x", "y"}, "UnknownBranch(x)"},
      {"unknown after a branch", &kTwoLevels, {"b", "zz"}, "UnknownBranch(zz)"},
      {"no rows", &none, {"main", "a"}, "UnknownBranch(main)"},
      {"one row", &kFresh, {"main"}, "Unforked"},
      {"one row, unknown second", &kFresh, {"main", "a"}, "UnknownBranch(a)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(classify_branches(*c.rows, c.names)), c.expected) << c.name;
  }
}

// Writes each entry as (id,distance,cutoff), with "-" for no cutoff, in the order given, so a
// comparison also checks the order of the walk.
std::string render(const std::vector<AncestryEntry>& entries) {
  std::string out;
  for (const AncestryEntry& e : entries) {
    if (!out.empty()) out += " ";
    out += "(" + e.branch_id + "," + std::to_string(e.dist) + "," + e.cutoff.value_or("-") + ")";
  }
  return out;
}

// A name without a row is no error here: it yields itself at distance 0, and a missing parent is
// still listed before the walk ends. In the cycle case two rows allow three entries, x, y, x; the
// last keeps t1 because the minimum of t1 and t2 is t1.
TEST(ComputeAncestry, WalksToTheRootWithTheEarliestCutoff) {
  struct Case {
    const char* name;
    std::vector<BranchRow> rows;
    std::string branch;
    std::string expected;
  };
  // Copied into strings because a literal plus a const char* does not compile.
  const std::string t0 = kT0, t1 = kT1, t2 = kT2;
  const Case cases[] = {
      {"trunk", kOneFork, "main", "(main,0,-)"},
      {"one fork", kOneFork, "a", "(a,0,-) (main,1," + t1 + ")"},
      {"two levels", kTwoLevels, "b", "(b,0,-) (a,1," + t2 + ") (main,2," + t1 + ")"},
      // A child cut before its parent was (the writer refuses it; the walk must still
      // bound every ancestor by the earliest cut on the way down).
      {"earlier child cut",
       {trunk(), fork("a", "main", t1), fork("b", "a", t0)},
       "b",
       "(b,0,-) (a,1," + t0 + ") (main,2," + t0 + ")"},
      {"equal cuts",
       {trunk(), fork("a", "main", t1), fork("b", "a", t1)},
       "b",
       "(b,0,-) (a,1," + t1 + ") (main,2," + t1 + ")"},
      {"name not in rows", kTwoLevels, "zz", "(zz,0,-)"},
      {"no rows", {}, "main", "(main,0,-)"},
      {"parent missing", {trunk(), fork("a", "gone", t1)}, "a", "(a,0,-) (gone,1," + t1 + ")"},
      {"cycle stops after rows + 1",
       {fork("x", "y", t1), fork("y", "x", t2)},
       "x",
       "(x,0,-) (y,1," + t1 + ") (x,2," + t1 + ")"},
      {"self parent", {fork("x", "x", t1)}, "x", "(x,0,-) (x,1," + t1 + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(compute_ancestry(c.rows, c.branch)), c.expected) << c.name;
  }
}

void exec(const sql::Connection& conn, const std::string& text) {
  auto status = conn.execute(text);
  // A fatal assertion returns only from this helper, so the calling test carries on after a failed
  // statement.
  ASSERT_TRUE(status.has_value()) << text << ": " << status.error().message();
}

TEST(ResolveLineage, AgainstALedgerFile) {
  TempDir dir;
  // Declared after dir, so the connection is destroyed before the directory object that holds its
  // file.
  sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));

  // Fresh store: only the trunk.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"main"}}) {
    // An absent name resolves like an explicit "main".
    auto lineage = resolve_lineage(conn, name);
    ASSERT_OK(lineage);
    EXPECT_EQ(lineage->kind, LineageKind::Unforked) << name.value_or("(absent)");
    EXPECT_TRUE(lineage->ancestors.empty());
  }
  auto unknown = resolve_lineage(conn, "a");
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(unknown.error().as<errors::UnknownBranch>(), nullptr) << unknown.error().message();
  EXPECT_EQ(unknown.error().as<errors::UnknownBranch>()->branch, "a");

  // Only the fork is inserted, as the ledger already holds its main row. This one row turns main
  // from Unforked into Trunk and makes "a", unknown a moment ago on the same connection,
  // resolvable.
  exec(conn, std::string("INSERT INTO branches (branch_id, parent_id, forked_at, created_at) "
                         "VALUES ('a', 'main', '") +
                 kT1 + "', '" + kT1 + "')");

  auto rows = load_branch_rows(conn);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Matches rows by id, so the test does not depend on the order in which they are loaded.
  for (const BranchRow& row : *rows) {
    if (row.branch_id == "main") {
      EXPECT_FALSE(row.parent_id.has_value());
      EXPECT_FALSE(row.forked_at.has_value());
    } else {
      EXPECT_EQ(row, fork("a", "main", kT1));
    }
  }

  auto main_lineage = resolve_lineage(conn, std::nullopt);
  ASSERT_OK(main_lineage);
  EXPECT_EQ(main_lineage->kind, LineageKind::Trunk);
  // compute_ancestry would give main a single entry for itself, but a resolved trunk carries no
  // ancestors. A resolved branch, below, does list itself first.
  EXPECT_TRUE(main_lineage->ancestors.empty());

  auto a = resolve_lineage(conn, "a");
  ASSERT_OK(a);
  EXPECT_EQ(a->kind, LineageKind::Branch);
  EXPECT_EQ(render(a->ancestors), std::string("(a,0,-) (main,1,") + kT1 + ")");

  auto wrong_case = resolve_lineage(conn, "Main");
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().kind(), ErrorKind::UnknownBranch);
}

TEST(ResolveLineage, UnreadableBranchesIsEngine) {
  TempDir dir;
  auto conn = sql::open_connection(dir.file("empty.db"), sql::Connection::Access::kReadWriteCreate);
  ASSERT_OK(conn);
  // This file was not set up through open_ledger, so reading the branches fails. That must surface
  // as an Engine error and not pass for an empty row list, which classification would report as
  // UnknownBranch(main).
  auto lineage = resolve_lineage(*conn, std::nullopt);
  ASSERT_FALSE(lineage.has_value());
  EXPECT_EQ(lineage.error().kind(), ErrorKind::Engine) << lineage.error().message();
}

}  // namespace
}  // namespace korvane
