#include "engine.h"
#include "overload.h"

#include "float_mode.h"
#include "pipeline.h"

#include <chrono>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace vellamor {

namespace {

using Clock = std::chrono::steady_clock;

// The loop decodes only when the ring can take a whole block's worth of this many samples.
constexpr std::uint64_t kMinFreeRoom = 4096;
// Also bounds how long an idle loop goes between two checks for a failed stream.
constexpr auto kIdleWait = std::chrono::milliseconds(100);
// Short against the room it waits for: at 48 kHz stereo, 4096 samples last about 43 ms, while 3 ms
// drain 288. A command that arrives during the sleep waits for its end.
constexpr auto kFullRingSleep = std::chrono::milliseconds(3);

// Built after the setter has run, so it carries the gains as the equalizer stored them: a NaN
// comes back as 0 and a gain beyond the limit as the limit itself.
EngineEvent eq_event(const Equalizer& eq) {
    EngineEvent::Eq event{eq.enabled(), eq.preamp(), {}};
    for (std::size_t i = 0; i < kEqBands; ++i)
        event.gains_db[i] = eq.gains()[i];
    return {event};
}

// The output stream as the loop sees it: a failure is reported once, as an error that stops
// playback, and the next Play, Toggle to playing or Load opens the output again.
class OutputWatch {
public:
    explicit OutputWatch(OutputDevice& device) : device_(device) {}

    // Called on every pass: reports a stream that has just failed.
    void check(Playback& pb) {
        // Once lost_ is set the device is no longer asked, which keeps one failure from being
        // reported again on every pass.
        if (lost_ || !device_.stream_failed())
            return;
        lost_ = true;
        pb.send({EngineEvent::Error{EngineError::output(kStreamLost).display()}});
        set_playing(pb, false);
        pb.send({EngineEvent::Playing{false}});
    }

