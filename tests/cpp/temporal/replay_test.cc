// The log fold: real logs written through the schema's triggers, hand-made log rows the
// library never writes, delta folds onto anchors, finish_fold's merge rules, and the
// fold query texts against a hot and an archive log.
#include "temporal/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "branch/lineage.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/transaction.h"
#include "support/actor_harness.h"
#include "support/ledger_rows.h"
#include "support/test_support.h"

namespace korvane::temporal {
namespace {

using testing::append_log_row;
using testing::close_link;
using testing::ConceptRow;
using testing::expect_ok;
using testing::fork_branch;
using testing::insert_link;
using testing::LinkRow;
using testing::stamp;
using testing::upsert_concept;

// Expected valid_from of edges built by link_row. That helper never sets the field, so this text
// has to equal LinkRow's own default, or the edge comparison in FoldsTheLogTheTriggersWrote fails.
constexpr std::string_view kValidFrom = "2024-01-01T00:00:00.000000Z";
constexpr std::string_view kClosedAt = "2024-03-01T00:00:00.000000Z";

// The full fold: no seq_anchor is passed and the base is empty, so the answer rests on the log
// alone. The other tests use it as the reference that a delta fold must match. The instant is
// inclusive: a row recorded exactly at it is folded.
Result<MaterializedState> fold_at(const sql::Connection& conn, std::string_view instant) {
  auto acc = apply_log_rows(conn, FoldLog::Hot, {.instant = instant});
  if (!acc) return fail(std::move(acc.error()));
  return finish_fold(std::move(*acc), MaterializedState::empty(instant), instant);
}

// The delta counterpart of fold_at: it reads the rows after anchor.seq_anchor up to the instant
// and lays them onto the anchor. The anchor comes by value because finish_fold consumes it, which
// lets a caller reuse one anchor for several instants.
Result<MaterializedState> delta_fold_at(const sql::Connection& conn, std::string_view instant,
                                        MaterializedState anchor) {
  auto acc =
      apply_log_rows(conn, FoldLog::Hot, {.instant = instant, .seq_anchor = anchor.seq_anchor});
  if (!acc) return fail(std::move(acc.error()));
  // The move must come after apply_log_rows has read anchor.seq_anchor, since the anchor is given
  // up here.
  return finish_fold(std::move(*acc), std::move(anchor), instant);
}

// Sets just the id, title and recording time; the rest keeps ConceptRow's defaults, which the
// tests expect to fold to no embedding model and an extra of "{}". The number goes through stamp,
// as the instants given to the folds do, so the two can be compared directly.
ConceptRow concept_row(std::string id, std::string title, int64_t at) {
  ConceptRow row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.recorded_at = stamp(at);
  return row;
}

// Leaves edge type, interval and branch at LinkRow's defaults. The tests expect those to fold to
// "relates_to", kValidFrom, an open end and "main", so a changed default shows up as a failed edge
// comparison.
LinkRow link_row(std::string source, std::string target, int64_t at) {
  LinkRow row;
  row.source_id = std::move(source);
  row.target_id = std::move(target);
  row.recorded_at = stamp(at);
  return row;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Must stay declared before conn_: members are initialised in declaration order and conn_ opens
  // a file inside this directory. Destruction runs in reverse, so the connection goes before the
  // directory object.
  testing::TempDir dir_;
  sql::Connection conn_ = testing::open_ledger(dir_.file("ledger.db"));
};

TEST_F(ReplayTest, EmptyLogFoldsToTheEmptyStateAtTheInstant) {
  const MaterializedState state = expect_ok(fold_at(conn_, stamp(5)));
  EXPECT_EQ(state, MaterializedState::empty(stamp(5)));
}

// Each write gets its own instant from 1 to 11, so one log can be folded at 10 and again at 5. The
// first must leave out the write at 11; the second must show the state before the closing, the
// retirement and the branch.
TEST_F(ReplayTest, FoldsTheLogTheTriggersWrote) {
  ASSERT_OK(upsert_concept(conn_, concept_row("c1", "v1", 1)));
  ASSERT_OK(upsert_concept(conn_, concept_row("c2", "two", 2)));
  ASSERT_OK(upsert_concept(conn_, concept_row("c3", "three", 3)));
  ASSERT_OK(upsert_concept(conn_, concept_row("c1", "v2", 4)));
  // Kept in a variable because close_link later needs the same row to find the interval it closes.
  const LinkRow link = link_row("c1", "c2", 5);
  ASSERT_OK(insert_link(conn_, link));
  ConceptRow newest = concept_row("c1", "v3", 6);
  newest.content = "body";
  newest.embedding_model = "mini";
  // Keys are out of order at both levels and the text has spaces. The fold is expected to return
  // it sorted at every depth and without the spaces, so stored text and folded text differ on
  // purpose.
  newest.extra = R"({"b": 2, "a": {"d": 1, "c": null}})";
  ASSERT_OK(upsert_concept(conn_, newest));
  // The closing reaches the fold as a later log row with the same identity key, since valid_to is
  // no part of that key. It therefore replaces the open belief instead of adding a second edge.
  ASSERT_OK(close_link(conn_, link, kClosedAt, stamp(7)));
  ConceptRow retired = concept_row("c2", "two", 8);
  // Retiring is an ordinary upsert with the flag set, not a delete. The fold takes c2 out of the
  // concept map when it meets this row.
  retired.retired = 1;
  ASSERT_OK(upsert_concept(conn_, retired));
  ASSERT_OK(fork_branch(conn_, "b", "main", stamp(9)));
  // Same endpoints, type and start as the link on main. Only the branch differs, and the branch is
  // part of the identity key, so both beliefs survive.
  LinkRow on_branch = link_row("c1", "c2", 10);
  on_branch.branch_id = "b";
  ASSERT_OK(insert_link(conn_, on_branch));
  ASSERT_OK(upsert_concept(conn_, concept_row("c1", "after the instant", 11)));

  const MaterializedState at10 = expect_ok(fold_at(conn_, stamp(10)));
  EXPECT_EQ(at10.timestamp, stamp(10));
  // The expected anchor is read from the log rather than written as a number, because the count of
  // rows logged by the triggers is not this test's concern. The row at instant 11 must not raise
  // it, or a later delta from this state would skip that row.
  EXPECT_EQ(
      at10.seq_anchor,
      testing::count_rows(conn_, "SELECT MAX(seq_id) FROM transaction_log WHERE recorded_at <= '" +
                                     stamp(10) + "'"));
  ASSERT_EQ(at10.concepts.size(), 2u);  // c2 retired
  const NodeAttributes& c1 = at10.concepts.at("c1");
  EXPECT_EQ(c1.id, "c1");
  EXPECT_EQ(c1.title, "v3");  // the newest row at or before the instant, not the later one
  EXPECT_EQ(c1.content, "body");
  EXPECT_EQ(c1.embedding_model, std::optional<std::string>("mini"));
  EXPECT_EQ(c1.extra, R"({"a":{"c":null,"d":1},"b":2})");
  EXPECT_EQ(at10.concepts.at("c3").embedding_model, std::nullopt);
  EXPECT_EQ(at10.concepts.at("c3").extra, "{}");
  // The closed interval replaced the open one on main; the branch has its own belief;
  // the retired endpoint leaves its edges alone.
  const std::vector<EdgeBelief> expected_edges = {
      {"c1", "c2", "relates_to", std::string(kValidFrom), std::string(kClosedAt), "main"},
      {"c1", "c2", "relates_to", std::string(kValidFrom), std::string(kOpen), "b"},
  };
  // Order counts in this comparison. The closed interval on main comes before the open one on b
  // although "b" sorts before "main", which shows that edges are ordered by valid_to ahead of the
  // branch.
  EXPECT_EQ(at10.edges, expected_edges);

  // The same log at an earlier instant: c1 has its title from 4, c2 is not retired until 8, and
  // the link recorded exactly at 5 is present and not closed until 7.
  const MaterializedState at5 = expect_ok(fold_at(conn_, stamp(5)));
  EXPECT_EQ(at5.concepts.size(), 3u);
  EXPECT_EQ(at5.concepts.at("c1").title, "v2");
  ASSERT_EQ(at5.edges.size(), 1u);
  EXPECT_EQ(at5.edges[0].valid_to, kOpen);
}

// One case per hand-made log row: what the fold makes of it, alone in the log.
TEST_F(ReplayTest, ReadsHandMadePayloadsByTheirRules) {
  // Model and extra default to what a payload without those keys folds to, so a case spells them
  // out just where they differ.
  struct Case {
    const char* name;
    testing::RawLogRow row;
    // For a concept row: the title it folds to, or absent when the concept is absent.
    std::optional<std::string> title;
    std::optional<std::string> model = std::nullopt;
    std::string extra = "{}";
  };
  const auto concept_payload = [](std::string payload, std::string op = "I") {
    return testing::RawLogRow{"concepts", "x", std::move(op), std::move(payload), stamp(1)};
  };
  // A version counts only when written as a non-negative integer; other forms read as 1. So 1e9
  // passes, although as a number it is far above the maximum of 3. Likewise only a non-zero
  // integer within int64 retires a concept: -1 does, while 1.0, true, "1" and 9223372036854775808,
  // one past the int64 maximum, do not. The last two cases pin that just the exact operation "D"
  // is treated as a delete.
  const Case cases[] = {
      {"array payload takes every default", concept_payload("[]"), ""},
      {"number payload takes every default", concept_payload("7"), ""},
      {"missing v is version 1", concept_payload(R"({"title":"t"})"), "t"},
      {"negative v reads as 1", concept_payload(R"({"v":-9,"title":"t"})"), "t"},
      {"fractional v reads as 1", concept_payload(R"({"v":3.5,"title":"t"})"), "t"},
      {"string v reads as 1", concept_payload(R"({"v":"9","title":"t"})"), "t"},
      {"exponent v reads as 1", concept_payload(R"({"v":1e9,"title":"t"})"), "t"},
      {"retired true stays", concept_payload(R"({"retired":true,"title":"t"})"), "t"},
      {"retired 1.0 stays", concept_payload(R"({"retired":1.0,"title":"t"})"), "t"},
      {"retired string stays", concept_payload(R"({"retired":"1","title":"t"})"), "t"},
      {"retired 0 stays", concept_payload(R"({"retired":0,"title":"t"})"), "t"},
      {"retired above int64 stays",
       concept_payload(R"({"retired":9223372036854775808,"title":"t"})"), "t"},
      {"retired 1 leaves", concept_payload(R"({"retired":1})"), std::nullopt},
      {"retired -1 leaves", concept_payload(R"({"retired":-1})"), std::nullopt},
      {"retired int64 min leaves", concept_payload(R"({"retired":-9223372036854775808})"),
       std::nullopt},
      {"non-string title and content are empty", concept_payload(R"({"title":5,"content":[]})"),
       ""},
      {"null model is absent", concept_payload(R"({"title":"t","embedding_model":null})"), "t"},
      {"numeric model is absent", concept_payload(R"({"title":"t","embedding_model":3})"), "t"},
      {"string model", concept_payload(R"({"title":"t","embedding_model":"m"})"), "t", "m"},
      {"extra null", concept_payload(R"({"title":"t","extra":null})"), "t", std::nullopt, "null"},
      {"extra canonical",
       concept_payload(R"({"title":"t","extra":{"b":[{"z":1,"y":2}],"a":{"d":0,"c":0}}})"), "t",
       std::nullopt, R"({"a":{"c":0,"d":0},"b":[{"y":2,"z":1}]})"},
      {"huge numbers kept verbatim",
       concept_payload(R"({"title":"t","extra":{"n":1e400,"m":123456789012345678901234567890}})"),
       "t", std::nullopt, R"({"m":123456789012345678901234567890,"n":1e400})"},
      {"escaped title", concept_payload(R"({"title":"a\"b\\c\u00e9\n"})"), "a\"b\\c\xc3\xa9\n"},
      {"escaped key", concept_payload(R"({"\u0074itle":"t"})"), "t"},
      {"first duplicate key wins", concept_payload(R"({"title":"first","title":"second"})"),
       "first"},
      {"raw non-UTF-8 bytes kept", concept_payload("{\"title\":\"\xff\xfe\"}"), "\xff\xfe"},
      {"lower-case d folds like an insert", concept_payload(R"({"title":"t"})", "d"), "t"},
      {"a longer operation folds like an insert", concept_payload(R"({"title":"t"})", "DELETE"),
       "t"},
  };
  for (const Case& c : cases) {
    // Never committed, so the row is rolled back when txn leaves scope at the end of the
    // iteration, by the continue below as well. That keeps each case alone in the log and lets the
    // next begin succeed.
    auto txn = expect_ok(sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate));
    ASSERT_OK(append_log_row(conn_, c.row));
    auto state = fold_at(conn_, stamp(1));
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
    const auto it = state->concepts.find("x");
    // An absent title means the row must leave no concept, so the field checks are skipped; they
    // would dereference both the end iterator and the empty optional.
    if (!c.title) {
      EXPECT_EQ(it, state->concepts.end()) << c.name;
      continue;
    }
    ASSERT_NE(it, state->concepts.end()) << c.name;
    EXPECT_EQ(it->second.title, *c.title) << c.name;
    EXPECT_EQ(it->second.content, "") << c.name;
    EXPECT_EQ(it->second.embedding_model, c.model) << c.name;
    EXPECT_EQ(it->second.extra, c.extra) << c.name;
  }
}

