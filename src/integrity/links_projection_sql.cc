// The current-belief projection's text, under each of its filters.
#include "integrity/links_projection_sql.h"

#include <array>
#include <string>

#include "util/enum_index.h"

namespace korvane {
namespace {

// Ends at an open WHERE that a filter completes. Filtering precedes the ranking, yet each entry of
// kFilters tests only PARTITION BY columns, so a group passes or fails whole and its winner is the
// same as without the filter.
constexpr std::string_view kHead = R"sql(
    SELECT source_id, target_id, edge_type, valid_from,
           valid_to, weight, properties, recorded_at, branch_id
    FROM (
        SELECT source_id, target_id, edge_type, valid_from,
               valid_to, weight, properties, recorded_at, branch_id,
               ROW_NUMBER() OVER (
                   PARTITION BY source_id, target_id, edge_type, valid_from, branch_id
                   ORDER BY recorded_at DESC
               ) AS rn
        FROM links
        WHERE )sql";

// ROW_NUMBER is computed after the inner WHERE, so rn can only be tested out here; it repeats no
// number within a group, which leaves one row per key.
constexpr std::string_view kTail = R"sql(
    ) WHERE rn = 1
)sql";

// In the order of ProjectionFilter.
constexpr std::array<std::string_view, 4> kFilters = {
    "1 = 1",
    "(source_id, target_id, edge_type, valid_from) > (?1, ?2, ?3, ?4) AND (source_id, "
    "target_id, edge_type, valid_from) <= (?5, ?6, ?7, ?8)",
    "(source_id, target_id, edge_type, valid_from, branch_id) IN (SELECT source_id, target_id, "
    "edge_type, valid_from, branch_id FROM archived_keys)",
    "source_id = ?1 AND target_id = ?2 AND edge_type = ?3",
};

// The filters spell their placeholders as literal numbers, so renumbering these enumerators stops
// the build. In the range filter ?1 to ?4 are an exclusive lower bound and ?5 to ?8 an inclusive
// upper one: a range that starts at the previous one's upper key neither repeats nor skips a key.
static_assert(index_of(KeyRangeParam::lower_source_id) == 1 &&
                  index_of(KeyRangeParam::upper_source_id) == 5 &&
                  index_of(KeyRangeParam::upper_valid_from) == 8 &&
                  index_of(EdgeKeyParam::source_id) == 1 && index_of(EdgeKeyParam::edge_type) == 3,
              "the placeholders of kFilters");

}  // namespace

std::string_view projection_filter_sql(ProjectionFilter filter) {
  return kFilters[static_cast<size_t>(filter)];
}

// The first call assembles all four texts, and the language runs that initialiser once even when
// threads race to it; later calls only index the array.
std::string_view links_projection_sql(ProjectionFilter filter) {
  // Built once (invariant 2); the views handed out stay valid for the process.
  static const std::array<std::string, kFilters.size()> texts = [] {
    std::array<std::string, kFilters.size()> built;
    for (size_t i = 0; i < kFilters.size(); ++i) {
      built[i].append(kHead).append(kFilters[i]).append(kTail);
    }
    return built;
  }();
  return texts[static_cast<size_t>(filter)];
}

}  // namespace korvane
