// Pitch ratios and the variable-speed resampler.
//
// The resampler reads interleaved input at `step` input frames per output frame, interpolating
// with a windowed-sinc kernel of 512 fractional phases x 32 taps. One step changes the pitch and
// converts the sample rate at once: step = pitch factor x (source rate / device rate). It is the
// second stage of the `Vocoder` and, on its own, the path for a plain rate conversion.
//
// Everything here runs on the engine thread; nothing is shared. `process` allocates nothing once
// its work list and the caller's output have reached their working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellamor {

inline constexpr std::size_t kKernelPhases = 512;
inline constexpr std::size_t kKernelTaps = 32;
inline constexpr std::size_t kKernelSize = kKernelPhases * kKernelTaps; // 16384
// Frames kept from one call to the next: the interpolation window reaches 15 frames back and 16
// ahead of the read position.
inline constexpr std::size_t kHistoryFrames = 32;

// 2 raised to cents / 1200: the frequency factor of a pitch offset in cents.
double pitch_factor(double cents);

// A windowed-sinc table: `taps` holds 512 phases of 32 taps each (phase p at 32p .. 32p + 31),
// every phase normalised to sum to 1, built for `cutoff` as a fraction of the input's Nyquist
// frequency.
struct Kernel {
    std::vector<float> taps;
    float cutoff = 1.0f;
};

Kernel build_kernel(float cutoff);

class Resampler {
public:
    // A resampler for interleaved frames of `channels` (at least 1) samples: kernel for cutoff
    // 1.0, step 1.0, position 32.0 over 32 frames of zero history.
    explicit Resampler(std::size_t channels);

    // Takes a new step (input frames per output frame). The kernel is rebuilt only when the
    // cutoff it needs (1 / step above a step of 1, else 1.0) moves by more than 0.005. A step
    // that is not a positive finite number is ignored: step and kernel stay as they were.
    void set_step(double step);

    // Consumes `input` (interleaved; its length should be a whole number of frames) and appends
    // the resampled interleaved frames to `output`. The last 16 frames of the input are
    // interpolated only by a later call.
    void process(std::span<const float> input, std::vector<float>& output);

    // The end of the input: interpolates the frames still held, with silence after them, and
    // appends the output frames whose positions lie before the end of the input; then forgets the
    // audio held, as `reset`.
    void flush(std::vector<float>& output);

    // Forgets the audio held: position 32.0, 32 frames of zero history. Step and kernel stay.
    void reset();

    double step() const { return step_; }
    float cutoff() const { return cutoff_; }
    // Read position in frames of (history + next input), at the start of the next call.
    double position() const { return static_cast<double>(whole_) + fraction_; }
    std::size_t channels() const { return channels_; }
    std::span<const float> kernel() const { return kernel_; }
    std::span<const float> history() const { return history_; }

private:
    std::vector<float> kernel_;
    float cutoff_ = 1.0f;
    std::vector<float> history_;
    std::vector<float> work_;
    std::vector<float> silence_; // 16 frames of zeros, for `flush`
    std::size_t channels_;
    double step_ = 1.0;
    // The read position, kept as whole frames plus a fraction in 0..1 so that its rounding
    // does not depend on how far it has run: the output is the same however the input is
    // split into calls.
    std::int64_t whole_ = static_cast<std::int64_t>(kHistoryFrames);
    double fraction_ = 0.0;
};

} // namespace vellamor
