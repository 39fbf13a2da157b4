// Lineage-aware SQL: the exact texts and placeholder numbering of the builders, and
// what each lineage sees when the statements run against a forked ledger.
#include "branch/lineage_sql.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "branch/lineage.h"
#include "ledger/link_sql.h"
#include "sql/connection.h"
#include "sql/statement.h"
#include "support/test_support.h"
#include "temporal/log_sql.h"
#include "util/timestamp.h"

namespace korvane {
namespace {

using testing::TempDir;

// The shape each ancestry must have: the branch itself first, at distance 0 with no cutoff, then
// its ancestors outward, each with the last instant of theirs that stays visible. The stamp is
// second 10, the instant at which the ledger further down forks `a` from `main`. In the branch
// texts an entry takes three placeholders, so this list takes six.
const std::vector<AncestryEntry> kTwoEntries = {{"a", 0, std::nullopt},
                                                {"main", 1, "2024-01-01T00:00:10.000000Z"}};
// `main` carries second 10 although `b` was cut from `a` at second 15: an ancestor is cut at the
// earlier of the forks on the way down, so `b` must not see what `main` wrote between seconds 10
// and 15, which `a` never saw.
const std::vector<AncestryEntry> kThreeEntries = {{"b", 0, std::nullopt},
                                                  {"a", 1, "2024-01-01T00:00:15.000000Z"},
                                                  {"main", 2, "2024-01-01T00:00:10.000000Z"}};

// Unforked and trunk lineages read `links_current` directly, with no CTE in front. The whole text
// is compared, so a moved blank fails as surely as a changed placeholder.
TEST(LineageSqlText, StatementsWithoutCtes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The ancestry argument is filled for one statement of each kind and empty for the other, since
  // neither kind may let it into the text. Unforked needs no branch filter and refers to ?5 just
  // to name the writer. Trunk filters on ?5, and the unary plus in `+l.branch_id` keeps SQLite
  // from using that term to choose an index, so dropping it could change the query plan without
  // changing a result.
  const Case cases[] = {
      {"unforked retire copy", retire_copy_sql(LineageKind::Unforked, kTwoEntries),
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
       "properties, recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, "
       "?7, ?5 FROM links_current l WHERE l.valid_from = ?4 AND l.source_id = ?1 AND "
       "l.target_id = ?2 AND l.edge_type = ?3"},
      {"trunk retire copy", retire_copy_sql(LineageKind::Trunk, {}),
       "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
       "properties, recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, "
       "?7, ?5 FROM links_current l WHERE l.valid_from = ?4 AND +l.branch_id = ?5 AND "
       "l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3"},
      {"unforked probe", overlap_probe_sql(LineageKind::Unforked, {}),
       "SELECT l.valid_from, l.valid_to FROM links_current l WHERE l.valid_from <> ?4 AND "
       "l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3"},
      {"trunk probe", overlap_probe_sql(LineageKind::Trunk, kTwoEntries),
       "SELECT l.valid_from, l.valid_to FROM links_current l WHERE l.valid_from <> ?4 AND "
       "+l.branch_id = ?5 AND l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, c.expected) << c.name;
}

// The branch form rebuilds what the writer sees before it copies. `churned` takes ancestor rows
// rewritten after their cutoff and fetches the last log payload recorded up to it; `links_cut`
// joins those to the rows that need no repair; `visible` keeps the row of the smallest `dist` for
// each key. With a cutoff of s10, a row first written at s1 and closed at s11 comes back as it was
// at s1, while one first written at s12 has no payload and drops out.
TEST(LineageSqlText, BranchRetireCopyLayout) {
  const std::string expected =
      R"sql(WITH RECURSIVE lineage(branch_id, dist, cutoff) AS (VALUES (?8, ?9, ?10), (?11, ?12, ?13)),
churned(payload, branch_id) AS MATERIALIZED (
    SELECT (
               SELECT newest.payload FROM transaction_log newest
               WHERE newest.table_name = 'links'
                 AND newest.entity_id = lc.source_id || '|' || lc.target_id || '|' ||
                                        lc.edge_type || '|' || lc.valid_from
                 AND newest.branch_id = lc.branch_id
                 AND newest.recorded_at <= g.cutoff
               ORDER BY newest.seq_id DESC LIMIT 1
           ),
           lc.branch_id
    FROM links_current lc
    CROSS JOIN lineage g ON g.branch_id = lc.branch_id
    WHERE lc.source_id = ?1 AND lc.target_id = ?2 AND lc.edge_type = ?3 AND g.cutoff IS NOT NULL AND lc.recorded_at > g.cutoff
),
links_cut(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id) AS (
    SELECT lc.source_id, lc.target_id, lc.edge_type, lc.valid_from, lc.valid_to,
           lc.weight, lc.properties, lc.branch_id
    FROM links_current lc
    CROSS JOIN lineage g ON g.branch_id = lc.branch_id
    WHERE lc.source_id = ?1 AND lc.target_id = ?2 AND lc.edge_type = ?3 AND (g.cutoff IS NULL OR lc.recorded_at <= g.cutoff)
    UNION ALL
    SELECT korvane_json_member(payload, 'source_id'),
           korvane_json_member(payload, 'target_id'),
           korvane_json_member(payload, 'edge_type'),
           korvane_json_member(payload, 'valid_from'),
           korvane_json_member(payload, 'valid_to'),
           CAST(korvane_json_member(payload, 'weight') AS REAL),
           json_extract(payload, '$.properties'),
           branch_id
    FROM churned
    WHERE payload IS NOT NULL
),
visible(source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id) AS (
    SELECT source_id, target_id, edge_type, valid_from, valid_to, weight, properties, branch_id FROM (
        SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, l.weight,
               l.properties, l.branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY l.source_id, l.target_id, l.edge_type, l.valid_from
                   ORDER BY g.dist
               ) AS rn
        FROM links_cut l
        JOIN lineage g ON g.branch_id = l.branch_id
    ) WHERE rn = 1
)
INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, properties, recorded_at, branch_id) SELECT ?1, ?2, ?3, ?4, ?6, l.weight, l.properties, ?7, ?5 FROM visible l WHERE l.valid_from = ?4)sql";
  // Seven fixed placeholders come first, so the two entries must occupy ?8 to ?13. The key filter
  // on ?1 to ?3 stands inside both reads of `links_current`, which is why the final SELECT has
  // just `valid_from` left to test.
  EXPECT_EQ(retire_copy_sql(LineageKind::Branch, kTwoEntries), expected);
}

// Values are bound by position, so a builder that starts its lineage one number off would bind a
// distance as a branch name. These cases pin where each list starts and where the numbering ends.
TEST(LineageSqlText, PlaceholderNumbering) {
  struct Case {
    const char* name;
    std::string text;
    std::string values_list;  // the lineage CTE the text must carry
    std::string absent;       // a placeholder one past the last
  };
  // The last number is the count of fixed parameters plus three for each entry. Retire copy: 7 + 9
  // = 16. Probe: 5 + 9 = 14. Diff: 2 fixed, then 6 for the first lineage and 9 for the second,
  // which is 17, with the second list starting at ?9, right after the first one ends at ?8.
  const Case cases[] = {
      {"retire copy, three entries", retire_copy_sql(LineageKind::Branch, kThreeEntries),
       "lineage(branch_id, dist, cutoff) AS (VALUES (?8, ?9, ?10), (?11, ?12, ?13), (?14, ?15, "
       "?16))",
       "?17"},
      {"probe, three entries", overlap_probe_sql(LineageKind::Branch, kThreeEntries),
       "lineage(branch_id, dist, cutoff) AS (VALUES (?6, ?7, ?8), (?9, ?10, ?11), (?12, ?13, ?14))",
       "?15"},
      {"diff, a of two", diff_sql(kTwoEntries, kThreeEntries),
       "lineage_a(branch_id, dist, cutoff) AS (VALUES (?3, ?4, ?5), (?6, ?7, ?8))", "?18"},
      {"diff, b of three", diff_sql(kTwoEntries, kThreeEntries),
       "lineage_b(branch_id, dist, cutoff) AS (VALUES (?9, ?10, ?11), (?12, ?13, ?14), (?15, "
       "?16, ?17))",
       "?18"},
  };
  for (const Case& c : cases) {
    // The expected list includes its closing parentheses, so a text with one entry too many does
    // not match either.
    EXPECT_NE(c.text.find(c.values_list), std::string::npos) << c.name;
    EXPECT_EQ(c.text.find(c.absent), std::string::npos) << c.name;
  }
  // The arguments are the number of entries, the first placeholder and the suffix. The suffix is
  // joined to the name `lineage`, which lets a statement such as the diff carry two lineages side
  // by side.
  EXPECT_EQ(lineage_values_cte(1, 4, "_q"),
            "lineage_q(branch_id, dist, cutoff) AS (VALUES (?4, ?5, ?6))");

  // The values come out flat, in the order of the VALUES triples: name, distance, cutoff. A
  // missing cutoff must become SQL NULL, because the texts test `cutoff IS NULL` to mean that the
  // branch is read without a cut.
  const std::vector<sql::Value> expected = {
      std::string("b"),    int64_t{0}, sql::Null{},
      std::string("a"),    int64_t{1}, std::string("2024-01-01T00:00:15.000000Z"),
      std::string("main"), int64_t{2}, std::string("2024-01-01T00:00:10.000000Z")};
  EXPECT_EQ(lineage_params(kThreeEntries), expected);
}

// A recorded read folds the log instead of reading `links_current`. This test pins how that
// relation is assembled for each kind, and the current read of an unforked store as the contrast.
TEST(LineageSqlText, RelationsAtARecordedInstant) {
  // The kinds get one and the same request, so differences between the texts come from the kind
  // alone. The four parameter numbers are all different, so two swapped ones show up in the text.
  auto request = [](LineageKind kind) {
    return LineageSqlRequest{.kind = kind,
                             .ancestry = kTwoEntries,
                             .suffix = "_x",
                             .recorded_param = 4,
                             .seq_bound_param = 3,
                             .key_params = std::nullopt,
                             .branch_param = 2,
                             .first_lineage_param = 5};
  };
  // The predicate is empty because the trunk's filter, `branch_id = ?2`, already sits inside the
  // fold. The ancestry in the request leaves no trace here.
  const LineageRelation trunk = lineage_relation_sql(request(LineageKind::Trunk));
  EXPECT_EQ(trunk.relation, "links_at_tx_x");
  EXPECT_EQ(trunk.predicate, "");
  // `link_entities_x` visits each distinct entity once by asking for the smallest id above the
  // previous one, instead of scanning every log row. Past the last id MIN yields NULL; that row
  // ends the recursion and joins to nothing, since a comparison with NULL is not true. For each
  // entity the newest `seq_id` within both bounds is then the version that counts.
  EXPECT_EQ(with_prefix(trunk),
            R"sql(WITH RECURSIVE link_entities_x(entity_id) AS (
    SELECT MIN(entity_id) FROM transaction_log WHERE table_name = 'links'
    UNION ALL
    SELECT (
        SELECT MIN(above.entity_id) FROM transaction_log above
        WHERE above.table_name = 'links' AND above.entity_id > e.entity_id
    )
    FROM link_entities_x e WHERE e.entity_id IS NOT NULL
),
links_at_tx_x(source_id, target_id, edge_type, valid_from, valid_to, weight, branch_id) AS MATERIALIZED (
    SELECT korvane_json_member(payload, 'source_id'),
           korvane_json_member(payload, 'target_id'),
           korvane_json_member(payload, 'edge_type'),
           korvane_json_member(payload, 'valid_from'),
           korvane_json_member(payload, 'valid_to'),
           CAST(korvane_json_member(payload, 'weight') AS REAL),
           transaction_log.branch_id
    FROM link_entities_x e
    CROSS JOIN transaction_log ON transaction_log.seq_id = (
        SELECT newest.seq_id FROM transaction_log newest
        WHERE newest.table_name = 'links'
          AND newest.entity_id = e.entity_id
          AND newest.branch_id = ?2
          AND newest.seq_id <= ?3
          AND newest.recorded_at <= ?4
        ORDER BY newest.seq_id DESC LIMIT 1
    )
)
)sql");

