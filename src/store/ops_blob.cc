// The blob store of the handle: the cap and the digest on the calling thread, then one
// message to the actor (put); reads of the bytes on the blob readers' pool (which map
// the file, sql/connection_setup.h), a stat on the reader pool, each falling through to
// the archive file's read-only connection (the cold-blob slot of database_impl.h) for a
// blob the main file does not hold.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "blob/blob_digest.h"
#include "blob/blob_put.h"
#include "blob/blob_sql.h"
#include "database.h"
#include "sql/connection_setup.h"
#include "store/database_impl.h"

namespace korvane {
namespace {

// The archive file, read-only (the open never creates or changes it), set up as every
// connection of ours is, with the readers' cache size. Failure: Engine.
Result<sql::Connection> open_cold_reader(const std::filesystem::path& archive,
                                         std::optional<int32_t> cache_size) {
  auto conn = sql::open_connection(archive.string(), sql::Connection::Access::kReadOnly);
  if (!conn) return conn;
  if (auto configured = sql::configure_connection(*conn, cache_size); !configured) {
    return fail(std::move(configured.error()));
  }
  return conn;
}

// Runs `read` (a Result<std::optional<T>> of a connection) on the archive file, under
// the slot's lock. No archive file (missing or empty), or one without a `blobs` table,
// answers none. A failed open stores nothing; a failed probe or read empties the slot,
// so the next cold read opens the file anew.
template <class Read>
auto cold_blob_read(Database::Impl& impl, Read read)
    -> std::invoke_result_t<Read&, const sql::Connection&> {
  using Answer = std::invoke_result_t<Read&, const sql::Connection&>;
  const auto archive = impl.present_archive();
  if (!archive) return typename Answer::value_type();
  std::lock_guard lock(impl.cold_blob_mutex);
  if (!impl.cold_blob) {
    auto opened = open_cold_reader(*archive, impl.reader_cache_size);
    if (!opened) return fail(std::move(opened.error()));
    impl.cold_blob.emplace(std::move(*opened));
  }
  const sql::Connection& conn = *impl.cold_blob;
  auto has_table = blobs_table_exists(conn);
  if (!has_table) {
    impl.cold_blob.reset();
    return fail(std::move(has_table.error()));
  }
  if (!*has_table) return typename Answer::value_type();
  Answer answer = read(conn);
  if (!answer) impl.cold_blob.reset();
  return answer;
}

}  // namespace

Result<std::string> Database::blob_put(std::span<const std::byte> data) {
  if (data.size() > impl_->max_blob_bytes) {
    return fail(errors::BlobTooLarge{data.size(), impl_->max_blob_bytes});
  }
  auto address = sha256_hex(data);
  if (!address) return address;
  // The command borrows `data`: request() waits for the reply (blob_put.h, invariant 3).
  auto put = impl_->request(commands::BlobPut{*address, data});
  if (!put) return fail(std::move(put.error()));
  return address;
}

Result<std::optional<uint64_t>> Database::blob_read(std::string_view sha256,
                                                    std::span<std::byte> into) const {
  if (auto valid = validate_blob_digest(sha256); !valid) return fail(std::move(valid.error()));
  auto fit = [into](uint64_t size) {
    return size <= into.size() ? into.first(static_cast<size_t>(size)) : std::span<std::byte>();
  };
  auto read = [&](const sql::Connection& conn) { return read_blob_into(conn, sha256, fit); };
  // The lookup and the read are one statement's snapshot (blob_sql.h).
  auto hot = impl_->mapped_readers->read_one_statement(read);
  if (!hot || hot->has_value()) return hot;
  return cold_blob_read(*impl_, read);
}

Result<std::optional<std::vector<std::byte>>> Database::blob_get(std::string_view sha256) const {
  using Bytes = std::optional<std::vector<std::byte>>;
  if (auto valid = validate_blob_digest(sha256); !valid) return fail(std::move(valid.error()));
  std::vector<std::byte> bytes;
  auto sized = [&bytes](uint64_t size) {
    bytes.resize(static_cast<size_t>(size));
    return std::span<std::byte>(bytes);
  };
  auto read = [&](const sql::Connection& conn) { return read_blob_into(conn, sha256, sized); };
  auto found = impl_->mapped_readers->read_one_statement(read);
  if (found && !found->has_value()) found = cold_blob_read(*impl_, read);
  if (!found) return fail(std::move(found.error()));
  if (!found->has_value()) return Bytes();
  return Bytes(std::move(bytes));
}

Result<std::optional<BlobStat>> Database::blob_stat(std::string_view sha256) const {
  if (auto valid = validate_blob_digest(sha256); !valid) return fail(std::move(valid.error()));
  auto hot = impl_->readers->read_one_statement(
      [&](const sql::Connection& conn) { return read_blob_stat(conn, sha256, BlobLocation::Hot); });
  if (!hot || hot->has_value()) return hot;
  return cold_blob_read(*impl_, [&](const sql::Connection& conn) {
    return read_blob_stat(conn, sha256, BlobLocation::Cold);
  });
}

}  // namespace korvane