TEST_F(ReplayTest, RefusesRowsItCannotFold) {
  struct Case {
    const char* name;
    testing::RawLogRow row;
    ErrorKind kind;
    std::string message;  // with "{seq}" for the row's seq_id; a prefix when it ends in "..."
  };
  // The entity id holds a "|" to show that the error text quotes it unchanged.
  const auto row = [](std::string table, std::string op, std::string payload) {
    return testing::RawLogRow{std::move(table), "x|y", std::move(op), std::move(payload), stamp(1)};
  };
  // The cases also fix the order of the checks. A "D" is refused before the payload is parsed and
  // before the table is looked at, since "not json" under kv still gives the delete message.
  // Parsing comes next, ahead of skipping unknown tables. The version limit depends on the table:
  // 3 is fine for concepts but not for links. 255 is the largest version reported as
  // PayloadVersion; from 256 on the row is ReplayCorrupt. The truncated payload has 9 characters,
  // hence the error at column 10.
  const Case cases[] = {
      {"a D row", row("concepts", "D", "{}"), ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: transaction_log carries a 'D' operation for concepts entity "
       "x|y; Doctrine V permits no physical delete outside an archive session, and the archive "
       "logs none. This row was not written by korvane: something outside the library edited "
       "the log."},
      {"a D row of another table", row("kv", "D", "not json"), ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: transaction_log carries a 'D' operation for kv entity..."},
      {"not JSON", row("concepts", "I", "{\"title\":"), ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: Failed to parse payload JSON: unexpected end of input while "
       "expecting a value at line 1 column 10"},
      {"not JSON on a skipped table", row("kv", "I", "nope"), ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: Failed to parse payload JSON: ..."},
      {"concept v4", row("concepts", "I", R"({"v":4})"), ErrorKind::PayloadVersion,
       "payload v4 unsupported (max 3)"},
      {"link v2", row("links", "I", R"({"v":2})"), ErrorKind::PayloadVersion,
       "payload v2 unsupported (max 1)"},
      {"link v3, a valid concept version", row("links", "I", R"({"v":3})"),
       ErrorKind::PayloadVersion, "payload v3 unsupported (max 1)"},
      {"concept v255", row("concepts", "U", R"({"v":255})"), ErrorKind::PayloadVersion,
       "payload v255 unsupported (max 3)"},
      {"concept v256", row("concepts", "U", R"({"v":256})"), ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: payload version 256 of a concepts row is unsupported (max 3) "
       "and too large to report as a payload version"},
      {"link v beyond uint64", row("links", "I", R"({"v":123456789012345678901234567890})"),
       ErrorKind::ReplayCorrupt,
       "replay corrupt at seq {seq}: payload version 123456789012345678901234567890 of a links "
       "row is unsupported (max 1) and too large to report as a payload version"},
  };
  for (const Case& c : cases) {
    // Left uncommitted as in the test above, so neither the good row nor the bad one is still in
    // the log for the next case.
    auto txn = expect_ok(sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate));
    // A good row first: nothing of it may come back with the error.
    ASSERT_OK(upsert_concept(conn_, concept_row("fine", "t", 0)));
    ASSERT_OK(append_log_row(conn_, c.row));
    // Read inside the transaction right after the append, so the maximum is the bad row's own
    // seq_id, which the messages and the error field must name.
    const int64_t seq = testing::count_rows(conn_, "SELECT MAX(seq_id) FROM transaction_log");
    const auto state = fold_at(conn_, stamp(1));
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error().kind(), c.kind) << c.name;
    std::string expected = c.message;
    // The 5 is the length of "{seq}". Messages of the PayloadVersion kind hold no placeholder and
    // pass through unchanged.
    if (const size_t at = expected.find("{seq}"); at != std::string::npos) {
      expected.replace(at, 5, std::to_string(seq));
    }
    // The three dots are a marker of this test, not part of the message, so they are cut off
    // before the prefix comparison.
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_TRUE(state.error().message().starts_with(expected))
          << c.name << ": " << state.error().message();
    } else {
      EXPECT_EQ(state.error().message(), expected) << c.name;
    }
    // The cast yields null for another kind of error, so the seq field is checked just for
    // ReplayCorrupt.
    if (const auto* corrupt = state.error().as<errors::ReplayCorrupt>()) {
      EXPECT_EQ(corrupt->seq, seq) << c.name;
    }
  }
}

