#include "vocoder.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vellamor {

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kInvFrame = 1.0f / 2048.0f; // 2^-11: the inverse transform is unnormalised
constexpr std::size_t kSumLength = 8192;
constexpr std::size_t kInputRoom = 8192;
constexpr std::size_t kHalfFrame = kFrameSize / 2;
// Peaks are at least three bins apart, so bins 2..1022 hold at most 341 of them.
constexpr std::size_t kPeakRoom = 352;
// The normalisation floor lies this little below the steady window sum, so that a steady
// position whose f32 sum rounds below the computed one is still divided by its own sum.
constexpr float kFloorMargin = 0.999f;

static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// Forward and inverse transforms of 2048 complex values, in place. FFTW's planner is not
// thread-safe, so the plans are made once per process (the initialisation of a function-local
// static runs exactly once; concurrent first callers wait for it) and shared by every Vocoder;
// executing a plan on other buffers of the same alignment is thread-safe. FFTW_ESTIMATE: at
// this size the transforms are under a tenth of a frame's cost, and estimated plans are the
// same in every run, so the output does not depend on timing measurements. The plans are never
// destroyed: the engine thread may still be running while the process exits.
struct SharedPlans {
    fftwf_plan forward;
    fftwf_plan inverse;
};

const SharedPlans& shared_plans() {
    static const SharedPlans plans = [] {
        auto* buf = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kFrameSize));
        SharedPlans p;
        p.forward =
            fftwf_plan_dft_1d(static_cast<int>(kFrameSize), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
        p.inverse =
            fftwf_plan_dft_1d(static_cast<int>(kFrameSize), buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
        fftwf_free(buf);
        return p;
    }();
    return plans;
}

fftwf_complex* as_fftw(std::complex<float>* p) {
    return reinterpret_cast<fftwf_complex*>(p);
}

// Brings a phase into -pi..pi. Equivalent to repeatedly adding or subtracting 2 pi, but in
// constant time: advances of high bins over a hop reach a thousand radians.
float wrap(float x) {
    x -= kTwoPi * std::nearbyint(x * (1.0f / kTwoPi));
    while (x > kPi)
        x -= kTwoPi;
    while (x < -kPi)
        x += kTwoPi;
    return x;
}

// round(v) (halves away from zero) as an unsigned hop, at least 1 and at most `cap`; NaN gives
// `fallback`.
std::size_t hop_from(double v, std::size_t cap, std::size_t fallback) {
    if (std::isnan(v))
        return fallback;
    const double r = std::round(v);
    if (r < 1.0)
        return 1;
    if (r >= static_cast<double>(cap))
        return cap;
    return static_cast<std::size_t>(r);
}

// The smallest window sum that overlap-add reaches in steady state at synthesis hop `hop`: a
// position n mod hop gathers w^2 at n, n + hop, n + 2 hop, ... of the frame.
float steady_window_sum(const std::vector<float>& w, std::size_t hop) {
    float least = std::numeric_limits<float>::infinity();
    for (std::size_t n = 0; n < hop && n < kFrameSize; ++n) {
        float sum = 0.0f;
        for (std::size_t m = n; m < kFrameSize; m += hop)
            sum += w[m] * w[m];
        least = std::min(least, sum);
    }
    return least;
}

} // namespace

void detail::FftwDeleter::operator()(std::complex<float>* p) const {
    fftwf_free(p);
}

Hops stretch_hops(double pitch_factor, double speed) {
    double ratio = pitch_factor / speed;
    if (std::isnan(ratio))
        ratio = 1.0;
    Hops h;
    const double wanted = ratio * static_cast<double>(kAnalysisHop);
    if (!(wanted > static_cast<double>(kMaxSynthesisHop))) {
        h.synthesis = hop_from(wanted, kMaxSynthesisHop, kAnalysisHop);
        return h;
    }
    // Keep the ratio with the synthesis hop at its cap: shorten the analysis hop instead. The
    // nearest analysis hop may need a synthesis hop just above the cap; clamping that would
    // change the ratio by up to two samples in 1024, so the next shorter analysis hop is taken
    // instead, whose synthesis hop is rounded as it is.
    h.analysis = hop_from(static_cast<double>(kMaxSynthesisHop) / ratio, kAnalysisHop, 1);
    double synthesis = std::round(static_cast<double>(h.analysis) * ratio);
    if (synthesis > static_cast<double>(kMaxSynthesisHop) && h.analysis > 1) {
        --h.analysis;
        synthesis = std::round(static_cast<double>(h.analysis) * ratio);
    }
    h.synthesis = hop_from(synthesis, kMaxSynthesisHop, kMaxSynthesisHop);
    return h;
}

