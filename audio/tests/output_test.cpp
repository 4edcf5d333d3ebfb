// The engine through the real output device: cubeb over the PulseAudio null sink that
// scripts/pulse-null-sink starts (ctest fixture `pulse`; its environment names the server).
#include "engine.h"
#include "output.h"
#include "testsupport.h"
#include "vault_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <span>
#include <thread>

// Every allocation the process makes passes through here; those made while a thread is inside
// the output layer's data callback are counted. (Sanitizer builds bring their own allocator.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VELLAMOR_COUNTS_ALLOCATIONS 1
namespace {
std::atomic<long> g_callback_allocations{0};
void note_allocation() {
    if (vellamor::in_output_callback())
        g_callback_allocations.fetch_add(1);
}
} // namespace
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    note_allocation();
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t align, std::size_t size) {
    note_allocation();
    return __libc_memalign(align, size);
}
void* memalign(std::size_t align, std::size_t size) {
    note_allocation();
    return __libc_memalign(align, size);
}
int posix_memalign(void** out, std::size_t align, std::size_t size) {
    note_allocation();
    void* p = __libc_memalign(align, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace vellamor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRate = 48000;

// A vault of one folder holding a stereo 1 kHz tone at amplitude 0.5.
struct ToneVault {
    explicit ToneVault(double seconds) {
        root = fs::canonical(dir.path());
        testsupport::write_wav(root / "tone.wav", testsupport::sine(1000.0, seconds, 2, kRate, 0.5),
                               2, kRate);
        vault =
            std::make_shared<CompositeFs>(CompositeFs::Roots{std::make_shared<DesktopFs>(root)});
        node = (root / "tone.wav").string();
    }
    testsupport::TempDir dir;
    fs::path root;
    std::shared_ptr<CompositeFs> vault;
    std::string node;
};

// Waits for an event of type T, up to `limit`; the events passed over are dropped.
template <class T>
std::optional<T> wait_for(EngineHandle& engine, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = engine.events.try_recv();
        if (!event) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (auto* e = std::get_if<T>(&event->value))
            return *e;
    }
    return std::nullopt;
}

std::vector<std::string> null_sink_module() {
    return {"pactl",      "load-module", "module-null-sink", "sink_name=vellamor_test",
            "rate=48000", "channels=2",  "norewinds=1"};
}

// Interleaved samples of a recording in parec's raw float format.
std::vector<float> as_samples(const std::string& raw) {
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// Channel `ch` of `interleaved` samples of `channels` channels.
std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels,
                              std::size_t ch) {
    std::vector<float> out;
    for (std::size_t i = ch; i < interleaved.size(); i += channels)
        out.push_back(interleaved[i]);
    return out;
}

// The index of the first sample at or after `from` whose magnitude reaches `level`.
std::size_t first_loud(std::span<const float> s, std::size_t from = 0, float level = 0.05f) {
    while (from < s.size() && std::abs(s[from]) < level)
        ++from;
    return from;
}

// The frequency of a steady tone from the median period between rising zero crossings (each
// placed between its two samples), so that a lost or repeated device buffer does not move it.
double median_frequency(std::span<const float> s) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0.0f && s[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + -s[i - 1] / (s[i] - s[i - 1]));
    std::vector<double> periods;
    for (std::size_t i = 1; i < crossings.size(); ++i)
        periods.push_back(crossings[i] - crossings[i - 1]);
    if (periods.size() < 3)
        return 0.0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return kRate / periods[periods.size() / 2];
}

// The amplitude of the `freq` Hz component of `s` (one bin of a DFT over the whole span).
double amplitude_at(std::span<const float> s, double freq) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kRate;
        re += s[i] * std::cos(phase);
        im += s[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(s.size());
}

