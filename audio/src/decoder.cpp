#include "decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace vellamor {

namespace detail {
void FormatContextDeleter::operator()(AVFormatContext* p) const {
    avformat_close_input(&p);
}
void CodecContextDeleter::operator()(AVCodecContext* p) const {
    avcodec_free_context(&p);
}
void PacketDeleter::operator()(AVPacket* p) const {
    av_packet_free(&p);
}
void FrameDeleter::operator()(AVFrame* p) const {
    av_frame_free(&p);
}
void IoContextDeleter::operator()(AVIOContext* p) const {
    if (p)
        av_freep(&p->buffer);
    avio_context_free(&p);
}
} // namespace detail

namespace {

// The read-ahead buffer over the file.
constexpr int kIoBufferSize = 64 * 1024;

// Demuxers by FFmpeg's names: ADTS, FLAC, the MP4 family, MPEG audio, WAVE, Ogg.
constexpr std::array<std::string_view, 6> kContainers = {"aac", "flac", "mov,mp4,m4a,3gp,3g2,mj2",
                                                         "mp3", "wav",  "ogg"};

bool codec_supported(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
        return true;
    default:
        return false;
    }
}

// Lossy decoders need the packets before a seek target to rebuild their overlap (and MP3 its bit
// reservoir); this many frames are decoded and dropped before the target. Lossless ones none.
std::int64_t seek_preroll(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
        return 4096;
    default:
        return 0;
    }
}

// The positions of a channel layout as a channel mask, or 0 when it names none or puts them in
// an order other than the mask's (the frames then cannot be read as that mask says).
std::uint64_t speaker_mask(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
        return layout.u.mask;
    if (layout.order != AV_CHANNEL_ORDER_CUSTOM)
        return 0;
    std::uint64_t mask = 0;
    int last = -1;
    for (int i = 0; i < layout.nb_channels; ++i) {
        const int ch = static_cast<int>(
            av_channel_layout_channel_from_index(&layout, static_cast<unsigned>(i)));
        if (ch <= last || ch >= 64)
            return 0;
        mask |= std::uint64_t{1} << ch;
        last = ch;
    }
    return mask;
}

std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0)
        return fmt::format("erro {}", code);
    return buf;
}

// The AVIOContext's view of the media source. The last reader error is kept, because FFmpeg
// turns a failed read into the end of the stream and keeps only an error code.
} // namespace

struct Decoder::Io {
    FileReader* reader = nullptr;
    std::optional<std::uint64_t> byte_length;
    std::string last_error;
    // The give-way check of `decode_next`: asked once a read has lasted kYieldAfter.
    std::function<bool()> yield_check;
    bool reading = false; // inside decode_next
    std::chrono::steady_clock::time_point read_started;
    bool interrupted = false; // a read was abandoned to give way
    // While the stream's first packets are analysed at opening: the context, and since when.
    AVFormatContext* analysing = nullptr;
    std::chrono::steady_clock::time_point analysis_started;
    std::uint64_t analysis_read = 0; // bytes read since the analysis began
    // While a seek runs: the stream, its index's size when last looked at, the bytes read since
    // it last changed, and whether the seek was given up for reading only junk.
    const AVStream* seeking = nullptr;
    int seek_entries = 0;
    std::uint64_t seek_read = 0;
    bool seek_in_junk = false;
    // The give-way check of opening and seeking, while one of them runs (`long_step`), when it
    // was last asked, and whether it asked to give the step up.
    std::function<bool()> give_way;
    bool long_step = false;
    std::chrono::steady_clock::time_point last_give_way;
    bool abandoned = false;
};

namespace {

using IoState = Decoder::Io;

// How long one decode_next may run (reading junk between frames, say) before it gives way to a
// waiting command. Normal packets take far less.
constexpr auto kYieldAfter = std::chrono::milliseconds(20);

// A frame of another sample rate or channel count is taken for a false frame header inside bad
// data and dropped; this many in a row are a real change of format.
constexpr int kLastingFormatChange = 3;

// The analysis of the first packets stops once it has run this long and the audio stream is
// described: after the audio, a stretch of junk would otherwise be read to its end first.
constexpr auto kAnalyseFor = std::chrono::milliseconds(50);

// The analysis, and a seek that reads its way forward, give up once they have read this much
// junk. A parser that finds no frame keeps everything it was handed in one buffer and hands it
// over whole at the end: a longer stretch would cost its own size in memory and a pause without
// a read (400 MB: half a second). 64 MiB takes under 100 ms, and files whose audio begins after
// a few megabytes of junk still open.
constexpr std::uint64_t kJunkAtMost = 64u << 20;
// For the analysis, junk is everything read while the audio is not yet described. A seek that
// reads forward to its target (a format without an index of its own) adds every frame it passes
// to the stream's index: junk is what it reads without a new entry.

bool audio_described(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE &&
            par->sample_rate > 0 && par->ch_layout.nb_channels > 0)
            return true;
    }
    return false;
}

