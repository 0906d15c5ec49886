/*
 * Reads JSON text into a flat list of nodes linked by index, and writes JSON straight into one
 * growing buffer. Parsing checks the whole text for UTF-8 first, then descends recursively,
 * appending each container before its children, so the root is node 0. Strings without escapes
 * stay slices of the source, while decoded or copied ones live in a deque whose elements keep
 * their address. The writer keeps one flag per open container to place commas and indentation, and
 * every value or key passes through before_value() first. Both sides share the UTF-8 check and the
 * test for bytes that need escaping.
 */
#include "scheduler/stored_json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "platform/record_reader.h"

namespace zorvi::scheduler {

using Kind = StoredValue::Kind;

namespace {

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF), eight ASCII bytes at a
// time: task files are mostly ASCII.
// The length of the well-formed UTF-8 sequence starting at a byte of 0x80 or more, or 0 when it
// is not one (overlong forms, surrogates, values past U+10FFFF, a cut-off end).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  unsigned char c = *p;
  std::size_t length;
  // The range allowed for the second byte, narrowed below for four lead bytes. E0 80 80 would be
  // an overlong form, ED A0 80 the surrogate U+D800, and F4 90 80 80 a value of 0x110000, one past
  // the limit.
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    // Continuation bytes 80 to BF cannot start a sequence, C0 and C1 could only begin overlong
    // forms, and F5 and above lie past U+10FFFF.
    return 0;
  }
  // Must come before the reads of p[1] and later, which would otherwise run past the end of a
  // cut-off sequence.
  if (left < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return length;
}

// Strict UTF-8, eight ASCII bytes at a time: task files are mostly ASCII.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // ASCII bytes have the top bit clear, so one test clears all eight. A mixed word falls
      // through and is taken one character at a time.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Bytes a JSON string cannot hold as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash.
inline bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 sets the top bit of a smaller byte: 0x0A gives 0xEA, while 'A' (0x41) gives
  // 0x21. Masking with ~word drops bytes of 0x80 and above. A borrow can mark the byte above a
  // real hit by mistake, so the result tells only whether there is a hit, not where.
  std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

// Whether every byte of the word is printable ASCII other than a quotation mark or a backslash.
template <class Word>
inline bool plain_word(Word word) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080ULL);
  auto has_zero = [](Word x) -> Word { return static_cast<Word>((x - kOnes) & ~x & kHigh); };
  const Word below_space = static_cast<Word>((word - kOnes * 0x20) & ~word & kHigh);
  // Unlike word_needs_escape, this also refuses any byte of 0x80 or more, because those must go
  // through the UTF-8 check before they are copied.
  return ((word & kHigh) | below_space | has_zero(word ^ static_cast<Word>(kOnes * '"')) |
          has_zero(word ^ static_cast<Word>(kOnes * '\\'))) == 0;
}

// The length of the prefix of `text` that needs no escaping, eight bytes at a time.
std::size_t plain_prefix(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The word holds a byte to stop at, and the byte loop below finds which one. Bytes of 0x80 and
    // above do not stop it, so callers need text already known to be UTF-8.
    if (word_needs_escape(word)) break;
    i += 8;
  }
  while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
  // A position counted from the start of `text`, not from `from`; it equals text.size() when
  // nothing needs escaping.
  return i;
}

}  // namespace

// ---- values


StoredValue StoredValue::operator[](std::size_t i) const {
  // An index past the end, or an empty container, ends in a value whose valid() is false. Check
  // that before reading it, since kind() and the other accessors index the node list unchecked.
  StoredValue v = first();
  while (i-- > 0 && v.valid()) v = v.next();
  return v;
}

