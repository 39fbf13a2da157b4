// The Database methods of checkpoints, extra-field indexes and the diagnostic path:
// checkpoint, register_extra_index, diagnostic_query and explain, each with the shape
// methods.h describes; and PyDatabase::diagnostic_rows, the guarded call of the last two.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "convert/arguments.h"
#include "convert/sql_values.h"
#include "convert/texts.h"
#include "methods.h"
#include "registry.h"
#include "store/validation.h"
#include "values_metrics.h"

namespace korvane::python {

// The parameters are taken by value, so the lambda can refer to them for the whole call whatever
// happens to the caller's copies.
std::vector<SqlRow> PyDatabase::diagnostic_rows(std::string sql, std::vector<SqlValue> values) {
  std::mutex& diagnostic_lock = state_->diagnostic_lock;
  return unwrap_call(with_handle([&](Database& db) {
    // The lock is taken inside the guarded call, where the interpreter lock is already released.
    // Waiting for it while holding the interpreter lock would stop every other Python thread, and
    // could deadlock with a holder that needs the interpreter to finish. It is released once the
    // rows have been collected.
    std::lock_guard one_at_a_time(diagnostic_lock);
    return db.diagnostic_query(sql, values);
  }));
}

namespace {

// An SQL argument that holds no statement is a malformed argument, not an engine fault:
// ValueError naming it, before the handle is entered.
void require_statement(const Argument& argument, std::string_view sql) {
  // A text such as "-- note" is refused here, while "SELECT 1" passes.
  if (holds_sql_statement(sql)) return;
  throw py::value_error(argument_label(argument) +
                        " holds no SQL statement: it is empty, or only blanks and comments");
}

// ---- checkpoint ----

constexpr auto kCheckpoint = method_signature("checkpoint");
constexpr std::string_view kCheckpointDoc =
    "Moves the write-ahead log into the database file, a FULL then a TRUNCATE checkpoint, "
    "ahead of queued background work, and returns a CheckpointReport. A checkpoint that "
    "could not finish because another connection still reads the log is a report with "
    "`busy` True, not an error: a caller about to copy the database file reads `busy` "
    "first.";

// The engine's report is returned as it is, so a busy checkpoint takes the normal return path;
// unwrap_call raises only when the call itself failed.
py::object checkpoint(PyDatabase& self) {
  return create_checkpoint_report_object(
      unwrap_call(self.with_handle([](Database& db) { return db.checkpoint(); })));
}

// ---- register_extra_index ----

constexpr auto kRegisterExtraIndex = method_signature("register_extra_index", param("path"));
constexpr std::string_view kRegisterExtraIndexDoc =
    "Creates, if absent, an expression index over json_extract(extra, path) on concepts. "
    "There is no registry of such indexes: assert each one at every start; re-asserting is "
    "harmless. The path is `$.name` or `$.a.b`, each segment of [A-Za-z0-9_]+, because it "
    "is written into the index's DDL rather than bound. A query uses the index only when "
    "it spells the expression the same way, json_extract(extra, '$.name'). The first call "
    "reads every row of concepts to build the index, and it is queued as a write.\n\n"
    "The index is named after the path with its dots as underscores and its letters in "
    "lower case, so `$.a.b` and `$.a_b` (or `$.Name` and `$.name`) would share one name: "
    "registering the second raises ValueError naming the index and the path it covers. "
    "A path outside the rule raises InvalidExtraPathError.";

// The optional string has two meanings at the end: a text is the description of a conflict, empty
// means the index is in place. Engine failures travel separately, as the error side of the Result,
// and are raised by unwrap_call.
py::object register_extra_index(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRegisterExtraIndex>(args, kwargs);
  const std::string path = a.str("path");
  // The name is looked up first, on a reader; only a free name (or this path's own
  // index) is queued. The write actor checks again inside its turn.
  std::optional<std::string> conflict =
      unwrap_call(self.with_handle([&](Database& db) -> Result<std::optional<std::string>> {
        auto found = db.extra_index_conflict(path);
        // Two cases leave here without queuing a write: the lookup failed, or it found a conflict
        // text. Only a successful lookup with an empty answer goes on. Testing `!found` first
        // matters, because an error result has no value to read.
        if (!found || *found) return found;
        if (auto registered = db.register_extra_index(path); !registered) {
          // The registration's Result has another value type than this lambda returns, so its
          // error is moved into a new failure.
          return fail(std::move(registered.error()));
        }
        return std::nullopt;
      }));
  // The Python exception is built only after with_handle has returned and the interpreter lock is
  // held again. With `$.a_b` registered, asking for `$.a.b` arrives here, since both map to the
  // same index name.
  if (conflict) throw py::value_error(argument_label(a.arg("path")) + ": " + *conflict);
  return py::none();
}

// ---- diagnostic_query, explain ----

constexpr auto kDiagnosticQuery =
    method_signature("diagnostic_query", param("sql"), param("params", "None"));
constexpr std::string_view kDiagnosticQueryDoc =
    "Runs the first statement of `sql` on a read-only connection of its own and returns a "
    "list with one tuple per row, every value as stored: None, int, float, str or bytes (a "
    "timestamp comes back as its canonical text). For looking at the file when a typed "
    "answer is in doubt; ordinary reads use the typed methods.\n\n"
    "`params` is None or an iterable of None, bool, int, float, str or bytes, bound by "
    "position. Only the first statement runs; the rest is discarded without an error, so a "
    "text that begins with BEGIN executes only that, and the transaction it leaves open is "
    "rolled back before the connection is used again. Nothing it runs can write: a write "
    "raises EngineError. One diagnostic statement at a time runs per handle. A pragma it "
    "reads describes that connection, opened with the engine's defaults, not the store's "
    "writer: PRAGMA synchronous says 2 (FULL) where the writer commits with NORMAL, and "
    "foreign_keys, cache_size and busy_timeout are likewise this connection's.\n\n"
    "No place for SQL from an untrusted source: ATTACH reaches any file the process can "
    "open, and a pragma that sets the engine's hard heap limit affects the whole process "
    "until it restarts.";

// The statement is checked before the parameters are converted, so an empty `sql` is reported even
// when `params` is wrong too.
py::object diagnostic_query(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kDiagnosticQuery>(args, kwargs);
  std::string sql = a.str("sql");
  require_statement(a.arg("sql"), sql);
  std::vector<SqlValue> values;
  // An omitted `params` is a null handle and an explicit None is a real object, so both are
  // tested, the null first. Either way no values are bound.
  if (const py::handle params = a.get("params"); params && !params.is_none()) {
    values = sql_params_from_py(params);
  }
  const std::vector<SqlRow> rows = self.diagnostic_rows(std::move(sql), std::move(values));
  // The rows were fetched in full before this point, so the list can be made at its final length
  // and each slot filled by index.
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out[i] = sql_row_to_tuple(rows[i]);
  return out;
}

// There is no `params` here: explain passes an empty value list, so placeholders in the statement
// stay unbound while it is planned.
constexpr auto kExplain = method_signature("explain", param("sql"));
constexpr std::string_view kExplainDoc =
    "The query plan of `sql` (EXPLAIN QUERY PLAN, run as diagnostic_query runs it): a list "
    "of the plan's detail texts, one per plan row, without its bookkeeping columns.";

// The trailing space separates the prefix from the caller's text, which is appended directly.
constexpr std::string_view kExplainPrefix = "EXPLAIN QUERY PLAN ";

py::object explain(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kExplain>(args, kwargs);
  const std::string sql = a.str("sql");
  // The check looks at the caller's own text, before the prefix is added. Afterwards the text
  // would never be blank, and an empty `sql` would reach the engine as an incomplete EXPLAIN.
  require_statement(a.arg("sql"), sql);
  const std::vector<SqlRow> rows = self.diagnostic_rows(std::string(kExplainPrefix) + sql, {});
  // This list starts empty and grows, unlike the one in diagnostic_query, because rows can be
  // skipped and a preset length could leave unfilled slots.
  py::list out;
  for (const SqlRow& row : rows) {
    // Calling back() on an empty row would be undefined behaviour.
    if (row.empty()) continue;
    // SQLite puts the readable detail in the last column of a plan row, after its numeric ones:
    // (2, 0, 0, "SCAN concepts") yields "SCAN concepts". A last column that is not text is
    // skipped.
    if (const auto* detail = std::get_if<std::string>(&row.back())) out.append(py_text(*detail));
  }
  return out;
}

}  // namespace

// diagnostic_query and explain share PyDatabase::diagnostic_rows, so a change to its locking or
// error handling affects both of these entries.
void def_diagnostic_methods(DatabaseClass& cls) {
  def_method(cls, kCheckpoint, &checkpoint, kCheckpointDoc);
  def_method(cls, kRegisterExtraIndex, &register_extra_index, kRegisterExtraIndexDoc);
  def_method(cls, kDiagnosticQuery, &diagnostic_query, kDiagnosticQueryDoc);
  def_method(cls, kExplain, &explain, kExplainDoc);
}

}  // namespace korvane::python
