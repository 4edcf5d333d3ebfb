// Cost of the signal-processing stages per second of stereo 44.1 kHz audio, fed in blocks of
// 1152 frames as the decoder delivers them: the phase-vocoder path (+100 cents at speed 1 and
// at speed 1.5, resampled to 48 kHz), the resample-only path (44.1 to 48 kHz) and the
// equaliser with all ten bands and the preamp active, and the equaliser and the vocoder on a
// decaying signal with and without flush-to-zero. Each iteration is one second of audio,
// so the reported time is the cost of one second.
#include "eq.h"
#include "float_mode.h"
#include "tuning.h"
#include "vocoder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace {

constexpr std::size_t kRate = 44100;
constexpr std::size_t kBlockFrames = 1152;

// One second of a music-like stereo signal: a few harmonic tones, slightly different per
// channel, over low-level noise.
std::vector<float> test_signal() {
    std::vector<float> s(2 * kRate);
    std::uint32_t seed = 12345;
    for (std::size_t n = 0; n < kRate; ++n) {
        const double t = double(n) / double(kRate);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            double v = 0.0;
            for (double f : {110.0, 220.0, 330.0, 523.25, 659.25, 1318.5, 2637.0})
                v += 0.08 * std::sin(2.0 * std::numbers::pi * (f + 0.7 * double(ch)) * t);
            seed = seed * 1664525u + 1013904223u;
            v += 0.01 * (double(seed >> 8) / double(1u << 24) - 0.5);
            s[2 * n + ch] = float(v);
        }
    }
    return s;
}

const std::vector<float>& signal() {
    static const std::vector<float> s = test_signal();
    return s;
}

template <typename Fn>
void per_block(Fn&& fn) {
    const std::vector<float>& in = signal();
    for (std::size_t at = 0; at < in.size(); at += 2 * kBlockFrames)
        fn(std::span<const float>(in).subspan(at, std::min(2 * kBlockFrames, in.size() - at)));
}

void BM_VocoderPath(benchmark::State& state, double cents, double speed) {
    vellamor::Vocoder v(2);
    v.set_rate_ratio(44100.0 / 48000.0);
    v.set_cents(cents);
    v.set_speed(speed);
    std::vector<float> out;
    out.reserve(1 << 20);
    for (auto _ : state) {
        out.clear();
        per_block([&](std::span<const float> block) { v.stretch(block, out); });
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["out_frames"] = double(out.size() / 2);
}
BENCHMARK_CAPTURE(BM_VocoderPath, plus100cents_speed1_to48k, 100.0, 1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VocoderPath, plus100cents_speed1_5_to48k, 100.0, 1.5)
    ->Unit(benchmark::kMillisecond);

void BM_ResampleOnly(benchmark::State& state) {
    vellamor::Vocoder v(2);
    v.set_rate_ratio(44100.0 / 48000.0);
    std::vector<float> out;
    out.reserve(1 << 20);
    for (auto _ : state) {
        out.clear();
        per_block([&](std::span<const float> block) { v.resampler().process(block, out); });
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResampleOnly)->Unit(benchmark::kMillisecond);

void BM_EqualizerAllBands(benchmark::State& state) {
    vellamor::Equalizer eq(2, kRate);
    eq.set_enabled(true);
    for (std::size_t b = 0; b < vellamor::kEqBands; ++b)
        eq.set_band(b, b % 2 ? 4.0f : -4.0f);
    eq.set_preamp(-3.0f);
    std::vector<float> buf = signal();
    for (auto _ : state) {
        state.PauseTiming();
        buf = signal();
        state.ResumeTiming();
        for (std::size_t at = 0; at < buf.size(); at += 2 * kBlockFrames)
            eq.process(
                std::span<float>(buf).subspan(at, std::min(2 * kBlockFrames, buf.size() - at)));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_EqualizerAllBands)->Unit(benchmark::kMillisecond);

// After the signal stops: 0.1 s of the test signal, then silence, through which the
// equaliser's memories decay into subnormal numbers; and for the vocoder the test signal at the
// end of a long fade, 1e-39 of its level (subnormal itself). Argument 1: the engine thread's
// floating-point mode (flush-to-zero, denormals-are-zero); 0: the default mode.
std::vector<float> stopping_signal() {
    std::vector<float> s = signal();
    std::fill(s.begin() + 2 * kRate / 10, s.end(), 0.0f);
    return s;
}

std::vector<float> faded_signal() {
    std::vector<float> s = signal();
    for (float& x : s)
        x *= 1e-39f;
    return s;
}

// The mode for one benchmark, restored afterwards (saved and restored on x86-64 only).
struct FloatMode {
    explicit FloatMode(bool engine) {
#if defined(__x86_64__)
        saved = _mm_getcsr();
#endif
        if (engine)
            vellamor::flush_subnormals_to_zero();
    }
    ~FloatMode() {
#if defined(__x86_64__)
        _mm_setcsr(saved);
#endif
    }
    unsigned saved = 0;
};

void BM_EqualizerDecaying(benchmark::State& state) {
    const FloatMode mode(state.range(0) != 0);
    vellamor::Equalizer eq(2, kRate);
    eq.set_enabled(true);
    for (std::size_t b = 0; b < vellamor::kEqBands; ++b)
        eq.set_band(b, b % 2 ? 4.0f : -4.0f);
    eq.set_preamp(-3.0f);
    const std::vector<float> decaying = stopping_signal();
    std::vector<float> buf;
    for (auto _ : state) {
        state.PauseTiming();
        buf = decaying;
        state.ResumeTiming();
        for (std::size_t at = 0; at < buf.size(); at += 2 * kBlockFrames)
            eq.process(
                std::span<float>(buf).subspan(at, std::min(2 * kBlockFrames, buf.size() - at)));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_EqualizerDecaying)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VocoderDecaying(benchmark::State& state) {
    const FloatMode mode(state.range(0) != 0);
    vellamor::Vocoder v(2);
    v.set_rate_ratio(44100.0 / 48000.0);
    v.set_cents(100.0);
    const std::vector<float> decaying = faded_signal();
    std::vector<float> out;
    out.reserve(1 << 20);
    for (auto _ : state) {
        out.clear();
        for (std::size_t at = 0; at < decaying.size(); at += 2 * kBlockFrames)
            v.stretch(std::span<const float>(decaying).subspan(
                          at, std::min(2 * kBlockFrames, decaying.size() - at)),
                      out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_VocoderDecaying)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
