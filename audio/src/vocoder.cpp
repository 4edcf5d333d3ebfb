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
// Peaks are at least three bins apart, so bins 2..1022 hold at most 341 of them.
constexpr std::size_t kPeakRoom = 352;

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
    // Keep the ratio with the synthesis hop at its cap: shorten the analysis hop instead.
    h.analysis = hop_from(static_cast<double>(kMaxSynthesisHop) / ratio, kAnalysisHop, 1);
    h.synthesis =
        hop_from(static_cast<double>(h.analysis) * ratio, kMaxSynthesisHop, kMaxSynthesisHop);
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
        s.input.clear();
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
}

void Vocoder::stretch(std::span<const float> input, std::vector<float>& output) {
    const Hops hops = this->hops();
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

    for (ChannelState& s : states_) {
        while (s.input.size() - s.consumed >= kFrameSize) {
            run_frame(s, s.input.data() + s.consumed, hops);
            s.consumed += hops.analysis;
        }
        const std::size_t p = s.write_position;
        if (p == 0)
            continue;
        for (std::size_t i = 0; i < p; ++i)
            s.finished.push_back(s.window_sum[i] > 0.001f ? s.output_sum[i] / s.window_sum[i]
                                                          : 0.0f);
        s.output_sum.erase(s.output_sum.begin(), s.output_sum.begin() + static_cast<long>(p));
        s.window_sum.erase(s.window_sum.begin(), s.window_sum.begin() + static_cast<long>(p));
        s.output_sum.resize(kSumLength, 0.0f);
        s.window_sum.resize(kSumLength, 0.0f);
        s.write_position = 0;
    }

    std::size_t m = std::numeric_limits<std::size_t>::max();
    for (const ChannelState& s : states_)
        m = std::min(m, s.finished.size());
    if (m == 0)
        return;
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
        mag[k] = std::sqrt(re * re + im * im);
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