// How often opening and seeking ask their give-way check: often enough that a waiting command
// is answered within a few milliseconds, seldom enough to cost nothing beside the reads.
constexpr auto kGiveWayEvery = std::chrono::milliseconds(5);

bool should_yield(IoState* io) {
    if (io->long_step) {
        if (io->abandoned)
            return true; // FFmpeg is on its way out; every read fails until it is
        const auto now = std::chrono::steady_clock::now();
        if (io->give_way && now - io->last_give_way >= kGiveWayEvery) {
            io->last_give_way = now;
            if (io->give_way()) {
                io->abandoned = true;
                return true;
            }
        }
        if (io->seeking) {
            const int entries = avformat_index_get_entries_count(io->seeking);
            if (entries != io->seek_entries) {
                io->seek_entries = entries;
                io->seek_read = 0;
            } else if (io->seek_read >= kJunkAtMost) {
                io->seek_in_junk = true;
                return true;
            }
        }
        if (!io->analysing)
            return false;
        if (io->analysis_read >= kJunkAtMost)
            return true;
        return now - io->analysis_started >= kAnalyseFor && audio_described(io->analysing);
    }
    if (!io->reading || !io->yield_check ||
        std::chrono::steady_clock::now() - io->read_started < kYieldAfter)
        return false;
    return io->yield_check();
}

// FFmpeg's interrupt callback, and the same check at each read of the source (a custom source
// is not interrupted by FFmpeg itself).
int interrupt_callback(void* opaque) {
    auto* io = static_cast<IoState*>(opaque);
    if (!should_yield(io))
        return 0;
    io->interrupted = true;
    return 1;
}

int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* io = static_cast<IoState*>(opaque);
    if (interrupt_callback(opaque))
        return AVERROR_EXIT;
    auto got = io->reader->read({buf, static_cast<std::size_t>(std::max(size, 0))});
    if (!got) {
        io->last_error = got.error().display();
        return AVERROR(EIO);
    }
    if (*got == 0)
        return AVERROR_EOF;
    if (io->analysing)
        io->analysis_read += *got;
    if (io->seeking)
        io->seek_read += *got;
    return static_cast<int>(*got);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<IoState*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        if (!io->byte_length || *io->byte_length > std::numeric_limits<std::int64_t>::max())
            return AVERROR(ENOSYS);
        return static_cast<std::int64_t>(*io->byte_length);
    }
    SeekFrom w;
    switch (whence) {
    case SEEK_SET:
        w = SeekFrom::Start;
        break;
    case SEEK_CUR:
        w = SeekFrom::Current;
        break;
    case SEEK_END:
        w = SeekFrom::End;
        break;
    default:
        return AVERROR(EINVAL);
    }
    auto pos = io->reader->seek(offset, w);
    if (!pos) {
        io->last_error = pos.error().display();
        return AVERROR(EIO);
    }
    if (*pos > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return AVERROR(EINVAL);
    return static_cast<std::int64_t>(*pos);
}

