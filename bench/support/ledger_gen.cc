// The benchmark ledger: a seeded, interleaved schedule of concept and link writes.
#include "support/ledger_gen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "schema/migrations.h"
#include "sql/connection.h"
#include "sql/connection_setup.h"
#include "sql/statement.h"
#include "sql/transaction.h"

namespace korvane::bench {
namespace {

// Fills a database with a repeatable history of concept and link writes, one row per write, each
// stamped from its position in the schedule. A single loop owns the schedule: it draws the next
// kind of write with odds set by how many of each kind remain, runs it through one of two reused
// statements, and commits in batches. Links asserted but not yet closed are held in memory, so
// closing one needs no query. One seeded generator makes the draws, so adding, removing or
// reordering a draw changes what follows it. The tables must exist before the loop starts, which
// is why the file-writing entry point configures and migrates first.
constexpr std::string_view kBranch = "experiment";
// OpenLink stores an index into this array, and link_key leaves room for indexes up to 7, so more
// than eight types would need a wider key.
constexpr std::array<std::string_view, 4> kEdgeTypes = {"cites", "part_of", "relates_to",
                                                        "supersedes"};
constexpr std::array<std::string_view, 12> kWords = {"ledger", "belief",   "interval", "branch",
                                                     "anchor", "snapshot", "fold",     "concept",
                                                     "edge",   "valid",    "record",   "history"};

// The conflict branch leaves valid_from out, so an update keeps the value the concept was first
// inserted with. Parameter order must match the array in write_concept.
constexpr std::string_view kUpsertConcept =
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, recorded_at, "
    "retired, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
    "embedding_model = excluded.embedding_model, recorded_at = excluded.recorded_at, "
    "retired = excluded.retired, extra = excluded.extra";
constexpr std::string_view kInsertLink =
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, recorded_at, "
    "weight, properties, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// ?2 is used twice, so the branch is created at the very instant it forks.
constexpr std::string_view kInsertBranch =
    "INSERT INTO branches (branch_id, parent_id, forked_at, created_at) "
    "VALUES (?1, 'main', ?2, ?2)";

// A link asserted and not yet closed. It holds concept indexes rather than id texts, and keeps
// valid_from because the closing row must repeat it.
struct OpenLink {
  uint32_t source;
  uint32_t target;
  uint8_t edge_type;
  bool on_branch;
  int64_t valid_from;  // micros
};

// Packs a link into one integer for the duplicate check; valid_from is left out, so two intervals
// of one link share a key. The low four bits hold edge type and branch: source 1, target 2, type 3
// on the branch gives (2^32 + 2) * 16 + 7 = 68719476775. Multiplying by 16 pushes the top four
// bits of source out, so keys are distinct for sources below 2^28.
uint64_t link_key(const OpenLink& link) {
  return (uint64_t{link.source} << 32 | link.target) * 16 + link.edge_type * 2 +
         (link.on_branch ? 1 : 0);
}

// Index 42 gives "concept-000042". Concepts and link endpoints both get their ids here, which is
// what makes them match. Indexes from 1,000,000 up simply grow longer, and the buffer holds even a
// 20-digit one.
std::string concept_id(size_t index) {
  char id[32];
  std::snprintf(id, sizeof id, "concept-%06zu", index);
  return id;
}

// Good for one run: the counters and the open links carry the state of the schedule and are not
// reset. It keeps references to the connection and the spec, so both must outlive it.
class Generator {
 public:
  Generator(const sql::Connection& conn, const LedgerSpec& spec)
      : conn_(conn), spec_(spec), rng_(spec.seed) {}

