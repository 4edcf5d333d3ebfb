// The engine handle and the engine thread.
//
// `start_engine` makes the sample ring and the volume cell, starts the device's output stream
// and then the thread "vellamor-audio", which alone owns the device, the decoder and the
// signal-processing state from then on. The rest of the system reaches it only through the
// handle: commands go out on `commands` (sending never blocks, nothing waits for an answer),
// events come back on `events`, and the volume is written straight into the `VolumeCell`.
//
// The thread waits up to 100 ms for a command while paused or without a track; while playing it
// handles every pending command, one per pass, before it decodes the next packet, and decodes
// only while the ring can take at least 4096 samples (else it sleeps 3 ms). While a track opens
// or seeks (which may read through seconds of junk), the commands that leave the track alone
// (Tuning, Speed, Volume and the equaliser's) are answered from inside the reads, a Load, Stop,
// Shutdown or (during a seek) a newer Seek gives the step up, and the rest wait for it. It ends on
// `EngineCommand::Shutdown` or when every sender of the command channel is gone, sending no
// event; releasing the device at its end stops the output stream.
//
// Pause, Stop, Seek and Load are heard at the device's next buffer: Pause and Stop pause the
// ring (the output falls silent; Play resumes with the sample where it stopped), and Stop, Seek
// and a Load that replaces a track discard what the ring holds. A track that ends on its own
// keeps its last samples in the ring, so the next track follows them. When the output stream
// fails (the device or the server went away), the loop sends `EngineEvent::Error` and
// `EngineEvent::Playing` (false); the next Play, Toggle to playing or Load opens the output
// again, and a Play that cannot is answered by the error instead.
#pragma once

#include "channel.h"
#include "messages.h"
#include "output.h"
#include "ring.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <thread>

namespace vellamor {

class CompositeFs;

// What the back-end keeps of a running engine.
class EngineHandle {
public:
    EngineHandle(Sender<EngineCommand> commands, Receiver<EngineEvent> events,
                 std::shared_ptr<VolumeCell> volume, std::thread thread, std::uint64_t channels,
                 std::uint32_t sample_rate);
    EngineHandle(EngineHandle&&) noexcept = default;
    // Shuts down the engine this handle held before taking over `other`'s.
    EngineHandle& operator=(EngineHandle&& other) noexcept;
    // Shuts the engine down (see `shutdown`) when that has not happened yet.
    ~EngineHandle();

    // Sends `EngineCommand::Shutdown` and waits for the thread to end. Idempotent.
    void shutdown();

    Sender<EngineCommand> commands;     // every EngineCommand goes here
    Receiver<EngineEvent> events;       // drained by the back-end's event thread
    std::shared_ptr<VolumeCell> volume; // the output volume, initially 0.8
    std::thread thread;                 // "vellamor-audio"
    std::uint64_t channels;             // the output device's
    std::uint32_t sample_rate;          // the output device's, Hz
};

// Starts the engine over `device` (owned from here on, also on failure, when it is released
// with everything else made so far) and the shared vault. Fails with the device's
// `start_stream` error, or `EngineError::Output` with the system's text when the thread cannot
// be created.
std::expected<EngineHandle, EngineError> start_engine(std::unique_ptr<OutputDevice> device,
                                                      std::shared_ptr<CompositeFs> vault);

// The loop of the engine thread; answers each command as the handle's contract says and
// returns on `EngineCommand::Shutdown` or a closed command channel. Runs on the calling thread.
void run_engine(Receiver<EngineCommand>& commands, Sender<EngineEvent>& events,
                OutputDevice& device, const std::shared_ptr<CompositeFs>& vault,
                SampleProducer& ring, std::uint64_t channels, std::uint32_t sample_rate);

} // namespace vellamor