// Appends frames [first, first + count) of `frame` to `out` as interleaved f32. Integer samples
// are scaled by 2^-(bits - 1), which is exact for 16- and 24-bit sources.
void append_interleaved(const AVFrame& frame, int channels, int first, int count,
                        std::vector<float>& out) {
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(count) * static_cast<std::size_t>(channels));
    float* dst = out.data() + base;

    auto convert = [&]<typename T>(auto&& to_float) {
        if (planar) {
            for (int c = 0; c < channels; ++c) {
                const T* src = reinterpret_cast<const T*>(frame.extended_data[c]) + first;
                for (int i = 0; i < count; ++i)
                    dst[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) +
                        static_cast<std::size_t>(c)] = to_float(src[i]);
            }
        } else {
            const T* src = reinterpret_cast<const T*>(frame.extended_data[0]) +
                           static_cast<std::size_t>(first) * static_cast<std::size_t>(channels);
            const std::size_t n =
                static_cast<std::size_t>(count) * static_cast<std::size_t>(channels);
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = to_float(src[i]);
        }
    };

    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        convert.operator()<std::uint8_t>(
            [](std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) * 0x1p-7f; });
        break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        convert.operator()<std::int16_t>(
            [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
        break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        convert.operator()<std::int32_t>(
            [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
        break;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
        convert.operator()<std::int64_t>(
            [](std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; });
        break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        convert.operator()<float>([](float v) { return v; });
        break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        convert.operator()<double>([](double v) { return static_cast<float>(v); });
        break;
    default: // no decoder we accept produces another format
        std::fill(dst, dst + (out.size() - base), 0.0f);
        break;
    }
}

} // namespace

Decoder::~Decoder() {
    // The format context reads through the AVIOContext, which reads through the source: release
    // them in that order.
    format_.reset();
    io_.reset();
}

namespace {
// Marks a long step (opening or seeking) with its give-way check while it lasts.
struct GiveWayScope {
    GiveWayScope(IoState* io_, std::function<bool()> check) : io(io_) {
        io->give_way = std::move(check);
        io->long_step = true;
        io->abandoned = false;
        io->last_give_way = std::chrono::steady_clock::now();
    }
    ~GiveWayScope() {
        io->long_step = false;
        io->give_way = nullptr;
    }
    GiveWayScope(const GiveWayScope&) = delete;
    GiveWayScope& operator=(const GiveWayScope&) = delete;
    IoState* io;
};
} // namespace

std::expected<std::unique_ptr<Decoder>, OpenFailure>
Decoder::open(MediaSource source, std::optional<std::string_view> hint,
              std::function<bool()> give_way) {
    using Kind = OpenFailure::Kind;
    // FFmpeg's own log lines would land on standard error beside the program's diagnostics;
    // its failures reach the user through our messages instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    std::unique_ptr<Decoder> d(new Decoder());
    d->source_ = std::move(source);
    d->io_state_.reset(new Io{d->source_.reader.get(), d->source_.byte_length, {}});
    Io* io = d->io_state_.get();

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer)
        return std::unexpected(OpenFailure{Kind::Format, error_text(AVERROR(ENOMEM))});
    d->io_.reset(
        avio_alloc_context(buffer, kIoBufferSize, 0, io, read_packet, nullptr, seek_packet));
    if (!d->io_) {
        av_free(buffer);
        return std::unexpected(OpenFailure{Kind::Format, error_text(AVERROR(ENOMEM))});
    }
    d->io_->seekable = AVIO_SEEKABLE_NORMAL;
    GiveWayScope step(io, std::move(give_way));
    const auto abandoned = [&] { return std::unexpected(OpenFailure{Kind::Abandoned, {}}); };

    // The hint takes part in probing as the name's extension: FFmpeg looks at what follows the
    // name's last ".".
    const std::string url = hint ? fmt::format("track.{}", *hint) : std::string();
    const AVInputFormat* input = nullptr;
    int rc = av_probe_input_buffer2(d->io_.get(), &input, url.c_str(), nullptr, 0, 0);
    if (io->abandoned)
        return abandoned();
    if (rc < 0 || !input) {
        if (!io->last_error.empty())
            return std::unexpected(OpenFailure{Kind::Format, io->last_error});
        return std::unexpected(
            OpenFailure{Kind::Format, error_text(rc < 0 ? rc : AVERROR_INVALIDDATA)});
    }
    if (std::find(kContainers.begin(), kContainers.end(), std::string_view(input->name)) ==
        kContainers.end())
        return std::unexpected(
            OpenFailure{Kind::Format, fmt::format("conteiner nao suportado ({})", input->name)});

    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx)
        return std::unexpected(OpenFailure{Kind::Format, error_text(AVERROR(ENOMEM))});
    ctx->pb = d->io_.get();
    ctx->interrupt_callback = AVIOInterruptCB{interrupt_callback, io};
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    rc = avformat_open_input(&ctx, url.c_str(), input, nullptr); // frees ctx on failure
    if (io->abandoned) {
        if (rc >= 0)
            avformat_close_input(&ctx);
        return abandoned();
    }
    if (rc < 0) {
        if (!io->last_error.empty())
            return std::unexpected(OpenFailure{Kind::Format, io->last_error});
        return std::unexpected(OpenFailure{Kind::Format, error_text(rc)});
    }
    d->format_.reset(ctx);

    auto first_audio = [&]() -> int {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVCodecParameters* par = ctx->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE)
                return static_cast<int>(i);
        }
        return -1;
    };
    int index = first_audio();
    // Most headers give the rate and channel count; ADTS, raw FLAC and MPEG audio leave them to
    // the parser, which needs a look at the first packets.
    if (index < 0 || ctx->streams[index]->codecpar->sample_rate <= 0 ||
        ctx->streams[index]->codecpar->ch_layout.nb_channels <= 0) {
        io->analysing = ctx;
        io->analysis_started = std::chrono::steady_clock::now();
        io->analysis_read = 0;
        rc = avformat_find_stream_info(ctx, nullptr);
        io->analysing = nullptr;
        if (io->abandoned)
            return abandoned();
        if (io->interrupted) {
            // Cut short with the stream described: what was read stays queued for playback,
            // and reading goes on from where the analysis stopped.
            io->interrupted = false;
            ctx->pb->eof_reached = 0;
            ctx->pb->error = 0;
            rc = 0;
        }
        if (rc < 0) {
            if (!io->last_error.empty())
                return std::unexpected(OpenFailure{Kind::Format, io->last_error});
            return std::unexpected(OpenFailure{Kind::Format, error_text(rc)});
        }
        index = first_audio();
    }
    if (index < 0)
        return std::unexpected(OpenFailure{Kind::NoAudioTrack, {}});
    AVStream* st = ctx->streams[index];
    const AVCodecParameters* par = st->codecpar;

    if (!codec_supported(par->codec_id))
        return std::unexpected(
            OpenFailure{Kind::Format,
                        fmt::format("codec nao suportado ({})", avcodec_get_name(par->codec_id))});
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return std::unexpected(
            OpenFailure{Kind::Format,
                        fmt::format("sem decodificador para {}", avcodec_get_name(par->codec_id))});
    if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0)
        return std::unexpected(OpenFailure{Kind::NoAudioTrack, {}});

    d->codec_.reset(avcodec_alloc_context3(codec));
    if (!d->codec_)
        return std::unexpected(OpenFailure{Kind::Format, error_text(AVERROR(ENOMEM))});
    rc = avcodec_parameters_to_context(d->codec_.get(), par);
    if (rc < 0)
        return std::unexpected(OpenFailure{Kind::Format, error_text(rc)});
    d->codec_->pkt_timebase = st->time_base;
    // One packet in, its frames out: no frame threads, which would hold packets back.
    d->codec_->thread_count = 1;
    rc = avcodec_open2(d->codec_.get(), codec, nullptr);
    if (rc < 0)
        return std::unexpected(OpenFailure{Kind::Format, error_text(rc)});

    d->packet_.reset(av_packet_alloc());
    d->frame_.reset(av_frame_alloc());
    if (!d->packet_ || !d->frame_)
        return std::unexpected(OpenFailure{Kind::Format, error_text(AVERROR(ENOMEM))});

    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != index)
            ctx->streams[i]->discard = AVDISCARD_ALL;

    d->stream_index_ = index;
    d->channels_ = static_cast<std::uint64_t>(par->ch_layout.nb_channels);
    // The decoder may know the layout better than the container (AAC's channel configuration).
    const AVChannelLayout& layout = d->codec_->ch_layout.nb_channels == par->ch_layout.nb_channels
                                        ? d->codec_->ch_layout
                                        : par->ch_layout;
    d->speakers_ = speaker_mask(layout);
    d->rate_ = static_cast<std::uint32_t>(par->sample_rate);
    d->origin_pts_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    d->preroll_ = seek_preroll(par->codec_id);
    // MP4 records the encoder's padding at the end only as the stream's duration (FFmpeg keeps
    // it otherwise); the other containers either mark it on the packets or have none. Elsewhere
    // the duration is not trusted to cut audio: a chained Ogg file reports the last chain's.
    d->clamp_to_length_ = std::string_view(input->name) == kContainers[2];
    d->chained_ = std::string_view(input->name) == "ogg";
    // A duration that FFmpeg guessed from the bit rate is no frame count: trimming to it would
    // cut real audio.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
        ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
        d->frames_ = static_cast<std::uint64_t>(
            av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate}));
    return d;
}

