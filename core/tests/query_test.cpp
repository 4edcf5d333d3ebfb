// The track query builder: golden statement texts, then the same kinds of query on a real index
// with known rows.
#include "query.h"

#include "testsupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace vellamor {
namespace {

using K = FilterKind;
using P = std::vector<SqlValue>;

// Builds one filter for the tables below. The kind comes in by value and is moved on, so a caller
// can pass a temporary or a copy of a table entry.
TrackFilter f(FilterKind kind, bool negate = false) {
    return {std::move(kind), negate};
}

// ---- Helpers -----------------------------------------------------------------------------------

TEST(TrimSlashes, EveryLeadingAndTrailingSlashGoes) {
    // Only the forward slash is trimmed. A backslash or a space at either end stops the trimming
    // at once, which is why "\/a/\" and " /a/ " come back unchanged. The views point at string
    // literals, so they outlive the loop.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},           {"/", ""},          {"///", ""},          {"a", "a"},
        {"/a/", "a"},       {"//a/b//", "a/b"}, {"a\\b\\", "a\\b\\"}, {"\\/a/\\", "\\/a/\\"},
        {" /a/ ", " /a/ "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_slashes(c.in), c.out) << c.in;
    // The string has a name here because the result is a view into it and must not outlive it. One
    // slash goes from the front of "/x/", so the view has to start exactly one byte into the
    // string's own buffer.
    std::string owned = "/x/";
    EXPECT_EQ(trim_slashes(owned).data(), owned.data() + 1); // a view of the input
}

// The order matters because each added escape is itself a backslash. If backslashes were doubled
// last, "%" would become "\%" and then "\\%", which LIKE reads as a literal backslash followed by
// a live wildcard. In the right order "\%_" becomes "\\\%\_", with every input character literal.
TEST(EscapeLike, BackslashFirstThenPercentThenUnderscore) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},           {"plain", "plain"},     {"100%", "100\\%"},       {"a_b", "a\\_b"},
        {"a\\b", "a\\\\b"}, {"\\%_", "\\\\\\%\\_"}, {"%%__", "\\%\\%\\_\\_"}, {"ção", "ção"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_like(c.in), c.out) << c.in;
}

// ---- Golden statement texts --------------------------------------------------------------------

