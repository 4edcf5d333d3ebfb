// The engine thread through a fake output device whose ring the test drains on demand, over a
// real vault of generated files.
#include "engine.h"
#include "testsupport.h"
#include "vault_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

namespace vellamor {

void PrintTo(const EngineEvent& event, std::ostream* os) {
    struct Printer {
        std::ostream& os;
        void operator()(const EngineEvent::Loaded& e) {
            os << "Loaded(" << e.channels << " ch, " << e.sample_rate << " Hz, ";
            if (e.duration) {
                os << e.duration->as_seconds() << " s)";
            } else {
                os << "no duration)";
            }
        }
        void operator()(const EngineEvent::Playing& e) { os << "Playing(" << e.playing << ")"; }
        void operator()(const EngineEvent::Position& e) {
            os << "Position(" << e.position.as_seconds() << ")";
        }
        void operator()(const EngineEvent::Tuning& e) { os << "Tuning(" << e.cents << ")"; }
        void operator()(const EngineEvent::Speed& e) { os << "Speed(" << e.factor << ")"; }
        void operator()(const EngineEvent::Eq& e) {
            os << "Eq(" << e.enabled << ", preamp " << e.preamp_db << ", gains";
            for (float g : e.gains_db)
                os << " " << g;
            os << ")";
        }
        void operator()(const EngineEvent::Ended&) { os << "Ended"; }
        void operator()(const EngineEvent::Error& e) { os << "Error(" << e.message << ")"; }
    };
    std::visit(Printer{*os}, event.value);
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;

// What the fake device shares with the test: the stream's ends, and whether the device is gone.
struct FakeStream {
    std::mutex mutex;
    std::optional<SampleConsumer> consumer;
    std::shared_ptr<VolumeCell> volume;
    std::atomic<bool> released{false};
    std::atomic<bool> failed{false};     // the stream has stopped on an error
    std::atomic<bool> device_back{true}; // a restart finds a device
    std::atomic<int> restarts{0};        // successful restarts

    // Takes up to `limit` of the samples the ring holds now, as a device buffer would: after
    // honouring a discard mark, and nothing while the ring is paused.
    std::vector<float> drain(std::size_t limit = SIZE_MAX) {
        std::lock_guard lock(mutex);
        std::vector<float> out;
        if (!consumer)
            return out;
        consumer->honour_discard();
        if (consumer->paused())
            return out;
        while (out.size() < limit) {
            const std::optional<float> s = consumer->pop();
            if (!s)
                break;
            out.push_back(*s);
        }
        return out;
    }
};

class FakeDevice final : public OutputDevice {
public:
    FakeDevice(std::shared_ptr<FakeStream> stream, DeviceFormat format, bool fail = false)
        : stream_(std::move(stream)), format_(format), fail_(fail) {}
    ~FakeDevice() override { stream_->released = true; }

    DeviceFormat device_format() const override { return format_; }

    std::expected<void, EngineError> start_stream(SampleConsumer consumer,
                                                  std::shared_ptr<VolumeCell> volume) override {
        if (fail_)
            return std::unexpected(EngineError::output("o dispositivo recusou"));
        std::lock_guard lock(stream_->mutex);
        stream_->consumer.emplace(std::move(consumer));
        stream_->volume = std::move(volume);
        return {};
    }

    bool stream_failed() const override { return stream_->failed.load(); }

    std::expected<void, EngineError> restart_stream() override {
        if (!stream_->device_back.load())
            return std::unexpected(EngineError::output("nenhum dispositivo de saida"));
        stream_->failed = false;
        ++stream_->restarts;
        return {};
    }

private:
    std::shared_ptr<FakeStream> stream_;
    DeviceFormat format_;
    bool fail_;
};

// A vault over a temporary folder with generated files.
struct Library {
    Library() {
        root = fs::canonical(dir.path());
        vault =
            std::make_shared<CompositeFs>(CompositeFs::Roots{std::make_shared<DesktopFs>(root)});
    }
    std::string wav(const std::string& name, double seconds, int channels = 2) {
        testsupport::write_wav(root / name, testsupport::sine(440.0, seconds, channels, kRate, 0.5),
                               channels, kRate);
        return (root / name).string();
    }
    // A stereo ramp from 0 to 0.9 over `seconds`: a sample's value tells its time.
    std::string ramp(const std::string& name, double seconds) {
        const auto frames = static_cast<std::size_t>(seconds * kRate);
        std::vector<float> samples(frames * 2);
        for (std::size_t i = 0; i < frames; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                static_cast<float>(0.9 * static_cast<double>(i) / static_cast<double>(frames));
        testsupport::write_wav(root / name, samples, 2, kRate);
        return (root / name).string();
    }
    std::string level(const std::string& name, double seconds, float value) {
        const auto frames = static_cast<std::size_t>(seconds * kRate);
        testsupport::write_wav(root / name, std::vector<float>(frames * 2, value), 2, kRate);
        return (root / name).string();
    }
    std::string file(const std::string& name, std::string_view bytes) {
        testsupport::write_file(root / name, bytes);
        return (root / name).string();
    }
    testsupport::TempDir dir;
    fs::path root;
    std::shared_ptr<CompositeFs> vault;
};

EngineCommand cmd(auto c) {
    return EngineCommand{std::move(c)};
}
EngineEvent ev(auto e) {
    return EngineEvent{std::move(e)};
}

EngineEvent eq(bool enabled, float preamp, std::array<float, 10> gains = {}) {
    return ev(EngineEvent::Eq{enabled, preamp, gains});
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto handle = start_engine(std::make_unique<FakeDevice>(stream, DeviceFormat{2, kRate}),
                                   library.vault);
        ASSERT_TRUE(handle) << handle.error().display();
        engine.emplace(std::move(*handle));
    }

    // Collects events until `count` of them other than block positions (Position events not
    // answering a Seek) have arrived, then for a short while more, so that an unexpected extra
    // event shows. When `drain` is set the ring is drained all along, at about 2.5 times the
    // device's pace (480 samples every 2 ms), so that a step sees the track play on.
    std::vector<EngineEvent> collect(std::size_t count, bool drain, bool seek_answer,
                                     std::chrono::milliseconds limit = 8000ms,
                                     bool want_position = false) {
        std::vector<EngineEvent> events;
        std::size_t counted = 0;
        auto deadline = Clock::now() + limit;
        bool settling = false;
        bool positioned = false;
        while (Clock::now() < deadline) {
            if (drain)
                stream->drain(480);
            if (!settling && counted >= count && (positioned || !want_position)) {
                settling = true;
                deadline = Clock::now() + 150ms;
            }
            auto event = engine->events.recv_until(Clock::now() + 2ms);
            if (!event)
                continue;
            const bool position = event->is<EngineEvent::Position>();
            if (!position || (seek_answer && counted == 0))
                ++counted;
            else
                positioned = true;
            events.push_back(std::move(*event));
        }
        return events;
    }

    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
    Library library;
    std::optional<EngineHandle> engine;
};

// Events equal, except that an expected error text only has to begin the actual one (the
// decoding library's own words follow it).
bool same_event(const EngineEvent& expected, const EngineEvent& actual) {
    if (auto* e = std::get_if<EngineEvent::Error>(&expected.value)) {
        auto* a = std::get_if<EngineEvent::Error>(&actual.value);
        return a && a->message.starts_with(e->message);
    }
    return expected == actual;
}

// The command table: each step sends its commands and expects exactly its events, in order.
// Position events that blocks send while playing are allowed anywhere (the `progress` steps
// require at least one); a Seek's own Position answer is expected like any other event.
TEST_F(EngineTest, EveryCommandIsAnsweredAsTheTableSays) {
    const std::string tone = library.wav("tone.wav", 3.0);
    const std::string other = library.wav("other.wav", 2.0, 1);
    const std::string missing = (library.root / "nada.wav").string();
    const std::string garbage = library.file("lixo.mp3", std::string(4000, '\x5a'));
    const std::string vault_error =
        EngineError::vault(FsError::not_found(missing).display()).display();
    const std::string outside = "/fora/da/biblioteca.wav";

    std::array<float, 10> band3{};
    band3[3] = 6.0f;
    std::array<float, 10> band3_band2{};
    band3_band2[3] = 6.0f;
    band3_band2[2] = 12.0f;

    struct Step {
        const char* what;
        std::vector<EngineCommand> commands;
        std::vector<EngineEvent> events;
        bool drain = false;    // drain the ring while waiting
        bool progress = false; // blocks must report a position
    };
    const std::vector<Step> steps = {
        {"play without a track", {cmd(EngineCommand::Play{})}, {}},
        {"toggle without a track", {cmd(EngineCommand::Toggle{})}, {}},
        {"seek without a track", {cmd(EngineCommand::Seek{{1, 0}})}, {}},
        {"pause without a track", {cmd(EngineCommand::Pause{})}, {ev(EngineEvent::Playing{false})}},
        {"stop without a track", {cmd(EngineCommand::Stop{})}, {ev(EngineEvent::Playing{false})}},
        {"volume never reaches the engine", {cmd(EngineCommand::Volume{0.3f})}, {}},
        {"cents are not clamped",
         {cmd(EngineCommand::Tuning{5000.0})},
         {ev(EngineEvent::Tuning{5000.0})}},
        {"speed clamped above", {cmd(EngineCommand::Speed{10.0})}, {ev(EngineEvent::Speed{4.0})}},
        {"speed clamped below", {cmd(EngineCommand::Speed{0.1})}, {ev(EngineEvent::Speed{0.25})}},
        {"tuning and speed back",
         {cmd(EngineCommand::Tuning{0.0}), cmd(EngineCommand::Speed{1.0})},
         {ev(EngineEvent::Tuning{0.0}), ev(EngineEvent::Speed{1.0})}},
        {"equaliser on", {cmd(EngineCommand::EqEnabled{true})}, {eq(true, 0.0f)}},
        {"one band", {cmd(EngineCommand::EqBand{3, 6.0f})}, {eq(true, 0.0f, band3)}},
        {"band 10 changes nothing",
         {cmd(EngineCommand::EqBand{10, 5.0f})},
         {eq(true, 0.0f, band3)}},
        {"band gain clamped",
         {cmd(EngineCommand::EqBand{2, 20.0f})},
         {eq(true, 0.0f, band3_band2)}},
        {"preamp clamped", {cmd(EngineCommand::EqPreamp{-20.0f})}, {eq(true, -12.0f, band3_band2)}},
        {"flat keeps the flag", {cmd(EngineCommand::EqFlat{})}, {eq(true, 0.0f)}},
        {"equaliser off", {cmd(EngineCommand::EqEnabled{false})}, {eq(false, 0.0f)}},

        {"load leaves the flag",
         {cmd(EngineCommand::Load{tone})},
         {ev(EngineEvent::Loaded{2, kRate, EngineTime{3, 0}})}},
        {"seek while paused answers the requested time",
         {cmd(EngineCommand::Seek{{0, 500'000'000}})},
         {ev(EngineEvent::Position{{0, 500'000'000}})}},
        {"toggle plays", {cmd(EngineCommand::Toggle{})}, {ev(EngineEvent::Playing{true})}},
        {"toggle pauses", {cmd(EngineCommand::Toggle{})}, {ev(EngineEvent::Playing{false})}},
        {"stop releases the track",
         {cmd(EngineCommand::Stop{})},
         {ev(EngineEvent::Playing{false})}},
        {"play after stop: no track", {cmd(EngineCommand::Play{})}, {}},

        {"a missing node",
         {cmd(EngineCommand::Load{missing})},
         {ev(EngineEvent::Error{vault_error})}},
        {"a node outside the vault",
         {cmd(EngineCommand::Load{outside})},
         {ev(EngineEvent::Error{"falha ao abrir no cofre: fora do cofre: "})}},
        {"a file no demuxer takes",
         {cmd(EngineCommand::Load{garbage})},
         {ev(EngineEvent::Error{"formato nao reconhecido ou arquivo corrompido: "})}},

        {"load and play",
         {cmd(EngineCommand::Load{tone}), cmd(EngineCommand::Play{})},
         {ev(EngineEvent::Loaded{2, kRate, EngineTime{3, 0}}), ev(EngineEvent::Playing{true})},
         true,
         true},
        {"a load while playing keeps playing",
         {cmd(EngineCommand::Load{other})},
         {ev(EngineEvent::Loaded{1, kRate, EngineTime{2, 0}})},
         true,
         true},
        {"a failed load while playing leaves no track",
         {cmd(EngineCommand::Load{missing}), cmd(EngineCommand::Play{})},
         {ev(EngineEvent::Error{vault_error})},
         true},
        {"the next load plays without Play",
         {cmd(EngineCommand::Load{tone})},
         {ev(EngineEvent::Loaded{2, kRate, EngineTime{3, 0}})},
         true,
         true},
        {"commands queued while playing are all answered in order",
         {cmd(EngineCommand::Tuning{100.0}), cmd(EngineCommand::Speed{1.5}),
          cmd(EngineCommand::EqPreamp{3.0f}), cmd(EngineCommand::Pause{})},
         {ev(EngineEvent::Tuning{100.0}), ev(EngineEvent::Speed{1.5}), eq(false, 3.0f),
          ev(EngineEvent::Playing{false})}},
        {"the end of the track",
         {cmd(EngineCommand::Tuning{0.0}), cmd(EngineCommand::Speed{1.0}),
          cmd(EngineCommand::Play{})},
         {ev(EngineEvent::Tuning{0.0}), ev(EngineEvent::Speed{1.0}), ev(EngineEvent::Playing{true}),
          ev(EngineEvent::Ended{}), ev(EngineEvent::Playing{false})},
         true},
        {"no track after the end", {cmd(EngineCommand::Toggle{})}, {}},
    };

    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const EngineCommand& c : step.commands)
            ASSERT_TRUE(engine->commands.send(c));
        const bool seek = step.commands.size() == 1 && step.commands[0].is<EngineCommand::Seek>();
        // A step that must see a block's position waits for it: the ring's 600 ms are drained
        // before the first is heard.
        std::vector<EngineEvent> events =
            collect(step.events.size(), step.drain, seek, 8000ms, step.progress);

        std::vector<EngineEvent> answers;
        bool reported_position = false;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const bool block_position =
                events[i].is<EngineEvent::Position>() && !(seek && answers.empty());
            if (block_position) {
                reported_position = true;
            } else {
                answers.push_back(events[i]);
            }
        }
        ASSERT_EQ(answers.size(), step.events.size()) << ::testing::PrintToString(events);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            EXPECT_TRUE(same_event(step.events[i], answers[i]))
                << "expected " << ::testing::PrintToString(step.events[i]) << ", got "
                << ::testing::PrintToString(answers[i]);
        }
        if (step.progress) {
            EXPECT_TRUE(reported_position) << "no block ran";
        }
    }
}