std::expected<void, std::string> Decoder::take_frame(std::vector<float>& out) {
    const AVFrame& f = *frame_;
    if (f.sample_rate != static_cast<int>(rate_) ||
        f.ch_layout.nb_channels != static_cast<int>(channels_)) {
        if (++foreign_frames_ < kLastingFormatChange)
            return {}; // a stray frame: dropped like a malformed packet
        return std::unexpected(fmt::format("o audio mudou de formato no meio da faixa ({} Hz, {} "
                                           "canais em vez de {} Hz, {} canais)",
                                           f.sample_rate, f.ch_layout.nb_channels, rate_,
                                           channels_));
    }
    foreign_frames_ = 0;
    if (f.nb_samples <= 0)
        return {};

    // The first frame after a load or a seek tells where it lies; later frames follow on.
    const AVStream* st = format_->streams[stream_index_];
    if (!index_known_) {
        if (f.pts != AV_NOPTS_VALUE)
            next_frame_ = av_rescale_q(f.pts - origin_pts_, st->time_base,
                                       AVRational{1, static_cast<int>(rate_)});
        index_known_ = true;
    }
    const std::int64_t first = next_frame_;
    const std::int64_t end = first + f.nb_samples;
    next_frame_ = end;

    // Keep [max(first, 0, target), min(end, stream length)): audio before the stream's start
    // (encoder priming that no side data removed), before a seek target, or after the recorded
    // length (padding of the last packet, which MP4 records only as the stream's duration).
    std::int64_t keep_from = std::max({first, std::int64_t{0}, discard_until_});
    std::int64_t keep_to = end;
    if (frames_ && clamp_to_length_)
        keep_to = std::min(keep_to, static_cast<std::int64_t>(*frames_));
    if (keep_to <= keep_from)
        return {};
    append_interleaved(f, static_cast<int>(channels_), static_cast<int>(keep_from - first),
                       static_cast<int>(keep_to - keep_from), out);
    return {};
}