TEST_F(ReplayTest, SkipsOtherTablesButCountsTheirSeq) {
  ASSERT_OK(upsert_concept(conn_, concept_row("c", "t", 1)));
  // Version 999 is above the limit of both folded tables, yet the fold succeeds: a table it does
  // not know is skipped before the version check. Its seq_id still counts, so a delta from this
  // state starts after the row instead of reading it again.
  ASSERT_OK(append_log_row(conn_, {"kv", "k", "I", R"({"v":999})", stamp(2)}));
  const MaterializedState state = expect_ok(fold_at(conn_, stamp(2)));
  EXPECT_EQ(state.concepts.size(), 1u);
  EXPECT_EQ(state.seq_anchor,
            testing::count_rows(conn_, "SELECT MAX(seq_id) FROM transaction_log"));
}

TEST_F(ReplayTest, LinkPayloadsFoldIntoBeliefsByIdentityKey) {
  // Two link rows whose fields differ but whose joined keys collide: one belief, the
  // row folded last wins. A non-object payload gives the empty-field belief.
  ASSERT_OK(append_log_row(conn_, {"links", "e1", "I",
                                   R"({"source_id":"a|b","target_id":"c","edge_type":"t",)"
                                   R"("valid_from":"f","valid_to":"1"})",
                                   stamp(1)}));
  ASSERT_OK(append_log_row(conn_, {"links", "e2", "I",
                                   R"({"source_id":"a","target_id":"b|c","edge_type":"t",)"
                                   R"("valid_from":"f","valid_to":"2"})",
                                   stamp(2)}));
  // With no object to read from, the five payload fields stay empty, while the branch comes from
  // the log row itself.
  ASSERT_OK(append_log_row(conn_, {"links", "e3", "I", "[1]", stamp(3), "main"}));
  const MaterializedState state = expect_ok(fold_at(conn_, stamp(3)));
  ASSERT_EQ(state.edges.size(), 2u);
  // Edges come back sorted, so the belief with the empty source is first even though its row was
  // folded last.
  EXPECT_EQ(state.edges[0], (EdgeBelief{"", "", "", "", "", "main"}));
  // "a|b" with "c" and "a" with "b|c" both join to "a|b|c", which is why the two rows share one
  // belief. The valid_to values "1" and "2" do not appear in the key.
  EXPECT_EQ(edge_belief_key(state.edges[1]), "a|b|c|t|f|main");
}

