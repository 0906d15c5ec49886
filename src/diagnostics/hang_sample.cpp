/*
 * Turns the text of a sampled call graph into a verdict in three steps: read_sample_frames
 * flattens one thread into a list, heaviest_path follows the largest sample counts down that list,
 * and choose_culprit picks a frame and an origin from the path. The tree survives only as each
 * frame's depth and its position in the list, so line order must be kept between the first two
 * steps. Function names are cleaned while reading, so the marker and prefix tables are matched
 * against cleaned names. Text without usable frames gives an empty list, an empty path and finally
 * nullopt.
 */
#include "diagnostics/hang_sample.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/regex.h"
#include "diagnostics/symbol_demangle.h"
#include "base/utf8.h"

namespace zorvi::diag {
namespace {

// Names from the sample format: run-loop, dispatch, threading and system code.
constexpr std::array<std::string_view, 4> kCalloutMarkers = {
    "_IS_CALLING_OUT_", "_dispatch_client_callout", "_dispatch_call_block_and_release", "__NSFireTimer"};
// Compared as whole names, unlike the callout and lock markers, which match anywhere inside a
// name.
constexpr std::array<std::string_view, 2> kIdleMarkers = {"__CFRunLoopServiceMachPort",
                                                          "_BlockUntilNextEventMatchingListInMode"};
constexpr std::array<std::string_view, 6> kLockMarkers = {"mutexwait",   "psynch_cvwait", "psynch_rw",
                                                          "Mutex::lock", "Thread::park",  "Condvar::wait"};
constexpr std::array<std::string_view, 6> kPlumbingLibraries = {
    "libxpc.dylib",           "libdispatch.dylib",       "libsystem_c.dylib",
    "libsystem_kernel.dylib", "libsystem_pthread.dylib", "libsystem_platform.dylib"};
constexpr std::array<std::string_view, 3> kEntryFunctions = {"main", "zorvi_desktop_app::main",
                                                             "zorvi_desktop_app_lib::run"};
constexpr std::array<std::string_view, 6> kStandardPrefixes = {"std::",  "core::",  "alloc::",
                                                               "<std::", "<core::", "<alloc::"};

struct SymbolEscape {
  std::string_view escape;
  std::string_view text;
};
constexpr std::array<SymbolEscape, 14> kSymbolEscapes = {{{"$LT$", "<"},   {"$GT$", ">"},   {"$RF$", "&"},
                                                          {"$BP$", "*"},   {"$LP$", "("},   {"$RP$", ")"},
                                                          {"$C$", ","},    {"$u20$", " "},  {"$u27$", "'"},
                                                          {"$u3b$", ";"},  {"$u5b$", "["},  {"$u5d$", "]"},
                                                          {"$u7b$", "{"},  {"$u7d$", "}"}}};

constexpr std::string_view kCallGraphMarker = "Call graph:";

struct SamplePatterns {
  // For "    + 25 start  (in dyld) + 60" the lead is the six characters before 25, the count is
  // 25, the function is start and the library is dyld.
  base::Regex frame{"^(?P<lead>[\\s+!:|]*)(?P<count>\\d+)\\s+(?P<function>.+?)\\s+\\(in (?P<library>[^)]+)\\)"};
  base::Regex hash{"::h[0-9a-f]{16}$"};
  // The frame pattern must stay declared above these, because members initialise in declaration
  // order and the group numbers are looked up in it.
  std::size_t lead = frame.group_number("lead").value_or(1);
  std::size_t count = frame.group_number("count").value_or(2);
  std::size_t function = frame.group_number("function").value_or(3);
  std::size_t library = frame.group_number("library").value_or(4);
};

const SamplePatterns& patterns() {
  // Compiled once on first use and never destroyed, so the patterns stay usable while statics are
  // torn down at exit.
  static const SamplePatterns* compiled = new SamplePatterns;
  return *compiled;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& entries) {
  return std::find(entries.begin(), entries.end(), text) != entries.end();
}

bool is_thread_header(std::string_view line) {
  std::string_view rest = base::trim_unicode_whitespace_start(line);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return false;
  return base::trim_unicode_whitespace_start(rest.substr(digits)).starts_with("Thread_");
}

void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resumes behind the inserted text, so a replacement is not scanned again: ".." to "::" turns
    // "a...b" into "a::.b".
    pos += to.size();
  }
}

// Lines split at line feeds, a carriage return before one dropped; a last unterminated line counts.
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    // Steps past the line feed, so text ending in one yields no extra empty line.
    start = end + 1;
  }
}

}  // namespace

std::string_view hang_origin_text(HangOrigin origin) {
  switch (origin) {
    case HangOrigin::App: return "app";
    case HangOrigin::System: return "system";
    case HangOrigin::Idle: return "idle";
  }
  return "system";
}

std::string clean_function_name(std::string_view function) {
  std::string name = demangle_symbol(base::trim_unicode_whitespace(function));
  // Escapes go first because "$u20$" becomes a blank, and a blank makes the next step leave ".."
  // as it is.
  for (const SymbolEscape& e : kSymbolEscapes) replace_all_in(name, e.escape, e.text);
  if (name.find("..") != std::string::npos && name.find(' ') == std::string::npos) {
    replace_all_in(name, "..", "::");
  }
  // Runs after the ".." step, so a suffix written as "..h" plus 16 hex digits can match as well.
  if (auto m = patterns().hash.find(name)) name.erase(m->begin(), m->end() - m->begin());
  return name;
}

std::vector<SampleFrame> read_sample_frames(std::string_view text) {
  const SamplePatterns& p = patterns();
  std::vector<SampleFrame> frames;
  bool after_marker = false;
  bool in_thread = false;
  for_each_line(text, [&](std::string_view line) {
    if (!after_marker) {
      after_marker = base::trim_unicode_whitespace_start(line).starts_with(kCallGraphMarker);
      return true;
    }
    if (is_thread_header(line)) {
      if (in_thread) return false;
      in_thread = true;
      return true;
    }
    // A blank line ends the thread's graph, but ahead of the first thread header it is skipped.
    if (base::trim_unicode_whitespace(line).empty()) return !in_thread;
    auto m = p.frame.find(line);
    if (!m) return true;
    std::string_view count = m->group(line, p.count);
    std::uint64_t samples = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), samples);
    // A count too large for 64 bits drops that line alone; the frames around it are kept.
    if (ec != std::errc() || end != count.data() + count.size()) return true;
    if (!in_thread) return true;
    frames.push_back(SampleFrame{clean_function_name(m->group(line, p.function)),
                                 std::string(m->group(line, p.library)), samples,
                                 m->group(line, p.lead).size()});
    return true;
  });
  return frames;
}

// The range from lo up to hi holds the candidates: first the whole list, then the subtree of the
// frame just chosen. Each round finds the shallowest depth g in the range and takes the frame with
// the most samples at that depth. Depths 4, 6, 6, 8 with samples 10, 3, 7, 7 give the frames at
// index 0, 2 and 3.
std::vector<HangPathFrame> heaviest_path(const std::vector<SampleFrame>& frames) {
  std::vector<HangPathFrame> path;
  std::size_t lo = 0;
  std::size_t hi = frames.size();
  while (lo < hi) {
    std::size_t g = frames[lo].depth;
    for (std::size_t i = lo; i < hi; ++i) g = std::min(g, frames[i].depth);
    std::size_t best = hi;
    for (std::size_t i = lo; i < hi; ++i) {
      if (frames[i].depth != g) continue;
      // Strictly greater, so the earlier of two equal siblings wins.
      if (best == hi || frames[i].samples > frames[best].samples) best = i;
    }
    path.push_back(HangPathFrame{frames[best].function, frames[best].library, frames[best].samples});
    lo = best + 1;
    if (lo < hi) {
      // The subtree ends at the next frame no deeper than g. What remains in the range is deeper
      // than g, so g grows every round and the loop ends.
      for (std::size_t i = lo; i < frames.size(); ++i) {
        if (frames[i].depth <= g) {
          hi = std::min(hi, i);
          break;
        }
      }
    }
  }
  return path;
}

bool is_own_frame(const HangPathFrame& frame) {
  if (frame.library != kAppExecutableName) return false;
  if (equals_any(frame.function, kEntryFunctions)) return false;
  return std::none_of(kStandardPrefixes.begin(), kStandardPrefixes.end(),
                      [&](std::string_view prefix) { return frame.function.starts_with(prefix); });
}

std::optional<HangSample> choose_culprit(std::vector<HangPathFrame> path) {
  const std::size_t n = path.size();
  if (n == 0) return std::nullopt;

  std::optional<std::size_t> callout;
  for (std::size_t i = n; i-- > 0;) {
    if (contains_any(path[i].function, kCalloutMarkers)) {
      callout = i;
      break;
    }
  }
  // Only frames inside the innermost callout are searched: with it at index 2 the search covers
  // index 3 and up. A callout in last place leaves nothing to search.
  const std::size_t search_from = callout ? *callout + 1 : 0;

  std::optional<std::size_t> own;
  for (std::size_t i = n; i-- > search_from;) {
    if (is_own_frame(path[i]) && path[i].function.starts_with(kAppLibraryPrefix)) {
      own = i;
      break;
    }
  }
  // A prefixed frame wins even over a deeper own frame without the prefix, which counts only when
  // there is no prefixed one.
  if (!own) {
    for (std::size_t i = n; i-- > search_from;) {
      if (is_own_frame(path[i])) {
        own = i;
        break;
      }
    }
  }

  HangSample sample;
  std::size_t culprit = n - 1;
  // Idle is tested before own, so own frames around the event loop do not turn a waiting thread
  // into an app hang. A callout means the loop was running a handler, which rules idle out.
  if (!callout && std::any_of(path.begin(), path.end(),
                              [](const HangPathFrame& f) { return equals_any(f.function, kIdleMarkers); })) {
    sample.origin = HangOrigin::Idle;
  } else if (own) {
    sample.origin = HangOrigin::App;
    culprit = *own;
  } else {
    sample.origin = HangOrigin::System;
    // Blames what the callout called, or the callout itself when it is the last frame; without a
    // callout the innermost frame stays the culprit.
    if (callout) culprit = *callout == n - 1 ? *callout : *callout + 1;
  }

  if (sample.origin != HangOrigin::Idle) {
    bool lock = std::any_of(path.begin() + static_cast<std::ptrdiff_t>(culprit) + 1, path.end(),
                            [](const HangPathFrame& f) { return contains_any(f.function, kLockMarkers); });
    // A lock anywhere below the culprit takes precedence over a library name. Otherwise the first
    // foreign library below it is named, passing over the plumbing ones.
    if (lock) {
      sample.waiting_on = std::string(kWaitingOnLock);
    } else {
      for (std::size_t i = culprit + 1; i < n; ++i) {
        const std::string& library = path[i].library;
        if (library != path[culprit].library && !equals_any(library, kPlumbingLibraries)) {
          sample.waiting_on = library;
          break;
        }
      }
    }
  }

  sample.culprit = path[culprit].function;
  sample.culprit_library = path[culprit].library;
  sample.culprit_samples = path[culprit].samples;
  // Moved last, because the culprit fields above still read from path.
  sample.frames = std::move(path);
  return sample;
}

std::optional<HangSample> parse_hang_sample(std::string_view text) {
  return choose_culprit(heaviest_path(read_sample_frames(text)));
}

}  // namespace zorvi::diag
