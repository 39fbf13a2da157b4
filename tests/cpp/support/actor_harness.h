// A write actor on a scratch ledger, driven the way the store drives it: messages go
// through a real inbox and are answered on the actor's own thread. Tests that need
// messages waiting before the actor takes its first turn post them first and start
// the actor afterwards.
//
// Threading: the harness itself is used from the test's thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branch/branch_records.h"
#include "error.h"
#include "records.h"
#include "sql/connection.h"
#include "util/channel.h"
#include "util/clock.h"
#include "writer/metrics.h"
#include "writer/write_actor.h"
#include "writer/write_message.h"

namespace korvane::testing {

// The first stamp the harness clock issues: 2025-01-01T00:00:00.000000Z.
inline constexpr int64_t kHarnessClockStart = 1735689600000000;
std::string harness_stamp(int64_t micros_after_start);

class ActorHarness {
 public:
  // Lays a ledger at `path`; the actor gets its own connection, the test another
  // (`ledger()`), for seeding rows and reading them back. `start`: spawn at once.
  explicit ActorHarness(const std::string& path, bool start = true);
  ~ActorHarness();  // drops the senders and waits for the actor
  ActorHarness(const ActorHarness&) = delete;
  ActorHarness& operator=(const ActorHarness&) = delete;

  // Spawns the actor thread. Requires: not started yet.
  void start();
  // Drops both senders, so the actor drains and ends, and joins it.
  [[nodiscard]] Status finish();

  // Posts a message on its queue without waiting; the slot yields none when the reply
  // was dropped.
  template <WriteMessageType M>
  ReplySlot<typename M::Reply> post(M message, bool* queued = nullptr) {
    auto [responder, slot] = make_reply_channel<typename M::Reply>();
    const bool sent = send_message(*inbox_, std::move(message), std::move(responder));
    if (queued) *queued = sent;
    return std::move(slot);
  }
  // Waits for a posted reply, mapping a dropped one as the store's senders do.
  template <class T>
  static Result<T> await(ReplySlot<Result<T>>& slot) {
    auto reply = slot.wait();
    if (!reply) return fail(errors::WriterDroppedResponder{});
    return std::move(*reply);
  }
  template <WriteMessageType M>
  typename M::Reply ask(M message) {
    bool queued = false;
    auto slot = post(std::move(message), &queued);
    if (!queued) return fail(errors::WriterUnavailable{});
    return await(slot);
  }

  // The commands and jobs, sent as the store sends them (records already valid).
  [[nodiscard]] Status upsert(ConceptUpsert upsert);
  [[nodiscard]] Status assert_edge(EdgeAssertion edge);
  [[nodiscard]] Status retire(std::string source_id, std::string target_id, std::string edge_type,
                              std::string valid_from, std::string valid_to,
                              std::optional<std::string> branch = std::nullopt);
  [[nodiscard]] Result<uint64_t> bulk(std::vector<EdgeAssertion> edges);
  [[nodiscard]] Result<Branch> fork(std::string name, std::string parent = "main");
  // Forks `leaf` `depth` levels below the trunk through the real command: depth 1 cuts
  // it from main, depth 2 from "{leaf}.parent" cut from main first, and so on.
  [[nodiscard]] Status fork_chain(const std::string& leaf, int depth);
  [[nodiscard]] Status shutdown();
  [[nodiscard]] Status rebuild_fts();
  [[nodiscard]] Status statistics(bool optimize);

  // Concepts for links to point at, written on the test's connection.
  void seed_concepts(const std::vector<std::string>& ids, const std::string& branch = "main");

  const sql::Connection& ledger() const { return ledger_; }
  FakeClock& clock() { return *clock_; }
  ActorMetrics& metrics() { return *metrics_; }
  WriteInbox& inbox() { return *inbox_; }

 private:
  std::string path_;
  sql::Connection ledger_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<ActorMetrics> metrics_;
  std::shared_ptr<WriteInbox> inbox_;
  std::optional<WriteSender> high_;
  std::optional<WriteSender> low_;
  std::optional<WriteActor> actor_;  // until started
  std::optional<ActorThread> thread_;
  int64_t seed_stamp_ = 0;
};

// A link row of `branch` as the tests read it back.
struct StoredLink {
  std::string valid_from, valid_to, recorded_at, branch_id;
  double weight = 0;
  std::string properties;
  friend bool operator==(const StoredLink&, const StoredLink&) = default;
};
// The rows of `links` for one edge, in insertion (rowid) order.
std::vector<StoredLink> stored_links(const sql::Connection& conn, const std::string& source,
                                     const std::string& target, const std::string& edge_type);
// COUNT(*) of a table or any single-value query.
int64_t count_rows(const sql::Connection& conn, const std::string& query);
// Every row of `query`, each column's text followed by '|', in the query's order.
std::vector<std::string> rows_as_text(const sql::Connection& conn, const std::string& query);

}  // namespace korvane::testing
