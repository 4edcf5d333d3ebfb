// The output device: the engine's view of the system's default output and its running stream.
//
// Who calls what, from which thread:
// - `open_output`: start-up, once, on the main thread.
// - `OutputDevice::device_format` and `OutputDevice::start_stream`: `start_engine`, once each,
//   on the main thread. The device then passes to the engine thread, which owns it: it asks
//   `stream_failed` on every pass of its loop and calls `restart_stream` when playback is asked
//   for again after a failure. Releasing it (when the engine thread ends) stops the stream, waits
//   for the stream's thread and releases the consumer and the stream's reference to the volume
//   cell.
// - `fill_output`: the stream's own thread (made by the output layer), once for every device
//   buffer, from `start_stream` until the device is released; it plays silence while the ring
//   is empty. It is on the real-time path: it allocates nothing, takes no lock, makes no system
//   call and does a bounded amount of work per slot.
// - `report_stream_error`: the output layer's thread, for every error it reports while the
//   stream runs. After a failed buffer operation (the device or the server went away) the
//   stream stops and `stream_failed` answers true until `restart_stream` succeeds.
//
// One backend file implements `open_output` (output_cubeb.cpp: cubeb, here over PulseAudio).
#pragma once

#include "messages.h"
#include "ring.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace vellamor {

// The format of the device's stream.
struct DeviceFormat {
    std::uint64_t channels = 0;
    std::uint32_t sample_rate = 0; // Hz
};

class OutputDevice {
public:
    // Releases the stream (stopping it and waiting for its thread), then the device.
    virtual ~OutputDevice() = default;

    // The stream's channel count and the mix format's rate (never 0 channels for a device
    // `open_output` answered). The channel count is the mix format's when that count has a
    // speaker layout (1 to 8 channels, speakers.h), else 2: a stereo stream that the system
    // places on the device's front pair. The samples come in the order of that layout.
    virtual DeviceFormat device_format() const = 0;

    // Builds and starts an f32 interleaved stream at the mix format whose data callback is
    // `fill_output` over `consumer` and `volume`, and whose error callback is
    // `report_stream_error`. On success the stream owns both; on failure both are released
    // and the answer is `EngineError::Output` with the output layer's text. A stream already
    // running is released first.
    virtual std::expected<void, EngineError> start_stream(SampleConsumer consumer,
                                                          std::shared_ptr<VolumeCell> volume) = 0;

    // True once the running stream has stopped on an error: no buffer is asked for any more.
    // Cheap (one atomic load); any thread.
    virtual bool stream_failed() const { return false; }

    // After a failure: opens the system's default output again and starts a stream at the same
    // format over the same consumer and volume cell (the samples the ring holds are kept).
    // `EngineError::Output` carrying "nenhum dispositivo de saida" when there is still no
    // device, or the output layer's text; the device then stays failed and may be tried again.
    virtual std::expected<void, EngineError> restart_stream() { return {}; }
};

// The system's default output device. `EngineError::Output` carrying "nenhum dispositivo de
// saida" when there is none, or the output layer's text when its mix format cannot be read.
std::expected<std::unique_ptr<OutputDevice>, EngineError> open_output();

// The data callback for one device buffer of `channels` interleaved channels. First the ring's
// discard mark is honoured; while the ring is paused the buffer is silence. Otherwise the volume
// is loaded once and every slot takes the next sample of the ring times the volume; when the ring
// runs empty, the rest of that frame is silence and the next frame looks again, so a sample
// always starts in the frame's first channel. No clamping, fading or dither.
void fill_output(std::span<float> buffer, SampleConsumer& ring, const VolumeCell& volume,
                 std::size_t channels);

// Prints "saida de audio: {}" with the output layer's text as one line on standard error.
void report_stream_error(std::string_view error);

// True on a thread while it is inside the output layer's data callback. Lets a test build's
// allocator count what the callback allocates; it costs one thread-local store per buffer.
bool in_output_callback();

namespace detail {
// Set by the backend around its data callback.
class OutputCallbackScope {
public:
    OutputCallbackScope();
    ~OutputCallbackScope();
    OutputCallbackScope(const OutputCallbackScope&) = delete;
    OutputCallbackScope& operator=(const OutputCallbackScope&) = delete;
};
} // namespace detail

} // namespace vellamor
