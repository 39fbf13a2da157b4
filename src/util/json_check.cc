// The strict JSON checker: the shared grammar with a sink that keeps nothing.
#include "util/json_check.h"

namespace korvane {
namespace {

struct DiscardingSink {
  void on_scalar(JsonKind, std::string_view, bool) {}
  void on_key(std::string_view, bool) {}
  void on_open(JsonKind, size_t) {}
  void on_close(size_t) {}
};

}  // namespace

std::expected<JsonKind, std::string> check_json(std::string_view text) {
  DiscardingSink sink;
  return detail::JsonGrammar<kMaxJsonDepth, /*kValidateUtf8=*/true, DiscardingSink>(text, sink)
      .run();
}

}  // namespace korvane