  // With no fork the branch is not a parameter: the fold pairs each entity with the rows of
  // `branches`, so the inner lookup still has an equality on `branch_id` although ?2 goes unused.
  const LineageRelation unforked = lineage_relation_sql(request(LineageKind::Unforked));
  ASSERT_EQ(unforked.ctes.size(), 2u);
  EXPECT_EQ(unforked.relation, "links_at_tx_x");
  EXPECT_EQ(unforked.predicate, "");
  EXPECT_NE(unforked.ctes[1].find("    FROM link_entities_x e\n"
                                  "    CROSS JOIN branches g\n"),
            std::string::npos);
  EXPECT_NE(unforked.ctes[1].find("          AND newest.branch_id = g.branch_id\n"
                                  "          AND newest.seq_id <= ?3\n"
                                  "          AND newest.recorded_at <= ?4\n"),
            std::string::npos);

  // A branch needs four steps, checked here by position: the lineage values, the entity walk, the
  // fold, and the choice of the visible row.
  const LineageRelation branch = lineage_relation_sql(request(LineageKind::Branch));
  ASSERT_EQ(branch.ctes.size(), 4u);
  EXPECT_EQ(branch.ctes[0],
            "lineage_x(branch_id, dist, cutoff) AS (VALUES (?5, ?6, ?7), (?8, ?9, ?10))");
  EXPECT_EQ(branch.ctes[1].rfind("link_entities_x(entity_id) AS (", 0), 0u);
  // Two time limits hold at once, the requested instant ?4 and the ancestor's own cutoff, so the
  // earlier one decides. Read at s40, an ancestor cut at s10 still shows its state at s10; read at
  // s5, it shows s5. Without the cutoff term a late read would leak the parent's writes made after
  // the fork.
  EXPECT_NE(
      branch.ctes[2].find("    FROM link_entities_x e\n"
                          "    CROSS JOIN lineage_x g\n"
                          "    CROSS JOIN transaction_log ON transaction_log.seq_id = (\n"
                          "        SELECT newest.seq_id FROM transaction_log newest\n"
                          "        WHERE newest.table_name = 'links'\n"
                          "          AND newest.entity_id = e.entity_id\n"
                          "          AND newest.branch_id = g.branch_id\n"
                          "          AND newest.seq_id <= ?3\n"
                          "          AND newest.recorded_at <= ?4\n"
                          "          AND (g.cutoff IS NULL OR newest.recorded_at <= g.cutoff)\n"),
      std::string::npos);
  EXPECT_NE(branch.ctes[3].find("FROM links_at_tx_x l"), std::string::npos);
  EXPECT_EQ(branch.relation, "visible_x");
  EXPECT_EQ(branch.predicate, "");

