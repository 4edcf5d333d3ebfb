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

// Writes the block into the ring in whole frames, waiting for room every 2 ms; after 5 s without
// room the frames left are dropped. Whole frames only, so that the channels stay in place.
void write_block(Playback& pb) {
    const std::vector<float>& samples = pb.processed;
    const std::size_t frame = static_cast<std::size_t>(std::max<std::uint64_t>(pb.channels, 1));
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

// A float PCM file may hold NaNs and infinities; one of them would stay for good in the
// vocoder's phases and the equaliser's filter memories. Each becomes silence here, where the
// samples enter the processing.
void replace_non_finite(std::vector<float>& samples) {
    for (float& x : samples)
        x = std::isfinite(x) ? x : 0.0f;
}

// At the end of the stream: what the path of the last block still holds (the vocoder's frames,
// the resampler's last input frames) comes out, through the equaliser into the ring.
void flush_held(Playback& pb) {
    pb.processed.clear();
    switch (pb.last_path) {
    case BlockPath::Bypass:
        return;
    case BlockPath::ResampleOnly:
        pb.vocoder.resampler().flush(pb.processed);
        break;
    case BlockPath::Vocoder:
        pb.vocoder.flush(pb.processed);
        break;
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
    replace_non_finite(pb.decoded);
    const std::uint64_t source_channels = pb.track->channels;
    const std::uint32_t source_rate = pb.track->rate;
    pb.position += n / source_channels;

    pb.track->mix.apply(pb.decoded, pb.mapped);

    const BlockPath path = choose_path(pb.vocoder);
    if (path != pb.last_path) {
        pb.vocoder.reset();
        pb.last_path = path;
    }
    if (!pb.mapped.empty()) {
        switch (path) {
        case BlockPath::Bypass:
            std::swap(pb.mapped, pb.processed);
            break;
        case BlockPath::ResampleOnly:
            pb.vocoder.resampler().process(pb.mapped, pb.processed);
            break;
        case BlockPath::Vocoder:
            pb.vocoder.stretch(pb.mapped, pb.processed);
            break;
        }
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
    pb.equalizer.clear();
}

void set_playing(Playback& pb, bool playing) {
    pb.playing = playing;
    pb.ring.set_paused(!playing);
}

} // namespace vellamor
