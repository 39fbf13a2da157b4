// The store's real path (store/paths.h), and the cold archive file and the snapshot
// directory, named after the database file and kept beside it.
//
// The last component is the last normal one: trailing slashes and "." components are
// skipped; a path that ends in ".." or has no component ("", "/", ".") has none, and
// then the new name goes below the path as given.
#include "store/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "database.h"
#include "sql/engine_error.h"
#include "util/file_descriptor.h"
#include "util/quote.h"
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

// The engine's own bound on the links it follows while naming a file.
constexpr int kMostLinksFollowed = 200;

// Pushes the components of `text` onto `pending` so that the first is popped first;
// empty components (repeated or trailing slashes) go.
void push_components(std::vector<std::string>& pending, const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.emplace_back(text, start, end - start);
    start = end + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

DbError unresolvable(const std::filesystem::path& path, const std::string& why) {
  return sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                           ": its real path cannot be resolved (" + why + ")");
}

}  // namespace

Result<std::filesystem::path> real_store_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return fail(sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                                  ": its absolute path cannot be formed (" + ec.message() + ")"));
  }
  std::vector<std::string> pending;  // the components still to resolve, next one last
  push_components(pending, absolute.native());
  std::string resolved;  // "/"-separated components resolved so far; "" is the root
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {  // invariant (2): the parent of what is resolved, never past the root
      const size_t slash = resolved.rfind('/');
      resolved.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const size_t parent_size = resolved.size();
    resolved += '/';
    resolved += part;
    struct stat entry {};
    if (::lstat(resolved.c_str(), &entry) != 0) {
      // A name that does not exist (yet) stays as it is; the engine's open says what is
      // wrong with a path it cannot use.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail(unresolvable(path, quote_text(resolved) + ": " + os_error_text(errno)));
    }
    if (!S_ISLNK(entry.st_mode)) continue;
    if (++links > kMostLinksFollowed) {
      return fail(unresolvable(path, "more than " + std::to_string(kMostLinksFollowed) +
                                         " symbolic links, or a loop of them"));
    }
    const std::filesystem::path target = std::filesystem::read_symlink(resolved, ec);
    if (ec || target.empty()) {
      return fail(unresolvable(path, "the link " + quote_text(resolved) + " cannot be read" +
                                         (ec ? ": " + ec.message() : std::string())));
    }
    // The link's target replaces the link: below the root when absolute, else below the
    // link's own directory.
    resolved.resize(target.is_absolute() ? 0 : parent_size);
    push_components(pending, target.native());
  }
  return std::filesystem::path(resolved.empty() ? "/" : resolved);
}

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