// Block positions follow the audio handed to the device every 250 ms, from 0 after a load and
// from the target after a seek. The ring is drained at a steady pace, as a device would.
TEST_F(EngineTest, PositionsAdvanceByAQuarterSecondFromTheLoadOrTheSeek) {
    const std::string tone = library.wav("tone.wav", 3.0);
    engine->commands.send(cmd(EngineCommand::Load{tone}));
    engine->commands.send(cmd(EngineCommand::Seek{{1, 0}}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    std::vector<double> positions;
    bool ended = false;
    const auto deadline = Clock::now() + 10s;
    while (!ended && Clock::now() < deadline) {
        stream->drain(480);
        auto event = engine->events.recv_until(Clock::now() + 2ms);
        if (!event)
            continue;
        if (auto* p = std::get_if<EngineEvent::Position>(&event->value))
            positions.push_back(p->position.as_seconds());
        ended = event->is<EngineEvent::Ended>();
    }
    ASSERT_TRUE(ended);
    ASSERT_GE(positions.size(), 5u) << ::testing::PrintToString(positions);
    EXPECT_DOUBLE_EQ(positions[0], 1.0); // the seek's answer
    // The end of the stream reports the track's end, which the ring's last 600 ms lead to.
    EXPECT_DOUBLE_EQ(positions.back(), 3.0);
    positions.pop_back();
    for (std::size_t i = 1; i < positions.size(); ++i) {
        EXPECT_GE(positions[i] - positions[i - 1], 0.25 - 1e-9);
        EXPECT_LT(positions[i] - positions[i - 1], 0.35) << "a report was skipped";
    }
    EXPECT_GE(positions.back(), 3.0 - 0.6 - 0.35);
}

// A reported position is what the device has taken, not what was decoded: with the ring full
// and nothing drained no block position comes; while half a second is drained, positions come
// and none is ahead of what was taken (by more than a packet).
TEST_F(EngineTest, PositionsCountWhatTheDeviceHasTaken) {
    const std::string tone = library.wav("tone.wav", 3.0);
    engine->commands.send(cmd(EngineCommand::Load{tone}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    std::vector<double> positions;
    auto watch = [&](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            if (auto event = engine->events.recv_until(Clock::now() + 5ms))
                if (auto* p = std::get_if<EngineEvent::Position>(&event->value))
                    positions.push_back(p->position.as_seconds());
        }
    };
    watch(400ms); // the ring fills with 600 ms of the track
    EXPECT_TRUE(positions.empty()) << ::testing::PrintToString(positions);
    const std::size_t half_second = kRate / 2 * 2;
    std::size_t taken = 0;
    while (taken < half_second) {
        taken += stream->drain(half_second - taken).size();
        std::this_thread::sleep_for(1ms);
    }
    watch(400ms);
    ASSERT_FALSE(positions.empty());
    for (double p : positions)
        EXPECT_LE(p, 0.5 + 0.05) << ::testing::PrintToString(positions);
}

// The file's samples reach the ring unchanged on the bypass path (source and device at the same
// rate and channel count, no tuning), and the position keeps counting past the ring's capacity.
TEST_F(EngineTest, TheFilesSamplesReachTheRing) {
    const std::vector<float> source = testsupport::sine(1000.0, 1.5, 2, kRate, 0.5);
    testsupport::write_wav(library.root / "ramp.wav", source, 2, kRate);
    engine->commands.send(cmd(EngineCommand::Load{(library.root / "ramp.wav").string()}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    std::vector<float> played;
    bool ended = false;
    const auto deadline = Clock::now() + 10s;
    while (!ended && Clock::now() < deadline) {
        const std::vector<float> got = stream->drain();
        played.insert(played.end(), got.begin(), got.end());
        auto event = engine->events.recv_until(Clock::now() + 2ms);
        ended = event && event->is<EngineEvent::Ended>();
    }
    ASSERT_TRUE(ended);
    const std::vector<float> rest = stream->drain();
    played.insert(played.end(), rest.begin(), rest.end());
    ASSERT_EQ(played.size(), source.size());
    // The WAV holds 16-bit samples: each played sample is the source's, quantised.
    for (std::size_t i = 0; i < source.size(); ++i)
        ASSERT_NEAR(played[i], source[i], 1.0 / 32768 + 1e-7) << "sample " << i;
}

// Waits for an event of type T (the others are dropped); false after `limit`.
template <class T>
bool await(EngineHandle& engine, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto event = engine.events.recv_until(Clock::now() + 5ms);
        if (event && event->is<T>())
            return true;
    }
    return false;
}

// The ring holds up to 600 ms, but Seek, Pause, Load and Stop take effect at the device's next
// buffer: what the device takes after each command's answer is the new audio (or nothing),
// never the old samples still in the ring. The ring is full before each command.
TEST_F(EngineTest, CommandsTakeEffectAtTheNextDeviceBuffer) {
    const std::string ramp = library.ramp("ramp.wav", 3.0);
    const std::string level = library.level("level.wav", 2.0, -0.5f);
    const auto ramp_at = [](double seconds) { return 0.9 * seconds / 3.0; };
    const double tolerance = 2.0 / 32768; // the WAV's 16-bit step

    engine->commands.send(cmd(EngineCommand::Load{ramp}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    std::this_thread::sleep_for(300ms); // the ring fills
    std::vector<float> got = stream->drain(960);
    ASSERT_EQ(got.size(), 960u);
    EXPECT_NEAR(got.front(), 0.0, tolerance);

    engine->commands.send(cmd(EngineCommand::Seek{{2, 0}}));
    ASSERT_TRUE(await<EngineEvent::Position>(*engine));
    std::this_thread::sleep_for(100ms);
    got = stream->drain(960);
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got.front(), ramp_at(2.0), tolerance) << "the old audio played after the seek";
    const float before_pause = got.back();

    engine->commands.send(cmd(EngineCommand::Pause{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    EXPECT_TRUE(stream->drain(960).empty()) << "the ring still played while paused";
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    got = stream->drain(960);
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got.front(), before_pause, tolerance) << "play resumed elsewhere";

    engine->commands.send(cmd(EngineCommand::Load{level}));
    ASSERT_TRUE(await<EngineEvent::Loaded>(*engine));
    std::this_thread::sleep_for(100ms);
    got = stream->drain(960);
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got.front(), -0.5, tolerance) << "the previous track played after the load";

    engine->commands.send(cmd(EngineCommand::Stop{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    EXPECT_TRUE(stream->drain(960).empty()) << "the ring played on after stop";
}

// A track that ended on its own still plays what the ring holds of it, also when the next track
// is loaded and played at once.
TEST_F(EngineTest, TheEndOfATrackKeepsItsLastSamplesForTheDevice) {
    const std::string first = library.level("first.wav", 0.3, 0.25f);
    const std::string next = library.level("next.wav", 1.0, -0.5f);
    engine->commands.send(cmd(EngineCommand::Load{first}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Ended>(*engine));
    engine->commands.send(cmd(EngineCommand::Load{next}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    std::this_thread::sleep_for(100ms);
    const std::vector<float> got = stream->drain(static_cast<std::size_t>(0.3 * kRate) * 2 + 2);
    ASSERT_GE(got.size(), static_cast<std::size_t>(0.3 * kRate) * 2);
    EXPECT_NEAR(got.front(), 0.25, 1e-3);
    EXPECT_NEAR(got[static_cast<std::size_t>(0.3 * kRate) * 2 - 1], 0.25, 1e-3);
    EXPECT_NEAR(got.back(), -0.5, 1e-3);
}

// A stream that fails while playing is reported as an error that stops playback. Play while
// there is still no device is answered by the error again; once a device is back, Play reopens
// the output and playback goes on.
TEST_F(EngineTest, ALostDeviceStopsPlaybackAndPlayOpensItAgain) {
    const std::string tone = library.wav("tone.wav", 3.0);
    engine->commands.send(cmd(EngineCommand::Load{tone}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));

    stream->device_back = false;
    stream->failed = true;
    std::vector<EngineEvent> events = collect(2, true, false);
    std::erase_if(events, [](const EngineEvent& e) { return e.is<EngineEvent::Position>(); });
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
    EXPECT_TRUE(same_event(ev(EngineEvent::Error{"saida de audio indisponivel: "}), events[0]))
        << ::testing::PrintToString(events[0]);
    EXPECT_EQ(events[1], ev(EngineEvent::Playing{false}));

    engine->commands.send(cmd(EngineCommand::Play{}));
    events = collect(1, false, false);
    ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0],
              ev(EngineEvent::Error{"saida de audio indisponivel: nenhum dispositivo de saida"}));

    stream->device_back = true;
    engine->commands.send(cmd(EngineCommand::Play{}));
    // Waits for a block's position too: a slow machine may take longer than the settling time.
    events = collect(1, true, false, 8000ms, true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], ev(EngineEvent::Playing{true}));
    EXPECT_EQ(stream->restarts.load(), 1);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const EngineEvent& e) {
        return e.is<EngineEvent::Position>();
    })) << "playback did not go on";
}

// An MP3 whose tail is hundreds of megabytes of zeros (pre-allocated, or half downloaded) keeps
// the decoder reading for seconds; commands are still answered at once meanwhile. The median
// answer time is measured, so that one slow pass on a busy machine does not decide.
TEST_F(EngineTest, CommandsAreAnsweredWhileTheDecoderReadsJunk) {
    const fs::path path = library.root / "junk.mp3";
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=0.3", "-ac", "2",
                                     "-c:a", "libmp3lame", path.string()}));
    fs::resize_file(path, fs::file_size(path) + 400'000'000); // sparse: zeros cost no disk
    engine->commands.send(cmd(EngineCommand::Load{path.string()}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    ASSERT_TRUE(await<EngineEvent::Playing>(*engine));
    std::this_thread::sleep_for(200ms); // the audio is decoded; the zeros follow

    std::vector<double> waits;
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) {
        const auto sent = Clock::now();
        engine->commands.send(cmd(EngineCommand::Tuning{static_cast<double>(i)}));
        while (Clock::now() - sent < 10s) {
            auto event = engine->events.recv_until(Clock::now() + 5ms);
            if (!event)
                continue;
            ended = ended || event->is<EngineEvent::Ended>();
            if (event->is<EngineEvent::Tuning>()) {
                waits.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(ended) << "the track ended before the test could ask";
    ASSERT_EQ(waits.size(), 20u);
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[waits.size() / 2], 100.0) << "median answer time in ms";
    EXPECT_LT(waits.back(), 1000.0) << "slowest answer time in ms";
}

// Opening and seeking read through junk too: 400 MB of zeros instead of the audio, before it,
// and after it with a seek into them. While each load or seek goes on, a command arrives every
// 100 ms and is answered at once; the load or seek itself is answered in the end. The median and
// the slowest answer are judged, so that one slow pass on a busy machine does not decide.
TEST_F(EngineTest, CommandsAreAnsweredWhileATrackOpensOrSeeksThroughJunk) {
    constexpr std::uintmax_t kJunk = 400'000'000;
    const fs::path audio = library.root / "audio.mp3";
    // No Xing header: the length is only estimated, so a seek goes looking in the junk.
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=48000:d=1", "-ac", "2",
                                     "-c:a", "libmp3lame", "-write_xing", "0", audio.string()}));
    const std::string mp3 = testsupport::read_file(audio);
    fs::remove(audio);
    // Zeros are sparse: they cost no disk. The folder goes with the test.
    const fs::path instead = library.root / "instead.mp3";
    testsupport::write_file(instead, "");
    fs::resize_file(instead, kJunk);
    const fs::path before = library.root / "before.mp3";
    testsupport::write_file(before, "");
    fs::resize_file(before, kJunk);
    {
        std::ofstream out(before, std::ios::binary | std::ios::app);
        out.write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
    }
    const fs::path after = library.root / "after.mp3";
    testsupport::write_file(after, mp3);
    fs::resize_file(after, mp3.size() + kJunk);

    std::vector<double> waits;
    int tuning = 0;
    // Sends `step`, then a Tuning 10 ms later and every 100 ms after, until `answers` accepts an
    // event; then waits for the Tunings still unanswered.
    const auto measure = [&](EngineCommand step, auto answers) {
        std::map<int, Clock::time_point> pending;
        engine->commands.send(std::move(step));
        const auto deadline = Clock::now() + 60s;
        auto next = Clock::now() + 10ms;
        bool answered = false;
        while (Clock::now() < deadline && (!answered || !pending.empty())) {
            if (!answered && Clock::now() >= next) {
                pending[++tuning] = Clock::now();
                engine->commands.send(cmd(EngineCommand::Tuning{static_cast<double>(tuning)}));
                next += 100ms;
            }
            auto event = engine->events.recv_until(Clock::now() + 2ms);
            if (!event)
                continue;
            if (auto* t = std::get_if<EngineEvent::Tuning>(&event->value)) {
                const auto it = pending.find(static_cast<int>(t->cents));
                if (it != pending.end()) {
                    waits.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - it->second)
                            .count());
                    pending.erase(it);
                }
                continue;
            }
            answered = answered || answers(*event);
        }
        EXPECT_TRUE(answered) << "the step was never answered";
        EXPECT_TRUE(pending.empty()) << pending.size() << " commands never answered";
    };
    const auto load_answer = [](const EngineEvent& e) {
        return e.is<EngineEvent::Loaded>() || e.is<EngineEvent::Error>();
    };

    {
        SCOPED_TRACE("zeros instead of the audio");
        measure(cmd(EngineCommand::Load{instead.string()}), load_answer);
    }
    {
        SCOPED_TRACE("zeros before the audio");
        measure(cmd(EngineCommand::Load{before.string()}), load_answer);
    }
    {
        SCOPED_TRACE("zeros after the audio, and a seek into them");
        measure(cmd(EngineCommand::Load{after.string()}),
                [](const EngineEvent& e) { return e.is<EngineEvent::Loaded>(); });
        measure(cmd(EngineCommand::Seek{{120, 0}}), [](const EngineEvent& e) {
            return e.is<EngineEvent::Position>() || e.is<EngineEvent::Error>();
        });
    }
    ASSERT_FALSE(waits.empty());
    std::sort(waits.begin(), waits.end());
    // ThreadSanitizer makes every step about ten times as long.
#if defined(__SANITIZE_THREAD__)
    constexpr double kSlowest = 10000.0;
#else
    constexpr double kSlowest = 1000.0;
#endif
    EXPECT_LT(waits[waits.size() / 2], 100.0) << "median answer time in ms";
    EXPECT_LT(waits.back(), kSlowest) << "slowest answer time in ms";

    // Another track while one opens through junk: the opening is given up (and answered as a
    // failed load), and the new track loads at once.
    const std::string good = library.wav("good.wav", 1.0);
    engine->commands.send(cmd(EngineCommand::Load{instead.string()}));
    std::this_thread::sleep_for(20ms);
    const auto sent = Clock::now();
    engine->commands.send(cmd(EngineCommand::Load{good}));
    std::vector<EngineEvent> answers;
    while (Clock::now() - sent < 10s && answers.size() < 2)
        if (auto event = engine->events.recv_until(Clock::now() + 5ms))
            answers.push_back(std::move(*event));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(
        same_event(ev(EngineEvent::Error{
                       EngineError::format("carga interrompida por outro comando").display()}),
                   answers[0]))
        << testing::PrintToString(answers[0]);
    EXPECT_TRUE(answers[1].is<EngineEvent::Loaded>()) << testing::PrintToString(answers[1]);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 1.0)
        << "seconds until the new track was loaded";
}

