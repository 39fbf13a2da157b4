// The snapshot directory; see snapshot_dir.h for the contracts.
//
// Files are written with POSIX calls rather than streams: each step's own errno is
// what the error reports, and fsync (data and metadata, not fdatasync) is the barrier
// that makes the rename safe to publish.
#include "temporal/snapshot_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <unordered_set>

#include "temporal/snapshot_format.h"
#include "util/file_descriptor.h"
#include "util/log.h"
#include "util/no_destructor.h"
#include "util/quote.h"
#include "util/timestamp.h"

namespace korvane::temporal {
namespace {

// The writes of this process whose temporary files exist or may be made at any
// moment, by nonce (invariant (4)). A write registers before it creates its file and
// leaves after the rename or the removal. The nonces count up from a random start:
// processes of other pid namespaces sharing the directory may hold this process's pid,
// and two such writers of one snapshot must not build one name.
class WritesInFlight {
 public:
  static WritesInFlight& instance() {
    static WritesInFlight writes;
    return writes;
  }
  uint64_t begin() {
    std::lock_guard hold(mutex_);
    const uint64_t nonce = next_++;
    nonces_.insert(nonce);
    return nonce;
  }
  void end(uint64_t nonce) {
    std::lock_guard hold(mutex_);
    nonces_.erase(nonce);
  }
  bool contains(uint64_t nonce) {
    std::lock_guard hold(mutex_);
    return nonces_.contains(nonce);
  }

 private:
  WritesInFlight() : next_(random_start()) {}
  static uint64_t random_start() {
    std::random_device entropy;
    return (static_cast<uint64_t>(entropy()) << 32) | entropy();
  }

  std::mutex mutex_;
  uint64_t next_;              // GUARDED_BY(mutex_)
  std::set<uint64_t> nonces_;  // GUARDED_BY(mutex_)
};

// Invariant (4): whether no live writer can own the temporary file `path`.
bool temp_file_unowned(const std::filesystem::path& path) {
  const std::optional<SnapshotWriterTag> writer = parse_snapshot_temp_name(path);
  // A name without a writer is none of ours: such a file goes at once.
  if (!writer) return true;
  if (writer->pid == static_cast<int64_t>(::getpid())) {
    return !WritesInFlight::instance().contains(writer->nonce);
  }
  // Another process's file: its pid proves nothing where processes of other pid
  // namespaces share the directory, so only age does. A live write renames its file
  // within seconds of its last byte.
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  return std::filesystem::file_time_type::clock::now() - written > kStaleSnapshotTempAge;
}

// 0, or the errno of the first failing write. Short writes are continued.
int write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The first 38 bytes of `path`, or none when it cannot be opened or is shorter.
std::optional<std::array<uint8_t, kSnapshotHeaderSize>> read_header_bytes(
    const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO under a snapshot name reads as empty instead of hanging.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::array<uint8_t, kSnapshotHeaderSize> bytes{};
  size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    used += static_cast<size_t>(n);
  }
  return bytes;
}

// The header of `path` when it is one this build writes (magic, format and schema
// version), else none.
std::optional<SnapshotHeader> read_own_header(const std::filesystem::path& path) {
  const auto bytes = read_header_bytes(path);
  if (!bytes) return std::nullopt;
  const SnapshotHeader header = decode_snapshot_header(*bytes);
  if (header.magic != kSnapshotMagic || header.format_version != kSnapshotFormatVersion ||
      header.schema_version != kSnapshotSchemaVersion) {
    return std::nullopt;
  }
  return header;
}

std::optional<int64_t> retention_day(const std::filesystem::path& path) {
  const auto bytes = read_header_bytes(path);
  if (!bytes) return std::nullopt;
  // The schema version is not consulted: an older schema's file still has a day.
  const SnapshotHeader header = decode_snapshot_header(*bytes);
  if (header.magic != kSnapshotMagic || header.format_version != kSnapshotFormatVersion ||
      header.instant == 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(header.instant / static_cast<uint64_t>(kMicrosPerDay));
}

void sort_newest_first(std::vector<SnapshotFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const SnapshotFile& a, const SnapshotFile& b) { return a.seq > b.seq; });
}

std::string with_quoted_path(std::string_view prefix, const std::filesystem::path& path,
                             std::string_view separator, std::string_view rest) {
  std::string out(prefix);
  append_quoted(out, path.native());
  out.append(separator).append(rest);
  return out;
}