// Covers what makes a stored state usable as a starting point: folding the rest of the log onto it
// must give exactly what folding from the beginning gives. The fixed seed repeats the same ledger
// on each run, so a failing pair of cuts can be reproduced.
TEST_F(ReplayTest, DeltaFoldOntoAnAnchorEqualsTheFullFold) {
  // A random ledger written through the triggers; every pair of cut points must agree.
  std::mt19937 rng(7);
  const int kConcepts = 25;
  std::vector<LinkRow> open_links;
  // Raised before each write, so no two writes share a recording time and a cut never splits rows
  // of the same instant.
  int64_t at = 0;
  for (int i = 0; i < kConcepts; ++i) {
    ASSERT_OK(upsert_concept(conn_, concept_row("c" + std::to_string(i), "t0", ++at)));
  }
  ASSERT_OK(fork_branch(conn_, "side", "main", stamp(++at)));
  for (int step = 0; step < 300; ++step) {
    const int id = static_cast<int>(rng() % kConcepts);
    switch (rng() % 4) {
      case 0: {
        ConceptRow row = concept_row("c" + std::to_string(id), "t" + std::to_string(step), ++at);
        // About one upsert in five retires its concept, and a later upsert of the same id can
        // bring it back. Deltas thus have to both remove concepts from an anchor and add them
        // again.
        row.retired = rng() % 5 == 0 ? 1 : 0;
        row.extra = R"({"z":)" + std::to_string(step) + R"(,"a":[1,{"q":null,"p":true}]})";
        ASSERT_OK(upsert_concept(conn_, row));
        break;
      }
      case 1:
      case 2: {
        // The target is 1 to 5 places after the source, modulo 25, so a link never points at its
        // own source: id 24 reaches 0 to 4.
        LinkRow link = link_row("c" + std::to_string(id),
                                "c" + std::to_string((id + 1 + rng() % 5) % kConcepts), ++at);
        // The step number makes each start unique, so no two generated links share an identity
        // key.
        link.valid_from = stamp(step);
        link.branch_id = rng() % 3 == 0 ? "side" : "main";
        link.edge_type = rng() % 2 ? "a" : "b";
        // A refused insert is tolerated here. Just the accepted links are remembered, since
        // closing one that was never stored would fail the assertion below.
        if (insert_link(conn_, link)) open_links.push_back(link);
        break;
      }
      default:
        if (!open_links.empty()) {
          const size_t pick = rng() % open_links.size();
          // Starts are at most stamp(299), so an end of step + 1000 lies after them. The link is
          // then dropped from the list, which keeps it from being closed twice.
          ASSERT_OK(close_link(conn_, open_links[pick], stamp(step + 1000), stamp(++at)));
          open_links.erase(open_links.begin() + static_cast<long>(pick));
        }
    }
  }
  // Cut 0 lies before the first write, giving an empty anchor, and at + 5 lies after the last.
  // Keep the list ascending: the inner loop starts at i so that an anchor is not later than the
  // instant folded onto it, and the pair i == j tests a delta with no rows.
  const std::vector<int64_t> cuts = {0, 1, 30, 120, at / 2, at - 3, at, at + 5};
  for (size_t i = 0; i < cuts.size(); ++i) {
    const MaterializedState anchor = expect_ok(fold_at(conn_, stamp(cuts[i])));
    for (size_t j = i; j < cuts.size(); ++j) {
      const MaterializedState full = expect_ok(fold_at(conn_, stamp(cuts[j])));
      const MaterializedState delta = expect_ok(delta_fold_at(conn_, stamp(cuts[j]), anchor));
      EXPECT_EQ(delta, full) << "anchor at " << cuts[i] << ", instant " << cuts[j];
    }
  }
  // An empty delta returns the anchor's beliefs and seq under the new instant.
  const MaterializedState last = expect_ok(fold_at(conn_, stamp(at)));
  // Compared field by field because the two states differ in their timestamp.
  const MaterializedState later = expect_ok(delta_fold_at(conn_, stamp(at + 9), last));
  EXPECT_EQ(later.seq_anchor, last.seq_anchor);
  EXPECT_EQ(later.concepts, last.concepts);
  EXPECT_EQ(later.edges, last.edges);
  EXPECT_EQ(later.timestamp, stamp(at + 9));
}

