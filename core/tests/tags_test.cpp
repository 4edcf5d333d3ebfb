#include "tags.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace vellamor;
namespace fs = std::filesystem;

namespace {

// The metadata every generated file carries. The title has white space (a no-break space among
// it) to trim; album_artist is written but never read.
const std::vector<std::string> kMetadata = {
    "-metadata", "title= Can\xC3\xA7\xC3\xA3o de Teste\xC2\xA0 ",
    "-metadata", "artist=Artista",
    "-metadata", "album=\xC3\x81lbum",
    "-metadata", "album_artist=Outro Artista",
    "-metadata", "genre=Samba",
    "-metadata", "date=2019-05-01",
    "-metadata", "track=3/12",
    "-metadata", "disc=1/2",
};
const std::string kTitle = "Can\xC3\xA7\xC3\xA3o de Teste";
constexpr double kSeconds = 2.5;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stereo 44.1 kHz sine, `kSeconds` long, encoded with `codec` (ffmpeg arguments) into `path`.
void generate(const fs::path& path, const std::vector<std::string>& codec,
              const std::vector<std::string>& metadata = kMetadata) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5", "-ac", "2"};
    args = concat(concat(args, metadata), codec);
    args.push_back(path.string());
    ASSERT_TRUE(testsupport::ffmpeg(args)) << "ffmpeg could not write " << path;
}

std::string bytes_of(const fs::path& p) {
    return testsupport::read_file(p);
}

// An ID3v1 tag: "TAG", title, artist, album (30 bytes each), year (4), comment (28), a zero, the
// track number and the genre index.
std::string id3v1(const std::string& title, const std::string& artist, const std::string& album,
                  const std::string& year, unsigned char track) {
    std::string tag = "TAG";
    const auto field = [&](const std::string& s, std::size_t n) {
        std::string f = s.substr(0, n);
        f.resize(n, '\0');
        tag += f;
    };
    field(title, 30);
    field(artist, 30);
    field(album, 30);
    field(year, 4);
    field("", 28);
    tag.push_back('\0');
    tag.push_back(static_cast<char>(track));
    tag.push_back(static_cast<char>(17)); // Rock
    return tag;
}

// An ID3v2.4 tag with nothing but `padding` zero bytes.
std::string empty_id3v2(std::size_t padding) {
    std::string tag = "ID3";
    tag += std::string("\x04\x00\x00", 3);
    for (int shift : {21, 14, 7, 0})
        tag.push_back(static_cast<char>((padding >> shift) & 0x7F));
    tag += std::string(padding, '\0');
    return tag;
}

std::string syncsafe(std::size_t n) {
    std::string out;
    for (int shift : {21, 14, 7, 0})
        out.push_back(static_cast<char>((n >> shift) & 0x7F));
    return out;
}

// An ID3v2.4 tag of UTF-8 text frames; a text may hold several values separated by NUL.
std::string id3v2_tag(const std::vector<std::pair<std::string, std::string>>& frames) {
    std::string body;
    for (const auto& [id, text] : frames) {
        body += id + syncsafe(text.size() + 1) + std::string(2, '\0');
        body += '\x03';
        body += text;
    }
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(body.size()) + body;
}

// A FileReader that passes on a real reader's bytes and fails once `budget` bytes were read.
class FailingReader final : public FileReader {
public:
    FailingReader(std::unique_ptr<FileReader> inner, std::size_t budget)
        : inner_(std::move(inner)), budget_(budget) {}
    FsResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (budget_ == 0)
            return std::unexpected(FsError::io("Input/output error (os error 5)"));
        auto n = inner_->read(buffer.first(std::min(buffer.size(), budget_)));
        if (n) {
            budget_ -= *n;
            total_ += *n;
        }
        return n;
    }
    std::size_t total() const { return total_; }
    FsResult<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) override {
        return inner_->seek(offset, whence);
    }
    FsResult<std::uint64_t> size() override { return inner_->size(); }

private:
    std::unique_ptr<FileReader> inner_;
    std::size_t budget_;
    std::size_t total_ = 0;
};

class TagsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        root_ = new DesktopFs(fs::canonical(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete dir_;
    }

    static fs::path path(const std::string& name) { return root_->root() / name; }
    static FsResult<TagInfo> read(const std::string& name) {
        return read_tags(*root_, path(name).string());
    }

    static testsupport::TempDir* dir_;
    static DesktopFs* root_;
};
testsupport::TempDir* TagsTest::dir_ = nullptr;
DesktopFs* TagsTest::root_ = nullptr;