std::expected<void, StreamEnd> Decoder::receive(std::vector<float>& out) {
    for (;;) {
        const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc == AVERROR(EAGAIN))
            return {};
        if (rc == AVERROR_EOF)
            return std::unexpected(StreamEnd{});
        if (rc == AVERROR_INVALIDDATA)
            return {}; // a malformed packet: its audio is lost
        if (rc < 0)
            return std::unexpected(StreamEnd{error_text(rc)});
        auto taken = take_frame(out);
        av_frame_unref(frame_.get());
        if (!taken)
            return std::unexpected(StreamEnd{std::move(taken.error())});
    }
}

std::expected<void, StreamEnd> Decoder::decode_next(std::vector<float>& out) {
    Io* io = io_state_.get();
    if (draining_) {
        // The input is over; the decoder's delayed frames came out with the drain packet.
        return std::unexpected(StreamEnd{});
    }
    // Reads may give way to a waiting command (see set_yield_check) from kYieldAfter on.
    io->reading = true;
    io->read_started = std::chrono::steady_clock::now();
    struct ReadEnds {
        Io* io;
        ~ReadEnds() { io->reading = false; }
    } read_ends{io};
    for (;;) {
        int rc = av_read_frame(format_.get(), packet_.get());
        if (io->interrupted) {
            // The abandoned read left the source flagged as failed; the next read goes on from
            // where this one stopped.
            io->interrupted = false;
            format_->pb->eof_reached = 0;
            format_->pb->error = 0;
            if (rc < 0)
                return {};
        }
        if (rc == AVERROR_EOF || (rc < 0 && format_->pb->eof_reached && format_->pb->error == 0)) {
            // FFmpeg turns a failed read into the end of the stream; tell the two apart.
            if (!io->last_error.empty())
                return std::unexpected(StreamEnd{io->last_error});
            draining_ = true;
            rc = avcodec_send_packet(codec_.get(), nullptr);
            if (rc < 0 && rc != AVERROR_EOF)
                return std::unexpected(StreamEnd{error_text(rc)});
            const std::size_t before = out.size();
            auto got = receive(out);
            if (!got && got.error().error)
                return got;
            if (out.size() == before)
                return std::unexpected(StreamEnd{});
            return {};
        }
        if (rc < 0) {
            if (!io->last_error.empty())
                return std::unexpected(StreamEnd{io->last_error});
            return std::unexpected(StreamEnd{error_text(rc)});
        }
        if (packet_->stream_index != stream_index_) {
            av_packet_unref(packet_.get());
            if (should_yield(io))
                return {};
            continue;
        }
        // New codec parameters in the middle of the stream end the track there, without an
        // error: so does the next stream of a chained Ogg file, which FFmpeg announces with the
        // new stream's tags (the first packet of the file carries the first stream's).
        std::size_t size = 0;
        const bool restarts =
            av_packet_get_side_data(packet_.get(), AV_PKT_DATA_NEW_EXTRADATA, &size) ||
            av_packet_get_side_data(packet_.get(), AV_PKT_DATA_PARAM_CHANGE, &size) ||
            (chained_ && packets_ > 0 &&
             av_packet_get_side_data(packet_.get(), AV_PKT_DATA_METADATA_UPDATE, &size));
        ++packets_;
        if (restarts) {
            av_packet_unref(packet_.get());
            return std::unexpected(StreamEnd{});
        }
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (rc == AVERROR_INVALIDDATA) {
            if (should_yield(io))
                return {};
            continue; // malformed: skip it and read the next
        }
        if (rc == AVERROR_EOF)
            return std::unexpected(StreamEnd{});
        if (rc < 0)
            return std::unexpected(StreamEnd{error_text(rc)});
        return receive(out);
    }
}

