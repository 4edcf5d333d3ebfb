#include "eq.h"
#include "float_mode.h"

#include "dsp_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

DSP_MEASURE_COUNTING_NEW

namespace vellamor {
namespace {

using namespace dsp_measure;

// The gain in dB that `eq` applies to a steady sine of `freq` Hz on channel 0 of `channels`.
double measured_gain_db(Equalizer& eq, double freq, double rate, std::size_t channels = 1) {
    const std::size_t frames = std::size_t(rate); // one second; the filters settle in a few ms
    std::vector<double> freqs(channels, 0.0);
    freqs[0] = freq;
    std::vector<float> samples = sines(freqs, frames, rate, 0.1);
    eq.process(samples);
    const std::vector<float> out = channel(samples, channels, 0);
    const std::size_t settle = frames / 2;
    const std::span<const float> steady(out.data() + settle, out.size() - settle);
    return db(amplitude_at(steady, freq, rate) / 0.1);
}

// (band, gain, sample rate) -> the gain at the band's centre equals the band gain.
TEST(EqualizerBands, GainAtTheCentreFrequency) {
    struct Case {
        std::size_t band;
        float gain;
        std::uint32_t rate;
        double centre;
    };
    const Case cases[] = {
        {0, 12.0f, 44100, 31.0},
        {1, -12.0f, 48000, 62.0},
        {2, 6.0f, 44100, 125.0},
        {3, -3.5f, 44100, 250.0},
        {4, 9.0f, 48000, 500.0},
        {5, 6.0f, 44100, 1000.0},
        {6, -6.0f, 96000, 2000.0},
        {7, 3.0f, 48000, 4000.0},
        {8, -9.0f, 44100, 8000.0},
        {9, 12.0f, 44100, 16000.0},
        {9, -12.0f, 48000, 16000.0},
        // On a 32 kHz device the top band moves to 0.95 of the Nyquist frequency.
        {9, 12.0f, 32000, 15200.0},
        {9, -6.0f, 32000, 15200.0},
    };
    for (const Case& c : cases) {
        Equalizer eq(1, c.rate);
        eq.set_enabled(true);
        eq.set_band(c.band, c.gain);
        EXPECT_NEAR(measured_gain_db(eq, c.centre, c.rate), c.gain, 0.05)
            << "band " << c.band << " at " << c.gain << " dB, " << c.rate << " Hz";
    }
}

TEST(EqualizerBands, FlatBandsPassTheSignal) {
    Equalizer eq(1, 44100);
    for (const BiquadCoefficients& c : eq.coefficients()) {
        EXPECT_FLOAT_EQ(c.b0, 1.0f);
        EXPECT_EQ(c.b1, c.a1);
        EXPECT_EQ(c.b2, c.a2);
    }
    eq.set_band(4, 6.0f);
    eq.set_flat();
    for (const BiquadCoefficients& c : eq.coefficients())
        EXPECT_FLOAT_EQ(c.b0, 1.0f);
    for (double f : {40.0, 1000.0, 12000.0})
        EXPECT_NEAR(measured_gain_db(eq, f, 44100.0), 0.0, 1e-3) << f;
}

TEST(EqualizerSettings, GainsAndPreampAreClamped) {
    Equalizer eq(2, 48000);
    eq.set_band(3, 20.0f);
    EXPECT_EQ(eq.gains()[3], 12.0f);
    eq.set_band(0, -40.0f);
    EXPECT_EQ(eq.gains()[0], -12.0f);
    eq.set_band(10, 6.0f); // no such band: ignored
    eq.set_preamp(-30.0f);
    EXPECT_EQ(eq.preamp(), -12.0f);
    eq.set_preamp(std::nanf(""));
    EXPECT_EQ(eq.preamp(), 0.0f);
    eq.set_flat();
    EXPECT_EQ(eq.preamp(), 0.0f);
    for (float g : eq.gains())
        EXPECT_EQ(g, 0.0f);
}

TEST(EqualizerProcess, PreampScalesBeforeTheFilters) {
    Equalizer eq(1, 44100);
    eq.set_enabled(true);
    eq.set_preamp(-30.0f); // stored as -12 dB
    EXPECT_NEAR(measured_gain_db(eq, 1000.0, 44100.0), -12.0, 0.01);
    eq.clear();
    eq.set_preamp(-6.0f);
    eq.set_band(5, 6.0f);
    EXPECT_NEAR(measured_gain_db(eq, 1000.0, 44100.0), 0.0, 0.05);
    // Flat bands: every sample is the input times 10^(-12/20), about 0.2512.
    Equalizer flat(1, 44100);
    flat.set_preamp(-12.0f);
    std::vector<float> s = {0.5f, -0.25f, 0.8f};
    flat.process(s);
    EXPECT_NEAR(s[0], 0.5f * 0.251189f, 1e-6f);
    EXPECT_NEAR(s[1], -0.25f * 0.251189f, 1e-6f);
    EXPECT_NEAR(s[2], 0.8f * 0.251189f, 1e-6f);
}

TEST(EqualizerProcess, OutputIsClampedAtExactlyOne) {
    Equalizer eq(1, 44100);
    eq.set_enabled(true);
    eq.set_preamp(12.0f);
    std::vector<float> s = sines({200.0}, 4410, 44100.0, 0.9);
    eq.process(s);
    float hi = 0.0f, lo = 0.0f;
    for (float v : s) {
        ASSERT_LE(v, 1.0f);
        ASSERT_GE(v, -1.0f);
        hi = std::max(hi, v);
        lo = std::min(lo, v);
    }
    EXPECT_EQ(hi, 1.0f);
    EXPECT_EQ(lo, -1.0f);
}

TEST(EqualizerProcess, ChannelsKeepTheirOwnMemories) {
    const std::size_t frames = 4000;
    const std::vector<float> stereo = sines({1000.0, 3000.0}, frames, 44100.0, 0.2);
    Equalizer eq(2, 44100);
    eq.set_band(5, 9.0f);
    eq.set_band(7, -6.0f);
    std::vector<float> both = stereo;
    eq.process(both);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        Equalizer mono(1, 44100);
        mono.set_band(5, 9.0f);
        mono.set_band(7, -6.0f);
        std::vector<float> alone = channel(stereo, 2, ch);
        mono.process(alone);
        EXPECT_EQ(channel(both, 2, ch), alone) << ch;
    }
    // Silence on one channel stays silence while the other is filtered.
    std::vector<float> one_sided = sines({1000.0, 0.0}, frames, 44100.0, 0.2);
    eq.clear();
    eq.process(one_sided);
    for (float v : channel(one_sided, 2, 1))
        ASSERT_EQ(v, 0.0f);
}

// Turning the equaliser on keeps the filter memories; turning it off (and flattening) clears
// them: after an impulse, the ringing tail continues only when the memories were kept.
TEST(EqualizerProcess, EnablingKeepsMemoriesDisablingClearsThem) {
    auto tail_after = [](auto&& between) {
        Equalizer eq(1, 44100);
        eq.set_band(0, 12.0f);
        std::vector<float> impulse(64, 0.0f);
        impulse[0] = 1.0f;
        eq.process(impulse);
        between(eq);
        std::vector<float> zeros(64, 0.0f);
        eq.process(zeros);
        return std::fabs(zeros[0]);
    };
    EXPECT_GT(tail_after([](Equalizer& eq) { eq.set_enabled(true); }), 0.0f);
    EXPECT_GT(tail_after([](Equalizer& eq) { eq.set_band(1, 3.0f); }), 0.0f);
    EXPECT_GT(tail_after([](Equalizer& eq) { eq.set_preamp(3.0f); }), 0.0f);
    EXPECT_EQ(tail_after([](Equalizer& eq) { eq.set_enabled(false); }), 0.0f);
    EXPECT_EQ(tail_after([](Equalizer& eq) { eq.clear(); }), 0.0f);
    EXPECT_EQ(tail_after([](Equalizer& eq) {
                  eq.set_flat();
                  eq.set_band(0, 12.0f);
              }),
              0.0f);
}

// The block pipeline runs the equaliser only while it is enabled and some gain reaches
// 0.01 dB; otherwise the samples are not touched at all (not even clamped).
TEST(EqualizerProcess, DisabledAndFlatPathsAreNotActive) {
    Equalizer eq(2, 48000);
    EXPECT_FALSE(eq.active());
    eq.set_band(2, 6.0f);
    EXPECT_FALSE(eq.active()); // disabled
    eq.set_enabled(true);
    EXPECT_TRUE(eq.active());
    eq.set_flat();
    EXPECT_FALSE(eq.active());
    eq.set_band(9, 0.009f);
    eq.set_preamp(-0.009f);
    EXPECT_FALSE(eq.active());
    eq.set_preamp(-0.01f);
    EXPECT_TRUE(eq.active());
    eq.set_preamp(0.0f);
    eq.set_band(9, 0.01f);
    EXPECT_TRUE(eq.active());
    eq.set_enabled(false);
    EXPECT_FALSE(eq.active());
}

// The equaliser as written down: one sample at a time through the preamp, the ten bands in
// order and the clamp, with one set of memories per channel, kept from call to call.
struct PlainEqualizer {
    struct Memory {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::vector<std::array<Memory, kEqBands>> memories;

