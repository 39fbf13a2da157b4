// OwnerLock: names one writer of a shared file as the owner of the work it leaves in that
// file (a record of work in progress) and proves, to any process on the
// machine, whether that owner still lives; and owner_alive, that proof.
//
// An owner is a random token. While its work exists it holds a lock on one byte of the
// owners file beside the store, the byte at the token's offset, through an open file
// description of its own (Linux's OFD locks, F_OFD_SETLK): the kernel drops the lock
// when the owner closes it or its process ends, however it ends. A process id would not
// do: processes of other pid namespaces share files, and ids are reused. The lock is a
// read lock: it needs only read access to the file, so every user who may open the
// store may take one whatever mode an older release left the file in, and tokens are
// never shared, so no two owners contend for a byte.
//
// Invariants:
//  (1) A token is in [1, 2^62): a valid file offset, and 16 hex digits as text.
//  (2) hold() takes the lock before the owner lays any work that names it, and the lock
//      stays until the OwnerLock is destroyed; so work found naming a token whose byte
//      no one locks has an owner that is gone.
//  (3) The owners file holds no bytes; only its locks matter. It is created on the
//      first hold(), with the store file's permission bits (a user who may write the
//      store may lock it), and never removed: a lock needs the one inode every prober
//      opens. Should it be removed or replaced all the same, the next hold() finds its
//      inode gone from the path and locks the file that is there now (or lays it).
//  (4) A lock never outlives its process: a child forked from the owner's process
//      closes its copies of every owner's descriptor before fork() returns in it
//      (pthread_atfork), so a child that lives on cannot make a dead owner look alive,
//      and the child's OwnerLocks hold nothing until they hold() again.
// Threading: hold() on the owner's one thread (the write actor's); owner_alive from any
// thread. Locks of two OwnerLocks of one process conflict like those of two processes.
// Failure: the system's text of the errno, naming the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_descriptor.h"

namespace korvane {

// The owners file of the store whose main file is `db_file`: "<db_file>-owners".
std::string owners_file_of(std::string_view db_file);

// The 16 lowercase hex digits of a token (invariant 1), and back; none for any other
// text.
std::string owner_token_text(uint64_t token);
std::optional<uint64_t> parse_owner_token(std::string_view text);

class OwnerLock {
 public:
  // A fresh random token (invariant 1); nothing is opened yet. `owners_file` is
  // owners_file_of the store's main file.
  explicit OwnerLock(std::string owners_file);
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();

  uint64_t token() const { return token_; }
  std::string token_text() const { return owner_token_text(token_); }
  const std::string& owners_file() const { return owners_file_; }

  // Creates the owners file when missing and locks the token's byte; idempotent while
  // the file at the path is the one locked (invariants 2, 3). Failure: the file cannot
  // be opened or the lock taken.
  [[nodiscard]] std::expected<void, std::string> hold();

  // Called in a forked child only (invariant 4): forgets the descriptor without
  // touching the lock, which is the parent's.
  void forget_in_child();

 private:
  std::string owners_file_;
  uint64_t token_;
  std::optional<FileDescriptor> fd_;  // open and locked once hold() succeeded
};

// Whether some open file description holds the lock of `token` on `owners_file` (this
// process's own OwnerLocks included). A missing file: no owner ever held a lock there,
// so none lives. Failure: the file exists but cannot be opened or probed.
[[nodiscard]] std::expected<bool, std::string> owner_alive(const std::string& owners_file,
                                                           uint64_t token);

}  // namespace korvane
