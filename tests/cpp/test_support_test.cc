// The test support itself: a failed expect_ok records the error and ends only the test
// that met it, so the tests after it in the same process still run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korvane::testing {
namespace {

Result<int> not_found() {
  return fail(errors::NotFound{"gone"});
}

TEST(ExpectOk, AnErrorFailsTheTestAtTheCallerAndStopsItWithoutEndingTheProcess) {
  // One failure, naming the error: the statements after the failed
  // expect_ok do not run (they would add a second).
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          const int value = expect_ok(not_found());
          ADD_FAILURE() << "went on with " << value;
        } catch (const ExpectOkFailed&) {
        }
      },
      "unexpected error: node gone not found");
  EXPECT_EQ(expect_ok(Result<int>(7)), 7);
}

}  // namespace
}  // namespace korvane::testing