    explicit PlainEqualizer(std::size_t channels) : memories(channels) {}

    void process(const Equalizer& eq, std::span<float> samples) {
        const float g = std::pow(10.0f, eq.preamp() / 20.0f);
        for (std::size_t n = 0; n < samples.size(); ++n) {
            auto& m = memories[n % memories.size()];
            float x = samples[n] * g;
            for (std::size_t b = 0; b < kEqBands; ++b) {
                const BiquadCoefficients& k = eq.coefficients()[b];
                const float y =
                    k.b0 * x + k.b1 * m[b].x1 + k.b2 * m[b].x2 - k.a1 * m[b].y1 - k.a2 * m[b].y2;
                m[b] = {x, m[b].x1, y, m[b].y1};
                x = y;
            }
            samples[n] = std::clamp(x, -1.0f, 1.0f);
        }
    }
};

// Whatever the channel count and however the samples are cut into blocks (shorter than the ten
// bands, an incomplete last frame, settings changed between blocks), every output sample is bit
// for bit the plain one-sample-at-a-time result.
TEST(EqualizerProcess, SameResultAsOneSampleAtATime) {
    struct Case {
        std::size_t channels;
        std::uint32_t rate;
        std::vector<std::size_t> blocks; // samples per call, repeated until the signal ends
    };
    const Case cases[] = {
        {1, 44100, {4096}},
        {2, 44100, {2304}},
        {2, 48000, {2, 18, 20, 22, 7, 2048, 1}},
        {3, 44100, {3 * 11, 3 * 9, 3 * 300 + 2}},
        {6, 48000, {6 * 1024, 6 * 10, 5}},
        {8, 96000, {8 * 512}},
    };
    for (const Case& c : cases) {
        std::vector<double> freqs;
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            freqs.push_back(40.0 + 1500.0 * double(ch));
        // Loud enough for the boosts to reach the clamp.
        std::vector<float> ours = sines(freqs, 6000, c.rate, 0.6);
        for (std::size_t n = 0; n < ours.size(); n += 7)
            ours[n] += 0.3f; // a little roughness, so that every band has work
        std::vector<float> plain = ours;

        Equalizer eq(c.channels, c.rate);
        eq.set_enabled(true);
        for (std::size_t b = 0; b < kEqBands; ++b)
            eq.set_band(b, b % 3 == 0 ? 9.0f : -5.0f + float(b));
        eq.set_preamp(2.5f);
        PlainEqualizer reference(c.channels);
        std::size_t at = 0;
        for (std::size_t call = 0; at < ours.size(); ++call) {
            const std::size_t len = std::min(c.blocks[call % c.blocks.size()], ours.size() - at);
            if (call == 3) { // memories are kept across a change of settings
                eq.set_band(4, 12.0f);
                eq.set_preamp(-4.0f);
            }
            eq.process(std::span<float>(ours).subspan(at, len));
            reference.process(eq, std::span<float>(plain).subspan(at, len));
            at += len;
        }
        ASSERT_EQ(ours, plain) << c.channels << " channels";
    }
}

// The clamp at the output maps a NaN to silence rather than passing it on.
TEST(EqualizerProcess, ClampTurnsNaNIntoSilence) {
    Equalizer eq(2, 44100);
    eq.set_enabled(true);
    eq.set_band(5, 6.0f);
    for (std::size_t frames : {4u, 600u}) { // the sample-by-sample path and the block path
        std::vector<float> samples = sines({440.0, 660.0}, frames, 44100.0);
        samples[2] = std::numeric_limits<float>::quiet_NaN();
        eq.process(samples);
        for (float x : samples)
            ASSERT_TRUE(std::isfinite(x)) << frames;
        eq.clear();
    }
}

// A NaN or an overflow in a block never stays in the filter memories: the channel it reached
// sounds again in the next block, and the other channel is untouched.
TEST(EqualizerProcess, NonFiniteMemoriesAreForgotten) {
    constexpr float kMax = std::numeric_limits<float>::max();
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), kMax, -kMax}) {
        for (std::size_t frames : {4u, 600u}) { // the sample-by-sample path and the block path
            SCOPED_TRACE(std::to_string(bad) + ", " + std::to_string(frames) + " frames");
            Equalizer eq(2, 44100);
            eq.set_enabled(true);
            eq.set_preamp(12.0f);
            for (std::size_t b = 0; b < kEqBands; ++b)
                eq.set_band(b, 12.0f);
            std::vector<float> samples = sines({440.0, 660.0}, frames, 44100.0, 0.01);
            samples[2] = bad;
            eq.process(samples);
            for (float x : samples)
                ASSERT_TRUE(std::isfinite(x));
            std::vector<float> next = sines({440.0, 660.0}, 4410, 44100.0, 0.01);
            eq.process(next);
            const std::vector<float> left = channel(next, 2, 0);
            EXPECT_GT(rms(std::span<const float>(left).last(2205)), 0.01);
        }
    }
}

