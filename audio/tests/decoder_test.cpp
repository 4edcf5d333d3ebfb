// The decoder over real files that the test makes: a 16-bit WAVE source, converted by the ffmpeg
// command into every container and codec the player reads (and a few it must refuse).
#include "decoder.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <numbers>
#include <unistd.h>

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr int kRate = 44100;
constexpr int kFrames = 2 * kRate; // two seconds

// A plain file as the decoder's reader; optionally failing every read from byte `fail_at` on.
class PosixReader final : public FileReader {
public:
    explicit PosixReader(const fs::path& path, std::optional<std::uint64_t> fail_at = {})
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), fail_at_(fail_at) {}
    ~PosixReader() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FsResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::size_t want = buffer.size();
        if (fail_at_) {
            const auto pos = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_CUR));
            if (pos >= *fail_at_)
                return std::unexpected(FsError::io("disco removido"));
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *fail_at_ - pos));
        }
        const ssize_t n = ::read(fd_, buffer.data(), want);
        if (n < 0)
            return std::unexpected(FsError::from_errno(errno));
        return static_cast<std::size_t>(n);
    }
    FsResult<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) override {
        const int w = whence == SeekFrom::Start     ? SEEK_SET
                      : whence == SeekFrom::Current ? SEEK_CUR
                                                    : SEEK_END;
        const off_t pos = ::lseek(fd_, offset, w);
        if (pos < 0)
            return std::unexpected(FsError::from_errno(errno));
        return static_cast<std::uint64_t>(pos);
    }
    FsResult<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return std::unexpected(FsError::from_errno(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    int fd_;
    std::optional<std::uint64_t> fail_at_;
};

std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    return name.substr(dot + 1);
}

std::expected<std::unique_ptr<Decoder>, OpenFailure>
open_file(const fs::path& path, std::optional<std::uint64_t> fail_at = {}) {
    const auto hint = extension_of(path);
    return Decoder::open(
        MediaSource{fs::file_size(path), std::make_unique<PosixReader>(path, fail_at)},
        hint ? std::optional<std::string_view>(*hint) : std::nullopt);
}

// `path` holds `zeros` zero bytes (sparse: they cost no disk) and then `tail`.
void write_zeros_then(const fs::path& path, std::uintmax_t zeros, const std::string& tail) {
    testsupport::write_file(path, "");
    fs::resize_file(path, zeros);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// True when decoding gives samples within a few blocks (junk between frames allowed).
bool gives_audio(Decoder& d) {
    std::vector<float> got;
    for (int i = 0; i < 50 && got.empty(); ++i)
        if (!d.decode_next(got))
            return false;
    return !got.empty();
}

struct Decoded {
    std::vector<float> samples;
    std::optional<std::string> error; // how the stream ended: nothing, or a failure
};

Decoded decode_all(Decoder& d) {
    Decoded out;
    for (;;) {
        auto r = d.decode_next(out.samples);
        if (!r) {
            out.error = r.error().error;
            return out;
        }
    }
}

// Two channels of distinct tones, quantised as the 16-bit WAVE writer does; `exact` holds the
// values a 16-bit decode gives back (q / 32768).
struct Source {
    std::vector<float> written; // what went to write_wav
    std::vector<float> exact;
};

Source tones(int frames = kFrames) {
    Source s;
    s.written.resize(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s.written[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
                                              0.2 * std::sin(2 * std::numbers::pi * 1320 * t));
        s.written[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 550 * t) +
                                                  0.1 * std::sin(2 * std::numbers::pi * 2750 * t));
    }
    for (float x : s.written)
        s.exact.push_back(static_cast<float>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f)) /
                          32768.0f);
    return s;
}

// Normalised correlation of channel `ch` of `a` (from frame `offset`) with `b`.
double correlation(const std::vector<float>& a, std::size_t offset, const std::vector<float>& b,
                   int ch) {
    double ab = 0, aa = 0, bb = 0;
    const std::size_t frames = std::min(a.size() / 2 - offset, b.size() / 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = a[2 * (i + offset) + ch], y = b[2 * i + ch];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return ab / std::sqrt(aa * bb);
}

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = tones();
        wav_ = dir_ / "source.wav";
        testsupport::write_wav(wav_, source_.written, 2, kRate);
    }
    fs::path convert(const std::string& name, std::vector<std::string> codec_args) {
        const fs::path out = dir_ / name;
        std::vector<std::string> args = {"-i", wav_.string()};
        args.insert(args.end(), codec_args.begin(), codec_args.end());
        args.push_back(out.string());
        EXPECT_TRUE(testsupport::ffmpeg(args)) << name;
        return out;
    }

    TempDir dir_;
    Source source_;
    fs::path wav_;
};