  Result<LedgerSummary> run() {
    if (auto ok = conn_.execute("PRAGMA temp_store = MEMORY"); !ok) return fail(ok.error());
    // A negative cache_size counts KiB, so this is 256 MiB.
    if (auto ok = conn_.execute("PRAGMA cache_size = -262144"); !ok) return fail(ok.error());
    auto upsert = conn_.prepare(kUpsertConcept);
    if (!upsert) return fail(std::move(upsert.error()));
    auto link = conn_.prepare(kInsertLink);
    if (!link) return fail(std::move(link.error()));
    upsert_ = std::move(*upsert);
    link_ = std::move(*link);

    size_t inserts = spec_.concepts;
    size_t updates = spec_.concepts * spec_.updates_per_concept;
    size_t asserts = spec_.links;
    // A link is closed at most once per assertion, so closes beyond the number of links are
    // dropped.
    size_t closes = std::min(spec_.closes, spec_.links);
    const size_t total = inserts + updates + asserts + closes;
    // With the default spec, total is 50,000 + 100,000 + 60,000 + 40,000 = 250,000 and the fork
    // comes before write 125,000. Without a fork, total + 1 is a position the loop does not reach.
    const size_t fork_at = spec_.fork ? total / 2 : total + 1;

    std::optional<sql::Transaction> txn;
    size_t written = 0;
    while (written < total) {
      if (!txn) {
        auto begun = sql::Transaction::begin(conn_, sql::Transaction::Behavior::kImmediate);
        if (!begun) return fail(std::move(begun.error()));
        txn.emplace(std::move(*begun));
      }
      // The branch row goes into the open transaction but does not advance `written`, so it takes
      // no stamp from the sequence.
      if (written == fork_at) {
        if (auto ok = fork(written); !ok) return fail(std::move(ok.error()));
      }
      // Pick the next kind of write in proportion to what is left of each kind, among
      // those that can run now.
      const size_t can_update = inserted_ > 0 ? updates : 0;
      // Two concepts are needed because a link may not join a concept to itself.
      const size_t can_assert = inserted_ > 1 ? asserts : 0;
      const size_t can_close = open_.empty() ? 0 : closes;
      const size_t weight = inserts + can_update + can_assert + can_close;
      // The draw falls into one of four adjacent ranges, and each failed test subtracts the range
      // just passed. With 3 inserts, 2 updates, no asserts and 1 close left, a draw of 4 fails 4 <
      // 3, becomes 1, and 1 < 2 picks an update.
      size_t pick = rng_() % weight;
      Status done;
      if (pick < inserts) {
        // Concepts are inserted in index order, so an index below inserted_ names an existing one;
        // the updates and links rely on that.
        done = write_concept(inserted_++, 0, written);
        --inserts;
      } else if ((pick -= inserts) < can_update) {
        done = write_concept(rng_() % inserted_, ++revision_, written);
        --updates;
      } else if ((pick -= can_update) < can_assert) {
        done = assert_link(written);
        --asserts;
      } else {
        done = close_link(written);
        --closes;
      }
      if (!done) return fail(std::move(done.error()));
      ++written;
      // The last batch may be short: 250,000 writes in batches of 4,000 make 62 full transactions
      // and one of 2,000. The batch size must not be zero.
      if (written % spec_.writes_per_transaction == 0 || written == total) {
        if (auto ok = txn->commit(); !ok) return fail(std::move(ok.error()));
        txn.reset();
      }
    }

    LedgerSummary summary;
    summary.writes = written;
    summary.start = spec_.start;
    summary.step_micros = spec_.step_micros;
    auto count = conn_.prepare("SELECT COUNT(*) FROM transaction_log");
    if (!count) return fail(std::move(count.error()));
    // COUNT(*) yields exactly one row, so a step that succeeds has a value to read.
    auto row = count->step();
    if (!row) return fail(std::move(row.error()));
    summary.log_rows = static_cast<size_t>(count->column_int64(0));
    return summary;
  }

 private:
  // Must stay the same formula as LedgerSummary::stamp_at, which callers use to name the instant
  // of a write.
  int64_t micros_at(size_t write) const {
    return spec_.start.micros + static_cast<int64_t>(write) * spec_.step_micros;
  }
  std::string stamp(int64_t micros) const { return format_timestamp(Instant{micros}); }

  Status fork(size_t write) {
    // Between two writes, so no write shares the fork instant.
    auto stmt = conn_.prepare(kInsertBranch);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto ok = stmt->bind_text(1, kBranch); !ok) return ok;
    // With the defaults the fork falls 500 microseconds before write 125,000, at 00:02:04.999500,
    // and the write before it is at 00:02:04.999000.
    if (auto ok = stmt->bind_text(2, stamp(micros_at(write) - spec_.step_micros / 2)); !ok) {
      return ok;
    }
    forked_ = true;
    return stmt->run();
  }

  std::string words(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text.push_back(' ');
      text.append(kWords[rng_() % kWords.size()]);
    }
    return text;
  }

  // Inserts (revision 0) and updates share this path, and the upsert decides by id which it is.
  // The revision counts updates across the whole ledger, not per concept. At the default
  // retire_every of 25, revisions 25, 50 and so on bind retired as 1; a later update of the same
  // concept binds 0 again.
  Status write_concept(size_t index, size_t revision, size_t write) {
    const std::string id = concept_id(index);
    const bool retire =
        revision > 0 && spec_.retire_every > 0 && revision % spec_.retire_every == 0;
    char title[64];
    std::snprintf(title, sizeof title, "Concept %zu revision %zu", index, revision);
    char extra[160];
    // Keys deliberately out of order: the fold rewrites them sorted.
    std::snprintf(
        extra, sizeof extra,
        R"({"layer":"L%u","score":%.4f,"tags":["t%u","t%u"],"owner":{"team":"t%u","id":%zu}})",
        static_cast<unsigned>(rng_() % 8), static_cast<double>(rng_() % 10000) / 10000,
        static_cast<unsigned>(rng_() % 50), static_cast<unsigned>(rng_() % 50),
        static_cast<unsigned>(rng_() % 5), index);
    const std::string at = stamp(micros_at(write));
    sql::Statement& s = upsert_;
    // The statement is reused for each write, and SQLite refuses new bindings on a statement that
    // has been stepped and not reset.
    s.reset();
    const sql::Value model =
        rng_() % 3 == 0 ? sql::Value(std::string("mini")) : sql::Value(sql::Null{});
    const sql::Value params[] = {id,
                                 std::string(title),
                                 words(6 + rng_() % 30),
                                 model,
                                 std::string("2024-01-01T00:00:00.000000Z"),
                                 at,
                                 int64_t{retire ? 1 : 0},
                                 std::string(extra)};
    if (auto ok = s.bind_all(params); !ok) return ok;
    return s.run();
  }

