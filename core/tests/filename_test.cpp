/*
 * Pins down how a file name and its parent folders become a title, artist, album, year, track
 * number, version labels and speed hint. Whole-name rows start from an expected record built by
 * title(), and expect_cases parses each row and compares complete records, so a field filled by
 * mistake fails as surely as a missing one. The stream operators and describe only shape the
 * failure text. Later tests call the helpers for noise, white space, numbers, labels and suffixes
 * directly, so a failure there points at one rule. The tests share no mutable state and can run in
 * any order.
 */
#include "filename.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vellamor;

namespace {

// One row of a whole-name table. An empty folders list means that the album, artist and year can
// come only from the name itself.
struct NameCase {
    std::string name;
    std::vector<std::string> folders; // nearest first
    ParsedName want;
};

// The operand types belong to namespace std, so argument-dependent lookup does not find these
// overloads. Ordinary lookup from describe does, which is why both must be declared above it. The
// quotes keep an empty string apart from an absent one: "" against none.
std::ostream& operator<<(std::ostream& os, const std::optional<std::string>& v) {
    return os << (v ? "\"" + *v + "\"" : std::string("none"));
}
std::ostream& operator<<(std::ostream& os, const std::optional<std::uint32_t>& v) {
    return v ? os << *v : os << "none";
}

// Renders a record on one line for failure messages. The speed hint appears as its numeric
// enumerator value, not as a word.
std::string describe(const ParsedName& p) {
    std::ostringstream os;
    os << "title=\"" << p.title << "\" versions=[";
    for (const auto& v : p.versions)
        os << "\"" << v << "\" ";
    os << "] artist=" << p.artist << " album=" << p.album << " track_no=" << p.track_no
       << " year=" << p.year << " speed_hint=" << static_cast<int>(p.speed_hint);
    return os.str();
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows. They
// all fail at the same source line, so the message must carry the name to tell which row it was.
void expect_cases(const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
        const ParsedName got = parse_file_name(c.name, c.folders);
        EXPECT_EQ(got, c.want) << "name: " << c.name << "\n  got:  " << describe(got)
                               << "\n  want: " << describe(c.want);
    }
}

// Leaves the other fields at their defaults. A row that expects title("Song") therefore also
// asserts that no artist, album, track number or version was found.
ParsedName title(std::string t) {
    ParsedName p;
    p.title = std::move(t);
    return p;
}

} // namespace