// Lossless formats give back the 16-bit source exactly; 8-bit and logarithmic ones within their
// step size.
TEST_F(DecoderTest, LosslessFormatsDecodeExactly) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"source.wav", {}, 0.0f},
        {"flac.flac", {"-c:a", "flac"}, 0.0f},
        {"alac.m4a", {"-c:a", "alac"}, 0.0f},
        {"s24.wav", {"-c:a", "pcm_s24le"}, 0.0f},
        {"s32.wav", {"-c:a", "pcm_s32le"}, 0.0f},
        {"f32.wav", {"-c:a", "pcm_f32le"}, 0.0f},
        {"f64.wav", {"-c:a", "pcm_f64le"}, 0.0f},
        {"s16be.mov", {"-c:a", "pcm_s16be"}, 0.0f},
        {"s24be.mov", {"-c:a", "pcm_s24be"}, 0.0f},
        {"s32be.mov", {"-c:a", "pcm_s32be"}, 0.0f},
        {"f32be.mov", {"-c:a", "pcm_f32be"}, 0.0f},
        {"f64be.mov", {"-c:a", "pcm_f64be"}, 0.0f},
        {"u8.wav", {"-c:a", "pcm_u8"}, 1.0f / 128},
        {"s8.mov", {"-c:a", "pcm_s8"}, 1.0f / 128},
        {"alaw.wav", {"-c:a", "pcm_alaw"}, 1.0f / 32},
        {"mulaw.wav", {"-c:a", "pcm_mulaw"}, 1.0f / 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.name == "source.wav" ? wav_ : convert(c.name, c.args);
        auto d = open_file(file);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ((*d)->channels(), 2u);
        EXPECT_EQ((*d)->rate(), static_cast<std::uint32_t>(kRate));
        EXPECT_EQ((*d)->frames(), std::optional<std::uint64_t>(kFrames));
        const Decoded got = decode_all(**d);
        EXPECT_FALSE(got.error) << *got.error;
        ASSERT_EQ(got.samples.size(), source_.exact.size());
        if (c.tolerance == 0.0f) {
            EXPECT_TRUE(got.samples == source_.exact);
        } else {
            float worst = 0;
            for (std::size_t i = 0; i < got.samples.size(); ++i)
                worst = std::max(worst, std::abs(got.samples[i] - source_.exact[i]));
            EXPECT_LE(worst, c.tolerance);
        }
    }
}

// Lossy formats come out with the encoder's delay and padding trimmed wherever the container
// records them, and close to the source.
TEST_F(DecoderTest, LossyFormatsAreTrimmedToTheSourceLength) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::size_t frames; // what must come out
        std::size_t offset; // where the source starts in it
        bool has_length;    // the container records the frame count
    };
    // ADTS records neither the AAC encoder's 1024 priming frames nor its padding to whole
    // frames of 1024, so they stay.
    const std::size_t adts_frames = (kFrames + 1024 + 1023) / 1024 * 1024;
    const std::vector<Case> cases = {
        {"lame.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, kFrames, 0, true},
        {"aac.m4a", {"-c:a", "aac", "-b:a", "192k"}, kFrames, 0, true},
        {"adts.aac", {"-c:a", "aac", "-b:a", "192k"}, adts_frames, 1024, false},
        {"vorbis.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, kFrames, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = open_file(convert(c.name, c.args));
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ((*d)->channels(), 2u);
        EXPECT_EQ((*d)->rate(), static_cast<std::uint32_t>(kRate));
        EXPECT_EQ((*d)->frames().has_value(), c.has_length);
        const Decoded got = decode_all(**d);
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.samples.size(), c.frames * 2);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_GT(correlation(got.samples, c.offset, source_.exact, ch), 0.995)
                << "channel " << ch;
    }
}

// A ramp whose every frame names its own index: left the index modulo 32768, right the index
// divided by 32768.
std::vector<float> index_ramp(int frames) {
    std::vector<float> v(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        v[2 * i] = static_cast<float>(i % 32768) / 32767.0f;
        v[2 * i + 1] = static_cast<float>(i / 32768) / 32767.0f;
    }
    return v;
}