// Calls finish_fold directly with values built by hand, which allows bases that a fold would not
// produce, such as two edges with one identity key. Each concept id names what should happen to
// it.
TEST(FinishFold, LaysTheAccumulatorOntoTheBase) {
  MaterializedState base = MaterializedState::empty("base instant");
  base.seq_anchor = 40;
  // Set so that the test can see it cleared: the result must not inherit the flag from its base.
  base.predates_recorded_history = true;
  for (const char* id : {"keep", "retire", "replace", "retire-and-refold"}) {
    base.concepts[id] = NodeAttributes{id, "base", "", std::nullopt, "{}"};
  }
  base.edges = {
      {"a", "b", "t", "f", "base-dup-first", "main"},
      {"k", "x", "t", "f", "base", "main"},
      {"a", "b", "t", "f", "base-dup-second", "main"},  // same key: the later wins
      {"p|q", "r", "t", "f", "base", "main"},           // collides with (p, q|r)
  };
  FoldAccumulator acc;
  acc.max_seq = 12;
  // Retirements must be applied to the base before the folded concepts are laid on.
  // "retire-and-refold" is in both sets and has to come out folded; the other order would lose it.
  // "never-seen" is missing from the base and must have no effect.
  acc.retired = {"retire", "retire-and-refold", "never-seen"};
  acc.concepts["replace"] = NodeAttributes{"replace", "folded", "", std::nullopt, "{}"};
  acc.concepts["retire-and-refold"] =
      NodeAttributes{"retire-and-refold", "folded", "", std::nullopt, "{}"};
  acc.concepts["new"] = NodeAttributes{"new", "folded", "", std::nullopt, "{}"};
  // Joins to "p|q|r|t|f|main", the same key as the base edge from "p|q" to "r", so it replaces
  // that edge although the separate fields differ.
  acc.edges.insert_or_replace({"p", "q|r", "t", "f", "folded", "main"});
  acc.edges.insert_or_replace({"c", "d", "t", "f", "folded", "side"});

  const MaterializedState out = finish_fold(std::move(acc), std::move(base), "asked");
  EXPECT_EQ(out.timestamp, "asked");
  EXPECT_FALSE(out.predates_recorded_history);
  EXPECT_EQ(out.seq_anchor, 40);  // the larger of the two
  ASSERT_EQ(out.concepts.size(), 4u);
  EXPECT_EQ(out.concepts.at("keep").title, "base");
  EXPECT_EQ(out.concepts.at("replace").title, "folded");
  EXPECT_EQ(out.concepts.at("retire-and-refold").title, "folded");
  EXPECT_EQ(out.concepts.at("new").title, "folded");
  // Four base edges and two folded ones make four: the duplicates of (a, b) merge, and the folded
  // (p, q|r) takes the place of its colliding base edge. The list is also in sorted order, which
  // the result must keep.
  const std::vector<EdgeBelief> expected = {
      {"a", "b", "t", "f", "base-dup-second", "main"},
      {"c", "d", "t", "f", "folded", "side"},
      {"k", "x", "t", "f", "base", "main"},
      {"p", "q|r", "t", "f", "folded", "main"},
  };
  EXPECT_EQ(out.edges, expected);
}

