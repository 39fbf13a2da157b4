// The Database methods of the key-value store and the blob store: kv_put, kv_get,
// kv_delete, kv_scan, blob_put, blob_get and blob_stat. Each has the shape methods.h
// describes. Keys, prefixes and addresses are checked by the core, before anything is
// read or queued; the binding checks only the Python types.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/texts.h"
#include "methods.h"
#include "registry.h"
#include "values_blob.h"

namespace korvane::python {
namespace {

// ---- kv_put ----

constexpr auto kKvPut = method_signature("kv_put", param("key"), param("value"));
constexpr std::string_view kKvPutDoc =
    "Stores `value` under `key` in the key-value store, replacing an earlier value. The store "
    "is operational state beside the ledger: no log entry, no archive, and one value per key "
    "for every branch (put the branch name into the key for per-branch state). A key is 1 to "
    "256 characters of [A-Za-z0-9_:./-]; another raises InvalidKvKeyError.";

py::object kv_put(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kKvPut>(args, kwargs);
  std::string key = a.str("key");
  std::string value = a.str("value");
  unwrap_call(
      self.with_handle([&](Database& db) { return db.kv_put(std::move(key), std::move(value)); }));
  return py::none();
}

// ---- kv_get ----

constexpr auto kKvGet = method_signature("kv_get", param("key"));
constexpr std::string_view kKvGetDoc =
    "The value stored under `key`, or None when there is none (an empty string is a value of "
    "its own). Never waits for a write in progress.";

py::object kv_get(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kKvGet>(args, kwargs);
  const std::string key = a.str("key");
  std::optional<std::string> value =
      unwrap_call(self.with_handle([&](Database& db) { return db.kv_get(key); }));
  return value ? py::object(py_text(*value)) : py::none();
}

// ---- kv_delete ----

constexpr auto kKvDelete = method_signature("kv_delete", param("key"));
constexpr std::string_view kKvDeleteDoc =
    "Removes `key` from the key-value store; True when it was there.";

py::object kv_delete(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kKvDelete>(args, kwargs);
  std::string key = a.str("key");
  return py::bool_(
      unwrap_call(self.with_handle([&](Database& db) { return db.kv_delete(std::move(key)); })));
}

// ---- kv_scan ----

constexpr auto kKvScan = method_signature("kv_scan", param("prefix"), param("limit"));
constexpr std::string_view kKvScanDoc =
    "The (key, value) pairs whose key starts with `prefix`, in key order (bytewise), at most "
    "`limit` of them. The limit is required; an empty prefix means every key.";

py::object kv_scan(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kKvScan>(args, kwargs);
  const std::string prefix = a.str("prefix");
  const uint64_t limit = arg_uint64(a.arg("limit"));
  const auto entries =
      unwrap_call(self.with_handle([&](Database& db) { return db.kv_scan(prefix, limit); }));
  py::list out(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    out[i] = py::make_tuple(py_text(entries[i].first), py_text(entries[i].second));
  }
  return out;
}

// ---- blob_put ----

constexpr auto kBlobPut = method_signature("blob_put", param("data"));
constexpr std::string_view kBlobPutDoc =
    "Stores `data` (bytes) under its address and returns the address: the SHA-256 digest as "
    "64 lower-case hex characters, what hashlib.sha256(data).hexdigest() prints. Putting the "
    "same bytes again adds no row and only refreshes the blob's put_at. Data over the "
    "handle's max_blob_bytes raises BlobTooLargeError. The digest is computed on the calling "
    "thread, with the interpreter lock released.";

py::object blob_put(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBlobPut>(args, kwargs);
  const py::handle data = a.get("data");
  if (!PyBytes_Check(data.ptr())) raise_arg_type(a.arg("data"), "bytes");
  // The bytes object stays referenced by `args` while the lock is released, and bytes
  // are immutable: the core reads them in place.
  const std::span<const std::byte> bytes(
      reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data.ptr())),
      static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
  return py_text(unwrap_call(self.with_handle([&](Database& db) { return db.blob_put(bytes); })));
}

// ---- blob_get ----

constexpr auto kBlobGet = method_signature("blob_get", param("sha256"));
constexpr std::string_view kBlobGetDoc =
    "The bytes stored under the address `sha256`, from the main file or else from the archive "
    "file, or None. Anything but 64 characters of 0-9a-f raises InvalidDigestError, so a "
    "malformed address is never mistaken for an absent blob.";

// A blob up to this long is read in one call, into the stack and copied out; a longer
// one is read straight into the bytes object returned, sized by that first call.
constexpr size_t kSmallBlob = 16 * 1024;
// How many times a longer blob is sized again when its length changed between the
// calls (only copies in the two files that disagree can); then it is read whole.
constexpr int kSizings = 3;

py::object blob_get(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBlobGet>(args, kwargs);
  const std::string sha256 = a.str("sha256");
  std::array<std::byte, kSmallBlob> small;
  auto length = unwrap_call(self.with_handle(
      [&](Database& db) { return db.blob_read(sha256, std::span<std::byte>(small)); }));
  if (!length) return py::none();
  if (*length <= small.size()) {
    return py::bytes(reinterpret_cast<const char*>(small.data()), static_cast<size_t>(*length));
  }
  for (int sizing = 0; sizing < kSizings; ++sizing) {
    if (*length > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // A new bytes object nothing else references yet: while the interpreter lock is
    // released the engine fills its buffer, and no Python object is touched; the object
    // reaches Python only once the lock is back.
    auto out = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*length)));
    if (!out) throw py::error_already_set();
    const std::span<std::byte> into(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr())),
                                    static_cast<size_t>(*length));
    const uint64_t asked = *length;
    length =
        unwrap_call(self.with_handle([&](Database& db) { return db.blob_read(sha256, into); }));
    if (!length) return py::none();
    if (*length == asked) return out;
    if (*length < asked) {
      return py::bytes(reinterpret_cast<const char*>(into.data()), static_cast<size_t>(*length));
    }
  }
  const auto bytes =
      unwrap_call(self.with_handle([&](Database& db) { return db.blob_get(sha256); }));
  if (!bytes) return py::none();
  return py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// ---- blob_stat ----

constexpr auto kBlobStat = method_signature("blob_stat", param("sha256"));
constexpr std::string_view kBlobStatDoc =
    "What the store knows about the blob at `sha256` (size, put_at, and whether the main or "
    "the archive file holds it) as a BlobStat, without reading its bytes; None when neither "
    "file holds it. A malformed address raises InvalidDigestError.";

py::object blob_stat(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kBlobStat>(args, kwargs);
  const std::string sha256 = a.str("sha256");
  std::optional<BlobStat> stat =
      unwrap_call(self.with_handle([&](Database& db) { return db.blob_stat(sha256); }));
  return stat ? create_blob_stat_object(std::move(*stat)) : py::none();
}

}  // namespace

void def_kv_blob_methods(DatabaseClass& cls) {
  def_method(cls, kKvPut, &kv_put, kKvPutDoc);
  def_method(cls, kKvGet, &kv_get, kKvGetDoc);
  def_method(cls, kKvDelete, &kv_delete, kKvDeleteDoc);
  def_method(cls, kKvScan, &kv_scan, kKvScanDoc);
  def_method(cls, kBlobPut, &blob_put, kBlobPutDoc);
  def_method(cls, kBlobGet, &blob_get, kBlobGetDoc);
  def_method(cls, kBlobStat, &blob_stat, kBlobStatDoc);
}

}  // namespace korvane::python
