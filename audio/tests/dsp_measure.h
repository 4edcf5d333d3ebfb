// Measurements on generated signals for the signal-processing tests: sines, channel
// extraction, the dominant frequency, the amplitude at a known frequency, a windowed RMS
// envelope and an allocation counter.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

namespace dsp_measure {

// Interleaved sines, one frequency per channel, `frames` frames long.
inline std::vector<float> sines(const std::vector<double>& freqs, std::size_t frames, double rate,
                                double amplitude = 0.5) {
    // The channel count is the size of `freqs`, so an empty list gives an empty vector. Sample n
    // of channel ch lands at n * c + ch: with two channels, frame 3 of channel 1 is element 7.
    const std::size_t c = freqs.size();
    std::vector<float> out(frames * c);
    for (std::size_t n = 0; n < frames; ++n)
        for (std::size_t ch = 0; ch < c; ++ch)
            out[n * c + ch] =
                static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freqs[ch] *
                                                        static_cast<double>(n) / rate));
    return out;
}

// Walks the interleaved data in strides of `channels` starting at `ch`, so `channels` must not be
// zero and `ch` must be below it. For {L0, R0, L1, R1} with two channels, `ch` = 1 reads elements
// 1 and 3 and gives {R0, R1}.
inline std::vector<float> channel(std::span<const float> interleaved, std::size_t channels,
                                  std::size_t ch) {
    std::vector<float> out;
    out.reserve(interleaved.size() / channels);
    for (std::size_t n = ch; n < interleaved.size(); n += channels)
        out.push_back(interleaved[n]);
    return out;
}

// |sum x[n] w[n] e^(-i 2 pi f n / fs)| with a Hann window, in double precision.
inline double hann_dtft(std::span<const float> x, double f, double fs) {
    const std::size_t n_total = x.size();
    // Each sample turns the phase by the same angle, so one complex multiplication per step
    // replaces a sine and cosine call. At f = fs / 4 the step is a quarter turn backwards.
    const std::complex<double> rot = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    // This rotator makes exactly one turn over the whole input, and its real part is the cosine of
    // the Hann window.
    const std::complex<double> wrot = std::polar(1.0, 2.0 * std::numbers::pi / double(n_total));
    std::complex<double> ph = 1.0, wph = 1.0, acc = 0.0;
    for (std::size_t n = 0; n < n_total; ++n) {
        // Weight 0 at n = 0, where the cosine is 1, and weight 1 at the midpoint, where it is -1.
        const double w = 0.5 - 0.5 * wph.real();
        acc += double(x[n]) * w * ph;
        ph *= rot;
        wph *= wrot;
        // True at n = 1023, 2047 and so on. Rounding in the repeated products slowly changes the
        // length of both rotators; dividing by the magnitude resets the length and leaves the
        // angle alone.
        if ((n & 1023) == 1023) { // keep the rotators on the unit circle
            ph /= std::abs(ph);
            wph /= std::abs(wph);
        }
    }
    // The sum is not normalised, so it grows with the input length and is only good for comparing
    // frequencies over the same `x`.
    return std::abs(acc);
}

// The frequency of the strongest partial of `x` (sampled at `fs`), to a small fraction of a
// cent for a steady tone a few hundred milliseconds long.
inline double dominant_frequency(std::span<const float> x, double fs) {
    // Smallest power of two holding at least four times the input: 10000 samples need 40000 and
    // get 65536. The padding makes the bins fine enough that the peak's neighbours still lie on
    // the same main lobe of the window, which the search below relies on.
    std::size_t n_fft = 1;
    while (n_fft < 4 * x.size())
        n_fft *= 2;
    // Memory from fftwf_malloc is aligned for FFTW's vector code and has to go back through
    // fftwf_free. A real transform of n_fft points yields n_fft / 2 + 1 complex values.
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n_fft));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n_fft / 2 + 1)));
    // FFTW_ESTIMATE leaves the arrays untouched, whereas measuring flags overwrite them while
    // planning; with the input filled after this line, either kind works. FFTW's planner is not
    // thread-safe, so concurrent calls need a lock.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(n_fft), in, out, FFTW_ESTIMATE);
    const std::size_t len = x.size();
    // The window spans the `len` real samples, not the padded length, matching hann_dtft so that
    // the coarse and the refined peak belong to the same curve.
    for (std::size_t n = 0; n < n_fft; ++n)
        in[n] = n < len ? float(x[n] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) /
                                                             double(len))))
                        : 0.0f;
    fftwf_execute(plan);
    std::size_t best = 1;
    double best_mag = -1.0;
    // Skips the constant component at bin 0 and the bin at half the sample rate. On silence the
    // first comparison, 0 > -1, leaves `best` at 1.
    for (std::size_t k = 1; k < n_fft / 2; ++k) {
        const double m = std::hypot(out[k][0], out[k][1]);
        if (m > best_mag) {
            best_mag = m;
            best = k;
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    // Golden-section search for the maximum of the windowed transform around the coarse peak.
    const double bin = fs / double(n_fft);
    double lo = (double(best) - 1.0) * bin, hi = (double(best) + 1.0) * bin;
    // About 0.618, the ratio with g * g = 1 - g. Because of it, one inner point of the old
    // interval falls exactly where the narrower one needs it, so each step costs a single new
    // transform.
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    double fa = hann_dtft(x, a, fs), fb = hann_dtft(x, b, fs);
    // Forty steps shrink the interval by 0.618^40, to roughly 4e-9 of its two-bin width.
    for (int it = 0; it < 40; ++it) {
        // With a single peak in the interval, a lower value at `a` than at `b` means the maximum
        // is not left of `a`. The old `b` then becomes the new `a`, value included, so these
        // assignments must stay in this order.
        if (fa < fb) {
            lo = a;
            a = b;
            fa = fb;
            b = lo + g * (hi - lo);
            fb = hann_dtft(x, b, fs);
        } else {
            hi = b;
            b = a;
            fb = fa;
            a = hi - g * (hi - lo);
            fa = hann_dtft(x, a, fs);
        }
    }
    return (lo + hi) / 2.0;
}

// Positive when `f` is above `reference`: 880 against 440 gives 1200, one octave, and the reverse
// gives -1200. Both must be above zero.
inline double cents_between(double f, double reference) {
    return 1200.0 * std::log2(f / reference);
}

// Amplitude of the component at exactly `f` Hz, by least squares against a sine and a cosine.
inline double amplitude_at(std::span<const float> x, double f, double fs) {
    // Sums for the normal equations of x = a * sin + b * cos. Keeping the cross term `sc` lets the
    // fit hold for a length that is not a whole number of periods.
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double ph = 2.0 * std::numbers::pi * f * double(n) / fs;
        const double s = std::sin(ph), c = std::cos(ph);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[n] * s;
        xc += x[n] * c;
    }
    // The determinant vanishes, or nearly so, when the sine is zero at every sample, as at f = 0
    // or fs / 2, and also for fewer than two samples; the divisions below then give no usable
    // result.
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    // Combining both parts makes the amplitude independent of the tone's phase.
    return std::hypot(a, b);
}

