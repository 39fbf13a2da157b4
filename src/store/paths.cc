// The cold archive file and the snapshot directory, named after the database file and
// kept beside it.
//
// The last component is the last normal one: trailing slashes and "." components are
// skipped; a path that ends in ".." or has no component ("", "/", ".") has none, and
// then the new name goes below the path as given.
#include <optional>
#include <string>
#include <string_view>

#include "database.h"
#include "util/utf8.h"

namespace korvane {
namespace {

bool well_formed_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

struct SplitPath {
  std::string directory;  // everything before the last component, separators included
  std::optional<std::string> name;
};

SplitPath split_last_component(const std::string& native) {
  size_t end = native.size();
  for (;;) {
    while (end > 0 && native[end - 1] == '/')
      --end;
    if (end == 0) return {native, std::nullopt};
    const size_t slash = native.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view component(native.data() + start, end - start);
    if (component == ".") {
      if (start == 0) return {native, std::nullopt};  // a leading "." names no file
      end = start;
      continue;
    }
    if (component == "..") return {native, std::nullopt};
    return {native.substr(0, start), std::string(component)};
  }
}

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;  // none: the name has no dot past its first byte
};

StemAndExtension stem_and_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::filesystem::path beside(const SplitPath& split, const std::string& file_name) {
  return std::filesystem::path(split.directory) / file_name;
}

}  // namespace

std::filesystem::path derive_archive_path(const std::filesystem::path& db_path) {
  const SplitPath split = split_last_component(db_path.native());
  if (!split.name) return beside(split, "archive.db");
  const StemAndExtension parts = stem_and_extension(*split.name);
  if (!well_formed_utf8(parts.stem)) return beside(split, "archive.db");
  const std::string extension =
      parts.extension && well_formed_utf8(*parts.extension) ? *parts.extension : "db";
  return beside(split, parts.stem + "_archive." + extension);
}

std::filesystem::path derive_snapshots_dir(const std::filesystem::path& db_path) {
  const SplitPath split = split_last_component(db_path.native());
  std::string stem = "korvane";
  if (split.name) {
    StemAndExtension parts = stem_and_extension(*split.name);
    if (well_formed_utf8(parts.stem)) stem = std::move(parts.stem);
  }
  return beside(split, stem + "_snapshots");
}

}  // namespace korvane