DbError write_failed(const std::filesystem::path& final_path, std::string_view step,
                     std::string_view cause) {
  std::string reason(step);
  reason.append(": ").append(cause);
  return errors::SnapshotWriteFailed{snapshot_path_display(final_path), std::move(reason)};
}

// Whether a file whose header instant is `instant` is certainly later than the
// instant `ts_micros`, so that reading it cannot produce the anchor. Only instants our
// writer can produce are trusted; 0 means unknown.
bool header_shows_later(uint64_t instant, int64_t ts_micros) {
  if (instant == 0 || instant > static_cast<uint64_t>(Instant::kMaxMicros)) return false;
  return static_cast<int64_t>(instant) > ts_micros;
}

// Invariant (2): a file another handle's prune removed since the scan listed it is no
// fault of the cache, and is passed over without a word.
bool pruned_since_listed(const std::filesystem::path& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && !ec;
}

// The instant a header of ours claims, as canonical text; none for a header that is not
// ours or claims no instant a state can carry.
std::optional<std::string> claimed_instant(const std::optional<SnapshotHeader>& header) {
  if (!header || header->instant == 0 ||
      header->instant > static_cast<uint64_t>(Instant::kMaxMicros)) {
    return std::nullopt;
  }
  return format_timestamp(Instant{static_cast<int64_t>(header->instant)});
}

// Invariant (5): the files of other histories already warned about, by path and cut. A
// process-wide object that threads may touch while static destructors run.
struct OtherHistoryWarnings {
  std::mutex mutex;
  std::unordered_set<std::string> warned;  // GUARDED_BY(mutex)
};

// Whether `verdict` admits the snapshot at `path`; a file of another history is warned
// about once (invariant 5).
bool admitted(const AdmissionVerdict& verdict, const std::filesystem::path& path,
              const SnapshotCut& cut) {
  if (verdict.admission == Admission::kAdmitted) return true;
  if (verdict.admission == Admission::kPassedOver) return false;
  static NoDestructor<OtherHistoryWarnings> warnings;
  std::string key = path.native();
  key.append(1, '\0').append(std::to_string(cut.seq_anchor)).append(1, '\0').append(cut.instant);
  {
    std::lock_guard hold(warnings.get()->mutex);
    if (!warnings.get()->warned.insert(std::move(key)).second) return false;
  }
  log_warn(kSnapshotLogTarget,
           with_quoted_path("skipping snapshot ", path, ": ",
                            "it describes another history than this store's log (" +
                                verdict.reason + "); reconstructions fold past it"));
  return false;
}

}  // namespace

SnapshotWriteInFlight::SnapshotWriteInFlight() : nonce_(WritesInFlight::instance().begin()) {}
SnapshotWriteInFlight::~SnapshotWriteInFlight() {
  WritesInFlight::instance().end(nonce_);
}
SnapshotWriterTag SnapshotWriteInFlight::tag() const {
  return {static_cast<int64_t>(::getpid()), nonce_};
}

Result<std::filesystem::path> save_snapshot(const std::filesystem::path& dir,
                                            const MaterializedState& state) {
  // Step 1. The temporary name is this write's own (invariant (4)).
  const std::filesystem::path final_path = dir / snapshot_file_name(state.seq_anchor);
  const SnapshotWriteInFlight write;
  const std::filesystem::path temp_path = dir / snapshot_temp_name(state.seq_anchor, write.tag());
  // Step 2.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return fail(write_failed(final_path, "failed to create snapshot directory", ec.message()));
  // Steps 3 and 4; the plaintext is released as soon as it is compressed.
  uint64_t plaintext_length = 0;
  SnapshotBytes payload;
  {
    std::expected<SnapshotBytes, std::string> plaintext = encode_materialized_state(state);
    if (!plaintext) {
      return fail(write_failed(final_path, "failed to serialize snapshot", plaintext.error()));
    }
    plaintext_length = plaintext->size();
    std::expected<SnapshotBytes, std::string> compressed = compress_snapshot_payload(*plaintext);
    if (!compressed) {
      return fail(write_failed(final_path, "failed to compress snapshot", compressed.error()));
    }
    payload = std::move(*compressed);
  }
  // Step 5.
  FileDescriptor fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    return fail(
        write_failed(final_path, "failed to create snapshot temp file", os_error_text(errno)));
  }
  // Step 6.
  const SnapshotHeader header =
      make_snapshot_header(snapshot_header_instant(state.timestamp), payload, plaintext_length);
  const auto header_bytes = encode_snapshot_header(header);
  // Steps 7 to 9. No other writer may remove this file while this one lives, so a
  // failure removes it here (its own failure changes nothing).
  const auto abandon = [&](std::string_view step, int err) {
    fd.close();
    ::unlink(temp_path.c_str());
    return fail(write_failed(final_path, step, os_error_text(err)));
  };
  if (const int err = write_all(fd.get(), header_bytes.data(), header_bytes.size())) {
    return abandon("failed to write snapshot header", err);
  }
  if (const int err = write_all(fd.get(), payload.data(), payload.size())) {
    return abandon("failed to write snapshot bytes", err);
  }
  if (::fsync(fd.get()) != 0) return abandon("failed to flush snapshot to disk", errno);
  // Step 10.
  fd.close();
  // Step 11: keeps invariant (1).
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());  // its own failure changes nothing
    return fail(write_failed(final_path, "failed to publish snapshot", os_error_text(err)));
  }
  // Step 12.
  return final_path;
}

