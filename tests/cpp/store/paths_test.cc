// The store's real path: links followed component by component, names that do not exist
// kept, ".." taken against what is resolved, and a loop of links refused.
#include "store/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// Every case lives in one scratch tree and one table of rows, so a new kind of link needs a link
// in the tree and a row that names where it leads.
TEST(RealStorePath, FollowsLinksAndKeepsWhatDoesNotExist) {
  TempDir dir;
  // The temporary directory may itself lie below a link. Without canonical() the expected paths,
  // all built from base, could differ from the resolved ones in their first components.
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "deep" / "real");
  std::filesystem::create_directory(base / "other");
  { std::ofstream(base / "deep" / "real" / "kb.db"); }
  std::filesystem::create_symlink(base / "deep" / "real" / "kb.db", base / "other" / "abs.db");
  // A relative target is read from the directory that holds the link: other/../deep/real/kb.db,
  // which is deep/real/kb.db.
  std::filesystem::create_symlink("../deep/real/kb.db", base / "other" / "rel.db");
  std::filesystem::create_symlink("rel.db", base / "other" / "chain.db");
  std::filesystem::create_directory_symlink("deep/real", base / "ld");
  std::filesystem::create_symlink("../deep/fresh.db", base / "other" / "dangling.db");
  // A link can be made before its target exists, so loop_a.db may name loop_b.db one line early.
  // The two then point at each other and never reach a file.
  std::filesystem::create_symlink("loop_b.db", base / "other" / "loop_a.db");
  std::filesystem::create_symlink("loop_a.db", base / "other" / "loop_b.db");

  struct Row {
    const char* name;
    std::filesystem::path path;
    std::filesystem::path real;  // empty: refused
  };
  const std::filesystem::path kb = base / "deep" / "real" / "kb.db";
  const Row rows[] = {
      {"the file itself", kb, kb},
      {"dots", base / "deep" / "." / "real" / ".." / "real" / "kb.db", kb},
      {"absolute link", base / "other" / "abs.db", kb},
      {"relative link in another directory", base / "other" / "rel.db", kb},
      {"chain of links", base / "other" / "chain.db", kb},
      {"linked directory", base / "ld" / "kb.db", kb},
      // ".." steps back from where the link led, not from the link's name.
      {"parent of a linked directory", base / "ld" / ".." / "x.db", base / "deep" / "x.db"},
      {"a file yet to be made", base / "other" / "new.db", base / "other" / "new.db"},
      {"below a missing directory", base / "gone" / "new.db", base / "gone" / "new.db"},
      {"a link whose target is yet to be made", base / "other" / "dangling.db",
       base / "deep" / "fresh.db"},
      {"a loop of links", base / "other" / "loop_a.db", {}},
  };
  for (const Row& row : rows) {
    auto real = real_store_path(row.path);
    if (row.real.empty()) {
      ASSERT_FALSE(real.has_value()) << row.name;
      EXPECT_EQ(real.error().kind(), ErrorKind::Engine) << row.name;
      EXPECT_NE(real.error().message().find("loop"), std::string::npos) << row.name;
      continue;
    }
    ASSERT_TRUE(real.has_value()) << row.name << ": " << real.error().message();
    // native() compares the exact text. Comparing path objects goes by component and would let a
    // doubled separator pass.
    EXPECT_EQ(real->native(), row.real.native()) << row.name;
  }
  // Resolving dangling.db named this file as the target, yet must not have created it.
  EXPECT_FALSE(std::filesystem::exists(base / "deep" / "fresh.db"));  // nothing made
}

}  // namespace
}  // namespace korvane
