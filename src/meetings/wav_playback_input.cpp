/*
 * Reads the JSON arguments of the WAV commands into their structs. Each reader holds a table
 * pairing JSON names with members and hands back either the filled struct or the reader's failure.
 */
#include "meetings/wav_playback_input.h"

namespace zorvi::meetings {

platform::ReadResult<WavSourceSnapshot> WavSourceSnapshot::read_json(const platform::OrderedJson& value) {
  // A function-local static: the table is built once, on the first call, even if several threads
  // arrive together.
  static const auto reader = platform::RecordReader<WavSourceSnapshot>("WavSourceSnapshot")
                                 .field("sizeBytes", &WavSourceSnapshot::size_bytes)
                                 .field("modifiedNs", &WavSourceSnapshot::modified_ns);
  return reader.read(value);
}

platform::ReadResult<MeetingWavPlanInput> MeetingWavPlanInput::read_json(const platform::OrderedJson& value) {
  // The JSON names are what the caller sends, so renaming a member is harmless but changing a
  // string breaks the call.
  static const auto reader = platform::RecordReader<MeetingWavPlanInput>("MeetingWavPlanInput")
                                 .field("path", &MeetingWavPlanInput::path)
                                 .field("expectedUid", &MeetingWavPlanInput::expected_uid);
  return reader.read(value);
}

platform::ReadResult<MeetingWavPartInput> MeetingWavPartInput::read_json(const platform::OrderedJson& value) {
  // No field here asks for Absent::TakeDefault, so the record reader's ordinary rule for a missing
  // field applies to all seven.
  static const auto reader = platform::RecordReader<MeetingWavPartInput>("MeetingWavPartInput")
                                 .field("apiBase", &MeetingWavPartInput::api_base)
                                 .field("meetingId", &MeetingWavPartInput::meeting_id)
                                 .field("segment", &MeetingWavPartInput::segment)
                                 .field("path", &MeetingWavPartInput::path)
                                 .field("partIndex", &MeetingWavPartInput::part_index)
                                 .field("source", &MeetingWavPartInput::source)
                                 .field("expectedUid", &MeetingWavPartInput::expected_uid);
  return reader.read(value);
}

}  // namespace zorvi::meetings