  // Without a recorded instant an unforked store needs no CTE at all, and the prefix must then be
  // empty: a lone WITH in front of the SELECT would not parse.
  const LineageRelation current =
      lineage_relation_sql(LineageSqlRequest{.kind = LineageKind::Unforked,
                                             .ancestry = {},
                                             .suffix = "",
                                             .recorded_param = std::nullopt,
                                             .key_params = std::nullopt,
                                             .branch_param = 1,
                                             .first_lineage_param = 3});
  EXPECT_TRUE(current.ctes.empty());
  EXPECT_EQ(with_prefix(current), "");
  EXPECT_EQ(current.relation, "links_current");
  EXPECT_EQ(current.predicate, "");
}

// ---------------------------------------------------------------------------------
// A small forked ledger. Stamps are seconds of 2024-01-01; valid times are years.
//
//   s1  main  x>y knows [2020, open) w1 {"since":2020}
//   s2  main  x>z knows [2020, open) w1
//   s3  main  y>z likes [2020, open) w0.5
//   s4  main  y>z likes [2020, open) w0.6          (restated before any fork)
//   s10 fork a from main
//   s11 main  x>y knows [2020, 2023)               (closed after a's cut)
//   s12 main  z>x knows [2021, open) w1
//   s13 a     x>z knows [2020, open) w2
//   s14 a     y>x knows [2020, open) w1
//   s15 fork b from a
//   s16 a     y>x knows [2020, 2023)               (closed after b's cut)
//   s17 main  y>z likes [2020, open) w0.7
//   s18 b     z>y knows [2020, open) w1

