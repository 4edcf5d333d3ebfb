// Track loading and the block pipeline: what the engine thread does with a track.
//
// `load_track` opens a node of the vault and makes its decoder; `run_block` decodes one packet
// and carries its samples through channel mapping, pitch and tempo processing (bypass,
// resample-only or phase vocoder) and the equaliser into the sample ring, reporting the
// position every 250 ms of audio; `end_track` ends the track after its last packet or a
// fatal failure. Every function here runs on the engine thread, which owns the `Playback` alone;
// events go out through `Playback::send` as they arise.
//
// Decoded samples enter the processing limited to -16..16 (a NaN or an infinity as silence), so
// that no stage overflows. A change of path (the tuning values moving to or from neutral) is
// heard as a 5 ms crossfade: nothing is lost or repeated (see `Playback::last_path`).
//
// A reported position is the audio handed to the device: the decoded position less what the
// ring still holds. A load that replaces a track, a seek and a stop discard the ring's samples,
// so the device's next buffer plays the new audio.
//
// The loop calls `run_block` only while playing, with a track loaded, when the ring can take at
// least 4096 samples. `run_block` may block for a little over 5 seconds while the ring stays
// full (it polls every 2 ms), and handles no command meanwhile.
#pragma once

#include "eq.h"
#include "vocoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vellamor {

class CompositeFs;
class OutputDevice;
class SampleProducer;
struct EngineEvent;
struct EngineError;

// The loaded track: the container reader, the decoder, the chosen stream, the source format and
// the converter to interleaved f32 (decoder.h). Released through its deleter from any file.
struct LoadedTrack;
struct LoadedTrackDeleter {
    void operator()(LoadedTrack* track) const;
};
using LoadedTrackPtr = std::unique_ptr<LoadedTrack, LoadedTrackDeleter>;

// The steps of a track that may read for seconds through junk, during which waiting commands are
// answered from inside the reads (see `Playback::give_way`).
enum class LongStep { Opening, Seeking };

// The processing path a block takes (chosen from the vocoder's tuning values).
enum class BlockPath { Bypass, ResampleOnly, Vocoder };

// The engine's playback state, owned and touched by the engine thread alone. The loop keeps one
// for its whole life; the pipeline functions below and the loop's commands work on it.
struct Playback {
    // `vault` and `ring` must outlive the Playback. `send` puts one event on the event channel
    // (a failed send is ignored by the caller's channel). The vocoder is made for `channels`
    // (at least 1) and the equaliser for max(channels, 1) at `rate`.
    Playback(std::shared_ptr<CompositeFs> vault, SampleProducer& ring, std::uint64_t channels,
             std::uint32_t rate, std::function<void(EngineEvent)> send);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Fixed for the engine's life.
    std::shared_ptr<CompositeFs> vault;
    SampleProducer& ring;
    std::uint64_t channels; // the device's
    std::uint32_t rate;     // the device's, Hz
    std::function<void(EngineEvent)> send;
    // Set by the engine loop. The device, when given, is asked whether its stream failed while a
    // block waits for room in the ring; `commands_waiting`, when given, lets a decoder read that
    // has taken long give way so that the loop answers the command at once.
    OutputDevice* device = nullptr;
    std::function<bool()> commands_waiting;
    // Asked over and over (every 5 ms) while a track opens or seeks: answers the waiting
    // commands that leave the track alone, and answers true when a waiting command makes the
    // step moot (another track, a stop, a newer seek), which then gives the step up.
    std::function<bool(LongStep)> give_way;

    bool playing = false;
    // Set when the ring's samples were discarded (seek, load): the next block runs at once.
    bool refill_now = false;
    LoadedTrackPtr track;       // present while a track is loaded; `track.reset()` releases it
    double cents = 0.0;         // as last commanded, unclamped (what `EngineEvent::Tuning` reports)
    double speed = 1.0;         // as last commanded, clamped to 0.25..4
    std::uint64_t position = 0; // source frames decoded since the last load, stop or seek
    double last_reported_seconds = 0.0; // time of the last `EngineEvent::Position`
    Vocoder vocoder;
    Equalizer equalizer;