// RMS over consecutive windows of `window` samples.
inline std::vector<double> rms_envelope(std::span<const float> x, std::size_t window) {
    std::vector<double> env;
    // Only full windows count: 10 samples with a window of 4 give two values and leave out the
    // last two samples. `window` must be at least 1, since it is also the step.
    for (std::size_t start = 0; start + window <= x.size(); start += window) {
        double acc = 0.0;
        for (std::size_t n = start; n < start + window; ++n)
            acc += double(x[n]) * double(x[n]);
        env.push_back(std::sqrt(acc / double(window)));
    }
    return env;
}

inline double rms(std::span<const float> x) {
    double acc = 0.0;
    for (float v : x)
        acc += double(v) * double(v);
    // The empty case avoids 0 / 0, which would return NaN.
    return x.empty() ? 0.0 : std::sqrt(acc / double(x.size()));
}

// For amplitude ratios, not power: 0.5 gives about -6.02, 1 gives 0, and a ratio of 0 gives minus
// infinity.
inline double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Counts heap allocations made on this thread while a `CountAllocations` is alive. The test
// file that uses it replaces the global operator new with one that calls `note_allocation`.
inline thread_local bool counting = false;
inline thread_local std::size_t allocations = 0;
// Runs inside operator new, so it must not allocate itself, or it would recurse.
inline void note_allocation() {
    if (counting)
        ++allocations;
}

// Out of line, so that the compiler does not pair an inlined free with a new expression.
[[gnu::noinline]] inline void release(void* p) noexcept {
    // Matches both std::malloc and std::aligned_alloc, the two sources the macro below uses, so
    // every replaced delete can end here.
    std::free(p);
}

// One guard at a time per thread: an inner one would reset the outer one's count and, on leaving,
// stop its counting. Frees and allocations of other threads are not counted.
struct CountAllocations {
    CountAllocations() {
        allocations = 0;
        counting = true;
    }
    ~CountAllocations() { counting = false; }
    std::size_t count() const { return allocations; }
};

} // namespace dsp_measure

// Defines the replacement global operator new/delete for one test executable.
#define DSP_MEASURE_COUNTING_NEW                                                                   \
    void* operator new(std::size_t n) {                                                            \
        dsp_measure::note_allocation();                                                            \
        if (void* p = std::malloc(n ? n : 1))                                                      \
            return p;                                                                              \
        throw std::bad_alloc();                                                                    \
    }                                                                                              \
    void* operator new[](std::size_t n) {                                                          \
        return ::operator new(n);                                                                  \
    }                                                                                              \
    void* operator new(std::size_t n, std::align_val_t al) {                                       \
        dsp_measure::note_allocation();                                                            \
        const std::size_t a = static_cast<std::size_t>(al);                                        \
        if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a))                                  \
            return p;                                                                              \
        throw std::bad_alloc();                                                                    \
    }                                                                                              \
    void* operator new[](std::size_t n, std::align_val_t al) {                                     \
        return ::operator new(n, al);                                                              \
    }                                                                                              \
    void operator delete(void* p) noexcept {                                                       \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete[](void* p) noexcept {                                                     \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete(void* p, std::size_t) noexcept {                                          \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete[](void* p, std::size_t) noexcept {                                        \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete(void* p, std::align_val_t) noexcept {                                     \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete[](void* p, std::align_val_t) noexcept {                                   \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete(void* p, std::size_t, std::align_val_t) noexcept {                        \
        dsp_measure::release(p);                                                                   \
    }                                                                                              \
    void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {                      \
        dsp_measure::release(p);                                                                   \
    }
