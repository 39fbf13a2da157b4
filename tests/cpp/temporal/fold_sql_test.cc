// The fold texts: every form the builder composes, pinned byte for byte, and the
// streaming read refusing an archive log whose columns hold the wrong types.
#include "temporal/fold_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "support/test_support.h"

namespace korvane::temporal {
namespace {

using testing::expect_ok;

// The texts as they ran before the builder composed them. A change here changes the
// plans the delta-fold test pins and every statement log: make it on purpose.
TEST(FoldSql, EveryFormIsTheFixedText) {
  // The texts share one core. Rows are numbered from the highest seq_id down within each table,
  // entity and branch, and rn = 1 keeps the newest. The recorded_at filter sits inside, so it acts
  // before the numbering: with rows 4, 9 and 12 of one entity and 12 recorded after ?1, row 9 gets
  // number 1. Filtering outside would number 12 first and lose the entity. With branch_id in the
  // partition, an entity written on two branches yields two rows.
  struct Case {
    // Printed on a mismatch, since two long texts that differ in a word are hard to tell apart.
    const char* name;
    // Fields left out keep their defaults, so FoldQuery{} is the hot log alone, from the start,
    // with no lineage and no branch archives. AfterAnchor adds `seq_id > ?2` and NOT INDEXED. In
    // SQLite that clause rules out the secondary indexes but still allows a lookup by INTEGER
    // PRIMARY KEY, so where seq_id is that key the fold can go straight to the rows after the
    // anchor.
    FoldQuery query;
    // The archive forms put both logs under one UNION ALL, so the two halves must line up column
    // by column. A branchless archive has no branch_id to select, and the constant 'main' fills
    // its place. recorded_at is carried through the union only for the filter outside it and is
    // absent from the final columns. UNION ALL removes no duplicates, but the numbering leaves one
    // row for each entity and branch even if both logs hold the same one.
    std::string_view expected;
  };
  // The branch-archive forms drop a cold row of a branch other than main when that branch was
  // archived between the row's recording and ?1. For a row recorded at 10 and a branch archived at
  // 20, a read at 15 keeps it and a read at 25 drops it. The archive instant is that of the first
  // 'A' entry in the hot log, or archived_at if there is none. Rows recorded before the fork are
  // left alone, and so is a branch still listed in main.branches with the same created_at, which
  // tells apart two branches of one name.
  const Case cases[] = {
      {"hot, from the start", FoldQuery{},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM transaction_log
        WHERE recorded_at <= ?1
    ) WHERE rn = 1
)sql"},
      {"hot, after an anchor", FoldQuery{.range = FoldRange::AfterAnchor},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM transaction_log NOT INDEXED
        WHERE recorded_at <= ?1 AND seq_id > ?2
    ) WHERE rn = 1
)sql"},
      {"archive, from the start", FoldQuery{.log = FoldLog::HotAndArchive},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM cold.transaction_log
        ) WHERE recorded_at <= ?1
    ) WHERE rn = 1
)sql"},
      {"branchless archive, from the start", FoldQuery{.log = FoldLog::HotAndBranchlessArchive},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, 'main' AS branch_id FROM cold.transaction_log
        ) WHERE recorded_at <= ?1
    ) WHERE rn = 1
)sql"},
      {"archive, after an anchor",
       FoldQuery{.log = FoldLog::HotAndArchive, .range = FoldRange::AfterAnchor},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log NOT INDEXED
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM cold.transaction_log NOT INDEXED
        ) WHERE recorded_at <= ?1 AND seq_id > ?2
    ) WHERE rn = 1
)sql"},
      {"branchless archive, after an anchor",
       FoldQuery{.log = FoldLog::HotAndBranchlessArchive, .range = FoldRange::AfterAnchor},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log NOT INDEXED
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, 'main' AS branch_id FROM cold.transaction_log NOT INDEXED
        ) WHERE recorded_at <= ?1 AND seq_id > ?2
    ) WHERE rn = 1
)sql"},
      {"archive recording branch archives, from the start",
       FoldQuery{.log = FoldLog::HotAndArchive, .branch_archives = true},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM cold.transaction_log k
            WHERE k.branch_id = 'main' OR NOT EXISTS (
                SELECT 1 FROM cold.branches g
                WHERE g.branch_id = k.branch_id
                  AND (g.forked_at IS NULL OR k.recorded_at >= g.forked_at)
                  AND NOT EXISTS (SELECT 1 FROM main.branches h
                                  WHERE h.branch_id = g.branch_id AND h.created_at = g.created_at)
                  AND COALESCE((SELECT MIN(e.recorded_at) FROM main.transaction_log e WHERE e.table_name = 'branches' AND e.entity_id = g.branch_id || '|' || g.created_at AND e.branch_id = 'main' AND e.operation = 'A'), g.archived_at)
                      BETWEEN k.recorded_at AND ?1
            )
        ) WHERE recorded_at <= ?1
    ) WHERE rn = 1
)sql"},
      {"archive recording branch archives, after an anchor",
       FoldQuery{
           .log = FoldLog::HotAndArchive, .range = FoldRange::AfterAnchor, .branch_archives = true},
       R"sql(
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT seq_id, table_name, entity_id, operation, payload, branch_id,
               ROW_NUMBER() OVER (PARTITION BY table_name, entity_id, branch_id ORDER BY seq_id DESC) as rn
        FROM (
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM main.transaction_log NOT INDEXED
            UNION ALL
            SELECT seq_id, table_name, entity_id, operation, payload, recorded_at, branch_id FROM cold.transaction_log k NOT INDEXED
            WHERE k.branch_id = 'main' OR NOT EXISTS (
                SELECT 1 FROM cold.branches g
                WHERE g.branch_id = k.branch_id
                  AND (g.forked_at IS NULL OR k.recorded_at >= g.forked_at)
                  AND NOT EXISTS (SELECT 1 FROM main.branches h
                                  WHERE h.branch_id = g.branch_id AND h.created_at = g.created_at)
                  AND COALESCE((SELECT MIN(e.recorded_at) FROM main.transaction_log e WHERE e.table_name = 'branches' AND e.entity_id = g.branch_id || '|' || g.created_at AND e.branch_id = 'main' AND e.operation = 'A'), g.archived_at)
                      BETWEEN k.recorded_at AND ?1
            )
        ) WHERE recorded_at <= ?1 AND seq_id > ?2
    ) WHERE rn = 1
)sql"},
      {"hot, one lineage entry", FoldQuery{.lineage_entries = 1},
       R"sql(WITH lineage(branch_id, dist, cutoff) AS (VALUES (?2, ?3, ?4))
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.branch_id,
               ROW_NUMBER() OVER (PARTITION BY tl.table_name, tl.entity_id, tl.branch_id ORDER BY tl.seq_id DESC) as rn
        FROM transaction_log tl NOT INDEXED
        CROSS JOIN lineage g ON g.branch_id = tl.branch_id
        WHERE tl.recorded_at <= ?1 AND (g.cutoff IS NULL OR tl.recorded_at <= g.cutoff)
    ) WHERE rn = 1
)sql"},
      {"hot, three lineage entries", FoldQuery{.lineage_entries = 3},
       R"sql(WITH lineage(branch_id, dist, cutoff) AS (VALUES (?2, ?3, ?4), (?5, ?6, ?7), (?8, ?9, ?10))
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.branch_id,
               ROW_NUMBER() OVER (PARTITION BY tl.table_name, tl.entity_id, tl.branch_id ORDER BY tl.seq_id DESC) as rn
        FROM transaction_log tl NOT INDEXED
        CROSS JOIN lineage g ON g.branch_id = tl.branch_id
        WHERE tl.recorded_at <= ?1 AND (g.cutoff IS NULL OR tl.recorded_at <= g.cutoff)
    ) WHERE rn = 1
)sql"},
      {"archive, two lineage entries",
       FoldQuery{.log = FoldLog::HotAndArchive, .lineage_entries = 2},
       R"sql(WITH lineage(branch_id, dist, cutoff, forked_at) AS (VALUES (?2, ?3, ?4, ?5), (?6, ?7, ?8, ?9))
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT u.seq_id, u.table_name, u.entity_id, u.operation, u.payload, u.branch_id,
               ROW_NUMBER() OVER (PARTITION BY u.table_name, u.entity_id, u.branch_id ORDER BY u.seq_id DESC) as rn
        FROM (
            SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.recorded_at, tl.branch_id
            FROM main.transaction_log tl NOT INDEXED
            UNION ALL
            SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.recorded_at, branch_id
            FROM cold.transaction_log tl NOT INDEXED
        ) u
        -- Every column qualified: `u` and `lineage` both carry `branch_id`, and
        -- an unqualified one here is `ambiguous column name` at runtime rather
        -- than a compile error. The hot fold does not need this because its
        -- inner projection names one source.
        CROSS JOIN lineage g ON g.branch_id = u.branch_id
        WHERE u.recorded_at <= ?1 AND (g.cutoff IS NULL OR u.recorded_at <= g.cutoff)
          AND (g.forked_at IS NULL OR u.recorded_at >= g.forked_at)
    ) WHERE rn = 1
)sql"},
      {"branchless archive, two lineage entries",
       FoldQuery{.log = FoldLog::HotAndBranchlessArchive, .lineage_entries = 2},
       R"sql(WITH lineage(branch_id, dist, cutoff, forked_at) AS (VALUES (?2, ?3, ?4, ?5), (?6, ?7, ?8, ?9))
    SELECT seq_id, table_name, entity_id, operation, payload, branch_id
    FROM (
        SELECT u.seq_id, u.table_name, u.entity_id, u.operation, u.payload, u.branch_id,
               ROW_NUMBER() OVER (PARTITION BY u.table_name, u.entity_id, u.branch_id ORDER BY u.seq_id DESC) as rn
        FROM (
            SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.recorded_at, tl.branch_id
            FROM main.transaction_log tl NOT INDEXED
            UNION ALL
            SELECT tl.seq_id, tl.table_name, tl.entity_id, tl.operation, tl.payload, tl.recorded_at, 'main' AS branch_id
            FROM cold.transaction_log tl NOT INDEXED
        ) u
        -- Every column qualified: `u` and `lineage` both carry `branch_id`, and
        -- an unqualified one here is `ambiguous column name` at runtime rather
        -- than a compile error. The hot fold does not need this because its
        -- inner projection names one source.
        CROSS JOIN lineage g ON g.branch_id = u.branch_id
        WHERE u.recorded_at <= ?1 AND (g.cutoff IS NULL OR u.recorded_at <= g.cutoff)
          AND (g.forked_at IS NULL OR u.recorded_at >= g.forked_at)
    ) WHERE rn = 1
)sql"},
  };
  // The lineage forms number their parameters by entry. A hot entry takes three, so three entries
  // run from ?2 to ?10; an archive entry also takes forked_at, so two entries run from ?2 to ?9.
  // The join drops rows of branches outside the lineage, and a NULL cutoff or forked_at sets no
  // limit. SQLite keeps the written order of a CROSS JOIN, so the log is the outer loop and the
  // lineage the inner one. EXPECT_EQ, unlike ASSERT_EQ, lets one run report every form that
  // changed.
  for (const Case& c : cases)
    EXPECT_EQ(fold_sql(c.query), c.expected) << c.name;
  // A lineage never holds an archived branch, and an archive written before branches
  // records no branch archive: their texts stay as they are.
  for (FoldQuery query : {FoldQuery{.log = FoldLog::HotAndArchive, .lineage_entries = 2},
                          FoldQuery{.log = FoldLog::HotAndBranchlessArchive}}) {
    // Changes a copy, so that `query` still gives the text without the flag to compare with.
    FoldQuery asked = query;
    asked.branch_archives = true;
    // Both unflagged texts are pinned in the table above, so equality here ties the flagged ones
    // to them as well. A caller may therefore set the flag without first checking the lineage or
    // the kind of archive in these two forms.
    EXPECT_EQ(fold_sql(asked), fold_sql(query));
  }
}

