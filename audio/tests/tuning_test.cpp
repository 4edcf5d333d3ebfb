/*
 * Checks the path from pitch and rate settings to resampled audio, stage by stage. The
 * cents-to-ratio formula and the kernel table are tested alone first; then the Vocoder's rate
 * ratio and cents are followed into the one step its Resampler works with, and that step into the
 * kernel cutoff. The remaining tests stream interleaved frames through process(), which appends to
 * the caller's vector and carries history and a read position from call to call. Cutting the input
 * differently must therefore not alter a single bit, which is checked against one whole call and
 * against a plain reference loop.
 */
#include "tuning.h"
#include "vocoder.h"

#include "dsp_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

DSP_MEASURE_COUNTING_NEW

namespace vellamor {
namespace {

using namespace dsp_measure;

TEST(PitchFactor, IsTwoToTheCentsOverTwelveHundred) {
    EXPECT_EQ(pitch_factor(0.0), 1.0);
    EXPECT_DOUBLE_EQ(pitch_factor(1200.0), 2.0);
    EXPECT_DOUBLE_EQ(pitch_factor(-1200.0), 0.5);
    // 100 cents is one semitone, 2^(1/12).
    EXPECT_NEAR(pitch_factor(100.0), 1.0594630943592953, 1e-15);
}

// The taps of a phase weigh neighbouring input frames, so their sum is the gain for a constant
// signal. A phase with another sum would change the level as the read fraction moves from phase to
// phase.
TEST(Kernel, EveryPhaseSumsToOne) {
    for (float cutoff : {1.0f, 0.91875f, 0.5f, 0.25f, 0.1f}) {
        const Kernel k = build_kernel(cutoff);
        ASSERT_EQ(k.taps.size(), kKernelSize);
        EXPECT_EQ(k.cutoff, cutoff);
        for (std::size_t p = 0; p < kKernelPhases; ++p) {
            float sum = 0.0f;
            for (std::size_t j = 0; j < kKernelTaps; ++j)
                sum += k.taps[p * kKernelTaps + j];
            ASSERT_NEAR(sum, 1.0f, 2e-6f) << "cutoff " << cutoff << ", phase " << p;
        }
    }
}

TEST(Kernel, PhaseZeroAtFullBandIsAUnitImpulse) {
    const Kernel k = build_kernel(1.0f);
    // Tap j reads the frame j - 15 away from the read position, so tap 15 is the frame at the
    // position itself. A read with no fraction at full band must return that frame and nothing of
    // its neighbours.
    EXPECT_NEAR(k.taps[15], 1.0f, 1e-6f);
    for (std::size_t j = 0; j < kKernelTaps; ++j) {
        if (j != 15) {
            EXPECT_NEAR(k.taps[j], 0.0f, 1e-6f) << j;
        }
    }
}

// Rate ratio and cents as the engine sets them -> step, cutoff, and whether the kernel was
// rebuilt from the one for cutoff 1.0.
TEST(ResamplerStep, KernelIsRebuiltOnlyWhenTheCutoffMoves) {
    struct Case {
        double source_rate, device_rate, cents;
        double step;
        float cutoff;
    };
    // The step is source rate / device rate x 2^(cents / 1200), and the wanted cutoff is 1 / step,
    // held at 1.0 for steps below one. So 48000 to 44100 gives a step of 1.0884 and a cutoff of
    // 0.91875, while the reverse reads slower than the input and keeps the full band.
    const Case cases[] = {
        {44100, 48000, 0.0, 0.91875, 1.0f},
        {48000, 44100, 0.0, 48000.0 / 44100.0, 0.91875f},
        {44100, 44100, 1200.0, 2.0, 0.5f},
        {44100, 44100, -1200.0, 0.5, 1.0f},
        {44100, 44100, 100.0, pitch_factor(100.0), float(1.0 / pitch_factor(100.0))},
        // A wanted cutoff of 0.99557, within 0.005 of 1.0: the kernel stays.
        {44100, 44100, 7.7, pitch_factor(7.7), 1.0f},
    };
    const Kernel full = build_kernel(1.0f);
    for (const Case& c : cases) {
        Vocoder v(2);
        v.set_rate_ratio(c.source_rate / c.device_rate);
        v.set_cents(c.cents);
        v.set_speed(1.0);
        const Resampler& r = v.resampler();
        EXPECT_NEAR(r.step(), c.step, 1e-12) << c.source_rate << " " << c.cents;
        EXPECT_EQ(r.cutoff(), c.cutoff) << c.source_rate << " " << c.cents;
        // Built from the expected cutoff, this shows that the taps in use belong to the cutoff
        // reported, not just that the number is right.
        const Kernel expected = build_kernel(c.cutoff);
        EXPECT_TRUE(std::equal(r.kernel().begin(), r.kernel().end(), expected.taps.begin()))
            << c.source_rate << " " << c.cents;
    }
}

TEST(ResamplerStep, SmallMovesKeepTheOldKernelAndCutoff) {
    Resampler r(1);
    r.set_step(2.0);
    ASSERT_EQ(r.cutoff(), 0.5f);
    const std::vector<float> before(r.kernel().begin(), r.kernel().end());
    r.set_step(1.0 / 0.504); // wanted 0.504: 0.004 away
    EXPECT_EQ(r.cutoff(), 0.5f);
    EXPECT_DOUBLE_EQ(r.step(), 1.0 / 0.504);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), r.kernel().begin()));
    // The distance is taken from the cutoff the kernel was built for, not from the last one
    // wanted: 0.506 is only 0.002 from 0.504 but 0.006 from 0.5. Many small moves therefore cannot
    // drift away from a stale kernel.
    r.set_step(1.0 / 0.506); // 0.006 away: rebuilt
    EXPECT_EQ(r.cutoff(), 0.506f);
}

