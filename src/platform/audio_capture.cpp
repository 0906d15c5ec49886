/*
 * Names sample formats for diagnostics and tells which of them a stream can carry.
 */
#include "platform/audio_capture.h"

namespace zorvi::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only by a value outside the enumerators, as the switch covers each one.
  return "f32";
}

bool is_stream_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64: return true;
    // I24, I64, U24, U32 and U64 end here; the sample variants have no alternative for them, so a
    // format added there needs a case above.
    default: return false;
  }
}

}  // namespace zorvi::platform
