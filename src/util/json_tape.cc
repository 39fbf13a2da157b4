// JsonTape: recording the shared grammar's events as nodes, decoding strings on
// demand, and the canonical writer (iterative, like the parse).
#include "util/json_tape.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace korvane {
namespace {

// Records the grammar's events as a flat run of nodes in document order, then answers lookups and
// writes canonical text from those nodes alone. A parse goes through the sink, which appends a
// node per event and, when a container closes, fills in where its subtree ends; readers use that
// end index to jump over a value in one step. Nodes hold views into the parsed text, so that text
// must outlive later reads of the tape. Strings stay undecoded until asked for. Lookup and writing
// reuse scratch members of the tape, so they cannot run concurrently on one tape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // the grammar admitted only hex digits
}

// The four hex digits after "\u" at raw[i] (i points at the 'u').
uint32_t read_hex4(std::string_view raw, size_t i) {
  uint32_t value = 0;
  for (size_t k = 1; k <= 4; ++k)
    value = (value << 4) | static_cast<uint32_t>(hex_digit(raw[i + k]));
  return value;
}

// Expects at most 0x10FFFF and no surrogate; callers divert lone surrogates first. For example,
// 0xE9 takes the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_high_surrogate(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool is_low_surrogate(uint32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// A "\uXXXX" escape at raw[i] ('\\' at i) that decodes to a low surrogate.
bool low_surrogate_escape_at(std::string_view raw, size_t i) {
  // The length test comes first, so the indexing and the four-digit read stay inside raw when
  // fewer than six characters remain.
  return i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' &&
         is_low_surrogate(read_hex4(raw, i + 1));
}

// One escape sequence starting at raw[i] (a backslash): its code point (or byte) and
// its length. A surrogate pair counts as one escape. `lone` is set for a surrogate
// escape without its partner.
struct Escape {
  // For a pair this is the combined code point; for a lone surrogate it is the surrogate itself,
  // which callers must not encode as UTF-8.
  uint32_t cp;
  size_t length;
  bool lone_surrogate;
};

// Relies on raw having passed the grammar: a character follows the backslash, and four hex digits
// follow a 'u', so neither is checked again.
Escape read_escape(std::string_view raw, size_t i) {
  const char e = raw[i + 1];
  switch (e) {
    case 'b':
      return {'\b', 2, false};
    case 'f':
      return {'\f', 2, false};
    case 'n':
      return {'\n', 2, false};
    case 'r':
      return {'\r', 2, false};
    case 't':
      return {'\t', 2, false};
    case 'u': {
      const uint32_t cp = read_hex4(raw, i + 1);
      if (is_high_surrogate(cp) && low_surrogate_escape_at(raw, i + 6)) {
        const uint32_t low = read_hex4(raw, i + 7);
        return {0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), 12, false};
      }
      const bool lone = is_high_surrogate(cp) || is_low_surrogate(cp);
      return {cp, 6, lone};
    }
    default:  // '"', '\\' or '/'
      return {static_cast<unsigned char>(e), 2, false};
  }
}

// Appends to out without clearing it. Plain runs are copied whole, and the search resumes after
// the full escape, so the second backslash of an escaped backslash is not taken for the start of
// another.
void decode_raw(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    const size_t backslash = raw.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, backslash - i));
    const Escape escape = read_escape(raw, backslash);
    // A lone surrogate decodes to U+FFFD, so decoding loses which surrogate it was; append_string
    // keeps the escape instead.
    append_utf8(out, escape.lone_surrogate ? 0xFFFD : escape.cp);
    i = backslash + escape.length;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t cp) {
  const char text[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(text, 6);
}

// The minimal escaped form of one decoded code point (or raw byte) of a string.
void append_escaped(std::string& out, uint32_t cp) {
  switch (cp) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      if (cp < 0x20) {
        append_u_escape(out, cp);
      } else {
        append_utf8(out, cp);
      }
  }
}

}  // namespace