std::string at(int second) {
  // Seconds are padded to two digits because stamps are compared as text: s9 must sort before s10.
  // Values from 0 to 59 keep the fixed width.
  char text[32];
  std::snprintf(text, sizeof text, "2024-01-01T00:00:%02d.000000Z", second);
  return text;
}
// A four-digit year is expected: `cell` turns the instant back into the year by keeping its first
// four characters.
std::string year(int y) {
  return std::to_string(y) + "-01-01T00:00:00.000000Z";
}

// ?1 the branch name, ?2 the recorded instant, ?3 the log's seq_id bound at it, lineage
// values from ?4.
constexpr int kBranchParam = 1;
constexpr int kRecordedParam = 2;
constexpr int kSeqBoundParam = 3;
// The lineage values follow the three fixed ones without a gap. Adding a fixed parameter means
// raising this number and extending the `values` list in `view` together.
constexpr int kFirstLineageParam = 4;

// A ledger filled by plain SQL, so each test sets the stamps and their order itself and can
// produce states that a running clock would not. The helpers write to `concepts`, `branches` and
// `links`, while the reads under test go to `links_current` and `transaction_log`. The statements
// are run as the builders return them, and rows are rendered as short strings to keep the
// expectations readable.
class Ledger {
 public:
  // The three concepts are stamped s0, before the first link of any test.
  Ledger() : conn_(testing::open_ledger(dir_.file("ledger.db"))) {
    for (const char* id : {"x", "y", "z"}) {
      run("INSERT INTO concepts (id, title, valid_from, recorded_at) VALUES (?1, ?1, ?2, ?3)",
          {std::string(id), year(2020), at(0)});
    }
  }

  const sql::Connection& conn() const { return conn_; }

