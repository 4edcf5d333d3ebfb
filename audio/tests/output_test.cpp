// The engine through the real output device: cubeb over the PulseAudio null sink that
// scripts/pulse-null-sink starts (ctest fixture `pulse`; its environment names the server).
#include "engine.h"
#include "output.h"
#include "testsupport.h"
#include "vault_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

    int rising = 0;
    double sum_squares = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < second.size(); ++i) {
        if (i > 0 && second[i - 1] < 0.0f && second[i] >= 0.0f)
            ++rising;
        sum_squares += double{second[i]} * second[i];
        peak = std::max(peak, std::abs(second[i]));
    }
    EXPECT_NEAR(rising, 1000, 2) << "frequency in Hz";
    EXPECT_NEAR(std::sqrt(sum_squares / second.size()) * std::sqrt(2.0), 0.25, 0.005);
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
    std::this_thread::sleep_for(1500ms);
    engine->shutdown();
}

// The sink disappears while a track plays: the output layer's error is printed as
// "saida de audio: ...", and the program neither hangs nor aborts (it shuts down normally).
TEST(Output, LosingTheSinkWhilePlayingIsReportedWithoutHangOrAbort) {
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

} // namespace
} // namespace vellamor
