// The owners file: a token's text and its bounds, and whether an owner lives as another
// open of the file sees it, across two owners of one process (which the kernel keeps
// apart as it does two processes).
#include "util/owner_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace korvane
