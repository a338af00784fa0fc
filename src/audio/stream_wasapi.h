#pragma once
// The capture stream over one shared-mode WASAPI client: a capture thread woken by the client's
// event hands every packet to the data callback, and the release of the dictation key is placed
// where the audio recorded before it ends (host.h). host_wasapi.cpp builds it for a device; the
// Windows tests build it over a scripted endpoint. Windows only.
#include "audio/com_win32.h"
#include "audio/host.h"

#include <windows.h>
#include <audioclient.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace murel::audio {

// `client` is initialised for event-driven shared-mode capture with `ready` as its event (the stream
// closes `ready`); `capture` is its capture service and `clock` its clock, which may be empty.
// `frame_bytes` and `rate` are those of its mix format. The capture thread starts with `play`.
std::unique_ptr<InputStream> make_wasapi_stream(win::ComPtr<IAudioClient> client, win::ComPtr<IAudioCaptureClient> capture,
                                                win::ComPtr<IAudioClock> clock, HANDLE ready, std::size_t frame_bytes,
                                                std::uint32_t rate, DataCallback data, ErrorCallback error);

}  // namespace murel::audio