Result<uint64_t> prune_snapshots(const std::filesystem::path& dir) {
  // Step 1.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return 0;
  // Step 2.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(errors::ReplayCorrupt{0, "failed to read snapshot dir: " + ec.message()});
  // Step 3.
  std::vector<RetentionRecord> records;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    const std::string extension = path.extension().native();
    if (extension == ".tmp") {
      if (temp_file_unowned(path)) ::unlink(path.c_str());  // failure ignored
    } else if (extension == ".zst") {
      const std::optional<int64_t> seq = parse_snapshot_file_name(path);
      if (!seq) {
        log_warn(kSnapshotLogTarget, with_quoted_path("snapshot cleanup: unparseable filename ",
                                                      path, ", skipping", ""));
        continue;
      }
      records.push_back(RetentionRecord{path, *seq, retention_day(path)});
    }
  }
  // Step 4.
  std::stable_sort(
      records.begin(), records.end(),
      [](const RetentionRecord& a, const RetentionRecord& b) { return a.seq < b.seq; });
  // Steps 5 to 7.
  uint64_t removed = 0;
  for (const std::filesystem::path& path :
       expired_snapshot_paths(records, retention_keep_set(records))) {
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {  // gone already: another handle's prune took it
      log_warn(kSnapshotLogTarget, with_quoted_path("failed to remove expired snapshot ", path,
                                                    ": ", os_error_text(errno)));
    }
  }
  return removed;
}

Result<std::filesystem::path> write_snapshot_and_prune(const std::filesystem::path& dir,
                                                       MaterializedState state) {
  Result<std::filesystem::path> saved = save_snapshot(dir, state);
  if (!saved) return saved;
  const Result<uint64_t> pruned = prune_snapshots(dir);
  if (!pruned) {
    // The new file is in place and the ledger untouched: an untidy directory is not a
    // failed snapshot.
    log_warn(kSnapshotLogTarget, with_quoted_path("snapshot ", *saved,
                                                  " was written but pruning its directory failed: ",
                                                  pruned.error().message()));
  }
  return saved;
}

namespace {

// The admission of the scans that are asked no question.
constexpr auto admit_every_snapshot = [](const SnapshotCut&, const MaterializedState*,
                                         std::string_view) { return AdmissionVerdict{}; };

}  // namespace

std::optional<MaterializedState> load_anchor_snapshot(const std::filesystem::path& dir,
                                                      std::string_view ts) {
  return load_anchor_snapshot(dir, ts, admit_every_snapshot);
}

