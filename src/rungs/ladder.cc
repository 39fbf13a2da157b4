// The ladder, in the order of the versions its rungs leave.
#include "rungs/ladder.h"

#include <array>

#include "rungs/rungs.h"
#include "schema/speed_indexes.h"

namespace korvane::rungs {

schema::Ladder ladder() {
  // Built on first use: the rungs are constants of other files.
  static const std::array<schema::MigrationStep, 22> steps = {
      schema::baseline_ladder().front(),
      kRungTo03,
      kRungTo04,
      kRungTo05,
      kRungTo06,
      kRungTo07,
      kRungTo08,
      kRungTo09,
      kRungTo10,
      kRungTo11,
      kRungTo12,
      kRungTo13,
      kRungTo14,
      kRungTo15,
      kRungTo16,
      kRungTo17,
      kRungTo18,
      kRungTo19,
      kRungTo20,
      kRungTo21,
      kRungTo22,
      schema::kSetBackTypedWalkStamp,
  };
  return steps;
}

}  // namespace korvane::rungs
