#include "tags.h"

#include "filename.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

namespace vellamor {
namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr auto kReadStyle = TagLib::AudioProperties::Average; // TagLib's default

// ---- Buffered access to the file -----------------------------------------------------------

// An 8 KiB read buffer in front of a FileReader, addressed by absolute position. The first
// failure of the reader is kept and ends all further reading, so a read error can be told apart
// from a file that merely is not audio.
class BufferedReader {
public:
    explicit BufferedReader(FileReader& reader) : reader_(reader) {}

    bool open() {
        const auto size = reader_.size();
        if (!size)
            return fail(size.error());
        // Positions are handed to TagLib as signed longs.
        length_ = std::min<std::uint64_t>(*size, std::numeric_limits<long>::max() / 2);
        return true;
    }

    std::uint64_t length() const { return length_; }
    const std::optional<FsError>& error() const { return error_; }

    // Copies up to out.size() bytes from `pos`; the count copied, short at the end of the file or
    // after a failure.
    std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size() && !error_) {
            const std::uint64_t at = pos + done;
            if (at >= length_)
                break;
            if (at >= buf_pos_ && at < buf_pos_ + buf_len_) {
                const std::size_t offset = static_cast<std::size_t>(at - buf_pos_);
                const std::size_t n = std::min(out.size() - done, buf_len_ - offset);
                std::memcpy(out.data() + done, buf_.data() + offset, n);
                done += n;
                continue;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, length_ - at));
            if (want >= kBufferSize) {
                // A large block goes straight to the caller's memory.
                const std::size_t n = read_raw(at, out.subspan(done, want));
                if (n == 0)
                    break;
                done += n;
            } else if (!fill(at)) {
                break;
            }
        }
        return done;
    }

    // The buffered bytes from `pos`: at least `min_len` of them, or all up to the end of the file
    // (fewer after a failure). Valid until the next read.
    std::span<const std::uint8_t> window(std::uint64_t pos, std::size_t min_len) {
        if (pos >= length_)
            return {};
        const bool buffered = pos >= buf_pos_ && pos < buf_pos_ + buf_len_;
        const bool enough =
            buffered && (buf_pos_ + buf_len_ - pos >= min_len || buf_pos_ + buf_len_ >= length_);
        if (!enough && !fill(pos))
            return {};
        const std::size_t offset = static_cast<std::size_t>(pos - buf_pos_);
        const std::size_t end =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf_len_, length_ - buf_pos_));
        return std::span<const std::uint8_t>(buf_).subspan(offset, end - offset);
    }

private:
    bool fail(const FsError& e) {
        if (!error_)
            error_ = e;
        return false;
    }

    std::size_t read_raw(std::uint64_t at, std::span<std::uint8_t> out) {
        if (reader_pos_ != at) {
            const auto moved = reader_.seek(static_cast<std::int64_t>(at), SeekFrom::Start);
            if (!moved) {
                reader_pos_.reset();
                fail(moved.error());
                return 0;
            }
            reader_pos_ = *moved;
            if (*moved != at)
                return 0;
        }
        const auto n = reader_.read(out);
        if (!n) {
            reader_pos_.reset();
            fail(n.error());
            return 0;
        }
        reader_pos_ = at + *n;
        return *n;
    }

    bool fill(std::uint64_t at) {
        buf_len_ = 0;
        const std::size_t n = read_raw(at, buf_);
        buf_pos_ = at;
        buf_len_ = n;
        return n > 0;
    }

    FileReader& reader_;
    std::array<std::uint8_t, kBufferSize> buf_{};
    std::uint64_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
    std::optional<std::uint64_t> reader_pos_; // unknown until the first seek
    std::uint64_t length_ = 0;
    std::optional<FsError> error_;
};

// A read-only TagLib stream over the BufferedReader, starting at `base` (0 for the whole file,
// or the end of a leading ID3v2 tag for containers judged behind it).
class ReaderStream final : public TagLib::IOStream {
public:
    ReaderStream(BufferedReader& in, std::uint64_t base, const std::string& name)
        : in_(in), base_(std::min(base, in.length())), name_(name) {}