// The documented examples of the cleaner, one row each.
TEST(ParseFileName, DocumentedExamples) {
    // The name gives only the track number and title. The nearest folder, "Album (2019)", is split
    // into album and year, and the folder above it gives the artist.
    ParsedName intro = title("Intro");
    intro.track_no = 1;
    intro.album = "Album";
    intro.year = 2019;
    intro.artist = "Artist";

    ParsedName slowed = title("Song");
    slowed.artist = "Artist";
    slowed.versions = {"Slowed + Reverb"};
    slowed.speed_hint = SpeedHint::Slowed;

    // Shared by two rows with the segments swapped: the segment carrying the bracketed label is
    // the title, whether it comes first or last.
    ParsedName remix_first = title("Song");
    remix_first.artist = "Artist";
    remix_first.versions = {"Remix"};

    // With a label in the second segment, a leading "01" is expected as the artist; without one,
    // as in "01 - Intro.mp3", it is the track number.
    ParsedName numbered_remix = title("Song");
    numbered_remix.artist = "01";
    numbered_remix.versions = {"Remix"};

    // Segments after the track number belong to the title and are joined again with " - ", so
    // "Title" and "Part 2" become "Title - Part 2".
    ParsedName four = title("Title - Part 2");
    four.year = 2019;
    four.album = "Album";
    four.track_no = 3;

    ParsedName nightcore = title("Song");
    nightcore.versions = {"Nightcore Remix"};
    nightcore.speed_hint = SpeedHint::SpedUp;

    ParsedName unclosed = title("Song");
    unclosed.versions = {"Remix"};

    // Taking the label out would leave no title, so the bracketed text stays as the title and the
    // label is still recorded.
    ParsedName only_label = title("(Remix)");
    only_label.versions = {"Remix"};

    // A last segment that is a label as a whole goes to the versions, and the two segments left
    // are read as artist and title.
    ParsedName own_label = title("Song");
    own_label.artist = "Artist";
    own_label.versions = {"Slowed + Reverb"};
    own_label.speed_hint = SpeedHint::Slowed;

    ParsedName intro_number = title("Intro");
    intro_number.track_no = 1;

    // The rows near the end fix what counts as an extension: only the last one goes ("a.b.flac"
    // gives "a.b"), while a suffix with a space or with six letters stays in the title.
    expect_cases({
        {"01 - Intro.mp3", {"Album (2019)", "Artist"}, intro},
        {"Artist - Song (Slowed + Reverb).mp3", {}, slowed},
        {"Song (Remix) - Artist.mp3", {}, remix_first},
        {"Artist - Song (Remix).mp3", {}, remix_first},
        {"01 - Song (Remix).mp3", {}, numbered_remix},
        {"2019 - Album - 03 - Title - Part 2.flac", {}, four},
        {"Song (Official Video) (2).mp3", {}, title("Song")},
        {"Song (123).mp3", {}, title("Song (123)")},
        {"Song (feat. X).mp3", {}, title("Song (feat. X)")},
        {"Song (Nightcore Remix).mp3", {}, nightcore},
        {"Song (Remix.mp3", {}, unclosed},
        {"(Remix).mp3", {}, only_label},
        {"Artist - Song - Slowed + Reverb.mp3", {}, own_label},
        {"01. Intro.mp3", {}, intro_number},
        {".mp3", {}, title("")},
        {"a.b.flac", {}, title("a.b")},
        {"take.final cut", {}, title("take.final cut")},
        {"x.abcdef", {}, title("x.abcdef")},
        // A capital dotted I and a Kelvin sign lower-case to a different byte length; the noise
        // text after them still goes exactly.
        {"\xC4\xB0stanbul (Official Audio).mp3", {}, title("\xC4\xB0stanbul")},
        {"\xE2\x84\xAA Song (OFFICIAL VIDEO) end.mp3", {}, title("\xE2\x84\xAA Song end")},
    });
}

TEST(ParseFileName, SegmentCountsAndFolders) {
    ParsedName artist_album = title("T");
    artist_album.artist = "A";
    artist_album.album = "B";

    ParsedName album_track = title("T");
    album_track.album = "Album";
    album_track.track_no = 4;

    ParsedName year_album = title("T");
    year_album.year = 1999;
    year_album.album = "Album";

    ParsedName track_artist = title("T");
    track_artist.track_no = 2;
    track_artist.artist = "Artist";

    ParsedName two_year = title("T");
    two_year.year = 2001;

    // The number in second place makes the first segment the album; compare four_artist, where no
    // segment is a number and the first becomes the artist.
    ParsedName four_album = title("T - X");
    four_album.album = "Album";
    four_album.track_no = 5;

    ParsedName four_artist = title("B - C - D");
    four_artist.artist = "A";

    // The folder text is trimmed before use, and a third folder has no effect on the result.
    ParsedName from_folders = title("Song");
    from_folders.album = "Album";
    from_folders.artist = "Artist";

    // Each field is filled separately: the year 2001 from the name beats the folder's 1969, yet
    // the album still comes from that folder, with its year suffix removed.
    ParsedName folder_year_kept = title("Song");
    folder_year_kept.year = 2001;
    folder_year_kept.album = "Album";

    ParsedName name_wins = title("T");
    name_wins.artist = "A";
    name_wins.album = "B";

    // Two digits in brackets are not a year, so "(19)" remains part of the album name.
    ParsedName folder_no_year = title("Song");
    folder_no_year.album = "Live (19)";

    expect_cases({
        {"A - B - T.mp3", {}, artist_album},
        {"Album - 04 - T.mp3", {}, album_track},
        {"1999 - Album - T.mp3", {}, year_album},
        {"02 - Artist - T.mp3", {}, track_artist},
        {"2001 - T.mp3", {}, two_year},
        {"Album - 05 - T - X.mp3", {}, four_album},
        {"A - B - C - D.mp3", {}, four_artist},
        {"Song.mp3", {"  Album ", "Artist", "Ignored"}, from_folders},
        {"2001 - Song.mp3", {"Album (1969)"}, folder_year_kept},
        {"A - B - T.mp3", {"Folder Album", "Folder Artist"}, name_wins},
        {"Song.mp3", {"Live (19)"}, folder_no_year},
        // A separator inside brackets does not split.
        {"Song (A - B).mp3", {}, title("Song (A - B)")},
        {"01 - 02 - Title.mp3",
         {},
         [] {
             // The second segment is taken as the track number, so the first becomes the album
             // "01" although it would also read as a number.
             ParsedName p = title("Title");
             p.album = "01";
             p.track_no = 2;
             return p;
         }()},
    });
}

