#include "output.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

namespace vellamor {

namespace {
// constinit: no dynamic initialisation, so reading it from an allocator hook is always safe.
constinit thread_local bool t_in_output_callback = false;
} // namespace

void fill_output(std::span<float> buffer, SampleConsumer& ring, const VolumeCell& volume,
                 std::size_t channels) {
    ring.honour_discard();
    if (ring.paused()) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        return;
    }
    const float gain = volume.load();
    const std::size_t frame = std::max<std::size_t>(channels, 1);
    const std::size_t n = buffer.size();
    for (std::size_t i = 0; i < n;) {
        if (const std::optional<float> sample = ring.pop()) {
            buffer[i++] = *sample * gain;
            continue;
        }
        // Underrun: silence to the end of this frame, so that the next sample taken (the first
        // of a frame, since the engine publishes whole frames) lands in the first channel.
        const std::size_t end = std::min(n, (i / frame + 1) * frame);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(i),
                  buffer.begin() + static_cast<std::ptrdiff_t>(end), 0.0f);
        i = end;
    }
}

void report_stream_error(std::string_view error) {
    fmt::print(stderr, "saida de audio: {}\n", error);
    std::fflush(stderr);
}

bool in_output_callback() {
    return t_in_output_callback;
}

namespace detail {
OutputCallbackScope::OutputCallbackScope() {
    t_in_output_callback = true;
}
OutputCallbackScope::~OutputCallbackScope() {
    t_in_output_callback = false;
}
} // namespace detail

} // namespace vellamor
