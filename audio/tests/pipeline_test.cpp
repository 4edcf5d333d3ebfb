// Track loading and the block pipeline on a real vault over files the test makes, with a real
// sample ring that the test drains between blocks.
#include "pipeline.h"

#include "dsp_measure.h"
#include "messages.h"
#include "ring.h"
#include "testsupport.h"
#include "vault_fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr int kRate = 44100;

// A vault with one root, a ring and a Playback whose events are collected.
class Harness {
public:
    explicit Harness(std::uint64_t channels = 2, std::uint32_t rate = kRate,
                     std::uint64_t capacity = 1 << 20)
        : root_(fs::canonical(dir_.path())),
          vault_(std::make_shared<CompositeFs>(
              CompositeFs::Roots{std::make_shared<DesktopFs>(root_)})),
          ring_(SampleRing::create(capacity)),
          pb_(vault_, ring_.first, channels, rate,
              [this](EngineEvent e) { events_.push_back(std::move(e)); }) {}

    Playback& pb() { return pb_; }
    const fs::path& root() const { return root_; }
    std::string node(const std::string& relative) const { return (root_ / relative).string(); }
    std::vector<EngineEvent>& events() { return events_; }
    SampleConsumer& consumer() { return ring_.second; }

    std::vector<float> drain() {
        std::vector<float> out;
        while (auto s = ring_.second.pop())
            out.push_back(*s);
        return out;
    }

    // Loads `relative`, expecting `EngineEvent::Loaded`.
    EngineEvent::Loaded load(const std::string& relative) {
        events_.clear();
        load_track(pb_, node(relative));
        EXPECT_EQ(events_.size(), 1u);
        if (events_.empty() || !events_[0].is<EngineEvent::Loaded>()) {
            ADD_FAILURE() << "not loaded: "
                          << (events_.empty() || !events_[0].is<EngineEvent::Error>()
                                  ? std::string()
                                  : std::get<EngineEvent::Error>(events_[0].value).message);
            return {};
        }
        return std::get<EngineEvent::Loaded>(events_[0].value);
    }

    // Runs blocks until the track ends (or `max_samples` came out), draining the ring after each.
    std::vector<float> play(std::size_t max_samples = SIZE_MAX) {
        std::vector<float> out;
        while (pb_.track && out.size() < max_samples) {
            run_block(pb_);
            auto got = drain();
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }

private:
    TempDir dir_;
    fs::path root_;
    std::shared_ptr<CompositeFs> vault_;
    std::pair<SampleProducer, SampleConsumer> ring_;
    std::vector<EngineEvent> events_;
    Playback pb_;
};

std::vector<float> quantised(const std::vector<float>& written) {
    std::vector<float> q;
    for (float x : written)
        q.push_back(static_cast<float>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f)) /
                    32768.0f);
    return q;
}

// `channels` channels of distinct tones (channel c at 300 + 110 c Hz).
std::vector<float> tones(int channels, double seconds, int rate = kRate) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> v(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[i * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (300 + 110 * c) *
                                                  static_cast<double>(i) / rate));
    return v;
}

// Left rises with the frame index, right names the index's high part: every frame says where it
// lies.
std::vector<float> index_ramp(int frames) {
    std::vector<float> v(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        v[2 * i] = static_cast<float>(i % 32768) / 32767.0f;
        v[2 * i + 1] = -static_cast<float>(1 + i / 32768) / 32767.0f;
    }
    return v;
}

std::int64_t frame_index(const std::vector<float>& s, std::size_t frame) {
    return -(std::lrint(s[2 * frame + 1] * 32768.0f) + 1) * 32768 +
           std::lrint(s[2 * frame] * 32768.0f);
}

std::string error_of(const EngineEvent& e) {
    return e.is<EngineEvent::Error>() ? std::get<EngineEvent::Error>(e.value).message : "";
}

bool is_playing_false(const EngineEvent& e) {
    return e.is<EngineEvent::Playing>() && !std::get<EngineEvent::Playing>(e.value).playing;
}

std::vector<double> positions(const std::vector<EngineEvent>& events) {
    std::vector<double> out;
    for (const auto& e : events)
        if (e.is<EngineEvent::Position>())
            out.push_back(std::get<EngineEvent::Position>(e.value).position.as_seconds());
    return out;
}

fs::path make(Harness& h, const std::string& name, const std::vector<float>& samples, int channels,
              int rate, std::vector<std::string> codec_args = {}) {
    const fs::path wav = h.root() / ("src-" + name + ".wav");
    testsupport::write_wav(wav, samples, channels, rate);
    const fs::path out = h.root() / name;
    if (codec_args.empty() && out.extension() == ".wav") {
        fs::rename(wav, out);
        return out;
    }
    std::vector<std::string> args = {"-i", wav.string()};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(out.string());
    EXPECT_TRUE(testsupport::ffmpeg(args)) << name;
    fs::remove(wav);
    return out;
}

