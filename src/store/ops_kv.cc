// The key-value store of the handle: the key rule on the calling thread, then one
// message to the actor (put, delete) or one read on the reader pool (get, scan).
#include <utility>

#include "database.h"
#include "kv/kv_key.h"
#include "kv/kv_sql.h"
#include "kv/kv_write.h"
#include "store/database_impl.h"

namespace korvane {

Status Database::kv_put(std::string key, std::string value) {
  if (auto valid = validate_kv_key(key); !valid) return valid;
  auto put = impl_->request(commands::KvWrite{std::move(key), std::move(value)});
  if (!put) return fail(std::move(put.error()));
  return {};
}

Result<bool> Database::kv_delete(std::string key) {
  if (auto valid = validate_kv_key(key); !valid) return fail(std::move(valid.error()));
  return impl_->request(commands::KvWrite{std::move(key), std::nullopt});
}

Result<std::optional<std::string>> Database::kv_get(std::string_view key) const {
  if (auto valid = validate_kv_key(key); !valid) return fail(std::move(valid.error()));
  return impl_->readers->read_one_statement(
      [&](const sql::Connection& conn) { return kv_get_value(conn, key); });
}

Result<std::vector<std::pair<std::string, std::string>>> Database::kv_scan(std::string_view prefix,
                                                                           uint64_t limit) const {
  if (auto valid = validate_kv_prefix(prefix); !valid) return fail(std::move(valid.error()));
  const std::optional<std::string> bound = kv_prefix_upper_bound(prefix);
  // The engine's LIMIT is signed: a limit past its range wraps to a negative number,
  // which the engine takes as no limit, the only reading such a limit can have.
  const auto signed_limit = static_cast<int64_t>(limit);
  return impl_->readers->read_one_statement([&](const sql::Connection& conn) {
    return kv_scan_range(conn, prefix, bound, signed_limit);
  });
}

}  // namespace korvane
