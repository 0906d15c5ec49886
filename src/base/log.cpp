/*
 * Holds the process's one log receiver and lets each call site remember whether that receiver
 * wants its events. A site calls interested() first, which asks the receiver only when its cached
 * answer belongs to an older generation, and then emit(). Installing a receiver raises the
 * generation, which makes the cached answers stale.
 */
#include "base/log.h"

namespace zorvi::log {
namespace {
// Starts at 1 so that a call site's initial 0 never matches.
std::atomic<Receiver*> g_receiver{nullptr};
// Bumped when a receiver is installed so call sites ask again.
std::atomic<unsigned> g_generation{1};

constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool set_receiver(Receiver* r) {
  Receiver* expected = nullptr;
  if (!g_receiver.compare_exchange_strong(expected, r)) return false;
  // Raised after the pointer is stored, so a site that sees the new generation also finds the
  // receiver.
  g_generation.fetch_add(1);
  return true;
}

Receiver* receiver() { return g_receiver.load(std::memory_order_acquire); }

bool CallSite::interested() {
  // Read before the receiver: if one is installed in between, the answer is filed under the old
  // generation and asked for again. In generation 1 a yes is stored as 5 and a no as 6.
  unsigned gen = g_generation.load(std::memory_order_acquire);
  unsigned cached = cached_.load(std::memory_order_relaxed);
  if ((cached >> 2) == gen) return (cached & 3u) == 1u;
  Receiver* r = receiver();
  bool yes = r != nullptr && meta_.level <= r->max_level() && r->enabled(meta_);
  cached_.store((gen << 2) | (yes ? 1u : 2u), std::memory_order_relaxed);
  return yes;
}

void CallSite::emit(std::string_view message, std::span<const Field> fields) {
  // Does not check interest again. The record only refers to the message and fields, so a receiver
  // that keeps them must copy.
  if (Receiver* r = receiver()) r->log(Record{meta_, message, fields});
}

std::string debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would otherwise be negative and be escaped; this
    // way UTF-8 passes through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zorvi::log