double rms(std::span<const float> s) {
    double sum = 0.0;
    for (float x : s)
        sum += double{x} * x;
    return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Records `seconds` of a sink's monitor, in the background, as raw f32 in the given channel map.
class Recorder {
public:
    Recorder(std::string monitor, std::size_t channels, std::string channel_map, double seconds)
        : thread_([=, this] {
              std::vector<std::string> argv = {"timeout",
                                               "-s",
                                               "INT",
                                               std::to_string(seconds),
                                               "parec",
                                               "--raw",
                                               "--device=" + monitor,
                                               "--format=float32le",
                                               "--rate=48000",
                                               "--channels=" + std::to_string(channels),
                                               "--latency-msec=20"};
              if (!channel_map.empty())
                  argv.push_back("--channel-map=" + channel_map);
              result_ = testsupport::run_command(argv);
          }) {
        std::this_thread::sleep_for(300ms); // parec connects
    }
    ~Recorder() {
        if (thread_.joinable())
            thread_.join();
    }
    // Waits for the recording to end and answers its samples.
    std::vector<float> samples() {
        thread_.join();
        EXPECT_FALSE(result_.out.empty()) << result_.err;
        return as_samples(result_.out);
    }

private:
    testsupport::CommandResult result_;
    std::thread thread_;
};

TEST(Output, TheDeviceReportsTheNullSinksFormat) {
    auto device = open_output();
    ASSERT_TRUE(device) << device.error().display();
    EXPECT_EQ((*device)->device_format().channels, 2u);
    EXPECT_EQ((*device)->device_format().sample_rate, 48000u);
}

// Plays the tone at volume 0.5 through the engine while parec records the sink's monitor; the
// recording holds a 1 kHz sine of peak 0.25, and the data callback allocated nothing.
TEST(Output, PlaysAToneAtTheCommandedVolume) {
    ToneVault tone(2.0);
    auto device = open_output();
    ASSERT_TRUE(device) << device.error().display();
    auto engine = start_engine(std::move(*device), tone.vault);
    ASSERT_TRUE(engine) << engine.error().display();
    engine->volume->store(0.5f);

    testsupport::CommandResult recording;
    std::thread recorder([&] {
        recording = testsupport::run_command(
            {"timeout", "-s", "INT", "3.5", "parec", "--raw", "--device=vellamor_test.monitor",
             "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"});
    });
    std::this_thread::sleep_for(300ms); // parec connects
#ifdef VELLAMOR_COUNTS_ALLOCATIONS
    const long allocations_before = g_callback_allocations.load();
#endif
    engine->commands.send({EngineCommand::Load{tone.node}});
    engine->commands.send({EngineCommand::Play{}});
    ASSERT_TRUE(wait_for<EngineEvent::Loaded>(*engine, 2000ms));
    ASSERT_TRUE(wait_for<EngineEvent::Ended>(*engine, 5000ms));
    recorder.join();
#ifdef VELLAMOR_COUNTS_ALLOCATIONS
    EXPECT_EQ(g_callback_allocations.load() - allocations_before, 0)
        << "allocations inside the output callback during playback";
#endif
    engine->shutdown();

    ASSERT_FALSE(recording.out.empty()) << recording.err;
    std::vector<float> samples(recording.out.size() / sizeof(float));
    std::memcpy(samples.data(), recording.out.data(), samples.size() * sizeof(float));
    // The left channel, from the first loud sample on.
    std::vector<float> left;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2)
        left.push_back(samples[i]);
    std::size_t start = 0;
    while (start < left.size() && std::abs(left[start]) < 0.05f)
        ++start;
    ASSERT_GT(left.size(), start + kRate + kRate / 5) << "too little of the tone was recorded";
    // One second, a tenth of a second into the tone.
    const std::span<const float> second(left.data() + start + kRate / 10, kRate);

    // The frequency from the median period: a device buffer lost on a busy machine does not
    // move it. The level from the peak, which a lost buffer does not lower either.
    float peak = 0.0f;
    for (float x : second)
        peak = std::max(peak, std::abs(x));
    EXPECT_NEAR(median_frequency(second), 1000.0, 2.0) << "frequency in Hz";
    EXPECT_NEAR(peak, 0.25f, 0.005f);
    // The right channel carries the same tone.
    EXPECT_NEAR(samples[2 * (start + kRate / 10) + 1], samples[2 * (start + kRate / 10)], 1e-6);
}