  // Restating or closing an interval is another insert with the same key and branch, not an
  // update: s11 closes x>y by repeating it with an end of 2023. An absent `to` is stored as
  // `kOpen`, not as NULL. The stamp is taken as given, even when it is older than one already
  // stored.
  void link(std::string_view branch, int second, std::string_view source, std::string_view target,
            std::string_view type, int from, std::optional<int> to, double weight,
            std::string_view properties = "{}") {
    run("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
        "properties, recorded_at, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {std::string(source), std::string(target), std::string(type), year(from),
         to ? year(*to) : std::string(kOpen), weight, std::string(properties), at(second),
         std::string(branch)});
  }

  // One stamp serves as both `forked_at` and `created_at`. The first call also changes how `main`
  // is read, from unforked to trunk, so a test of the unforked kind must not fork.
  void fork(std::string_view branch, std::string_view parent, int second) {
    run("INSERT INTO branches (branch_id, parent_id, forked_at, created_at) VALUES (?1, ?2, ?3, "
        "?3)",
        {std::string(branch), std::string(parent), at(second)});
  }

  // s3 and s4 write the same key, so the current view shows weight 0.6 while the log still holds
  // 0.5 for a read at s3.
  void seed_main() {
    link("main", 1, "x", "y", "knows", 2020, std::nullopt, 1.0, R"({"since":2020})");
    link("main", 2, "x", "z", "knows", 2020, std::nullopt, 1.0);
    link("main", 3, "y", "z", "likes", 2020, std::nullopt, 0.5);
    link("main", 4, "y", "z", "likes", 2020, std::nullopt, 0.6);
  }

  // The order of the calls is the order of the stamps. Each fork is followed by a change to
  // something its child inherited: s11 closes a row that `a` saw at s10, and s16 closes one that
  // `b` saw at s15. Moving either write before its fork would leave the cut untested.
  void seed_forked() {
    seed_main();
    fork("a", "main", 10);
    link("main", 11, "x", "y", "knows", 2020, 2023, 1.0, R"({"since":2020})");
    link("main", 12, "z", "x", "knows", 2021, std::nullopt, 1.0);
    link("a", 13, "x", "z", "knows", 2020, std::nullopt, 2.0);
    link("a", 14, "y", "x", "knows", 2020, std::nullopt, 1.0);
    fork("b", "a", 15);
    link("a", 16, "y", "x", "knows", 2020, 2023, 1.0);
    link("main", 17, "y", "z", "likes", 2020, std::nullopt, 0.7);
    link("b", 18, "z", "y", "knows", 2020, std::nullopt, 1.0);
  }

  // The kind depends on the branch rows present at the moment of the call, so it is resolved anew
  // for each read instead of being kept across a fork.
  Lineage lineage(std::string_view branch) const {
    return testing::expect_ok(resolve_lineage(conn_, branch));
  }
  // This goes straight from the branch rows to the entries, with no kind involved. The tests use
  // it to hand a full ancestry even to builders whose kind ignores it.
  std::vector<AncestryEntry> ancestry(std::string_view branch) const {
    return compute_ancestry(testing::expect_ok(load_branch_rows(conn_)), branch);
  }

  // Runs `text` with `values` bound from ?1 and renders each row's columns joined by
  // blanks: instants as years ("open" for the open end), reals as %g. Every kind is
  // handed the same values, so those past the text's last placeholder are dropped.
  std::vector<std::string> rows(const std::string& text, const std::vector<sql::Value>& values) {
    auto stmt = testing::expect_ok(conn_.prepare(text));
    testing::expect_ok(stmt.bind_all_dropping_surplus(values, 1));
    std::vector<std::string> out;
    while (testing::expect_ok(stmt.step())) {
      std::string row;
      for (int i = 0; i < stmt.column_count(); ++i) {
        if (i > 0) row += " ";
        row += cell(stmt, i);
      }
      out.push_back(row);
    }
    return out;
  }

  // What `branch` sees, current or at a recorded instant, through lineage_relation_sql;
  // a recorded read seeks the log from the seq_id bound unless `bounded` is false.
  std::vector<std::string> view(std::string_view branch, std::optional<int> recorded,
                                std::string_view extra_where = "", bool bounded = true) {
    const Lineage seen = lineage(branch);
    // A current read has no instant to bound, so it gets no bound whatever `bounded` says.
    const bool with_bound = recorded && bounded;
    const LineageRelation rel = lineage_relation_sql(LineageSqlRequest{
        .kind = seen.kind,
        .ancestry = seen.ancestors,
        .suffix = "",
        .recorded_param = recorded ? std::optional<int>(kRecordedParam) : std::nullopt,
        .seq_bound_param = with_bound ? std::optional<int>(kSeqBoundParam) : std::nullopt,
        .key_params = std::nullopt,
        .branch_param = kBranchParam,
        .first_lineage_param = kFirstLineageParam,
    });
    // The query starts from `WHERE 1=1` so that the predicate and `extra_where` can each be empty.
    // A filter passed in must therefore begin with " AND". The fixed order by key makes the rows
    // comparable with a literal list.
    std::string text = with_prefix(rel);
    text +=
        "SELECT l.source_id || '>' || l.target_id, l.edge_type, l.valid_from, l.valid_to, "
        "l.weight, '@' || l.branch_id FROM " +
        rel.relation + " l WHERE 1=1" + rel.predicate;
    text.append(extra_where);
    text += " ORDER BY l.source_id, l.target_id, l.edge_type, l.valid_from";
    // The same values whatever the kind: a text that does not refer to some of them
    // ignores them.
    std::vector<sql::Value> values = {
        std::string(branch), recorded ? sql::Value(at(*recorded)) : sql::Null{}, sql::Null{}};
    // When nothing was recorded by the instant there is no bound and ?3 stays NULL. `seq_id <=
    // NULL` is not true for any row, so the view comes out empty, as it should before the first
    // write.
    if (with_bound) {
      if (auto bound = testing::expect_ok(temporal::seq_bound_at(conn_, at(*recorded)))) {
        values[kSeqBoundParam - 1] = *bound;
      }
    }
    // The three fixed values are already in place, so the first lineage value lands at ?4, the
    // number given to the builder above.
    for (sql::Value& v : lineage_params(seen.ancestors))
      values.push_back(std::move(v));
    return rows(text, values);
  }

  // One statement's effect: runs it and returns changes().
  int64_t execute(const std::string& text, const std::vector<sql::Value>& values) {
    auto stmt = testing::expect_ok(conn_.prepare(text));
    testing::expect_ok(stmt.bind_all_dropping_surplus(values, 1));
    testing::expect_ok(stmt.run());
    // SQLite's `changes()` reports the most recent completed INSERT, UPDATE or DELETE on this
    // connection, without the rows that triggers touched. It has to be read before anything else
    // writes.
    auto changes = testing::expect_ok(conn_.prepare("SELECT changes()"));
    EXPECT_TRUE(testing::expect_ok(changes.step()));
    return changes.column_int64(0);
  }

 private:
  static std::string cell(const sql::Statement& stmt, int i) {
    switch (stmt.column_type(i)) {
      case sql::ColumnType::Null:
        return "NULL";
      case sql::ColumnType::Integer:
      // Integers take the same "w" prefix as weights. The test of the `seq_id` bound relies on
      // this when it compares a rendered MAX(seq_id) with its own string.
      case sql::ColumnType::Float: {
        char text[32];
        std::snprintf(text, sizeof text, "w%g", stmt.column_double(i));
        return text;
      }
      default: {
        std::string text = stmt.column_string(i);
        // The open end is tested before the length; otherwise an open end of timestamp length
        // would be cut down to a year.
        if (text == kOpen) return "open";
        if (text.size() == kTimestampLength) return text.substr(0, 4);
        return text;
      }
    }
  }

  // Used for seeding, where the values match the placeholders one for one, so no surplus has to be
  // dropped. A failing insert is reported here rather than as a puzzling view later on.
  void run(std::string_view text, const std::vector<sql::Value>& values) {
    auto stmt = testing::expect_ok(conn_.prepare(text));
    testing::expect_ok(stmt.bind_all(values));
    testing::expect_ok(stmt.run());
  }

  // The directory is declared before the connection because members are built in this order and
  // destroyed in reverse: the path exists when the file is opened, and the connection closes
  // before the directory goes.
  TempDir dir_;
  sql::Connection conn_;
};

using Rows = std::vector<std::string>;

