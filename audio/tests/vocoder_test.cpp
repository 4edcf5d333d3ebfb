#include "vocoder.h"

#include "dsp_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <new>
#include <string>

DSP_MEASURE_COUNTING_NEW

namespace vellamor {
namespace {

using namespace dsp_measure;

constexpr double kRate = 44100.0;

// The cents of the tuning presets the sound view offers: A at 432, 440, 444 and 481.5 Hz.
const std::vector<double> kPresetCents = {1200.0 * std::log2(432.0 / 440.0), 0.0,
                                          1200.0 * std::log2(444.0 / 440.0),
                                          1200.0 * std::log2(481.5 / 440.0)};

Vocoder tuned(std::size_t channels, double cents, double speed, double rate_ratio = 1.0) {
    Vocoder v(channels);
    v.set_rate_ratio(rate_ratio);
    v.set_cents(cents);
    v.set_speed(speed);
    return v;
}

// Runs `input` through `v` in calls of `chunk_frames` frames (0: one call).
std::vector<float> run(Vocoder& v, std::span<const float> input, std::size_t chunk_frames = 0) {
    std::vector<float> out;
    const std::size_t c = v.channels();
    const std::size_t chunk = chunk_frames == 0 ? input.size() : chunk_frames * c;
    for (std::size_t at = 0; at < input.size(); at += chunk)
        v.stretch(input.subspan(at, std::min(chunk, input.size() - at)), out);
    return out;
}

TEST(VocoderHops, FollowTheStretchRatio) {
    struct Case {
        double cents, speed;
        std::size_t analysis, synthesis;
    };
    const Case cases[] = {
        {0.0, 1.0, 512, 512},
        {0.0, 2.0, 512, 256},
        {0.0, 0.5, 512, 1024},
        {0.0, 3.0, 512, 171},
        {100.0, 1.0, 512, 542},
        {-1200.0, 4.0, 512, 64},
        {1200.0, 1.0, 512, 1024},
        {-1200.0, 0.25, 512, 1024},
        // Beyond half a frame the synthesis hop stays at 1024 and the analysis hop shrinks,
        // keeping the ratio: 4, 8, 16 and about 2.19.
        {0.0, 0.25, 256, 1024},
        {1200.0, 0.5, 256, 1024},
        {1200.0, 0.25, 128, 1024},
        {1200.0 * std::log2(481.5 / 440.0), 0.5, 468, 1024},
        // 1024 / 4.238 is 241.6: an analysis hop of 242 would need a synthesis hop of 1026.
        {100.0, 0.25, 241, 1021},
    };
    for (const Case& c : cases) {
        const Hops h = stretch_hops(pitch_factor(c.cents), c.speed);
        EXPECT_EQ(h.analysis, c.analysis) << c.cents << " cents, speed " << c.speed;
        EXPECT_EQ(h.synthesis, c.synthesis) << c.cents << " cents, speed " << c.speed;
    }
}

// Above the cap the shortened analysis hop keeps the synthesis hop at or below 1024 and the
// ratio of the two within rounding of the stretch ratio, so the tempo stays exact.
TEST(VocoderHops, CappedHopsKeepTheRatio) {
    for (double cents = -1200.0; cents <= 1200.0; cents += 12.5) {
        for (double speed = 0.25; speed < 0.55; speed += 0.0025) {
            const double ratio = pitch_factor(cents) / speed;
            if (ratio * 512.0 <= 1024.0)
                continue;
            const Hops h = stretch_hops(pitch_factor(cents), speed);
            ASSERT_LE(h.synthesis, kMaxSynthesisHop) << cents << " cents, speed " << speed;
            const double actual = double(h.synthesis) / double(h.analysis);
            EXPECT_NEAR(actual / ratio, 1.0, 0.5 / 1000.0) << cents << " cents, speed " << speed;
        }
    }
}

TEST(VocoderHops, DegenerateValuesStayInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double pitch, speed;
        std::size_t analysis, synthesis;
    };
    const Case cases[] = {
        {inf, 1.0, 1, 1024},    {0.0, 1.0, 512, 1},    {nan, 1.0, 512, 512},
        {1e300, 0.25, 1, 1024}, {1e-300, 4.0, 512, 1},
    };
    for (const Case& c : cases) {
        const Hops h = stretch_hops(c.pitch, c.speed);
        EXPECT_EQ(h.analysis, c.analysis) << c.pitch;
        EXPECT_EQ(h.synthesis, c.synthesis) << c.pitch;
    }
}

TEST(VocoderTuning, SettersAreSafeAgainstNonFiniteValues) {
    Vocoder v(2);
    v.set_cents(100.0);
    const double step = v.resampler().step();
    v.set_cents(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(v.cents(), 100.0);
    EXPECT_EQ(v.resampler().step(), step);

    // Stored unclamped; the pitch factor overflows, the step keeps its last valid value and
    // the hops stay bounded.
    v.set_cents(1e7);
    EXPECT_EQ(v.cents(), 1e7);
    EXPECT_EQ(v.resampler().step(), step);
    EXPECT_EQ(v.hops().synthesis, 1024u);
    v.set_cents(-1e7);
    EXPECT_EQ(v.pitch_factor(), 0.0);
    EXPECT_EQ(v.resampler().step(), step);
    EXPECT_EQ(v.hops().synthesis, 1u);

    v.set_speed(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(v.speed(), 1.0);
    v.set_speed(std::numeric_limits<double>::infinity());
    EXPECT_EQ(v.speed(), 4.0);
    v.set_speed(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(v.speed(), 0.25);

    // A huge offset still processes audio without running away.
    std::vector<float> in = sines({440.0, 440.0}, 2100, kRate);
    std::vector<float> out;
    v.set_cents(1e7);
    v.stretch(in, out);
    for (float s : out)
        ASSERT_TRUE(std::isfinite(s));
}

TEST(VocoderTuning, SpeedIsClampedAndLeavesTheStep) {
    Vocoder v(1);
    v.set_cents(300.0);
    const double step = v.resampler().step();
    v.set_speed(10.0);
    EXPECT_EQ(v.speed(), 4.0);
    EXPECT_EQ(v.resampler().step(), step);
    v.set_speed(0.1);
    EXPECT_EQ(v.speed(), 0.25);
}

TEST(VocoderDeath, RefusesZeroChannels) {
    EXPECT_DEATH({ Vocoder v(0); }, "pelo menos um canal");
}

// The dominant frequency and the length of the output for (cents, speed), from a 440 Hz sine.
TEST(VocoderStretch, PitchAndLength) {
    struct Case {
        double cents, speed, rate_ratio, expected_hz;
    };
    const Case cases[] = {
        {100.0, 1.0, 1.0, 466.1638},
        {0.0, 2.0, 1.0, 440.0},
        {0.0, 0.5, 1.0, 440.0},
        {1200.0, 1.0, 1.0, 880.0},
        {-1200.0, 4.0, 1.0, 220.0},
        {0.0, 0.25, 1.0, 440.0},
        {1200.0, 0.25, 1.0, 880.0},
        {-31.77, 0.75, 1.0, 432.0},
        // A 44.1 kHz track on a 48 kHz device: the frequency is kept at the device's rate.
        {100.0, 1.5, 44100.0 / 48000.0, 466.1638},
    };
    const std::size_t frames = 66150; // 1.5 s
    const std::vector<float> in = sines({440.0}, frames, kRate);
    for (const Case& c : cases) {
        Vocoder v = tuned(1, c.cents, c.speed, c.rate_ratio);
        const std::vector<float> out = run(v, in, 1024);
        const double out_rate = kRate / c.rate_ratio;

        // Skip the fade-in of the first frame and measure the steady part.
        const std::size_t skip = 4096;
        ASSERT_GT(out.size(), skip + 8192) << c.cents << " " << c.speed;
        const std::span<const float> steady(out.data() + skip, out.size() - skip - 2048);
        const double f = dominant_frequency(steady, out_rate);
        EXPECT_NEAR(cents_between(f, c.expected_hz), 0.0, 1.0)
            << c.cents << " cents, speed " << c.speed << ": " << f << " Hz";

        // Length: the input frames times 1 / (speed x rate ratio), less what the overlap-add
        // and the resampler still hold (under one frame of input, half a frame of output and
        // 32 frames).
        const double ideal = double(frames) / (c.speed * c.rate_ratio);
        const double held = 2048.0 / (c.speed * c.rate_ratio) +
                            (1024.0 + 32.0) / (v.pitch_factor() * c.rate_ratio);
        EXPECT_LE(double(out.size()), ideal) << c.cents << " " << c.speed;
        EXPECT_GE(double(out.size()), ideal - held) << c.cents << " " << c.speed;
    }
}

// The envelope of a steady sine stays within 1 dB of its mean level (RMS over 2.5 ms windows)
// at every speed and every preset tuning: no dropouts, no flutter.
TEST(VocoderStretch, SteadyEnvelopeAtEverySpeedAndPreset) {
    const std::vector<double> speeds = {0.25, 0.3,  0.5, 0.75, 0.9, 1.0,
                                        1.1,  1.25, 1.5, 2.0,  3.0, 4.0};
    const std::size_t frames = 44100;
    const std::vector<float> in = sines({1000.0}, frames, kRate);
    const std::size_t window = std::size_t(kRate * 0.0025); // 2.5 ms
    std::vector<double> tunings = kPresetCents;
    tunings.push_back(1200.0); // the largest synthesis hops
    tunings.push_back(-1200.0);
    for (double cents : tunings) {
        for (double speed : speeds) {
            Vocoder v = tuned(1, cents, speed);
            const std::vector<float> out = run(v, in, 1152);
            const std::size_t skip = 4096;
            ASSERT_GT(out.size(), skip + 20 * window);
            const std::span<const float> steady(out.data() + skip, out.size() - skip);
            const double level = rms(steady);
            double lo = 1e9, hi = 0.0;
            for (double e : rms_envelope(steady, window)) {
                lo = std::min(lo, db(e / level));
                hi = std::max(hi, db(e / level));
            }
            EXPECT_GT(lo, -1.0) << cents << " cents, speed " << speed;
            EXPECT_LT(hi, 1.0) << cents << " cents, speed " << speed;
            std::size_t zeros = 0;
            for (float s : steady)
                zeros += s == 0.0f;
            EXPECT_LT(zeros, 4u) << cents << " cents, speed " << speed;
        }
    }
}

// Each channel of a stereo vocoder gives exactly what a mono vocoder gives for it alone.
TEST(VocoderStretch, StereoChannelsStayIndependent) {
    const std::size_t frames = 44100;
    const std::vector<float> in = sines({440.0, 660.0}, frames, kRate);
    const double pf = pitch_factor(100.0);
    Vocoder stereo = tuned(2, 100.0, 1.25);
    const std::vector<float> out = run(stereo, in, 1152);
    const std::vector<double> expected_hz = {440.0 * pf, 660.0 * pf};
    for (std::size_t ch = 0; ch < 2; ++ch) {
        Vocoder mono = tuned(1, 100.0, 1.25);
        const std::vector<float> alone = run(mono, channel(in, 2, ch), 1152);
        const std::vector<float> got = channel(out, 2, ch);
        EXPECT_EQ(got, alone) << "channel " << ch;
        const std::span<const float> steady(got.data() + 4096, got.size() - 6144);
        EXPECT_NEAR(cents_between(dominant_frequency(steady, kRate), expected_hz[ch]), 0.0, 1.0);
    }
}

TEST(VocoderStretch, SilenceGivesZeros) {
    const std::vector<float> in(2 * 20000, 0.0f);
    for (double speed : {0.25, 1.0, 1.5, 4.0}) {
        Vocoder v = tuned(2, 100.0, speed);
        const std::vector<float> out = run(v, in, 1000);
        ASSERT_FALSE(out.empty());
        for (float s : out)
            ASSERT_EQ(s, 0.0f) << speed;
    }
}

// The first frame is centred on the first input sample, so it needs 1024 input frames; its
// first half frame of output is dropped.
TEST(VocoderStretch, ShortInputIsOnlyStored) {
    Vocoder v = tuned(2, 100.0, 1.0);
    std::vector<float> out;
    v.stretch(sines({440.0, 660.0}, 1023, kRate), out);
    EXPECT_TRUE(out.empty());
    v.stretch(sines({440.0, 660.0}, 1, kRate), out);
    EXPECT_TRUE(out.empty()); // one frame: 542 output samples, inside the dropped half frame
    v.stretch(sines({440.0, 660.0}, 1024, kRate), out);
    EXPECT_FALSE(out.empty());
}

TEST(VocoderStretch, ResetBehavesLikeANewVocoder) {
    const std::vector<float> first = sines({300.0, 500.0}, 30000, kRate);
    const std::vector<float> second = sines({440.0, 660.0}, 30000, kRate, 0.3);
    for (double speed : {0.25, 0.8, 1.5}) {
        Vocoder used = tuned(2, 150.0, speed, 44100.0 / 48000.0);
        run(used, first, 700);
        used.reset();
        Vocoder fresh = tuned(2, 150.0, speed, 44100.0 / 48000.0);
        EXPECT_EQ(run(used, second, 1152), run(fresh, second, 1152)) << speed;
    }
}

// A dense signal: a chord, noise, and a drum-like burst of decaying noise every 0.3 s.
std::vector<float> dense_signal(std::size_t frames) {
    std::vector<float> x(frames);
    std::uint32_t seed = 777;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24) - 0.5;
    };
    const std::size_t burst_every = std::size_t(0.3 * kRate);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kRate;
        double v = 0.0;
        for (double f : {130.81, 164.81, 196.0, 261.63, 329.63, 392.0})
            v += 0.06 * std::sin(2.0 * std::numbers::pi * f * t);
        v += 0.05 * noise();
        const double since = double(n % burst_every) / kRate;
        v += 0.5 * std::exp(-since * 40.0) * noise();
        x[n] = float(v);
    }
    return x;
}

// A seek resets the vocoder; the first frames after it only partly cover the output, and must
// fade in rather than be amplified. No sample of the first 4096 after a seek may exceed by more
// than 2 dB the peak that the signal has around that point, in the input or in the output of
// a vocoder that ran on without the seek (a phase vocoder's own output may rise above its
// input's peak: pitched down here, by up to 3.5 dB in steady state).
TEST(VocoderStretch, NoSpikeAfterAReset) {
    struct Case {
        double speed, cents;
    };
    const std::size_t frames = std::size_t(8.0 * kRate);
    const std::vector<float> in = dense_signal(frames);
    const std::size_t seeks = 50;
    const std::size_t first = 4096;
    const std::size_t around = 2048;
    for (const Case c : {Case{2.0, 100.0}, Case{0.5, -700.0}, Case{1.0, 1200.0}}) {
        Vocoder uninterrupted = tuned(1, c.cents, c.speed);
        const std::vector<float> steady = run(uninterrupted, in, 1152);
        Vocoder v = tuned(1, c.cents, c.speed);
        // The input that the first 4096 output samples draw on, with a frame to spare.
        const std::size_t span = std::size_t(double(first) * c.speed) + 2 * kFrameSize;
        double worst_db = -100.0;
        std::size_t over = 0;
        for (std::size_t i = 0; i < seeks; ++i) {
            const std::size_t at = 5000 + i * (frames - span - 10000) / seeks;
            v.reset();
            std::vector<float> out;
            for (std::size_t fed = 0; out.size() < first && fed < span; fed += 1152)
                v.stretch(std::span<const float>(in).subspan(at + fed, 1152), out);
            ASSERT_GE(out.size(), first) << c.speed << " " << c.cents;
            float peak = 0.0f, peak_out = 0.0f;
            for (std::size_t n = at - around; n < at + span + around; ++n)
                peak = std::max(peak, std::fabs(in[n]));
            const auto there = std::size_t(double(at) / c.speed);
            for (std::size_t n = there - around; n < there + first + around; ++n)
                peak = std::max(peak, std::fabs(steady[n]));
            for (std::size_t n = 0; n < first; ++n)
                peak_out = std::max(peak_out, std::fabs(out[n]));
            const double excess = db(peak_out / peak);
            worst_db = std::max(worst_db, excess);
            over += excess > 2.0;
        }
        EXPECT_EQ(over, 0u) << "speed " << c.speed << ", " << c.cents << " cents: worst "
                            << worst_db << " dB above the peak around the seek";
    }
}

// At the end of the input the vocoder gives out what it holds: the whole input comes out,
// input length / speed frames at equal rates, and the end still sounds.
TEST(VocoderFlush, TheWholeInputComesOut) {
    struct Case {
        double cents, speed, rate_ratio;
    };
    const Case cases[] = {
        {100.0, 0.25, 1.0},  {100.0, 1.0, 1.0}, {0.0, 2.0, 1.0},         {-700.0, 0.5, 1.0},
        {1200.0, 0.25, 1.0}, {-1200.0, 4.0, 1.0}, {100.0, 1.5, 44100.0 / 48000.0},
    };
    const std::size_t frames = 30000;
    const std::vector<float> in = sines({440.0, 660.0}, frames, kRate);
    for (const Case& c : cases) {
        Vocoder v = tuned(2, c.cents, c.speed, c.rate_ratio);
        std::vector<float> out = run(v, in, 1152);
        v.flush(out);
        const std::size_t got = out.size() / 2;
        const double ideal = double(frames) / (c.speed * c.rate_ratio);
        const double hop = double(v.hops().synthesis) / (v.pitch_factor() * c.rate_ratio);
        EXPECT_NEAR(double(got), ideal, hop) << c.cents << " cents, speed " << c.speed;
        // The stretch ratio the hops give exactly, less the rounding of the last sample.
        const Hops h = v.hops();
        const double exact = double(frames) * double(h.synthesis) / double(h.analysis) /
                             v.resampler().step();
        EXPECT_NEAR(double(got), exact, 2.0) << c.cents << " cents, speed " << c.speed;

        // The tone sounds to the end: at its level until half a frame before it, and in the
        // last 10 ms at no less than half of it (the frames over the end of the input fade it
        // out), not the silence of an unfinished sum.
        const std::vector<float> left = channel(out, 2, 0);
        const std::size_t tail = std::size_t(kRate / c.rate_ratio * 0.01);
        const std::span<const float> all(left);
        const double level = rms(all.subspan(left.size() / 4, left.size() / 2));
        const std::span<const float> before = all.last(1024 + tail).first(tail);
        EXPECT_NEAR(db(rms(before) / level), 0.0, 1.0) << c.cents << " cents, speed " << c.speed;
        EXPECT_GT(db(rms(std::span<const float>(left).last(tail)) / level), -6.5)
            << c.cents << " cents, speed " << c.speed;
    }
}

// Flushing an empty vocoder gives nothing; a reset after a flush starts afresh.
TEST(VocoderFlush, EmptyAndAfterReset) {
    Vocoder v = tuned(2, 100.0, 1.0);
    std::vector<float> out;
    v.flush(out);
    EXPECT_TRUE(out.empty());
    const std::vector<float> in = sines({440.0, 660.0}, 5000, kRate);
    run(v, in, 1152);
    v.flush(out);
    EXPECT_FALSE(out.empty());
    v.reset();
    Vocoder fresh = tuned(2, 100.0, 1.0);
    EXPECT_EQ(run(v, in, 1152), run(fresh, in, 1152));
}

TEST(VocoderStretch, ChunkSizeDoesNotChangeTheOutput) {
    const std::vector<float> in = sines({440.0, 660.0}, 40000, kRate);
    for (double speed : {0.25, 1.0, 1.5, 4.0}) {
        Vocoder whole = tuned(2, 100.0, speed, 44100.0 / 48000.0);
        const std::vector<float> reference = run(whole, in);
        for (std::size_t chunk : {1u, 37u, 512u, 1152u, 4096u, 10000u}) {
            Vocoder v = tuned(2, 100.0, speed, 44100.0 / 48000.0);
            const std::vector<float> out = run(v, in, chunk);
            ASSERT_EQ(out.size(), reference.size()) << speed << " " << chunk;
            float worst = 0.0f;
            for (std::size_t n = 0; n < out.size(); ++n)
                worst = std::max(worst, std::fabs(out[n] - reference[n]));
            EXPECT_LE(worst, 1e-5f) << "speed " << speed << ", chunk " << chunk;
        }
    }
}

TEST(VocoderStretch, NoAllocationOnceWarm) {
    for (double speed : {0.25, 1.0, 1.5, 4.0}) {
        Vocoder v = tuned(2, 100.0, speed, 44100.0 / 48000.0);
        const std::vector<float> block = sines({440.0, 660.0}, 1152, kRate);
        std::vector<float> out;
        out.reserve(1 << 16);
        for (int i = 0; i < 50; ++i) {
            out.clear();
            v.stretch(block, out);
        }
        CountAllocations counter;
        for (int i = 0; i < 200; ++i) {
            out.clear();
            v.stretch(block, out);
        }
        EXPECT_EQ(counter.count(), 0u) << speed;
    }
}

} // namespace
} // namespace vellamor