    TagLib::FileName name() const override { return name_.c_str(); }

    TagLib::ByteVector readBlock(unsigned long length) override {
        const std::uint64_t size = span();
        if (pos_ >= size || length == 0)
            return {};
        const std::uint64_t n = std::min<std::uint64_t>(
            {length, size - pos_, std::numeric_limits<unsigned int>::max()});
        TagLib::ByteVector block(static_cast<unsigned int>(n), '\0');
        const std::size_t got = in_.read_at(
            base_ + pos_, {reinterpret_cast<std::uint8_t*>(block.data()), block.size()});
        if (got < block.size())
            block.resize(static_cast<unsigned int>(got));
        pos_ += got;
        return block;
    }

    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }

    // Like a failed fseek, a target before the start (or one that cannot be computed) leaves the
    // position where it was; a target past the end is allowed and reads nothing.
    void seek(long offset, Position p = Beginning) override {
        long from = 0;
        if (p == Current)
            from = static_cast<long>(pos_);
        if (p == End)
            from = static_cast<long>(span());
        long target = 0;
        if (__builtin_add_overflow(from, offset, &target) || target < 0)
            return;
        pos_ = static_cast<std::uint64_t>(target);
    }

    long tell() const override { return static_cast<long>(pos_); }
    long length() override { return static_cast<long>(span()); }

private:
    std::uint64_t span() const { return in_.length() - base_; }

    BufferedReader& in_;
    std::uint64_t base_;
    std::uint64_t pos_ = 0;
    const std::string& name_;
};