TEST(PipelineTest, LoadReportsTheSourceFormatAndDuration) {
    Harness h;
    make(h, "stereo.flac", tones(2, 2.0), 2, kRate, {"-c:a", "flac"});
    make(h, "mono.wav", tones(1, 1.5, 22050), 1, 22050);
    make(h, "six.wav", tones(6, 0.5, 48000), 6, 48000);
    make(h, "adts.aac", tones(2, 1.0), 2, kRate, {"-c:a", "aac"});
    struct Case {
        std::string name;
        EngineEvent::Loaded loaded;
    };
    for (const auto& c : std::vector<Case>{
             {"stereo.flac", {2, 44100, EngineTime{2, 0}}},
             {"mono.wav", {1, 22050, EngineTime{1, 500000000}}},
             {"six.wav", {6, 48000, EngineTime{0, 500000000}}},
             // ADTS records no frame count (FFmpeg's guess from the bit rate does not count).
             {"adts.aac", {2, 44100, std::nullopt}},
         }) {
        SCOPED_TRACE(c.name);
        h.pb().playing = true;
        EXPECT_EQ(h.load(c.name), c.loaded);
        EXPECT_TRUE(h.pb().track);
        EXPECT_TRUE(h.pb().playing); // a load leaves the flag alone
        EXPECT_EQ(h.pb().position, 0u);
    }
}

// At equal rates and no tuning the pipeline is a straight copy: the ring gets the decoded
// samples bit for bit, then the track ends.
TEST(PipelineTest, BypassDeliversTheSourceUnchangedAndEnds) {
    Harness h;
    const auto source = tones(2, 3.0);
    make(h, "t.flac", source, 2, kRate, {"-c:a", "flac"});
    h.load("t.flac");
    h.pb().playing = true;
    h.events().clear();
    const auto out = h.play();
    EXPECT_EQ(out, quantised(source));
    EXPECT_EQ(h.pb().last_path, BlockPath::Bypass);

    // Position every 250 ms of audio (the ring is drained as it fills), the track's end, then
    // Ended and Playing(false), nothing else.
    const auto& ev = h.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_TRUE(ev[ev.size() - 2].is<EngineEvent::Ended>());
    EXPECT_TRUE(is_playing_false(ev.back()));
    auto pos = positions(ev);
    EXPECT_EQ(pos.size(), ev.size() - 2);
    ASSERT_GE(pos.size(), 9u); // 3 s in blocks of 4608 frames, and the end
    EXPECT_DOUBLE_EQ(pos.back(), 3.0);
    pos.pop_back();
    EXPECT_GE(pos[0], 0.25);
    EXPECT_LT(pos[0], 0.25 + 4608.0 / kRate); // the first block past 250 ms
    for (std::size_t i = 1; i < pos.size(); ++i)
        EXPECT_GE(pos[i] - pos[i - 1], 0.25);
    EXPECT_FALSE(h.pb().track);
    EXPECT_FALSE(h.pb().playing);
    EXPECT_EQ(h.pb().position, static_cast<std::uint64_t>(3 * kRate)); // kept after the end
}

// Channels go to the device's speakers by position (the device's layouts: FL FR [FC] [LFE]
// [BL BR] [SL SR]); a channel the device lacks is mixed in by the standard downmix (centre and
// surround at -3 dB, no LFE). A file without a channel mask counts as the default layout of its
// channel count. A channel on its own speaker, and a file of the device's layout, stay bit-exact.
TEST(PipelineTest, ChannelsAreMappedToTheDeviceBySpeaker) {
    constexpr float kHalf = 0.70710678f; // -3 dB
    struct Weight {
        std::size_t device, source;
        float gain;
    };
    struct Case {
        const char* name;
        int source;
        std::uint32_t mask; // 0: a plain PCM file
        std::uint64_t device;
        std::vector<Weight> weights; // every other weight is 0
    };
    const std::vector<Case> cases = {
        {"mono on stereo", 1, 0, 2, {{0, 0, 1}, {1, 0, 1}}},
        {"stereo on mono", 2, 0, 1, {{0, 0, 0.5f}, {0, 1, 0.5f}}},
        {"stereo on 5.1", 2, 0, 6, {{0, 0, 1}, {1, 1, 1}}},
        {"3.0 on 3.0", 3, 0, 3, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}},
        {"5.1 on stereo",
         6,
         0,
         2,
         {{0, 0, 1}, {0, 2, kHalf}, {0, 4, kHalf}, {1, 1, 1}, {1, 2, kHalf}, {1, 5, kHalf}}},
        {"5.1 on quad",
         6,
         0x3F,
         4,
         {{0, 0, 1}, {0, 2, kHalf}, {1, 1, 1}, {1, 2, kHalf}, {2, 4, 1}, {3, 5, 1}}},
        {"quad on 5.1", 4, 0, 6, {{0, 0, 1}, {1, 1, 1}, {4, 2, 1}, {5, 3, 1}}},
        {"quad with a mask on 5.1", 4, 0x33, 6, {{0, 0, 1}, {1, 1, 1}, {4, 2, 1}, {5, 3, 1}}},
        {"5.1 with side speakers on 5.1",
         6,
         0x60F,
         6,
         {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}}},
        {"5.1 with side speakers on 7.1",
         6,
         0x60F,
         8,
         {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {6, 4, 1}, {7, 5, 1}}},
        {"side pair on quad", 4, 0x603, 4, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}}},
        {"6.1 on 5.1",
         7,
         0,
         6,
         {{0, 0, 1},
          {1, 1, 1},
          {2, 2, 1},
          {3, 3, 1},
          {4, 4, kHalf},
          {5, 4, kHalf},
          {4, 5, 1},
          {5, 6, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.device, kRate);
        const auto source = quantised(tones(c.source, 0.5));
        const fs::path wav = h.root() / "m.wav";
        testsupport::write_wav(wav, tones(c.source, 0.5), c.source, kRate, c.mask);
        h.load("m.wav");
        const auto out = h.play();
        const auto s = static_cast<std::size_t>(c.source);
        const auto d = static_cast<std::size_t>(c.device);
        const std::size_t frames = source.size() / s;
        ASSERT_EQ(out.size(), frames * d);
        std::vector<float> gains(d * s, 0.0f);
        for (const Weight& w : c.weights)
            gains[w.device * s + w.source] = w.gain;
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t i = 0; i < d; ++i) {
                std::size_t terms = 0, only = 0;
                double want = 0.0;
                for (std::size_t k = 0; k < s; ++k) {
                    if (gains[i * s + k] == 0.0f)
                        continue;
                    ++terms;
                    only = k;
                    want += double{gains[i * s + k]} * source[f * s + k];
                }
                if (terms == 1 && gains[i * s + only] == 1.0f) {
                    ASSERT_EQ(out[f * d + i], source[f * s + only])
                        << "frame " << f << " channel " << i;
                } else {
                    ASSERT_NEAR(out[f * d + i], want, 1e-6) << "frame " << f << " channel " << i;
                }
            }
        }
    }
}

