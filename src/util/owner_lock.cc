// The owners file's locks (owner_lock.h).
#include "util/owner_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace korvane {
namespace {

constexpr uint64_t kTokenBound = uint64_t{1} << 62;  // invariant (1)
constexpr size_t kTokenDigits = 16;
constexpr std::string_view kOwnersSuffix = "-owners";

uint64_t random_token() {
  std::random_device entropy;
  for (;;) {
    const uint64_t drawn = ((static_cast<uint64_t>(entropy()) << 32) | entropy()) % kTokenBound;
    if (drawn != 0) return drawn;
  }
}

struct flock token_byte(uint64_t token, short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(token);
  byte.l_len = 1;
  return byte;
}

std::string failure(std::string_view what, const std::string& file, int err) {
  return std::string(what) + " the owners file " + file + ": " + os_error_text(err);
}

// The permission bits a new owners file takes: the store file's read and write bits
// (invariant 3), or 0644 when the store cannot be read for them.
mode_t owners_mode(const std::string& owners_file) {
  std::string_view store(owners_file);
  if (store.ends_with(kOwnersSuffix)) store.remove_suffix(kOwnersSuffix.size());
  struct stat status {};
  if (::stat(std::string(store).c_str(), &status) != 0) return 0644;
  return status.st_mode & 0666;
}

// Invariant (4): the locks of this process whose descriptors a fork child must close.
// The mutex is taken across fork() itself (prepare, then parent and child release it),
// so no other thread holds it in the child.
struct Registry {
  std::mutex mutex;
  std::vector<OwnerLock*> locks;
};

Registry& registry() {
  static Registry* const instance = [] {
    auto* made = new Registry();  // never destroyed: a fork may come at any time
    ::pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                     [] {
                       Registry& r = registry();
                       for (OwnerLock* lock : r.locks)
                         lock->forget_in_child();
                       r.locks.clear();
                       r.mutex.unlock();
                     });
    return made;
  }();
  return *instance;
}

void enlist(OwnerLock* lock) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (std::find(r.locks.begin(), r.locks.end(), lock) == r.locks.end()) r.locks.push_back(lock);
}

void delist(OwnerLock* lock) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::erase(r.locks, lock);
}

// Whether `fd` is the file now at `path` (invariant 3).
bool still_at_path(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::string owners_file_of(std::string_view db_file) {
  return std::string(db_file) + std::string(kOwnersSuffix);
}

std::string owner_token_text(uint64_t token) {
  char digits[kTokenDigits];
  for (size_t i = kTokenDigits; i-- > 0; token >>= 4) {
    digits[i] = "0123456789abcdef"[token & 0xf];
  }
  return std::string(digits, kTokenDigits);
}

std::optional<uint64_t> parse_owner_token(std::string_view text) {
  if (text.size() != kTokenDigits) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t token = 0;
  std::from_chars(text.data(), text.data() + text.size(), token, 16);
  if (token == 0 || token >= kTokenBound) return std::nullopt;
  return token;
}

OwnerLock::OwnerLock(std::string owners_file)
    : owners_file_(std::move(owners_file)), token_(random_token()) {}

OwnerLock::~OwnerLock() {
  delist(this);
}

void OwnerLock::forget_in_child() {
  // Only the child's copy of the descriptor closes: the parent's stays open, and with
  // it the parent's lock.
  if (fd_) fd_->close();
  fd_.reset();
}

std::expected<void, std::string> OwnerLock::hold() {
  if (fd_ && still_at_path(fd_->get(), owners_file_)) return {};
  const mode_t mode = owners_mode(owners_file_);
  // Laid with exactly the store's bits, whatever the umask: created exclusively, then
  // given its mode; a file that is there already keeps the mode it has.
  int raw = ::open(owners_file_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (raw >= 0) {
    (void)::fchmod(raw, mode);  // a file system that keeps no modes keeps its own
  } else if (errno == EEXIST) {
    raw = ::open(owners_file_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  FileDescriptor fd(raw);
  if (!fd.valid()) return std::unexpected(failure("cannot open", owners_file_, errno));
  struct flock byte = token_byte(token_, F_RDLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
    return std::unexpected(failure("cannot lock a byte of", owners_file_, errno));
  }
  // A file that was removed or replaced under the old lock (invariant 3): the old
  // descriptor closes only once the new lock stands.
  fd_.reset();
  fd_.emplace(std::move(fd));
  enlist(this);
  return {};
}

std::expected<bool, std::string> owner_alive(const std::string& owners_file, uint64_t token) {
  FileDescriptor fd(::open(owners_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return std::unexpected(failure("cannot open", owners_file, errno));
  }
  // A write lock conflicts with every lock on the byte, read locks (this release's)
  // and write locks (an older one's) alike.
  struct flock probe = token_byte(token, F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) {
    return std::unexpected(failure("cannot probe a lock of", owners_file, errno));
  }
  return probe.l_type != F_UNLCK;
}

}  // namespace korvane