// How the groups in round and square brackets are taken out of a segment.
TEST(ParseFileName, BracketWalk) {
    // Builds a record without artist, album, year or track number, which suits the single-segment
    // names used in most rows here.
    const auto with = [](std::string t, std::vector<std::string> versions,
                         SpeedHint hint = SpeedHint::None) {
        ParsedName p = title(std::move(t));
        p.versions = std::move(versions);
        p.speed_hint = hint;
        return p;
    };
    // In "Remix (Live)" the text outside the brackets is itself a label. It is recorded after
    // "Live", but the title keeps the full text because nothing else could serve as one.
    expect_cases({
        // A group opened with "(" and closed with "]" comes back with ")".
        {"Song (feat. X].mp3", {}, with("Song (feat. X)", {})},
        {"Song [feat. X).mp3", {}, with("Song [feat. X]", {})},
        // Inner brackets stay in the group's text; an outer label group goes whole.
        {"Song (Live at (Home)).mp3", {}, with("Song", {"Live at (Home)"})},
        {"Song (a (b) c).mp3", {}, with("Song (a (b) c)", {})},
        // An empty group is dropped; a closer with nothing open is kept.
        {"Song ().mp3", {}, with("Song", {})},
        {"Song ) x.mp3", {}, with("Song ) x", {})},
        // Labels in the order found, bracket labels before the segment's own label.
        {"Song (Remix) [Live].mp3", {}, with("Song", {"Remix", "Live"})},
        {"A - B (Sped Up) - Slowed.mp3",
         {},
         [] {
             // "Slowed" is removed as a segment of its own, which leaves "A" and "B" as artist and
             // title. The bracketed "Sped Up" comes first in the versions, so it decides the hint.
             ParsedName p = title("B");
             p.artist = "A";
             p.versions = {"Sped Up", "Slowed"};
             p.speed_hint = SpeedHint::SpedUp;
             return p;
         }()},
        {"Remix (Live).mp3", {}, with("Remix (Live)", {"Live", "Remix"})},
        // Spaces inside a group are normalised, letter case is kept.
        {"Song (  SLOWED   +  reverb ).mp3",
         {},
         with("Song", {"SLOWED + reverb"}, SpeedHint::Slowed)},
        // A group never closed: a label goes to the versions, other text stays without its
        // bracket.
        {"Song (feat. X.mp3", {}, with("Song feat. X", {})},
        {"Song (a) (b.mp3", {}, with("Song (a) b", {})},
        {"Song (Live at (Home.mp3", {}, with("Song", {"Live at (Home"})},
        {"Song (  .mp3", {}, with("Song", {})},
        // A label of more than four words that is not in the list is text.
        {"Song (Live at the old town hall).mp3", {}, with("Song (Live at the old town hall)", {})},
        {"Song (Live).mp3", {}, with("Song", {"Live"})},
    });
}

