#include "pipeline.h"

#include "decoder.h"
#include "messages.h"
#include "output.h"
#include "ring.h"
#include "speakers.h"
#include "vault_fs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <thread>
#include <utility>

namespace vellamor {

struct LoadedTrack {
    std::unique_ptr<Decoder> decoder;
    std::uint64_t channels = 0; // the source's
    std::uint32_t rate = 0;     // the source's, Hz
    ChannelMix mix{1, 0, 1};    // from the source's channels to the device's
};

void LoadedTrackDeleter::operator()(LoadedTrack* track) const {
    delete track;
}

namespace {

constexpr std::size_t kBlockBufferRoom = 16384;
// How long one block may wait for room in the ring before it drops the rest of its samples, and
// how often it looks again meanwhile.
constexpr auto kRingWait = std::chrono::seconds(5);
constexpr auto kRingPoll = std::chrono::milliseconds(2);
constexpr double kPositionInterval = 0.25; // seconds of decoded audio between position events
// Two paths are joined over this long a crossfade: short enough to hide no audible part of the
// music, long enough that the join has no energy far above the music's own frequencies.
constexpr double kCrossfadeSeconds = 0.005;
// Decoded samples are limited to this magnitude, 24 dB above full scale: far above any real
// audio, and low enough that no gain of the processing can take it out of the f32 range.
constexpr float kSampleLimit = 16.0f;
constexpr float kPi = 3.1415927f;
// A new path is given this many frames of the input before a change: a whole analysis frame,
// so that the vocoder's first frame over the change holds no edge of silence.
constexpr std::size_t kHistoryRoom = kFrameSize;
// The old path runs on this many frames of input after a change before the new path takes
// over: its output over the crossfade (up to 5 ms at a speed of 4) then comes from frames of
// real input, not from those over the silence that ends its flush.
constexpr std::size_t kChangeLookahead = kFrameSize + kFrameSize / 2;

double processed_cents(double cents) {
    return std::clamp(cents, -kMaxProcessedCents, kMaxProcessedCents);
}

void send_error(Playback& pb, const EngineError& error) {
    pb.send(EngineEvent{EngineEvent::Error{error.display()}});
}

BlockPath choose_path(const Vocoder& v) {
    if (std::abs(v.cents()) < 0.01 && std::abs(v.speed() - 1.0) < 1e-9 &&
        std::abs(v.rate_ratio() - 1.0) < 1e-9)
        return BlockPath::Bypass;
    if (std::abs(v.pitch_factor() - 1.0) < 1e-9 && std::abs(v.speed() - 1.0) < 1e-9)
        return BlockPath::ResampleOnly;
    return BlockPath::Vocoder;
}

bool equalizer_shapes(const Equalizer& eq) {
    if (!eq.enabled())
        return false;
    if (std::abs(eq.preamp()) >= 0.01f)
        return true;
    return std::any_of(eq.gains().begin(), eq.gains().end(),
                       [](float g) { return std::abs(g) >= 0.01f; });
}

std::size_t frame_size(const Playback& pb) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(pb.channels, 1));
}

// Writes the block into the ring in whole frames, waiting for room every 2 ms; after 5 s without
// room the frames left are dropped. Whole frames only, so that the channels stay in place.
void write_block(Playback& pb) {
    const std::vector<float>& samples = pb.processed;
    const std::size_t frame = frame_size(pb);
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < samples.size()) {
        const std::uint64_t room = pb.ring.free_room();
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, samples.size() - done));
        n -= n % frame;
        if (n > 0) {
            done += pb.ring.push(std::span<const float>(samples).subspan(done, n));
            continue;
        }
        // A failed stream takes nothing: the loop reports it, the block is not kept waiting.
        if (std::chrono::steady_clock::now() - start > kRingWait ||
            (pb.device && pb.device->stream_failed()))
            return;
        std::this_thread::sleep_for(kRingPoll);
    }
}

