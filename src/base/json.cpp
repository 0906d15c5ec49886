/*
 * Reads JSON text strictly into a value that keeps key order, and writes values out as indented or
 * compact text. nlohmann's SAX parser drives the reader: each finished value goes to the innermost
 * open container, and a container that closes goes to its parent the same way, until only the root
 * is left. The iterators and the builder share one pointer to the furthest byte read, which gives
 * a position to errors the builder raises itself. The reader returns its failures as text in the
 * result.
 */
#include "base/json.h"

#include <iterator>
#include <unordered_set>
#include <vector>

#include "base/strcat.h"

namespace zorvi::base {
namespace {

// nlohmann's default handler throws on invalid UTF-8; with this one a bad string cannot stop the
// writers that use it.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Walks the text for nlohmann's lexer and remembers how far it got, so errors that our own
// callbacks raise can name a position too.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser works on copies of the iterators, so progress is written through a pointer to the
  // caller's variable, which must outlive them.
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

std::string at_position(std::string_view text, std::size_t consumed) {
  // `consumed` counts the bytes read; the last of them is where the fault showed.
  std::size_t index = consumed == 0 ? 0 : consumed - 1;
  // The parser counts the end of input as a character read, so the index is kept from running past
  // the text.
  if (index > text.size()) index = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return cat(" at line ", line, ", column ", index - line_start + 1);
}

class StrictBuilder {
 public:
  using number_integer_t = OrderedJson::number_integer_t;
  using number_unsigned_t = OrderedJson::number_unsigned_t;
  using number_float_t = OrderedJson::number_float_t;
  using string_t = OrderedJson::string_t;
  using binary_t = OrderedJson::binary_t;

  // Borrows the text and the variable behind `furthest`; `repeated_keys` may be null when nobody
  // wants the list.
  StrictBuilder(std::string_view text, const char** furthest, bool refuse_duplicates,
                std::vector<std::string>* repeated_keys)
      : text_(text), furthest_(furthest), refuse_duplicates_(refuse_duplicates), repeated_keys_(repeated_keys) {
    stack_.reserve(4);  // most texts nest no deeper
  }

  bool null() { return put(OrderedJson(nullptr)); }
  bool boolean(bool v) { return put(OrderedJson(v)); }
  bool number_integer(number_integer_t v) { return put(OrderedJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(OrderedJson(v)); }
  // The number's original spelling is dropped, so 1.50 is written back as 1.5.
  bool number_float(number_float_t v, const string_t&) { return put(OrderedJson(v)); }
  bool string(string_t& v) { return put(OrderedJson(std::move(v))); }
  bool binary(binary_t& v) { return put(OrderedJson::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(OrderedJson::object()); }
  // Settles how the coming value will be stored. put() uses `key` and `replace` once that value is
  // complete, which for a container is when it closes.
  bool key(string_t& k) {
    Frame& frame = stack_.back();
    if (!frame.add_key(k)) {
      if (refuse_duplicates_) return fail(cat("duplicate key \"", k, "\""));
      // Must come before `k` is moved into the frame below.
      if (repeated_keys_) repeated_keys_->push_back(pointer_to(k));
      frame.replace = true;
    } else {
      frame.replace = false;
    }
    frame.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(OrderedJson::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4: <what>".
    std::string_view what = ex.what();
    // Cuts nlohmann's prefix, since at_position adds a position of its own. A number overflow
    // message carries no column, so there only the bracketed tag is removed.
    std::size_t column = what.find("column ");
    std::size_t colon = column == std::string_view::npos ? std::string_view::npos : what.find(": ", column);
    if (colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    } else if (std::size_t bracket = what.find("] "); bracket != std::string_view::npos) {
      what.remove_prefix(bracket + 2);
    }
    error_ = cat(what, at_position(text_, position));
    return false;
  }

  OrderedJson take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    OrderedJson value;
    std::unordered_set<std::string> keys;  // of a large object only; a small one is searched
    std::string key;
    bool replace = false;

    // False when the object has the key already. The keys seen are exactly the object's own
    // (a repeated key replaces its value in place), so a small object is its own set.
    bool add_key(const std::string& k) {
      // Up to this many members a linear search does without a set. The 17th distinct key copies
      // the members' keys into `keys`, and from then on the set alone answers.
      constexpr std::size_t kSearched = 16;
      const auto& members = value.get_ref<const OrderedJson::object_t&>();
      if (keys.empty()) {
        for (const auto& member : members)
          if (member.first == k) return false;
        if (members.size() < kSearched) return true;
        for (const auto& member : members) keys.insert(member.first);
      }
      return keys.insert(k).second;
    }
  };

  // RFC 6901: the open containers' keys and indexes, then `last`.
  std::string pointer_to(std::string_view last) const {
    std::string out;
    auto segment = [&out](std::string_view key) {
      out.push_back('/');
      for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
      }
    };
    // The innermost frame is left out because its `key` is still the previous one; `last` stands
    // in for it. An open child is not yet in its array, so the array's size is the child's index:
    // in {"a":[1,{"b":1,"b":2}]} the repeat is "/a/1/b".
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      segment(f.value.is_array() ? std::to_string(f.value.size()) : f.key);
    }
    segment(last);
    return out;
  }