TEST(BuildTrackSql, EveryFilterKind) {
    // The folder rows expect a half-open range instead of LIKE. "0" is the byte right after "/",
    // so "Rock/80s/" up to but not including "Rock/80s0" holds exactly the paths that start with
    // "Rock/80s/". Nothing in the name acts as a wildcard, so "_", "%" and "\" are bound as they
    // are. A folder that trims to nothing becomes the constant clause "1 = 1" with no parameters.
    struct Case {
        FilterKind kind;
        // The clause without its surrounding parentheses. Left empty, it means that only the
        // parameters are compared, as in the later text rows, which share the statement of the
        // "100%" row.
        std::string clause;
        // Values in placeholder order. P(4, x) in parentheses is the vector constructor that makes
        // four copies, one for each column a text search looks in. Durations are given in seconds
        // and bound in milliseconds, so 4294967295 must be widened to 64 bits before it is
        // multiplied to 4294967295000.
        P params;
    } cases[] = {
        {K::Source{7}, "t.source_id = ?", {std::int64_t{7}}},
        {K::Folder{"/Rock/80s/"},
         "t.rel_path >= ? AND t.rel_path < ?",
         {std::string("Rock/80s/"), std::string("Rock/80s0")}},
        {K::Folder{"a_b%\\c"},
         "t.rel_path >= ? AND t.rel_path < ?",
         {std::string("a_b%\\c/"), std::string("a_b%\\c0")}}, // nothing to escape
        {K::Folder{""}, "1 = 1", {}},
        {K::Folder{"///"}, "1 = 1", {}},
        {K::ParentFolder{"/Rock/80s/"}, "t.parent_path = ?", {std::string("Rock/80s")}},
        {K::ParentFolder{"a_b"}, "t.parent_path = ?", {std::string("a_b")}},
        {K::Artist{" Band "}, "t.artist = ? COLLATE NOCASE", {std::string(" Band ")}},
        {K::Album{"One"}, "t.album = ? COLLATE NOCASE", {std::string("One")}},
        {K::Genre{"Rock"}, "t.genre = ? COLLATE NOCASE", {std::string("Rock")}},
        {K::Extension{"MP3"}, "t.ext = ?", {std::string("mp3")}},
        {K::Extension{"FLÃC"}, "t.ext = ?", {std::string("flÃc")}}, // only A-Z are lowered
        {K::Year{}, "t.year IS NOT NULL", {}},
        {K::Year{1980, std::nullopt}, "t.year IS NOT NULL AND t.year >= ?", {std::int64_t{1980}}},
        {K::Year{std::nullopt, 1989}, "t.year IS NOT NULL AND t.year <= ?", {std::int64_t{1989}}},
        {K::Year{1980, 1989},
         "t.year IS NOT NULL AND t.year >= ? AND t.year <= ?",
         {std::int64_t{1980}, std::int64_t{1989}}},
        {K::Duration{}, "t.duration_ms IS NOT NULL", {}},
        {K::Duration{60, 4294967295u},
         "t.duration_ms IS NOT NULL AND t.duration_ms >= ? AND t.duration_ms <= ?",
         {std::int64_t{60000}, std::int64_t{4294967295000}}},
        {K::Duration{std::nullopt, 90},
         "t.duration_ms IS NOT NULL AND t.duration_ms <= ?",
         {std::int64_t{90000}}},
        {K::MinRating{3}, "t.rating >= ?", {std::int64_t{3}}},
        {K::HasVersion{}, "t.version_tag IS NOT NULL AND t.version_tag <> ''", {}},
        {K::Tuned{}, "t.tuning_cents IS NOT NULL", {}},
        {K::Incomplete{},
         "t.title IS NULL OR t.title = '' OR t.artist IS NULL OR t.artist = '' OR t.album IS "
         "NULL OR t.album = ''",
         {}},
        {K::NeverPlayed{}, "t.play_count = 0", {}},
        {K::Text{"100%"},
         "t.title LIKE ? ESCAPE '\\' OR t.artist LIKE ? ESCAPE '\\' OR t.album LIKE ? ESCAPE "
         "'\\' OR t.file_name LIKE ? ESCAPE '\\'",
         P(4, std::string("%100\\%%"))},
        {K::Text{" a\\b "}, "", P(4, std::string("% a\\\\b %"))}, // not trimmed
        {K::Text{std::string("b\0x", 3)}, "", P(4, std::string("%b%"))}, // ends at the NUL
        {K::Text{std::string("\0x", 2)}, "", P(4, std::string("%%"))},
        // Cut to its first 1000 characters (not bytes), escapes added after the cut.
        {K::Text{std::string(999, '%') + "\u00e7\u00e7"}, "",
         P(4, "%" + escape_like(std::string(999, '%')) + "\u00e7%")},
    };
    // In the last text row, 999 percent signs and two "ç" make 1001 characters. The cut keeps the
    // percent signs and one "ç", and only then does escaping double the 999 signs to 1998 bytes.
    // Escaping first would use up the limit on backslashes and could split an escape pair.
    for (auto& c : cases) {
        SCOPED_TRACE(c.clause);
        // Negation may only put NOT before the parentheses; the parameters stay the same. The
        // parentheses are needed because NOT binds tighter than OR, so without them NOT would
        // apply to just the first test of the incomplete and text clauses.
        for (bool negate : {false, true}) {
            TrackQuery q;
            q.filters = {f(c.kind, negate)};
            // Selecting a count keeps ORDER BY out of the text, so the comparison covers the WHERE
            // part alone.
            TrackSql built = build_track_sql(q, "COUNT(*)");
            if (!c.clause.empty()) {
                EXPECT_EQ(built.sql, fmt::format("SELECT COUNT(*) FROM tracks t WHERE {}({})",
                                                 negate ? "NOT " : "", c.clause));
            }
            EXPECT_EQ(built.params, c.params);
        }
    }
    // The tags follow the declared order.
    EXPECT_EQ(FilterKind(K::Source{}).tag(), 0u);
    // Checking the first, a middle and the last tag is enough to notice a kind inserted, removed
    // or moved across one of these places.
    EXPECT_EQ(FilterKind(K::Duration{}).tag(), 8u);
    EXPECT_EQ(FilterKind(K::Text{}).tag(), 14u);
}

TEST(BuildTrackSql, FiltersJoinInOrderWithTheirParameters) {
    TrackQuery q;
    // The negated filter stands in the middle to show that NOT stays with its own clause and does
    // not spill over to the neighbours.
    q.filters = {f(K::Artist{"Band"}), f(K::Year{1980, 1989}, true), f(K::Source{2})};
    TrackSql built = build_track_sql(q, "COUNT(*)");
    EXPECT_EQ(
        built.sql,
        "SELECT COUNT(*) FROM tracks t WHERE (t.artist = ? COLLATE NOCASE) AND NOT (t.year IS "
        "NOT NULL AND t.year >= ? AND t.year <= ?) AND (t.source_id = ?)");
    // Parameters form one flat list that must follow the question marks from left to right: the
    // artist fills the first, the two years the second and third, the source the fourth. The extra
    // parentheses around P keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(built.params,
              (P{std::string("Band"), std::int64_t{1980}, std::int64_t{1989}, std::int64_t{2}}));
}