struct Container {
    std::string file;
    std::vector<std::string> codec;
    // Fields the container's tag cannot hold stay absent.
    bool has_genre = true;
    bool has_disc = true;
    std::uint32_t sample_rate = 44100;
    // The duration range in milliseconds (lossy encoders add priming and padding).
    std::uint64_t min_ms = 2500;
    std::uint64_t max_ms = 2500;
    std::uint32_t min_kbps = 1;
    std::uint32_t max_kbps = 2000;
};

std::vector<Container> containers() {
    return {
        {"mp3.mp3",
         {"-c:a", "libmp3lame", "-b:a", "128k"},
         true,
         true,
         44100,
         2450,
         2650,
         127,
         129},
        {"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}, true, true, 44100, 2450, 2650, 90, 140},
        {"alac.m4a", {"-c:a", "alac"}, true, true, 44100, 2500, 2500, 50, 1411},
        {"flac.flac", {"-c:a", "flac"}, true, true, 44100, 2500, 2500, 20, 1411},
        {"vorbis.ogg", {"-c:a", "libvorbis", "-q:a", "4"}, true, true, 44100, 2450, 2550, 10, 200},
        {"opus.opus", {"-c:a", "libopus", "-b:a", "96k"}, true, true, 48000, 2450, 2550, 30, 200},
        {"pcm.wav", {"-c:a", "pcm_s16le"}, true, false, 44100, 2500, 2500, 1411, 1411},
        {"wavpack.wv", {"-c:a", "wavpack"}, true, true, 44100, 2500, 2500, 20, 1411},
        {"speex.spx", {"-c:a", "libspeex", "-ar", "32000"}, true, true, 32000, 2400, 2600, 5, 100},
        {"pcm.aiff",
         {"-c:a", "pcm_s16be", "-write_id3v2", "1"},
         true,
         true,
         44100,
         2500,
         2500,
         1411,
         1411},
        {"adts.aac",
         {"-c:a", "aac", "-b:a", "128k", "-f", "adts", "-write_id3v2", "1"},
         true,
         true,
         44100,
         2450,
         2650,
         90,
         140},
    };
}

} // namespace

// Every field, for every container the library keeps.
TEST_F(TagsTest, EveryFieldOfEachContainer) {
    for (const Container& c : containers()) {
        SCOPED_TRACE(c.file);
        generate(path(c.file), c.codec);
        const auto got = read(c.file);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const TagInfo& t = *got;
        EXPECT_EQ(t.title, kTitle);
        EXPECT_EQ(t.artist, "Artista");
        EXPECT_EQ(t.album, "\xC3\x81lbum");
        EXPECT_EQ(t.album_artist, std::nullopt);
        EXPECT_EQ(t.genre, c.has_genre ? std::optional<std::string>("Samba") : std::nullopt);
        EXPECT_EQ(t.year, 2019u);
        EXPECT_EQ(t.track_no, 3u);
        EXPECT_EQ(t.disc_no, c.has_disc ? std::optional<std::uint32_t>(1) : std::nullopt);
        ASSERT_TRUE(t.duration_ms.has_value());
        EXPECT_GE(*t.duration_ms, c.min_ms);
        EXPECT_LE(*t.duration_ms, c.max_ms);
        ASSERT_TRUE(t.bitrate.has_value());
        EXPECT_GE(*t.bitrate, c.min_kbps);
        EXPECT_LE(*t.bitrate, c.max_kbps);
        EXPECT_EQ(t.sample_rate, c.sample_rate);
        EXPECT_EQ(t.channels, 2u);
    }
}

// The extension plays no part: each file copied under another container's extension reads the
// same.
TEST_F(TagsTest, ContainerIsDetectedByContent) {
    const std::vector<std::pair<std::string, std::string>> renames = {
        {"flac.flac", "flac-as.mp3"},  {"pcm.wav", "wav-as.m4a"},   {"aac.m4a", "m4a-as.ogg"},
        {"opus.opus", "opus-as.flac"}, {"adts.aac", "adts-as.mp3"}, {"mp3.mp3", "mp3-as.wav"},
        {"vorbis.ogg", "vorbis-as"}};
    for (const auto& [from, to] : renames) {
        SCOPED_TRACE(to);
        if (!fs::exists(path(from))) {
            const std::vector<Container> all = containers();
            const auto c = std::find_if(all.begin(), all.end(),
                                        [&](const Container& k) { return k.file == from; });
            generate(path(from), c->codec);
        }
        fs::copy_file(path(from), path(to), fs::copy_options::overwrite_existing);
        const auto want = read(from);
        const auto got = read(to);
        ASSERT_TRUE(want && got);
        EXPECT_EQ(*got, *want);
        EXPECT_EQ(got->title, kTitle);
    }
}

