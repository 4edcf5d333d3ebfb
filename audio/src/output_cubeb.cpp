// The output device over cubeb (PulseAudio on this system).
//
// The cubeb context is made by `open_output` and lives as long as the device; the mix format is
// the context's preferred sample rate and its maximum channel count (2 when that count has no
// speaker layout). The stream asks for f32 interleaved frames at exactly that format, with the
// speaker layout of that channel count, and lets the server convert. cubeb runs the data
// callback on its own thread (PulseAudio's mainloop thread) and the state callback there too.
#include "output.h"
#include "speakers.h"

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

// The stream's speaker layout: the default layout of its channel count (speakers.h), in the
// order the samples come. The server places each channel on the speaker of that position,
// whatever the sink's own order. cubeb's channel bits are the WAVE mask's.
static_assert(CHANNEL_FRONT_LEFT == 1 << 0 && CHANNEL_FRONT_CENTER == 1 << 2 &&
              CHANNEL_LOW_FREQUENCY == 1 << 3 && CHANNEL_BACK_LEFT == 1 << 4 &&
              CHANNEL_BACK_CENTER == 1 << 8 && CHANNEL_SIDE_LEFT == 1 << 9 &&
              CHANNEL_SIDE_RIGHT == 1 << 10);
cubeb_channel_layout layout_for(std::uint32_t channels) {
    return static_cast<cubeb_channel_layout>(default_speakers(channels));
}

// A device of a channel count without a layout of its own (a multichannel interface of 10, 12,
// 16 or 18 channels) gets a stereo stream, which the server places on its front pair: a stream
// of such a count cannot say where its channels go, and PulseAudio refuses it.
constexpr std::uint32_t kFallbackChannels = 2;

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
    if (default_speakers(opened.channels) == 0)
        opened.channels = kFallbackChannels;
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