std::optional<MaterializedState> load_anchor_snapshot(const std::filesystem::path& dir,
                                                      std::string_view ts,
                                                      SnapshotAdmission admit) {
  std::optional<std::vector<SnapshotFile>> files = list_snapshot_files(dir);
  if (!files) return std::nullopt;
  sort_newest_first(*files);
  // The header pre-check compares instants; on canonical texts that is the same order
  // as the byte comparison below, so it only ever skips files that comparison drops.
  std::optional<int64_t> ts_micros;
  if (is_canonical(ts)) {
    if (const Result<Instant> parsed = parse_timestamp(ts)) ts_micros = parsed->micros;
  }
  for (const SnapshotFile& file : *files) {
    const std::optional<SnapshotHeader> header = read_own_header(file.path);
    // Invariant (5): the claimed cut first, so a file that cannot serve is never
    // decompressed; a file later than the fold is judged too before it is passed over.
    const bool later = ts_micros && header && header_shows_later(header->instant, *ts_micros);
    if (const std::optional<std::string> claimed = claimed_instant(header)) {
      const SnapshotCut cut{file.seq, *claimed, later};
      if (!admitted(admit(cut, nullptr, ts), file.path, cut)) continue;
    }
    if (later) continue;
    Result<MaterializedState> state = read_snapshot(file.path);
    if (!state) {
      if (pruned_since_listed(file.path)) continue;
      if (const auto* incompatible = state.error().as<errors::SnapshotIncompatible>()) {
        log_warn(kReconstructLogTarget,
                 with_quoted_path("skipping snapshot ", file.path, ": ", incompatible->reason));
      } else {
        log_warn(kReconstructLogTarget, with_quoted_path("skipping unreadable snapshot ", file.path,
                                                         ": ", state.error().message()));
      }
      continue;
    }
    if (std::string_view(state->timestamp) > ts) continue;
    const SnapshotCut cut{state->seq_anchor, state->timestamp};
    if (admitted(admit(cut, &*state, ts), file.path, cut)) return std::move(*state);
  }
  return std::nullopt;
}

namespace {

// load_last_two_snapshots, with no bound on the instant when `through` is none.
std::optional<std::pair<MaterializedState, MaterializedState>> last_two_through(
    const std::filesystem::path& dir, std::optional<std::string_view> through,
    SnapshotAdmission admit) {
  std::optional<std::vector<SnapshotFile>> files = list_snapshot_files(dir);
  if (!files) return std::nullopt;
  sort_newest_first(*files);
  std::vector<MaterializedState> retained;
  for (const SnapshotFile& file : *files) {
    // Invariant (5): the claimed cut first, that of a file past `through` too. The newer
    // is judged at its own instant, the older at the newer's.
    if (const std::optional<std::string> claimed = claimed_instant(read_own_header(file.path))) {
      const bool later = retained.empty() && through && std::string_view(*claimed) > *through;
      const SnapshotCut cut{file.seq, *claimed, later};
      const std::string_view at = retained.empty() ? *claimed : retained.front().timestamp;
      if (!admitted(admit(cut, nullptr, at), file.path, cut)) continue;
      if (later) continue;
    }
    Result<MaterializedState> state = read_snapshot(file.path);
    if (!state) {
      if (pruned_since_listed(file.path)) continue;
      log_warn(kReconstructLogTarget,
               with_quoted_path("skipping snapshot ", file.path,
                                " for the link check: ", state.error().message()));
      continue;
    }
    if (retained.empty()) {
      if (through && std::string_view(state->timestamp) > *through) continue;
    } else if (retained.front().seq_anchor == state->seq_anchor) {
      continue;
    }
    const SnapshotCut cut{state->seq_anchor, state->timestamp};
    const std::string_view at = retained.empty() ? cut.instant : retained.front().timestamp;
    if (!admitted(admit(cut, &*state, at), file.path, cut)) continue;
    retained.push_back(std::move(*state));
    if (retained.size() == 2) return std::pair(std::move(retained[1]), std::move(retained[0]));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<MaterializedState, MaterializedState>> load_last_two_snapshots(
    const std::filesystem::path& dir) {
  return last_two_through(dir, std::nullopt, admit_every_snapshot);
}

std::optional<std::pair<MaterializedState, MaterializedState>> load_last_two_snapshots(
    const std::filesystem::path& dir, std::string_view through, SnapshotAdmission admit) {
  return last_two_through(dir, through, admit);
}

int64_t newest_snapshot_seq(const std::filesystem::path& dir) {
  std::optional<std::vector<SnapshotFile>> files = list_snapshot_files(dir);
  if (!files || files->empty()) return 0;
  return std::max_element(
             files->begin(), files->end(),
             [](const SnapshotFile& a, const SnapshotFile& b) { return a.seq < b.seq; })
      ->seq;
}

std::optional<std::vector<SnapshotFile>> list_snapshot_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<SnapshotFile> files;
  // An entry that fails to arrive ends the listing: the iterator cannot go past it.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (const std::optional<int64_t> seq = parse_snapshot_file_name(it->path())) {
      files.push_back(SnapshotFile{*seq, it->path()});
    }
  }
  return files;
}