// strip_noise works on bare text without an extension. It ignores letter case, accepts round and
// square brackets, and also normalises the spaces left behind.
TEST(ParseFileName, NoiseTexts) {
    EXPECT_EQ(strip_noise("Song_spotidownloader.com"), "Song");
    EXPECT_EQ(strip_noise("SPOTIDOWNLOADER.COM Song"), "Song");
    EXPECT_EQ(strip_noise("Song (HD) (hq)(4K)"), "Song");
    EXPECT_EQ(strip_noise("Song [Official] (Lyric Video)"), "Song");
    EXPECT_EQ(strip_noise("Song (Official Music Video)"), "Song");
    // A removal that joins the halves of another noise text is found by the next pass.
    EXPECT_EQ(strip_noise("Song (official(mv)video)"), "Song");
    // Only one trailing counter, of one or two digits, goes.
    EXPECT_EQ(strip_noise("Song (1) (2)"), "Song (1)");
    EXPECT_EQ(strip_noise("Song (12)"), "Song");
    EXPECT_EQ(strip_noise("Song (123)"), "Song (123)");
    EXPECT_EQ(strip_noise("Song ()"), "Song ()");
    EXPECT_EQ(strip_noise("Song (1a)"), "Song (1a)");
    // Unlike a whole-name parse of "(Remix)", this step does not protect the last remaining text,
    // so the result can be empty.
    EXPECT_EQ(strip_noise("(7)"), "");
    EXPECT_EQ(strip_noise("  a \t b  "), "a b");
}

// The literals are split after the escapes because a hex escape takes in as many hex digits as
// follow: "\x85" directly before "b" would be read as one longer escape. Keep the breaks when
// editing these strings.
TEST(ParseFileName, WhiteSpaceIsUnicode) {
    // Every White_Space character splits; NEL, NBSP, U+2007, U+202F, U+3000 among them.
    EXPECT_EQ(normalize_spaces("\t a\xC2\x85"
                               "b\xC2\xA0"
                               "c\xE2\x80\x87"
                               "d\xE2\x80\xAF"
                               "e\xE3\x80\x80"
                               "f\xE1\x9A\x80"
                               "g\xE2\x81\x9F"
                               "h\xE2\x80\xA8"
                               "i\xE2\x80\xA9"
                               "j\v\f\r\n"),
              "a b c d e f g h i j");
    // Not White_Space: zero-width space U+200B, U+180E.
    EXPECT_EQ(normalize_spaces("a\xE2\x80\x8B"
                               "b \xE1\xA0\x8E"),
              "a\xE2\x80\x8B"
              "b \xE1\xA0\x8E");
    EXPECT_EQ(normalize_spaces(" \xE3\x80\x80 "), "");
    EXPECT_EQ(trim_white_space("\xC2\xA0 x y\xE2\x80\x8A\t"), "x y");
    // A separator around a no-break space still splits after normalisation.
    ParsedName p = parse_file_name("Artist\xC2\xA0-\xE2\x80\x83Song.mp3");
    // The name has a no-break space before the hyphen and an em space after it, so the split
    // depends on both having become plain spaces first.
    EXPECT_EQ(p.artist, "Artist");
    EXPECT_EQ(p.title, "Song");
}

TEST(ParseFileName, TrackNumbersAndYears) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> track;
        std::optional<std::uint32_t> year;
    };
    // Both functions run on every row, so the table also shows that no text here is a track number
    // and a year at once. Track numbers run from 1 to 199 in at most three digits, with trailing
    // dots allowed: "019" gives 19, but "0001" is refused despite its value. Years need exactly
    // four digits from 1900 to 2099 and allow no dot, so "2019." is neither.
    const std::vector<Case> cases = {
        {"01.", 1, std::nullopt},
        {"007", 7, std::nullopt},
        {"03..", 3, std::nullopt},
        {" 12 ", 12, std::nullopt},
        {"199", 199, std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"00", std::nullopt, std::nullopt},
        {"200", std::nullopt, std::nullopt},
        {"0001", std::nullopt, std::nullopt},
        {"1a", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"...", std::nullopt, std::nullopt},
        {"\xEF\xBC\x91", std::nullopt, std::nullopt}, // fullwidth digit one
        {"1900", std::nullopt, 1900},
        {"2099", std::nullopt, 2099},
        {"\xC2\xA0"
         "1969 ",
         std::nullopt, 1969},
        {"1899", std::nullopt, std::nullopt},
        {"2100", std::nullopt, std::nullopt},
        {"2019.", std::nullopt, std::nullopt},
        {"019", 19, std::nullopt},
        {"20190", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_track_number(c.text), c.track) << "track of \"" << c.text << "\"";
        EXPECT_EQ(parse_year(c.text), c.year) << "year of \"" << c.text << "\"";
    }
}