    // True when the output works (again); a failed reopening is reported as an error.
    bool reopen_if_lost(Playback& pb) {
        if (!lost_)
            return true;
        // On failure lost_ stays set, so the next command that needs the output tries again.
        if (auto reopened = device_.restart_stream(); !reopened) {
            pb.send({EngineEvent::Error{reopened.error().display()}});
            return false;
        }
        lost_ = false;
        return true;
    }

private:
    static constexpr const char* kStreamLost = "o dispositivo de saida parou de responder";
    OutputDevice& device_;
    bool lost_ = false;
};

// Handles one command; false when the loop must end.
bool handle_command(Playback& pb, OutputWatch& output, EngineCommand command) {
    return std::visit(
        Overload{
            [&](EngineCommand::Load& c) {
                // The answer is not used: the track is loaded even if the output stays closed, and
                // lost_ then makes a later Play retry.
                output.reopen_if_lost(pb);
                load_track(pb, c.node_id);
                return true;
            },
            [&](EngineCommand::Play&) {
                // The track is tested first, so a Play without one neither reopens the output nor
                // sends an event.
                if (pb.track && output.reopen_if_lost(pb)) {
                    set_playing(pb, true);
                    pb.send({EngineEvent::Playing{true}});
                }
                return true;
            },
            [&](EngineCommand::Pause&) {
                set_playing(pb, false);
                pb.send({EngineEvent::Playing{false}});
                return true;
            },
            [&](EngineCommand::Toggle&) {
                // Pausing needs no working output, so reopening is tried only on the way from
                // paused to playing.
                if (pb.track && (pb.playing || output.reopen_if_lost(pb))) {
                    set_playing(pb, !pb.playing);
                    pb.send({EngineEvent::Playing{pb.playing}});
                }
                return true;
            },
            [&](EngineCommand::Seek& c) {
                if (pb.track)
                    seek_track(pb, c.target.seconds, c.target.nanos);
                return true;
            },
            [&](EngineCommand::Tuning& c) {
                set_tuning(pb, c.cents);
                // Reports the value held in Playback after the call, not the one requested.
                pb.send({EngineEvent::Tuning{pb.cents}});
                return true;
            },
            [&](EngineCommand::Speed& c) {
                const double now = set_speed(pb, c.factor);
                pb.send({EngineEvent::Speed{now}});
                return true;
            },
            [&](EngineCommand::Volume&) { return true; }, // the back-end writes the VolumeCell
            [&](EngineCommand::EqEnabled& c) {
                // Disabling also clears the filter memories, so enabling later does not start from
                // old samples.
                pb.equalizer.set_enabled(c.enabled);
                pb.send(eq_event(pb.equalizer));
                return true;
            },
            [&](EngineCommand::EqBand& c) {
                // An index out of range changes nothing, yet the event still goes out with the
                // current state.
                if (c.index < kEqBands)
                    pb.equalizer.set_band(c.index, c.gain_db);
                pb.send(eq_event(pb.equalizer));
                return true;
            },
            [&](EngineCommand::EqPreamp& c) {
                pb.equalizer.set_preamp(c.gain_db);
                pb.send(eq_event(pb.equalizer));
                return true;
            },
            [&](EngineCommand::EqFlat&) {
                pb.equalizer.set_flat();
                pb.send(eq_event(pb.equalizer));
                return true;
            },
            [&](EngineCommand::Stop&) {
                stop_track(pb);
                pb.send({EngineEvent::Playing{false}});
                return true;
            },
            [&](EngineCommand::Shutdown&) { return false; },
        },
        command.value);
}

// Commands answered from inside a long opening or seek: they leave the track alone, and their
// order against the commands left waiting does not matter.
bool answered_meanwhile(const EngineCommand& command) {
    return std::visit(Overload{
                          [](const EngineCommand::Tuning&) { return true; },
                          [](const EngineCommand::Speed&) { return true; },
                          [](const EngineCommand::Volume&) { return true; },
                          [](const EngineCommand::EqEnabled&) { return true; },
                          [](const EngineCommand::EqBand&) { return true; },
                          [](const EngineCommand::EqPreamp&) { return true; },
                          [](const EngineCommand::EqFlat&) { return true; },
                          [](const auto&) { return false; },
                      },
                      command.value);
}

// Commands that make a long step moot: another track, a stop or the end, and for a seek a newer
// seek. The others (Play, Pause, Toggle, a seek while a track opens) wait for the step.
bool makes_moot(const EngineCommand& command, LongStep step) {
    return std::visit(Overload{
                          [](const EngineCommand::Load&) { return true; },
                          [](const EngineCommand::Stop&) { return true; },
                          [](const EngineCommand::Shutdown&) { return true; },
                          [&](const EngineCommand::Seek&) { return step == LongStep::Seeking; },
                          [](const auto&) { return false; },
                      },
                      command.value);
}

// Everything `start_engine` hands to the engine thread.
struct EngineParts {
    Receiver<EngineCommand> commands;
    Sender<EngineEvent> events;
    std::unique_ptr<OutputDevice> device;
    std::shared_ptr<CompositeFs> vault;
    SampleProducer ring;
    std::uint64_t channels;
    std::uint32_t sample_rate;
};

void engine_thread_main(EngineParts parts) {
    // Linux allows 15 characters for a thread name; this one has 14, and a longer one would be
    // refused.
    pthread_setname_np(pthread_self(), "vellamor-audio");
    // The floating-point mode belongs to the thread, so it has to be set here, before the loop
    // runs any filter.
    flush_subnormals_to_zero();
    run_engine(parts.commands, parts.events, *parts.device, parts.vault, parts.ring, parts.channels,
               parts.sample_rate);
    // The engine's own state went with run_engine; then the message ends, the producer, the
    // vault, and last the device, whose release stops the output stream.
    parts.commands = {};
    parts.events = {};
    parts.ring = {};
    parts.vault.reset();
    parts.device.reset();
}

} // namespace

