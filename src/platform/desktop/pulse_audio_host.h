#pragma once
// The audio host on the desktop: the PulseAudio server (or PipeWire's Pulse server). The default
// source is the microphone, the default sink's monitor the system audio.
#include <memory>

#include "platform/audio_capture.h"

namespace zorvi::platform::desktop {

std::shared_ptr<AudioHost> make_pulse_audio_host();

}  // namespace zorvi::platform::desktop