// A TagLib file over a stream, for reading an ID3v2 or ID3v1 tag out of a container TagLib does
// not know (ADTS).
class TagOnlyFile final : public TagLib::File {
public:
    explicit TagOnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

// ---- ID3v2 and ADTS headers ----------------------------------------------------------------

// The end of an ID3v2 tag at the start of the file, or 0 when there is none.
std::uint64_t id3v2_end(BufferedReader& in) {
    std::array<std::uint8_t, 10> h{};
    if (in.read_at(0, h) < h.size())
        return 0;
    if (h[0] != 'I' || h[1] != 'D' || h[2] != '3' || h[3] == 0xFF || h[4] == 0xFF)
        return 0;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80)
        return 0; // the size is synch-safe
    const std::uint64_t size = (std::uint64_t{h[6]} << 21) | (std::uint64_t{h[7]} << 14) |
                               (std::uint64_t{h[8]} << 7) | std::uint64_t{h[9]};
    const bool footer = (h[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

struct AdtsHeader {
    unsigned rate_index = 0;
    unsigned channel_config = 0;
    std::uint32_t frame_length = 0; // header included
    std::uint32_t blocks = 0;       // raw data blocks, 1024 samples each
};

constexpr std::array<std::uint32_t, 13> kAdtsRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
constexpr std::size_t kAdtsHeaderSize = 7;

std::optional<AdtsHeader> read_adts_header(BufferedReader& in, std::uint64_t at) {
    std::array<std::uint8_t, kAdtsHeaderSize> b{};
    if (in.read_at(at, b) < b.size())
        return std::nullopt;
    // 12-bit sync, then layer 00 (MPEG audio frames have a non-zero layer).
    if (b[0] != 0xFF || (b[1] & 0xF6) != 0xF0)
        return std::nullopt;
    AdtsHeader h;
    h.rate_index = (b[2] >> 2) & 0x0F;
    if (h.rate_index >= kAdtsRates.size())
        return std::nullopt;
    h.channel_config = ((b[2] & 0x01) << 2) | (b[3] >> 6);
    h.frame_length = ((std::uint32_t{b[3]} & 0x03) << 11) | (std::uint32_t{b[4]} << 3) |
                     (std::uint32_t{b[5]} >> 5);
    const bool crc = (b[1] & 0x01) == 0;
    if (h.frame_length < kAdtsHeaderSize + (crc ? 2 : 0))
        return std::nullopt;
    h.blocks = (b[6] & 0x03) + 1u;
    return h;
}

// An ADTS stream starts at `at`: a frame header there and, when the file is long enough, a
// matching one right after that frame.
bool is_adts(BufferedReader& in, std::uint64_t at) {
    const auto first = read_adts_header(in, at);
    if (!first)
        return false;
    const std::uint64_t next = at + first->frame_length;
    if (next + kAdtsHeaderSize > in.length())
        return next <= in.length();
    const auto second = read_adts_header(in, next);
    return second && second->rate_index == first->rate_index &&
           second->channel_config == first->channel_config;
}

// Properties from the frame headers: every frame is walked up to the first that is not a valid
// continuation (a trailing tag, garbage, a cut-off frame).
void read_adts_properties(BufferedReader& in, std::uint64_t at, TagInfo& info) {
    const auto first = read_adts_header(in, at);
    if (!first)
        return;
    std::uint64_t samples = 0;
    std::uint64_t bytes = 0;
    for (std::uint64_t pos = at; pos + kAdtsHeaderSize <= in.length();) {
        const auto h = read_adts_header(in, pos);
        if (!h || h->rate_index != first->rate_index || pos + h->frame_length > in.length())
            break;
        samples += std::uint64_t{h->blocks} * 1024;
        bytes += h->frame_length;
        pos += h->frame_length;
    }
    const std::uint32_t rate = kAdtsRates[first->rate_index];
    info.sample_rate = rate;
    // Channel configuration 0 leaves the layout to an element inside the stream.
    if (first->channel_config >= 1 && first->channel_config <= 6) {
        info.channels = static_cast<std::uint8_t>(first->channel_config);
    } else if (first->channel_config == 7) {
        info.channels = 8;
    }
    if (samples == 0)
        return;
    info.duration_ms = samples * 1000 / rate;
    const double kbps =
        static_cast<double>(bytes) * 8.0 * rate / static_cast<double>(samples) / 1000.0;
    if (std::isfinite(kbps) && kbps >= 0.5 && kbps < 4294967295.0)
        info.bitrate = static_cast<std::uint32_t>(std::lround(kbps));
}

// Whether `magic` occurs in the first kMagicWindow bytes from `from`. TagLib 1.13's tests for
// Ogg, FLAC and APE look for their magic within File::bufferSize() (1024) bytes at the start or
// behind a leading ID3v2 tag; the wider window here makes this a necessary condition of each,
// checked in our buffer first so that the common formats do not pay for every kilobyte-long test.
constexpr std::size_t kMagicWindow = 2048;

bool magic_near(BufferedReader& in, std::uint64_t from, std::string_view magic) {
    const auto w = in.window(from, kMagicWindow);
    const std::string_view bytes(reinterpret_cast<const char*>(w.data()),
                                 std::min(w.size(), kMagicWindow));
    return bytes.find(magic) != std::string_view::npos;
}

// ---- Fields --------------------------------------------------------------------------------

// The first item of each key in one tag, as far as it holds text: a key whose first item holds
// something else (a binary or locator item, a frame TagLib could not decode) is absent, whatever
// later items hold. Values are never joined.
struct FirstItems {
    std::optional<TagLib::String> title, artist, album, genre;
    std::optional<TagLib::String> year; // a year item, where the format has one
    std::optional<TagLib::String> date; // the recording date
    std::optional<TagLib::String> track, disc;
};

std::optional<TagLib::String> first_of(const TagLib::StringList& values) {
    if (values.isEmpty())
        return std::nullopt;
    return values.front();
}

// A genre item of one to three digits names an ID3v1 genre by its number ("17" is "Rock"), as
// in TagLib's own reading of ID3v2 (which turns the older "(17)" into "17").
TagLib::String genre_name(const TagLib::String& genre) {
    const std::string text = genre.to8Bit(true);
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return genre;
    const TagLib::String name = TagLib::ID3v1::genre(std::stoi(text));
    return name.isEmpty() ? genre : name;
}

std::optional<TagLib::String> id3v2_text(const TagLib::ID3v2::Tag& tag, const char* id) {
    const auto& frames = tag.frameListMap();
    const auto it = frames.find(id);
    if (it == frames.end() || it->second.isEmpty())
        return std::nullopt;
    const auto* frame =
        dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
    if (!frame)
        return std::nullopt;
    return first_of(frame->fieldList());
}

FirstItems items_of(const TagLib::ID3v2::Tag& tag) {
    FirstItems f;
    f.title = id3v2_text(tag, "TIT2");
    f.artist = id3v2_text(tag, "TPE1");
    f.album = id3v2_text(tag, "TALB");
    f.genre = id3v2_text(tag, "TCON");
    if (f.genre)
        f.genre = genre_name(*f.genre);
    // TagLib reads an ID3v2.3 year (TYER) into the recording time frame (TDRC).
    f.date = id3v2_text(tag, "TDRC");
    f.track = id3v2_text(tag, "TRCK");
    f.disc = id3v2_text(tag, "TPOS");
    return f;
}

FirstItems items_of(const TagLib::Ogg::XiphComment& tag) {
    const auto& fields = tag.fieldListMap();
    const auto get = [&](const char* key) -> std::optional<TagLib::String> {
        const auto it = fields.find(key);
        return it == fields.end() ? std::nullopt : first_of(it->second);
    };
    FirstItems f;
    f.title = get("TITLE");
    f.artist = get("ARTIST");
    f.album = get("ALBUM");
    f.genre = get("GENRE");
    f.year = get("YEAR");
    f.date = get("DATE");
    f.track = get("TRACKNUMBER");
    f.disc = get("DISCNUMBER");
    return f;
}

FirstItems items_of(const TagLib::MP4::Tag& tag) {
    const auto& items = tag.itemMap();
    const auto text = [&](const char* key) -> std::optional<TagLib::String> {
        const auto it = items.find(key);
        return it == items.end() ? std::nullopt : first_of(it->second.toStringList());
    };
    // Track and disc are pairs of integers (number, total).
    const auto number = [&](const char* key) -> std::optional<TagLib::String> {
        const auto it = items.find(key);
        if (it == items.end() || !it->second.isValid())
            return std::nullopt;
        const int n = it->second.toIntPair().first;
        if (n < 0)
            return std::nullopt;
        return TagLib::String::number(n);
    };
    FirstItems f;
    f.title = text("\251nam");
    f.artist = text("\251ART");
    f.album = text("\251alb");
    f.genre = text("\251gen"); // TagLib files a numeric genre (gnre) here by its name
    f.date = text("\251day");
    f.track = number("trkn");
    f.disc = number("disk");
    return f;
}

FirstItems items_of(const TagLib::APE::Tag& tag) {
    const auto& items = tag.itemListMap();
    const auto get = [&](const char* key) -> std::optional<TagLib::String> {
        const auto it = items.find(key);
        if (it == items.end() || it->second.type() != TagLib::APE::Item::Text)
            return std::nullopt;
        return first_of(it->second.values());
    };
    FirstItems f;
    f.title = get("TITLE");
    f.artist = get("ARTIST");
    f.album = get("ALBUM");
    f.genre = get("GENRE");
    f.year = get("YEAR");
    // The recording date: the key the APEv2 list gives it, else the plain one other writers use.
    f.date = get("RECORD DATE");
    if (!f.date)
        f.date = get("DATE");
    f.track = get("TRACK");
    f.disc = get("DISC");
    return f;
}

FirstItems items_of(const TagLib::ID3v1::Tag& tag) {
    const auto text = [](const TagLib::String& s) -> std::optional<TagLib::String> {
        if (s.isEmpty())
            return std::nullopt;
        return s;
    };
    FirstItems f;
    f.title = text(tag.title());
    f.artist = text(tag.artist());
    f.album = text(tag.album());
    f.genre = text(tag.genre());
    // 0 is the format's "none" for both numbers.
    if (tag.year() > 0)
        f.year = TagLib::String::number(static_cast<int>(tag.year()));
    if (tag.track() > 0)
        f.track = TagLib::String::number(static_cast<int>(tag.track()));
    return f;
}

FirstItems items_of(const TagLib::RIFF::Info::Tag& tag) {
    const auto get = [&](const char* id) -> std::optional<TagLib::String> {
        TagLib::String s = tag.fieldText(id);
        if (s.isEmpty())
            return std::nullopt;
        return s;
    };
    FirstItems f;
    f.title = get("INAM");
    f.artist = get("IART");
    f.album = get("IPRD");
    f.genre = get("IGNR");
    f.date = get("ICRD");
    f.track = get("IPRT");
    return f;
}

// A text field: trimmed of white space, absent when nothing is left.
std::optional<std::string> text_of(const std::optional<TagLib::String>& item) {
    if (!item)
        return std::nullopt;
    const std::string text = item->to8Bit(true);
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The year: leading white space skipped, then four ASCII digits.
std::optional<std::uint32_t> year_of(const std::optional<TagLib::String>& item) {
    if (!item)
        return std::nullopt;
    const std::string text = item->to8Bit(true);
    const std::string_view t = trim_white_space(text);
    if (t.size() < 4)
        return std::nullopt;
    std::uint32_t year = 0;
    for (const char c : t.substr(0, 4)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        year = year * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return year;
}

// A track or disc number. Formats keep the number and the total in one field as "n/total"
// (ID3v2 TRCK and TPOS, APE, Vorbis comments written that way); the number is the text before
// the "/", and it must be, in full, an unsigned 32-bit decimal number with at most one leading
// "+".
std::optional<std::uint32_t> number_of(const std::optional<TagLib::String>& item) {
    if (!item)
        return std::nullopt;
    const std::string text = item->to8Bit(true);
    std::string_view t = text;
    if (const std::size_t slash = t.find('/'); slash != std::string_view::npos)
        t = t.substr(0, slash);
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

template <class TagType>
void take_tag(TagInfo& info, const TagType* tag) {
    if (!tag)
        return;
    const FirstItems f = items_of(*tag);
    info.title = text_of(f.title);
    info.artist = text_of(f.artist);
    info.album = text_of(f.album);
    info.genre = text_of(f.genre);
    info.year = year_of(f.year ? f.year : f.date);
    info.track_no = number_of(f.track);
    info.disc_no = number_of(f.disc);
}

// `sample_frames` is the exact length in samples (per channel) where the container states it.
// From it the duration is rounded down to the millisecond; TagLib's own milliseconds are rounded
// to the nearest, so 180.9999 s would read as 181000. Without it (MP3, AAC, MP4, Ogg, and files
// whose header leaves the count at 0) TagLib's value is taken as it is.
void take_properties(TagInfo& info, const TagLib::AudioProperties* p,
                     std::uint64_t sample_frames = 0) {
    if (!p)
        return;
    const int rate = p->sampleRate();
    if (sample_frames > 0 && rate > 0) {
        // At most 2^36 frames (FLAC's field), so the product stays far below 2^64.
        const std::uint64_t ms = sample_frames * 1000 / static_cast<std::uint64_t>(rate);
        if (ms > 0)
            info.duration_ms = ms;
    } else if (const int ms = p->lengthInMilliseconds(); ms > 0) {
        info.duration_ms = static_cast<std::uint64_t>(ms);
    }
    if (const int kbps = p->bitrate(); kbps > 0)
        info.bitrate = static_cast<std::uint32_t>(kbps);
    if (rate > 0)
        info.sample_rate = static_cast<std::uint32_t>(rate);
    if (const int ch = p->channels(); ch > 0 && ch <= 255)
        info.channels = static_cast<std::uint8_t>(ch);
}

// The stated sample count of the containers that have one; 0 without properties.
template <class Properties>
std::uint64_t sample_frames(const Properties* p) {
    return p ? static_cast<std::uint64_t>(p->sampleFrames()) : 0;
}

// Musepack up to SV7 states its length as frames of 1152 samples less the last frame's unused
// part, which TagLib's count gives. An SV8 stream's count includes a leading silence that
// TagLib subtracts for its own length but does not report, so there TagLib's length stands.
std::uint64_t mpc_sample_frames(const TagLib::MPC::Properties* p) {
    if (!p || p->mpcVersion() >= 8)
        return 0;
    return p->sampleFrames();
}

// ---- Containers ----------------------------------------------------------------------------

// Whether the container of type F is in `s`: TagLib's own test of the leading bytes.
template <class F>
bool sniff(TagLib::IOStream* s, TagLib::IOStream*& chosen) {
    if (!F::isSupported(s))
        return false;
    chosen = s;
    return true;
}

template <class F>
std::unique_ptr<F> open_plain(TagLib::IOStream* s) {
    auto f = std::make_unique<F>(s, true, kReadStyle);
    if (!f->isValid())
        return nullptr;
    return f;
}

template <class F>
std::unique_ptr<F> open_with_id3(TagLib::IOStream* s) {
    auto f = std::make_unique<F>(s, TagLib::ID3v2::FrameFactory::instance(), true, kReadStyle);
    if (!f->isValid())
        return nullptr;
    return f;
}

// Reads whatever the detected container holds into `info`; leaves it empty for an unknown or
// damaged container. `whole` is the file from its first byte, `behind_id3` the file behind a
// leading ID3v2 tag (the whole file when there is none). MPEG audio, FLAC and APE are judged and
// read on the whole file: TagLib's readers of those step over a leading ID3v2 tag themselves
// (and read it, for MPEG and FLAC). Every other container is judged behind it.
void read_container(BufferedReader& in, ReaderStream& whole, ReaderStream& behind_id3,
                    std::uint64_t id3_end, TagInfo& info) {
    using namespace TagLib;
    IOStream* s = nullptr;
    IOStream* const behind = &behind_id3;
    const bool ogg = magic_near(in, id3_end, "OggS");
    const auto near_start = [&](std::string_view magic) {
        return magic_near(in, 0, magic) || (id3_end > 0 && magic_near(in, id3_end, magic));
    };
    if (sniff<MP4::File>(behind, s)) {
        if (auto f = open_plain<MP4::File>(s)) {
            if (f->hasMP4Tag())
                take_tag(info, f->tag());
            take_properties(info, f->audioProperties());
        }
    } else if (sniff<RIFF::WAV::File>(behind, s)) {
        if (auto f = open_plain<RIFF::WAV::File>(s)) {
            if (f->hasID3v2Tag()) {
                take_tag(info, f->ID3v2Tag());
            } else if (f->hasInfoTag()) {
                take_tag(info, f->InfoTag());
            }
            take_properties(info, f->audioProperties(), sample_frames(f->audioProperties()));
        }
    } else if (sniff<RIFF::AIFF::File>(behind, s)) {
        if (auto f = open_plain<RIFF::AIFF::File>(s)) {
            if (f->hasID3v2Tag())
                take_tag(info, f->tag());
            take_properties(info, f->audioProperties(), sample_frames(f->audioProperties()));
        }
    } else if (sniff<MPC::File>(behind, s)) {
        if (auto f = open_plain<MPC::File>(s)) {
            if (f->hasAPETag()) {
                take_tag(info, f->APETag());
            } else if (f->hasID3v1Tag()) {
                take_tag(info, f->ID3v1Tag());
            }
            take_properties(info, f->audioProperties(), mpc_sample_frames(f->audioProperties()));
        }
    } else if (sniff<WavPack::File>(behind, s)) {
        if (auto f = open_plain<WavPack::File>(s)) {
            if (f->hasAPETag()) {
                take_tag(info, f->APETag());
            } else if (f->hasID3v1Tag()) {
                take_tag(info, f->ID3v1Tag());
            }
            take_properties(info, f->audioProperties(), sample_frames(f->audioProperties()));
        }
    } else if (ogg && sniff<Ogg::Opus::File>(behind, s)) {
        if (auto f = open_plain<Ogg::Opus::File>(s)) {
            take_tag(info, f->tag());
            take_properties(info, f->audioProperties());
        }
    } else if (ogg && sniff<Ogg::Vorbis::File>(behind, s)) {
        if (auto f = open_plain<Ogg::Vorbis::File>(s)) {
            take_tag(info, f->tag());
            take_properties(info, f->audioProperties());
        }
    } else if (ogg && sniff<Ogg::Speex::File>(behind, s)) {
        if (auto f = open_plain<Ogg::Speex::File>(s)) {
            take_tag(info, f->tag());
            take_properties(info, f->audioProperties());
        }
    } else if (near_start("MAC ") && sniff<APE::File>(&whole, s)) {
        if (auto f = open_plain<APE::File>(s)) {
            if (f->hasAPETag()) {
                take_tag(info, f->APETag());
            } else if (f->hasID3v1Tag()) {
                take_tag(info, f->ID3v1Tag());
            }
            take_properties(info, f->audioProperties(), sample_frames(f->audioProperties()));
        }
    } else if (near_start("fLaC") && sniff<FLAC::File>(&whole, s)) {
        if (auto f = open_with_id3<FLAC::File>(s)) {
            if (f->hasXiphComment()) {
                take_tag(info, f->xiphComment());
            } else if (f->hasID3v2Tag()) {
                take_tag(info, f->ID3v2Tag());
            } else if (f->hasID3v1Tag()) {
                take_tag(info, f->ID3v1Tag());
            }
            take_properties(info, f->audioProperties(), sample_frames(f->audioProperties()));
        }
    } else if (is_adts(in, id3_end)) {
        // TagLib has no ADTS reader: the properties come from the frame headers, the tags are
        // read as for MPEG audio.
        TagOnlyFile file(&whole);
        if (id3_end > 0) {
            const ID3v2::Tag tag(&file, 0, ID3v2::FrameFactory::instance());
            take_tag(info, &tag);
        } else if (in.length() >= 128 + kAdtsHeaderSize) {
            std::array<std::uint8_t, 3> id{};
            if (in.read_at(in.length() - 128, id) == id.size() && id[0] == 'T' && id[1] == 'A' &&
                id[2] == 'G') {
                const ID3v1::Tag tag(&file, static_cast<long>(in.length() - 128));
                take_tag(info, &tag);
            }
        }
        read_adts_properties(in, id3_end, info);
    } else if (MPEG::File::isSupported(&whole)) {
        // Last: TagLib accepts any pair of valid-looking frame headers in the first kilobyte.
        if (auto f = open_with_id3<MPEG::File>(&whole)) {
            if (f->hasID3v2Tag()) {
                take_tag(info, f->ID3v2Tag());
            } else if (f->hasAPETag()) {
                take_tag(info, f->APETag());
            } else if (f->hasID3v1Tag()) {
                take_tag(info, f->ID3v1Tag());
            }
            take_properties(info, f->audioProperties());
        }
    }
}

} // namespace

FsResult<TagInfo> read_tags(FileReader& reader, std::string_view name) {
    BufferedReader in(reader);
    if (!in.open())
        return std::unexpected(*in.error());
    const std::string label(name);
    ReaderStream whole(in, 0, label);
    const std::uint64_t id3_end = std::min(id3v2_end(in), in.length());
    ReaderStream behind_id3(in, id3_end, label);

    TagInfo info;
    read_container(in, whole, behind_id3, id3_end, info);
    // Whatever was read before a failure is not trusted: the file is to be read again.
    if (in.error())
        return std::unexpected(*in.error());
    return info;
}

FsResult<TagInfo> read_tags(const DesktopFs& fs, std::string_view node) {
    auto reader = fs.open_read(node);
    if (!reader)
        return std::unexpected(reader.error());
    return read_tags(**reader, node);
}

} // namespace vellamor