// Takes decoded bytes, not raw JSON text. Bytes from 0x80 up are copied as they are:
// append_escaped would treat each as a code point and encode it again, turning C3 into C3 83.
void append_json_string(std::string& out, std::string_view bytes) {
  out.push_back('"');
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // without this conversion.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '\\') {
      append_escaped(out, byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

struct JsonTape::Sink {
  JsonTape& tape;
  std::string_view text;

  // Credits the coming node to the innermost open container. It must run before the node is
  // appended, and before on_open pushes its own container, which would otherwise count itself as a
  // child.
  uint32_t next_index() {
    if (!tape.open_.empty()) ++tape.open_.back().children;
    return static_cast<uint32_t>(tape.nodes_.size());
  }
  void on_scalar(JsonKind kind, std::string_view raw, bool has_escapes) {
    const uint32_t index = next_index();
    tape.nodes_.push_back(TapeNode{raw, index + 1, 0, kind, has_escapes});
  }
  // A key is an ordinary string node directly followed by its value's nodes, so the value of key i
  // is at i + 1.
  void on_key(std::string_view raw, bool has_escapes) {
    on_scalar(JsonKind::kString, raw, has_escapes);
  }
  void on_open(JsonKind kind, size_t pos) {
    const uint32_t index = next_index();
    tape.open_.push_back(OpenContainer{index, 0});
    // The end and count stay 0 until on_close. The one-character view of the bracket remembers
    // where the container starts.
    tape.nodes_.push_back(TapeNode{text.substr(pos, 1), 0, 0, kind, false});
  }
  void on_close(size_t pos) {
    const OpenContainer open = tape.open_.back();
    tape.open_.pop_back();
    TapeNode& node = tape.nodes_[open.index];
    // Everything appended since the opening belongs to this container. In [1,[2]] the nodes are 0
    // to 3, and both arrays end at 4.
    node.end = static_cast<uint32_t>(tape.nodes_.size());
    // Keys and values were both counted as children, so {"a":1,"b":2} has four children and a
    // count of 2.
    node.count = node.kind == JsonKind::kObject ? open.children / 2 : open.children;
    const size_t start = static_cast<size_t>(node.text.data() - text.data());
    node.text = text.substr(start, pos + 1 - start);
  }
};

std::expected<void, std::string> JsonTape::parse(std::string_view text) {
  nodes_.clear();
  open_.clear();
  // Node indices are 32-bit; the engine caps a value far below this anyway.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(std::string("text too long for a JSON tape"));
  }
  Sink sink{*this, text};
  auto kind = detail::JsonGrammar<kMaxTapeDepth, /*kValidateUtf8=*/false, Sink>(text, sink).run();
  if (!kind) {
    // A failed parse can leave containers whose end is still 0, which would break the walks, so
    // the partial tape is dropped.
    nodes_.clear();
    open_.clear();
    return std::unexpected(std::move(kind.error()));
  }
  return {};
}

// Returns the index of the value, not of the key. The object index must name an object node. With
// duplicate keys the first in the document wins.
std::optional<uint32_t> JsonTape::find_member(uint32_t object, std::string_view key) {
  const uint32_t end = nodes_[object].end;
  uint32_t i = object + 1;
  while (i < end) {
    if (string_text(i, scratch_) == key) return i + 1;
    // Jumps over the whole value to the next key. In {"a":[1,2],"b":3} the array is node 2 and
    // ends at 5, the node of "b".
    i = nodes_[i + 1].end;
  }
  return std::nullopt;
}

void JsonTape::decode_string(uint32_t index, std::string& out) const {
  const TapeNode& node = nodes_[index];
  if (!node.has_escapes) {
    out.assign(node.text);
    return;
  }
  out.clear();
  decode_raw(node.text, out);
}

// The view points into the parsed text or, for a string with escapes, into scratch; the latter
// holds only until scratch is next changed.
std::string_view JsonTape::string_text(uint32_t index, std::string& scratch) const {
  const TapeNode& node = nodes_[index];
  if (!node.has_escapes) return node.text;
  decode_string(index, scratch);
  return scratch;
}

// Judges the spelling, not the numeric value: 1.0 and 1e3 give nothing although they are whole,
// and so does 9223372036854775808, one past the int64_t range.
std::optional<int64_t> JsonTape::integer_value(uint32_t index) const {
  const TapeNode& node = nodes_[index];
  if (node.kind != JsonKind::kNumber) return std::nullopt;
  const std::string_view text = node.text;
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void JsonTape::append_string(const TapeNode& node, std::string& out) const {
  out.push_back('"');
  if (!node.has_escapes) {
    // The grammar admitted no quote, backslash or control byte here: already minimal.
    out.append(node.text);
  } else {
    const std::string_view raw = node.text;
    size_t i = 0;
    while (i < raw.size()) {
      const size_t backslash = raw.find('\\', i);
      if (backslash == std::string_view::npos) {
        out.append(raw.substr(i));
        break;
      }
      out.append(raw.substr(i, backslash - i));
      const Escape escape = read_escape(raw, backslash);
      if (escape.lone_surrogate) {
        append_u_escape(out, escape.cp);  // no UTF-8 form; the escape keeps it valid JSON
      } else {
        append_escaped(out, escape.cp);
      }
      i = backslash + escape.length;
    }
  }
  out.push_back('"');
}

// Sorts the members by decoded key bytes, records the order and pushes the frame. The key views
// are finished with by then, so a nested object may reuse keys_ and decoded_keys_.
void JsonTape::open_object_for_write(uint32_t index, std::string& out) {
  const TapeNode& object = nodes_[index];
  const uint32_t end = object.end;
  // Decoded keys are needed only for keys with escapes. Size the pool before taking
  // any view into it: growing it would move the strings the views point at.
  size_t escaped = 0;
  for (uint32_t i = index + 1; i < end; i = nodes_[i + 1].end)
    escaped += nodes_[i].has_escapes ? 1 : 0;
  if (decoded_keys_.size() < escaped) decoded_keys_.resize(escaped);
  keys_.clear();
  size_t used = 0;
  bool sorted = true;
  for (uint32_t i = index + 1; i < end; i = nodes_[i + 1].end) {
    std::string_view key = nodes_[i].text;
    if (nodes_[i].has_escapes) {
      std::string& decoded = decoded_keys_[used++];
      decode_string(i, decoded);
      key = decoded;
    }
    // Equal keys do not count as unsorted, and both sorts below are stable, so duplicates are all
    // written, in document order.
    if (!keys_.empty() && key < keys_.back().first) sorted = false;
    keys_.emplace_back(key, i);
  }
  if (!sorted) {
    // Insertion sort for the usual handful of keys: stable, and unlike stable_sort it
    // takes no temporary buffer (invariant 3).
    constexpr size_t kInsertionSortLimit = 32;
    if (keys_.size() <= kInsertionSortLimit) {
      for (size_t j = 1; j < keys_.size(); ++j) {
        const auto moving = keys_[j];
        size_t k = j;
        for (; k > 0 && moving.first < keys_[k - 1].first; --k)
          keys_[k] = keys_[k - 1];
        keys_[k] = moving;
      }
    } else {
      const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      std::stable_sort(keys_.begin(), keys_.end(), by_key);
    }
  }
  // order_ works as a stack: a nested object's slice sits above that of the object around it, and
  // order_begin marks where it starts.
  const auto order_begin = static_cast<uint32_t>(order_.size());
  for (const auto& key : keys_)
    order_.push_back(key.second);
  out.push_back('{');
  frames_.push_back(WriteFrame{order_begin, object.count, order_begin, true, true});
}

// Appends to out, with frames_ in place of recursion. For {"b":[1,2],"a":0} the key order is nodes
// 5, 1, giving {"a":0,"b":[1,2]}.
void JsonTape::write_canonical(uint32_t index, std::string& out) {
  frames_.clear();
  order_.clear();
  uint32_t value = index;
  for (;;) {
    const TapeNode& node = nodes_[value];
    switch (node.kind) {
      case JsonKind::kArray:
        if (node.count == 0) {
          out.append("[]");
        } else {
          out.push_back('[');
          // For an array, next is a node index; for an object it is a position in order_.
          frames_.push_back(WriteFrame{value + 1, node.count, 0, false, true});
        }
        break;
      case JsonKind::kObject:
        if (node.count == 0) {
          out.append("{}");
        } else {
          open_object_for_write(value, out);
        }
        break;
      case JsonKind::kString:
        append_string(node, out);
        break;
      default:  // numbers and literals keep their text
        out.append(node.text);
        break;
    }
    // The next value to write: close finished containers, then step to a sibling.
    for (;;) {
      if (frames_.empty()) return;
      WriteFrame& frame = frames_.back();
      if (frame.remaining == 0) {
        out.push_back(frame.object ? '}' : ']');
        // Releases this object's slice while the frame is still readable; pop_back ends the
        // reference.
        if (frame.object) order_.resize(frame.order_begin);
        frames_.pop_back();
        continue;
      }
      if (!frame.first) out.push_back(',');
      frame.first = false;
      --frame.remaining;
      if (frame.object) {
        const uint32_t key = order_[frame.next++];
        append_string(nodes_[key], out);
        out.push_back(':');
        value = key + 1;
      } else {
        value = frame.next;
        // The step past the element's subtree is taken now, since writing the element may push
        // frames and invalidate this reference.
        frame.next = nodes_[value].end;
      }
      break;
    }
  }
}

}  // namespace korvane
