// The senders of the high-priority maintenance commands (checkpoint, extra-field index
// registration) and the registration's pre-check on a reader.
#include <string>
#include <utility>

#include "database.h"
#include "schema/extra_index_sql.h"
#include "store/database_impl.h"
#include "store/validation.h"
#include "writer/maintenance_jobs.h"

namespace korvane {

Result<CheckpointReport> Database::checkpoint() {
  return impl_->request(commands::Checkpoint{});
}

Status Database::register_extra_index(std::string_view path) {
  if (auto valid = validate_extra_path(path); !valid) return valid;
  return impl_->request(commands::RegisterExtraIndex{std::string(path)});
}

Result<std::optional<std::string>> Database::extra_index_conflict(std::string_view path) const {
  if (auto valid = validate_extra_path(path); !valid) return fail(std::move(valid.error()));
  return impl_->readers->read(
      [&](const sql::Connection& conn) { return schema::extra_index_conflict(conn, path); });
}

}  // namespace korvane