  bool fail(std::string what) {
    // Key and start callbacks get no position from the parser, so the furthest byte read serves:
    // the closing quote of a key, or the opening bracket.
    error_ = cat(what, at_position(text_, static_cast<std::size_t>(*furthest_ - text_.data())));
    return false;
  }

  // Stores a complete value in the innermost open container, or as the root when none is open.
  bool put(OrderedJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<OrderedJson::array_t&>().push_back(std::move(v));
    } else if (frame.replace) {
      // Finds the existing member and overwrites it where it stands: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      frame.value[frame.key] = std::move(v);
    } else {
      // The key is new (the set says so): append without ordered_map's linear search.
      frame.value.get_ref<OrderedJson::object_t&>().emplace_back(std::move(frame.key), std::move(v));
    }
    return true;
  }

  bool open(OrderedJson container) {
    // Checked before the push, so 128 nested containers are accepted and the 129th fails.
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    stack_.push_back(Frame{std::move(container), {}, {}, false});
    return true;
  }

  bool close() {
    // The frame has to go before put() runs, so that the top of the stack is the parent, whose
    // `key` still names this container.
    OrderedJson done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::string_view text_;
  const char** furthest_;
  bool refuse_duplicates_;
  std::vector<std::string>* repeated_keys_;
  std::vector<Frame> stack_;
  OrderedJson root_;
  std::string error_;
};

template <class J>
std::string dump_pretty(const J& value) {
  return value.dump(2, ' ', false, kReplace);
}

}  // namespace

std::string to_pretty(const OrderedJson& value) { return dump_pretty(value); }
std::string to_pretty(const Json& value) { return dump_pretty(value); }
std::string to_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

void append_compact(std::string& out, const OrderedJson& value) {
  // What dump() does, writing into `out` instead of a fresh string.
  nlohmann::detail::serializer<OrderedJson> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kReplace);
  // Neither pretty-printed nor limited to ASCII, as in to_compact. The serializer lives in
  // nlohmann's internal namespace, so check this call when upgrading the library.
  writer.dump(value, false, false, 0);
}

std::expected<std::string, std::string> to_pretty_checked(const OrderedJson& value) {
  try {
    // The strict handler makes dump() throw at invalid UTF-8, which the catch turns into an error
    // value.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a string is not valid UTF-8"));
  }
}

std::expected<OrderedJson, std::string> parse_strict(std::string_view text, bool refuse_duplicate_keys,
                                                     std::vector<std::string>* repeated_keys) {
  const char* furthest = text.data();
  StrictBuilder builder(text, &furthest, refuse_duplicate_keys, repeated_keys);
  TrackingIterator first(text.data(), &furthest);
  TrackingIterator last(text.data() + text.size(), &furthest);
  bool ok = false;
  try {
    // The `true` demands that the input end after one value, and the `false` refuses comments.
    // Trailing text is noticed only after the root is stored, so the root counts only when this
    // returns true.
    ok = OrderedJson::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(cat("JSON reader failed: ", e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

bool read_count(const OrderedJson& v, std::uint64_t& out) {
  // Parsed integers without a minus sign arrive as unsigned. One too large for 64 bits, such as
  // 18446744073709551616, is parsed as a float and refused.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  // Takes signed values that are not negative, such as a parsed -0 or one built in code from an
  // int.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    return true;
  }
  return false;
}

}  // namespace zorvi::base