std::int64_t frame_index(const std::vector<float>& samples, std::size_t frame) {
    const long lo = std::lrint(samples[2 * frame] * 32768.0f);
    const long hi = std::lrint(samples[2 * frame + 1] * 32768.0f);
    return hi * 32768 + lo;
}

TEST_F(DecoderTest, SeekStartsAtTheExactSample) {
    const fs::path ramp = dir_ / "ramp.wav";
    testsupport::write_wav(ramp, index_ramp(3 * kRate), 2, kRate);
    const fs::path flac = dir_ / "ramp.flac";
    ASSERT_TRUE(testsupport::ffmpeg({"-i", ramp.string(), "-c:a", "flac", flac.string()}));
    const fs::path small_blocks = dir_ / "ramp-small.flac";
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-i", ramp.string(), "-c:a", "flac", "-frame_size", "1152", small_blocks.string()}));

    for (const fs::path& file : {ramp, flac, small_blocks}) {
        for (double t : {0.5, 1.2345, 0.0, 2.9}) {
            SCOPED_TRACE(file.filename().string() + " at " + std::to_string(t));
            auto d = open_file(file);
            ASSERT_TRUE(d);
            // Decode a little first, so the seek goes backward as well as forward.
            std::vector<float> scratch;
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE((*d)->decode_next(scratch));
            ASSERT_TRUE((*d)->seek(t));
            std::vector<float> got;
            while (got.size() < 2 * 2000) {
                auto r = (*d)->decode_next(got);
                if (!r)
                    break;
            }
            const auto target = static_cast<std::int64_t>(std::floor(t * kRate));
            ASSERT_GE(got.size(), 2u);
            EXPECT_EQ(frame_index(got, 0), target);
            const std::size_t frames = std::min<std::size_t>(got.size() / 2, 2000);
            for (std::size_t i = 1; i < frames; ++i)
                ASSERT_EQ(frame_index(got, i), target + static_cast<std::int64_t>(i)) << i;
        }
    }
}

// After a seek in a lossy file the audio lines up with the source at the target.
TEST_F(DecoderTest, LossySeekLinesUpWithTheSource) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"seek.m4a", {"-c:a", "aac", "-b:a", "192k"}},
             {"seek.ogg", {"-c:a", "libvorbis", "-q:a", "6"}},
             {"seek.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}}}) {
        SCOPED_TRACE(name);
        auto d = open_file(convert(name, args));
        ASSERT_TRUE(d);
        ASSERT_TRUE((*d)->seek(1.0));
        std::vector<float> got;
        while (got.size() < 2 * 8192)
            ASSERT_TRUE((*d)->decode_next(got));
        const std::vector<float> expected(source_.exact.begin() + 2 * kRate, source_.exact.end());
        // The best lag within +-64 frames must be 0.
        int best_lag = 0;
        double best = -1;
        for (int lag = -64; lag <= 64; ++lag) {
            double ab = 0, aa = 0, bb = 0;
            for (int i = 100; i < 8000; ++i) {
                const double x = got[2 * i], y = source_.exact[2 * (kRate + i + lag)];
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
            const double c = ab / std::sqrt(aa * bb);
            if (c > best)
                best = c, best_lag = lag;
        }
        EXPECT_EQ(best_lag, 0);
        EXPECT_GT(best, 0.99);
    }
}

TEST_F(DecoderTest, SeekBeyondTheEndFailsAndPlaybackGoesOn) {
    auto d = open_file(convert("end.flac", {"-c:a", "flac"}));
    ASSERT_TRUE(d);
    std::vector<float> first;
    ASSERT_TRUE((*d)->decode_next(first));
    EXPECT_FALSE((*d)->seek(10.0));
    std::vector<float> next;
    ASSERT_TRUE((*d)->decode_next(next));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0], source_.exact[first.size()]);
}

