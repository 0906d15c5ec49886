/*
 * Scans a JSON text without building a value and tells whether one of the given keys occurs twice
 * in the top-level object. The parser's callbacks track the nesting depth, and only key() at depth
 * 1 compares names. The scan goes on after a repeat, because the rest of the text must still prove
 * valid.
 */
#include "base/json_keys.h"

#include <vector>

#include "base/json.h"

namespace zorvi::base {

namespace {

// Counts the listed keys among the top-level members; nested values are walked past unread.
class TopLevelKeys : public nlohmann::json_sax<Json> {
 public:
  // `seen_` runs parallel to `keys_`, which only borrows the caller's array.
  explicit TopLevelKeys(std::span<const std::string_view> keys) : keys_(keys), seen_(keys.size(), false) {}
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  // The comma keeps the depth out of the result: a bare 0 at the end of the root would read as
  // false and stop the parse.
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    // In {"a":1,"b":{"a":2}} the second "a" is at depth 2 and is passed over, as are keys of
    // objects inside a top-level array.
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != name) continue;
      if (seen_[i]) repeated = true;
      seen_[i] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::span<const std::string_view> keys_;
  std::vector<bool> seen_;
  int depth_ = 0;
};

}  // namespace

std::optional<bool> repeats_top_level_key(std::string_view text, std::span<const std::string_view> keys) {
  TopLevelKeys counter(keys);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &counter);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return counter.repeated;
}

}  // namespace zorvi::base
