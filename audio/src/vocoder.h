// The phase vocoder: independent pitch and tempo.
//
// Time is stretched, keeping the pitch, by a short-time Fourier transform of 2048 samples
// (periodic Hann window), phase propagation with identity phase locking around spectral peaks
// and weighted overlap-add; the stretched audio then goes through the `Resampler`, whose step
// (pitch factor x rate ratio) sets the pitch and converts to the device's rate. The stretch
// ratio is pitch factor / speed, so the tempo changes by the speed alone and the pitch by the
// pitch factor alone. Every channel is processed on its own.
//
// The engine makes one `Vocoder` for the device's channel count per loaded track, and uses it
// on the engine thread only. The transform plans are made once per process and shared by every
// `Vocoder` (safe to construct from any thread). `stretch` allocates nothing once its buffers
// have reached their working size.
#pragma once

#include "tuning.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vellamor {

inline constexpr std::size_t kFrameSize = 2048;
inline constexpr std::size_t kBins = kFrameSize / 2 + 1; // 1025
inline constexpr std::size_t kAnalysisHop = 512;
// The synthesis hop never exceeds half the frame: beyond that, overlap-add leaves gaps whose
// window sum is too small to normalise. Larger ratios shorten the analysis hop instead.
inline constexpr std::size_t kMaxSynthesisHop = kFrameSize / 2;

// The hops of one frame: the input advances by `analysis`, the output by `synthesis`.
struct Hops {
    std::size_t analysis = kAnalysisHop;
    std::size_t synthesis = kAnalysisHop;
};

// The hops for a stretch ratio of pitch factor / speed. The synthesis hop is the ratio x 512
// rounded to the nearest integer (at least 1); above 1024 it becomes 1024 and the analysis hop
// 1024 / ratio instead (at least 1). Any value, NaN and infinities included, gives hops in
// 1..1024 (a NaN ratio counts as 1).
Hops stretch_hops(double pitch_factor, double speed);

namespace detail {
struct FftwDeleter {
    void operator()(std::complex<float>* p) const;
};
} // namespace detail

class Vocoder {
public:
    // A vocoder for `channels` interleaved channels. Zero channels is a programming error: the
    // process ends with "pelo menos um canal".
    explicit Vocoder(std::size_t channels);
    Vocoder(Vocoder&&) noexcept = default;
    Vocoder& operator=(Vocoder&&) noexcept = default;

    // Forgets all audio held (inputs, sums, phases, finished samples, resampler history); keeps
    // the window, the plans, the kernel and the tuning values.
    void reset();

    // Consumes `input` (interleaved, at the source's rate) and appends to `output` the
    // stretched and resampled interleaved samples that are finished.
    void stretch(std::span<const float> input, std::vector<float>& output);

    // The end of the input: feeds silence through the frames and the resampler until every
    // input sample has given its output, and appends that output, up to the output position of
    // the last input sample; then forgets the audio held, as `reset`.
    void flush(std::vector<float>& output);

    // Tuning values. Each setter updates the resampler's step (pitch factor x rate ratio).
    // A rate ratio that is not a positive finite number is ignored.
    void set_rate_ratio(double ratio);
    // Stored unclamped; a NaN is ignored. The pitch factor follows (2^(cents/1200)); when it is
    // not a positive finite number (huge offsets) the step keeps its last valid value.
    void set_cents(double cents);
    // Clamped to 0.25..4; a NaN is ignored. The speed does not enter the step.
    void set_speed(double speed);

    double cents() const { return cents_; }
    double rate_ratio() const { return rate_ratio_; }
    double pitch_factor() const { return pitch_factor_; }
    double speed() const { return speed_; }
    std::size_t channels() const { return channels_; }
    // The hops the next frames will use, from the tuning values.
    Hops hops() const { return stretch_hops(pitch_factor_, speed_); }

    // The second stage; the engine calls it directly when only the sample rate changes.
    Resampler& resampler() { return resampler_; }
    const Resampler& resampler() const { return resampler_; }

private:
    using FftBuffer = std::unique_ptr<std::complex<float>[], detail::FftwDeleter>;

    // Every channel's input starts with half a frame of silence, and the first half frame of
    // output is dropped: the first frame is then centred on the first input sample, and input
    // sample i lands on output position i x synthesis / analysis from the start, so a track's
    // output is its input's length times the stretch ratio.
    struct ChannelState {
        // Samples not yet consumed by analysis frames: those from index `consumed` on. The
        // consumed prefix is dropped once per call rather than once per frame.
        std::vector<float> input;
        std::size_t consumed = 0;
        std::vector<float> output_sum;
        std::vector<float> window_sum;
        std::vector<float> previous_phases;
        std::vector<float> synthesis_phases;
        std::size_t write_position = 0;
        std::size_t lead = kFrameSize / 2; // output samples still to drop
        std::vector<float> finished; // normalised samples waiting to be interleaved
    };

    void update_step();
    // Takes the normalisation floor for synthesis hop `hop`.
    void update_floor(std::size_t hop);
    // Drops the consumed input and appends `input`, de-interleaved.
    void take_input(std::span<const float> input);
    void run_frame(ChannelState& state, const float* frame, Hops hops);
    // Moves the first `count` positions of the sums, normalised, to the finished samples.
    void finish(ChannelState& state, std::size_t count);
    // Interleaves the finished samples that every channel has and resamples them into `output`.
    void deliver(std::vector<float>& output);

    std::vector<float> window_;
    std::vector<ChannelState> states_;
    Resampler resampler_;
    FftBuffer spectrum_;
    std::vector<float> magnitudes_;
    std::vector<float> analysis_phases_;
    std::vector<float> propagated_phases_;
    std::vector<std::size_t> peaks_;
    std::vector<float> interleaved_;
    std::size_t channels_;
    // The smallest divisor of the overlap-add (see `finish`), for the synthesis hop `floor_hop_`
    // (0: not yet chosen since the last reset). After a change of hop the lower of the old and
    // new floors holds for `floor_hold_` more output samples, then `steady_floor_`.
    float floor_ = 0.0f;
    float steady_floor_ = 0.0f;
    std::size_t floor_hop_ = 0;
    std::size_t floor_hold_ = 0;
    double cents_ = 0.0;
    double rate_ratio_ = 1.0;
    double pitch_factor_ = 1.0;
    double speed_ = 1.0;
};

} // namespace vellamor