TEST_F(DecoderTest, TruncatedFilesEndWithoutAnError) {
    // Long enough that half of each file holds its headers and some audio.
    const Source longer = tones(8 * kRate);
    testsupport::write_wav(wav_, longer.written, 2, kRate);
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"cut.wav", {"-c:a", "pcm_s16le"}},
             {"cut.flac", {"-c:a", "flac"}},
             {"cut.mp3", {"-c:a", "libmp3lame"}},
             {"cut.aac", {"-c:a", "aac"}},
             {"cut.m4a", {"-c:a", "aac", "-movflags", "+faststart"}},
             {"cut.ogg", {"-c:a", "libvorbis"}}}) {
        SCOPED_TRACE(name);
        const fs::path file = convert(name, args);
        fs::resize_file(file, fs::file_size(file) / 2 + 7); // mid-packet
        auto d = open_file(file);
        ASSERT_TRUE(d) << d.error().text;
        const Decoded got = decode_all(**d);
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_GT(got.samples.size(), longer.exact.size() / 4);
        EXPECT_LT(got.samples.size(), longer.exact.size());
    }
}

TEST_F(DecoderTest, ReadFailureInTheMiddleIsADecodeError) {
    const fs::path file = convert("fail.flac", {"-c:a", "flac"});
    auto d = open_file(file, fs::file_size(file) / 2);
    ASSERT_TRUE(d);
    const Decoded got = decode_all(**d);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(*got.error, "erro de entrada e saida: disco removido");
}

// A stream whose rate or channel count changes in the middle (two files glued together) fails
// instead of playing at the wrong pitch.
TEST_F(DecoderTest, FormatChangeInTheMiddleIsADecodeError) {
    const fs::path first = convert("first.mp3", {"-c:a", "libmp3lame"});
    const fs::path second = dir_ / "second.mp3";
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-i", wav_.string(), "-ar", "22050", "-ac", "1", "-c:a", "libmp3lame", second.string()}));
    const fs::path glued = dir_ / "glued.mp3";
    testsupport::write_file(glued, testsupport::read_file(first) + testsupport::read_file(second));
    auto d = open_file(glued);
    ASSERT_TRUE(d);
    const Decoded got = decode_all(**d);
    ASSERT_TRUE(got.error);
    EXPECT_NE(got.error->find("mudou de formato"), std::string::npos) << *got.error;
    EXPECT_GE(got.samples.size(), source_.exact.size() * 9 / 10);
}

// The frames of an MPEG-2 layer III file (constant bit rate, no tags), split at their headers.
std::vector<std::string> mpeg2_layer3_frames(const std::string& bytes) {
    static constexpr int kKbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                      64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr int kRates[4] = {22050, 24000, 16000, 0};
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const auto b2 = static_cast<unsigned char>(bytes[at + 2]);
        const int kbps = kKbps[b2 >> 4], rate = kRates[(b2 >> 2) & 3];
        if (static_cast<unsigned char>(bytes[at]) != 0xFF || kbps == 0 || rate == 0)
            break;
        const std::size_t length =
            static_cast<std::size_t>(72 * kbps * 1000 / rate + ((b2 >> 1) & 1));
        frames.push_back(bytes.substr(at, length));
        at += length;
    }
    return frames;
}

// A frame header of another format inside the stream (as random data can hold) is one false
// frame: it is dropped and the track plays on; three in a row are a real change and end it.
TEST_F(DecoderTest, AStrayFrameOfAnotherFormatIsDropped) {
    const fs::path track =
        convert("track.mp3", {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"});
    const fs::path other = dir_ / "other.mp3";
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=24000:d=0.5", "-ac", "2",
                                     "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0",
                                     "-id3v2_version", "0", other.string()}));
    const std::vector<std::string> frames = mpeg2_layer3_frames(testsupport::read_file(other));
    ASSERT_GE(frames.size(), 10u);
    const std::string audio = testsupport::read_file(track);
    struct Case {
        std::size_t stray;
        bool ends_with_error;
    };
    for (const Case c : {Case{1, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.stray);
        std::string glued = audio;
        for (std::size_t i = 0; i < c.stray; ++i)
            glued += frames[5 + i];
        glued += audio;
        const fs::path path = dir_ / "glued.mp3";
        testsupport::write_file(path, glued);
        auto d = open_file(path);
        ASSERT_TRUE(d);
        const Decoded got = decode_all(**d);
        if (c.ends_with_error) {
            ASSERT_TRUE(got.error);
            EXPECT_NE(got.error->find("mudou de formato"), std::string::npos) << *got.error;
        } else {
            EXPECT_FALSE(got.error) << *got.error;
            EXPECT_GE(got.samples.size(), 2 * source_.exact.size() * 9 / 10) << "both halves play";
        }
    }
}

