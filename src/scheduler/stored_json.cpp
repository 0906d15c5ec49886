#include "scheduler/stored_json.h"

#include <vector>

#include "base/json.h"
#include "base/strcat.h"

namespace zorvi::scheduler {

namespace {

using Json = platform::Json;

class KeepingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  // Only negative texts arrive here; "-0" is the one that would otherwise pass as 0.
  bool number_integer(number_integer_t v) { return put(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (std::size_t bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
    error_ = std::string(what);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::string key;
  };

  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value.is_array()) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      // Appended whatever the key: a repeat stays visible to the readers.
      frame.value.get_ref<Json::object_t&>().emplace_back(std::move(frame.key), std::move(v));
    }
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= base::kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  Json root_;
  std::string error_;
};

}  // namespace

std::expected<platform::Json, std::string> parse_stored_json(std::string_view text) {
  // The library skips a byte-order mark; the format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark before the value"));
  KeepingBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(base::cat("JSON reader failed: ", e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

}  // namespace zorvi::scheduler
