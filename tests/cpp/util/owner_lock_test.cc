// The owners file: a token's text and its bounds, and whether an owner lives as another
// open of the file sees it, across two owners of one process (which the kernel keeps
// apart as it does two processes), a child forked from the owner's process, a file
// removed under a live owner, and the mode a new file takes.
#include "util/owner_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace korvane {
namespace {

TEST(OwnerLock, TokensReadBackAsTextAndNothingElseReadsAsOne) {
  for (uint64_t token : {uint64_t{1}, uint64_t{0xabcdef}, (uint64_t{1} << 62) - 1}) {
    const std::string text = owner_token_text(token);
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(parse_owner_token(text), token) << text;
  }
  for (std::string_view text : {"", "0000000000000000", "4000000000000000", "ffffffffffffffff",
                                "00000000000000ab0", "000000000000000A", "00000000000000g1"}) {
    EXPECT_EQ(parse_owner_token(text), std::nullopt) << text;
  }
  OwnerLock a("unused"), b("unused");
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(parse_owner_token(a.token_text()), a.token());
}

TEST(OwnerLock, AnOwnerLivesFromItsHoldUntilItGoes) {
  testing::TempDir dir;
  const std::string file = owners_file_of(dir.file("store.db"));
  EXPECT_EQ(file, dir.file("store.db-owners"));

  std::optional<OwnerLock> first(std::in_place, file);
  const uint64_t token = first->token();
  EXPECT_EQ(owner_alive(file, token), false);  // no file yet: no owner ever held one
  ASSERT_TRUE(first->hold());
  ASSERT_TRUE(first->hold());  // idempotent
  EXPECT_EQ(owner_alive(file, token), true);

  OwnerLock second(file);
  ASSERT_TRUE(second.hold());
  EXPECT_EQ(owner_alive(file, second.token()), true);
  EXPECT_EQ(owner_alive(file, token ^ 1), false);  // a neighbouring byte is nobody's

  first.reset();
  EXPECT_EQ(owner_alive(file, token), false);
  EXPECT_EQ(owner_alive(file, second.token()), true);
  EXPECT_TRUE(std::filesystem::exists(file));

  OwnerLock homeless(dir.file("missing/store.db-owners"));
  auto refused = homeless.hold();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("missing/store.db-owners"), std::string::npos) << refused.error();
}

TEST(OwnerLock, AChildForkedFromTheOwnersProcessDoesNotKeepItAlive) {
  testing::TempDir dir;
  const std::string file = owners_file_of(dir.file("store.db"));
  int token_pipe[2], child_pipe[2], release_pipe[2];
  ASSERT_EQ(::pipe(token_pipe), 0);
  ASSERT_EQ(::pipe(child_pipe), 0);
  ASSERT_EQ(::pipe(release_pipe), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: holds, forks a child that outlives it, reports its token and the
    // child's pid, and ends.
    OwnerLock lock(file);
    if (!lock.hold()) ::_exit(2);
    const pid_t child = ::fork();
    if (child == 0) {
      // fork() has returned here, so the child's handlers have run: it says so, then
      // lives until the test lets it go.
      if (::write(child_pipe[1], "r", 1) != 1) ::_exit(3);
      char byte;
      (void)::read(release_pipe[0], &byte, 1);
      ::_exit(0);
    }
    char ready;
    if (::read(child_pipe[0], &ready, 1) != 1) ::_exit(3);
    const uint64_t token = lock.token();
    if (::write(token_pipe[1], &token, sizeof token) != sizeof token) ::_exit(3);
    if (::write(token_pipe[1], &child, sizeof child) != sizeof child) ::_exit(3);
    ::_exit(0);
  }
  uint64_t token = 0;
  pid_t child = 0;
  ASSERT_EQ(::read(token_pipe[0], &token, sizeof token), static_cast<ssize_t>(sizeof token));
  ASSERT_EQ(::read(token_pipe[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(::kill(child, 0), 0);  // the child lives on
  auto alive = owner_alive(file, token);
  ASSERT_TRUE(alive) << alive.error();
  EXPECT_FALSE(*alive);                            // and the owner is gone all the same
  ASSERT_EQ(::write(release_pipe[1], "x", 1), 1);  // the child is reaped by init
  for (int fd : {token_pipe[0], token_pipe[1], child_pipe[0], child_pipe[1], release_pipe[0],
                 release_pipe[1]}) {
    ::close(fd);
  }
}

TEST(OwnerLock, ALiveOwnerLocksTheFileThatIsThereAgainAtItsNextHold) {
  testing::TempDir dir;
  const std::string file = owners_file_of(dir.file("store.db"));
  OwnerLock lock(file);
  ASSERT_TRUE(lock.hold());
  std::filesystem::remove(file);
  EXPECT_EQ(owner_alive(file, lock.token()), false);  // what a prober sees meanwhile
  ASSERT_TRUE(lock.hold());
  EXPECT_EQ(owner_alive(file, lock.token()), true);
  std::filesystem::remove(file);
  { std::ofstream(file) << ""; }  // replaced by another file
  ASSERT_TRUE(lock.hold());
  EXPECT_EQ(owner_alive(file, lock.token()), true);
}

TEST(OwnerLock, ANewOwnersFileTakesTheStoresPermissionBitsAndAReadOnlyOneStillLocks) {
  testing::TempDir dir;
  const std::string store = dir.file("store.db");
  { std::ofstream(store) << ""; }
  ASSERT_EQ(::chmod(store.c_str(), 0664), 0);
  const mode_t old_mask = ::umask(022);
  OwnerLock lock(owners_file_of(store));
  ASSERT_TRUE(lock.hold());
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat(owners_file_of(store).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0664u);

  // A file an older release laid, which this user may only read: the lock is a read
  // lock, so it is taken all the same.
  const std::string other = owners_file_of(dir.file("other.db"));
  { std::ofstream(other) << ""; }
  ASSERT_EQ(::chmod(other.c_str(), 0444), 0);
  OwnerLock reader(other);
  ASSERT_TRUE(reader.hold());
  EXPECT_EQ(owner_alive(other, reader.token()), true);
}

}  // namespace
}  // namespace korvane