// A long stretch of zeros after the audio (a pre-allocated or half-downloaded file) holds no
// frame; while the give-way check answers true, no call stays inside it for long, and the stream
// still ends normally with all of its audio.
TEST_F(DecoderTest, ReadsGiveWayInsideAStretchOfJunk) {
    const fs::path path = convert("junk.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"});
    fs::resize_file(path, fs::file_size(path) + 100'000'000); // sparse: zeros cost no disk
    auto d = open_file(path);
    ASSERT_TRUE(d);
    int asked = 0;
    (*d)->set_yield_check([&] {
        ++asked;
        return true;
    });
    Decoded got;
    std::chrono::steady_clock::duration longest{};
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        auto r = (*d)->decode_next(got.samples);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        if (!r) {
            got.error = r.error().error;
            break;
        }
    }
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_GT(asked, 0);
    EXPECT_LT(longest, std::chrono::milliseconds(250))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_GE(got.samples.size(), source_.exact.size() * 9 / 10);
}

// Opening and seeking through junk ask their give-way check all along: answering false lets them
// go on to the end they have without it, answering true gives them up at once, and the decoder
// stays usable after a given-up seek.
TEST_F(DecoderTest, OpeningAndSeekingGiveWayInsideAStretchOfJunk) {
    const fs::path audio = convert("audio.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"});
    const std::string mp3 = testsupport::read_file(audio);
    const fs::path before = dir_ / "before.mp3";
    write_zeros_then(before, 100'000'000, mp3);
    const fs::path after = dir_ / "after.mp3";
    testsupport::write_file(after, mp3);
    fs::resize_file(after, mp3.size() + 100'000'000);
    const auto open_with = [](const fs::path& path, std::function<bool()> give_way) {
        return Decoder::open(MediaSource{fs::file_size(path), std::make_unique<PosixReader>(path)},
                             "mp3", std::move(give_way));
    };
    using Clock = std::chrono::steady_clock;

    // FFmpeg finds no frame after that many zeros: the opening ends as it does unchecked.
    const auto unchecked = open_with(before, {});
    int asked = 0;
    const auto checked = open_with(before, [&] {
        ++asked;
        return false;
    });
    EXPECT_GT(asked, 1) << "the check was not asked while the zeros were read";
    ASSERT_EQ(checked.has_value(), unchecked.has_value());
    if (!checked) {
        EXPECT_EQ(checked.error().kind, unchecked.error().kind);
    }

    auto start = Clock::now();
    auto given_up = open_with(before, [] { return true; });
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind, OpenFailure::Kind::Abandoned);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));

    auto tail = open_with(after, {});
    ASSERT_TRUE(tail) << tail.error().text;
    asked = 0;
    start = Clock::now();
    auto sought = (*tail)->seek(60.0, [&] { return ++asked > 2; });
    ASSERT_FALSE(sought);
    EXPECT_TRUE(sought.error().abandoned);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    // After the given-up seek a seek to the start plays the audio again.
    ASSERT_TRUE((*tail)->seek(0.0));
    EXPECT_TRUE(gives_audio(**tail));
}

// Opening and seeking give up only after a long stretch of junk: audio after 50 MB of zeros
// opens and plays, a seek far into a long MP3 without a table of contents lands and plays, while
// a target inside a junk tail is past the end, answered without reading the tail, and playback
// goes on.
TEST_F(DecoderTest, OnlyALongStretchOfJunkIsGivenUp) {
    // Whole CBR files one after another are one longer stream: 2.4 MB each, 24 MB in all.
    const fs::path piece = dir_ / "piece.mp3";
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=44100:d=60", "-ac", "2",
                                     "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0",
                                     "-id3v2_version", "0", piece.string()}));
    const std::string one = testsupport::read_file(piece);
    {
        const fs::path late = dir_ / "late.mp3";
        write_zeros_then(late, 50'000'000, one);
        auto d = open_file(late);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_TRUE(gives_audio(**d));
    }
    const fs::path longer = dir_ / "longer.mp3";
    {
        std::ofstream out(longer, std::ios::binary);
        for (int i = 0; i < 10; ++i)
            out.write(one.data(), static_cast<std::streamsize>(one.size()));
    }
    ASSERT_GT(fs::file_size(longer), 20'000'000u);
    const double seconds = static_cast<double>(fs::file_size(longer)) * 8.0 / 320'000.0;
    {
        auto d = open_file(longer);
        ASSERT_TRUE(d);
        ASSERT_TRUE((*d)->seek(seconds - 10.0, [] { return false; }));
        EXPECT_TRUE(gives_audio(**d));
    }

    const fs::path after = dir_ / "tail.mp3";
    testsupport::write_file(after, one);
    fs::resize_file(after, one.size() + 400'000'000); // sparse: zeros cost no disk
    auto d = open_file(after);
    ASSERT_TRUE(d);
    std::vector<float> first;
    ASSERT_TRUE((*d)->decode_next(first));
    const auto sought = (*d)->seek(600.0, [] { return false; });
    ASSERT_FALSE(sought);
    EXPECT_FALSE(sought.error().abandoned);
    EXPECT_EQ(sought.error().text, "posicao alem do fim da faixa (600 s)");
    ASSERT_TRUE((*d)->seek(0.0));
    EXPECT_TRUE(gives_audio(**d));
}