TEST(BuildTrackSql, EmptyFiltersAndTheExampleQuery) {
    // With no filters the WHERE keyword must vanish altogether. A query left at its defaults still
    // gets an order, by title ascending, unless it selects a count.
    TrackQuery empty;
    EXPECT_EQ(build_track_sql(empty, "COUNT(*)").sql, "SELECT COUNT(*) FROM tracks t");
    EXPECT_EQ(
        build_track_sql(empty, TRACK_COLUMNS).sql,
        fmt::format("SELECT {} FROM tracks t ORDER BY t.title COLLATE NOCASE ASC", TRACK_COLUMNS));

    // This one query is reused for every column list below, so differences in the expected texts
    // come only from the selected columns.
    TrackQuery q;
    q.filters = {f(K::NeverPlayed{})};
    q.sort = SortKey::Path;
    q.limit = 12;
    q.offset = 0;
    EXPECT_EQ(build_track_sql(q, TRACK_COLUMNS).sql,
              "SELECT " + std::string(TRACK_COLUMNS) +
                  " FROM tracks t WHERE (t.play_count = 0) ORDER BY t.rel_path COLLATE NOCASE ASC "
                  "LIMIT 12 OFFSET 0");
    // A count has no order or paging, whatever the query says.
    EXPECT_EQ(build_track_sql(q, "COUNT(*)").sql,
              "SELECT COUNT(*) FROM tracks t WHERE (t.play_count = 0)");
    // The count is recognised by how the column text begins, not by comparing it with "COUNT(*)"
    // as a whole.
    EXPECT_EQ(build_track_sql(q, "COUNT(t.id)").sql,
              "SELECT COUNT(t.id) FROM tracks t WHERE (t.play_count = 0)");
    // Only the exact five bytes "COUNT" at the start count.
    EXPECT_EQ(build_track_sql(q, "count(*)").sql,
              "SELECT count(*) FROM tracks t WHERE (t.play_count = 0) ORDER BY t.rel_path "
              "COLLATE NOCASE ASC LIMIT 12 OFFSET 0");
    // One byte shorter than the word that is looked for, so the check must cope with a column text
    // that ends early. The statement is only compared as text and never run.
    EXPECT_EQ(build_track_sql(q, "COUN").sql,
              "SELECT COUN FROM tracks t WHERE (t.play_count = 0) ORDER BY t.rel_path COLLATE "
              "NOCASE ASC LIMIT 12 OFFSET 0");
}

// The direction applies to a single column in each key; the tie-breaking columns carry no
// direction and so keep SQL's ascending default. For LastPlayed, "IS NULL" gives 0 for a played
// track and 1 for one never played, and as it comes first without a direction, the unplayed ones
// go last both ways.
TEST(BuildTrackSql, EverySortKeyInBothDirections) {
    struct Case {
        SortKey key;
        const char* asc;
        const char* desc;
    } cases[] = {
        {SortKey::Title, "t.title COLLATE NOCASE ASC", "t.title COLLATE NOCASE DESC"},
        {SortKey::Artist, "t.artist COLLATE NOCASE ASC, t.album COLLATE NOCASE, t.track_no",
         "t.artist COLLATE NOCASE DESC, t.album COLLATE NOCASE, t.track_no"},
        {SortKey::Album, "t.album COLLATE NOCASE ASC, t.disc_no, t.track_no",
         "t.album COLLATE NOCASE DESC, t.disc_no, t.track_no"},
        {SortKey::Duration, "t.duration_ms ASC", "t.duration_ms DESC"},
        {SortKey::AddedAt, "t.added_at ASC", "t.added_at DESC"},
        {SortKey::LastPlayed, "t.last_played_at IS NULL, t.last_played_at ASC",
         "t.last_played_at IS NULL, t.last_played_at DESC"},
        {SortKey::PlayCount, "t.play_count ASC", "t.play_count DESC"},
        {SortKey::Rating, "t.rating ASC", "t.rating DESC"},
        {SortKey::Path, "t.rel_path COLLATE NOCASE ASC", "t.rel_path COLLATE NOCASE DESC"},
    };
    // These three numbers pin the enum's order at its start, middle and end. Inserting or moving a
    // key before one of them changes its value.
    EXPECT_EQ(static_cast<int>(SortKey::Title), 0);
    EXPECT_EQ(static_cast<int>(SortKey::LastPlayed), 5);
    EXPECT_EQ(static_cast<int>(SortKey::Path), 8);
    for (const auto& c : cases) {
        for (bool descending : {false, true}) {
            TrackQuery q;
            q.sort = c.key;
            q.descending = descending;
            EXPECT_EQ(
                build_track_sql(q, "t.id").sql,
                fmt::format("SELECT t.id FROM tracks t ORDER BY {}", descending ? c.desc : c.asc));
        }
    }
}

TEST(BuildTrackSql, Paging) {
    struct Case {
        // Unset and zero are different requests: no limit returns all rows, while a limit of 0
        // returns none and must still appear in the statement. The same holds for an offset of 0,
        // which is written out once there is a limit.
        std::optional<std::uint32_t> limit, offset;
        const char* tail;
    } cases[] = {
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, 40, ""}, // an offset without a limit is ignored
        {0, std::nullopt, " LIMIT 0"},
        {300, std::nullopt, " LIMIT 300"},
        {300, 0, " LIMIT 300 OFFSET 0"},
        {4294967295u, 4294967295u, " LIMIT 4294967295 OFFSET 4294967295"},
    };
    for (const auto& c : cases) {
        TrackQuery q;
        q.sort = SortKey::Rating;
        q.limit = c.limit;
        q.offset = c.offset;
        // Paging numbers are written into the text as digits. The largest 32-bit value has to
        // print as 4294967295, since a signed conversion would give -1, which SQLite takes as no
        // limit.
        TrackSql built = build_track_sql(q, "t.id");
        EXPECT_EQ(built.sql,
                  std::string("SELECT t.id FROM tracks t ORDER BY t.rating ASC") + c.tail);
        EXPECT_TRUE(built.params.empty()); // never bound
    }
}

// ---- On a real index ---------------------------------------------------------------------------