// Zero crossings per second of channel `ch` of interleaved `v`.
double frequency(const std::vector<float>& v, std::size_t channels, std::size_t ch, int rate) {
    std::size_t crossings = 0;
    const std::size_t frames = v.size() / channels;
    std::size_t first = 0, last = 0;
    for (std::size_t f = 1; f < frames; ++f) {
        const float a = v[(f - 1) * channels + ch], b = v[f * channels + ch];
        if (a < 0 && b >= 0) {
            if (crossings == 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(PipelineTest, PathsFollowTheTuningValues) {
    struct Case {
        std::uint32_t device_rate;
        double cents;
        double speed;
        BlockPath path;
        double pitch;  // expected frequency factor of the output
        double length; // expected output length / source length, in seconds
    };
    const std::vector<Case> cases = {
        {44100, 0.0, 1.0, BlockPath::Bypass, 1.0, 1.0},
        {44100, 0.005, 1.0, BlockPath::Bypass, 1.0, 1.0},
        {48000, 0.0, 1.0, BlockPath::ResampleOnly, 1.0, 1.0},
        // The same tiny offset at 44.1 -> 48 kHz changes the pitch factor by more than 1e-9.
        {48000, 0.005, 1.0, BlockPath::Vocoder, 1.0, 1.0},
        {48000, 1200.0, 1.0, BlockPath::Vocoder, 2.0, 1.0},
        {44100, 0.0, 2.0, BlockPath::Vocoder, 1.0, 0.5},
        {48000, -300.0, 0.5, BlockPath::Vocoder, std::pow(2.0, -0.25), 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.device_rate) + " Hz, " + std::to_string(c.cents) +
                     " cents, speed " + std::to_string(c.speed));
        Harness h(2, c.device_rate);
        make(h, "p.wav", tones(2, 4.0), 2, kRate);
        set_tuning(h.pb(), c.cents);
        set_speed(h.pb(), c.speed);
        h.load("p.wav");
        const auto out = h.play();
        EXPECT_EQ(h.pb().last_path, c.path);
        const double seconds = static_cast<double>(out.size() / 2) / c.device_rate;
        // The vocoder and the resampler hold back up to a frame of 2048 and 16 frames at the end.
        EXPECT_NEAR(seconds, 4.0 * c.length, 0.15);
        EXPECT_NEAR(frequency(out, 2, 0, static_cast<int>(c.device_rate)), 300.0 * c.pitch,
                    3.0 * c.pitch);
        EXPECT_NEAR(frequency(out, 2, 1, static_cast<int>(c.device_rate)), 410.0 * c.pitch,
                    4.0 * c.pitch);
    }
}

// A track's own tuning reaches the engine unclamped; the vocoder gets at most one octave.
TEST(PipelineTest, CentsReachingTheVocoderAreClamped) {
    Harness h;
    make(h, "c.wav", tones(2, 0.5), 2, kRate);
    set_tuning(h.pb(), 5000.0);
    EXPECT_EQ(h.pb().cents, 5000.0);
    EXPECT_EQ(h.pb().vocoder.cents(), 1200.0);
    h.pb().cents = -100000.0; // as if commanded before this load
    h.load("c.wav");
    EXPECT_EQ(h.pb().vocoder.cents(), -1200.0);
    EXPECT_DOUBLE_EQ(h.pb().vocoder.pitch_factor(), 0.5);
    const auto out = h.play();
    EXPECT_FALSE(out.empty());
    for (float x : out)
        ASSERT_TRUE(std::isfinite(x));

    EXPECT_EQ(set_speed(h.pb(), 10.0), 4.0);
    EXPECT_EQ(set_speed(h.pb(), 0.1), 0.25);
    EXPECT_EQ(set_speed(h.pb(), std::nan("")), 0.25);
    EXPECT_EQ(h.pb().vocoder.speed(), 0.25);
}

// Back and forth between the vocoder and the resample-only path, some changes taken back
// before they are made: nothing held from earlier in the track comes out again and nothing is
// lost (the output's length is the input's within one hop), and no step between samples is
// larger than twice the largest of the steady, highest tone.
TEST(PipelineTest, ReturningToAPathReplaysNothing) {
    Harness h(2, 48000);
    const double seconds = 4.0;
    make(h, "r.wav", tones(2, seconds), 2, kRate);
    set_tuning(h.pb(), 300.0);
    h.load("r.wav");
    const double hop = double(h.pb().vocoder.hops().synthesis) / h.pb().vocoder.resampler().step();
    // Source frames at which the cents change, and to what.
    const std::vector<std::pair<std::uint64_t, double>> changes = {
        {kRate / 2, 0.0},    {kRate / 2 + 1024, 300.0}, // taken back within the change
        {kRate, 0.0},        {3 * kRate / 2, 300.0},
        {2 * kRate, 0.0},    {2 * kRate + 1, 300.0}, // before the change to resample-only is made
        {5 * kRate / 2, 0.0}};
    std::vector<float> out;
    std::size_t next = 0;
    std::vector<BlockPath> seen;
    while (h.pb().track) {
        while (next < changes.size() && h.pb().position >= changes[next].first)
            set_tuning(h.pb(), changes[next++].second);
        run_block(h.pb());
        if (seen.empty() || seen.back() != h.pb().last_path)
            seen.push_back(h.pb().last_path);
        const auto got = h.drain();
        out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_EQ(seen, (std::vector<BlockPath>{BlockPath::Vocoder, BlockPath::ResampleOnly,
                                            BlockPath::Vocoder, BlockPath::ResampleOnly}));
    EXPECT_NEAR(double(out.size() / 2), seconds * 48000, hop);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const std::vector<float> x = dsp_measure::channel(out, 2, ch);
        auto largest_step = [&](std::size_t from, std::size_t to) {
            double m = 0.0;
            for (std::size_t i = from + 1; i < to; ++i)
                m = std::max(m, double(std::fabs(x[i] - x[i - 1])));
            return m;
        };
        const double steady = largest_step(4800, 19200); // 0.1 to 0.4 s, 300 cents up
        EXPECT_LE(largest_step(1, x.size()), 2.0 * steady) << "channel " << ch;
    }
}

// A seek or a stop in the middle of a change of path forgets the change: what follows is the
// new path's output from the sought time on, whole, with nothing of the old path in it.
TEST(PipelineTest, SeekAndStopForgetAChangeUnderWay) {
    Harness h;
    const double seconds = 2.0;
    make(h, "c.wav", tones(2, seconds), 2, kRate);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "seek");
        set_tuning(h.pb(), 0.0);
        h.load("c.wav");
        for (int i = 0; i < 20; ++i)
            run_block(h.pb());
        set_tuning(h.pb(), 100.0);
        run_block(h.pb());
        ASSERT_TRUE(h.pb().changing);
        double from = 0.5;
        if (stop) {
            stop_track(h.pb());
            h.load("c.wav");
            from = 0.0;
        } else {
            seek_track(h.pb(), 0, 500000000);
        }
        EXPECT_FALSE(h.pb().changing);
        h.drain();
        const auto out = h.play();
        EXPECT_EQ(h.pb().last_path, BlockPath::Vocoder);
        const double hop =
            double(h.pb().vocoder.hops().synthesis) / h.pb().vocoder.resampler().step();
        EXPECT_NEAR(double(out.size() / 2), (seconds - from) * kRate, hop);
    }
}

// The share of the power of `x` above 4 kHz, in dB: a Hann-windowed transform of the whole span.
double high_band_db(std::span<const float> x, double fs) {
    const std::size_t n = x.size();
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < n; ++i)
        in[i] =
            float(x[i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n))));
    fftwf_execute(plan);
    double high = 1e-30, all = 1e-30;
    for (std::size_t k = 1; k <= n / 2; ++k) {
        const double p = double(out[k][0]) * out[k][0] + double(out[k][1]) * out[k][1];
        all += p;
        if (double(k) * fs / double(n) >= 4000.0)
            high += p;
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return 10.0 * std::log10(high / all);
}

