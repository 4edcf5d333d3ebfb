// The output device over cubeb (PulseAudio on this system).
//
// The cubeb context is made by `open_output` and lives as long as the device; the mix format is
// the context's preferred sample rate and its maximum channel count. The stream asks for f32
// interleaved frames at exactly that format and lets the server convert. cubeb runs the data
// callback on its own thread (PulseAudio's mainloop thread) and the state callback there too.
#include "output.h"

#include <cubeb/cubeb.h>

#include <algorithm>

#include <fmt/format.h>

namespace vellamor {

namespace {

std::string cubeb_error_text(const char* call, int code) {
    const char* name = "CUBEB_ERROR";
    switch (code) {
    case CUBEB_ERROR_INVALID_FORMAT:
        name = "CUBEB_ERROR_INVALID_FORMAT";
        break;
    case CUBEB_ERROR_INVALID_PARAMETER:
        name = "CUBEB_ERROR_INVALID_PARAMETER";
        break;
    case CUBEB_ERROR_NOT_SUPPORTED:
        name = "CUBEB_ERROR_NOT_SUPPORTED";
        break;
    case CUBEB_ERROR_DEVICE_UNAVAILABLE:
        name = "CUBEB_ERROR_DEVICE_UNAVAILABLE";
        break;
    default:
        break;
    }
    return fmt::format("{} falhou ({})", call, name);
}

struct ContextDeleter {
    void operator()(cubeb* context) const { cubeb_destroy(context); }
};
using ContextPtr = std::unique_ptr<cubeb, ContextDeleter>;

// What the stream's callbacks work on; it outlives the stream, which holds a raw pointer to it.
struct StreamState {
    SampleConsumer consumer;
    std::shared_ptr<VolumeCell> volume;
    std::uint32_t channels;
};

long data_callback(cubeb_stream*, void* user, const void*, void* output, long frames) {
    detail::OutputCallbackScope scope;
    auto* state = static_cast<StreamState*>(user);
    if (frames > 0 && output) {
        const auto slots = static_cast<std::size_t>(frames) * state->channels;
        fill_output(std::span<float>(static_cast<float*>(output), slots), state->consumer,
                    *state->volume);
    }
    // Returning fewer frames would drain and stop the stream: it plays silence instead.
    return frames;
}

void state_callback(cubeb_stream*, void*, cubeb_state state) {
    // After an error the stream is finished; nothing here queries it again (Debian's cubeb
    // asserts in cubeb_stream_get_latency once the PulseAudio stream has failed).
    if (state == CUBEB_STATE_ERROR)
        report_stream_error("o fluxo de saida falhou (CUBEB_STATE_ERROR)");
}

class CubebOutput final : public OutputDevice {
public:
    CubebOutput(ContextPtr context, std::uint32_t channels, std::uint32_t rate)
        : context_(std::move(context)), channels_(channels), rate_(rate) {}

    ~CubebOutput() override { release_stream(); }

    DeviceFormat device_format() const override { return {channels_, rate_}; }

    std::expected<void, EngineError> start_stream(SampleConsumer consumer,
                                                  std::shared_ptr<VolumeCell> volume) override {
        release_stream();
        if (channels_ == 0 || rate_ == 0)
            return std::unexpected(EngineError::output(
                fmt::format("formato de saida invalido ({} canais, {} Hz)", channels_, rate_)));
        auto state = std::make_unique<StreamState>(
            StreamState{std::move(consumer), std::move(volume), channels_});

        cubeb_stream_params params{};
        params.format = CUBEB_SAMPLE_FLOAT32NE;
        params.rate = rate_;
        params.channels = channels_;
        params.layout = CUBEB_LAYOUT_UNDEFINED;
        params.prefs = CUBEB_STREAM_PREF_NONE;
        // The system's default buffer: the smallest latency the backend guarantees for this
        // format, else 10 ms.
        std::uint32_t latency = 0;
        if (cubeb_get_min_latency(context_.get(), &params, &latency) != CUBEB_OK || latency == 0)
            latency = rate_ / 100;
        latency = std::clamp<std::uint32_t>(latency, 1, 96000);

        cubeb_stream* stream = nullptr;
        int rv = cubeb_stream_init(context_.get(), &stream, "Vellamor", nullptr, nullptr, nullptr,
                                   &params, latency, data_callback, state_callback, state.get());
        if (rv != CUBEB_OK)
            return std::unexpected(EngineError::output(cubeb_error_text("cubeb_stream_init", rv)));
        rv = cubeb_stream_start(stream);
        if (rv != CUBEB_OK) {
            cubeb_stream_destroy(stream);
            return std::unexpected(EngineError::output(cubeb_error_text("cubeb_stream_start", rv)));
        }
        stream_ = stream;
        state_ = std::move(state);
        return {};
    }

private:
    // Stops the stream (cubeb waits for a callback in progress) and destroys it, then the
    // callbacks' state: the consumer and the stream's reference to the volume cell.
    void release_stream() {
        if (stream_) {
            cubeb_stream_stop(stream_);
            cubeb_stream_destroy(stream_);
            stream_ = nullptr;
        }
        state_.reset();
    }

    ContextPtr context_; // declared first: destroyed after the stream
    std::uint32_t channels_;
    std::uint32_t rate_;
    cubeb_stream* stream_ = nullptr;
    std::unique_ptr<StreamState> state_;
};

} // namespace

std::expected<std::unique_ptr<OutputDevice>, EngineError> open_output() {
    cubeb* raw = nullptr;
    if (cubeb_init(&raw, "Vellamor", nullptr) != CUBEB_OK || !raw)
        return std::unexpected(EngineError::output("nenhum dispositivo de saida"));
    ContextPtr context(raw);

    std::uint32_t channels = 0;
    int rv = cubeb_get_max_channel_count(context.get(), &channels);
    if (rv != CUBEB_OK)
        return std::unexpected(
            EngineError::output(cubeb_error_text("cubeb_get_max_channel_count", rv)));
    std::uint32_t rate = 0;
    rv = cubeb_get_preferred_sample_rate(context.get(), &rate);
    if (rv != CUBEB_OK)
        return std::unexpected(
            EngineError::output(cubeb_error_text("cubeb_get_preferred_sample_rate", rv)));
    if (channels == 0)
        return std::unexpected(EngineError::output("nenhum dispositivo de saida"));
    return std::make_unique<CubebOutput>(std::move(context), channels, rate);
}

} // namespace vellamor
