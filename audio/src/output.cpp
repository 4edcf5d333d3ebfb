#include "output.h"

#include <cstdio>
#include <fmt/format.h>

namespace vellamor {

namespace {
// constinit: no dynamic initialisation, so reading it from an allocator hook is always safe.
constinit thread_local bool t_in_output_callback = false;
} // namespace

void fill_output(std::span<float> buffer, SampleConsumer& ring, const VolumeCell& volume) {
    const float gain = volume.load();
    for (float& slot : buffer) {
        const std::optional<float> sample = ring.pop();
        slot = sample ? *sample * gain : 0.0f;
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