TEST(FinishFold, ADeltaOntoASortedAnchorAnswersAsOntoItsEdgesInAnyOrder) {
  // A state written by a fold (sorted, one edge per identity key) takes a delta by binary
  // search; the same edges out of order take the index over them. Both must answer
  // alike: replaced intervals, closings, other branches of one interval, new edges before,
  // among and after the anchor's.
  const std::vector<std::string> sources = {"a", "m", "z"};
  // Three sources, two starts and three branches give 18 possible identity keys. The ends are
  // outside the key, so an anchor edge and a folded edge often meet on one key with different
  // ends.
  const std::vector<std::string> starts = {"f1", "f2"};
  const std::vector<std::string> ends = {"", "e9"};
  const std::vector<std::string> branches = {"b1", "main", "side"};
  std::mt19937 pick(5);
  const auto chance = [&](int in) {
    return std::uniform_int_distribution<int>(0, in - 1)(pick) == 0;
  };
  // Needs a non-empty list: with an empty one, size() - 1 would wrap around to a huge upper bound.
  const auto any = [&](const std::vector<std::string>& of) {
    return of[std::uniform_int_distribution<size_t>(0, of.size() - 1)(pick)];
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<EdgeBelief> anchor;
    // Two accumulators with the same contents, because finish_fold consumes the one it is given.
    FoldAccumulator sorted_side;
    FoldAccumulator unsorted_side;
    for (const std::string& source : sources) {
      for (const std::string& start : starts) {
        for (const std::string& branch : branches) {
          // On average 9 of the 18 keys land in the anchor and 4 or 5 in the delta. The draws are
          // independent, so a round mixes replacements, untouched anchor edges and new ones.
          if (chance(2)) anchor.push_back({source, "t", "k", start, any(ends), branch});
          if (chance(4)) {
            const EdgeBelief folded{source, "t", "k", start, any(ends), branch};
            sorted_side.edges.insert_or_replace(folded);
            unsorted_side.edges.insert_or_replace(folded);
          }
        }
      }
    }
    if (anchor.size() < 2) continue;  // reversed, it must be out of order
    // The loops do not produce sorted edges, because the end is compared before the branch: with
    // equal other fields, branch b1 ending "e9" is generated before main ending "", yet sorts
    // after it.
    std::sort(anchor.begin(), anchor.end());
    MaterializedState sorted_base = MaterializedState::empty("anchor");
    sorted_base.edges = anchor;
    MaterializedState unsorted_base = MaterializedState::empty("anchor");
    unsorted_base.edges = anchor;
    // The keys are distinct, so reversing at least two sorted edges is certain to leave them out
    // of order, and finish_fold cannot treat this base as sorted.
    std::reverse(unsorted_base.edges.begin(), unsorted_base.edges.end());
    const MaterializedState by_search =
        finish_fold(std::move(sorted_side), std::move(sorted_base), "asked");
    const MaterializedState by_index =
        finish_fold(std::move(unsorted_side), std::move(unsorted_base), "asked");
    ASSERT_EQ(by_search.edges, by_index.edges) << "round " << round;
  }
}