TEST(ResamplerStep, InvalidStepsAreIgnored) {
    Resampler r(2);
    r.set_step(1.5);
    // A step of zero or less would never carry the read position forward. NaN needs its own case
    // because it compares false with everything, so a check such as step <= 0 lets it through.
    for (double bad :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        r.set_step(bad);
        EXPECT_EQ(r.step(), 1.5) << bad;
        EXPECT_EQ(r.cutoff(), float(1.0 / 1.5)) << bad;
    }
}

TEST(VocoderTuningValues, InvalidRateRatiosAreIgnored) {
    Vocoder v(1);
    v.set_rate_ratio(0.5);
    for (double bad : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        v.set_rate_ratio(bad);
        EXPECT_EQ(v.rate_ratio(), 0.5) << bad;
        // The step is derived from the ratio, so a refused ratio must leave both untouched.
        EXPECT_EQ(v.resampler().step(), 0.5) << bad;
    }
}

TEST(VocoderTuningValues, InitialValuesAndTheCommonStep) {
    Vocoder v(2);
    EXPECT_EQ(v.cents(), 0.0);
    EXPECT_EQ(v.rate_ratio(), 1.0);
    EXPECT_EQ(v.pitch_factor(), 1.0);
    EXPECT_EQ(v.speed(), 1.0);
    EXPECT_EQ(v.resampler().step(), 1.0);
    EXPECT_EQ(v.resampler().cutoff(), 1.0f);
    v.set_rate_ratio(44100.0 / 48000.0);
    v.set_cents(5000.0); // not clamped
    EXPECT_EQ(v.cents(), 5000.0);
    // 5000 cents is a factor of about 17.96, and the step about 16.5.
    EXPECT_DOUBLE_EQ(v.resampler().step(), pitch_factor(5000.0) * 44100.0 / 48000.0);
    // Speed, unlike cents, is limited: 10 becomes 4. The step stays as it was, since speed does
    // not enter the resampling ratio.
    v.set_speed(10.0);
    EXPECT_EQ(v.speed(), 4.0);
    EXPECT_DOUBLE_EQ(v.resampler().step(), pitch_factor(5000.0) * 44100.0 / 48000.0);
}

TEST(ResamplerProcess, FirstCallAfterResetAndEmptyInput) {
    Resampler r(2);
    r.set_step(1.3);
    std::vector<float> out;
    r.process(sines({100.0, 200.0}, 500, 44100.0), out);
    // Clears the history and read position left by the first call but keeps the step, so the
    // counts below start from the initial state.
    r.reset();
    EXPECT_EQ(r.step(), 1.3);
    r.set_step(1.0);

    out.clear();
    const std::vector<float> in = sines({100.0, 200.0}, 100, 44100.0);
    r.process(in, out);
    EXPECT_EQ(out.size(), 84u * 2); // positions 32 to 115
    // The next read would be at 116 in the 32 history frames plus 100 new ones. Keeping only the
    // last 32 of those 132 drops 100 from the front, and 116 - 100 = 16.
    EXPECT_EQ(r.position(), 16.0);
    ASSERT_EQ(r.history().size(), 32u * 2);
    EXPECT_TRUE(std::equal(r.history().begin(), r.history().end(), in.end() - 64));

    const std::vector<float> history(r.history().begin(), r.history().end());
    // A read at 16 needs frames up to 32, but the history ends at 31, so nothing comes out and
    // nothing moves.
    r.process({}, out);
    EXPECT_EQ(out.size(), 84u * 2);
    EXPECT_EQ(r.position(), 16.0);
    EXPECT_TRUE(std::equal(history.begin(), history.end(), r.history().begin()));
}