TEST_F(EngineTest, TheHandleCarriesTheDevicesFormatAndTheInitialVolume) {
    EXPECT_EQ(engine->channels, 2u);
    EXPECT_EQ(engine->sample_rate, kRate);
    EXPECT_EQ(engine->volume->load(), 0.8f);
    // The stream reads the same cell the handle writes.
    engine->volume->store(0.3f);
    EXPECT_EQ(stream->volume->load(), 0.3f);
    EXPECT_EQ(stream->consumer->capacity(), 57600u);
}

TEST_F(EngineTest, ShutdownWhilePlayingEndsTheThreadWithoutAnEvent) {
    const std::string tone = library.wav("tone.wav", 2.0);
    engine->commands.send(cmd(EngineCommand::Load{tone}));
    engine->commands.send(cmd(EngineCommand::Play{}));
    std::vector<EngineEvent> before = collect(2, false, false);
    ASSERT_FALSE(stream->released);
    engine->shutdown();
    EXPECT_TRUE(stream->released) << "the device outlived the engine thread";
    // Only block positions may have followed; then the channel is closed.
    for (;;) {
        auto event = engine->events.try_recv();
        if (!event) {
            EXPECT_EQ(event.error(), RecvError::Closed);
            break;
        }
        EXPECT_TRUE(event->is<EngineEvent::Position>()) << ::testing::PrintToString(*event);
    }
}