// SQLite returns plan rows of four columns, and column 3 is the readable detail. EXPLAIN QUERY
// PLAN does not run the query, so its parameters can stay unbound.
std::vector<std::string> query_plan(const sql::Connection& conn, std::string_view query) {
  auto stmt = expect_ok(conn.prepare("EXPLAIN QUERY PLAN " + std::string(query)));
  std::vector<std::string> details;
  while (expect_ok(stmt.step()))
    details.push_back(stmt.column_string(3));
  return details;
}

// Matches a whole line, not a part of one, so the expected texts must follow SQLite's wording
// exactly.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What makes snapshots pay: a delta reads the rows after the anchor by rowid, never the
// whole log, with or without the engine's statistics.
TEST_F(ReplayTest, DeltaFoldsReadOnlyTheRowsAfterTheAnchor) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_OK(upsert_concept(conn_, concept_row("c" + std::to_string(i % 7), "t", i)));
  }
  const std::string_view by_rowid = "SEARCH transaction_log USING INTEGER PRIMARY KEY (rowid>?)";
  const std::string hot_delta = fold_sql({.range = FoldRange::AfterAnchor});
  EXPECT_TRUE(contains(query_plan(conn_, hot_delta), by_rowid));
  // Statistics can make SQLite's planner choose another index, so the plan is checked both before
  // and after they exist.
  ASSERT_OK(conn_.execute("ANALYZE"));
  EXPECT_TRUE(contains(query_plan(conn_, hot_delta), by_rowid));

  const std::string archive = dir_.file("archive.db");
  {
    // The inner scope closes this connection before the file is attached to conn_.
    auto cold = expect_ok(sql::open_connection(archive, sql::Connection::Access::kReadWriteCreate));
    ASSERT_OK(cold.execute(
        "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, entity_id "
        "TEXT, operation TEXT, payload TEXT, recorded_at TEXT, branch_id TEXT)"));
    // Gives the planner a tempting alternative. The plan below must still go by rowid and not walk
    // this index.
    ASSERT_OK(cold.execute(
        "CREATE INDEX cold_partition ON transaction_log (table_name, entity_id, branch_id, "
        "seq_id DESC)"));
  }
  auto attach = expect_ok(conn_.prepare("ATTACH DATABASE ?1 AS cold"));
  ASSERT_OK(attach.bind_text(1, archive));
  ASSERT_OK(attach.run());
  const auto cold_plan =
      query_plan(conn_, fold_sql({.log = FoldLog::HotAndArchive, .range = FoldRange::AfterAnchor}));
  EXPECT_TRUE(
      contains(cold_plan, "SEARCH main.transaction_log USING INTEGER PRIMARY KEY (rowid>?)"));
  EXPECT_TRUE(
      contains(cold_plan, "SEARCH cold.transaction_log USING INTEGER PRIMARY KEY (rowid>?)"));
  ASSERT_OK(conn_.execute("DETACH DATABASE cold"));
}

