/*
 * Builds a JSON document while enforcing rules that a plain parse lacks: a depth limit and no
 * repeat of a key the caller lists. The parser sends its events to StrictSax, which checks them
 * and passes them on to the library's DOM builder; a false return from a handler ends the parse.
 * Every failure comes out as the one text "invalid JSON".
 */
#include "releases/release_json.h"

#include <set>
#include <vector>

namespace zorvi::releases {
namespace {

class StrictSax {
 public:
  // `listed` is kept by reference and must outlive the parse. The false turns off exceptions in
  // the DOM builder.
  StrictSax(base::Json& result, const ListedKey& listed) : dom_(result, false), listed_(listed) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(base::Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(base::Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(base::Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(base::Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    // enter() reads the enclosing frame, so it has to run before the new frame is pushed.
    if (!enter()) return false;
    frames_.push_back({true, {}});
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    Frame& top = frames_.back();
    // The callback is asked only about a repeated key. An unlisted repeat goes through, and its
    // later value replaces the earlier one.
    if (!top.seen.insert(k).second && listed_(parents_, k)) return false;
    top.key = k;
    return dom_.key(k);
  }
  bool end_object() {
    leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    frames_.push_back({false, {}});
    return dom_.start_array(n);
  }
  bool end_array() {
    leave();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object;
    std::set<std::string, std::less<>> seen;
    std::string key;
  };

  bool enter() {
    if (frames_.size() >= base::kMaxJsonDepth) return false;
    // The outermost container adds no parent. In {"a":[{"b":1}]} the array adds "a" and the inner
    // object "[]", so "b" is checked with the parents "a", "[]".
    if (!frames_.empty()) parents_.push_back(frames_.back().object ? frames_.back().key : std::string("[]"));
    return true;
  }
  void leave() {
    frames_.pop_back();
    if (!parents_.empty()) parents_.pop_back();
  }

  nlohmann::detail::json_sax_dom_parser<base::Json> dom_;
  const ListedKey& listed_;
  std::vector<Frame> frames_;
  std::vector<std::string> parents_;
};

}  // namespace

std::expected<base::Json, std::string> parse_release_json(std::string_view text, const ListedKey& listed) {
  base::Json result;
  StrictSax sax(result, listed);
  bool ok = false;
  try {
    // The final true makes anything but white space after the document an error.
    ok = base::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(std::string("invalid JSON"));
  return result;
}

// A key that holds null gives a pointer to that null value, not nullptr. The pointer is good only
// while `object` lives unchanged; a value that is not an object has no fields.
const base::Json* field(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace zorvi::releases