TEST_F(TagsTest, NotAudioGivesNoTags) {
    testsupport::write_file(path("text.mp3"), "This is a text file, not a song.\n");
    testsupport::write_file(path("empty.mp3"), "");
    testsupport::write_file(path("zeros.flac"), std::string(100000, '\0'));
    // A WMA (ASF) header: a container the library does not read.
    testsupport::write_file(path("asf.wma"),
                            std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00"
                                        "\x62\xCE\x6C",
                                        16) +
                                std::string(4096, '\x01'));
    for (const char* name : {"text.mp3", "empty.mp3", "zeros.flac", "asf.wma"}) {
        const auto got = read(name);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
        EXPECT_EQ(*got, TagInfo{}) << name;
    }
}

// An MP3 with an ID3v2 tag that has only a title and an ID3v1 tag with more: the ID3v2 tag is
// the one used, and the ID3v1 tag fills in nothing.
TEST_F(TagsTest, Id3v1DoesNotFillGapsOfId3v2) {
    generate(path("plain.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0"}, {});
    const std::string audio = bytes_of(path("plain.mp3"));
    const std::string v1 = id3v1("Old Title", "Old Artist", "Old Album", "2001", 7);

    generate(path("v2.mp3"), {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "4"},
             {"-metadata", "title=New Title"});
    testsupport::write_file(path("both.mp3"), bytes_of(path("v2.mp3")) + v1);
    const auto both = read("both.mp3");
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->title, "New Title");
    EXPECT_EQ(both->artist, std::nullopt);
    EXPECT_EQ(both->album, std::nullopt);
    EXPECT_EQ(both->genre, std::nullopt);
    EXPECT_EQ(both->year, std::nullopt);
    EXPECT_EQ(both->track_no, std::nullopt);
    EXPECT_TRUE(both->duration_ms.has_value());

    // With no ID3v2 tag at all, the ID3v1 tag is used.
    testsupport::write_file(path("v1.mp3"), audio + v1);
    const auto only_v1 = read("v1.mp3");
    ASSERT_TRUE(only_v1.has_value());
    EXPECT_EQ(only_v1->title, "Old Title");
    EXPECT_EQ(only_v1->artist, "Old Artist");
    EXPECT_EQ(only_v1->album, "Old Album");
    EXPECT_EQ(only_v1->genre, "Rock");
    EXPECT_EQ(only_v1->year, 2001u);
    EXPECT_EQ(only_v1->track_no, 7u);
}

// A WAVE file with RIFF INFO and an ID3v2 chunk: the ID3v2 tag is used, and INFO fills in
// nothing; without the ID3v2 chunk, INFO is used.
TEST_F(TagsTest, WaveTakesId3v2OverInfo) {
    generate(path("info.wav"), {"-c:a", "pcm_s16le"});
    std::string wav = bytes_of(path("info.wav"));
    std::string tag = id3v2_tag({{"TIT2", "From ID3v2"}});
    if (tag.size() % 2)
        tag.push_back('\0'); // RIFF chunks are padded to an even length
    const auto le32 = [](std::size_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    wav += "id3 " + le32(tag.size()) + tag;
    wav.replace(4, 4, le32(wav.size() - 8));
    testsupport::write_file(path("both.wav"), wav);

    const auto both = read("both.wav");
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->title, "From ID3v2");
    EXPECT_EQ(both->artist, std::nullopt);
    EXPECT_EQ(both->album, std::nullopt);
    EXPECT_EQ(both->year, std::nullopt);
    EXPECT_EQ(both->duration_ms, 2500u);

    const auto info = read("info.wav");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->title, kTitle);
    EXPECT_EQ(info->artist, "Artista");
}