TEST_F(EngineTest, AClosedCommandChannelEndsTheEngineLikeShutdown) {
    engine->commands = Sender<EngineCommand>();
    engine->thread.join();
    EXPECT_TRUE(stream->released);
    EXPECT_EQ(engine->events.try_recv().error(), RecvError::Closed);
}

TEST(StartEngine, AStreamThatCannotStartIsTheAnswerAndReleasesTheDevice) {
    Library library;
    auto stream = std::make_shared<FakeStream>();
    auto handle = start_engine(std::make_unique<FakeDevice>(stream, DeviceFormat{2, kRate}, true),
                               library.vault);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().display(), "saida de audio indisponivel: o dispositivo recusou");
    EXPECT_TRUE(stream->released);
}

TEST(StartEngine, TheRingHoldsSixHundredMillisecondsOfTheDevice) {
    struct Case {
        DeviceFormat format;
        std::uint64_t capacity;
    };
    for (const Case c : {Case{{2, 48000}, 57600}, Case{{2, 44100}, 52920}, Case{{1, 4000}, 4096}}) {
        Library library;
        auto stream = std::make_shared<FakeStream>();
        auto handle = start_engine(std::make_unique<FakeDevice>(stream, c.format), library.vault);
        ASSERT_TRUE(handle);
        EXPECT_EQ(stream->consumer->capacity(), c.capacity);
    }
}