// A float PCM file may hold NaNs, infinities and huge finite values; one of them would stay for
// good in the vocoder's phases and the equaliser's filter memories, or overflow them. Where the
// samples enter the processing, a NaN or an infinity becomes silence and every other sample is
// limited to -16..16.
void limit_samples(std::vector<float>& samples) {
    for (float& x : samples) {
        // One comparison for every sample of real audio (a NaN fails it too).
        if (!(std::fabs(x) <= kSampleLimit)) [[unlikely]]
            x = std::fabs(x) <= std::numeric_limits<float>::max() ? std::copysign(kSampleLimit, x)
                                                                  : 0.0f;
    }
}

// Output frames per input frame on `path` at the vocoder's tuning values.
double output_per_input(BlockPath path, const Vocoder& v) {
    switch (path) {
    case BlockPath::Bypass:
        break;
    case BlockPath::ResampleOnly:
        return 1.0 / v.resampler().step();
    case BlockPath::Vocoder: {
        const Hops hops = v.hops();
        return static_cast<double>(hops.synthesis) / static_cast<double>(hops.analysis) /
               v.resampler().step();
    }
    }
    return 1.0;
}

// Runs `input` through `path`, appending the finished output to `output`.
void run_path(Playback& pb, BlockPath path, std::span<const float> input,
              std::vector<float>& output) {
    switch (path) {
    case BlockPath::Bypass:
        output.insert(output.end(), input.begin(), input.end());
        break;
    case BlockPath::ResampleOnly:
        pb.vocoder.resampler().process(input, output);
        break;
    case BlockPath::Vocoder:
        pb.vocoder.stretch(input, output);
        break;
    }
}

// Gives out everything `path` still holds (the vocoder's frames, the resampler's last input
// frames), appending to `output`; the path then holds nothing.
void flush_path(Playback& pb, BlockPath path, std::vector<float>& output) {
    if (path == BlockPath::ResampleOnly)
        pb.vocoder.resampler().flush(output);
    else if (path == BlockPath::Vocoder)
        pb.vocoder.flush(output);
}

// Runs `work` with the vocoder at the cents and speed the last path ran with, then puts the
// values in force back.
template <typename Work>
void at_path_tuning(Playback& pb, Work&& work) {
    Vocoder& v = pb.vocoder;
    const double cents = v.cents(), speed = v.speed();
    v.set_cents(pb.path_cents);
    v.set_speed(pb.path_speed);
    work();
    v.set_cents(cents);
    v.set_speed(speed);
}

// Appends the last frames of `input` to the history.
void remember_input(Playback& pb, std::span<const float> input) {
    const std::size_t c = frame_size(pb);
    const std::size_t room = kHistoryRoom;
    if (pb.history.size() != room * c)
        pb.history.assign(room * c, 0.0f);
    const std::size_t frames = input.size() / c;
    const std::size_t take = std::min(frames, room);
    const float* src = input.data() + (frames - take) * c;
    std::size_t at = pb.history_at;
    for (std::size_t done = 0; done < take;) {
        const std::size_t n = std::min(take - done, room - at);
        std::copy_n(src + done * c, n * c, pb.history.data() + at * c);
        done += n;
        at = (at + n) % room;
    }
    pb.history_at = at;
    pb.history_frames = std::min(room, pb.history_frames + take);
}

// Mixes the frames of `fade_out` not yet mixed into `samples` from frame `from` on, as far as
// both reach: the old path falls and the new one rises along a raised cosine, their gains
// summing to 1, so a signal that both paths give alike passes unchanged.
void mix_fade(Playback& pb, std::vector<float>& samples, std::size_t from) {
    const std::size_t c = frame_size(pb);
    const std::size_t length = pb.fade_out.size() / c;
    const std::size_t frames = samples.size() / c;
    if (length == 0 || frames <= from)
        return;
    const std::size_t n = std::min(length - pb.fade_done, frames - from);
    const float step = kPi / static_cast<float>(length);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = pb.fade_done + i;
        const float rise = 0.5f - 0.5f * std::cos(step * (static_cast<float>(k) + 0.5f));
        float* s = samples.data() + (from + i) * c;
        const float* old = pb.fade_out.data() + k * c;
        for (std::size_t ch = 0; ch < c; ++ch)
            s[ch] = s[ch] * rise + old[ch] * (1.0f - rise);
    }
    pb.fade_done += n;
    if (pb.fade_done == length) {
        pb.fade_out.clear();
        pb.fade_done = 0;
    }
}