void Decoder::set_yield_check(std::function<bool()> check) {
    io_state_->yield_check = std::move(check);
}

std::expected<void, SeekFailure> Decoder::seek(double seconds, std::function<bool()> give_way) {
    const AVStream* st = format_->streams[stream_index_];
    const double target_frames_f = std::floor(seconds * static_cast<double>(rate_));
    const std::int64_t target = !(target_frames_f > 0.0) ? 0
                                : target_frames_f >= 9.0e18
                                    ? std::numeric_limits<std::int64_t>::max() / 2
                                    : static_cast<std::int64_t>(target_frames_f);
    const std::int64_t from = std::max<std::int64_t>(0, target - preroll_);
    const std::int64_t ts =
        origin_pts_ + av_rescale_q(from, AVRational{1, static_cast<int>(rate_)}, st->time_base);
    // A target beyond the recorded length is not there to be found; refuse it before the
    // container moves, so that playback goes on where it was.
    if (frames_ && target > static_cast<std::int64_t>(*frames_))
        return std::unexpected(
            SeekFailure{fmt::format("posicao alem do fim da faixa ({} s)", seconds)});
    Io* io = io_state_.get();
    int rc;
    {
        GiveWayScope step(io, std::move(give_way));
        io->seeking = st;
        io->seek_entries = avformat_index_get_entries_count(st);
        io->seek_read = 0;
        io->seek_in_junk = false;
        rc = av_seek_frame(format_.get(), stream_index_, ts, AVSEEK_FLAG_BACKWARD);
        io->seeking = nullptr;
    }
    if (io->abandoned || io->seek_in_junk) {
        // The container stopped somewhere on the way; reading may go on from there (the next
        // seek or load decides), with the decoder flushed and the position learnt afresh.
        io->abandoned = false;
        io->interrupted = false;
        format_->pb->eof_reached = 0;
        format_->pb->error = 0;
        avcodec_flush_buffers(codec_.get());
        draining_ = false;
        index_known_ = false;
        discard_until_ = 0;
        if (io->seek_in_junk) {
            // No audio lies on the way to the target: the target is past the track's end.
            io->seek_in_junk = false;
            return std::unexpected(
                SeekFailure{fmt::format("posicao alem do fim da faixa ({} s)", seconds)});
        }
        return std::unexpected(SeekFailure{{}, true});
    }
    if (rc < 0)
        return std::unexpected(SeekFailure{error_text(rc)});
    avcodec_flush_buffers(codec_.get());
    io->last_error.clear();
    draining_ = false;
    index_known_ = false;
    foreign_frames_ = 0;
    next_frame_ = from;
    discard_until_ = target;
    return {};
}

} // namespace vellamor
