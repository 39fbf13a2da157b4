// The store's real path (store/paths.h), and the cold archive file and the snapshot
// directory, named after the database file and kept beside it.
//
// The last component is the last normal one: trailing slashes and "." components are
// skipped; a path that ends in ".." or has no component ("", "/", ".") has none, and
// then the new name goes below the path as given.
#include "store/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

DbError unresolvable(const std::filesystem::path& path, const std::string& why) {
  return sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                           ": its real path cannot be resolved (" + why + ")");
}

DbError too_many_links(const std::filesystem::path& path) {
  return unresolvable(path, "more than " + std::to_string(kMostLinksFollowed) +
                                " symbolic links, or a loop of them");
}

// The first component of `resolved` (weakly canonical) that is a symbolic link whose
// target does not exist, as (the directory it sits in, the link, what follows it); none
// when every component exists or the first missing one is no link. Below the canonical
// part nothing exists but such a link, which is where the walk stops.
struct DanglingLink {
  std::filesystem::path directory;
  std::filesystem::path link;
  std::filesystem::path rest;
};
Result<std::optional<DanglingLink>> first_dangling_link(const std::filesystem::path& original,
                                                        const std::filesystem::path& resolved) {
  std::filesystem::path prefix;
  for (auto part = resolved.begin(); part != resolved.end(); ++part) {
    std::filesystem::path next = prefix / *part;
    struct stat entry {};
    if (::lstat(next.c_str(), &entry) != 0) {
      // A name that does not exist (yet) stays as it is; the engine's open says what is
      // wrong with a path it cannot use.
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<DanglingLink>();
      return fail(unresolvable(original, quote_text(next.string()) + ": " + os_error_text(errno)));
    }
    if (S_ISLNK(entry.st_mode)) {
      std::filesystem::path rest;
      for (auto after = std::next(part); after != resolved.end(); ++after)
        rest /= *after;
      return std::optional<DanglingLink>(DanglingLink{prefix, std::move(next), std::move(rest)});
    }
    prefix = std::move(next);
  }
  return std::optional<DanglingLink>();
}

}  // namespace

Result<std::filesystem::path> real_store_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return fail(sql::engine_other("cannot open a database at " + quote_text(path.string()) +
                                  ": its absolute path cannot be formed (" + ec.message() + ")"));
  }
  // weakly_canonical resolves the part of the path that exists (invariant 1) and keeps
  // the rest as it stands (invariant 2). The engine also follows a link whose target
  // does not exist yet, naming the file it makes after the target, where weakly_canonical
  // stops at the link: such a link is replaced by its target and the path resolved again.
  for (int links = 0;; ++links) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) return fail(too_many_links(path));
    if (ec) return fail(unresolvable(path, ec.message()));
    auto dangling = first_dangling_link(path, resolved);
    if (!dangling) return fail(std::move(dangling.error()));
    if (!*dangling) return resolved;
    if (links >= kMostLinksFollowed) return fail(too_many_links(path));
    const std::filesystem::path target = std::filesystem::read_symlink((*dangling)->link, ec);
    if (ec || target.empty()) {
      return fail(unresolvable(path, "the link " + quote_text((*dangling)->link.string()) +
                                         " cannot be read" +
                                         (ec ? ": " + ec.message() : std::string())));
    }
    // The link's target replaces the link: from the root when absolute, else from the
    // link's own directory.
    absolute = target.is_absolute() ? target : (*dangling)->directory / target;
    if (!(*dangling)->rest.empty()) absolute /= (*dangling)->rest;
  }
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
