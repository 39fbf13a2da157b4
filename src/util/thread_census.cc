// The count of the store's threads (thread_census.h).
#include "util/thread_census.h"

#include <atomic>

namespace korvane {
namespace {

// Constant-initialised and trivially destroyed: threads still ending after main() may
// count down, and a fork at any time may read it.
constinit std::atomic<size_t> census_count{0};

}  // namespace

ThreadCensus::Entry::Entry() {
  census_count.fetch_add(1);
}

ThreadCensus::Entry::~Entry() {
  if (counted_) census_count.fetch_sub(1);
}

ThreadCensus::Entry::Entry(Entry&& other) noexcept : counted_(other.counted_) {
  other.counted_ = false;
}

size_t ThreadCensus::alive() {
  return census_count.load();
}

}  // namespace korvane