SnapshotFloorInstant newest_snapshot_floor_instant(const std::filesystem::path& dir, uint64_t above,
                                                   uint64_t at_most, SnapshotAdmission admit) {
  SnapshotFloorInstant found;
  auto files = list_snapshot_files(dir);
  if (!files) return found;
  struct Claim {
    uint64_t instant;
    int64_t seq;
    const std::filesystem::path* path;
  };
  std::vector<Claim> claims;
  for (const SnapshotFile& file : *files) {
    const auto header = read_own_header(file.path);
    if (!header) continue;
    if (header->instant != 0 && (!found.newest_claim || header->instant > *found.newest_claim)) {
      found.newest_claim = header->instant;
    }
    if (header->instant <= above || header->instant > at_most) continue;
    claims.push_back(Claim{header->instant, file.seq, &file.path});
  }
  std::stable_sort(claims.begin(), claims.end(),
                   [](const Claim& a, const Claim& b) { return a.instant > b.instant; });
  for (const Claim& claim : claims) {
    const std::string instant = format_timestamp(Instant{static_cast<int64_t>(claim.instant)});
    const SnapshotCut cut{claim.seq, instant};
    if (admitted(admit(cut, nullptr, instant), *claim.path, cut)) {
      found.instant = claim.instant;
      return found;
    }
  }
  return found;
}

std::string snapshot_temp_name(int64_t seq, const SnapshotWriterTag& writer) {
  std::filesystem::path name = snapshot_file_name(seq);
  name.replace_extension();  // "<seq>.snap"
  return name.native() + "." + std::to_string(writer.pid) + "-" + std::to_string(writer.nonce) +
         ".tmp";
}

std::optional<SnapshotWriterTag> parse_snapshot_temp_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.extension() != ".tmp") return std::nullopt;
  const std::string tag = name.stem().extension().native();  // ".<pid>-<nonce>"
  const size_t dash = tag.find('-');
  if (tag.size() < 4 || dash == std::string::npos) return std::nullopt;
  SnapshotWriterTag writer;
  const char* const end = tag.data() + tag.size();
  const auto pid = std::from_chars(tag.data() + 1, tag.data() + dash, writer.pid);
  if (pid.ec != std::errc{} || pid.ptr != tag.data() + dash || writer.pid <= 0) {
    return std::nullopt;
  }
  const auto nonce = std::from_chars(tag.data() + dash + 1, end, writer.nonce);
  if (nonce.ec != std::errc{} || nonce.ptr != end || dash + 1 == tag.size()) return std::nullopt;
  return writer;
}

SnapshotPathSet retention_keep_set(const std::vector<RetentionRecord>& sorted) {
  SnapshotPathSet keep;
  const size_t first_ranked =
      sorted.size() > kSnapshotsKeptByRank ? sorted.size() - kSnapshotsKeptByRank : 0;
  for (size_t i = first_ranked; i < sorted.size(); ++i)
    keep.insert(sorted[i].path.native());
  std::optional<int64_t> newest_day;
  for (const RetentionRecord& record : sorted) {
    if (record.day && (!newest_day || *record.day > *newest_day)) newest_day = record.day;
  }
  if (!newest_day) return keep;
  // Days counted back from the newest day any snapshot carries, not from today; the
  // walk goes up in seq, so the last record seen of a day is that day's winner.
  std::map<int64_t, const std::filesystem::path*> winners;
  for (const RetentionRecord& record : sorted) {
    if (record.day && *record.day >= *newest_day - (kSnapshotDaysKept - 1)) {
      winners[*record.day] = &record.path;
    }
  }
  for (const auto& [day, path] : winners)
    keep.insert(path->native());
  return keep;
}

std::vector<std::filesystem::path> expired_snapshot_paths(
    const std::vector<RetentionRecord>& records, const SnapshotPathSet& keep) {
  std::vector<std::filesystem::path> expired;
  for (const RetentionRecord& record : records) {
    if (!keep.contains(record.path.native())) expired.push_back(record.path);
  }
  return expired;
}

}  // namespace korvane::temporal