// The playing side of the test below, run in a child process of its own (libpulse refuses to
// work in a forked copy of a process that used it): plays a long tone, unloads the sink while
// it plays, lets the error arrive and shuts the engine down.
TEST(OutputChild, DISABLED_PlayWhileTheSinkGoesAway) {
    ToneVault tone(20.0);
    auto device = open_output();
    ASSERT_TRUE(device) << device.error().display();
    auto engine = start_engine(std::move(*device), tone.vault);
    ASSERT_TRUE(engine) << engine.error().display();
    engine->commands.send({EngineCommand::Load{tone.node}});
    engine->commands.send({EngineCommand::Play{}});
    ASSERT_TRUE(wait_for<EngineEvent::Position>(*engine, 3000ms));
    std::this_thread::sleep_for(300ms);
    const auto unloaded = testsupport::run_command({"pactl", "unload-module", "module-null-sink"});
    ASSERT_EQ(unloaded.exit_code, 0) << unloaded.err;
    // The loss is reported: an error, then the player stops.
    auto error = wait_for<EngineEvent::Error>(*engine, 3000ms);
    ASSERT_TRUE(error) << "no error after the sink went away";
    EXPECT_TRUE(error->message.starts_with("saida de audio indisponivel: ")) << error->message;
    ASSERT_TRUE(wait_for<EngineEvent::Playing>(*engine, 1000ms));

    // The sink comes back; Play opens the output again and the track is heard on its monitor.
    ASSERT_EQ(testsupport::run_command(null_sink_module()).exit_code, 0);
    ASSERT_EQ(testsupport::run_command({"pactl", "set-default-sink", "vellamor_test"}).exit_code,
              0);
    engine->commands.send({EngineCommand::Play{}});
    auto playing = wait_for<EngineEvent::Playing>(*engine, 3000ms);
    ASSERT_TRUE(playing);
    EXPECT_TRUE(playing->playing);
    Recorder recorder("vellamor_test.monitor", 2, "", 1.0);
    const std::vector<float> heard = recorder.samples();
    EXPECT_GT(rms(heard), 0.1) << "nothing on the monitor after Play";
    engine->shutdown();
}

// The sink disappears while a track plays: the output layer's error is printed as
// "saida de audio: ...", the engine reports it (an error, then the player stops), and once the
// sink is back, Play plays again; the program neither hangs nor aborts.
TEST(Output, LosingTheSinkWhilePlayingIsReportedAndPlayOpensItAgain) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto child = testsupport::run_command(
        {"timeout", "--kill-after=5", "30", self, "--gtest_also_run_disabled_tests",
         "--gtest_filter=OutputChild.DISABLED_PlayWhileTheSinkGoesAway"});
    // Put the sink back for whatever runs next.
    testsupport::run_command(null_sink_module());
    testsupport::run_command({"pactl", "set-default-sink", "vellamor_test"});

    ASSERT_NE(child.exit_code, 124) << "the program hung\n" << child.out << child.err;
    ASSERT_NE(child.exit_code, 134) << "the program aborted\n" << child.out << child.err;
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    EXPECT_NE(child.err.find("saida de audio: "), std::string::npos) << child.err;
}

// A null sink loaded beside the fixture's and made the default while it lives; on release it
// is unloaded and the fixture's sink is the default again, so the tests after it play there.
class ExtraSink {
public:
    ExtraSink(const std::string& name, std::size_t channels, const std::string& map) {
        const auto loaded = testsupport::run_command(
            {"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=48000",
             "channels=" + std::to_string(channels), "channel_map=" + map, "norewinds=1"});
        EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
        module_ = loaded.out;
        while (!module_.empty() && std::isspace(static_cast<unsigned char>(module_.back())))
            module_.pop_back();
        testsupport::run_command({"pactl", "set-default-sink", name});
    }
    ~ExtraSink() {
        testsupport::run_command({"pactl", "set-default-sink", "vellamor_test"});
        if (!module_.empty())
            testsupport::run_command({"pactl", "unload-module", module_});
    }
    ExtraSink(const ExtraSink&) = delete;
    ExtraSink& operator=(const ExtraSink&) = delete;

private:
    std::string module_;
};

// "aux0,aux1,..." for `count` auxiliary channels, after `before`.
std::string with_aux(std::string before, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        before += ",aux" + std::to_string(i);
    return before;
}