// Every form of the fold text runs against a hot log and an attached archive log,
// with and without the archive's branch_id column.
TEST_F(ReplayTest, FoldQueriesReadTheHotAndTheArchiveLog) {
  // The concept on main is recorded at 10, before the fork at 11, so branch b can see it. The one
  // at 12 belongs to b itself.
  ASSERT_OK(upsert_concept(conn_, concept_row("hot", "h", 10)));
  ASSERT_OK(fork_branch(conn_, "b", "main", stamp(11)));
  ConceptRow branch_concept = concept_row("on-b", "b", 12);
  branch_concept.branch_id = "b";
  ASSERT_OK(upsert_concept(conn_, branch_concept));
  for (const bool lacks_branch_id : {false, true}) {
    SCOPED_TRACE(lacks_branch_id ? "archive without branch_id" : "archive with branch_id");
    // Each pass needs its own file, as the directory lasts for the whole test and the table could
    // not be created twice.
    const std::string archive = dir_.file(lacks_branch_id ? "old.db" : "new.db");
    {
      auto cold =
          expect_ok(sql::open_connection(archive, sql::Connection::Access::kReadWriteCreate));
      ASSERT_OK(cold.execute(
          lacks_branch_id
              ? "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, "
                "entity_id TEXT, operation TEXT, payload TEXT, recorded_at TEXT)"
              : "CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT, "
                "entity_id TEXT, operation TEXT, payload TEXT, recorded_at TEXT, branch_id TEXT)"));
      // The negative seq_id keeps the archive row below the hot rows, so an anchor of -5 separates
      // the two logs. The payload has no version and is read as version 1.
      ASSERT_OK(cold.execute(
          lacks_branch_id ? "INSERT INTO transaction_log VALUES (-5, 'concepts', 'cold', 'I', "
                            "'{\"title\":\"c\"}', '2023-01-01T00:00:00.000000Z')"
                          : "INSERT INTO transaction_log VALUES (-5, 'concepts', 'cold', 'I', "
                            "'{\"title\":\"c\"}', '2023-01-01T00:00:00.000000Z', 'side')"));
    }
    auto attach = expect_ok(conn_.prepare("ATTACH DATABASE ?1 AS cold"));
    ASSERT_OK(attach.bind_text(1, archive));
    ASSERT_OK(attach.run());
    const std::string cold_branch = lacks_branch_id ? "main" : "side";

    // The query form has to fit the archive's columns: SQLite refuses to prepare a statement that
    // names a column the table does not have.
    const FoldLog log = lacks_branch_id ? FoldLog::HotAndBranchlessArchive : FoldLog::HotAndArchive;
    // A named string, so the text outlives the parameter structs built from it further down.
    const std::string instant = stamp(100);
    // The archive is already attached at this point, so a count of 2 shows that the hot form
    // leaves it unread.
    const auto hot = expect_ok(apply_log_rows(conn_, FoldLog::Hot, {.instant = instant}));
    EXPECT_EQ(hot.concepts.size(), 2u);
    // No lineage is given, so rows of every branch are folded, and the archive's row counts even
    // when it belongs to "side".
    const auto cold = expect_ok(apply_log_rows(conn_, log, {.instant = instant}));
    EXPECT_EQ(cold.concepts.size(), 3u);
    EXPECT_EQ(cold.concepts.at("cold").title, "c");
    const auto cold_delta =
        expect_ok(apply_log_rows(conn_, log, {.instant = instant, .seq_anchor = -5}));
    EXPECT_EQ(cold_delta.concepts.size(), 2u);  // the archive row is at the anchor

    // Lineage folds: branch b sees main up to its cut and its own rows.
    const Lineage lineage = expect_ok(resolve_lineage(conn_, "b"));
    const FoldParams on_b_params{.instant = instant, .lineage = lineage.ancestors};
    const auto on_b = expect_ok(apply_log_rows(conn_, FoldLog::Hot, on_b_params));
    EXPECT_EQ(on_b.concepts.size(), 2u);
    const auto on_b_cold = expect_ok(apply_log_rows(conn_, log, on_b_params));
    // The archive's row belongs to `side` (not on b's lineage) or, without branch_id,
    // to main, whose rows b sees up to its cut.
    EXPECT_EQ(on_b_cold.concepts.size(), lacks_branch_id ? 3u : 2u);
    EXPECT_EQ(on_b_cold.concepts.contains("cold"), lacks_branch_id) << cold_branch;
    // After an anchor at the archive's row, a lineage fold keeps only the hot rows b
    // sees, read by rowid range.
    FoldParams after_cold = on_b_params;
    after_cold.seq_anchor = -5;
    const auto on_b_delta = expect_ok(apply_log_rows(conn_, log, after_cold));
    EXPECT_EQ(on_b_delta.concepts.size(), 2u);
    EXPECT_FALSE(on_b_delta.concepts.contains("cold"));
    // With the anchor at the last row this lineage fold saw, no visible row remains, so the
    // accumulator must be empty.
    after_cold.seq_anchor = on_b.max_seq;
    EXPECT_TRUE(expect_ok(apply_log_rows(conn_, FoldLog::Hot, after_cold)).concepts.empty());
    // Frees the name "cold" for the archive of the next pass.
    ASSERT_OK(conn_.execute("DETACH DATABASE cold"));
  }
}

}  // namespace
}  // namespace korvane::temporal