// A change of path in the middle of a tone is not heard: no step between samples larger than
// twice the largest of the steady tone, no more high-frequency energy around the change than
// in the steady parts (3 dB of margin), and the whole track still comes out (within one
// hop of the vocoder). The change happens at 1 s of source audio.
TEST(PipelineTest, PathChangesAreSeamless) {
    struct Case {
        std::string name;
        std::uint32_t device_rate;
        double cents_before, speed_before;
        double cents_after, speed_after;
    };
    const double seconds = 2.5;
    for (const auto& c : std::vector<Case>{
             {"vocoder to bypass", 44100, 100.0, 1.0, 0.0, 1.0},
             {"bypass to vocoder", 44100, 0.0, 1.0, 100.0, 1.0},
             {"vocoder to resample-only", 48000, 100.0, 1.0, 0.0, 1.0},
             {"resample-only to vocoder", 48000, 0.0, 1.0, -200.0, 1.0},
             {"slower vocoder to bypass", 44100, 0.0, 0.8, 0.0, 1.0},
             {"bypass to faster vocoder", 44100, 0.0, 1.0, 0.0, 1.25},
         }) {
        SCOPED_TRACE(c.name);
        Harness h(2, c.device_rate);
        make(h, "s.wav", tones(2, seconds), 2, kRate);
        set_tuning(h.pb(), c.cents_before);
        set_speed(h.pb(), c.speed_before);
        h.load("s.wav");
        const BlockPath before = h.pb().last_path;
        std::vector<float> out;
        while (h.pb().track && h.pb().position < std::uint64_t(kRate)) {
            run_block(h.pb());
            const auto got = h.drain();
            out.insert(out.end(), got.begin(), got.end());
        }
        ASSERT_TRUE(h.pb().track);
        const std::uint64_t switched_at = h.pb().position; // source frames before the change
        const std::size_t change = out.size() / 2;         // output frames before the change
        set_tuning(h.pb(), c.cents_after);
        set_speed(h.pb(), c.speed_after);
        const double hop =
            double(h.pb().vocoder.hops().synthesis) / h.pb().vocoder.resampler().step();
        const auto rest = h.play();
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_NE(h.pb().last_path, before);

        // The length: each part of the source at its own speed, at the device's rate.
        const double device_per_source = double(c.device_rate) / kRate;
        const double expected = (double(switched_at) / c.speed_before +
                                 double(seconds * kRate - double(switched_at)) / c.speed_after) *
                                device_per_source;
        EXPECT_NEAR(double(out.size() / 2), expected, hop);

        const std::size_t rate = c.device_rate;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            const std::vector<float> x = dsp_measure::channel(out, 2, ch);
            ASSERT_GT(x.size(), change + rate);
            // Around the change: from 100 ms before it to 200 ms after (the vocoder's first
            // output comes about 50 ms after its first input).
            const std::size_t near_from = change - rate / 10, near_to = change + rate / 5;
            const std::span<const float> all(x);
            const std::span<const float> steady_before =
                all.subspan(rate / 5, near_from - rate / 5);
            const std::span<const float> steady_after =
                all.subspan(near_to, x.size() - near_to - rate / 5);
            auto largest_step = [](std::span<const float> v) {
                double m = 0.0;
                for (std::size_t i = 1; i < v.size(); ++i)
                    m = std::max(m, double(std::fabs(v[i] - v[i - 1])));
                return m;
            };
            const double steady_step =
                std::max(largest_step(steady_before), largest_step(steady_after));
            const auto near = all.subspan(near_from, near_to - near_from);
            EXPECT_LE(largest_step(near), 2.0 * steady_step) << "change at frame " << change;

            // High-frequency energy in windows of 2048 frames, a quarter window apart.
            auto loudest_high = [&](std::span<const float> v) {
                double m = -400.0;
                for (std::size_t at = 0; at + 2048 <= v.size(); at += 512)
                    m = std::max(m, high_band_db(v.subspan(at, 2048), double(rate)));
                return m;
            };
            const double steady_high =
                std::max(loudest_high(steady_before), loudest_high(steady_after));
            EXPECT_LE(loudest_high(near), steady_high + 3.0) << "steady " << steady_high << " dB";
        }
    }
}