// Each sink gets the stream in its own speaker order, whatever the order of its channel map: the
// monitor is recorded with the sink's map, and each source channel's tone is found on the
// speakers of its position, at the level of the standard downmix where the sink lacks it, and
// nowhere else. A sink of more than 8 channels gets a stereo stream on its front pair.
TEST(Output, ChannelsReachTheirOwnSpeakers) {
    struct Part {
        std::size_t source; // the source channel
        double gain;        // its level on this speaker
    };
    using Heard = std::vector<std::vector<Part>>; // per sink channel
    struct Case {
        std::size_t channels;
        std::string map;    // the sink's channel map
        std::size_t source; // the file's channel count
        std::uint32_t mask; // the file's channel mask, 0 for a plain PCM file
        std::size_t stream; // the stream's channel count
        Heard heard;
    };
    constexpr double kHalf = 0.70710678; // -3 dB
    const std::vector<Case> cases = {
        {2, "front-left,front-right", 2, 0, 2, {{{0, 1}}, {{1, 1}}}},
        {4, "front-left,front-right,rear-left,rear-right", 2, 0, 4, {{{0, 1}}, {{1, 1}}, {}, {}}},
        {6,
         "front-left,front-right,front-center,lfe,rear-left,rear-right",
         2,
         0,
         6,
         {{{0, 1}}, {{1, 1}}, {}, {}, {}, {}}},
        {6,
         "front-left,front-right,front-center,lfe,rear-left,rear-right",
         6,
         0,
         6,
         {{{0, 1}}, {{1, 1}}, {{2, 1}}, {{3, 1}}, {{4, 1}}, {{5, 1}}}},
        // PulseAudio's own 5.1 and 7.1 orders, which differ from the stream's.
        {6,
         "front-left,front-right,rear-left,rear-right,front-center,lfe",
         6,
         0,
         6,
         {{{0, 1}}, {{1, 1}}, {{4, 1}}, {{5, 1}}, {{2, 1}}, {{3, 1}}}},
        {8,
         "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right",
         2,
         0,
         8,
         {{{0, 1}}, {{1, 1}}, {}, {}, {}, {}, {}, {}}},
        // More channels than any layout: stereo on the front pair, the engine running.
        {10, with_aux("front-left,front-right", 8), 2, 0, 2, Heard{{{0, 1}}, {{1, 1}}}},
        {16, with_aux("front-left,front-right", 14), 2, 0, 2, Heard{{{0, 1}}, {{1, 1}}}},
        // A 5.1 file on a quad sink: centre into the front pair, no LFE, rears on the rears.
        {4,
         "front-left,front-right,rear-left,rear-right",
         6,
         0x3F,
         4,
         {{{0, 1}, {2, kHalf}}, {{1, 1}, {2, kHalf}}, {{4, 1}}, {{5, 1}}}},
        // A quad file on a 5.1 sink: its rears on the rears, centre and LFE silent.
        {6,
         "front-left,front-right,front-center,lfe,rear-left,rear-right",
         4,
         0,
         6,
         {{{0, 1}}, {{1, 1}}, {}, {}, {{2, 1}}, {{3, 1}}}},
    };
    const std::array<double, 6> tones = {300.0, 500.0, 700.0, 900.0, 1100.0, 1300.0};
    constexpr double kAmplitude = 0.3;
    constexpr double kSeconds = 1.5;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.map + " playing " + std::to_string(c.source) + " channels");
        testsupport::TempDir dir;
        const fs::path root = fs::canonical(dir.path());
        const auto frames = static_cast<std::size_t>(kSeconds * kRate);
        std::vector<float> samples(frames * c.source);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t ch = 0; ch < c.source; ++ch)
                samples[i * c.source + ch] =
                    static_cast<float>(kAmplitude * std::sin(2.0 * std::numbers::pi * tones[ch] *
                                                             static_cast<double>(i) / kRate));
        testsupport::write_wav(root / "tones.wav", samples, static_cast<int>(c.source), kRate,
                               c.mask);
        auto vault =
            std::make_shared<CompositeFs>(CompositeFs::Roots{std::make_shared<DesktopFs>(root)});

        const std::string sink = "vellamor_n" + std::to_string(c.channels);
        std::vector<float> recorded;
        {
            ExtraSink extra(sink, c.channels, c.map);
            auto device = open_output();
            ASSERT_TRUE(device) << device.error().display();
            EXPECT_EQ((*device)->device_format().channels, c.stream);
            auto engine = start_engine(std::move(*device), vault);
            ASSERT_TRUE(engine) << engine.error().display();
            engine->volume->store(1.0f);
            Recorder recorder(sink + ".monitor", c.channels, c.map, kSeconds + 1.2);
            engine->commands.send({EngineCommand::Load{(root / "tones.wav").string()}});
            engine->commands.send({EngineCommand::Play{}});
            EXPECT_TRUE(wait_for<EngineEvent::Ended>(*engine, 5000ms));
            recorded = recorder.samples();
        }

        // Half a second of the tones, from a tenth of a second after the first loud sample.
        std::size_t start = recorded.size() / c.channels;
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            const std::vector<float> one = channel_of(recorded, c.channels, ch);
            start = std::min(start, first_loud(one, 0, 0.1f));
        }
        ASSERT_LT(start + kRate * 6 / 10, recorded.size() / c.channels) << "no tone recorded";
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            const std::vector<float> one = channel_of(recorded, c.channels, ch);
            const std::span<const float> part(one.data() + start + kRate / 10, kRate / 2);
            const std::vector<Part> expected =
                ch < c.heard.size() ? c.heard[ch] : std::vector<Part>{};
            for (std::size_t t = 0; t < c.source; ++t) {
                const double a = amplitude_at(part, tones[t]);
                const auto it = std::find_if(expected.begin(), expected.end(),
                                             [&](const Part& p) { return p.source == t; });
                if (it != expected.end()) {
                    EXPECT_NEAR(a, kAmplitude * it->gain, 0.05)
                        << "speaker " << ch << " plays source channel " << t << " at " << a;
                } else {
                    EXPECT_LT(a, 0.01) << "speaker " << ch << " carries source channel " << t;
                }
            }
            if (expected.empty()) {
                EXPECT_LT(rms(part), 0.005) << "speaker " << ch << " should be silent";
            }
        }
    }
}

