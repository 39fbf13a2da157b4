// The Database methods of the cold archive: archive, archive_windowed, archive_branch and
// rehydrate. Each has the shape methods.h describes; each queues low-priority jobs of the
// write actor, which serves its high-priority queue first.
#include <string>
#include <vector>

#include "convert/arguments.h"
#include "convert/branch_names.h"
#include "convert/durations.h"
#include "convert/timestamps.h"
#include "methods.h"
#include "registry.h"
#include "values_temporal.h"

namespace korvane::python {
namespace {

// ---- archive ----

constexpr auto kArchive = method_signature("archive", param("cutoff"));
constexpr std::string_view kArchiveDoc =
    "Moves everything archivable recorded strictly before `cutoff` (None: the open end) to "
    "the archive file beside the database, in one session: superseded and closed link rows, "
    "retired concepts no link names (with their annotations and embeddings), superseded log "
    "entries, and blobs no remaining log entry names; archive-only blobs named again come "
    "back. The session runs in steps, each holding the file's write lock for well under a "
    "second (a quarter of a second of work, then its commit), so the writes of this handle "
    "and of other processes run between them; rows "
    "reach the archive file before they leave the store, so a read between two steps finds "
    "each row in one file or the other. A failing step raises; what the steps before it moved "
    "stays moved, and calling archive again finishes the work. Returns one ArchiveReport for "
    "the whole session.\n\n"
    "A live branch keeps rows from moving: an edge row or log entry recorded before a "
    "branch's fork whose next version came after it stays while the branch lives, since the "
    "branch still reads it as of its fork. With such a branch, archive(None) may move "
    "nothing; the session then logs at INFO, under the logger korvane.temporal.archive, the "
    "branches that held rows back. Once archive_branch has moved a branch, what it held can "
    "move.";

// unwrap_call raises before any report is built, so a session that fails halfway gives the caller
// an exception and no account of the steps that were already committed.
py::object archive(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kArchive>(args, kwargs);
  // Copied into a C++ string while the interpreter lock is still held. The guarded call releases
  // that lock, so the lambda may use only C++ values, never args, kwargs or a.
  const std::string cutoff = coerce_timestamp(a.get("cutoff"));
  return create_archive_report_object(
      unwrap_call(self.with_handle([&](Database& db) { return db.archive(cutoff); })));
}

// ---- archive_windowed ----

constexpr auto kArchiveWindowed =
    method_signature("archive_windowed", param("cutoff"), param("window"));
constexpr std::string_view kArchiveWindowedDoc =
    "The work of archive(cutoff) in sessions of at most `window` of recorded time each (a "
    "timedelta or a number of seconds), oldest first, each run in steps as archive runs one, "
    "so other writers run between them. At most MAX_ARCHIVE_SESSIONS sessions; a window that would "
    "need more raises ArchiveWindowError and archives nothing. A failing session raises; the "
    "sessions before it stay committed. Returns one ArchiveReport per session.";

// Unlike archive, hands back a list with one report per session. If a later session fails, the
// exception replaces the whole list, although the sessions before it stay committed.
py::list archive_windowed(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kArchiveWindowed>(args, kwargs);
  // The cutoff is converted before the window, so when both are bad the caller hears about the
  // cutoff. Keep this order if the error a caller sees must not change.
  const std::string cutoff = coerce_timestamp(a.get("cutoff"));
  // A window that is not positive is refused here, before the handle is asked for, so nothing has
  // been archived when that error is raised.
  const Duration window = coerce_positive_duration(a.get("window"));
  return archive_reports_to_list(unwrap_call(
      self.with_handle([&](Database& db) { return db.archive_windowed(cutoff, window); })));
}

// ---- archive_branch ----

constexpr auto kArchiveBranch = method_signature("archive_branch", param("branch"));
constexpr std::string_view kArchiveBranchDoc =
    "Moves a whole lineage (its edges, concepts, log entries and registration) to the archive "
    "file in one transaction; afterwards the name is unknown to every read and write. Refused "
    "with BranchNotArchivableError for the trunk, a branch with descendants, and a branch one "
    "of whose concepts a hot edge of another lineage names. Returns an ArchiveReport.\n\n"
    "The archive is an event at its own stamp. At an instant before it the whole ledger still "
    "holds the branch's rows, and only reconstruct() answers for them, from the archive file; "
    "no walk, load or edge read reaches them. The trunk and every other branch lose nothing "
    "to it: their reads at such an instant (edge reads, walks and loads at a recorded "
    "instant, reconstruct_on) answer as before the archive, from the main file alone. The "
    "archived rows stay archived: forking the name again makes a new branch, whose rows count "
    "from its own fork and which archives on its own, concept ids it reused included.\n\n"
    "A read that names a branch reads the branch the name registers when it runs. After the "
    "name is forked again, a read by that name at an instant before the new fork "
    "(reconstruct_on, edges, walks and loads at a recorded instant) answers for the new "
    "branch, which then held none of its own rows: its ancestors as they stood at that "
    "instant, not the archived branch. Only reconstruct() answers for the archived branch. "
    "Answers kept under a branch name do not carry across an archive and a fork of the name.";

py::object archive_branch(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kArchiveBranch>(args, kwargs);
  // Looks at the argument's text alone. Whether the name is registered, has descendants or is
  // still named by another lineage's edge depends on the store, so that is decided inside the
  // guarded call.
  const std::string branch = validate_branch_arg(a.str("branch"));
  return create_archive_report_object(
      unwrap_call(self.with_handle([&](Database& db) { return db.archive_branch(branch); })));
}

// ---- rehydrate ----

constexpr auto kRehydrate = method_signature("rehydrate", param("ids"));
constexpr std::string_view kRehydrateDoc =
    "Moves the named concepts back from the archive file in one transaction, as they were "
    "archived and without minting transaction-time facts; ids the archive file does not hold "
    "are skipped. Writing nothing, raises InvalidIdError when an id is named twice (before "
    "anything is queued) or is live again (written since it was archived, it cannot return "
    "over its newer row), and BranchArchivedError when a concept's lineage has been archived "
    "(a fork of the name since makes a new branch, which does not take the old one's "
    "concepts back). Returns a RehydrateReport.";

// A sequence of str that is not a str itself; an element is named by its position.
std::vector<std::string> text_sequence(const Argument& argument) {
  // A borrowed handle: the caller's args or kwargs keep the object alive while this function reads
  // it.
  const py::handle value = argument.value;
  // A str is itself a sequence of str, so without its own test "abc" would pass as the three ids
  // "a", "b" and "c". Sets, generators and None fail the sequence check; a list or a tuple passes.
  if (!value || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    raise_arg_type(argument, "a sequence of str");
  }
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  std::vector<std::string> out;
  // An empty sequence is no error here: the loop does not run and an empty vector goes back to the
  // caller.
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // Holds a reference of its own, because the Argument built below carries only a handle and a
    // sequence may create its items on demand.
    py::object item = items[i];
    // For the third item of `ids`, i is 2 and the name becomes "ids[2]", so a type error points at
    // the item and not at the whole argument. The string is a named local so that it outlives the
    // arg_str call using it.
    const std::string element = std::string(argument.name) + "[" + std::to_string(i) + "]";
    out.push_back(arg_str(Argument{argument.function, element, item}));
  }
  return out;
}

py::object rehydrate(PyDatabase& self, const py::args& args, const py::kwargs& kwargs) {
  const auto a = bind<kRehydrate>(args, kwargs);
  // Order and repeats are kept: ["a", "a"] reaches the core as two entries, and it is the core
  // call that refuses the repeated id. Filtering repeats out here would hide that error from the
  // caller.
  std::vector<std::string> ids = text_sequence(a.arg("ids"));
  // The list is moved into the core call, so ids must not be read after this point, and the lambda
  // is good for one run only.
  return create_rehydrate_report_object(
      unwrap_call(self.with_handle([&](Database& db) { return db.rehydrate(std::move(ids)); })));
}

}  // namespace

// Each signature serves twice, here for the Python method and its docstring and in the wrapper for
// bind. A parameter renamed in a signature must also be renamed where its wrapper looks it up by
// name, as in a.get("cutoff").
void def_archive_methods(DatabaseClass& cls) {
  def_method(cls, kArchive, &archive, kArchiveDoc);
  def_method(cls, kArchiveWindowed, &archive_windowed, kArchiveWindowedDoc);
  def_method(cls, kArchiveBranch, &archive_branch, kArchiveBranchDoc);
  def_method(cls, kRehydrate, &rehydrate, kRehydrateDoc);
}

}  // namespace korvane::python