TEST(PipelineTest, SeekStartsAtTheRequestedSample) {
    for (const std::string name : {"ramp.wav", "ramp.flac"}) {
        SCOPED_TRACE(name);
        Harness h;
        make(h, name, index_ramp(3 * kRate), 2, kRate,
             name.ends_with(".flac") ? std::vector<std::string>{"-c:a", "flac"}
                                     : std::vector<std::string>{});
        h.load(name);
        h.play(20000); // play a little first
        h.events().clear();
        seek_track(h.pb(), 0, 500000000);
        ASSERT_EQ(h.events().size(), 1u);
        const EngineEvent sought{EngineEvent::Position{EngineTime{0, 500000000}}};
        EXPECT_EQ(h.events()[0], sought);
        EXPECT_EQ(h.pb().position, static_cast<std::uint64_t>(kRate / 2));
        EXPECT_EQ(h.pb().last_reported_seconds, 0.5);
        const auto out = h.play(2 * kRate);
        ASSERT_GE(out.size(), 2u * kRate / 2);
        for (std::size_t f = 0; f < static_cast<std::size_t>(kRate / 2); ++f)
            ASSERT_EQ(frame_index(out, f), kRate / 2 + static_cast<std::int64_t>(f)) << f;
        // The next position report comes 250 ms after the target or later.
        const auto pos = positions(h.events());
        ASSERT_FALSE(pos.empty());
        EXPECT_GE(pos[1], 0.75);
    }
}

TEST(PipelineTest, SeekPastTheEndFailsAndChangesNothing) {
    Harness h;
    make(h, "s.flac", tones(2, 1.0), 2, kRate, {"-c:a", "flac"});
    h.load("s.flac");
    h.pb().playing = true;
    h.play(10000);
    const auto position = h.pb().position;
    h.events().clear();
    seek_track(h.pb(), 30, 0);
    ASSERT_EQ(h.events().size(), 1u);
    EXPECT_TRUE(error_of(h.events()[0]).starts_with("falha de decodificacao: "))
        << error_of(h.events()[0]);
    EXPECT_TRUE(h.pb().track);
    EXPECT_TRUE(h.pb().playing);
    EXPECT_EQ(h.pb().position, position);
}

