#pragma once
// The process-wide logging facade: levels, targets, named fields and one receiver.
// Each call site asks the receiver once whether it wants its events and caches the answer
// until a receiver is installed.
#include <array>
#include <atomic>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/strcat.h"

namespace zorvi::log {

// Most severe first; a larger value is more verbose.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Field {
  std::string_view name;
  std::string value;
  // True when `value` is the debug rendering of a value that is not plain text: texts quoted and
  // escaped, numbers and booleans as written.
  bool debug = false;
};

struct Metadata {
  Level level;
  std::string_view target;  // module path, e.g. "zorvi_desktop_app::tray"
  const char* file;
  int line;
};

struct Record {
  const Metadata& meta;
  std::string_view message;       // the text given to the macro; empty when there was none
  std::span<const Field> fields;  // further named fields, in the order given; may hold a "message"
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool enabled(const Metadata& meta) = 0;
  virtual void log(const Record& record) = 0;
  // The most verbose level the receiver ever wants; call sites above it are turned away without
  // asking `enabled`.
  virtual Level max_level() const { return Level::Trace; }
};

// Installs the one receiver; false when one is installed already. The receiver must outlive the process.
bool set_receiver(Receiver* receiver);
Receiver* receiver();

// Target prefix of the application's own modules.
inline constexpr std::string_view kAppTarget = "zorvi_desktop_app";

class CallSite {
 public:
  constexpr explicit CallSite(Metadata meta) : meta_(meta) {}
  bool interested();
  void emit(std::string_view message, std::span<const Field> fields = {});
  const Metadata& meta() const { return meta_; }

 private:
  Metadata meta_;
  std::atomic<unsigned> cached_{0};  // generation << 2 | interest (1 yes, 2 no)
};

// The debug rendering of a text: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string debug_text(std::string_view text);

// A named field. Texts are kept as they are; other values are kept in their debug rendering.
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, std::string(std::string_view(value)), false};
  } else {
    return Field{name, ::zorvi::base::cat(value), true};
  }
}

// A named field holding the debug rendering of `value`, quoted for texts.
template <class T>
Field debug_field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, debug_text(std::string_view(value)), true};
  } else {
    return Field{name, ::zorvi::base::cat(value), true};
  }
}

template <class... F>
  requires(std::same_as<std::remove_cvref_t<F>, Field> && ...)
std::array<Field, sizeof...(F)> fields(F&&... f) {
  return {std::forward<F>(f)...};
}

}  // namespace zorvi::log

#define ZLOG_AT(level_, target_, ...)                                                                  \
  do {                                                                                                 \
    static ::zorvi::log::CallSite zlog_site_{::zorvi::log::Metadata{level_, target_, __FILE__, __LINE__}}; \
    if (zlog_site_.interested()) zlog_site_.emit(::zorvi::base::cat(__VA_ARGS__));                     \
  } while (0)

// As ZLOG_AT with named fields: ZLOG_INFO_F(target, log::fields(log::field("id", id)), "saved ", n).
// The fields are built only when the call site is wanted.
#define ZLOG_FIELDS_AT(level_, target_, fields_, ...)                                                  \
  do {                                                                                                 \
    static ::zorvi::log::CallSite zlog_site_{::zorvi::log::Metadata{level_, target_, __FILE__, __LINE__}}; \
    if (zlog_site_.interested()) {                                                                     \
      const auto zlog_fields_ = fields_;                                                               \
      zlog_site_.emit(::zorvi::base::cat(__VA_ARGS__), zlog_fields_);                                  \
    }                                                                                                  \
  } while (0)

#define ZLOG_ERROR(target, ...) ZLOG_AT(::zorvi::log::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_AT(::zorvi::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_AT(::zorvi::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_AT(::zorvi::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG_AT(::zorvi::log::Level::Trace, target, __VA_ARGS__)

#define ZLOG_ERROR_F(target, fields, ...) ZLOG_FIELDS_AT(::zorvi::log::Level::Error, target, fields, __VA_ARGS__)
#define ZLOG_WARN_F(target, fields, ...) ZLOG_FIELDS_AT(::zorvi::log::Level::Warn, target, fields, __VA_ARGS__)
#define ZLOG_INFO_F(target, fields, ...) ZLOG_FIELDS_AT(::zorvi::log::Level::Info, target, fields, __VA_ARGS__)
#define ZLOG_DEBUG_F(target, fields, ...) ZLOG_FIELDS_AT(::zorvi::log::Level::Debug, target, fields, __VA_ARGS__)
#define ZLOG_TRACE_F(target, fields, ...) ZLOG_FIELDS_AT(::zorvi::log::Level::Trace, target, fields, __VA_ARGS__)