    // The three buffers of a block, reused (emptied, never released); room for 16384 each.
    std::vector<float> decoded;
    std::vector<float> mapped;
    std::vector<float> processed;

    // The path the last block took. When the tuning values choose another, the path changes
    // without a jump and without losing audio: the old path goes on, at the values it ran with,
    // over the next 3072 source frames (`changing`: their mapped samples kept in `deferred`, the
    // old path's output kept back in `switched`), then gives out everything it holds. Its
    // output up to the change plays; its next 5 ms are faded out under the first 5 ms of the new
    // path (`fade_out`, `fade_done` of its frames mixed already), which starts empty and first
    // runs over the 2048 frames before the change (`history`), so that it starts in the middle
    // of the music rather than from silence; that output is dropped (`warm_up_left` frames still
    // to drop). Returning to a path so never replays audio held from earlier in the track.
    // Loads, seeks and stops forget all of it.
    BlockPath last_path = BlockPath::Bypass;
    bool changing = false;
    std::vector<float> deferred;
    std::vector<float> switched;
    std::vector<float> fade_out;
    std::size_t fade_done = 0;
    std::size_t warm_up_left = 0;
    // The last 2048 mapped frames before the current block, a circular buffer (`history_at` is
    // the next frame written, `history_frames` how many it holds).
    std::vector<float> history;
    std::size_t history_at = 0;
    std::size_t history_frames = 0;
    // The vocoder's cents and speed when the last path last ran.
    double path_cents = 0.0;
    double path_speed = 1.0;
};

// Cents that reach the vocoder and the resampler are limited to one octave either way; the
// engine still stores and reports the commanded value.
inline constexpr double kMaxProcessedCents = 1200.0;

// `EngineCommand::Load`: opens `node_id` through the vault and makes its decoder. Sends
// `EngineEvent::Loaded` (source channels, rate, duration) or `EngineEvent::Error`; on a failure
// the previous track is released as well and nothing else changes. The playing flag is never
// touched. A track that was loaded is given up at once: the ring's samples are discarded. An
// opening given up for a waiting command (`Playback::give_way`) is answered by
// `EngineError::Format` carrying "carga interrompida por outro comando".
void load_track(Playback& playback, std::string_view node_id);

// `EngineCommand::Seek` with a track loaded: accurate seek to `seconds` + `nanos` / 1e9. Sends
// `EngineEvent::Position` with the requested time, or `EngineEvent::Error` (the track, the
// position and the flag stay as they were). On success the ring's samples are discarded. A seek
// given up for a waiting command sends nothing: that command decides what follows.
void seek_track(Playback& playback, std::uint64_t seconds, std::uint32_t nanos);

// One step of playback (see the top of this file). Ends the track through `end_track` at the
// end of the stream or on a fatal decoding failure.
void run_block(Playback& playback);

// Ends the loaded track: first `EngineEvent::Position` with the position decoding reached (the
// ring's last samples lead there) when it is past the last report, then `EngineEvent::Error`
// when an error is given, then the track is
// released, playing becomes false, and `EngineEvent::Ended` and `EngineEvent::Playing` (false)
// are sent. Position, vocoder and equaliser stay as they are.
void end_track(Playback& playback);
void end_track(Playback& playback, const EngineError& error);

// `EngineCommand::Tuning`: cents become `cents` unclamped; the vocoder gets them clamped to
// -1200..1200.
void set_tuning(Playback& playback, double cents);

// `EngineCommand::Speed`: the speed becomes `speed` clamped to 0.25..4 (a NaN keeps the old
// value); answers the value now in force.
double set_speed(Playback& playback, double speed);

// `EngineCommand::Stop`: releases the track, playing false, position and last reported position
// 0, vocoder reset, equaliser memories cleared, the ring's samples discarded. Sends nothing (the
// loop answers the command).
void stop_track(Playback& playback);

// The playing flag as a command sets it: the ring is paused while it is false, so the output
// falls silent at the next device buffer and resumes with the sample where it stopped. The end of
// a track clears the flag without pausing the ring, so that its last samples still play.
void set_playing(Playback& playback, bool playing);

} // namespace vellamor
