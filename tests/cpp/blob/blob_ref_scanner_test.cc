// The reference scan: addresses found wherever they stand in a run of lower-case hex,
// never across chunks or in upper case, each recorded once, and every byte counted.
#include "blob/blob_ref_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// These are the SHA-256 digests of "abc" and of the empty input, 64 hex characters each.
const std::string kA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digits stay as they are, so the result still holds short runs of lower-case hex, none of them
// near 64 characters.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(BlobRefScanner, FindsAddressesInHexRuns) {
  struct Case {
    const char* name;
    BlobDigestSet candidates;
    std::vector<std::string> chunks;
    BlobDigestSet found;
  };
  // With a digit added before or after, the run is 65 characters and has two 64-character windows,
  // at offsets 0 and 1; the address is the second or the first of them.
  const std::vector<Case> cases = {
      {"between non-hex bytes", {kA, kB}, {"{\"c\":\"" + kA + "\"}"}, {kA}},
      {"upper case is not hex", {kA}, {"x" + upper(kA) + "x"}, {}},
      {"followed by a hex digit", {kA}, {kA + "0"}, {kA}},
      {"preceded by a hex digit", {kA}, {"0" + kA}, {kA}},
      {"63 characters", {kA}, {kA.substr(0, 63)}, {}},
      {"back to back", {kA, kB}, {kA + kB}, {kA, kB}},
      {"a non-candidate run", {kA}, {kB}, {}},
      {"found once however often", {kA, kB}, {kA + " " + kA, kA}, {kA}},
      {"split across two chunks", {kA}, {kA.substr(0, 30), kA.substr(30)}, {}},
      {"no candidates", {}, {kA, kB}, {}},
      {"an empty chunk", {kA}, {""}, {}},
  };
  for (const Case& c : cases) {
    BlobRefScanner scanner(c.candidates);
    uint64_t fed = 0;
    // Each chunk is its own feed: the split address arrives as 30 and 34 bytes, so nothing is
    // found, yet 64 bytes are counted.
    for (const std::string& chunk : c.chunks) {
      scanner.feed(chunk);
      fed += chunk.size();
    }
    EXPECT_EQ(scanner.found(), c.found) << c.name;
    // The count doesn't depend on matches: with no candidates, the two addresses still count 128
    // bytes.
    EXPECT_EQ(scanner.bytes_scanned(), fed) << c.name;
  }
}

}  // namespace
}  // namespace korvane
