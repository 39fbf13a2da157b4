// Blobs of 1 MiB through the store against the same bytes through a plain file, in one
// run: blob_put (hash on the calling thread, then the actor's refresh-or-insert) and
// blob_get (a pooled read of the main file) in MB/s, against writing a new file with
// fsync (and, for scale, without), and reading a file back with pread. The digest's own
// throughput is shown too: it is part of every put.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "blob/blob_digest.h"
#include "database.h"
#include "support/must.h"
#include "support/scratch_dir.h"

namespace {

using korvane::bench::must;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlobSize = size_t{1} << 20;
constexpr auto kRunFor = std::chrono::milliseconds(2000);
constexpr int kMaxOps = 2000;

// Runs `op(i)` until kRunFor has passed (or kMaxOps ran); MB/s of kBlobSize per op.
template <class Op>
double megabytes_per_second(Op op) {
  const auto start = Clock::now();
  int ops = 0;
  while (ops < kMaxOps && Clock::now() - start < kRunFor) {
    op(ops);
    ++ops;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(ops) * static_cast<double>(kBlobSize) / 1e6 / seconds;
}

// Distinct content per op: the first 8 bytes carry the op's number.
void stamp(std::vector<std::byte>& data, int i) {
  std::memcpy(data.data(), &i, sizeof(i));
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> data, bool sync) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      (sync && ::fsync(fd) != 0)) {
    std::perror("file write");
    std::exit(1);
  }
  ::close(fd);
}

void read_file(const std::filesystem::path& path, std::vector<std::byte>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
    std::perror("file read");
    std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const korvane::bench::ScratchDir scratch("blob");
  std::vector<std::byte> data(kBlobSize);
  std::mt19937_64 random(42);
  for (auto& b : data)
    b = static_cast<std::byte>(random());

  korvane::Tuning tuning;
  tuning.snapshot_cadence.mode = korvane::SnapshotCadence::Mode::kOff;
  auto db = must(korvane::Database::open_tuned(scratch.path("blobs.db"), tuning));

  const double digest = megabytes_per_second([&](int i) {
    stamp(data, i);
    must(korvane::sha256_hex(data));
  });
  const double put = megabytes_per_second([&](int i) {
    stamp(data, i);
    must(db->blob_put(data));
  });
  stamp(data, -1);
  const std::string address = must(db->blob_put(data));
  const double get = megabytes_per_second([&](int) {
    auto bytes = must(db->blob_get(address));
    if (!bytes || bytes->size() != kBlobSize) std::exit(1);
  });
  must(korvane::Database::close(std::move(db)));

  const double file_sync = megabytes_per_second([&](int i) {
    stamp(data, i);
    write_file(scratch.path("sync-" + std::to_string(i)), data, true);
  });
  const double file_nosync = megabytes_per_second([&](int i) {
    stamp(data, i);
    write_file(scratch.path("nosync-" + std::to_string(i)), data, false);
  });
  std::vector<std::byte> back(kBlobSize);
  const auto read_path = scratch.path("sync-0");
  const double file_read = megabytes_per_second([&](int) { read_file(read_path, back); });

  std::printf("1 MiB blobs, %lld ms per case\n", static_cast<long long>(kRunFor.count()));
  std::printf("  sha256_hex (part of every put)       %8.0f MB/s\n", digest);
  std::printf("  Database::blob_put, new bytes         %8.0f MB/s\n", put);
  std::printf("  file: new file, write + fsync         %8.0f MB/s\n", file_sync);
  std::printf("  file: new file, write, no fsync       %8.0f MB/s\n", file_nosync);
  std::printf("  Database::blob_get, hot               %8.0f MB/s\n", get);
  std::printf("  file: pread of a cached file          %8.0f MB/s\n", file_read);
  std::printf("  ratio blob_put / (write + fsync) = %.2fx; blob_get / pread = %.2fx\n",
              put / file_sync, get / file_read);
  return 0;
}
