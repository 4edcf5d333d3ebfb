// Decoding of one track with FFmpeg: probing the container (content plus the file name's
// extension as a hint), choosing the audio stream, decoding packet by packet into interleaved
// f32 with the encoder's delay and padding trimmed, and accurate seeking.
//
// Only these are accepted: the containers ADTS, FLAC, the MP4 family, MPEG audio, WAVE and Ogg,
// and the codecs AAC, ALAC, FLAC, MP3 (layer 3 only), Vorbis and PCM (integers of 8, 16, 24 and
// 32 bits, signed and unsigned, floats of 32 and 64 bits, either byte order, A-law, mu-law).
// Anything else fails to open as a format the player does not read.
//
// A `Decoder` belongs to one thread at a time (the engine thread); nothing in it is shared.
#pragma once

#include "vault_fs.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVIOContext;

namespace vellamor {

// What the decoder reads: an open file of the vault and, when known, its length. It always
// counts as seekable; reading and seeking go straight to the reader.
struct MediaSource {
    std::optional<std::uint64_t> byte_length;
    std::unique_ptr<FileReader> reader;
};

namespace detail {
struct FormatContextDeleter {
    void operator()(AVFormatContext* p) const;
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const;
};
struct PacketDeleter {
    void operator()(AVPacket* p) const;
};
struct FrameDeleter {
    void operator()(AVFrame* p) const;
};
struct IoContextDeleter { // frees the context's buffer too
    void operator()(AVIOContext* p) const;
};
} // namespace detail

using FormatContextPtr = std::unique_ptr<AVFormatContext, detail::FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, detail::CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, detail::IoContextDeleter>;

// Why a track could not be opened.
struct OpenFailure {
    enum class Kind {
        Format,       // no reader for the content, a container or codec we do not read, no decoder
        NoAudioTrack, // no audio stream, or one without a sample rate or channel count
        Abandoned,    // given up because the give-way check asked for it
    };
    Kind kind;
    std::string text; // FFmpeg's text or ours; empty for NoAudioTrack
};

// Why a seek failed: FFmpeg's text, or given up because the give-way check asked for it (the
// stream's position is then unknown until the next seek).
struct SeekFailure {
    std::string text;
    bool abandoned = false;
};

// Why decoding stopped: the stream ended (no error), or it failed with a text.
struct StreamEnd {
    std::optional<std::string> error;
};

class Decoder {
public:
    // Probes `source` with `hint` (an extension without the dot; absent for no hint) and makes
    // the decoder for the first audio stream. Probing and analysing a long stretch of junk can
    // take seconds: `give_way`, when given, is asked every 5 ms meanwhile (from inside FFmpeg's
    // reads, on the calling thread); when it answers true the opening is given up with
    // `OpenFailure::Kind::Abandoned`.
    static std::expected<std::unique_ptr<Decoder>, OpenFailure>
    open(MediaSource source, std::optional<std::string_view> hint,
         std::function<bool()> give_way = {});

    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    int stream_index() const { return stream_index_; }
    std::uint64_t channels() const { return channels_; }
    // Where the channels go: a WAVE channel mask of `channels()` bits (speakers.h), or 0 when
    // the track does not say.
    std::uint64_t speakers() const { return speakers_; }
    std::uint32_t rate() const { return rate_; }
    // The stream's length in frames, when the container records it (not when it is only
    // estimated from the bit rate).
    std::optional<std::uint64_t> frames() const { return frames_; }

    // Reads the next packet of the stream and decodes it, appending its audio to `out`
    // (interleaved f32, `channels()` samples a frame); it may append nothing. Malformed packets
    // are skipped, and so is a decoded frame whose sample rate or channel count differs from the
    // stream's, unless three come in a row (then the stream ends with an error). At the end of
    // the input the decoder's delayed frames come out first.
    std::expected<void, StreamEnd> decode_next(std::vector<float>& out);

    // `check` is asked while a `decode_next` that has run for 20 ms goes on reading (through a
    // long stretch of data that holds no frame); when it answers true, the read is abandoned and
    // `decode_next` answers with nothing appended. The next call reads on from there.
    void set_yield_check(std::function<bool()> check);

    // Accurate seek to `seconds` from the start of the stream: the container seeks backward,
    // the decoder is flushed and the audio before the target is decoded and dropped. `give_way`
    // is asked as in `open` while the container seeks; true gives the seek up.
    std::expected<void, SeekFailure> seek(double seconds, std::function<bool()> give_way = {});

    struct Io; // the AVIOContext's view of the source

private:
    Decoder() = default;
    // Appends the part of `frame` that lies inside the stream and after any seek target.
    std::expected<void, std::string> take_frame(std::vector<float>& out);
    std::expected<void, StreamEnd> receive(std::vector<float>& out);

    MediaSource source_;
    std::unique_ptr<Io> io_state_;
    IoContextPtr io_;
    FormatContextPtr format_;
    CodecContextPtr codec_;
    PacketPtr packet_;
    FramePtr frame_;
    int stream_index_ = -1;
    std::uint64_t channels_ = 0;
    std::uint64_t speakers_ = 0;
    std::uint32_t rate_ = 0;
    std::optional<std::uint64_t> frames_;
    bool clamp_to_length_ = false;   // the container records the end padding only as the length
    bool chained_ = false;           // a container that may chain streams (Ogg)
    std::uint64_t packets_ = 0;      // packets of the stream read since the track was opened
    std::int64_t origin_pts_ = 0;    // the stream's start time, in its time base
    std::int64_t preroll_ = 0;       // frames decoded before a seek target to settle the decoder
    std::int64_t next_frame_ = 0;    // index (from the stream's start) of the next decoded frame
    bool index_known_ = false;       // false until a frame after a load or seek gave its time
    std::int64_t discard_until_ = 0; // frames before this index are dropped (seek target)
    bool draining_ = false;          // the input ended; delayed frames are being taken
    int foreign_frames_ = 0;         // decoded frames in a row of another format
};

} // namespace vellamor