// Scalars are wrapped in a JSON value so that their wording comes from the record reader's own
// describe(); containers are named here, without building a tree.
std::string StoredValue::describe() const {
  namespace jr = platform::json_reader;
  switch (kind()) {
    case Kind::Null: return jr::describe(platform::OrderedJson(nullptr));
    case Kind::Boolean: return jr::describe(platform::OrderedJson(boolean()));
    case Kind::Unsigned: return jr::describe(platform::OrderedJson(unsigned_value()));
    case Kind::Negative: return jr::describe(platform::OrderedJson(negative_value()));
    case Kind::Float: return jr::describe(platform::OrderedJson(float_value()));
    case Kind::String: return jr::describe(platform::OrderedJson(std::string(string())));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unit value";
}

// ---- parsing

class StoredParser {
 public:
  StoredParser(std::string_view text, StoredDocument& doc) : s_(text), doc_(doc) {}

  std::expected<void, std::string> run() {
    // Tested before the UTF-8 check because the mark is itself well-formed UTF-8 and would pass
    // it.
    if (s_.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value");
    // Checking everything up front lets string_text() hand out slices without looking at
    // multi-byte characters again.
    if (!valid_utf8(s_)) return fail("text that is not UTF-8");
    doc_.nodes_.reserve(s_.size() / 32 + 4);  // records average well over 32 bytes a value
    skip_space();
    // The value read here adds its own node before any other, which is what lets root() use index
    // 0.
    if (auto v = value(0); !v) return std::unexpected(std::move(v.error()));
    skip_space();
    if (i_ != s_.size()) return fail("trailing characters");
    return {};
  }

 private:
  using Node = StoredDocument::Node;
  using Result = std::expected<std::uint32_t, std::string>;

  std::unexpected<std::string> fail(std::string_view what) const {
    // Positions in messages count from one: an error at the very first byte reads "at byte 1".
    return std::unexpected(base::cat(what, " at byte ", i_ + 1));
  }

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::uint32_t add(Node node) {
    doc_.nodes_.push_back(node);
    // Nodes are referred to by index, never by pointer, because a later push_back may move the
    // whole vector.
    return static_cast<std::uint32_t>(doc_.nodes_.size() - 1);
  }

  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal. On a mismatch i_
    // stays put, and the error names the start of the word.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Result value(std::size_t depth) {
    if (i_ >= s_.size()) return fail("unexpected end of input");
    Node node;
    switch (s_[i_]) {
      case '{': return container(depth, true);
      case '[': return container(depth, false);
      case '"': {
        auto text = string_text();
        if (!text) return std::unexpected(std::move(text.error()));
        node.kind = Kind::String;
        node.text = *text;
        return add(node);
      }
      case 't':
        if (!literal("true")) return fail("invalid literal");
        node.kind = Kind::Boolean;
        node.boolean = true;
        return add(node);
      case 'f':
        if (!literal("false")) return fail("invalid literal");
        node.kind = Kind::Boolean;
        return add(node);
      case 'n':
        if (!literal("null")) return fail("invalid literal");
        // A fresh Node is already of kind Null.
        return add(node);
      default: return number();
    }
  }

  Result container(std::size_t depth, bool object) {
    // The root is at depth 0, so exactly kMaxJsonDepth nested containers are accepted and one more
    // fails. This also bounds the recursion between value() and container().
    if (depth >= base::kMaxJsonDepth) return fail("recursion limit exceeded");
    ++i_;
    Node head;
    head.kind = object ? Kind::Object : Kind::Array;
    // The container takes its slot before its children, so a parent's index is always lower than
    // theirs.
    std::uint32_t self = add(head);
    std::uint32_t last = StoredValue::kNone;
    std::uint32_t count = 0;
    char closing = object ? '}' : ']';
    skip_space();
    if (i_ < s_.size() && s_[i_] == closing) {
      ++i_;
      return self;
    }
    for (;;) {
      std::string_view key;
      if (object) {
        skip_space();
        if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
        auto k = string_text();
        if (!k) return std::unexpected(std::move(k.error()));
        key = *k;
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
        ++i_;
      }
      skip_space();
      auto child = value(depth + 1);
      if (!child) return child;
      // value() knows nothing of keys, so the key is set once the child has its index. Array
      // elements get an empty one.
      doc_.nodes_[*child].key = key;
      // Children are chained through `next`, as nested nodes lie between siblings. For [1,[2],3]
      // the nodes are 0 the outer array, 1 the number 1, 2 the inner array, 3 the number 2 and 4
      // the number 3; node 2 links to node 4.
      if (last == StoredValue::kNone) {
        doc_.nodes_[self].first = *child;
      } else {
        doc_.nodes_[last].next = *child;
      }
      last = *child;
      ++count;
      skip_space();
      if (i_ >= s_.size()) return fail("unexpected end of input");
      if (s_[i_] == ',') {
        ++i_;
        // After a comma the loop insists on another member or element, so "[1,]" fails as an
        // invalid value and {"a":1,} for want of a key.
        continue;
      }
      if (s_[i_] == closing) {
        ++i_;
        // Written only at the closing bracket; the early return for an empty container leaves the
        // default 0 and no first child.
        doc_.nodes_[self].count = count;
        return self;
      }
      return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::expected<char32_t, std::string> hex4() {
    if (i_ + 4 > s_.size()) return fail("unexpected end of input");
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_ + k]);
      if (h < 0) return fail("invalid \\u escape");
      v = v * 16 + static_cast<char32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // At the opening quote; gives the decoded content, a slice of the text when it has no escapes.
  std::expected<std::string_view, std::string> string_text() {
    ++i_;
    std::size_t start = i_;
    while (i_ < s_.size()) {
      i_ = plain_prefix(s_, i_);
      if (i_ >= s_.size()) break;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::string_view out = s_.substr(start, i_ - start);
        ++i_;
        return out;
      }
      // The first escape ends the slice path: what came before it is copied into `decoded` below
      // and the rest is decoded byte by byte.
      if (c == '\\') break;
      if (c < 0x20) return fail("control character in a string");
      ++i_;
    }
    if (i_ >= s_.size()) return fail("unterminated string");
    std::string decoded(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // A deque does not move its elements when it grows at the end, so views handed out earlier
        // stay good. In a vector, short strings stored inside the string object would move and
        // leave dangling views.
        doc_.owned_.push_back(std::move(decoded));
        return std::string_view(doc_.owned_.back());
      }
      if (c < 0x20) return fail("control character in a string");
      if (c != '\\') {
        decoded.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (++i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"': decoded.push_back('"'); break;
        case '\\': decoded.push_back('\\'); break;
        case '/': decoded.push_back('/'); break;
        case 'b': decoded.push_back('\b'); break;
        case 'f': decoded.push_back('\f'); break;
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::unexpected(std::move(unit.error()));
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail("lone leading surrogate");
            auto low = hex4();
            if (!low) return std::unexpected(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate");
            // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          base::append_utf8(decoded, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
    return fail("unterminated string");
  }

  Result number() {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    // value() sends every byte it does not recognise here, so a stray character or a misplaced
    // bracket is refused at this point.
    if (!digit()) return fail("invalid value");
    // A leading zero stands alone: for "012" the number ends after the 0, and the caller then
    // rejects the "12" that follows.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Node node;
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        // Overflow makes from_chars fail, and the digits are read again as a double below:
        // 18446744073709551615 is still Unsigned, one more becomes Float.
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          node.kind = Kind::Unsigned;
          node.number.u = u;
          return add(node);
        }
      } else {
        std::int64_t v = 0;
        // The v != 0 test sends "-0" on to the double path, so a Negative node always holds a
        // value below zero.
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last && v != 0) {
          node.kind = Kind::Negative;
          node.number.i = v;
          return add(node);
        }
      }
      // Past 64 bits, and "-0", the number is a floating-point one.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A number too large for a double, such as 1e400, is an error and never becomes infinity.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return fail("number out of range");
    node.kind = Kind::Float;
    node.number.f = d;
    return add(node);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  StoredDocument& doc_;
};

std::expected<StoredDocument, std::string> StoredDocument::parse(std::string_view text) {
  StoredDocument doc;
  StoredParser parser(text, doc);
  if (auto ok = parser.run(); !ok) return std::unexpected(std::move(ok.error()));
  // Moving the document out keeps its string views good: they point into the caller's text or at
  // deque elements, which a move hands over in place.
  return doc;
}

std::uint32_t StoredDocument::add_json(const platform::OrderedJson& value, std::string_view key) {
  Node node;
  // The key is copied because the node may outlive the JSON value it came from.
  owned_.emplace_back(key);
  node.key = owned_.back();
  switch (value.type()) {
    case platform::OrderedJson::value_t::boolean:
      node.kind = Kind::Boolean;
      node.boolean = value.get<bool>();
      break;
    case platform::OrderedJson::value_t::number_unsigned:
      node.kind = Kind::Unsigned;
      node.number.u = value.get<std::uint64_t>();
      break;
    case platform::OrderedJson::value_t::number_integer:
      // Signed integers of zero or more are stored as Unsigned, as the parser does for the same
      // digits, so readers find 5 under one kind whichever way it arrived.
      if (value.get<std::int64_t>() < 0) {
        node.kind = Kind::Negative;
        node.number.i = value.get<std::int64_t>();
      } else {
        node.kind = Kind::Unsigned;
        node.number.u = static_cast<std::uint64_t>(value.get<std::int64_t>());
      }
      break;
    case platform::OrderedJson::value_t::number_float:
      node.kind = Kind::Float;
      node.number.f = value.get<double>();
      break;
    case platform::OrderedJson::value_t::string:
      node.kind = Kind::String;
      owned_.push_back(value.get<std::string>());
      node.text = owned_.back();
      break;
    case platform::OrderedJson::value_t::array: node.kind = Kind::Array; break;
    case platform::OrderedJson::value_t::object: node.kind = Kind::Object; break;
    // Null, and any type not named above, stays a Null node.
    default: break;
  }
  // Appended before the children, as in the parser, so the first call makes node 0 the root.
  nodes_.push_back(node);
  auto self = static_cast<std::uint32_t>(nodes_.size() - 1);
  if (value.is_array() || value.is_object()) {
    std::uint32_t last = StoredValue::kNone;
    std::uint32_t count = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The recursive call may reallocate nodes_, so the child's index is taken first and the
      // parent is looked up afresh afterwards.
      std::uint32_t child = add_json(it.value(), value.is_object() ? std::string_view(it.key()) : std::string_view());
      if (last == StoredValue::kNone) {
        nodes_[self].first = child;
      } else {
        nodes_[last].next = child;
      }
      last = child;
      ++count;
    }
    nodes_[self].count = count;
  }
  return self;
}

StoredDocument StoredDocument::from_json(const platform::OrderedJson& value) {
  StoredDocument doc;
  doc.add_json(value, {});
  return doc;
}

// ---- writing

namespace {

// Grows a string to `size` bytes without writing them: the writer fills them before the text
// is taken, so they need not be zeroed first.
void resize_unwritten(std::string& out, std::size_t size) {
  // Bytes the string already held are kept, which grow() relies on; only the added ones are left
  // without a set value.
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

constexpr std::string_view kSpaces = "                                                                ";

// The `left` bytes at `s` (at least one word, at most two) when all are plain: copied as two
// words that overlap, `p` moved past them. False, nothing copied, otherwise.
template <class Word>
inline bool copy_if_plain(const char* s, std::size_t left, char*& p) {
  Word head;
  Word last;
  std::memcpy(&head, s, sizeof(Word));
  std::memcpy(&last, s + left - sizeof(Word), sizeof(Word));
  // Both words are checked before either is stored. With 11 bytes left and 8-byte words, the first
  // covers bytes 0 to 7 and the second 3 to 10, so the shared middle is written twice with the
  // same content.
  if (!plain_word(head) || !plain_word(last)) return false;
  std::memcpy(p, &head, sizeof(Word));
  std::memcpy(p + left - sizeof(Word), &last, sizeof(Word));
  p += left;
  return true;
}

// Escapes past this many bytes of slack: the block copy below writes whole blocks.
constexpr std::size_t kBlock = 16;

}  // namespace

JsonTextWriter::JsonTextWriter(bool pretty, std::string buffer) : pretty_(pretty), out_(std::move(buffer)) {
  // The string's own size stands for the room available, while size_, still 0, counts the text.
  // Stretching to the capacity makes all of it usable without a new allocation.
  resize_unwritten(out_, out_.capacity());
}

void JsonTextWriter::grow(std::size_t bytes) {
  // Doubling keeps many small appends cheap, and size_ + bytes covers one large request: with 256
  // bytes of room, 250 used and 600 wanted, the new size is 850.
  resize_unwritten(out_, std::max({out_.size() * 2, size_ + bytes, std::size_t{256}}));
}

void JsonTextWriter::newline_indent(std::size_t depth) {
  std::size_t spaces = depth * 2;
  // Room for the whole line is taken at once, because a later room() call could move the buffer
  // and leave p dangling.
  char* p = room(1 + spaces);
  *p++ = '\n';
  // Goes round more than once only when the indent is wider than kSpaces.
  for (std::size_t left = spaces; left > 0;) {
    std::size_t n = std::min(left, kSpaces.size());
    std::memcpy(p, kSpaces.data(), n);
    p += n;
    left -= n;
  }
  size_ += 1 + spaces;
}

void JsonTextWriter::before_value() {
  // The key already wrote the comma and indent for this member, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Outside every container there is nothing to separate or indent.
  if (empty_.empty()) return;
  const bool first = empty_.back();
  empty_.back() = false;
  const std::size_t spaces = empty_.size() * 2;
  // Compact output, and indents wider than kSpaces, take the plain route in separate steps.
  if (!pretty_ || spaces > kSpaces.size()) {
    if (!first) put(",");
    if (pretty_) newline_indent(empty_.size());
    return;
  }
  // The comma, the line break and the indent in one go.
  char* p = room(2 + spaces);
  char* const start = p;
  if (!first) *p++ = ',';
  *p++ = '\n';
  std::memcpy(p, kSpaces.data(), spaces);
  // A first element has no comma, so the bytes really written are counted, not the 2 + spaces
  // asked for. A second member at depth 1 adds four bytes: comma, line feed and two spaces.
  size_ += static_cast<std::size_t>(p - start) + spaces;
}

void JsonTextWriter::open(char bracket) {
  // Must run before the push below, so that the bracket is separated and indented as an element of
  // the parent, not of itself.
  before_value();
  put(std::string_view(&bracket, 1));
  empty_.push_back(true);
}

void JsonTextWriter::close(char bracket) {
  bool was_empty = empty_.back();
  // Popped before the indent is written, which puts the closing bracket at the parent's level. A
  // container must be open here, as back() and pop_back() need an entry.
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  put(std::string_view(&bracket, 1));
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  escaped(name);
  put(pretty_ ? ": " : ":");
  // Set last, since before_value() clears it: the key must be laid out as a member and only the
  // value after it skips that step.
  after_key_ = true;
}

void JsonTextWriter::string(std::string_view text) {
  before_value();
  escaped(text);
}

void JsonTextWriter::number(std::uint64_t value) {
  before_value();
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and to_chars cannot run
  // short.
  char* p = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  put(value ? "true" : "false");
}

void JsonTextWriter::null() {
  before_value();
  put("null");
}

// One pass straight into the output: runs of plain ASCII are copied a block at a time as they
// are checked, multi-byte characters are checked as they come, and only text that turns out not
// to be UTF-8 is written again repaired.
void JsonTextWriter::escaped(std::string_view text) {
  // The start of this string. One room() call below covers the worst case, a control character
  // written as six bytes, so p needs no bounds check in the loop.
  const std::size_t mark = size_;
  // At most six bytes for each byte of text, the quotation marks, and the slack of a block.
  char* p = room(text.size() * 6 + 2 + kBlock);
  *p++ = '"';
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
#if defined(__SSE2__)
    const std::size_t left = static_cast<std::size_t>(end - s);
    if (left >= kBlock) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // The whole block is stored before it is known to be plain. If it is not, p moves past the
      // plain bytes only and the rest is overwritten.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block);
      // Signed: bytes of 0x80 and above count as below the space too, and stop the run.
      const __m128i special = _mm_or_si128(
          _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
          _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        s += kBlock;
        p += kBlock;
        continue;
      }
      // Bit k of the mask stands for byte k, so the lowest set bit counts the plain bytes ahead of
      // it: for a block starting abc" it is 3. The byte it stops at is handled below.
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      s += plain;
      p += plain;
    } else if (left >= 8) {
      // The short rest (keys, ids, times) as two words that overlap, checked and copied whole.
      if (copy_if_plain<std::uint64_t>(s, left, p)) break;
    } else if (left >= 4) {
      // Success writes the entire rest, so leaving the loop is right though s has not moved. On
      // failure one character is handled below and the shorter rest is tried again.
      if (copy_if_plain<std::uint32_t>(s, left, p)) break;
    }
#else
    while (end - s >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s, 8);
      // The top-bit test is needed as well, because word_needs_escape lets bytes of 0x80 and above
      // through.
      if ((word & 0x8080808080808080ULL) != 0 || word_needs_escape(word)) break;
      std::memcpy(p, s, 8);
      s += 8;
      p += 8;
    }
    if (s >= end) break;
#endif
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, static_cast<std::size_t>(s - text.data()));
      if (length == 0) {
        // What was written through p lies past size_, so the new attempt writes over it. The call
        // relies on utf8_lossy giving well-formed text; otherwise it would come back here again.
        size_ = mark;
        escaped(base::utf8_lossy(text));
        return;
      }
      std::memcpy(p, s, length);
      p += length;
      s += length;
      continue;
    }
    ++s;
    if (!kNeedsEscape[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
      }
    }
  }
  *p++ = '"';
  // size_ moves only here, once the closing quotation mark is in place; the slack beyond it stays
  // room for the next write.
  size_ = static_cast<std::size_t>(p - out_.data());
}

}  // namespace zorvi::scheduler
