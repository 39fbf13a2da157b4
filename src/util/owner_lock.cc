// The owners file's locks (owner_lock.h).
#include "util/owner_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <utility>

namespace korvane {
namespace {

constexpr uint64_t kTokenBound = uint64_t{1} << 62;  // invariant (1)
constexpr size_t kTokenDigits = 16;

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

}  // namespace

std::string owners_file_of(std::string_view db_file) {
  return std::string(db_file) + "-owners";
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

std::expected<void, std::string> OwnerLock::hold() {
  if (fd_) return {};
  FileDescriptor fd(::open(owners_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(failure("cannot open", owners_file_, errno));
  struct flock byte = token_byte(token_, F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
    return std::unexpected(failure("cannot lock a byte of", owners_file_, errno));
  }
  fd_.emplace(std::move(fd));
  return {};
}

std::expected<bool, std::string> owner_alive(const std::string& owners_file, uint64_t token) {
  FileDescriptor fd(::open(owners_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return std::unexpected(failure("cannot open", owners_file, errno));
  }
  struct flock probe = token_byte(token, F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) {
    return std::unexpected(failure("cannot probe a lock of", owners_file, errno));
  }
  return probe.l_type != F_UNLCK;
}

}  // namespace korvane
