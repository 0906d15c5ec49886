#pragma once
// The control protocol of `--headless` runs: one JSON request per line on standard input, one
// JSON object per line on standard output. Every field is checked for its type before anything
// acts on it; a request that fails is answered with a clear error and the next one is served.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace zorvi::platform::headless {

class HeadlessApp;

inline constexpr std::string_view kBadField = "invalid request field `{}`: {}";
inline constexpr std::string_view kMissingField = "the request needs the field `{}`";
inline constexpr std::string_view kNotAnObject = "the request on line {} is not a JSON object";
inline constexpr std::string_view kNotJson = "the request on line {} is not valid JSON: {}";
inline constexpr std::string_view kUnknownRequest = "unknown request";

// One input line, numbered from 1: the request object, or the error text naming the line.
// Nesting past the strict reader's limit is refused here, before anything copies the value.
// Keys the line repeats go into `repeated_keys` as pointers from the line's top.
std::expected<OrderedJson, std::string> parse_request_line(std::string_view line, std::size_t number,
                                                    std::vector<std::string>* repeated_keys = nullptr);

class ControlProtocol {
 public:
  explicit ControlProtocol(HeadlessApp& app) : app_(app) {}

  // One parsed request, on the main thread; always answered. `repeated_keys`: those of its line.
  void handle(OrderedJson request, std::vector<std::string> repeated_keys = {});

 private:
  void dispatch(OrderedJson& request, const OrderedJson& id);
  void invoke(OrderedJson& request, const OrderedJson& id);
  void emit(const OrderedJson& request, const OrderedJson& id);
  void asset(const OrderedJson& request, const OrderedJson& id);
  void windows(const OrderedJson& request, const OrderedJson& id);
  void window_event(const OrderedJson& request, const OrderedJson& id);
  void page_load(const OrderedJson& request, const OrderedJson& id);
  void second_instance(const OrderedJson& request, const OrderedJson& id);
  void tray_click(const OrderedJson& request, const OrderedJson& id);
  void shortcut(const OrderedJson& request, const OrderedJson& id);
  void quit(const OrderedJson& request, const OrderedJson& id);
  void script(const OrderedJson& request, const OrderedJson& id);

  void reply_ok(const OrderedJson& id, OrderedJson value);
  void reply_error(const OrderedJson& id, std::string_view message);

  HeadlessApp& app_;
  std::vector<std::string> repeated_keys_;  // of the request being handled
};

// Reads standard input on a thread of its own (it blocks on input, so it keeps the application
// alive); every line is handled on the main thread in its order, malformed ones included. End
// of input quits through the normal exit path.
void serve_standard_input(std::shared_ptr<HeadlessApp> app);

}  // namespace zorvi::platform::headless