// An impulse at input frame `at` peaks at output frame (at / step); at step 1 it comes out
// unchanged on the very frame it went in.
TEST(ResamplerProcess, ImpulseLandsWhereExpected) {
    struct Case {
        double step;
        std::size_t at, peak;
    };
    // Each at / step is a whole number, as in 147 / 0.91875 = 160, so the peak falls on one output
    // frame and not between two.
    const Case cases[] = {
        {1.0, 0, 0}, {1.0, 37, 37}, {0.5, 40, 80}, {2.0, 60, 30}, {0.91875, 147, 160}};
    for (const Case& c : cases) {
        Resampler r(1);
        r.set_step(c.step);
        std::vector<float> in(400, 0.0f);
        in[c.at] = 1.0f;
        std::vector<float> out;
        r.process(in, out);
        const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
        EXPECT_EQ(std::size_t(peak), c.peak) << c.step;
        if (c.step == 1.0) {
            EXPECT_NEAR(out[c.peak], 1.0f, 1e-6f);
            for (std::size_t n = 0; n < out.size(); ++n) {
                if (n != c.peak) {
                    EXPECT_NEAR(out[n], 0.0f, 1e-6f) << n;
                }
            }
        }
    }
}

TEST(ResamplerProcess, DirectCurrentPassesAtUnity) {
    for (double step : {1.0, 0.91875, 48000.0 / 44100.0, 0.5, 2.0, 1.37}) {
        Resampler r(2);
        r.set_step(step);
        std::vector<float> out;
        const std::vector<float> in(2 * 2000, 0.7f);
        for (std::size_t at = 0; at < in.size(); at += 2 * 250)
            r.process(std::span<const float>(in).subspan(at, 2 * 250), out);
        // The first output frames still see the zero history before the input.
        const std::size_t settled = std::size_t(std::ceil(16.0 / step)) + 1;
        // Makes sure the loop below has frames to compare; with too little output it would pass
        // without checking anything.
        ASSERT_GT(out.size() / 2, settled + 100);
        for (std::size_t n = 2 * settled; n < out.size(); ++n)
            ASSERT_NEAR(out[n], 0.7f, 2e-6f) << "step " << step << ", sample " << n;
    }
}

TEST(ResamplerProcess, OneKilohertzFrom44100To48000) {
    Vocoder v(2);
    v.set_rate_ratio(44100.0 / 48000.0);
    const std::size_t frames = 44100;
    const std::vector<float> in = sines({1000.0, 1000.0}, frames, 44100.0);
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 2 * 1152)
        v.resampler().process(
            std::span<const float>(in).subspan(at, std::min<std::size_t>(2304, in.size() - at)),
            out);
    // Every input frame but the last 16 is read, at 48 / 44.1 output frames each.
    const double expected_frames = double(frames - 16) * 48000.0 / 44100.0;
    EXPECT_NEAR(double(out.size() / 2), expected_frames, 1.0);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::vector<float> c = channel(out, 2, ch);
        const std::span<const float> steady(c.data() + 64, c.size() - 64);
        // Measured at the output rate: had the ratio not been applied, the tone would read about
        // 147 cents off. The 64 frames dropped above hold the start, where the zero history still
        // counts.
        EXPECT_NEAR(cents_between(dominant_frequency(steady, 48000.0), 1000.0), 0.0, 0.01);
        EXPECT_NEAR(amplitude_at(steady, 1000.0, 48000.0), 0.5, 1e-3);
    }
}

TEST(ResamplerProcess, ChunkSizeDoesNotChangeTheOutput) {
    const std::vector<float> in = sines({1000.0, 1500.0}, 30000, 44100.0);
    for (double step : {0.91875, 1.0884, 0.97, 2.0}) {
        Resampler whole(2);
        whole.set_step(step);
        std::vector<float> reference;
        whole.process(in, reference);
        // With one frame per call, the 32-tap window lies almost wholly in the carried history,
        // which tests that state hardest.
        for (std::size_t chunk : {1u, 17u, 1152u}) {
            Resampler r(2);
            r.set_step(step);
            std::vector<float> out;
            for (std::size_t at = 0; at < in.size(); at += 2 * chunk)
                r.process(std::span<const float>(in).subspan(
                              at, std::min<std::size_t>(2 * chunk, in.size() - at)),
                          out);
            EXPECT_EQ(out, reference) << step << " " << chunk;
        }
    }
}