TEST(PipelineTest, TruncatedFileEndsWithoutAnError) {
    Harness h;
    const fs::path file = make(h, "cut.mp3", tones(2, 6.0), 2, kRate, {"-c:a", "libmp3lame"});
    fs::resize_file(file, fs::file_size(file) / 2 + 3);
    h.load("cut.mp3");
    h.pb().playing = true;
    h.events().clear();
    const auto out = h.play();
    EXPECT_GT(out.size(), 2u * kRate * 2);
    const auto& ev = h.events();
    ASSERT_GE(ev.size(), 2u);
    for (const auto& e : ev)
        EXPECT_FALSE(e.is<EngineEvent::Error>()) << error_of(e);
    EXPECT_TRUE(ev[ev.size() - 2].is<EngineEvent::Ended>());
    EXPECT_TRUE(is_playing_false(ev.back()));
    EXPECT_FALSE(h.pb().playing);
}

// A file that turns into another format halfway (two encodings glued together) fails in the
// middle: Error, Ended and Playing(false), in this order, and the track is gone.
TEST(PipelineTest, CorruptFileEndsWithAnError) {
    Harness h;
    const fs::path a = make(h, "a.mp3", tones(2, 2.0), 2, kRate, {"-c:a", "libmp3lame"});
    const fs::path b = make(h, "b.mp3", tones(1, 2.0, 22050), 1, 22050, {"-c:a", "libmp3lame"});
    testsupport::write_file(h.root() / "glued.mp3",
                            testsupport::read_file(a) + testsupport::read_file(b));
    h.load("glued.mp3");
    h.pb().playing = true;
    h.events().clear();
    h.play();
    const auto& ev = h.events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_TRUE(error_of(ev[ev.size() - 3]).starts_with("falha de decodificacao: "))
        << error_of(ev[ev.size() - 3]);
    EXPECT_TRUE(ev[ev.size() - 2].is<EngineEvent::Ended>());
    EXPECT_TRUE(is_playing_false(ev.back()));
    EXPECT_FALSE(h.pb().track);
    EXPECT_FALSE(h.pb().playing);
}

TEST(PipelineTest, LoadFailuresAreReportedAndLeaveNoTrack) {
    Harness h;
    make(h, "good.wav", tones(2, 0.5), 2, kRate);
    make(h, "x.wma", tones(2, 0.5), 2, kRate, {"-c:a", "wmav2"});
    make(h, "x.opus", tones(2, 0.5), 2, kRate, {"-c:a", "libopus"});
    make(h, "x.aiff", tones(2, 0.5), 2, kRate, {});
    testsupport::write_file(h.root() / "junk.mp3", std::string(5000, '\x01'));
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=1", "-c:v",
                                     "mpeg4", (h.root() / "video.mp4").string()}));
    const std::string outside = "/nowhere/else.mp3";
    struct Case {
        std::string node;
        std::string prefix; // of the error text
    };
    const std::string format = "formato nao reconhecido ou arquivo corrompido: ";
    for (const auto& c : std::vector<Case>{
             {h.node("x.wma"), format},
             {h.node("x.opus"), format},
             {h.node("x.aiff"), format},
             {h.node("junk.mp3"), format},
             {h.node("video.mp4"), "faixa sem trilha de audio utilizavel"},
             {outside, EngineError::vault(FsError::outside_vault(outside).display()).display()},
             {h.node("missing.mp3"), "falha ao abrir no cofre: "},
         }) {
        SCOPED_TRACE(c.node);
        h.load("good.wav");
        h.pb().playing = true;
        const auto position = h.pb().position;
        h.events().clear();
        load_track(h.pb(), c.node);
        ASSERT_EQ(h.events().size(), 1u);
        const std::string text = error_of(h.events()[0]);
        if (c.prefix.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.prefix)) << text;
            EXPECT_GT(text.size(), c.prefix.size()) << text; // the library's or the vault's words
        } else {
            EXPECT_EQ(text, c.prefix);
        }
        EXPECT_FALSE(h.pb().track); // the previous track is gone too
        EXPECT_TRUE(h.pb().playing);
        EXPECT_EQ(h.pb().position, position);
    }
}

// The extension hint comes from the relative path's last "."; content decides either way.
TEST(PipelineTest, NamesWithoutAnExtensionStillLoad) {
    Harness h;
    const fs::path flac = make(h, "t.flac", tones(2, 0.5), 2, kRate, {"-c:a", "flac"});
    fs::create_directories(h.root() / "disc.one");
    fs::copy_file(flac, h.root() / "noext");
    fs::copy_file(flac, h.root() / "dot.");
    fs::copy_file(flac, h.root() / "disc.one" / "track");
    for (const std::string name : {"noext", "dot.", "disc.one/track"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h.load(name).sample_rate, 44100u);
        EXPECT_EQ(h.play(), quantised(tones(2, 0.5)));
    }
}