// The path's output from frame `from` of `samples` on, as it comes: first the output for the
// input before its start is dropped, then the old path's last frames are faded out under it.
void settle(Playback& pb, std::vector<float>& samples, std::size_t from) {
    if (pb.warm_up_left > 0) {
        const std::size_t c = frame_size(pb);
        const std::size_t frames = samples.size() / c;
        const std::size_t n = std::min(pb.warm_up_left, frames > from ? frames - from : 0);
        const auto at = samples.begin() + static_cast<std::ptrdiff_t>(from * c);
        samples.erase(at, at + static_cast<std::ptrdiff_t>(n * c));
        pb.warm_up_left -= n;
    }
    if (!pb.fade_out.empty())
        mix_fade(pb, samples, from);
}

// Forgets a path change under way and the input before it (loads, seeks and stops).
void forget_change(Playback& pb) {
    pb.changing = false;
    pb.deferred.clear();
    pb.switched.clear();
    pb.fade_out.clear();
    pb.fade_done = 0;
    pb.warm_up_left = 0;
    pb.history_at = 0;
    pb.history_frames = 0;
}

// Completes a change to `path` (see `Playback::changing`): the old path gives out all it
// holds; its output up to the change is played, its next 5 ms fade out under the new path's
// first output, and the rest of it is dropped. The new path starts empty, runs over the
// history, whose output it drops, then over the input since the change. Leaves in `processed`
// what is to be played now.
void finish_change(Playback& pb, BlockPath path) {
    const std::size_t c = frame_size(pb);
    Vocoder& v = pb.vocoder;
    double ratio = 1.0;
    const std::size_t from = pb.switched.size() / c;
    at_path_tuning(pb, [&] {
        flush_path(pb, pb.last_path, pb.switched);
        ratio = output_per_input(pb.last_path, v);
    });
    settle(pb, pb.switched, from);
    v.reset();
    // A fade or a warm-up of an earlier change that the old path did not complete is given up.
    pb.fade_out.clear();
    pb.fade_done = 0;
    pb.warm_up_left = 0;

    pb.processed.clear(); // scratch for the new path's output over the history
    if (path != BlockPath::Bypass && pb.history_frames > 0) {
        const std::size_t room = kHistoryRoom;
        const std::size_t first = (pb.history_at + room - pb.history_frames) % room;
        const std::size_t tail = std::min(pb.history_frames, room - first);
        const std::span<const float> history(pb.history);
        run_path(pb, path, history.subspan(first * c, tail * c), pb.processed);
        run_path(pb, path, history.first((pb.history_frames - tail) * c), pb.processed);
        const auto owed = static_cast<std::size_t>(
            std::llround(static_cast<double>(pb.history_frames) * output_per_input(path, v)));
        pb.warm_up_left = owed - std::min(owed, pb.processed.size() / c);
        pb.processed.clear();
    }

    const std::size_t total = pb.switched.size() / c;
    const double since = static_cast<double>(pb.deferred.size() / c) * ratio;
    const std::size_t after = std::min(total, static_cast<std::size_t>(std::llround(since)));
    const std::size_t before = total - after;
    const auto fade =
        std::min(after, static_cast<std::size_t>(std::llround(kCrossfadeSeconds * pb.rate)));
    const auto at = pb.switched.begin() + static_cast<std::ptrdiff_t>(before * c);
    pb.fade_out.assign(at, at + static_cast<std::ptrdiff_t>(fade * c));
    std::swap(pb.processed, pb.switched);
    pb.processed.resize(before * c);
    pb.switched.clear();

    run_path(pb, path, pb.deferred, pb.processed);
    settle(pb, pb.processed, before);
    remember_input(pb, pb.deferred);
    pb.deferred.clear();
    pb.changing = false;
    pb.last_path = path;
    pb.path_cents = v.cents();
    pb.path_speed = v.speed();
}