// The interpolation as written down, for one call from the initial state: one output frame at
// a time, each channel's sum taken tap by tap in order; the read position advances as whole
// frames plus a fraction.
std::vector<float> plain_resample(const std::vector<float>& input, std::size_t c, double step) {
    // Takes 1 / step directly, without the 0.005 tolerance of Resampler. The steps passed in here
    // give the same cutoff either way, but 1.003 would not: its 0.997 is close enough to 1.0 for
    // Resampler to keep the full-band kernel.
    const Kernel k = build_kernel(step > 1.0 ? float(1.0 / step) : 1.0f);
    std::vector<float> work(kHistoryFrames * c, 0.0f);
    work.insert(work.end(), input.begin(), input.end());
    const auto frames = std::int64_t(work.size() / c);
    std::vector<float> out;
    // The zero history comes first, so this is the first input frame.
    std::int64_t i = kHistoryFrames;
    double frac = 0.0;
    // The window spans frames i - 15 to i + 16, so the last 16 frames are never read at.
    while (i - 15 >= 0 && i + 16 < frames) {
        const float scaled = float(frac) * 512.0f;
        // The fraction is cut down, not rounded, to one of 512 phases: 0.91875 gives 470.4 and so
        // phase 470. A fraction just under one can round to 1.0f and give 512, one past the last
        // phase, hence the limit of 511.
        const std::size_t phase = scaled > 0.0f ? std::size_t(std::min(scaled, 511.0f)) : 0;
        for (std::size_t ch = 0; ch < c; ++ch) {
            float acc = 0.0f;
            // Float addition depends on its order, so summing the taps in another order could
            // break the exact comparison below.
            for (std::size_t j = 0; j < kKernelTaps; ++j)
                acc +=
                    work[std::size_t(i - 15 + std::int64_t(j)) * c + ch] * k.taps[32 * phase + j];
            out.push_back(acc);
        }
        // With a step of 2.5 the fraction goes 0, 0.5, 0 while i moves by 2, then 3. Keeping the
        // fraction below one stops its precision from falling as the stream grows.
        frac += step;
        const double advance = std::floor(frac);
        frac -= advance;
        i += std::int64_t(advance);
    }
    return out;
}

// Every channel count, step and way of cutting the input gives, bit for bit, the frames of the
// plain one-frame-at-a-time interpolation.
TEST(ResamplerProcess, SameResultAsOneFrameAtATime) {
    for (std::size_t c : {1u, 2u, 3u, 5u, 6u, 8u}) {
        std::vector<double> freqs;
        // A different tone in each channel makes a mixed-up channel show as a mismatch.
        for (std::size_t ch = 0; ch < c; ++ch)
            freqs.push_back(300.0 + 710.0 * double(ch));
        const std::vector<float> in = sines(freqs, 5000, 44100.0);
        for (double step : {0.91875, 1.0, 48000.0 / 44100.0, 0.37, 2.5}) {
            const std::vector<float> expected = plain_resample(in, c, step);
            // Neither 1152 nor 3 divides 5000, so those runs also end on a short chunk.
            for (std::size_t chunk : {5000u, 1152u, 3u}) {
                Resampler r(c);
                r.set_step(step);
                std::vector<float> out;
                for (std::size_t at = 0; at < in.size(); at += c * chunk)
                    r.process(std::span<const float>(in).subspan(
                                  at, std::min<std::size_t>(c * chunk, in.size() - at)),
                              out);
                ASSERT_EQ(out, expected) << c << " channels, step " << step << ", chunk " << chunk;
            }
        }
    }
}

TEST(ResamplerProcess, NoAllocationOnceWarm) {
    Resampler r(2);
    r.set_step(0.91875);
    const std::vector<float> block = sines({440.0, 660.0}, 1152, 44100.0);
    std::vector<float> out;
    // A block gives about 1254 frames, or 2508 samples, so out never has to grow, and clear()
    // keeps its storage. The ten uncounted rounds let the resampler's own buffers reach their full
    // size first.
    out.reserve(8192);
    for (int i = 0; i < 10; ++i) {
        out.clear();
        r.process(block, out);
    }
    CountAllocations counter;
    for (int i = 0; i < 100; ++i) {
        out.clear();
        r.process(block, out);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace vellamor
