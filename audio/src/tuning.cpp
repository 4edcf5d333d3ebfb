#include "tuning.h"

#include "vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vellamor {

namespace {

constexpr float kPi = 3.1415927f;
// Cutoffs closer than this to the kernel's own keep the kernel: rebuilding costs 16384 sines.
constexpr float kCutoffTolerance = 0.005f;

bool positive_finite(double v) {
    return std::isfinite(v) && v > 0.0;
}

// floor(v) as a signed 64-bit integer, saturating at both ends; 0 for NaN.
std::int64_t floor_to_i64(double v) {
    if (std::isnan(v))
        return 0;
    const double f = std::floor(v);
    // 2^63 is exactly representable; anything at or above it saturates.
    if (f >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

void fill_kernel(float fc, std::span<float> taps) {
    for (std::size_t p = 0; p < kKernelPhases; ++p) {
        float* phase = taps.data() + p * kKernelTaps;
        float sum = 0.0f;
        for (std::size_t j = 0; j < kKernelTaps; ++j) {
            const float t = (static_cast<float>(j) - 15.0f) -
                            static_cast<float>(p) / static_cast<float>(kKernelPhases);
            float w = 0.0f;
            if (std::fabs(t / 16.0f) < 1.0f)
                w = 0.42f + 0.5f * std::cos(kPi * t / 16.0f) +
                    0.08f * std::cos(2.0f * kPi * t / 16.0f);
            const float x = t * fc;
            const float sinc = std::fabs(x) < 1e-7f ? 1.0f : std::sin(kPi * x) / (kPi * x);
            phase[j] = w * sinc * fc;
            sum += phase[j];
        }
        if (std::fabs(sum) > 1e-6f)
            for (std::size_t j = 0; j < kKernelTaps; ++j)
                phase[j] /= sum;
    }
}

} // namespace

double pitch_factor(double cents) {
    return std::exp2(cents / 1200.0);
}

Kernel build_kernel(float cutoff) {
    Kernel k;
    k.taps.resize(kKernelSize);
    k.cutoff = cutoff;
    fill_kernel(cutoff, k.taps);
    return k;
}

Resampler::Resampler(std::size_t channels)
    : kernel_(kKernelSize), history_(kHistoryFrames * std::max<std::size_t>(channels, 1), 0.0f),
      silence_(16 * std::max<std::size_t>(channels, 1), 0.0f),
      channels_(std::max<std::size_t>(channels, 1)) {
    fill_kernel(cutoff_, kernel_);
}

void Resampler::set_step(double step) {
    // A step of zero, below zero or not a number would stall or run the read position away;
    // such a value can only come from a degenerate rate or pitch, and the last good step stays.
    if (!positive_finite(step))
        return;
    step_ = step;
    const float wanted = step > 1.0 ? static_cast<float>(1.0 / step) : 1.0f;
    if (std::fabs(wanted - cutoff_) > kCutoffTolerance) {
        fill_kernel(wanted, kernel_);
        cutoff_ = wanted;
    }
}

namespace {

// Output frames interpolated side by side: their sums are independent, so running them in the
// same loop over the taps overlaps chains of additions that would otherwise wait for each other.
// Each sum is still accumulated tap by tap, in order.
constexpr std::size_t kBatch = 4;

// One output frame's 32 input frames (from i - 15 on) and the taps of its phase.
struct Window {
    const float* frames;
    const float* taps;
};

// GCC would vectorise the loop over the taps as an in-order reduction, one shuffle per tap,
// which is slower than the independent scalar sums it replaces.
#if defined(__GNUC__) && !defined(__clang__)
#define VELLAMOR_NO_VECTORIZE __attribute__((optimize("no-tree-vectorize")))
#else
#define VELLAMOR_NO_VECTORIZE
#endif

// The sums of channels ch0 .. ch0 + N - 1 (of `stride` channels) for the kBatch windows, written
// to out[f * stride + ch0 + ch]. Fully unrolled over frames and channels, so that every sum
// stays in a register.
template <std::size_t N>
VELLAMOR_NO_VECTORIZE void batch_sums(const Window (&w)[kBatch], std::size_t stride,
                                      std::size_t ch0, float* out) {
    float acc[kBatch][N] = {};
    for (std::size_t j = 0; j < kKernelTaps; ++j) {
#pragma GCC unroll 4
        for (std::size_t f = 0; f < kBatch; ++f) {
            const float tap = w[f].taps[j];
            const float* frame = w[f].frames + j * stride + ch0;
#pragma GCC unroll 2
            for (std::size_t ch = 0; ch < N; ++ch)
                acc[f][ch] += frame[ch] * tap;
        }
    }
    for (std::size_t f = 0; f < kBatch; ++f)
        for (std::size_t ch = 0; ch < N; ++ch)
            out[f * stride + ch0 + ch] = acc[f][ch];
}

// Appends the kBatch interpolated frames of `w`, two channels at a time.
void interpolate_batch(const Window (&w)[kBatch], std::size_t c, std::vector<float>& output) {
    const std::size_t at = output.size();
    output.resize(at + kBatch * c);
    float* out = output.data() + at;
    std::size_t ch = 0;
    for (; ch + 1 < c; ch += 2)
        batch_sums<2>(w, c, ch, out);
    if (ch < c)
        batch_sums<1>(w, c, ch, out);
}

// One output frame on its own, channel by channel.
void interpolate_one(const Window& w, std::size_t c, std::vector<float>& output) {
    for (std::size_t ch = 0; ch < c; ++ch) {
        float acc = 0.0f;
        for (std::size_t j = 0; j < kKernelTaps; ++j)
            acc += w.frames[j * c + ch] * w.taps[j];
        output.push_back(acc);
    }
}

} // namespace

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
    if (input.empty())
        return;
    const std::size_t c = channels_;
    work_.clear();
    work_.insert(work_.end(), history_.begin(), history_.end());
    work_.insert(work_.end(), input.begin(), input.end());
    const auto frames = static_cast<std::int64_t>(work_.size() / c);

    std::int64_t i = whole_;
    double frac = fraction_;
    for (;;) {
        // The windows of the next kBatch output frames, as far as the input reaches.
        Window w[kBatch];
        std::size_t n = 0;
        // Written as i < frames - 16 so that a saturated i cannot overflow.
        while (n < kBatch && i >= 15 && i < frames - 16) {
            float scaled = static_cast<float>(frac) * static_cast<float>(kKernelPhases);
            std::size_t phase = 0;
            if (scaled > 0.0f)
                phase = static_cast<std::size_t>(std::min(scaled, 511.0f));
            w[n++] = {work_.data() + static_cast<std::size_t>(i - 15) * c,
                      kernel_.data() + kKernelTaps * phase};
            frac += step_;
            const double advance = std::floor(frac);
            frac -= advance;
            i = add_saturating(i, floor_to_i64(advance));
        }
        if (n == kBatch) {
            interpolate_batch(w, c, output);
            continue;
        }
        for (std::size_t f = 0; f < n; ++f)
            interpolate_one(w[f], c, output);
        break;
    }

    const std::int64_t k = frames > static_cast<std::int64_t>(kHistoryFrames)
                               ? frames - static_cast<std::int64_t>(kHistoryFrames)
                               : 0;
    const auto keep_from = static_cast<std::size_t>(k) * c;
    history_.assign(work_.begin() + static_cast<std::ptrdiff_t>(keep_from), work_.end());
    whole_ = i - k;
    fraction_ = frac;
    if (whole_ < 15) {
        whole_ = 15;
        fraction_ = 0.0;
    }
}

void Resampler::flush(std::vector<float>& output) {
    // The next input would start at frame 32 of the work list. With 16 frames of silence after
    // the history, the interpolation reaches exactly the read positions before that frame.
    process(silence_, output);
    reset();
}

void Resampler::reset() {
    whole_ = static_cast<std::int64_t>(kHistoryFrames);
    fraction_ = 0.0;
    history_.assign(kHistoryFrames * channels_, 0.0f);
    work_.clear();
}

// The tuning setters of the Vocoder live with the pitch ratios they maintain.

void Vocoder::update_step() {
    resampler_.set_step(pitch_factor_ * rate_ratio_);
}

void Vocoder::set_rate_ratio(double ratio) {
    // A track that declares a sample rate of 0 gives a ratio of 0; it plays at the device's
    // rate rather than stalling the resampler.
    if (!positive_finite(ratio))
        return;
    rate_ratio_ = ratio;
    update_step();
}

void Vocoder::set_cents(double cents) {
    if (std::isnan(cents))
        return;
    cents_ = cents;
    pitch_factor_ = vellamor::pitch_factor(cents);
    update_step();
}

void Vocoder::set_speed(double speed) {
    if (std::isnan(speed))
        return;
    speed_ = std::clamp(speed, 0.25, 4.0);
    update_step();
}

} // namespace vellamor