// A block in `mapped` while the path changes to `path`: the old path takes it, at the values it
// ran with, and keeps its output back, until it has had enough input after the change that
// its output over the crossfade does not depend on how it ends.
void change_block(Playback& pb, BlockPath path) {
    const std::size_t c = frame_size(pb);
    if (path == pb.last_path) {
        // The values came back before the change was made: the old path goes on with them, as
        // after any change within a path, and what it kept back plays now.
        std::swap(pb.processed, pb.switched);
        const std::size_t from = pb.processed.size() / c;
        run_path(pb, path, pb.mapped, pb.processed);
        settle(pb, pb.processed, from);
        remember_input(pb, pb.deferred);
        remember_input(pb, pb.mapped);
        pb.deferred.clear();
        pb.changing = false;
        pb.path_cents = pb.vocoder.cents();
        pb.path_speed = pb.vocoder.speed();
        return;
    }
    const std::size_t from = pb.switched.size() / c;
    at_path_tuning(pb, [&] { run_path(pb, pb.last_path, pb.mapped, pb.switched); });
    settle(pb, pb.switched, from);
    pb.deferred.insert(pb.deferred.end(), pb.mapped.begin(), pb.mapped.end());
    if (pb.deferred.size() / c >= kChangeLookahead)
        finish_change(pb, path);
}

// At the end of the stream: a change under way is completed, then what the path still holds
// comes out, through the equaliser into the ring. A crossfade still under way ends there: the
// old path's frames that the new path has not reached fade out on their own.
void flush_held(Playback& pb) {
    pb.processed.clear();
    if (pb.changing)
        finish_change(pb, choose_path(pb.vocoder));
    const std::size_t c = frame_size(pb);
    const std::size_t from = pb.processed.size() / c;
    flush_path(pb, pb.last_path, pb.processed);
    settle(pb, pb.processed, from);
    if (!pb.fade_out.empty()) {
        const std::size_t end = pb.processed.size() / c;
        const std::size_t left = pb.fade_out.size() / c - pb.fade_done;
        pb.processed.resize((end + left) * c, 0.0f);
        mix_fade(pb, pb.processed, end);
    }
    if (!pb.processed.empty() && equalizer_shapes(pb.equalizer))
        pb.equalizer.process(pb.processed);
    write_block(pb);
}

// Gives up what the ring holds. The next block runs without waiting for the usual room: it fills
// what is free now, so that the device's next buffer already finds the new audio.
void discard_ring(Playback& pb) {
    pb.ring.discard();
    pb.refill_now = true;
}

// The position heard: the decoded position less what the ring still holds for the device, taken
// back to source time (one device second carries `speed` seconds of the track).
void report_position(Playback& pb, std::uint32_t source_rate) {
    const std::uint64_t held = pb.ring.capacity() - pb.ring.free_room();
    const double held_seconds =
        static_cast<double>(held / std::max<std::uint64_t>(pb.channels, 1)) /
        static_cast<double>(pb.rate);
    const double decoded = static_cast<double>(pb.position) / static_cast<double>(source_rate);
    const double p = std::max(0.0, decoded - held_seconds * pb.speed);
    if (p >= pb.last_reported_seconds && p - pb.last_reported_seconds >= kPositionInterval) {
        pb.send(EngineEvent{EngineEvent::Position{EngineTime::from_seconds(p)}});
        pb.last_reported_seconds = p;
    }
}

} // namespace