// With the equaliser on but every gain at 0 dB samples pass untouched, even above 1.0; a real
// boost goes through the equaliser and its clamp.
TEST(PipelineTest, FlatEqualiserPassesSamplesUnclamped) {
    Harness h;
    std::vector<float> loud(2 * 4410);
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = (i % 2 ? -1.5f : 1.5f) * ((i / 2) % 3 == 0);
    const fs::path raw = h.root() / "loud.f32";
    testsupport::write_file(
        raw, std::string(reinterpret_cast<const char*>(loud.data()), loud.size() * 4));
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", raw.string(),
                                     "-c:a", "pcm_f32le", (h.root() / "loud.wav").string()}));
    h.pb().equalizer.set_enabled(true);
    h.load("loud.wav");
    EXPECT_EQ(h.play(), loud);

    h.pb().equalizer.set_band(5, 6.0f);
    h.load("loud.wav");
    const auto shaped = h.play();
    ASSERT_EQ(shaped.size(), loud.size());
    EXPECT_NE(shaped, loud);
    for (float x : shaped)
        ASSERT_LE(std::abs(x), 1.0f);
}

// The whole track comes out on every path: input length / speed frames at the device's rate,
// within one hop, and the end of the track still sounds.
TEST(PipelineTest, TheWholeTrackIsPlayed) {
    struct Case {
        std::uint32_t device_rate;
        double cents;
        double speed;
    };
    const double seconds = 2.0;
    for (const auto& c : std::vector<Case>{{44100, 0.0, 1.0},
                                           {48000, 0.0, 1.0},
                                           {44100, 100.0, 0.25},
                                           {44100, 100.0, 1.0},
                                           {48000, -700.0, 0.5},
                                           {44100, 0.0, 2.0},
                                           {48000, 1200.0, 4.0}}) {
        SCOPED_TRACE(std::to_string(c.device_rate) + " Hz, " + std::to_string(c.cents) +
                     " cents, speed " + std::to_string(c.speed));
        Harness h(2, c.device_rate);
        make(h, "w.wav", tones(2, seconds), 2, kRate);
        set_tuning(h.pb(), c.cents);
        set_speed(h.pb(), c.speed);
        h.load("w.wav");
        const auto out = h.play();
        ASSERT_FALSE(h.pb().track);
        const double expected = seconds * c.device_rate / c.speed;
        const Vocoder& v = h.pb().vocoder;
        const double hop = h.pb().last_path == BlockPath::Vocoder
                               ? double(v.hops().synthesis) / v.resampler().step()
                               : 1.0;
        EXPECT_NEAR(double(out.size() / 2), expected, hop);
        const std::vector<float> left = dsp_measure::channel(out, 2, 0);
        const std::span<const float> all(left);
        const double level = dsp_measure::rms(all.subspan(left.size() / 4, left.size() / 2));
        const double end = dsp_measure::rms(all.last(c.device_rate / 100));
        EXPECT_GT(dsp_measure::db(end / level), -6.5);
    }
}

