// The output device over cubeb (PulseAudio on this system).
//
// The cubeb context is made by `open_output` and lives as long as the device; the mix format is
// the context's preferred sample rate and its maximum channel count. The stream asks for f32
// interleaved frames at exactly that format, with the speaker layout of that channel count, and
// lets the server convert. cubeb runs the data
// callback on its own thread (PulseAudio's mainloop thread) and the state callback there too.
#include "output.h"

#include <cubeb/cubeb.h>

#include <algorithm>
#include <atomic>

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

constexpr const char* kNoDevice = "nenhum dispositivo de saida";

// What the stream's callbacks work on; it outlives the stream, which holds a raw pointer to it.
struct StreamState {
    StreamState(SampleConsumer consumer_, std::shared_ptr<VolumeCell> volume_,
                std::uint32_t channels_)
        : consumer(std::move(consumer_)), volume(std::move(volume_)), channels(channels_) {}
    SampleConsumer consumer;
    std::shared_ptr<VolumeCell> volume;
    std::uint32_t channels;
    std::atomic<bool> failed{false}; // set by the state callback when the stream errs
};

long data_callback(cubeb_stream*, void* user, const void*, void* output, long frames) {
    detail::OutputCallbackScope scope;
    auto* state = static_cast<StreamState*>(user);
    if (frames > 0 && output) {
        const auto slots = static_cast<std::size_t>(frames) * state->channels;
        fill_output(std::span<float>(static_cast<float*>(output), slots), state->consumer,
                    *state->volume, state->channels);
    }
    // Returning fewer frames would drain and stop the stream: it plays silence instead.
    return frames;
}

void state_callback(cubeb_stream*, void* user, cubeb_state state) {
    // After an error the stream is finished; nothing here queries it again (Debian's cubeb
    // asserts in cubeb_stream_get_latency once the PulseAudio stream has failed).
    if (state == CUBEB_STATE_ERROR) {
        static_cast<StreamState*>(user)->failed.store(true, std::memory_order_release);
        report_stream_error("o fluxo de saida falhou (CUBEB_STATE_ERROR)");
    }
}

// The stream's speaker layout for the device's channel count, in the order the samples come:
// FL FR [FC] [LFE] [BL BR] [SL SR], the order of WAVE and of the decoder's multichannel layouts.
// The server places each channel on the speaker of that position, whatever the sink's own order.
// Counts without a usual layout get one that still starts with front left and right.
cubeb_channel_layout layout_for(std::uint32_t channels) {
    switch (channels) {
    case 1:
        return CUBEB_LAYOUT_MONO;
    case 2:
        return CUBEB_LAYOUT_STEREO;
    case 3:
        return CUBEB_LAYOUT_3F;
    case 4:
        return CUBEB_LAYOUT_QUAD;
    case 5:
        return CUBEB_LAYOUT_3F2_BACK;
    case 6:
        return CUBEB_LAYOUT_3F2_LFE_BACK;
    case 7:
        return CUBEB_LAYOUT_3F3R_LFE;
    case 8:
        return CUBEB_LAYOUT_3F4_LFE;
    default:
        return CUBEB_LAYOUT_UNDEFINED;
    }
}

// The device buffer: PulseAudio gives no default of its own through cubeb, so the stream asks
// for 40 ms, or the backend's minimum when that is larger. A smaller buffer loses audio on a
// busy machine.
std::uint32_t buffer_frames(cubeb* context, cubeb_stream_params params, std::uint32_t rate) {
    std::uint32_t frames = rate / 25;
    std::uint32_t minimum = 0;
    if (cubeb_get_min_latency(context, &params, &minimum) == CUBEB_OK)
        frames = std::max(frames, minimum);
    return std::clamp<std::uint32_t>(frames, 1, 96000);
}

// A context on the system's output, with the default device's channel count and rate.
struct OpenedContext {
    ContextPtr context;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
};