// Covers reads before and after a retirement while `main` is the only branch. The kind is asserted
// first, so a change in how it is resolved cannot quietly turn this into a test of another text.
TEST(LineageSqlLedger, UnforkedSeesEveryRowAndFoldsTheLog) {
  Ledger ledger;
  ledger.seed_main();
  ASSERT_EQ(ledger.lineage("main").kind, LineageKind::Unforked);

  struct Case {
    const char* name;
    std::optional<int> recorded;
    Rows expected;
  };
  // The instant is inclusive: s1 shows the row stamped s1, and s0 shows nothing. At s3 the log
  // yields 0.5 for y>z, because the 0.6 from s4 is not yet recorded.
  const Case cases[] = {
      {"current",
       std::nullopt,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w1 @main",
        "y>z likes 2020 open w0.6 @main"}},
      {"at s3, before the restatement",
       3,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w1 @main",
        "y>z likes 2020 open w0.5 @main"}},
      {"at s1, the instant itself counts", 1, {"x>y knows 2020 open w1 @main"}},
      {"before anything", 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ledger.view("main", c.recorded), c.expected) << c.name;

  // Retire x>z at s5: the copy carries the new end and stamp; the fold at s4 still
  // shows the open interval.
  const std::vector<AncestryEntry> ancestry = ledger.ancestry("main");
  // In placeholder order: the key with its `valid_from` as ?1 to ?4, the writing branch as ?5, the
  // new end as ?6 and the stamp as ?7. The lineage values added next start at ?8, past the end of
  // the unforked text, and are dropped when binding.
  std::vector<sql::Value> values = {std::string("x"),
                                    std::string("z"),
                                    std::string("knows"),
                                    year(2020),
                                    std::string("main"),
                                    year(2022),
                                    at(5)};
  for (sql::Value& v : lineage_params(ancestry))
    values.push_back(std::move(v));
  EXPECT_EQ(ledger.execute(retire_copy_sql(LineageKind::Unforked, ancestry), values), 1);
  EXPECT_EQ(ledger.view("main", std::nullopt, " AND l.target_id = 'z' AND l.source_id = 'x'"),
            Rows{"x>z knows 2020 2022 w1 @main"});
  EXPECT_EQ(ledger.view("main", 4, " AND l.target_id = 'z' AND l.source_id = 'x'"),
            Rows{"x>z knows 2020 open w1 @main"});

  // No interval starts in 2025, so the probe leaves nothing out and lists the one x>y interval.
  // The retired x>z does not appear, being another key.
  values = {std::string("x"), std::string("y"), std::string("knows"), year(2025),
            std::string("main")};
  EXPECT_EQ(ledger.rows(overlap_probe_sql(LineageKind::Unforked, {}), values), (Rows{"2020 open"}));
}

TEST(LineageSqlLedger, EachLineageSeesItsOwnRowsAndItsAncestorsAtTheCut) {
  Ledger ledger;
  ledger.seed_forked();
  ASSERT_EQ(ledger.lineage("main").kind, LineageKind::Trunk);
  ASSERT_EQ(ledger.lineage("a").kind, LineageKind::Branch);
  ASSERT_EQ(ledger.lineage("b").kind, LineageKind::Branch);

  // The trunk keeps weight 1 for x>z and has no y>x, since both changes were made on `a`.
  const Rows main_now = {"x>y knows 2020 2023 w1 @main", "x>z knows 2020 open w1 @main",
                         "y>z likes 2020 open w0.7 @main", "z>x knows 2021 open w1 @main"};
  // `a` has main's rows as of s10: x>y is still open (closed at s11), y>z still weighs 0.6 (0.7
  // came at s17) and z>x from s12 is missing. Its own x>z replaces the inherited one, and its own
  // later close of y>x counts, as a branch is not cut for itself.
  const Rows a_now = {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w2 @a",
                      "y>x knows 2020 2023 w1 @a", "y>z likes 2020 open w0.6 @main"};
  // `b` sees `a` as of s15, so y>x is open despite the close at s16. For x>z both `a` and `main`
  // offer a row, and the nearer one wins: distance 1 against 2.
  const Rows b_now = {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w2 @a",
                      "y>x knows 2020 open w1 @a", "y>z likes 2020 open w0.6 @main",
                      "z>y knows 2020 open w1 @b"};
  struct Case {
    const char* name;
    const char* branch;
    std::optional<int> recorded;
    Rows expected;
  };
  // The reads at s40 come after the last stamp, s18, so they must equal the current view. The two
  // take different routes, a fold of the log and a repair of `links_current`, and a mismatch means
  // that one of them treats a cut wrongly.
  const Case cases[] = {
      {"trunk, current", "main", std::nullopt, main_now},
      {"trunk at s3",
       "main",
       3,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w1 @main",
        "y>z likes 2020 open w0.5 @main"}},
      {"trunk at s11, the instant itself counts",
       "main",
       11,
       {"x>y knows 2020 2023 w1 @main", "x>z knows 2020 open w1 @main",
        "y>z likes 2020 open w0.6 @main"}},
      {"trunk later", "main", 40, main_now},
      {"trunk before anything", "main", 0, {}},
      {"branch, current", "a", std::nullopt, a_now},
      {"branch at its fork instant",
       "a",
       10,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w1 @main",
        "y>z likes 2020 open w0.6 @main"}},
      {"branch at s13",
       "a",
       13,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w2 @a",
        "y>z likes 2020 open w0.6 @main"}},
      {"branch later", "a", 40, a_now},
      {"second level, current", "b", std::nullopt, b_now},
      {"second level at its fork instant",
       "b",
       15,
       {"x>y knows 2020 open w1 @main", "x>z knows 2020 open w2 @a", "y>x knows 2020 open w1 @a",
        "y>z likes 2020 open w0.6 @main"}},
      {"second level later", "b", 40, b_now},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ledger.view(c.branch, c.recorded), c.expected) << c.name;
}

// Here SQLite itself parses the builders' texts against the real schema and reports the highest
// placeholder number. This catches a wrong table or column name, which a comparison of strings
// cannot.
TEST(LineageSqlLedger, PreparedStatementsTakeTheirNumberedParameters) {
  Ledger ledger;
  ledger.seed_forked();
  const std::vector<AncestryEntry> a = ledger.ancestry("a");
  const std::vector<AncestryEntry> b = ledger.ancestry("b");
  // The expected counts assume three entries for `b`; with another depth they would all be off by
  // multiples of three.
  ASSERT_EQ(b.size(), 3u);
  struct Case {
    const char* name;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"retire copy, three entries", retire_copy_sql(LineageKind::Branch, b), 16},
      {"probe, three entries", overlap_probe_sql(LineageKind::Branch, b), 14},
      {"diff, two against three", diff_sql(a, b), 17},
      {"unforked probe", overlap_probe_sql(LineageKind::Unforked, {}), 4},
      {"trunk probe", overlap_probe_sql(LineageKind::Trunk, {}), 5},
  };
  for (const Case& c : cases) {
    auto stmt = ledger.conn().prepare(c.text);
    ASSERT_TRUE(stmt.has_value()) << c.name << ": " << stmt.error().message();
    EXPECT_EQ(stmt->parameter_count(), c.expected) << c.name;
  }
}