TEST(ParseFileName, VersionLabels) {
    struct Case {
        std::string text;
        bool label;
    };
    // Letter case and extra spaces do not matter. A label word may stand anywhere in a short text,
    // as in "mix by dj y", but it must be a listed form: "remixed" counts and "edited" does not.
    // Blank text is never a label.
    const std::vector<Case> cases = {
        {"Slowed & Reverb", true},
        {"  slowed   and  REVERB ", true},
        {"Extended Version", true},
        {"Ao Vivo", true},
        {"VIP", true},
        {"live at wembley", true},
        {"dj x remix", true},
        {"mix by dj y", true},
        {"2011 Remaster", true},
        {"Live from the big old town hall", false}, // five words, not in the list
        {"feat. someone", false},
        {"Live In", true},
        {"", false},
        {" \t", false},
        {"remixed", true},
        {"edited", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_version_label(c.text), c.label) << c.text;
}

TEST(ParseFileName, SpeedHints) {
    struct Case {
        std::string name;
        SpeedHint hint;
    };
    // Each name goes through the full parser, so a hint appears only if the bracketed text was
    // first accepted as a label. In the row with three groups, "Remix" has no speed word and is
    // passed over, and "Nightcore" decides before "Slowed" is reached.
    const std::vector<Case> cases = {
        {"Song (Super Slowed).mp3", SpeedHint::Slowed},
        {"Song (slow).mp3", SpeedHint::Slowed},
        {"Song (Sped Up).mp3", SpeedHint::SpedUp},
        {"Song (speed up).mp3", SpeedHint::SpedUp},
        {"Song (SPEDUP).mp3", SpeedHint::SpedUp},
        {"Song (Nightcore).mp3", SpeedHint::SpedUp},
        {"Song (Remix).mp3", SpeedHint::None},
        {"Song.mp3", SpeedHint::None},
        // The first label with a speed word decides; within a label "slow" is tried first.
        {"Song (Remix) (Nightcore) (Slowed).mp3", SpeedHint::SpedUp},
        {"Song (Nightcore Slowed Remix).mp3", SpeedHint::Slowed},
        // Speed words only count inside labels.
        {"Slow Ride.mp3", SpeedHint::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_file_name(c.name).speed_hint, c.hint) << c.name;
    }
}

TEST(StripVersionSuffix, Cases) {
    struct Case {
        std::string title;
        std::string label;
        std::string want;
    };
    // The suffix goes only when a matching pair of brackets at the very end holds the label,
    // ignoring case and outer spaces. Mixed brackets, text after the group or an empty label leave
    // the title as it is, and so does a title that is nothing but the group, since cutting it
    // would leave nothing. The "Remix long label" row covers a label longer than the title itself,
    // where there is no room for a suffix.
    const std::vector<Case> cases = {
        {"Song (remix)", "Remix", "Song"},
        {"  Song [REMIX]  ", " remix ", "Song"},
        {"(Remix)", "Remix", "(Remix)"},
        {"Song (Remix) x", "Remix", "Song (Remix) x"},
        {"Song (Remix)", "", "Song (Remix)"},
        {"Song (Remix]", "Remix", "Song (Remix]"},
        {"Song", "Remix long label", "Song"},
        // A cut that would fall inside a multi-byte character is no match.
        {"a\xC3\xA7\xC3\xA3o", "x", "a\xC3\xA7\xC3\xA3o"},
        {"Can\xC3\xA7\xC3\xA3o (Ac\xC3\xBAstico)", "Ac\xC3\xBAstico", "Can\xC3\xA7\xC3\xA3o"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_version_suffix(c.title, c.label), c.want)
            << "title \"" << c.title << "\" label \"" << c.label << "\"";
    }
}
