// The library page query (count_tracks + a 300-row query_tracks, what `consultar` runs for one
// page) over generated indexes of 10k, 100k and 1M tracks: the default sort, every other sort
// key, a text search and a deep offset.
//
// The index files are generated once into $TMPDIR/vellamor-query-bench/ and reused by later
// runs (delete the folder to rebuild them). VELLAMOR_BENCH_SIZES=10000,100000 limits the sizes.
#include "index.h"
#include "query.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vellamor;
namespace fs = std::filesystem;

// Stored together with the row count in the meta row 'bench'. index_for compares that text with
// what it expects, so a new number here makes every cached file stale.
constexpr int kGeneratorVersion = 1; // bump when the generated rows change
constexpr std::uint32_t kPage = 300;

// Accepts the success codes of exec, prepare and step alike, so one helper serves all three. Any
// other code ends the program; inside generate that leaves the transaction uncommitted, and the
// next run finds no 'bench' row and builds the file again.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// Words for names and titles; "love" occurs in about one title in a hundred.
const std::array<const char*, 64> kWords = {
    "night",   "sun",      "river",  "blue",     "fire",   "rain",   "heart",   "city",
    "dream",   "stone",    "light",  "shadow",   "gold",   "wild",   "road",    "sky",
    "ocean",   "storm",    "winter", "summer",   "glass",  "silver", "black",   "echo",
    "ghost",   "wolf",     "star",   "dance",    "velvet", "garden", "iron",    "paper",
    "neon",    "moon",     "secret", "midnight", "fever",  "honey",  "radio",   "golden",
    "broken",  "electric", "quiet",  "lonely",   "sweet",  "hollow", "crystal", "desert",
    "thunder", "ember",    "mirror", "paradise", "rebel",  "saint",  "tiger",   "violet",
    "wonder",  "zero",     "alpha",  "amber",    "arrow",  "canyon", "comet",   "coral"};

// Draws one random number per word, repeats allowed, and capitalises the first word only. The
// letter arithmetic relies on every entry of kWords starting with a lower-case ASCII letter.
std::string pick_words(std::mt19937_64& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        std::string w = kWords[rng() % kWords.size()];
        if (i == 0)
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
        s += w;
    }
    return s;
}