// Fills ?1 to ?5 and then the lineage from ?6, the layout of the probe. The edge type is fixed to
// "knows", so the y>z "likes" edge cannot be reached through this helper.
std::vector<sql::Value> probe_values(const Ledger& ledger, std::string_view branch,
                                     std::string_view source, std::string_view target, int from) {
  std::vector<sql::Value> values = {std::string(source), std::string(target), std::string("knows"),
                                    year(from), std::string(branch)};
  for (sql::Value& v : lineage_params(ledger.ancestry(branch)))
    values.push_back(std::move(v));
  return values;
}

// A writer must be checked against the intervals its own lineage sees, not against those of other
// branches.
TEST(LineageSqlLedger, OverlapProbeListsTheLineagesOtherIntervals) {
  Ledger ledger;
  ledger.seed_forked();
  struct Case {
    const char* name;
    const char* branch;
    const char* source;
    const char* target;
    int from;
    Rows expected;
  };
  // 2025 is the start of no seeded interval, so those cases list all that the branch sees for the
  // key. With 2020 the only x>y interval is the one being asserted, and the list is empty. For y>x
  // the same row reads as closed in 2023 on `a`, its writer, and as open on `b`, which was cut at
  // s15, before the close at s16.
  const Case cases[] = {
      {"trunk sees its own close", "main", "x", "y", 2025, {"2020 2023"}},
      {"branch sees the interval as at its cut", "a", "x", "y", 2025, {"2020 open"}},
      {"the interval being asserted is left out", "a", "x", "y", 2020, {}},
      {"a branch row is invisible to the trunk", "main", "y", "x", 2025, {}},
      {"parent sees its own later close", "a", "y", "x", 2025, {"2020 2023"}},
      {"second level sees its parent at its cut", "b", "y", "x", 2025, {"2020 open"}},
      {"a trunk row cut after the fork is invisible", "a", "z", "x", 2025, {}},
      {"second level sees its own row", "b", "z", "y", 2025, {"2020 open"}},
  };
  for (const Case& c : cases) {
    const Lineage seen = ledger.lineage(c.branch);
    EXPECT_EQ(ledger.rows(overlap_probe_sql(seen.kind, ledger.ancestry(c.branch)),
                          probe_values(ledger, c.branch, c.source, c.target, c.from)),
              c.expected)
        << c.name;
  }
}

// Retiring never edits the row it starts from: it inserts a copy with a new end on the writer's
// branch. Where the writer does not see the row, the insert selects nothing and reports 0 instead
// of failing.
TEST(LineageSqlLedger, RetireCopyWritesTheVisibleRowOnTheWritersBranch) {
  Ledger ledger;
  ledger.seed_forked();
  struct Case {
    const char* name;
    const char* branch;
    const char* source;
    const char* target;
    int from;
    int64_t inserted;
    Rows after;  // the writer's view of that key afterwards
  };
  // The cases share one ledger, so each runs on top of the copies made before it. The first copies
  // main's x>y as it stood at s10, still open, and gives it the end 2022 on `a`. The last asks for
  // a start of 2021 where the row starts in 2020; it copies nothing and leaves the view as it was.
  const Case cases[] = {
      {"branch copies an ancestor row it sees through the log",
       "a",
       "x",
       "y",
       2020,
       1,
       {"x>y knows 2020 2022 w1 @a"}},
      {"trunk copies its own row", "main", "z", "x", 2021, 1, {"z>x knows 2021 2022 w1 @main"}},
      {"trunk row cut after the fork is not copied to the branch", "a", "z", "x", 2021, 0, {}},
      {"branch row is not copied to the trunk", "main", "y", "x", 2020, 0, {}},
      {"second level copies its parent's row as at its cut",
       "b",
       "y",
       "x",
       2020,
       1,
       {"y>x knows 2020 2022 w1 @b"}},
      {"another valid_from copies nothing", "a", "x", "z", 2021, 0, {"x>z knows 2020 open w2 @a"}},
  };
  // Stamps continue from s20, past the last seeded one at s18, and each case takes its own.
  int second = 20;
  for (const Case& c : cases) {
    std::vector<sql::Value> values = probe_values(ledger, c.branch, c.source, c.target, c.from);
    // Inserting at index 5 moves the lineage values from ?6 to ?8, where the retire copy expects
    // them. Appending these two at the end instead would bind a branch name as the new `valid_to`.
    values.insert(values.begin() + 5, {year(2022), at(second++)});  // ?6 valid_to, ?7 stamp
    const Lineage seen = ledger.lineage(c.branch);
    EXPECT_EQ(ledger.execute(retire_copy_sql(seen.kind, ledger.ancestry(c.branch)), values),
              c.inserted)
        << c.name;
    const std::string key =
        std::string(" AND l.source_id = '") + c.source + "' AND l.target_id = '" + c.target + "'";
    EXPECT_EQ(ledger.view(c.branch, std::nullopt, key), c.after) << c.name;
  }
  // The copy keeps the properties of the row it copied; the trunk's own row is untouched.
  EXPECT_EQ(ledger.rows("SELECT properties FROM links_current WHERE branch_id = 'a' AND "
                        "source_id = 'x' AND target_id = 'y'",
                        {}),
            Rows{R"({"since":2020})"});
  EXPECT_EQ(ledger.view("main", std::nullopt, " AND l.source_id = 'x' AND l.target_id = 'y'"),
            Rows{"x>y knows 2020 2023 w1 @main"});
}

