// The temporal reads of the handle: each on a pooled reader, inside one read
// transaction (invariant 2 of database.h). None takes a stamp or waits for the actor.
#include "database.h"
#include "store/database_impl.h"
#include "temporal/anchor.h"
#include "temporal/reconstruct.h"
#include "temporal/reconstruct_on.h"
#include "util/timestamp.h"

namespace korvane {

Result<MaterializedState> Database::reconstruct(std::string_view ts) const {
  auto canonical = canonicalize_timestamp(ts);
  if (!canonical) return fail(std::move(canonical.error()));
  return impl_->readers->read([&](const sql::Connection& conn) {
    return temporal::reconstruct(conn, *canonical, impl_->archive_path, impl_->snapshots_dir);
  });
}

Result<MaterializedState> Database::reconstruct_on(std::string_view ts,
                                                   std::string_view branch) const {
  auto canonical = canonicalize_timestamp(ts);
  if (!canonical) return fail(std::move(canonical.error()));
  return impl_->readers->read([&](const sql::Connection& conn) {
    return temporal::reconstruct_on(conn, *canonical, branch, impl_->archive_path,
                                    impl_->snapshots_dir);
  });
}

Result<ChainCheck> Database::verify_snapshot_chain(std::string_view ts) const {
  // A malformed instant would compare as text against every stamp and answer for some
  // other moment; the canonical form costs nothing when the caller already has it.
  auto canonical = canonicalize_timestamp(ts);
  if (!canonical) return fail(std::move(canonical.error()));
  const auto archive = impl_->present_archive();
  return impl_->readers->read([&](const sql::Connection& conn) {
    return temporal::verify_snapshot_chain(conn, *canonical, archive, impl_->snapshots_dir);
  });
}

Result<std::optional<ChainCheck>> Database::verify_last_link() const {
  const auto archive = impl_->present_archive();
  return impl_->readers->read([&](const sql::Connection& conn) {
    return temporal::check_newest_link(conn, archive, impl_->snapshots_dir);
  });
}

Status Database::TEST_with_reader(const std::function<Status(const sql::Connection&)>& body) const {
  return impl_->readers->read(body);
}

}  // namespace korvane