// Builds an index of `n` tracks: about 10 tracks per album, 8 albums per artist, in two sources,
// with a few tags missing, some version labels, tunings and plays.
void generate(const fs::path& path, std::int64_t n) {
    fs::remove(path);
    // The side files must go with the database: a write-ahead log left from an earlier file does
    // not belong to the new one.
    fs::remove(fs::path(path.string() + "-wal"));
    fs::remove(fs::path(path.string() + "-shm"));
    auto opened = open_index(path);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().display().c_str());
        std::exit(1);
    }
    IndexConnection db = std::move(*opened);
    auto a = add_source(db, "/music/a", "A");
    auto b = add_source(db, "/music/b", "B");
    if (!a || !b)
        std::exit(1);

    // Borrowed from db, which stays the owner and must outlive the statement prepared below.
    sqlite3* raw = db.get();
    // The benchmark's own generator may batch its inserts; the program never does.
    exec(raw, "BEGIN");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(
              raw,
              "INSERT INTO tracks (source_id, node_id, rel_path, parent_path, file_name, ext, "
              "size, modified, title, artist, album, album_artist, genre, year, track_no, "
              "disc_no, duration_ms, bitrate, sample_rate, channels, version_tag, speed_hint, "
              "tuning_cents, rating, play_count, last_played_at, added_at, seen_gen) VALUES "
              "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
              "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, 1)",
              -1, &st, nullptr),
          raw, "prepare insert");
    // The fixed seed makes the rows depend on n alone. All values below come from this one
    // sequence, so adding, removing or moving a draw changes the rows after it and calls for a new
    // kGeneratorVersion.
    std::mt19937_64 rng(42);
    // The repeated entries are weights: three of the eight are mp3, so about 3/8 of the tracks get
    // that extension.
    const char* exts[] = {"mp3", "mp3", "mp3", "flac", "m4a", "ogg", "opus", "wav"};
    const char* genres[] = {"Rock", "Pop", "Jazz", "Electronic", "Hip-Hop", "Folk", "Classical"};
    const char* versions[] = {"slowed", "sped up", "remix", "live", "slowed · reverb"};
    std::string artist, album;
    for (std::int64_t i = 0; i < n; ++i) {
        // Track i = 1234 falls in album 123 and artist 15, and gets track number 1234 % 10 + 1 =
        // 5.
        std::int64_t album_no = i / 10, artist_no = album_no / 8;
        // Names change only at the first track of an album and carry over to the next nine. Each
        // generator is seeded from the album or artist number, so the eight albums of an artist
        // get the same artist name without touching the main sequence.
        if (i % 10 == 0) {
            std::mt19937_64 name_rng(static_cast<std::uint64_t>(album_no) * 7919);
            album = pick_words(name_rng, 2);
            std::mt19937_64 artist_rng(static_cast<std::uint64_t>(artist_no) * 104729);
            // The number keeps two artists apart when they draw the same two words.
            artist = fmt::format("{} {}", pick_words(artist_rng, 2), artist_no);
        }
        std::string title = pick_words(rng, 1 + static_cast<int>(rng() % 3));
        // Added before the file name is built, so the word is in the path too, even for rows whose
        // title is left NULL. No entry of kWords contains it.
        if (rng() % 100 == 0)
            title += " love";
        const char* ext = exts[rng() % std::size(exts)];
        std::int64_t source = i % 3 == 0 ? *b : *a;
        std::string parent = fmt::format("{}/{}", artist, album);
        std::string file = fmt::format("{:02} - {}.{}", i % 10 + 1, title, ext);
        std::string rel = parent + "/" + file;
        std::string node = fmt::format("/music/{}/{}", source == *a ? "a" : "b", rel);
        // About one track in twenty lacks title, artist, album and album artist together; its
        // genre and the columns after it are still filled in as usual.
        bool untagged = rng() % 20 == 0;
        // Number of the next SQL parameter. Each helper below binds one and moves on, so the calls
        // must follow the column order of the INSERT, and a missing value has to go through null()
        // to keep the later ones in place.
        int k = 1;
        auto text = [&](const std::string& v) {
            // SQLite must take its own copy here: a call such as text(ext) passes a temporary
            // string that is gone before sqlite3_step runs.
            sqlite3_bind_text(st, k++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        };
        auto integer = [&](std::int64_t v) { sqlite3_bind_int64(st, k++, v); };
        auto null = [&] { sqlite3_bind_null(st, k++); };
        integer(source);
        text(node);
        text(rel);
        text(parent);
        text(file);
        text(ext);
        integer(3'000'000 + static_cast<std::int64_t>(rng() % 9'000'000));
        integer(1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000'000));
        untagged ? null() : text(title);
        untagged ? null() : text(artist);
        untagged ? null() : text(album);
        untagged ? null() : text(artist);
        text(genres[rng() % std::size(genres)]);
        rng() % 4 == 0 ? null() : integer(1960 + static_cast<std::int64_t>(rng() % 65));
        integer(i % 10 + 1);
        integer(1);
        integer(60'000 + static_cast<std::int64_t>(rng() % 540'000));
        integer(128 + static_cast<std::int64_t>(rng() % 192));
        integer(44100);
        integer(2);
        bool versioned = rng() % 25 == 0;
        versioned ? text(versions[rng() % std::size(versions)]) : null();
        // The second draw happens only for versioned rows, and about half of those get -1. The
        // rest, like all unversioned rows, get NULL.
        versioned&& rng() % 2 ? integer(-1) : null();
        // About one row in fifty has a tuning, in whole steps from -100 to 99.
        if (rng() % 50 == 0)
            sqlite3_bind_double(st, k++, static_cast<double>(rng() % 200) - 100.0);
        else
            null();
        // The rating is 0 in every row, so the rating sort works on nothing but ties.
        integer(0);
        // One track in five has a play count of 1 to 40 and a last-played time. The others have 0
        // and NULL, so both play sorts meet long runs of equal keys.
        bool played = rng() % 5 == 0;
        integer(played ? 1 + static_cast<std::int64_t>(rng() % 40) : 0);
        played ? integer(1'700'000'000 + static_cast<std::int64_t>(rng() % 10'000'000)) : null();
        // Grows by one per row, so no two tracks share an added time.
        integer(1'650'000'000 + i);
        check(sqlite3_step(st), raw, "insert");
        // Makes the statement ready to run again. The old bindings survive a reset, which is
        // harmless because each pass binds all 27 parameters anew.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // Written in the same transaction as the tracks, so a file carries this mark only if all its
    // rows were committed. For 10,000 tracks the value is '1 10000'.
    exec(raw, fmt::format("INSERT INTO meta (key, value) VALUES ('bench', '{} {}')",
                          kGeneratorVersion, n)
                  .c_str());
    exec(raw, "COMMIT");
    // Has to follow the COMMIT, since a checkpoint cannot run inside this connection's own write
    // transaction. It moves the logged pages into the main file and empties the log, so the
    // benchmark does not start with a large one.
    exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The generated file for `n` tracks, built when missing or stale.
fs::path index_for(std::int64_t n) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "vellamor-query-bench";
    fs::create_directories(dir);
    fs::path path = dir / fmt::format("tracks-{}.db", n);
    std::string want = fmt::format("{} {}", kGeneratorVersion, n);
    bool fresh = false;
    if (fs::exists(path)) {
        // A file that does not open, has no meta table or has no 'bench' row leaves fresh at false
        // and is rebuilt. The connection goes out of scope before generate removes the file.
        if (auto db = open_index(path)) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db->get(), "SELECT value FROM meta WHERE key = 'bench'", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW) {
                // The text belongs to the statement, so it is compared before sqlite3_finalize.
                fresh = want == reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
    }
    if (!fresh) {
        std::fprintf(stderr, "generating %lld tracks into %s ...\n", static_cast<long long>(n),
                     path.c_str());
        generate(path, n);
    }
    return path;
}

// One open connection per size, kept for the whole run, as the program keeps its one.
std::map<std::int64_t, IndexConnection>& connections() {
    // main fills the map before the benchmarks run and empties it afterwards. Adding a size does
    // not move the connections already in it.
    static std::map<std::int64_t, IndexConnection> map;
    return map;
}

// The name becomes the middle part of the benchmark's name, as in page/sort_title/10000.
struct Case {
    std::string name;
    TrackQuery query;
};

std::vector<Case> cases(std::int64_t n) {
    std::vector<Case> out;
    auto page = [](SortKey key, bool descending = false) {
        TrackQuery q;
        q.sort = key;
        q.descending = descending;
        q.limit = kPage;
        q.offset = 0;
        return q;
    };
    out.push_back({"default_path", page(SortKey::Path)});
    const std::pair<const char*, SortKey> keys[] = {
        {"title", SortKey::Title},          {"artist", SortKey::Artist},
        {"album", SortKey::Album},          {"duration", SortKey::Duration},
        {"added_at", SortKey::AddedAt},     {"last_played", SortKey::LastPlayed},
        {"play_count", SortKey::PlayCount}, {"rating", SortKey::Rating},
    };
    for (auto [name, key] : keys)
        out.push_back({fmt::format("sort_{}", name), page(key)});
    out.push_back({"sort_title_desc", page(SortKey::Title, true)});

    TrackQuery text = page(SortKey::Path);
    text.filters = {{FilterKind::Text{"love"}, false}};
    out.push_back({"text_search", text});
    TrackQuery text_none = page(SortKey::Path);
    // The generated words cannot form this text, so the count is 0 and the page is empty: the
    // limit of 300 never ends the search early.
    text_none.filters = {{FilterKind::Text{"zzqx"}, false}};
    out.push_back({"text_search_no_match", text_none});

    TrackQuery deep = page(SortKey::Path);
    // For 10,000 tracks this is 9,000, which leaves 1,000 rows and so a full page. Below 3,000
    // tracks the page would come out shorter than 300.
    deep.offset = static_cast<std::uint32_t>(n * 9 / 10);
    out.push_back({"deep_offset_90pct", deep});
    return out;
}

void run_page(benchmark::State& state, std::int64_t n, const TrackQuery& q) {
    // Throws if main has not opened this size.
    const IndexConnection& db = connections().at(n);
    std::size_t rows = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        // Both queries are inside the timed loop, so the figure is the cost of the pair. The total
        // and row count of the last pass are reported as counters, which shows whether a case
        // matched what it was meant to.
        auto count = count_tracks(db, q);
        auto tracks = query_tracks(db, q);
        if (!count || !tracks) {
            state.SkipWithError("query failed");
            return;
        }
        total = *count;
        rows = tracks->size();
        benchmark::DoNotOptimize(tracks->data());
    }
    state.counters["total"] = static_cast<double>(total);
    state.counters["rows"] = static_cast<double>(rows);
}

std::vector<std::int64_t> sizes() {
    std::vector<std::int64_t> out;
    if (const char* env = std::getenv("VELLAMOR_BENCH_SIZES"); env && *env) {
        std::string s = env;
        std::size_t pos = 0;
        while (pos < s.size()) {
            std::size_t comma = s.find(',', pos);
            // For the last item comma is npos, and substr cuts the huge length down to the end of
            // the string. A trailing comma adds nothing, because pos then equals the size.
            out.push_back(std::stoll(s.substr(pos, comma - pos)));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
        return out;
    }
    return {10'000, 100'000, 1'000'000};
}

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv before anything is registered.
    benchmark::Initialize(&argc, argv);
    for (std::int64_t n : sizes()) {
        // A missing file is generated here, outside any timing, and for every size, even one whose
        // benchmarks a filter leaves out.
        auto db = open_index(index_for(n));
        if (!db) {
            std::fprintf(stderr, "%s\n", db.error().display().c_str());
            return 1;
        }
        connections().emplace(n, std::move(*db));
        for (Case& c : cases(n)) {
            benchmark::RegisterBenchmark(
                fmt::format("page/{}/{}", c.name, n).c_str(),
                [n, q = c.query](benchmark::State& s) { run_page(s, n, q); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closes the connections while main is still running, rather than during static destruction.
    connections().clear();
    return 0;
}