// ?1 is the instant in either range, and AfterAnchor also takes ?2 for the anchor's seq. The
// lineage values begin at the next free number, 2 or 3. Code that binds them must start from
// first_lineage_param, or an anchored read would put a branch name where the seq belongs.
TEST(FoldSql, LineageValuesFollowTheFixedParameters) {
  EXPECT_EQ(first_lineage_param(FoldRange::FromStart), 2);
  EXPECT_EQ(first_lineage_param(FoldRange::AfterAnchor), 3);
  // The table above has no form with both an anchor and a lineage, so this one is checked by its
  // fragments. One hot entry after two fixed parameters takes ?3, ?4 and ?5.
  const std::string text = fold_sql({.range = FoldRange::AfterAnchor, .lineage_entries = 1});
  EXPECT_NE(text.find("(VALUES (?3, ?4, ?5))"), std::string::npos) << text;
  EXPECT_NE(text.find("FROM transaction_log tl NOT INDEXED"), std::string::npos) << text;
  // The comparison is strict: the row at the anchor's own seq is already part of the anchor and is
  // not folded again.
  EXPECT_NE(text.find("tl.seq_id > ?2"), std::string::npos) << text;
}

// An archive file is a file of ours that may have been edited by hand: a column of
// the wrong type is an Engine error naming the column, never a misread row.
TEST(FoldSql, ArchiveColumnsOfTheWrongTypeAreEngineErrors) {
  // Declared before the connection, so it is destroyed after it and the files are removed last.
  testing::TempDir dir;
  const sql::Connection conn = testing::open_ledger(dir.file("ledger.db"));
  struct Case {
    const char* name;
    // Spliced into the INSERT as SQL text, so the quotes decide the stored type: '1' is TEXT and 7
    // is INTEGER. Bound C++ strings could not express that difference.
    const char* row;  // one archive log row: seq_id, table_name, entity_id, operation,
                      // payload, recorded_at, branch_id
    const char* message;
  };
  // Each row spoils one value and keeps the rest well typed, so the message can only name that
  // column. The number in it counts the fold's result columns, not the table's: branch_id is 5
  // there, although it is the seventh column of the archive log, because the fold does not return
  // recorded_at.
  const Case cases[] = {
      {"null payload", "1, 'concepts', 'x', 'I', NULL, '2024-01-01T00:00:00.000000Z', 'main'",
       "engine: fold query column 4 (payload) holds NULL, expected TEXT"},
      {"text seq_id", "'1', 'concepts', 'x', 'I', '{}', '2024-01-01T00:00:00.000000Z', 'main'",
       "engine: fold query column 0 (seq_id) holds TEXT, expected INTEGER"},
      {"integer branch", "1, 'concepts', 'x', 'I', '{}', '2024-01-01T00:00:00.000000Z', 7",
       "engine: fold query column 5 (branch_id) holds INTEGER, expected TEXT"},
  };
  // Each case gets its own file, archive0.db to archive2.db, so one bad row is all that an archive
  // log holds.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string archive = dir.file("archive" + std::to_string(i) + ".db");
    {
      // The inner block ends this connection's scope before the file is attached to the ledger's.
      auto cold =
          expect_ok(sql::open_connection(archive, sql::Connection::Access::kReadWriteCreate));
      // The columns have no declared type on purpose. SQLite then stores a value as it is given,
      // whereas an INTEGER column would turn '1' into 1 and a TEXT column would turn 7 into '7',
      // and those two cases would read without an error.
      ASSERT_OK(cold.execute(
          "CREATE TABLE transaction_log (seq_id, table_name, entity_id, operation, payload, "
          "recorded_at, branch_id)"));
      ASSERT_OK(cold.execute(std::string("INSERT INTO transaction_log VALUES (") + c.row + ")"));
    }
    // The fold texts name this schema `cold`, so the alias must match. The path is bound rather
    // than written into the statement, so it needs no quoting.
    auto attach = expect_ok(conn.prepare("ATTACH DATABASE ?1 AS cold"));
    ASSERT_OK(attach.bind_text(1, archive));
    ASSERT_OK(attach.run());
    size_t rows = 0;
    // The instant lies after every row's recorded_at, so the bad row passes the filter and reaches
    // the type check. With an earlier instant the fold would be empty and succeed.
    const Status read =
        for_each_fold_row(conn, FoldLog::HotAndArchive, {.instant = "2025-01-01T00:00:00.000000Z"},
                          [&](const LogRow&) -> Status {
                            ++rows;
                            return {};
                          });
    // An ASSERT, because the lines below call error(), which needs a failed Status.
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Engine) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
    // The types are checked before the callback runs, so a caller never receives a partly read
    // row.
    EXPECT_EQ(rows, 0u) << c.name;
    // Frees the name `cold` for the next case, since SQLite refuses to attach a second database
    // under a name in use. It also refuses to detach one that a statement is still reading, so
    // this fails if the refused read left its statement open.
    ASSERT_OK(conn.execute("DETACH DATABASE cold"));
  }
}

}  // namespace
}  // namespace korvane::temporal
