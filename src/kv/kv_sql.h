// The kv statement family: the point read, the prefix scan, the upsert and the delete
// of `kv_store`.
//
// Invariants:
//  (1) The table stands outside the ledger: no trigger logs these statements. The
//      upsert is ON CONFLICT(key) DO UPDATE, never REPLACE, as on every table of ours.
//  (2) Keys and values are bound and read as text, by byte length.
//  (3) Every statement is leased from the connection's statement cache for one call.
// Threading: each function runs on the caller's connection (a pooled reader for the
// reads, the write actor's for the writes).
// Failure: Engine, exactly as the engine reported it; a key or value stored as
// something other than text (only other hands can write one) is Engine too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace korvane {

namespace sql {
class Connection;
}

inline constexpr std::string_view kKvGetSql = "SELECT value FROM kv_store WHERE key = ?1";
enum class KvGetParam : int { key = 1 };
enum class KvGetColumn : int { value = 0 };

inline constexpr std::string_view kKvScanSql =
    "SELECT key, value FROM kv_store WHERE key >= ?1 AND (?2 IS NULL OR key < ?2) ORDER BY key "
    "LIMIT ?3";
enum class KvScanParam : int { prefix = 1, bound, limit };
enum class KvScanColumn : int { key = 0, value };

inline constexpr std::string_view kKvPutSql =
    "INSERT INTO kv_store (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE "
    "SET value = excluded.value, updated_at = excluded.updated_at";
enum class KvPutParam : int { key = 1, value, updated_at };

inline constexpr std::string_view kKvDeleteSql = "DELETE FROM kv_store WHERE key = ?1";
enum class KvDeleteParam : int { key = 1 };

using KvEntry = std::pair<std::string, std::string>;  // (key, value)

// The value stored under `key`, or none. Failure: Engine.
[[nodiscard]] Result<std::optional<std::string>> kv_get_value(const sql::Connection& conn,
                                                              std::string_view key);

// The entries with keys in [prefix, bound) (no upper end without a bound), in key
// order, at most `limit` of them; a negative limit is no limit. Failure: Engine.
[[nodiscard]] Result<std::vector<KvEntry>> kv_scan_range(const sql::Connection& conn,
                                                         std::string_view prefix,
                                                         const std::optional<std::string>& bound,
                                                         int64_t limit);

// Stores `value` under `key` stamped `updated_at`, replacing an earlier value.
// Failure: Engine (the table is unchanged).
[[nodiscard]] Status kv_put_row(const sql::Connection& conn, std::string_view key,
                                std::string_view value, std::string_view updated_at);

// Removes the row of `key`; true when there was one. Failure: Engine.
[[nodiscard]] Result<bool> kv_delete_row(const sql::Connection& conn, std::string_view key);

}  // namespace korvane
