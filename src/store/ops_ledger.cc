// The senders of the ledger writes and of the maintenance jobs: validation on the
// calling thread (invariant 1 of database.h), then one message and one reply.
#include <bit>
#include <string>
#include <utility>

#include "database.h"
#include "ledger/concept_writes.h"
#include "ledger/edge_batch.h"
#include "ledger/edge_writes.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "util/format.h"
#include "util/log.h"
#include "util/timestamp.h"
#include "writer/maintenance_jobs.h"

namespace korvane {
namespace {

// The longest batch write_bulk_atomic takes without a warning.
constexpr Duration kBulkAtomicWarnHoldDuration =
    Duration::from_millis(static_cast<uint64_t>(kBulkAtomicWarnHold.count()));

}  // namespace

Duration bulk_hold_estimate(uint64_t n) {
  if (n == 0) return {};
  const uint64_t log2n = static_cast<uint64_t>(std::bit_width(n) - 1);
  const uint64_t per_row = 7400 + 7240 * log2n;  // at most 7400 + 7240 * 63: no overflow
  uint64_t nanos = 0;
  if (__builtin_mul_overflow(n, per_row, &nanos)) nanos = UINT64_MAX;  // saturates
  return Duration::from_nanos(nanos);
}

Status Database::upsert_concept(ConceptUpsert upsert) {
  auto valid = validate_concept_upsert(std::move(upsert));
  if (!valid) return fail(std::move(valid.error()));
  return impl_->request(commands::UpsertConcept{std::move(*valid)});
}

Status Database::assert_edge(EdgeAssertion edge) {
  auto valid = validate_edge_assertion(std::move(edge));
  if (!valid) return fail(std::move(valid.error()));
  return impl_->request(commands::AssertEdge{std::move(*valid)});
}

namespace {

Status send_retirement(const Database::Impl& impl, std::string source_id, std::string target_id,
                       std::string edge_type, std::string valid_from, std::string valid_to,
                       std::optional<std::string> branch) {
  if (auto valid = validate_edge_type(edge_type); !valid) return valid;
  auto from = writable_instant(valid_from);
  if (!from) return fail(std::move(from.error()));
  auto to = writable_instant(valid_to);
  if (!to) return fail(std::move(to.error()));
  // Closing an interval at the open end leaves it open: the copy would collide with
  // the row it retires, and nothing would end.
  if (*to == kOpen) {
    return fail(errors::InvalidTimestamp{
        std::move(valid_to),
        "a retirement needs the instant the relationship stopped being true; the open end "
        "closes nothing",
        errors::InvalidTimestamp::Rule::kInterval,
    });
  }
  // The new end must lie after the start it closes, or the copy would be an empty or
  // inverted interval (the checks the actor cannot make for a retirement).
  if (auto ordered = validate_interval_order(*from, *to, valid_from, valid_to); !ordered) {
    return ordered;
  }
  return impl.request(commands::RetireEdge{std::move(source_id), std::move(target_id),
                                           std::move(edge_type), std::move(*from), std::move(*to),
                                           std::move(branch)});
}

}  // namespace

Status Database::retire_edge(std::string source_id, std::string target_id, std::string edge_type,
                             std::string valid_from, std::string valid_to) {
  return send_retirement(*impl_, std::move(source_id), std::move(target_id), std::move(edge_type),
                         std::move(valid_from), std::move(valid_to), std::nullopt);
}

Status Database::retire_edge_on(std::string source_id, std::string target_id, std::string edge_type,
                                std::string valid_from, std::string valid_to, std::string branch) {
  return send_retirement(*impl_, std::move(source_id), std::move(target_id), std::move(edge_type),
                         std::move(valid_from), std::move(valid_to), std::move(branch));
}

Result<uint64_t> Database::write_bulk_atomic(std::vector<EdgeAssertion> edges) {
  // The warning comes before validation: the cost is the caller's to see even when
  // the list is then refused.
  const uint64_t rows = edges.size();
  const Duration estimate = bulk_hold_estimate(rows);
  if (estimate > kBulkAtomicWarnHoldDuration) {
    const LogField fields[] = {
        {"rows", rows},
        {"estimated_hold_ms", estimate.secs * 1000 + estimate.nanos / 1'000'000},
    };
    log(LogLevel::kWarn, kConnectionLogTarget,
        "write_bulk_atomic will hold the write actor for roughly " + format_duration(estimate) +
            " — it is atomic by contract (D-014) and cannot be chunked. Every other writer "
            "waits that long. Use bulk_import if the batch does not need to be "
            "all-or-nothing.",
        fields);
  }
  auto valid = collect_validated_edges(std::move(edges));
  if (!valid) return fail(std::move(valid.error()));
  return impl_->request(commands::WriteBulkAtomic{std::move(*valid)});
}

Status Database::rebuild_fts() {
  return impl_->request(commands::RebuildFts{});
}

Status Database::analyze() {
  return impl_->request(commands::Analyze{});
}

Status Database::optimize() {
  return impl_->request(commands::Optimize{});
}

}  // namespace korvane