// The first item of each key is taken as it is: a later value neither joins it nor stands in
// for it.
TEST_F(TagsTest, FirstItemOfEachKey) {
    generate(path("bare.mp3"), {"-c:a", "libmp3lame", "-id3v2_version", "0"}, {});
    using namespace std::string_literals;
    const std::string tag = id3v2_tag({
        {"TIT2", "First\0Second"s},
        {"TPE1", " \0Real Artist"s},
        {"TALB", "Album"},
        {"TCON", "17"}, // an ID3v1 genre number
        {"TRCK", "03"},
        {"TPOS", "2/3"},
        {"TDRC", "2019-05-01"},
    });
    testsupport::write_file(path("items.mp3"), tag + bytes_of(path("bare.mp3")));
    const auto t = read("items.mp3");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->title, "First");
    EXPECT_EQ(t->artist, std::nullopt);
    EXPECT_EQ(t->album, "Album");
    EXPECT_EQ(t->genre, "Rock");
    EXPECT_EQ(t->track_no, 3u);
    EXPECT_EQ(t->disc_no, 2u);
    EXPECT_EQ(t->year, 2019u);
}

// A leading ID3v2 tag is skipped before the container behind it is judged.
TEST_F(TagsTest, LeadingId3v2IsSkipped) {
    generate(path("inner.m4a"), {"-c:a", "aac", "-b:a", "96k"});
    testsupport::write_file(path("id3-then-mp4.m4a"),
                            empty_id3v2(300) + bytes_of(path("inner.m4a")));
    const auto got = read("id3-then-mp4.m4a");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, kTitle);
    EXPECT_EQ(got->disc_no, 1u);
    EXPECT_TRUE(got->duration_ms.has_value());

    generate(path("inner.flac"), {"-c:a", "flac"});
    testsupport::write_file(path("id3-then-flac.flac"),
                            empty_id3v2(64) + bytes_of(path("inner.flac")));
    const auto flac = read("id3-then-flac.flac");
    ASSERT_TRUE(flac.has_value());
    EXPECT_EQ(flac->title, kTitle); // the Vorbis comment, not the empty ID3v2 tag
    EXPECT_EQ(flac->duration_ms, 2500u);
}

TEST_F(TagsTest, FieldRules) {
    // Only white space: absent. A track number that is not a plain number: absent.
    generate(path("spaces.flac"), {"-c:a", "flac"},
             {"-metadata", "title=  \t ", "-metadata", "artist=\xE3\x80\x80", "-metadata",
              "track=3 of 12", "-metadata", "disc=03", "-metadata", "date=19"});
    const auto t = read("spaces.flac");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->title, std::nullopt);
    EXPECT_EQ(t->artist, std::nullopt);
    EXPECT_EQ(t->track_no, std::nullopt);
    EXPECT_EQ(t->disc_no, 3u);
    EXPECT_EQ(t->year, std::nullopt);
    EXPECT_EQ(t->duration_ms, 2500u);

    // A leading "+" and a date with leading white space.
    generate(path("plus.ogg"), {"-c:a", "libvorbis"},
             {"-metadata", "track=+7", "-metadata", "date= 1999"});
    const auto p = read("plus.ogg");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->track_no, 7u);
    EXPECT_EQ(p->year, 1999u);
}