Vocoder::Vocoder(std::size_t channels) : resampler_(channels == 0 ? 1 : channels) {
    if (channels == 0) {
        std::fputs("pelo menos um canal\n", stderr);
        std::abort();
    }
    channels_ = channels;
    window_.resize(kFrameSize);
    for (std::size_t n = 0; n < kFrameSize; ++n)
        window_[n] = 0.5f - 0.5f * std::cos(static_cast<float>(n) * kTwoPi * kInvFrame);
    shared_plans();
    spectrum_.reset(
        static_cast<std::complex<float>*>(fftwf_malloc(sizeof(std::complex<float>) * kFrameSize)));
    if (!spectrum_) {
        std::fputs("sem memoria para o vocoder\n", stderr);
        std::abort();
    }
    std::fill_n(spectrum_.get(), kFrameSize, std::complex<float>{});
    magnitudes_.assign(kBins, 0.0f);
    analysis_phases_.assign(kBins, 0.0f);
    propagated_phases_.assign(kBins, 0.0f);
    peaks_.reserve(kPeakRoom);
    states_.resize(channels);
    for (ChannelState& s : states_) {
        s.input.reserve(kInputRoom);
        s.input.assign(kHalfFrame, 0.0f);
        s.output_sum.assign(kSumLength, 0.0f);
        s.window_sum.assign(kSumLength, 0.0f);
        s.previous_phases.assign(kBins, 0.0f);
        s.synthesis_phases.assign(kBins, 0.0f);
        s.finished.reserve(kSumLength);
    }
    interleaved_.reserve(kSumLength * channels);
}

void Vocoder::reset() {
    for (ChannelState& s : states_) {
        s.input.assign(kHalfFrame, 0.0f);
        s.lead = kHalfFrame;
        s.consumed = 0;
        std::fill(s.output_sum.begin(), s.output_sum.end(), 0.0f);
        std::fill(s.window_sum.begin(), s.window_sum.end(), 0.0f);
        std::fill(s.previous_phases.begin(), s.previous_phases.end(), 0.0f);
        std::fill(s.synthesis_phases.begin(), s.synthesis_phases.end(), 0.0f);
        s.write_position = 0;
        s.finished.clear();
    }
    interleaved_.clear();
    resampler_.reset();
    floor_hop_ = 0;
    floor_hold_ = 0;
}

void Vocoder::update_floor(std::size_t hop) {
    if (hop == floor_hop_)
        return;
    const float steady = steady_window_sum(window_, hop) * kFloorMargin;
    // The sums still hold up to a frame overlap-added at the old hop; until that has gone out,
    // the lower of the two floors leaves those positions normalised as before.
    floor_ = floor_hop_ == 0 ? steady : std::min(floor_, steady);
    floor_hold_ = floor_hop_ == 0 ? 0 : kFrameSize;
    steady_floor_ = steady;
    floor_hop_ = hop;
}

void Vocoder::take_input(std::span<const float> input) {
    const std::size_t c = channels_;
    for (std::size_t ch = 0; ch < c; ++ch) {
        ChannelState& s = states_[ch];
        if (s.consumed > 0) {
            s.input.erase(s.input.begin(),
                          s.input.begin() + static_cast<std::ptrdiff_t>(s.consumed));
            s.consumed = 0;
        }
        for (std::size_t n = ch; n < input.size(); n += c)
            s.input.push_back(input[n]);
    }
}

void Vocoder::finish(ChannelState& s, std::size_t count) {
    // A position that only part of the frames cover (after a reset) has a window sum below the
    // steady one; dividing by that would amplify it, by up to a thousand near the frame's
    // edges. The divisor never goes below the steady sum, so such positions fade in instead.
    const float floor = floor_;
    const std::size_t dropped = std::min(s.lead, count);
    s.lead -= dropped;
    for (std::size_t i = dropped; i < count; ++i)
        s.finished.push_back(s.output_sum[i] / std::max(s.window_sum[i], floor));
    s.output_sum.erase(s.output_sum.begin(), s.output_sum.begin() + static_cast<long>(count));
    s.window_sum.erase(s.window_sum.begin(), s.window_sum.begin() + static_cast<long>(count));
    s.output_sum.resize(kSumLength, 0.0f);
    s.window_sum.resize(kSumLength, 0.0f);
    s.write_position = 0;
}

void Vocoder::deliver(std::vector<float>& output) {
    const std::size_t c = channels_;
    std::size_t m = std::numeric_limits<std::size_t>::max();
    for (const ChannelState& s : states_)
        m = std::min(m, s.finished.size());
    if (m == 0)
        return;
    floor_hold_ -= std::min(floor_hold_, m);
    if (floor_hold_ == 0)
        floor_ = steady_floor_;
    interleaved_.resize(m * c);
    for (std::size_t ch = 0; ch < c; ++ch) {
        ChannelState& s = states_[ch];
        float* out = interleaved_.data() + ch;
        for (std::size_t i = 0; i < m; ++i, out += c)
            *out = s.finished[i];
        s.finished.erase(s.finished.begin(), s.finished.begin() + static_cast<long>(m));
    }
    resampler_.process(interleaved_, output);
    interleaved_.clear();
}

void Vocoder::stretch(std::span<const float> input, std::vector<float>& output) {
    const Hops hops = this->hops();
    update_floor(hops.synthesis);
    take_input(input);
    for (ChannelState& s : states_) {
        while (s.input.size() - s.consumed >= kFrameSize) {
            run_frame(s, s.input.data() + s.consumed, hops);
            s.consumed += hops.analysis;
        }
        if (s.write_position > 0)
            finish(s, s.write_position);
    }
    deliver(output);
}