// Several senders may share the command channel; the engine ends only when the last is gone,
// and a value sent before that still arrives.
TEST(Channel, ClosesWhenTheLastSenderGoes) {
    auto [sender, receiver] = make_channel<int>();
    {
        Sender<int> copy = sender;
        sender = Sender<int>();
        EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
        EXPECT_TRUE(copy.send(7));
    }
    EXPECT_EQ(receiver.try_recv(), 7);
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(receiver.recv_until(Clock::now() + 1s).error(), RecvError::Closed);
}

TEST(Channel, SendingFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<std::string>();
    EXPECT_TRUE(sender.send("a"));
    receiver = Receiver<std::string>();
    EXPECT_FALSE(sender.send("b"));
}

TEST(Channel, AWaitRunsOutOrEndsWithTheNextValue) {
    auto [sender, receiver] = make_channel<int>();
    const auto start = Clock::now();
    EXPECT_EQ(receiver.recv_until(start + 50ms).error(), RecvError::Empty);
    EXPECT_GE(Clock::now() - start, 50ms);
    std::thread later([&sender = sender] {
        std::this_thread::sleep_for(20ms);
        sender.send(3);
    });
    EXPECT_EQ(receiver.recv_until(Clock::now() + 5s), 3);
    later.join();
}

} // namespace
} // namespace vellamor
