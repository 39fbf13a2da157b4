// The re-anchor after a schema move: opening an older file with a snapshot cadence
// writes one anchor at a fresh stamp, and a failure to write it is only logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database.h"
#include "support/log_capture.h"
#include "support/older_files.h"
#include "support/test_support.h"
#include "temporal/snapshot_format.h"

namespace korvane {
namespace {

using testing::CapturedEvent;
using testing::expect_ok;
using testing::LogCapture;
using testing::Stamps;
using testing::TempDir;

std::vector<std::string> snapshot_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<CapturedEvent> about_the_move(const std::vector<CapturedEvent>& events) {
  std::vector<CapturedEvent> found;
  for (const CapturedEvent& event : events) {
    if (event.message.rfind("schema moved", 0) == 0) found.push_back(event);
  }
  return found;
}

TEST(Reanchor, OnlyAMoveOfAnExistingFileWithACadenceAnchors) {
  Tuning cadence;  // the default cadence runs
  Tuning off;
  off.snapshot_cadence.mode = SnapshotCadence::Mode::kOff;
  struct Case {
    const char* name;
    // 0: a new file; 22: a file made now and opened again; 23: stamped for indexes alone
    uint32_t version;
    Tuning tuning;
    bool anchors;
  };
  const Case cases[] = {
      {"v21 with a cadence", 21, cadence, true},        {"v2 with a cadence", 2, cadence, true},
      {"v21 with the cadence off", 21, off, false},     {"v22 with a cadence", 22, cadence, false},
      {"a new file with a cadence", 0, cadence, false}, {"v23 with a cadence", 23, cadence, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("kb.db");
    if (c.version == 22) {
      auto made = expect_ok(Database::open_tuned(path, off));
      ASSERT_OK(Database::close(std::move(made)));
      std::filesystem::remove_all(dir.path() / "kb_snapshots");  // its final snapshot
    } else if (c.version != 0) {
      Stamps stamps;
      ASSERT_OK(testing::build_older_file(path, c.version, stamps));
    }
    LogCapture log;
    auto db = expect_ok(Database::open_tuned(path, c.tuning));
    const auto moves = about_the_move(log.events());
    const auto files = snapshot_names(db->snapshots_dir());
    if (c.anchors) {
      ASSERT_EQ(files.size(), 1u);
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].level, LogLevel::kInfo);
      EXPECT_EQ(moves[0].message, "schema moved v" + std::to_string(c.version) +
                                      " -> v22; re-anchored snapshots at \"" +
                                      (db->snapshots_dir() / files[0]).string() + "\"");
      // The anchor holds the file's whole log.
      auto state = expect_ok(db->reconstruct("9999-01-01T00:00:00.000000Z"));
      EXPECT_EQ(files[0], temporal::snapshot_file_name(state.seq_anchor));
    } else {
      EXPECT_TRUE(files.empty());
      EXPECT_TRUE(moves.empty());
    }
    ASSERT_OK(Database::close(std::move(db)));
  }
}

TEST(Reanchor, AFailedAnchorIsOnlyLogged) {
  TempDir dir;
  const std::string path = dir.file("kb.db");
  Stamps stamps;
  ASSERT_OK(testing::build_older_file(path, 21, stamps));
  // A plain file where the snapshot directory belongs.
  const std::filesystem::path blocked = dir.path() / "kb_snapshots";
  std::ofstream(blocked) << "not a directory";

  LogCapture log;
  auto db = expect_ok(Database::open(path));
  EXPECT_EQ(db->schema_version(), 22u);
  const auto moves = about_the_move(log.events());
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].level, LogLevel::kWarn);
  const std::string& message = moves[0].message;
  EXPECT_EQ(message.rfind("schema moved v21 -> v22 but the re-anchor failed: snapshot ", 0), 0u)
      << message;
  EXPECT_NE(message.find("could not be saved: "), std::string::npos) << message;
  const std::string tail =
      ". Reconstruction stays correct and folds from genesis until the cadence writes one.";
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  // The store works; close writes its final snapshot once the directory can be made.
  EXPECT_EQ(expect_ok(db->reconstruct(stamps.last())).concepts.count("e"), 1u);
  std::filesystem::remove(blocked);
  ASSERT_OK(Database::close(std::move(db)));
}

}  // namespace
}  // namespace korvane