// A file that cannot be opened or read gives an error, not an empty result, so that the scan
// can try it again.
TEST_F(TagsTest, UnreadableFileGivesError) {
    fs::create_directories(path("folder.mp3"));
    const auto folder = read("folder.mp3");
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(folder.error().is<FsError::Io>());

    const auto missing = read("missing.mp3");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<FsError::NotFound>());

    const auto outside = read_tags(*root_, "/etc/hostname");
    ASSERT_FALSE(outside.has_value());
    EXPECT_TRUE(outside.error().is<FsError::OutsideVault>());

    // A read that fails part way, at several points of what a whole read takes.
    generate(path("fail.flac"), {"-c:a", "flac"});
    generate(path("fail.mp3"), {"-c:a", "libmp3lame"});
    generate(path("fail.aac"), {"-c:a", "aac", "-f", "adts"});
    for (const char* name : {"fail.flac", "fail.mp3", "fail.aac"}) {
        const auto open = [&] {
            auto reader = root_->open_read(path(name).string());
            EXPECT_TRUE(reader.has_value());
            return std::move(*reader);
        };
        FailingReader whole(open(), SIZE_MAX);
        ASSERT_TRUE(read_tags(whole, name).has_value());
        const std::size_t total = whole.total();
        for (std::size_t budget : {std::size_t{0}, std::size_t{10}, total / 3, total / 2}) {
            FailingReader failing(open(), budget);
            const auto got = read_tags(failing, name);
            ASSERT_FALSE(got.has_value()) << name << " failing after " << budget << " of " << total;
            EXPECT_EQ(got.error().display(),
                      "erro de entrada e saida: Input/output error (os error 5)");
        }
    }
}

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The header of a Monkey's Audio file (version 3.99: a 52-byte descriptor, then a 24-byte header)
// stating `frames` samples of mono 16-bit audio at `rate`, in frames of 294912 samples. No audio
// follows: the tag reader reads only the header.
std::string ape_header(std::uint32_t frames, std::uint32_t rate) {
    constexpr std::uint32_t kBlocksPerFrame = 73728 * 4;
    const std::uint32_t total = (frames + kBlocksPerFrame - 1) / kBlocksPerFrame;
    std::string h = "MAC ";
    put_le(h, 3990, 2);
    put_le(h, 0, 2);
    put_le(h, 52, 4); // descriptor bytes
    put_le(h, 24, 4); // header bytes
    put_le(h, 0, 4);  // seek table bytes
    put_le(h, 0, 4);  // header data bytes
    put_le(h, 64, 4); // frame data bytes
    put_le(h, 0, 4);
    put_le(h, 0, 4); // terminating data bytes
    h.append(16, '\0'); // MD5
    put_le(h, 2000, 2); // compression level
    put_le(h, 0, 2);
    put_le(h, kBlocksPerFrame, 4);
    put_le(h, frames - (total - 1) * kBlocksPerFrame, 4); // blocks in the final frame
    put_le(h, total, 4);
    put_le(h, 16, 2); // bits per sample
    put_le(h, 1, 2);  // channels
    put_le(h, rate, 4);
    h.append(64, '\0');
    return h;
}

// The 56-byte header of a Musepack SV7 stream at 44.1 kHz: `frames` frames of 1152 samples, the
// last of which leaves `unused` samples out (a multiple of 16 below 2048). The "true gapless"
// field is written both where the stream format puts it and where TagLib 1.13 reads it (the
// four bytes from offset 5), so the count is the same either way.
std::string mpc_sv7_header(std::uint32_t frames, std::uint32_t unused) {
    std::string h = "MP+";
    h.push_back('\x07');
    put_le(h, frames, 4);
    h.append(48, '\0');
    const std::uint32_t gapless = 0x80000000u | (unused << 20);
    h[8] = static_cast<char>(gapless >> 24); // the top byte of the bytes from offset 5
    for (int i = 0; i < 4; ++i)
        h[20 + i] = static_cast<char>((gapless >> (8 * i)) & 0xFF);
    h.append(64, '\0');
    return h;
}

} // namespace

// A length of 3 min 0.9999 s is 180999 ms: the sample count divided by the rate, rounded down,
// for every container that states its sample count.
TEST_F(TagsTest, DurationFromTheSampleCountIsRoundedDown) {
    // 1447999 samples at 8 kHz are 180.999875 s.
    const std::vector<std::string> input = {
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=182",
        "-af", "atrim=end_sample=1447999", "-ac", "1"};
    struct Case {
        const char* file;
        std::vector<std::string> codec; // empty: the file is written by hand below
    } cases[] = {
        {"edge.flac", {"-c:a", "flac"}},
        {"edge.wav", {"-c:a", "pcm_s16le"}},
        {"edge.aiff", {"-c:a", "pcm_s16be"}},
        {"edge.wv", {"-c:a", "wavpack"}},
        {"edge.ape", {}},
        {"edge.mpc", {}},
    };
    testsupport::write_file(path("edge.ape"), ape_header(1447999, 8000));
    // 6929 frames of 1152 samples less 112 are 7982096 samples at 44.1 kHz: 180.99991 s.
    testsupport::write_file(path("edge.mpc"), mpc_sv7_header(6929, 112));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.codec.empty()) {
            std::vector<std::string> args = concat(input, c.codec);
            args.push_back(path(c.file).string());
            ASSERT_TRUE(testsupport::ffmpeg(args));
        }
        const auto t = read(c.file);
        ASSERT_TRUE(t.has_value()) << t.error().display();
        EXPECT_EQ(t->duration_ms, 180999u);
    }

    // Less than a whole millisecond of audio (0.625 ms) counts as no length, as a reported 0 does.
    testsupport::write_file(path("tiny.ape"), ape_header(5, 8000));
    const auto t = read("tiny.ape");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->duration_ms, std::nullopt);
}