Playback::Playback(std::shared_ptr<CompositeFs> vault_, SampleProducer& ring_,
                   std::uint64_t channels_, std::uint32_t rate_,
                   std::function<void(EngineEvent)> send_)
    : vault(std::move(vault_)), ring(ring_), channels(channels_), rate(rate_),
      send(std::move(send_)), vocoder(static_cast<std::size_t>(channels_)),
      equalizer(static_cast<std::size_t>(std::max<std::uint64_t>(channels_, 1)), rate_) {
    decoded.reserve(kBlockBufferRoom);
    mapped.reserve(kBlockBufferRoom);
    processed.reserve(kBlockBufferRoom);
    switched.reserve(kBlockBufferRoom);
    deferred.reserve(kBlockBufferRoom);
    fade_out.reserve(kBlockBufferRoom);
}

Playback::~Playback() = default;

void load_track(Playback& pb, std::string_view node_id) {
    auto fail = [&](const EngineError& error) {
        pb.track.reset();
        send_error(pb, error);
    };
    // The track being replaced stops now: what the ring holds of it is not heard.
    if (pb.track)
        discard_ring(pb);
    CompositeFs& vault = *pb.vault;

    std::optional<std::uint64_t> byte_length;
    if (auto entry = vault.stat(node_id))
        byte_length = entry->size;

    auto stream = vault.open_read(node_id);
    if (!stream)
        return fail(EngineError::vault(stream.error().display()));

    // The text after the last "." of the relative path, wherever it lies, is the format hint.
    std::optional<std::string> hint;
    if (auto rel = vault.relative_path(node_id)) {
        if (const auto dot = rel->rfind('.'); dot != std::string::npos)
            hint = rel->substr(dot + 1);
    }

    std::function<bool()> give_way;
    if (pb.give_way)
        give_way = [&pb] { return pb.give_way(LongStep::Opening); };
    auto decoder = Decoder::open(MediaSource{byte_length, std::move(*stream)},
                                 hint ? std::optional<std::string_view>(*hint) : std::nullopt,
                                 std::move(give_way));
    if (!decoder) {
        if (decoder.error().kind == OpenFailure::Kind::Abandoned)
            return fail(EngineError::format("carga interrompida por outro comando"));
        if (decoder.error().kind == OpenFailure::Kind::NoAudioTrack)
            return fail(EngineError::no_audio_track());
        return fail(EngineError::format(std::move(decoder.error().text)));
    }

    auto track = LoadedTrackPtr(new LoadedTrack{});
    track->channels = (*decoder)->channels();
    track->rate = (*decoder)->rate();
    track->mix = ChannelMix(track->channels, (*decoder)->speakers(), pb.channels);
    std::optional<EngineTime> duration;
    if (auto frames = (*decoder)->frames())
        duration = EngineTime::from_seconds(static_cast<double>(*frames) /
                                            static_cast<double>(track->rate));
    track->decoder = std::move(*decoder);
    if (pb.commands_waiting)
        track->decoder->set_yield_check(pb.commands_waiting);

    pb.vocoder = Vocoder(static_cast<std::size_t>(pb.channels));
    pb.vocoder.set_rate_ratio(static_cast<double>(track->rate) / static_cast<double>(pb.rate));
    pb.vocoder.set_cents(processed_cents(pb.cents));
    pb.vocoder.set_speed(std::clamp(pb.speed, 0.25, 4.0));
    pb.last_path = choose_path(pb.vocoder); // a new vocoder holds nothing to forget
    pb.path_cents = pb.vocoder.cents();
    pb.path_speed = pb.vocoder.speed();
    forget_change(pb);
    pb.equalizer.clear();
    pb.position = 0;
    pb.last_reported_seconds = 0.0;

    const EngineEvent::Loaded loaded{track->channels, track->rate, duration};
    pb.track = std::move(track);
    pb.send(EngineEvent{loaded});
}