// Pause falls silent at once and Play resumes where it paused; a seek is heard at once. The
// recording's own clock is compared with the moments the commands were sent: the time from
// Play to the seek (and to the pause, and from the pause to Play) is what the monitor holds
// between the first sample, the change of tone and the silence, within 50 ms. The ring holds
// 600 ms, which would all play first if these did not take effect at the next device buffer.
TEST(Output, PauseAndSeekAreHeardAtOnce) {
    testsupport::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    // 1 kHz for five seconds, then 2 kHz.
    std::vector<float> samples = testsupport::sine(1000.0, 5.0, 2, kRate, 0.5);
    const std::vector<float> high = testsupport::sine(2000.0, 5.0, 2, kRate, 0.5);
    samples.insert(samples.end(), high.begin(), high.end());
    testsupport::write_wav(root / "two.wav", samples, 2, kRate);
    auto vault =
        std::make_shared<CompositeFs>(CompositeFs::Roots{std::make_shared<DesktopFs>(root)});
    auto device = open_output();
    ASSERT_TRUE(device) << device.error().display();
    auto engine = start_engine(std::move(*device), vault);
    ASSERT_TRUE(engine) << engine.error().display();
    engine->commands.send({EngineCommand::Load{(root / "two.wav").string()}});
    ASSERT_TRUE(wait_for<EngineEvent::Loaded>(*engine, 2000ms));

    Recorder recorder("vellamor_test.monitor", 2, "", 3.2);
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const auto played = Clock::now();
    engine->commands.send({EngineCommand::Play{}});
    std::this_thread::sleep_for(700ms);
    const auto sought = Clock::now();
    engine->commands.send({EngineCommand::Seek{{5, 0}}});
    std::this_thread::sleep_for(700ms);
    const auto paused = Clock::now();
    engine->commands.send({EngineCommand::Pause{}});
    std::this_thread::sleep_for(500ms);
    const auto resumed = Clock::now();
    engine->commands.send({EngineCommand::Play{}});
    const std::vector<float> recorded = recorder.samples();
    engine->shutdown();

    const std::vector<float> left = channel_of(recorded, 2, 0);
    const std::span<const float> s(left);
    const std::size_t start = first_loud(s);
    ASSERT_LT(start, s.size()) << "nothing was recorded";
    // The change of tone: the first 2 kHz half period (24 samples between crossings, 1 kHz 48).
    std::size_t change = s.size();
    std::size_t last_crossing = start;
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            if (i - last_crossing < 36 && i - last_crossing > 12) {
                change = last_crossing;
                break;
            }
            last_crossing = i;
        }
    }
    ASSERT_LT(change, s.size()) << "the seek was never heard";

    // Judged by how much of each tone was heard, not by where it lies on the clock: a buffer the
    // server drops on a busy machine, or an underrun while the engine waits for a core, only
    // takes sound away, while the old samples that these commands must skip would add up to
    // 600 ms of it. A 1 ms block holds a whole period of either tone.
    constexpr std::size_t kBlock = kRate / 1000;
    const auto block_peak = [&](std::size_t b) {
        float peak = 0.0f;
        for (std::size_t i = b; i < b + kBlock; ++i)
            peak = std::max(peak, std::abs(s[i]));
        return peak;
    };
    const auto sounding_seconds = [&](std::size_t from, std::size_t to) {
        std::size_t blocks = 0;
        for (std::size_t b = from; b + kBlock <= to; b += kBlock)
            blocks += block_peak(b) > 0.05f ? 1 : 0;
        return static_cast<double>(blocks) / 1000.0;
    };
    // The pause: the longest silent stretch after the change (an underrun is far shorter).
    std::size_t silence = s.size();
    std::size_t silence_end = s.size();
    for (std::size_t b = change, run_start = 0, run = 0, longest = 0; b + kBlock <= s.size();
         b += kBlock) {
        if (block_peak(b) >= 0.01f) {
            run = 0;
            continue;
        }
        if (run++ == 0)
            run_start = b;
        if (run > longest) {
            longest = run;
            silence = run_start;
            silence_end = b + kBlock;
        }
    }
    ASSERT_LT(silence_end, s.size()) << "the pause was never heard, or play after it";
    ASSERT_GT(silence_end - silence, kRate / 5) << "the pause was never heard";
    const std::size_t resumption = silence_end;

    const auto at = [&](std::size_t i) { return static_cast<double>(i) / kRate; };
    EXPECT_LT(sounding_seconds(start, change), seconds_since(played, sought) + 0.05)
        << "the old tone went on after the seek (s)";
    EXPECT_LT(sounding_seconds(change, silence), seconds_since(sought, paused) + 0.05)
        << "the tone went on after the pause (s)";
    EXPECT_LT(at(silence_end) - at(silence), seconds_since(paused, resumed) + 0.05)
        << "play after the pause came late (s)";
    // Play goes on with the tone it paused in.
    const std::size_t after = std::min(resumption + kRate / 50, s.size());
    EXPECT_NEAR(
        median_frequency(s.subspan(after, std::min<std::size_t>(kRate / 10, s.size() - after))),
        2000.0, 20.0);
}

// Without a sound server, or with a server that has no sink, there is no output device.
TEST(Output, NoServerOrNoSinkIsNoDevice) {
    const std::string no_device = "saida de audio indisponivel: nenhum dispositivo de saida";
    {
        const char* server = std::getenv("PULSE_SERVER");
        const std::string saved = server ? server : "";
        setenv("PULSE_SERVER", "unix:/nonexistent/vellamor/native", 1);
        auto device = open_output();
        if (server)
            setenv("PULSE_SERVER", saved.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
        ASSERT_FALSE(device) << "a device without a server";
        EXPECT_EQ(device.error().display(), no_device) << "no server";
    }
    {
        ASSERT_EQ(
            testsupport::run_command({"pactl", "unload-module", "module-null-sink"}).exit_code, 0);
        auto device = open_output();
        testsupport::run_command(null_sink_module());
        testsupport::run_command({"pactl", "set-default-sink", "vellamor_test"});
        ASSERT_FALSE(device) << "a device without a sink";
        EXPECT_EQ(device.error().display(), no_device) << "no sink";
    }
}

} // namespace
} // namespace vellamor