void run_engine(Receiver<EngineCommand>& commands, Sender<EngineEvent>& events,
                OutputDevice& device, const std::shared_ptr<CompositeFs>& vault,
                SampleProducer& ring, std::uint64_t channels, std::uint32_t sample_rate) {
    // A failed send (the back-end let go of its end) is ignored.
    Playback pb(vault, ring, channels, sample_rate,
                [&events](EngineEvent event) { events.send(std::move(event)); });
    pb.device = &device;
    pb.commands_waiting = [&commands] { return commands.ready(); };
    OutputWatch output(device);
    pb.give_way = [&](LongStep step) {
        while (auto command = commands.try_recv_first(answered_meanwhile))
            handle_command(pb, output, std::move(*command));
        return commands.waiting_or_closed(
            [step](const EngineCommand& c) { return makes_moot(c, step); });
    };
    for (;;) {
        output.check(pb);
        const bool producing = pb.playing && pb.track;
        auto received =
            producing ? commands.try_recv() : commands.recv_until(Clock::now() + kIdleWait);
        if (received) {
            if (!handle_command(pb, output, std::move(*received)))
                return;
            continue;
        }
        if (received.error() == RecvError::Closed)
            return;
        if (!producing)
            continue;
        if (ring.free_room() < kMinFreeRoom && !pb.refill_now) {
            std::this_thread::sleep_for(kFullRingSleep);
            continue;
        }
        run_block(pb);
    }
}

EngineHandle::EngineHandle(Sender<EngineCommand> commands_, Receiver<EngineEvent> events_,
                           std::shared_ptr<VolumeCell> volume_, std::thread thread_,
                           std::uint64_t channels_, std::uint32_t sample_rate_)
    : commands(std::move(commands_)), events(std::move(events_)), volume(std::move(volume_)),
      thread(std::move(thread_)), channels(channels_), sample_rate(sample_rate_) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
    // Without this test, a self-assignment would shut down the very engine it is meant to keep.
    if (this != &other) {
        // Must come first: Shutdown has to travel through the old sender, and assigning over a
        // joinable std::thread terminates the program.
        shutdown();
        commands = std::move(other.commands);
        events = std::move(other.events);
        volume = std::move(other.volume);
        thread = std::move(other.thread);
        channels = other.channels;
        sample_rate = other.sample_rate;
    }
    return *this;
}

EngineHandle::~EngineHandle() {
    shutdown();
}

void EngineHandle::shutdown() {
    // False after an earlier shutdown and for a moved-from handle, whose destructor therefore does
    // nothing.
    if (!thread.joinable())
        return;
    commands.send({EngineCommand::Shutdown{}});
    // Blocks until the thread has also released the device, so it must not be called from the
    // engine thread itself.
    thread.join();
}

std::expected<EngineHandle, EngineError> start_engine(std::unique_ptr<OutputDevice> device,
                                                      std::shared_ptr<CompositeFs> vault) {
    // Copied out because the device is moved into the thread's parts before the handle needs these
    // values.
    const DeviceFormat format = device->device_format();
    auto [producer, consumer] =
        SampleRing::create(ring_capacity_for(format.channels, format.sample_rate));
    auto volume = std::make_shared<VolumeCell>();
    // The consumer end goes to the output and the producer end to the engine thread, one owner for
    // each. No thread exists yet, so a failure here only has to return.
    if (auto started = device->start_stream(std::move(consumer), volume); !started)
        return std::unexpected(std::move(started.error()));

    auto [command_sender, command_receiver] = make_channel<EngineCommand>();
    auto [event_sender, event_receiver] = make_channel<EngineEvent>();
    // Aggregate initialisation: the order must match the members of EngineParts.
    EngineParts parts{
        std::move(command_receiver), std::move(event_sender), std::move(device), std::move(vault),
        std::move(producer),         format.channels,         format.sample_rate};
    std::thread thread;
    try {
        thread = std::thread(engine_thread_main, std::move(parts));
    } catch (const std::system_error& e) {
        // The parts (the device with its running stream included) went with the failed start.
        return std::unexpected(EngineError::output(e.code().message()));
    }
    return EngineHandle(std::move(command_sender), std::move(event_receiver), std::move(volume),
                        std::move(thread), format.channels, format.sample_rate);
}

} // namespace vellamor
