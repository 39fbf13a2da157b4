// The reference scan: one pass classifies bytes into hex runs; windows are looked up
// only inside runs long enough to hold an address.
#include "blob/blob_ref_scanner.h"

#include "blob/blob_digest.h"

namespace korvane {

void BlobRefScanner::feed(std::string_view chunk) {
  bytes_scanned_ += chunk.size();
  size_t i = 0;
  while (i < chunk.size()) {
    if (!is_lower_hex(chunk[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < chunk.size() && is_lower_hex(chunk[j]))
      ++j;
    if (j - i >= kBlobDigestLength && !candidates_.empty()) {
      for (size_t start = i; start + kBlobDigestLength <= j; ++start) {
        const std::string_view window = chunk.substr(start, kBlobDigestLength);
        if (!candidates_.contains(window) || found_.contains(window)) continue;
        found_.emplace(window);
        if (complete()) break;  // invariant (3)
      }
    }
    i = j;
  }
}

}  // namespace korvane
