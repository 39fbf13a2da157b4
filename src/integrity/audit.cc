// The current-links audit.
#include "integrity/audit.h"

#include <utility>

#include "integrity/current_links_sql.h"

namespace korvane {

Result<uint64_t> audit_current(const sql::Connection& conn) {
  auto drift = measure_current_drift(conn);
  if (!drift) return fail(std::move(drift.error()));
  // A drift of 3 leaves as CurrentDrift{3}, so the one value a caller can ever receive is 0.
  if (*drift > 0) return fail(errors::CurrentDrift{*drift});
  return uint64_t{0};
}

}  // namespace korvane
