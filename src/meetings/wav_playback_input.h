/*
 * Argument records for playback commands, each with a static read_json that yields either the
 * filled record or a read failure. MeetingWavPartInput holds its WavSourceSnapshot by value, so
 * one part request carries the description of its source with it.
 */
#pragma once
// The arguments of the file-backed WAV playback commands, which this platform refuses once they
// are read.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::meetings {

inline constexpr std::string_view kWavPlaybackUnavailable = "File-backed WAV playback is available on macOS only.";

struct WavSourceSnapshot {
  std::uint64_t size_bytes = 0;
  // Held as text, unlike size_bytes, so it has to be parsed before any arithmetic.
  std::string modified_ns;
  static platform::ReadResult<WavSourceSnapshot> read_json(const platform::OrderedJson& value);
};

struct MeetingWavPlanInput {
  std::string path;
  std::string expected_uid;
  static platform::ReadResult<MeetingWavPlanInput> read_json(const platform::OrderedJson& value);
};

struct MeetingWavPartInput {
  std::string api_base;
  std::string meeting_id;
  std::uint32_t segment = 0;
  std::string path;
  std::uint32_t part_index = 0;
  WavSourceSnapshot source;
  std::string expected_uid;
  static platform::ReadResult<MeetingWavPartInput> read_json(const platform::OrderedJson& value);
};

}  // namespace zorvi::meetings