  // Draws up to 16 candidates until one joins two different concepts and is not already open with
  // the same type and branch. A closed link may be asserted again.
  Status assert_link(size_t write) {
    OpenLink link{};
    for (int attempt = 0; attempt < 16; ++attempt) {
      link.source = static_cast<uint32_t>(rng_() % inserted_);
      link.target = static_cast<uint32_t>(rng_() % inserted_);
      link.edge_type = static_cast<uint8_t>(rng_() % kEdgeTypes.size());
      // Before the fork the left side is false and no number is drawn. Afterwards
      // branch_link_every must be nonzero.
      link.on_branch = forked_ && rng_() % spec_.branch_link_every == 0;
      if (link.source != link.target && !open_keys_.contains(link_key(link))) break;
    }
    if (link.source == link.target || open_keys_.contains(link_key(link))) {
      // A dense corner of a tiny ledger: restate nothing, write a concept instead.
      return write_concept(rng_() % inserted_, ++revision_, write);
    }
    link.valid_from = micros_at(write);
    if (auto ok = insert_link(link, std::string(kOpen), write); !ok) return ok;
    open_keys_.insert(link_key(link));
    open_.push_back(link);
    return {};
  }

  // Needs a nonempty open_, which run() ensures by giving closes no weight otherwise. Closing adds
  // a second row with the original valid_from and leaves the first row as it was.
  Status close_link(size_t write) {
    const size_t pick = rng_() % open_.size();
    // Copied before its slot is overwritten by the last element, which makes the removal
    // constant-time; order in open_ does not matter.
    const OpenLink link = open_[pick];
    open_[pick] = open_.back();
    open_.pop_back();
    open_keys_.erase(link_key(link));
    return insert_link(link, stamp(micros_at(write)), write);
  }

  // Serves both kinds of link row, with recorded_at taken from the current write. The rank depends
  // on the source alone and so agrees between the two rows of a link, while the weight is drawn
  // afresh for each.
  Status insert_link(const OpenLink& link, std::string valid_to, size_t write) {
    sql::Statement& s = link_;
    s.reset();
    char properties[48];
    std::snprintf(properties, sizeof properties, R"({"source":"gen","rank":%u})",
                  static_cast<unsigned>(link.source % 97));
    const sql::Value params[] = {concept_id(link.source),
                                 concept_id(link.target),
                                 std::string(kEdgeTypes[link.edge_type]),
                                 stamp(link.valid_from),
                                 std::move(valid_to),
                                 stamp(micros_at(write)),
                                 static_cast<double>(rng_() % 1000) / 7.0,
                                 std::string(properties),
                                 std::string(link.on_branch ? kBranch : "main")};
    if (auto ok = s.bind_all(params); !ok) return ok;
    return s.run();
  }

  const sql::Connection& conn_;
  const LedgerSpec& spec_;
  std::mt19937_64 rng_;
  // Filled in by run(), where a failed prepare can be returned as an error.
  sql::Statement upsert_;
  sql::Statement link_;
  size_t inserted_ = 0;
  size_t revision_ = 0;
  bool forked_ = false;
  // open_ allows a random pick and open_keys_ a fast duplicate test; both must hold the same
  // links.
  std::vector<OpenLink> open_;
  std::unordered_set<uint64_t> open_keys_;
};

}  // namespace

std::string LedgerSummary::stamp_at(size_t k) const {
  return format_timestamp(Instant{start.micros + static_cast<int64_t>(k) * step_micros});
}

Result<LedgerSummary> generate_ledger(const sql::Connection& conn, const LedgerSpec& spec) {
  return Generator(conn, spec).run();
}

Result<LedgerSummary> write_ledger_file(const std::string& path, const LedgerSpec& spec) {
  auto writer = sql::open_connection(path, sql::Connection::Access::kReadWriteCreate);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto configured = sql::configure_ledger_connection(*writer, std::nullopt); !configured)
    return std::unexpected(std::move(configured.error()));
  if (auto migrated = schema::migrate(*writer); !migrated)
    return std::unexpected(std::move(migrated.error()));
  return generate_ledger(*writer, spec);
}

}  // namespace korvane::bench