void seek_track(Playback& pb, std::uint64_t seconds, std::uint32_t nanos) {
    if (!pb.track)
        return;
    const double t = static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    std::function<bool()> give_way;
    if (pb.give_way)
        give_way = [&pb] { return pb.give_way(LongStep::Seeking); };
    if (auto sought = pb.track->decoder->seek(t, std::move(give_way)); !sought) {
        if (sought.error().abandoned)
            return;
        return send_error(pb, EngineError::decode(std::move(sought.error().text)));
    }
    discard_ring(pb);
    pb.vocoder.reset();
    forget_change(pb);
    pb.equalizer.clear();
    const double frames = t * static_cast<double>(pb.track->rate);
    pb.position = !(frames > 0.0)                    ? 0
                  : frames >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(frames);
    pb.last_reported_seconds = t;
    pb.send(EngineEvent{EngineEvent::Position{EngineTime{seconds, nanos}}});
}

void run_block(Playback& pb) {
    if (!pb.track)
        return;
    pb.refill_now = false;
    pb.decoded.clear();
    pb.mapped.clear();
    pb.processed.clear();

    if (auto got = pb.track->decoder->decode_next(pb.decoded); !got) {
        if (got.error().error)
            return end_track(pb, EngineError::decode(*got.error().error));
        flush_held(pb);
        return end_track(pb);
    }
    const std::size_t n = pb.decoded.size();
    if (n == 0)
        return;
    limit_samples(pb.decoded);
    const std::uint64_t source_channels = pb.track->channels;
    const std::uint32_t source_rate = pb.track->rate;
    pb.position += n / source_channels;

    pb.track->mix.apply(pb.decoded, pb.mapped);

    const BlockPath path = choose_path(pb.vocoder);
    if (path != pb.last_path && !pb.changing && !pb.mapped.empty()) {
        pb.changing = true;
        pb.switched.clear();
        pb.deferred.clear();
    }
    if (pb.changing) {
        change_block(pb, path);
    } else if (!pb.mapped.empty()) {
        remember_input(pb, pb.mapped);
        if (path == BlockPath::Bypass)
            std::swap(pb.mapped, pb.processed);
        else
            run_path(pb, path, pb.mapped, pb.processed);
        settle(pb, pb.processed, 0);
        pb.path_cents = pb.vocoder.cents();
        pb.path_speed = pb.vocoder.speed();
    }

    if (!pb.processed.empty() && equalizer_shapes(pb.equalizer))
        pb.equalizer.process(pb.processed);
    write_block(pb);
    report_position(pb, source_rate);
}

// The track is decoded to here, and what the ring holds of it still plays out while the next one
// loads: its end is the position the listener reaches.
void report_end(Playback& pb) {
    if (!pb.track)
        return;
    const double end = static_cast<double>(pb.position) / static_cast<double>(pb.track->rate);
    if (end > pb.last_reported_seconds) {
        pb.send(EngineEvent{EngineEvent::Position{EngineTime::from_seconds(end)}});
        pb.last_reported_seconds = end;
    }
}

void end_track(Playback& pb, const EngineError& error) {
    report_end(pb);
    send_error(pb, error);
    end_track(pb);
}

void end_track(Playback& pb) {
    report_end(pb);
    pb.track.reset();
    pb.playing = false;
    pb.send(EngineEvent{EngineEvent::Ended{}});
    pb.send(EngineEvent{EngineEvent::Playing{false}});
}

void set_tuning(Playback& pb, double cents) {
    pb.cents = cents;
    pb.vocoder.set_cents(processed_cents(cents));
}

double set_speed(Playback& pb, double speed) {
    if (!std::isnan(speed)) {
        pb.speed = std::clamp(speed, 0.25, 4.0);
        pb.vocoder.set_speed(pb.speed);
    }
    return pb.speed;
}

void stop_track(Playback& pb) {
    pb.track.reset();
    set_playing(pb, false);
    discard_ring(pb);
    pb.position = 0;
    pb.last_reported_seconds = 0.0;
    pb.vocoder.reset();
    forget_change(pb);
    pb.equalizer.clear();
}

void set_playing(Playback& pb, bool playing) {
    pb.playing = playing;
    pb.ring.set_paused(!playing);
}

} // namespace vellamor