std::expected<OpenedContext, EngineError> open_context() {
    cubeb* raw = nullptr;
    if (cubeb_init(&raw, "Vellamor", nullptr) != CUBEB_OK || !raw)
        return std::unexpected(EngineError::output(kNoDevice));
    OpenedContext opened{ContextPtr(raw)};
    // Without a sound server (cubeb then falls back to a backend with no device) or with a
    // server that has no sink, the channel count is what cannot be read: there is no device.
    if (cubeb_get_max_channel_count(opened.context.get(), &opened.channels) != CUBEB_OK ||
        opened.channels == 0)
        return std::unexpected(EngineError::output(kNoDevice));
    if (int rv = cubeb_get_preferred_sample_rate(opened.context.get(), &opened.rate);
        rv != CUBEB_OK)
        return std::unexpected(
            EngineError::output(cubeb_error_text("cubeb_get_preferred_sample_rate", rv)));
    return opened;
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
        state_.reset();
        if (channels_ == 0 || rate_ == 0)
            return std::unexpected(EngineError::output(
                fmt::format("formato de saida invalido ({} canais, {} Hz)", channels_, rate_)));
        auto state =
            std::make_unique<StreamState>(std::move(consumer), std::move(volume), channels_);
        if (auto opened = open_stream(*state); !opened)
            return opened;
        state_ = std::move(state);
        return {};
    }

    bool stream_failed() const override {
        return !stream_ || (state_ && state_->failed.load(std::memory_order_acquire));
    }

    std::expected<void, EngineError> restart_stream() override {
        if (!state_)
            return std::unexpected(EngineError::output("o fluxo de saida nao foi iniciado"));
        release_stream();
        // The server may have gone and come back: a fresh context finds the one there now.
        context_.reset();
        auto opened = open_context();
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        context_ = std::move(opened->context);
        state_->failed.store(false, std::memory_order_release);
        return open_stream(*state_);
    }

private:
    // Builds and starts the stream over `state` at the device's format.
    std::expected<void, EngineError> open_stream(StreamState& state) {
        cubeb_stream_params params{};
        params.format = CUBEB_SAMPLE_FLOAT32NE;
        params.rate = rate_;
        params.channels = channels_;
        params.layout = layout_for(channels_);
        params.prefs = CUBEB_STREAM_PREF_NONE;
        const std::uint32_t latency = buffer_frames(context_.get(), params, rate_);

        cubeb_stream* stream = nullptr;
        int rv = cubeb_stream_init(context_.get(), &stream, "Vellamor", nullptr, nullptr, nullptr,
                                   &params, latency, data_callback, state_callback, &state);
        if (rv != CUBEB_OK)
            return std::unexpected(EngineError::output(cubeb_error_text("cubeb_stream_init", rv)));
        rv = cubeb_stream_start(stream);
        if (rv != CUBEB_OK) {
            cubeb_stream_destroy(stream);
            return std::unexpected(EngineError::output(cubeb_error_text("cubeb_stream_start", rv)));
        }
        stream_ = stream;
        return {};
    }

    // Stops the stream (cubeb waits for a callback in progress) and destroys it. The callbacks'
    // state (the consumer and the stream's reference to the volume cell) stays for a restart
    // and goes with the device.
    void release_stream() {
        if (stream_) {
            cubeb_stream_stop(stream_);
            cubeb_stream_destroy(stream_);
            stream_ = nullptr;
        }
    }

    ContextPtr context_; // declared first: destroyed after the stream
    std::uint32_t channels_;
    std::uint32_t rate_;
    cubeb_stream* stream_ = nullptr;
    std::unique_ptr<StreamState> state_;
};

} // namespace

std::expected<std::unique_ptr<OutputDevice>, EngineError> open_output() {
    auto opened = open_context();
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    return std::make_unique<CubebOutput>(std::move(opened->context), opened->channels,
                                         opened->rate);
}

} // namespace vellamor