// Rows whose seq_id order and recorded_at order disagree, as rehydration or a plain SQL
// writer leaves them: the seq_id bound is the largest seq_id recorded at or before each
// instant, and every view at every instant is what the unbounded fold shows. A bound
// taken from the newest stamp at or before the instant (the last entry of the time
// index) would hide x>y's restatement at s3, written after the row at s5.
TEST(LineageSqlLedger, TheSeqIdBoundNeverChangesAView) {
  // The first x>y row is stamped s5, and later inserts of the same key carry s7 and s3. The stamps
  // thus move back and forth while `seq_id` grows, and s9 occurs on two branches.
  Ledger ledger;
  ledger.link("main", 5, "x", "y", "knows", 2020, std::nullopt, 1.0);
  ledger.link("main", 2, "x", "z", "knows", 2020, std::nullopt, 1.0);
  ledger.link("main", 7, "x", "y", "knows", 2020, std::nullopt, 2.0);
  ledger.link("main", 3, "x", "y", "knows", 2020, std::nullopt, 3.0);
  ledger.link("main", 1, "y", "z", "likes", 2020, std::nullopt, 1.0);
  ledger.fork("a", "main", 6);
  ledger.link("a", 10, "x", "z", "knows", 2020, std::nullopt, 5.0);
  ledger.link("main", 9, "y", "z", "likes", 2020, std::nullopt, 2.0);
  ledger.link("a", 8, "y", "x", "knows", 2020, std::nullopt, 1.0);
  ledger.link("main", 4, "z", "x", "knows", 2021, std::nullopt, 1.0);
  ledger.fork("b", "a", 11);
  ledger.link("b", 12, "z", "y", "knows", 2020, std::nullopt, 1.0);
  ledger.link("a", 9, "x", "z", "knows", 2020, 2022, 5.0);

  // Rows recorded by s5 are those stamped s5 with weight 1 and s3 with weight 3. The s3 row was
  // inserted later and has the larger `seq_id`, so weight 3 wins. The s7 row lies below the bound
  // too, since z>x with stamp s4 was inserted after it; the filter on `recorded_at` has to remain
  // beside the bound to keep it out.
  EXPECT_EQ(ledger.view("main", 5, " AND l.source_id = 'x' AND l.target_id = 'y'"),
            Rows{"x>y knows 2020 open w3 @main"});
  // The range runs from before the first link to past the last stamp, s12, so the missing bound
  // and the complete log are both covered.
  for (int second = 0; second <= 14; ++second) {
    // A plain scan serves as the reference. MAX over no rows still returns one row, holding NULL,
    // so `expected.at(0)` exists even when nothing was recorded by then.
    const auto expected = ledger.rows(
        "SELECT MAX(seq_id) FROM transaction_log WHERE recorded_at <= ?1", {at(second)});
    const auto bound = testing::expect_ok(temporal::seq_bound_at(ledger.conn(), at(second)));
    EXPECT_EQ(bound ? "w" + std::to_string(*bound) : "NULL", expected.at(0)) << second;
    for (const char* branch : {"main", "a", "b"}) {
      // Both sides build the same kind of view and differ in one thing: the second omits the
      // `seq_id` bound and relies on the stamps alone.
      EXPECT_EQ(ledger.view(branch, second), ledger.view(branch, second, "", false))
          << branch << " at s" << second;
    }
  }
}

// The diff is one-sided: it lists rows of the first lineage, so swapping the arguments gives
// another answer rather than the same rows reversed.
TEST(LineageSqlLedger, DiffListsWhatTheFirstLineageSeesDifferently) {
  Ledger ledger;
  ledger.seed_forked();
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    Rows expected;
  };
  // `a` and `b` disagree on y>x, closed in one and open in the other, and each direction reports
  // its own version. z>y exists for `b` alone, so it appears just when `b` comes first. The x>z
  // that both take from `a` is in neither list.
  const Case cases[] = {
      {"branch against its child", "a", "b", {"y x knows 2020 2023 w1 a"}},
      {"child against its parent",
       "b",
       "a",
       {"y x knows 2020 open w1 a", "z y knows 2020 open w1 b"}},
      {"trunk against a branch, in key order",
       "main",
       "a",
       {"x y knows 2020 2023 w1 main", "x z knows 2020 open w1 main",
        "y z likes 2020 open w0.7 main", "z x knows 2021 open w1 main"}},
      {"a lineage against itself", "b", "b", {}},
  };
  for (const Case& c : cases) {
    const std::vector<AncestryEntry> a = ledger.ancestry(c.a);
    const std::vector<AncestryEntry> b = ledger.ancestry(c.b);
    // The two names are ?1 and ?2, then come the values of the first lineage and after them those
    // of the second. For `a` against `b` that means ?3 to ?8 and ?9 to ?17. Swapping the two loops
    // would bind each lineage under the other's CTE, so they must follow the argument order of
    // `diff_sql`.
    std::vector<sql::Value> values = {std::string(c.a), std::string(c.b)};
    for (sql::Value& v : lineage_params(a))
      values.push_back(std::move(v));
    for (sql::Value& v : lineage_params(b))
      values.push_back(std::move(v));
    EXPECT_EQ(ledger.rows(diff_sql(a, b), values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvane
