#pragma once
// Reads a stored hang sample: the heaviest path through the main thread's call graph, the
// frame to blame, what the thread waited on, and whether the hang was in our code, in system
// code, or no hang at all (the thread was idle in its event loop).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::diag {

enum class HangOrigin { App, System, Idle };
std::string_view hang_origin_text(HangOrigin origin);  // "app", "system", "idle"

struct SampleFrame {
  std::string function;
  std::string library;
  std::uint64_t samples = 0;
  std::size_t depth = 0;
};

struct HangPathFrame {
  std::string function;
  std::string library;
  std::uint64_t samples = 0;
  bool operator==(const HangPathFrame&) const = default;
};

struct HangSample {
  std::string culprit;
  std::string culprit_library;
  std::uint64_t culprit_samples = 0;
  std::vector<HangPathFrame> frames;  // outermost call first
  std::optional<std::string> waiting_on;
  HangOrigin origin = HangOrigin::System;
};

inline constexpr std::string_view kAppExecutableName = "zorvi-desktop-app";
inline constexpr std::string_view kAppLibraryPrefix = "zorvi_desktop_app_lib::";
inline constexpr std::string_view kWaitingOnLock = "a lock";

// The frames of the first thread after the call-graph marker, in line order.
std::vector<SampleFrame> read_sample_frames(std::string_view text);
// Demangled, escapes undone, ".." as "::" when the name has no blank, hash suffix removed.
std::string clean_function_name(std::string_view function);
std::vector<HangPathFrame> heaviest_path(const std::vector<SampleFrame>& frames);
bool is_own_frame(const HangPathFrame& frame);
// Nothing for an empty path.
std::optional<HangSample> choose_culprit(std::vector<HangPathFrame> path);

// Nothing when the text yields no frame of the first thread. Never fails.
std::optional<HangSample> parse_hang_sample(std::string_view text);

}  // namespace zorvi::diag