// The next stream of a chained Ogg file ends the track where it starts, without an error,
// whether or not it has the same format; the first stream plays whole.
TEST_F(DecoderTest, ChainedOggEndsAtTheNextStream) {
    const fs::path first = convert("first.ogg", {"-c:a", "libvorbis"});
    const fs::path same = convert("same.ogg", {"-af", "volume=0.5", "-c:a", "libvorbis"});
    const fs::path other = convert("other.ogg", {"-ar", "22050", "-ac", "1", "-c:a", "libvorbis"});
    for (const fs::path& second : {same, other}) {
        SCOPED_TRACE(second.filename().string());
        const fs::path chained = dir_ / ("chained-" + second.filename().string());
        testsupport::write_file(chained,
                                testsupport::read_file(first) + testsupport::read_file(second));
        auto d = open_file(chained);
        ASSERT_TRUE(d);
        const Decoded got = decode_all(**d);
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.samples.size(), source_.exact.size());
    }
}

TEST_F(DecoderTest, UnsupportedFormatsFailToOpen) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"x.wma", {"-c:a", "wmav2"}},
             {"x.opus", {"-c:a", "libopus"}},
             {"x.aiff", {}},
             {"x.mp2", {"-c:a", "mp2"}},
             {"adpcm.wav", {"-c:a", "adpcm_ms"}}}) {
        SCOPED_TRACE(name);
        auto d = open_file(convert(name, args));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind, OpenFailure::Kind::Format);
        EXPECT_FALSE(d.error().text.empty());
    }
    // Layer 2 behind an MP3 name.
    const fs::path layer2 = dir_ / "layer2.mp3";
    fs::copy_file(dir_ / "x.mp2", layer2);
    auto l2 = open_file(layer2);
    ASSERT_FALSE(l2);
    EXPECT_EQ(l2.error().kind, OpenFailure::Kind::Format);
    const fs::path junk = dir_ / "junk.mp3";
    testsupport::write_file(junk, std::string(5000, '\x01'));
    auto d = open_file(junk);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, OpenFailure::Kind::Format);
}

TEST_F(DecoderTest, FileWithoutAudioHasNoAudioTrack) {
    const fs::path video = dir_ / "video.mp4";
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4", video.string()}));
    auto d = open_file(video);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, OpenFailure::Kind::NoAudioTrack);
}

// A video track ahead of the audio (or cover art) does not hide the audio stream.
TEST_F(DecoderTest, AudioStreamIsFoundBehindVideo) {
    const fs::path mp4 = dir_ / "video-first.mp4";
    ASSERT_TRUE(testsupport::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32:d=2", "-i",
                                     wav_.string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4",
                                     "-c:a", "alac", mp4.string()}));
    auto d = open_file(mp4);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ((*d)->stream_index(), 1);
    const Decoded got = decode_all(**d);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.samples, source_.exact);
}

// The content decides; a wrong or missing extension only weakens the hint.
TEST_F(DecoderTest, ContentIsProbedWhateverTheName) {
    const fs::path flac = convert("real.flac", {"-c:a", "flac"});
    for (const std::string name : {"named.mp3", "noextension", "trailingdot."}) {
        SCOPED_TRACE(name);
        const fs::path copy = dir_ / name;
        fs::copy_file(flac, copy);
        auto d = open_file(copy);
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(decode_all(**d).samples, source_.exact);
    }
}

} // namespace
} // namespace vellamor