// Float WAVE files with bad samples: a NaN and an infinity; a sample of 1e20; the largest
// finite sample; two of 3e38; 200 of 1e36. On every path, with and without the equaliser,
// every output sample is finite, and the output differs from that of the clean file only
// near the bad samples, so the channel sounds again right after them. A NaN or an infinity
// becomes a single silent sample, a huge sample one of 16; that rings on in the equaliser's
// filters (its lowest band decays by about 60 dB per 100 ms) until it has decayed below the
// signal. The vocoder's phases carry any change on for good, so there the comparison is of
// the level in 10 ms windows; elsewhere of the samples, to 1e-3.
TEST(PipelineTest, BadSamplesDoNotPoisonTheOutput) {
    Harness h;
    const double seconds = 3.0;
    const std::vector<float> clean = tones(2, seconds);
    struct Bad {
        double at; // seconds
        std::size_t channel;
        float value;
        std::size_t count = 1; // consecutive frames
    };
    auto write_float_wave = [&](const std::string& name, const std::vector<Bad>& bads) {
        std::vector<float> samples = clean;
        for (const Bad& b : bads)
            for (std::size_t i = 0; i < b.count; ++i)
                samples[2 * (static_cast<std::size_t>(b.at * kRate) + i) + b.channel] = b.value;
        const fs::path raw = h.root() / (name + ".f32");
        testsupport::write_file(raw, std::string(reinterpret_cast<const char*>(samples.data()),
                                                 samples.size() * sizeof(float)));
        ASSERT_TRUE(
            testsupport::ffmpeg({"-f", "f32le", "-ar", "44100", "-ac", "2", "-i", raw.string(),
                                 "-c:a", "pcm_f32le", (h.root() / name).string()}));
    };
    constexpr float kMax = std::numeric_limits<float>::max();
    struct File {
        std::string name;
        std::vector<Bad> bads;
    };
    const std::vector<File> files = {
        {"non-finite.wav",
         {{1.0, 0, std::numeric_limits<float>::quiet_NaN()},
          {2.0, 1, std::numeric_limits<float>::infinity()}}},
        {"huge.wav", {{1.0, 0, 1e20f}}},
        {"largest.wav", {{1.0, 0, kMax}, {2.0, 1, -kMax}}},
        {"two-3e38.wav", {{1.0, 0, 3e38f, 2}, {2.0, 1, -3e38f, 2}}},
        {"many-1e36.wav", {{1.0, 0, 1e36f, 200}, {2.0, 1, -1e36f, 200}}},
    };
    write_float_wave("clean.wav", {});
    for (const File& f : files)
        write_float_wave(f.name, f.bads);

    struct Case {
        std::uint32_t device_rate;
        double cents;
        double speed;
        bool eq;
        double reach; // seconds of output after the bad samples that may differ
    };
    for (const auto& c : std::vector<Case>{{44100, 0.0, 1.0, false, 0.0},
                                           {44100, 0.0, 1.0, true, 0.15},
                                           {48000, 0.0, 1.0, false, 0.01},
                                           {48000, 0.0, 1.0, true, 0.15},
                                           {44100, 100.0, 1.25, false, 0.05},
                                           {44100, 100.0, 1.25, true, 0.05},
                                           {48000, 100.0, 1.25, true, 0.05}}) {
        SCOPED_TRACE(std::to_string(c.device_rate) + " Hz, " + std::to_string(c.cents) +
                     " cents, speed " + std::to_string(c.speed) + (c.eq ? ", equaliser" : ""));
        Harness run(2, c.device_rate);
        fs::copy_file(h.root() / "clean.wav", run.root() / "clean.wav");
        for (const File& f : files)
            fs::copy_file(h.root() / f.name, run.root() / f.name);
        set_tuning(run.pb(), c.cents);
        set_speed(run.pb(), c.speed);
        if (c.eq) {
            run.pb().equalizer.set_enabled(true);
            for (std::size_t b = 0; b < kEqBands; ++b)
                run.pb().equalizer.set_band(b, b % 2 ? 3.0f : -3.0f);
        }
        run.load("clean.wav");
        const auto expected = run.play();
        const bool vocoder = run.pb().last_path == BlockPath::Vocoder;
        const double scale = 1.0 / c.speed; // output seconds per source second
        for (const File& f : files) {
            SCOPED_TRACE(f.name);
            run.load(f.name);
            const auto got = run.play();
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(
                std::all_of(got.begin(), got.end(), [](float x) { return std::isfinite(x); }));
            // 10 ms windows of the output that differ, as their distance after the last bad
            // sample before them.
            const std::size_t window = c.device_rate / 100;
            double farthest = 0.0;
            for (std::size_t f0 = 0; f0 + window <= got.size() / 2; f0 += window) {
                const std::span<const float> a(got.data() + 2 * f0, 2 * window);
                const std::span<const float> b(expected.data() + 2 * f0, 2 * window);
                bool differs = false;
                if (vocoder) {
                    differs =
                        !(std::fabs(dsp_measure::db(dsp_measure::rms(a) / dsp_measure::rms(b))) <=
                          0.5);
                } else {
                    for (std::size_t i = 0; i < a.size(); ++i)
                        differs = differs || !(std::fabs(a[i] - b[i]) <= 1e-3f);
                }
                if (!differs)
                    continue;
                const double start = double(f0) / c.device_rate;
                double after = 1e9;
                for (const Bad& bd : f.bads) {
                    const double t = bd.at * scale;
                    const double end = (bd.at + double(bd.count) / kRate) * scale;
                    // A window that starts up to 50 ms before the bad samples holds them or
                    // the frames over them.
                    if (start + 0.05 >= t)
                        after = std::min(after, std::max(0.0, start - end));
                }
                farthest = std::max(farthest, after);
            }
            EXPECT_LE(farthest, c.reach);
        }
    }
}

// A ring that stays full for 5 s makes the block drop the rest of its samples, in whole frames,
// so the channels stay in place when playback goes on.
TEST(PipelineTest, FullRingDropsWholeFramesAfterFiveSeconds) {
    Harness h(2, kRate, 4097); // an odd capacity: the free room is odd at times
    make(h, "f.wav", index_ramp(kRate), 2, kRate);
    h.load("f.wav");
    run_block(h.pb()); // 1024 frames
    run_block(h.pb()); // room 2049: 1024 frames fit
    EXPECT_EQ(h.pb().ring.free_room(), 1u);
    const auto start = std::chrono::steady_clock::now();
    run_block(h.pb()); // no room for a whole frame
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(5));
    EXPECT_LT(waited, std::chrono::seconds(7));
    EXPECT_EQ(h.pb().position, 3u * 1024); // the dropped frames were decoded all the same
    auto held = h.drain();
    ASSERT_EQ(held.size(), 4096u);
    for (std::size_t f = 0; f < 2048; ++f)
        ASSERT_EQ(frame_index(held, f), static_cast<std::int64_t>(f));
    run_block(h.pb());
    const auto next = h.drain();
    ASSERT_EQ(next.size(), 2048u);
    EXPECT_EQ(frame_index(next, 0), 3 * 1024); // left still first: the drop kept whole frames
}

TEST(PipelineTest, StopReleasesTheTrackAndResetsThePosition) {
    Harness h;
    make(h, "s.wav", tones(2, 1.0), 2, kRate);
    h.load("s.wav");
    h.pb().playing = true;
    h.play(30000);
    stop_track(h.pb());
    EXPECT_FALSE(h.pb().track);
    EXPECT_FALSE(h.pb().playing);
    EXPECT_EQ(h.pb().position, 0u);
    EXPECT_EQ(h.pb().last_reported_seconds, 0.0);
}

} // namespace
} // namespace vellamor