void Vocoder::flush(std::vector<float>& output) {
    const Hops hops = this->hops();
    update_floor(hops.synthesis);
    take_input({});
    for (ChannelState& s : states_) {
        // The next frame would start at the first held sample and write at output position 0;
        // frame centres map onto frame centres, so held sample i belongs at output position
        // 1024 + (i - 1024) x synthesis / analysis. Frames over the held samples and silence
        // after them complete every position up to the one of the end of the input.
        const std::size_t held = s.input.size();
        const double r =
            static_cast<double>(hops.synthesis) / static_cast<double>(hops.analysis);
        const double last = kHalfFrame + (static_cast<double>(held) - kHalfFrame) * r;
        const auto owed = last > 0.0 ? static_cast<std::size_t>(std::llround(last)) : 0;
        if (owed == 0)
            continue;
        const std::size_t frames = (owed + hops.synthesis - 1) / hops.synthesis;
        const std::size_t needed = (frames - 1) * hops.analysis + kFrameSize;
        if (held < needed)
            s.input.resize(needed, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            run_frame(s, s.input.data() + s.consumed, hops);
            s.consumed += hops.analysis;
        }
        finish(s, owed);
    }
    deliver(output);
    resampler_.flush(output);
    reset();
}

void Vocoder::run_frame(ChannelState& s, const float* frame, Hops hops) {
    std::complex<float>* fft = spectrum_.get();
    const float* w = window_.data();
    for (std::size_t n = 0; n < kFrameSize; ++n)
        fft[n] = {frame[n] * w[n], 0.0f};
    fftwf_execute_dft(shared_plans().forward, as_fftw(fft), as_fftw(fft));

    // Phase advance of bin k over one analysis hop is k * omega; the synthesis hop scales it.
    const float omega = kTwoPi * static_cast<float>(hops.analysis) * kInvFrame;
    const float scale = static_cast<float>(hops.synthesis) / static_cast<float>(hops.analysis);
    float* mag = magnitudes_.data();
    float* ana = analysis_phases_.data();
    float* prop = propagated_phases_.data();
    float* prev = s.previous_phases.data();
    float* syn = s.synthesis_phases.data();
    for (std::size_t k = 0; k < kBins; ++k) {
        const float re = fft[k].real();
        const float im = fft[k].imag();
        // In double: the squares of a huge (finite) sample's bins would overflow an f32.
        const double re2 = static_cast<double>(re) * re;
        const double im2 = static_cast<double>(im) * im;
        mag[k] = static_cast<float>(std::sqrt(re2 + im2));
        ana[k] = std::atan2(im, re);
        const float expected = static_cast<float>(k) * omega;
        const float deviation = wrap(ana[k] - prev[k] - expected);
        prev[k] = ana[k];
        prop[k] = wrap((expected + deviation) * scale + syn[k]);
    }

    peaks_.clear();
    for (std::size_t k = 2; k <= kBins - 3; ++k) {
        const float v = mag[k];
        if (v > mag[k - 2] && v > mag[k - 1] && v > mag[k + 1] && v > mag[k + 2])
            peaks_.push_back(k);
    }

    // Identity phase locking: every bin keeps its analysed phase relative to the peak whose
    // region it lies in, so the partial around a peak stays coherent.
    if (peaks_.empty()) {
        std::copy_n(prop, kBins, syn);
    } else {
        const std::size_t count = peaks_.size();
        std::size_t start = 0;
        for (std::size_t m = 0; m < count; ++m) {
            const std::size_t peak = peaks_[m];
            const std::size_t end = m + 1 < count ? (peak + peaks_[m + 1] + 1) / 2 : kBins;
            for (std::size_t k = start; k < end; ++k)
                syn[k] = k == peak ? prop[peak] : wrap(ana[k] - ana[peak] + prop[peak]);
            start = end;
        }
    }

    for (std::size_t k = 0; k < kBins; ++k)
        fft[k] = {mag[k] * std::cos(syn[k]), mag[k] * std::sin(syn[k])};
    for (std::size_t k = 1; k < kBins - 1; ++k)
        fft[kFrameSize - k] = std::conj(fft[k]);
    fftwf_execute_dft(shared_plans().inverse, as_fftw(fft), as_fftw(fft));

    const std::size_t p = s.write_position;
    if (s.output_sum.size() < p + kFrameSize) {
        s.output_sum.resize(p + 2 * kFrameSize, 0.0f);
        s.window_sum.resize(p + 2 * kFrameSize, 0.0f);
    }
    float* out = s.output_sum.data() + p;
    float* wsum = s.window_sum.data() + p;
    for (std::size_t n = 0; n < kFrameSize; ++n) {
        out[n] += fft[n].real() * kInvFrame * w[n];
        wsum[n] += w[n] * w[n];
    }
    s.write_position += hops.synthesis;
}

} // namespace vellamor
