// ScratchDir: a benchmark's own directory under the system temp dir, named for the
// benchmark and the process so that runs side by side never share files; removed with
// everything in it when the benchmark ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::bench {

class ScratchDir {
 public:
  // korvane-<bench>-bench-<pid> under the system temp dir, made now.
  explicit ScratchDir(std::string_view bench)
      : dir_(std::filesystem::temp_directory_path() /
             ("korvane-" + std::string(bench) + "-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() { std::filesystem::remove_all(dir_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // The path of database `name`.db, with any file of that name an earlier case left
  // removed, so that each case starts from an empty file.
  std::string fresh(const std::string& name) const {
    const auto file = dir_ / (name + ".db");
    std::filesystem::remove(file);
    return file.string();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace korvane::bench