// After a burst the filters decay towards zero. In the engine thread's floating-point mode they
// reach exactly zero instead of lingering among the (slow) subnormal numbers.
TEST(EqualizerProcess, DecayEndsInZerosInTheEngineMode) {
    auto subnormal_outputs = [](bool engine_mode) {
        std::size_t count = 0;
        std::thread([&] {
            if (engine_mode)
                flush_subnormals_to_zero();
            Equalizer eq(2, 44100);
            eq.set_enabled(true);
            for (std::size_t b = 0; b < kEqBands; ++b)
                eq.set_band(b, 4.0f);
            std::vector<float> burst = sines({100.0, 5000.0}, 4410, 44100.0);
            eq.process(burst);
            std::vector<float> silence(2 * 1024);
            for (int i = 0; i < 200; ++i) { // 4.6 s of silence
                std::fill(silence.begin(), silence.end(), 0.0f);
                eq.process(silence);
                for (float x : silence)
                    count += std::fpclassify(x) == FP_SUBNORMAL;
            }
        }).join();
        return count;
    };
    EXPECT_GT(subnormal_outputs(false), 0u); // what the mode avoids
    EXPECT_EQ(subnormal_outputs(true), 0u);
}

TEST(EqualizerProcess, NoAllocation) {
    Equalizer eq(2, 44100);
    eq.set_enabled(true);
    for (std::size_t b = 0; b < kEqBands; ++b)
        eq.set_band(b, b % 2 ? 6.0f : -6.0f);
    eq.set_preamp(-3.0f);
    std::vector<float> block = sines({440.0, 660.0}, 4096, 44100.0);
    CountAllocations counter;
    for (int i = 0; i < 20; ++i)
        eq.process(block);
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace vellamor