struct Row {
    // Also the key under which the fixture remembers the track's id, so it must be unique among
    // the rows. The parent folder, file name and extension are all worked out from it.
    std::string rel_path;
    // An unset value is stored as NULL and an empty string as an empty string. The fixture needs
    // both, because some filters treat them alike and others do not.
    std::optional<std::string> title, artist, album, genre;
    std::optional<std::uint32_t> year;
    // Milliseconds, unlike the duration filter, which takes seconds: the filter value 180 meets a
    // row holding 180000.
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> version_tag;
    // Kept last with a default, so that a row can leave it out and belong to the first source.
    std::int64_t source = 1;
};

// Gives each test its own index with seven known tracks in two sources. GoogleTest builds a new
// fixture object for every test, so tests may update rows or even drop tables without disturbing
// one another. Expected counts in the tests rely on the number seven, so a row added here changes
// them too.
class QueryTest : public ::testing::Test {
protected:
    // The order is fixed: sources first because the rows name them by number, then the tracks,
    // then the plays, tuning and ratings that need existing tracks. A fatal failure here keeps the
    // test body from running.
    void SetUp() override {
        auto opened = open_index(dir / "index.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
        // The rows refer to sources 1 and 2 directly, so the ids handed out must be exactly these.
        // A failed call turns into 0, which matches neither.
        ASSERT_EQ(add_source(db, "/music", "Music").value_or(0), 1);
        ASSERT_EQ(add_source(db, "/more", "More").value_or(0), 2);
        // The rows are chosen as near misses: "Rock/80s" beside "Rock/80s live", "a_b" beside
        // "axb", "Band" beside "band", "Élan" beside "élan", and "100% Pure" beside "1000 Days",
        // which an unescaped percent sign would also match.
        const Row rows[] = {
            {"Rock/80s/a.mp3", "Alpha", "Band", "One", "Rock", 1985, 180000, std::nullopt},
            {"Rock/80s live/b.FLAC", "beta", "band", "Two", "rock", 1990, 240000, "slowed"},
            {"a_b/c.mp3", "100% Pure", std::nullopt, "One", std::nullopt, std::nullopt,
             std::nullopt, std::nullopt},
            {"axb/d.mp3", "Gamma_x", "Other", std::nullopt, std::nullopt, 2000, 60000, ""},
            {"e.ogg", std::nullopt, "Élan", "Three", std::nullopt, 2010, 300000, std::nullopt},
            {"Rock/80s/sub/f.mp3", "1000 Days", "élan", "Three", std::nullopt, std::nullopt, 181000,
             std::nullopt, 2},
            {"misc/back\\slash.mp3", "back\\slash", "Band", "", std::nullopt, 1990, 240000,
             std::nullopt},
        };
        for (const Row& r : rows)
            add(r);
        // This is the only track with a play. The lookup relies on the rows having been added
        // already, because operator[] on a path that is not in the map quietly inserts the id 0.
        ASSERT_TRUE(record_play(db, ids["axb/d.mp3"], 30, false));
        ASSERT_TRUE(set_track_tuning(db, ids["Rock/80s live/b.FLAC"], 12.0));
        // Ratings are set by direct SQL because add() passes none along. With 4 and 3 planted, a
        // minimum of 3 also tests that the bound itself is included.
        exec("UPDATE tracks SET rating = 4 WHERE rel_path = 'e.ogg'");
        exec("UPDATE tracks SET rating = 3 WHERE rel_path = 'a_b/c.mp3'");
    }

    // Turns a short row into the record a scan would deliver and stores it. "Rock/80s/a.mp3" gives
    // the parent "Rock/80s" and the file name "a.mp3"; "e.ogg" has no slash, so its parent is
    // empty and the whole path is the file name.
    void add(const Row& r) {
        ScannedTrack t;
        t.source_id = r.source;
        t.node_id = "/music/" + r.rel_path;
        t.rel_path = r.rel_path;
        auto slash = r.rel_path.rfind('/');
        t.parent_path = slash == std::string::npos ? "" : r.rel_path.substr(0, slash);
        t.file_name = slash == std::string::npos ? r.rel_path : r.rel_path.substr(slash + 1);
        // Takes what follows the last dot. For a name without a dot, npos + 1 wraps to 0 and the
        // whole name would become the extension.
        std::string ext = t.file_name.substr(t.file_name.rfind('.') + 1);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 have where char is signed.
        for (char& c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Stored in lower case because the extension filter lowers only its own parameter and then
        // compares with a plain "=". "FLAC" kept as it is would never be found.
        t.ext = ext;
        t.title = r.title;
        t.artist = r.artist;
        t.album = r.album;
        t.genre = r.genre;
        t.year = r.year;
        t.duration_ms = r.duration_ms;
        t.version_tag = r.version_tag;
        auto id = upsert_track(db, t, 1);
        // A failed ASSERT returns from this helper only, so the caller carries on with its next
        // statement. The check must come before the id is read from the result.
        ASSERT_TRUE(id) << id.error().display();
        ids[r.rel_path] = *id;
    }

    // Plants states directly in the database. It returns void because ASSERT macros expand to a
    // plain return. An UPDATE that matches no row still counts as success, so a mistyped path
    // shows up only later, in the expectations.
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    // Runs the query and keeps the paths in result order. It returns a value, so it cannot use
    // ASSERT; an error is recorded by EXPECT and yields an empty list. A test that expects no rows
    // therefore still fails when the query does.
    std::vector<std::string> paths(const TrackQuery& q) {
        auto tracks = query_tracks(db, q);
        EXPECT_TRUE(tracks) << tracks.error().display();
        std::vector<std::string> out;
        if (tracks)
            for (const Track& t : *tracks)
                out.push_back(t.rel_path);
        return out;
    }

    // Declared before the connection, so it is destroyed after it: members go in reverse order,
    // and the database must be let go before its directory.
    testsupport::TempDir dir;
    IndexConnection db;
    std::map<std::string, std::int64_t> ids;
};

TEST_F(QueryTest, FiltersSelectTheRightRows) {
    using V = std::vector<std::string>;
    // Many rows turn on how SQL treats NULL. NOT (NULL = 'band') is NULL, so the negated artist
    // filter drops the track without an artist. The year and duration clauses begin with IS NOT
    // NULL, which is plainly false for an unknown value, so their negation takes it in. A negated
    // text search drops a track when any searched column is NULL, though not when it is merely
    // empty.
    struct Case {
        const char* name;
        // Ranges include both ends: 180 to 181 seconds becomes 180000 to 181000 and takes the
        // tracks lying exactly on either bound.
        std::vector<TrackFilter> filters;
        // A space sorts before "/", which puts "Rock/80s live/" ahead of "Rock/80s/".
        V want; // in path order, without case
    } cases[] = {
        {"no filter",
         {},
         {"a_b/c.mp3", "axb/d.mp3", "e.ogg", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC",
          "Rock/80s/a.mp3", "Rock/80s/sub/f.mp3"}},
        {"source", {f(K::Source{2})}, {"Rock/80s/sub/f.mp3"}},
        {"folder below, not a sibling with the same prefix",
         {f(K::Folder{"/Rock/80s/"})},
         {"Rock/80s/a.mp3", "Rock/80s/sub/f.mp3"}},
        {"folder with _ is literal", {f(K::Folder{"a_b"})}, {"a_b/c.mp3"}},
        {"folder with % is literal", {f(K::Folder{"Rock%"})}, {}},
        {"folder follows letter case", {f(K::Folder{"rock/80S"})}, {}},
        {"empty folder matches all", {f(K::Folder{"//"}), f(K::Source{2})}, {"Rock/80s/sub/f.mp3"}},
        {"empty folder negated matches none", {f(K::Folder{"/"}, true)}, {}},
        {"negated folder",
         {f(K::Folder{"Rock"}, true)},
         {"a_b/c.mp3", "axb/d.mp3", "e.ogg", "misc/back\\slash.mp3"}},
        {"parent folder is exact", {f(K::ParentFolder{"/Rock/80s/"})}, {"Rock/80s/a.mp3"}},
        {"root parent folder", {f(K::ParentFolder{""})}, {"e.ogg"}},
        {"artist without ASCII case",
         {f(K::Artist{"BAND"})},
         {"misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {"artist case folds ASCII only", {f(K::Artist{"élan"})}, {"Rock/80s/sub/f.mp3"}},
        {"negated artist leaves NULL out",
         {f(K::Artist{"band"}, true)},
         {"axb/d.mp3", "e.ogg", "Rock/80s/sub/f.mp3"}},
        {"album", {f(K::Album{"ONE"})}, {"a_b/c.mp3", "Rock/80s/a.mp3"}},
        {"genre", {f(K::Genre{"ROCK"})}, {"Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {"extension lower-cased", {f(K::Extension{"FLAC"})}, {"Rock/80s live/b.FLAC"}},
        {"year from",
         {f(K::Year{1990, std::nullopt})},
         {"axb/d.mp3", "e.ogg", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC"}},
        {"year up to",
         {f(K::Year{std::nullopt, 1990})},
         {"misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {"year between",
         {f(K::Year{1986, 2000})},
         {"axb/d.mp3", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC"}},
        {"year known",
         {f(K::Year{})},
         {"axb/d.mp3", "e.ogg", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {"negated year takes the unknown ones",
         {f(K::Year{2000, std::nullopt}, true)},
         {"a_b/c.mp3", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3",
          "Rock/80s/sub/f.mp3"}},
        {"duration between in seconds",
         {f(K::Duration{180, 181})},
         {"Rock/80s/a.mp3", "Rock/80s/sub/f.mp3"}},
        {"duration up to", {f(K::Duration{std::nullopt, 60})}, {"axb/d.mp3"}},
        {"duration known", {f(K::Duration{}), f(K::Duration{250, std::nullopt})}, {"e.ogg"}},
        {"negated duration takes the unknown ones",
         {f(K::Duration{61, std::nullopt}, true)},
         {"a_b/c.mp3", "axb/d.mp3"}},
        {"min rating", {f(K::MinRating{3})}, {"a_b/c.mp3", "e.ogg"}},
        {"has version", {f(K::HasVersion{})}, {"Rock/80s live/b.FLAC"}},
        {"negated version takes NULL and empty",
         {f(K::HasVersion{}, true)},
         {"a_b/c.mp3", "axb/d.mp3", "e.ogg", "misc/back\\slash.mp3", "Rock/80s/a.mp3",
          "Rock/80s/sub/f.mp3"}},
        {"tuned", {f(K::Tuned{})}, {"Rock/80s live/b.FLAC"}},
        {"incomplete: a NULL or empty title, artist or album",
         {f(K::Incomplete{})},
         {"a_b/c.mp3", "axb/d.mp3", "e.ogg", "misc/back\\slash.mp3"}},
        {"never played", {f(K::NeverPlayed{}, true)}, {"axb/d.mp3"}},
        {"text with % is literal", {f(K::Text{"100%"})}, {"a_b/c.mp3"}},
        {"text with _ is literal", {f(K::Text{"a_x"})}, {"axb/d.mp3"}},
        {"text with a backslash", {f(K::Text{"K\\S"})}, {"misc/back\\slash.mp3"}},
        {"text in the artist",
         {f(K::Text{"ban"})},
         {"misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {"text in the file name", {f(K::Text{".ogg"})}, {"e.ogg"}},
        {"negated text never takes a NULL title, artist or album",
         {f(K::Text{"zzz"}, true)},
         {"misc/back\\slash.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3", "Rock/80s/sub/f.mp3"}},
        {"two filters, the second negated",
         {f(K::Artist{"band"}), f(K::HasVersion{}, true)},
         {"misc/back\\slash.mp3", "Rock/80s/a.mp3"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackQuery q;
        q.filters = c.filters;
        // A fixed order is needed because the lists are compared element by element.
        q.sort = SortKey::Path;
        EXPECT_EQ(paths(q), c.want);
        // The count is a separate statement built from the same filters, so it must agree with the
        // length of the list.
        auto count = count_tracks(db, q);
        ASSERT_TRUE(count) << count.error().display();
        EXPECT_EQ(*count, static_cast<std::int64_t>(c.want.size()));
    }
}

// Folder names compare as the file system compares them: byte for byte, letter case included,
// and only whole names below the folder (neighbours just before and after "/" in byte order).
TEST_F(QueryTest, FolderIsAnExactCaseSensitivePrefix) {
    // "-" is the byte before "/" and "0" the one after. "Rock/80s-b/" therefore falls just below
    // the range for "Rock/80s", and "Rock/80s0/" starts at its excluded upper end. The name
    // beginning with a non-ASCII letter stays inside, because the comparison with the upper end is
    // already decided at the slash.
    for (const char* rel : {"rock/80s/g.mp3", "Rock/80s-b/h.mp3", "Rock/80s0/i.mp3",
                            "Rock/80s/\xc3\xb1.mp3", "Rock/80s/Z/j.mp3", "a%b/k.mp3",
                            "ROCK/80S/l.mp3"})
        add(Row{.rel_path = rel, .title = "t", .artist = "x", .album = "y"});
    using V = std::vector<std::string>;
    struct Case {
        const char* folder;
        V want;
    } cases[] = {
        {"/Rock/80s/",
         {"Rock/80s/a.mp3", "Rock/80s/sub/f.mp3", "Rock/80s/Z/j.mp3", "Rock/80s/\xc3\xb1.mp3"}},
        {"rock/80s", {"rock/80s/g.mp3"}},
        {"ROCK/80S", {"ROCK/80S/l.mp3"}},
        {"Rock/80s-b", {"Rock/80s-b/h.mp3"}},
        {"Rock/80s0", {"Rock/80s0/i.mp3"}},
        {"a_b", {"a_b/c.mp3"}}, // not axb/
        {"axb", {"axb/d.mp3"}},
        {"a%b", {"a%b/k.mp3"}},
        {"a", {}}, // a name is whole: not a_b/ nor axb/
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        TrackQuery q;
        q.filters = {f(K::Folder{c.folder})};
        q.sort = SortKey::Path;
        V got = paths(q);
        // The path order ignores case while std::ranges::sort compares bytes. Sorting both sides
        // the same way leaves only the question of which rows came back.
        std::ranges::sort(got);
        V want = c.want;
        std::ranges::sort(want);
        EXPECT_EQ(got, want);
        // An error becomes -1, which no list size can equal.
        EXPECT_EQ(count_tracks(db, q).value_or(-1), static_cast<std::int64_t>(want.size()));
        // Negated: every other track.
        q.filters = {f(K::Folder{c.folder}, true)};
        // 14 is the fixture's seven tracks plus the seven added above. Every track has a path, so
        // no NULL can drop out, and the filter and its negation split the table exactly: four in
        // "Rock/80s" leave ten.
        EXPECT_EQ(count_tracks(db, q).value_or(-1), 14 - static_cast<std::int64_t>(want.size()));
    }
}

// A search text of any length or content gives an answer: one far past the database's limit on
// pattern length is cut to its first 1000 characters, and one holding NUL ends there.
TEST_F(QueryTest, LongAndNulSearchTextsNeverFail) {
    // 1000 two-byte characters: the cut counts characters, not bytes.
    const std::string mil = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += "\xc3\xa7";
        return s;
    }();
    // The eighth track. The angle brackets put the long run in the middle of the title, so a
    // search for the run followed by "q" can match only if the "q" is cut off.
    add(Row{.rel_path = "long/m.mp3", .title = "<" + mil + ">", .artist = "x", .album = "y"});
    struct Case {
        const char* name;
        // Texts holding NUL are built with an explicit length, since a plain literal would end at
        // the NUL. Dropping two bytes from the long run removes one whole character, so 999 of
        // them plus "q" make exactly 1000; the "q" survives the cut and nothing matches.
        std::string text;
        std::optional<std::string> same_as; // gives the same rows as this text
        // Used only when no comparison text is given. The NUL-first search expects 8 because its
        // pattern is just wildcards and each track has a file name to match.
        std::int64_t count = 0;
    } cases[] = {
        {"60,000 characters that match nothing", std::string(60000, 'q')},
        {"60,000 escaped characters", std::string(60000, '%')},
        {"cut to the first 1000 characters", mil + std::string(59000, 'q'), {}, 1},
        {"the 1000th character still counts", mil.substr(2) + "q"},
        {"the 1001st does not", mil + "q", {}, 1},
        {"NUL ends the text", std::string("b\0x", 3), "b"},
        {"NUL first matches everything", std::string("\0b", 2), {}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackQuery q;
        q.filters = {f(K::Text{c.text})};
        q.sort = SortKey::Path;
        auto n = count_tracks(db, q);
        ASSERT_TRUE(n) << n.error().display();
        auto rows = query_tracks(db, q);
        ASSERT_TRUE(rows) << rows.error().display();
        if (c.same_as) {
            TrackQuery plain = q;
            plain.filters = {f(K::Text{*c.same_as})};
            EXPECT_EQ(paths(q), paths(plain));
            // Two empty lists would be equal as well, so the search must also find something.
            EXPECT_GT(*n, 0);
        } else {
            EXPECT_EQ(*n, c.count);
        }
    }
}

TEST_F(QueryTest, SortKeysOrderTheRows) {
    using V = std::vector<std::string>;
    // Gives every track a different time that follows the order of insertion.
    exec("UPDATE tracks SET added_at = id");
    // These two tracks share the album "One", so only the tie-breakers separate them. Disc 1 track
    // 2 must come before disc 2 track 1; comparing track numbers first would reverse them. Since
    // the album ties, the descending case expects the same order.
    exec("UPDATE tracks SET track_no = 2, disc_no = 1 WHERE rel_path = 'Rock/80s/a.mp3'");
    exec("UPDATE tracks SET track_no = 1, disc_no = 2 WHERE rel_path = 'a_b/c.mp3'");
    struct Case {
        SortKey key;
        bool descending;
        // The filters narrow each case to rows whose order is fully settled by the sort columns.
        // The title case keeps a NULL title on purpose: SQLite sorts NULL before any text when
        // ascending.
        std::vector<TrackFilter> filters;
        V want;
    } cases[] = {
        {SortKey::Title,
         false,
         {f(K::Source{1})},
         {"e.ogg", "a_b/c.mp3", "Rock/80s/a.mp3", "misc/back\\slash.mp3", "Rock/80s live/b.FLAC",
          "axb/d.mp3"}},
        // Secondary columns stay ascending when the first one is descending.
        {SortKey::Artist,
         true,
         {f(K::Artist{"band"})},
         {"misc/back\\slash.mp3", "Rock/80s/a.mp3", "Rock/80s live/b.FLAC"}},
        {SortKey::Album, false, {f(K::Album{"one"})}, {"Rock/80s/a.mp3", "a_b/c.mp3"}},
        {SortKey::Album, true, {f(K::Album{"one"})}, {"Rock/80s/a.mp3", "a_b/c.mp3"}},
        {SortKey::Duration,
         true,
         {f(K::Duration{}), f(K::Duration{200, std::nullopt}, true)},
         {"Rock/80s/sub/f.mp3", "Rock/80s/a.mp3", "axb/d.mp3"}},
        {SortKey::AddedAt,
         true,
         {f(K::Folder{"Rock"})},
         {"Rock/80s/sub/f.mp3", "Rock/80s live/b.FLAC", "Rock/80s/a.mp3"}},
        {SortKey::Rating, true, {f(K::MinRating{1})}, {"e.ogg", "a_b/c.mp3"}},
        {SortKey::PlayCount, true, {f(K::Folder{"axb"})}, {"axb/d.mp3"}},
        {SortKey::Path,
         true,
         {f(K::Folder{"Rock"})},
         {"Rock/80s/sub/f.mp3", "Rock/80s/a.mp3", "Rock/80s live/b.FLAC"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        TrackQuery q;
        q.filters = c.filters;
        q.sort = c.key;
        q.descending = c.descending;
        EXPECT_EQ(paths(q), c.want);
    }
}

TEST_F(QueryTest, LastPlayedPutsPlayedTracksFirstInEitherDirection) {
    exec("UPDATE tracks SET last_played_at = 100 WHERE rel_path = 'e.ogg'");
    exec("UPDATE tracks SET last_played_at = 300 WHERE rel_path = 'a_b/c.mp3'");
    // Overwrites the time left by the play recorded in SetUp, so that all three times are known.
    exec("UPDATE tracks SET last_played_at = 200 WHERE rel_path = 'axb/d.mp3'");
    for (bool descending : {false, true}) {
        TrackQuery q;
        q.sort = SortKey::LastPlayed;
        q.descending = descending;
        auto got = paths(q);
        // Must be fatal, because the iterator arithmetic below needs at least three elements.
        ASSERT_EQ(got.size(), 7u);
        // The other four tracks have no play time and tie with one another, so their order is not
        // defined and is not compared.
        std::vector<std::string> head(got.begin(), got.begin() + 3);
        if (descending)
            EXPECT_EQ(head, (std::vector<std::string>{"a_b/c.mp3", "axb/d.mp3", "e.ogg"}));
        else
            EXPECT_EQ(head, (std::vector<std::string>{"e.ogg", "axb/d.mp3", "a_b/c.mp3"}));
    }
}

TEST_F(QueryTest, PagingSkipsAndLimits) {
    TrackQuery q;
    q.sort = SortKey::Path;
    q.limit = 2;
    q.offset = 1;
    EXPECT_EQ(paths(q), (std::vector<std::string>{"axb/d.mp3", "e.ogg"}));
    // Six of the seven rows are skipped, so a limit of 2 finds only one left. An offset beyond the
    // end gives an empty list, not an error.
    q.offset = 6;
    EXPECT_EQ(paths(q), (std::vector<std::string>{"Rock/80s/sub/f.mp3"}));
    q.offset = 100;
    EXPECT_TRUE(paths(q).empty());
    q.limit = 0;
    q.offset = 0;
    EXPECT_TRUE(paths(q).empty());
    EXPECT_EQ(count_tracks(db, q).value_or(-1), 7); // paging plays no part in the count
    q.limit = std::nullopt;
    q.offset = 3; // ignored without a limit
    EXPECT_EQ(paths(q).size(), 7u);
}

TEST_F(QueryTest, RowsReadAsTracks) {
    TrackQuery q;
    q.filters = {f(K::Tuned{})};
    auto tracks = query_tracks(db, q);
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 1u);
    // Reads the same track by a second route, so that the list query and the lookup by id must
    // fill every compared field alike.
    auto direct = track_by_id(db, ids["Rock/80s live/b.FLAC"]);
    // Two things are checked: that the call succeeded and that it found a track. Only then may the
    // double dereference below reach it.
    ASSERT_TRUE(direct && *direct);
    EXPECT_EQ(tracks->front(), **direct);
    EXPECT_EQ(tracks->front().tuning_cents, 12.0);
    EXPECT_EQ(tracks->front().ext, "flac");
}

TEST_F(QueryTest, ABadRowFailsTheWholeListButNotTheCount) {
    // The database itself accepts 300; the failure comes only when the row is read into a track. A
    // count reads no track fields and so is not affected.
    exec("UPDATE tracks SET rating = 300 WHERE rel_path = 'e.ogg'");
    TrackQuery q;
    auto tracks = query_tracks(db, q);
    ASSERT_FALSE(tracks);
    EXPECT_TRUE(tracks.error().is<IndexError::Sqlite>());
    EXPECT_EQ(count_tracks(db, q).value_or(-1), 7);
    q.filters = {f(K::Folder{"Rock"})}; // the bad row left out
    EXPECT_TRUE(query_tracks(db, q));
}

TEST_F(QueryTest, DatabaseErrorsAreIndexErrors) {
    // Tables that may refer to tracks go first. With foreign keys enforced, SQLite deletes a
    // table's rows before dropping it, and that fails while other rows still point at them.
    exec("DROP TABLE playlist_tracks");
    exec("DROP TABLE plays");
    exec("DROP TABLE tracks");
    TrackQuery q;
    auto count = count_tracks(db, q);
    ASSERT_FALSE(count);
    // The wording is SQLite's own, so this shows that the database's message reaches the error
    // text.
    EXPECT_NE(count.error().display().find("no such table"), std::string::npos)
        << count.error().display();
    EXPECT_FALSE(query_tracks(db, q));
    EXPECT_FALSE(recent_tracks(db, 5));
}

TEST_F(QueryTest, RecentTracksNewestFirstOnlyPlayedOnes) {
    // Clears the play recorded in SetUp, leaving no played track. The result must then be an empty
    // list and not an error.
    exec("UPDATE tracks SET last_played_at = NULL, play_count = 0");
    auto none = recent_tracks(db, 12);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    exec("UPDATE tracks SET last_played_at = 100 WHERE rel_path = 'e.ogg'");
    exec("UPDATE tracks SET last_played_at = 300 WHERE rel_path = 'a_b/c.mp3'");
    exec("UPDATE tracks SET last_played_at = 200 WHERE rel_path = 'axb/d.mp3'");
    // The limit of 12 is larger than the number of played tracks, so the unplayed ones must not be
    // used to fill it up.
    auto recent = recent_tracks(db, 12);
    ASSERT_TRUE(recent);
    std::vector<std::string> got;
    for (const Track& t : *recent)
        got.push_back(t.rel_path);
    EXPECT_EQ(got, (std::vector<std::string>{"a_b/c.mp3", "axb/d.mp3", "e.ogg"}));

    auto two = recent_tracks(db, 2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    // The limit applies after sorting: the times 300 and 200 remain and the oldest, 100, is
    // dropped.
    EXPECT_EQ(two->back().rel_path, "axb/d.mp3");

    // record_play stamps now, which is newer than anything planted above.
    ASSERT_TRUE(record_play(db, ids["Rock/80s/a.mp3"], 10, true));
    // A limit of 1 makes the newly played track the only possible answer, ahead of the planted
    // time 300.
    auto after = recent_tracks(db, 1);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().rel_path, "Rock/80s/a.mp3");
}

} // namespace
} // namespace vellamor
