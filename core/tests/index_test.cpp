// The index store against real SQLite files in a temporary folder.
#include "index.h"

#include "testsupport.h"
#include "unprivileged.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace vellamor {
namespace {

using testsupport::TempDir;

// Runs SQL the store never runs itself (to plant odd values or inspect the file).
void raw_exec(const IndexConnection& db, const std::string& sql) {
    // SQLite allocates the error text itself, so it is copied into a string and freed before the
    // assertion. A failed ASSERT_EQ returns at once and would otherwise leak it. That return
    // leaves this helper alone: the calling test records the failure and carries on.
    char* err = nullptr;
    int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << message;
}

// The first column of every row, as text (NULL as "NULL").
std::vector<std::string> raw_column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // An ASSERT macro cannot be used in a function that returns a value, so SQL that does not
    // compile is recorded as a failure and `st` stays null. The loop condition checks for that,
    // finalizing a null statement does nothing, and the caller gets an empty vector.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
}

// A query without rows gives "<no row>", which keeps it apart from a row whose first column is
// NULL ("NULL") or empty text.
std::string raw_value(const IndexConnection& db, const std::string& sql) {
    auto col = raw_column(db.get(), sql);
    return col.empty() ? "<no row>" : col.front();
}

// A plain SQLite file made without the store, stamped with `version`.
void make_plain_file(const std::filesystem::path& path, int version,
                     const std::string& extra = "") {
    // The stamp goes last, after `extra`, so a journal mode switched on by `extra` also covers the
    // write of the version. The table `other` with its 42 is there for tests to check that
    // existing content survives an open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE other (x INTEGER); INSERT INTO other VALUES (42);" + extra +
                      "PRAGMA user_version = " + std::to_string(version) + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Every file of a folder with the size and a hash of its bytes, except the bytes of the WAL's
// shared-memory index (-shm), which SQLite rewrites on every read and rebuilds when needed.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
    // Keyed by name, so two snapshots compare equal whatever order the directory is walked in. A
    // file that appears or disappears changes the map too, and a -shm file still counts by its
    // presence although its bytes are ignored.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string bytes =
            name.ends_with("-shm") ? "" : testsupport::read_file(entry.path());
        out[name] = std::to_string(bytes.size()) + " bytes, hash " +
                    std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

// Builds a scanned file from its relative path, without touching the disk. "Rock/Song.mp3" gives
// node_id "/music/Rock/Song.mp3", parent_path "Rock", file_name "Song.mp3" and ext "mp3"; a path
// with no slash gets an empty parent. The "/music/" prefix does not depend on the source, so the
// same relative path under two sources yields the same node_id.
ScannedTrack scanned(std::int64_t source_id, const std::string& rel_path) {
    ScannedTrack t;
    t.source_id = source_id;
    t.node_id = "/music/" + rel_path;
    t.rel_path = rel_path;
    auto slash = rel_path.rfind('/');
    t.parent_path = slash == std::string::npos ? "" : rel_path.substr(0, slash);
    t.file_name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
    // For a name with no dot, rfind gives npos and adding 1 wraps to 0, so the whole name would
    // become the extension. The paths used by these tests all have one.
    t.ext = t.file_name.substr(t.file_name.rfind('.') + 1);
    t.size = 1000;
    return t;
}

// Gives each test a fresh index holding one source, whose id is in `source`. It is the first row
// of a new table, which is why some raw queries can name it as id 1.
class IndexTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests can use `db` and
    // `source` without checking them again.
    void SetUp() override {
        auto opened = open_index(dir / "index.db");
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
        auto id = add_source(db, "/music", "Music");
        ASSERT_TRUE(id) << id.error().display();
        source = *id;
    }

    // A failed upsert is recorded and gives -1, an id that no row has, so later steps of the test
    // fail visibly instead of reading an empty result.
    std::int64_t add(const ScannedTrack& t, std::int64_t generation = 1) {
        auto id = upsert_track(db, t, generation);
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or(-1);
    }

    // Members are destroyed in reverse order, so the connection goes before the folder its file
    // lives in. Keep `dir` declared above `db`.
    TempDir dir;
    IndexConnection db;
    std::int64_t source = 0;
};

// ---- Opening -----------------------------------------------------------------------------------

TEST(OpenIndex, CreatesTheWholeSchemaAtVersionTwo) {
    TempDir dir;
    auto db = open_index(dir / "index.db");
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir / "index.db"));
    // The stamp and the WAL mode are stored in the file, but foreign_keys and synchronous belong
    // to a connection. They have to be read through the connection the store returned; a second
    // raw connection would show its own defaults.
    EXPECT_EQ(raw_value(*db, "PRAGMA user_version"), "2");
    EXPECT_EQ(raw_value(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw_value(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(raw_value(*db, "PRAGMA synchronous"), "1"); // NORMAL

    // The list is exact, so an extra table fails as well. Declaring a column AUTOINCREMENT would
    // be enough, since SQLite then adds its own sqlite_sequence table.
    auto tables = raw_column(db->get(), "SELECT name FROM sqlite_master WHERE type = 'table' "
                                        "ORDER BY name");
    EXPECT_EQ(tables, (std::vector<std::string>{"meta", "operations", "playlist_tracks",
                                                "playlists", "plays", "sources", "tracks"}));
    // Named indexes only (SQLite's own autoindexes for UNIQUE and PRIMARY KEY have no SQL).
    auto indexes = raw_column(db->get(), "SELECT name FROM sqlite_master WHERE type = 'index' "
                                         "AND sql IS NOT NULL ORDER BY name");
    EXPECT_EQ(indexes, (std::vector<std::string>{"playlist_ordem", "playlist_tracks_track",
                                                 "plays_track", "plays_when", "tracks_album",
                                                 "tracks_artist", "tracks_parent", "tracks_rating",
                                                 "tracks_seen", "tracks_source"}));
    // The columns of tracks in their declared order.
    auto columns = raw_column(db->get(), "SELECT name FROM pragma_table_info('tracks')");
    EXPECT_EQ(columns, (std::vector<std::string>{"id",           "source_id",   "node_id",
                                                 "rel_path",     "parent_path", "file_name",
                                                 "ext",          "size",        "modified",
                                                 "title",        "artist",      "album",
                                                 "album_artist", "genre",       "year",
                                                 "track_no",     "disc_no",     "duration_ms",
                                                 "bitrate",      "sample_rate", "channels",
                                                 "version_tag",  "speed_hint",  "tuning_cents",
                                                 "rating",       "play_count",  "last_played_at",
                                                 "added_at",     "seen_gen"}));
}

TEST(OpenIndex, ReopeningKeepsTheData) {
    TempDir dir;
    {
        // The inner scope closes the first connection, so the second open reads what reached the
        // disk.
        auto db = open_index(dir / "index.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(add_source(*db, "/music", "Music"));
    }
    auto db = open_index(dir / "index.db");
    ASSERT_TRUE(db) << db.error().display();
    auto sources = list_sources(*db);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front().name, "Music");
}

TEST(OpenIndex, OlderOrNegativeStampsOpenGainTheSchemaAndAreStampedTwo) {
    // 0 is what SQLite reports for a file nobody has stamped, so a foreign or empty database looks
    // the same as an unversioned index. 1 and -1 are real stamps below the current 2 and take the
    // same path.
    for (int version : {0, 1, -1}) {
        SCOPED_TRACE(version);
        TempDir dir;
        make_plain_file(dir / "index.db", version);
        auto db = open_index(dir / "index.db");
        ASSERT_TRUE(db) << db.error().display();
        EXPECT_EQ(raw_value(*db, "PRAGMA user_version"), "2");
        EXPECT_EQ(raw_value(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tracks'"), "1");
        EXPECT_EQ(raw_value(*db, "SELECT x FROM other"), "42"); // nothing else is touched
    }
}

// Opening an index already at this version writes nothing (a full disk does not stop it): the
// WAL journal stays empty while the connection is open.
TEST(OpenIndex, AnIndexAtThisVersionOpensWithoutAWrite) {
    TempDir dir;
    {
        auto db = open_index(dir / "index.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(add_source(*db, "/music", "Music"));
    }
    ASSERT_FALSE(
        std::filesystem::exists(dir / "index.db-wal")); // closing checkpointed and removed it
    // Taken while no connection is open, after the WAL has been folded into index.db, so these
    // bytes are the whole database.
    const std::string before = testsupport::read_file(dir / "index.db");
    auto db = open_index(dir / "index.db");
    ASSERT_TRUE(db) << db.error().display();
    // In WAL mode a change goes to this file first, so both it and index.db have to be checked.
    // file_size throws when the file is missing, so the line also requires that the open
    // connection has created its WAL.
    EXPECT_EQ(std::filesystem::file_size(dir / "index.db-wal"), 0u);
    EXPECT_EQ(testsupport::read_file(dir / "index.db"), before);
    EXPECT_EQ(list_sources(*db)->size(), 1u);
}

TEST(OpenIndex, AFileMissingOnlyTheNewIndexGainsIt) {
    TempDir dir;
    {
        auto db = open_index(dir / "index.db");
        ASSERT_TRUE(db);
        // Dropping the index leaves the stamp at 2. The version alone would say that nothing is
        // missing, so the open has to find the gap in the schema itself.
        raw_exec(*db, "DROP INDEX playlist_tracks_track");
    }
    auto db = open_index(dir / "index.db");
    ASSERT_TRUE(db);
    EXPECT_EQ(raw_value(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                             "'playlist_tracks_track'"),
              "1");
    EXPECT_EQ(raw_value(*db, "PRAGMA user_version"), "2");
}

TEST(OpenIndex, ANewerIndexIsRefusedAndLeftByteIdentical) {
    // Each case is a file stamped 3, one above what the store understands, in a different on-disk
    // state. Together they show that a refusal neither converts the journal mode, nor checkpoints,
    // nor leaves new files.
    struct Case {
        std::string what;
        std::string extra; // SQL run after the table is made, before the stamp
        bool keep_wal;     // the writer closes without checkpointing, leaving its WAL behind
    };
    // A rollback-journal file would have its header rewritten by journal_mode WAL if the version
    // were read after the pragmas; a WAL that the newer program never checkpointed would be
    // copied into index.db by the close of the refused connection.
    const Case cases[] = {
        {"rollback journal", "", false},
        {"WAL mode, no WAL file", "PRAGMA journal_mode = WAL;", false},
        {"WAL never checkpointed", "INSERT INTO other VALUES (43);", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir / "index.db";
        if (c.keep_wal) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            // Without this setting, closing the last connection would checkpoint the WAL into
            // index.db and delete it, and the case would turn into the one before it.
            ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                      SQLITE_OK);
            // WAL mode is switched on before the first table, so the rows and the stamp are both
            // written to the WAL. The 3 is then not yet in index.db: a version read from the main
            // file's header alone would miss it and take the file for an old one.
            std::string sql = "PRAGMA journal_mode = WAL; CREATE TABLE other (x INTEGER); "
                              "INSERT INTO other VALUES (42);" +
                              c.extra + "PRAGMA user_version = 3;";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            ASSERT_GT(std::filesystem::file_size(dir / "index.db-wal"), 0u);
        } else {
            make_plain_file(path, 3, c.extra);
        }
        // Taken after the writer has closed, so any difference found later comes from the refused
        // open.
        const auto before = folder_files(dir.path());

        auto db = open_index(path);
        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().is<IndexError::NewerIndex>());
        EXPECT_EQ(db.error().display(), "indice mais novo que este app (base 3, app entende 2)");
        // `db` holds an error by now, so a connection opened for the refusal must already be
        // closed, and the -wal and -shm files it may have made must be gone again.
        EXPECT_EQ(folder_files(dir.path()), before);
    }
}

TEST(OpenIndex, ACorruptFileFailsAndIsLeftAsItWas) {
    TempDir dir;
    auto path = dir / "index.db";
    // A fixed seed gives the same junk on each run, so a failure can be repeated. The 8192 bytes
    // do not begin with the header text that SQLite expects of a database.
    std::mt19937 rng(7);
    std::string junk(8192, '\0');
    for (char& c : junk)
        c = static_cast<char>(rng());
    testsupport::write_file(path, junk);

    auto db = open_index(path);
    ASSERT_FALSE(db);
    // Junk must come out as an SQLite error and not as a newer index: no version may be taken from
    // bytes that are not a database.
    EXPECT_TRUE(db.error().is<IndexError::Sqlite>());
    EXPECT_TRUE(db.error().display().starts_with("erro no indice: ")) << db.error().display();
    EXPECT_EQ(testsupport::read_file(path), junk);
    EXPECT_FALSE(std::filesystem::exists(dir / "index.db-wal"));
}

TEST(OpenIndex, BadPathsFailWithTheirPath) {
    TempDir dir;
    // A folder that does not exist: SQLite's message names the path.
    auto missing = dir / "no" / "such" / "folder" / "index.db";
    auto db = open_index(missing);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is<IndexError::Sqlite>());
    EXPECT_NE(db.error().display().find(missing.string()), std::string::npos)
        << db.error().display();

    // A folder where the file should be.
    std::filesystem::create_directory(dir / "folder.db");
    EXPECT_FALSE(open_index(dir / "folder.db"));

    // A path that is not valid UTF-8 text is refused before SQLite sees it.
    auto bad = open_index(dir / std::string("bad\xff.db"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<IndexError::Sqlite>());
    EXPECT_FALSE(std::filesystem::exists(dir / std::string("bad\xff.db")));
}

TEST(OpenIndex, AVersionThatCannotBeReadFailsTheOpenAndTouchesNothing) {
    // Another program holds the file under an exclusive lock past the busy timeout, and lets go
    // a little later: the open must have failed by then rather than wait again, take the lock
    // and build the schema into that program's file.
    for (int version : {3, 1}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir / "index.db";
        make_plain_file(path, version);
        const auto before = folder_files(dir.path());

        // `m` guards `held`, `opened` and `started`. The order is: the holder takes the file lock
        // and sets `held`, the test sets `started` and calls open_index, then sets `opened`, and
        // the holder lets go.
        std::mutex m;
        std::condition_variable cv;
        bool held = false, opened = false;
        std::optional<std::chrono::steady_clock::time_point> started;
        std::thread holder([&] {
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            // The file uses a rollback journal, where an exclusive transaction shuts out readers
            // too. Even reading user_version then meets a busy database; in WAL mode the read
            // would go through and the test would prove nothing.
            const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
            std::unique_lock lock(m);
            held = rc == SQLITE_OK;
            cv.notify_all();
            cv.wait(lock, [&] { return started.has_value(); });
            // Well after the open's 5 s of waiting, well before a second wait of 5 s would end.
            cv.wait_until(lock, *started + std::chrono::seconds(8), [&] { return opened; });
            // Released before touching SQLite again, so the test thread is not held up when it
            // needs the mutex to set `opened`.
            lock.unlock();
            // Nothing was written inside the transaction, so the commit just drops the lock and
            // leaves the file's bytes as they were.
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return held; });
            started = std::chrono::steady_clock::now();
            cv.notify_all();
        }
        auto db = open_index(path);
        {
            // The flag is set under the mutex. Otherwise the holder could test it, find it false,
            // and miss the notification just before going to sleep.
            std::lock_guard lock(m);
            opened = true;
        }
        cv.notify_all();
        // The join comes before the assertions. A failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program. It also makes sure
        // the holder has closed the file before the folder is compared.
        holder.join();

        ASSERT_FALSE(db);
        EXPECT_TRUE(db.error().is<IndexError::Sqlite>());
        EXPECT_EQ(db.error().display(), "erro no indice: database is locked");
        EXPECT_EQ(folder_files(dir.path()), before);
        sqlite3* raw = nullptr;
        // Opened read-only so that the check itself cannot alter the file. If the open had gone
        // ahead for version 1, this would read 2.
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        EXPECT_EQ(raw_column(raw, "PRAGMA user_version"),
                  std::vector<std::string>{std::to_string(version)});
        sqlite3_close(raw);
    }
}

TEST(OpenIndex, AnIndexThatMayNotBeWrittenIsRefusedAndLeavesNothingBehind) {
    // Run as a user the modes hold back (root ignores them). Each case is then fixed the way a
    // user would, and the next open must work: nothing the refusal left may stand in the way.
    namespace fs = std::filesystem;
    struct Case {
        std::string what;
        bool index_exists;
        fs::perms folder_mode, file_mode; // while refused
        bool exact_text;                  // the refusal names the index as not writable
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const auto dir_rwx = fs::perms::owner_all;
    const auto dir_rx = fs::perms::owner_read | fs::perms::owner_exec;
    // With the file read-only the store can name the index as the thing it may not write. With the
    // folder read-only the trouble lies in the files SQLite has to create beside or as the index,
    // so the exact text is not pinned down. In the last case file_mode goes unused.
    const Case cases[] = {
        {"index.db read-only, its folder writable", true, dir_rwx, fs::perms::owner_read, true},
        {"index.db writable, its folder read-only", true, dir_rx, rw, false},
        {"no index.db yet, the folder read-only", false, dir_rx, rw, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The index sits in a subfolder, so the modes under test are set on that folder and not on
        // the temporary folder itself.
        const fs::path folder = dir / "Vellamor";
        const fs::path path = folder / "index.db";
        fs::create_directory(folder);
        // The block closes the connection before the modes change, so the index is complete on
        // disk and the snapshot below is not taken from an open database.
        if (c.index_exists) {
            auto db = open_index(path);
            ASSERT_TRUE(db) << db.error().display();
            ASSERT_TRUE(add_source(*db, "/music", "Music"));
        }
        testsupport::hand_over(dir.path());
        if (c.index_exists)
            fs::permissions(path, c.file_mode);
        fs::permissions(folder, c.folder_mode);
        const auto before = folder_files(folder);

        // Returns "opened" when both the open and a write succeed, otherwise the error text. The
        // write matters: a connection that opens but cannot store anything must not pass as a
        // working index. Returning text carries the outcome of either step in one value.
        auto open_as_user = [&] {
            return testsupport::as_unprivileged([&]() -> std::string {
                auto db = open_index(path);
                if (!db)
                    return db.error().display();
                auto id = add_source(*db, "/other", "Other");
                return id ? "opened" : id.error().display();
            });
        };
        const std::string refused = open_as_user();
        if (c.exact_text) {
            EXPECT_EQ(refused,
                      "erro no indice: sem permissao para gravar o indice: " + path.string());
        } else {
            EXPECT_TRUE(refused.starts_with("erro no indice: ")) << refused;
        }
        // A stray -wal, -shm or half-made index.db left by the refusal would show up here, before
        // the repair below could hide it.
        EXPECT_EQ(folder_files(folder), before);

        // Restores the modes and nothing else; no file is deleted. In the case without an index.db
        // this open has to create it and build the schema.
        fs::permissions(folder, dir_rwx);
        if (c.index_exists)
            fs::permissions(path, rw);
        EXPECT_EQ(open_as_user(), "opened");
    }
}

TEST(IndexErrorText, BothKinds) {
    EXPECT_EQ(IndexError::sqlite("disk I/O error").display(), "erro no indice: disk I/O error");
    // The argument is the version found in the file, 7; the 2 in the text is the version the store
    // understands.
    EXPECT_EQ(IndexError::newer(7).display(),
              "indice mais novo que este app (base 7, app entende 2)");
}

// ---- Sources -----------------------------------------------------------------------------------

TEST_F(IndexTest, AddSourceTwiceKeepsTheIdAndRenames) {
    // Plants values that add_source is not given. If adding the same node_id again replaced the
    // row instead of updating its name, these three columns would fall back to their defaults and
    // the checks below would fail.
    raw_exec(db, "UPDATE sources SET created_at = 5, exclude_json = '[\"*.tmp\"]', "
                 "min_duration = 30");
    auto again = add_source(db, "/music", "Renamed");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, source);
    auto other = add_source(db, "/music2", "Other");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, source);

    auto sources = list_sources(db);
    ASSERT_TRUE(sources);
    // The sources come back in the order they were added. Sorting by name would put "Other" before
    // "Renamed".
    EXPECT_EQ(*sources, (std::vector<Source>{{source, "/music", "Renamed", {"*.tmp"}, 30},
                                             {*other, "/music2", "Other", {}, std::nullopt}}));
    EXPECT_EQ(raw_value(db, "SELECT created_at FROM sources WHERE id = 1"), "5");
}

TEST_F(IndexTest, ExcludeJsonOtherThanAnArrayOfStringsGivesAnEmptyList) {
    // The value counts as a whole or not at all: ["a", 2] gives an empty list, not one with just
    // "a", and text after the closing bracket spoils an otherwise good array. White space around
    // and between the elements is accepted.
    struct Case {
        const char* json;
        std::vector<std::string> exclude;
    } cases[] = {
        {"[]", {}},
        {"[\"*.tmp\", \"Backup/**\"]", {"*.tmp", "Backup/**"}},
        {" \n[ \"a\" ,\t\"b\" ] \n", {"a", "b"}},
        {"[1, 2]", {}},
        {"[\"a\", 2]", {}},
        {"not json", {}},
        {"{\"a\": \"b\"}", {}},
        {"\"a\"", {}},
        {"[\"a\"] trailing", {}},
        {"[\"a\"", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The JSON is bound as a parameter, so its quotes need no escaping in the SQL. The update
        // has no WHERE because the fixture's source is the one row in the table.
        auto st = Statement::prepare(db.get(), "UPDATE sources SET exclude_json = ?1");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, c.json));
        ASSERT_TRUE(st->run());
        auto sources = list_sources(db);
        // Unreadable JSON is not an error, unlike a bad number in the row: the list still succeeds
        // and the source has no exclusions.
        ASSERT_TRUE(sources) << sources.error().display();
        EXPECT_EQ(sources->front().exclude, c.exclude);
    }
}

TEST_F(IndexTest, ABadSourceRowFailsTheWholeList) {
    ASSERT_TRUE(add_source(db, "/other", "Other"));
    // A negative minimum duration cannot be read as a valid value. The fixture's own source is
    // fine, yet the call returns an error for the list instead of the good rows alone, so a caller
    // cannot mistake a partial list for the full one.
    raw_exec(db, "UPDATE sources SET min_duration = -5 WHERE node_id = '/other'");
    auto sources = list_sources(db);
    ASSERT_FALSE(sources);
    EXPECT_TRUE(sources.error().is<IndexError::Sqlite>());
}

TEST_F(IndexTest, RemovingASourceCascadesToTracksPlaysAndPlaylistEntries) {
    auto other = add_source(db, "/other", "Other");
    ASSERT_TRUE(other);
    // Two tracks go with the source and one stays. The survivor is placed between them in the
    // playlist, so a delete that took too much or too little would show.
    auto a = add(scanned(source, "a.mp3"));
    auto b = add(scanned(source, "b.mp3"));
    auto kept = add(scanned(*other, "c.mp3"));
    ASSERT_TRUE(record_play(db, a, 30, false));
    ASSERT_TRUE(record_play(db, kept, 30, false));
    auto list = create_playlist(db, "Mix");
    ASSERT_TRUE(list);
    ASSERT_TRUE(add_to_playlist(db, *list, {a, kept, b}));

    ASSERT_TRUE(remove_source(db, source));
    EXPECT_EQ(raw_value(db, "SELECT COUNT(*) FROM tracks"), "1");
    // group_concat joins all the remaining ids into one text, so a single comparison checks both
    // how many rows are left and which.
    EXPECT_EQ(raw_value(db, "SELECT group_concat(track_id) FROM plays"), std::to_string(kept));
    EXPECT_EQ(raw_value(db, "SELECT group_concat(track_id) FROM playlist_tracks"),
              std::to_string(kept));
    auto sources = list_sources(db);
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front().id, *other);

    // Removing what is not there is no error.
    EXPECT_TRUE(remove_source(db, 999));
}

// ---- Tracks ------------------------------------------------------------------------------------

TEST_F(IndexTest, UpsertStoresEveryScannedValue) {
    ScannedTrack t = scanned(source, "Rock/Band - Song (slowed).mp3");
    t.modified = 1700000000;
    t.title = "Song";
    t.artist = "Band";
    t.album = "Album";
    t.album_artist = "Band";
    t.genre = "Rock";
    t.year = 1999;
    t.track_no = 3;
    t.disc_no = 1;
    t.duration_ms = 201000;
    t.bitrate = 320;
    t.sample_rate = 44100;
    t.channels = 2;
    t.version_tag = "slowed · reverb";
    t.speed_hint = -1;
    // The generation, 4, differs from the helper's default of 1 and must end up in seen_gen,
    // checked below.
    auto id = add(t, 4);

    auto track = track_by_id(db, id);
    ASSERT_TRUE(track) << track.error().display();
    ASSERT_TRUE(*track);
    // added_at is copied from the row just read, because the store fills it in when the track is
    // added. The comparison therefore says nothing about that field, and the next check covers it.
    Track want{id,
               source,
               t.node_id,
               t.rel_path,
               t.file_name,
               "mp3",
               "Song",
               "Band",
               "Album",
               "Rock",
               1999,
               3,
               1,
               201000,
               320,
               "slowed · reverb",
               std::nullopt,
               0,
               0,
               std::nullopt,
               (*track)->added_at};
    EXPECT_EQ(**track, want);
    EXPECT_GT((*track)->added_at, 1600000000);
    // These columns are not part of Track, so they are read with raw SQL. In SQLite, joining NULL
    // with || makes the whole result NULL, so a single column left unset fails the comparison.
    EXPECT_EQ(raw_value(db, "SELECT parent_path || '|' || size || '|' || modified || '|' || "
                            "album_artist || '|' || sample_rate || '|' || channels || '|' || "
                            "speed_hint || '|' || seen_gen FROM tracks"),
              "Rock|1000|1700000000|Band|44100|2|-1|4");
    // The joined text above would look the same if the hint had been stored as the text "-1";
    // typeof tells the two apart.
    EXPECT_EQ(raw_value(db, "SELECT typeof(speed_hint) FROM tracks"), "integer");
}

TEST_F(IndexTest, RescanKeepsTheUsersColumnsAndReplacesTheRest) {
    auto other = add_source(db, "/other", "Other");
    ASSERT_TRUE(other);
    ScannedTrack t = scanned(source, "a.mp3");
    t.title = "Old title";
    t.artist = "Old artist";
    t.year = 2001;
    t.speed_hint = 1;
    auto id = add(t, 1);
    // Fills the columns that a scan does not supply. The play comes before the raw update because
    // it sets last_played_at itself, which the update then replaces with a known 2000.
    ASSERT_TRUE(record_play(db, id, 100, false));
    ASSERT_TRUE(set_track_tuning(db, id, -31.5));
    raw_exec(db, "UPDATE tracks SET rating = 4, added_at = 1000, last_played_at = 2000");

    // The same file seen again through another source, its tags changed and some gone.
    ScannedTrack again = scanned(*other, "sub/a.mp3");
    // The node_id is what identifies a file. The helper would have made "/music/sub/a.mp3", a
    // different track; with the first scan's "/music/a.mp3" the upsert finds the existing row and
    // keeps its id, although source and path have changed.
    again.node_id = t.node_id;
    again.title = "New title";
    again.size = 2222;
    auto same = add(again, 2);
    EXPECT_EQ(same, id);

    auto track = track_by_id(db, id);
    ASSERT_TRUE(track && *track);
    const Track& r = **track;
    EXPECT_EQ(r.rating, 4);
    EXPECT_EQ(r.play_count, 1u);
    EXPECT_EQ(r.last_played_at, 2000);
    EXPECT_EQ(r.added_at, 1000);
    EXPECT_EQ(r.tuning_cents, -31.5);
    EXPECT_EQ(r.source_id, *other);
    EXPECT_EQ(r.rel_path, "sub/a.mp3");
    EXPECT_EQ(r.title, "New title");
    // A tag missing from the new scan clears the stored one. Keeping the old value would leave
    // tags that the file no longer has.
    EXPECT_EQ(r.artist, std::nullopt);
    EXPECT_EQ(r.year, std::nullopt);
    // quote() turns a NULL speed_hint into the text NULL. Joined directly, it would make the whole
    // result NULL and hide the other three values.
    EXPECT_EQ(raw_value(db, "SELECT size || '|' || seen_gen || '|' || parent_path || '|' || "
                            "quote(speed_hint) FROM tracks"),
              "2222|2|sub|NULL");
    EXPECT_EQ(raw_value(db, "SELECT COUNT(*) FROM tracks"), "1");
}

TEST_F(IndexTest, StampsAndSeenGenerations) {
    ScannedTrack t = scanned(source, "a.mp3");
    t.size = 1234;
    t.modified = 99;
    add(t, 1);
    ScannedTrack u = scanned(source, "b.mp3");
    add(u, 1);

    auto stamp = track_stamp(db, t.node_id);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, (TrackStamp{1234, 99}));
    stamp = track_stamp(db, u.node_id);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, (TrackStamp{1000, std::nullopt}));
    // An unknown file is a success that holds no stamp, so a caller can tell "not indexed yet"
    // from a failed query.
    stamp = track_stamp(db, "/nowhere");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, std::nullopt);

    // A second scan sees only a.mp3: b.mp3 is pruned, a.mp3 stays.
    ASSERT_TRUE(mark_seen(db, t.node_id, 2));
    ASSERT_TRUE(mark_seen(db, "/nowhere", 2));
    auto other = add_source(db, "/other", "Other");
    ASSERT_TRUE(other);
    add(scanned(*other, "c.mp3"), 1); // another source's old row is not this scan's business
    // Of this source's rows, a.mp3 was marked with generation 2 and b.mp3 still has 1, so one row
    // goes and the result is 1. c.mp3 also has 1 but belongs to the other source. Pruning before
    // every file found has been marked or upserted would delete tracks that still exist.
    auto pruned = prune_unseen(db, source, 2);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 1);
    EXPECT_EQ(raw_value(db, "SELECT group_concat(rel_path) FROM tracks ORDER BY id"),
              "a.mp3,c.mp3");
}

// The counter lives in the index as text under the key 'generation'. The first call creates it,
// and each call stores the new value before the next one reads it.
TEST_F(IndexTest, GenerationCounter) {
    EXPECT_EQ(next_generation(db).value(), 1);
    EXPECT_EQ(next_generation(db).value(), 2);
    EXPECT_EQ(next_generation(db).value(), 3);
    EXPECT_EQ(raw_value(db, "SELECT value FROM meta WHERE key = 'generation'"), "3");

    // A stored text that is not a number counts as 0: the next value is 1.
    raw_exec(db, "UPDATE meta SET value = 'garbage' WHERE key = 'generation'");
    EXPECT_EQ(next_generation(db).value(), 1);
    EXPECT_EQ(raw_value(db, "SELECT value FROM meta WHERE key = 'generation'"), "1");

    // Shows that the counter goes on from the stored value, 41 to 42, and not from a number kept
    // in memory, which would be 1 after the call above.
    raw_exec(db, "UPDATE meta SET value = '41' WHERE key = 'generation'");
    EXPECT_EQ(next_generation(db).value(), 42);
}

TEST_F(IndexTest, RecordPlayCountsSkippedPlaysToo) {
    auto id = add(scanned(source, "a.mp3"));
    ASSERT_TRUE(record_play(db, id, 12, true));
    ASSERT_TRUE(record_play(db, id, 200, false));
    auto track = track_by_id(db, id);
    ASSERT_TRUE(track && *track);
    EXPECT_EQ((*track)->play_count, 2u);
    ASSERT_TRUE((*track)->last_played_at);
    EXPECT_GT(*(*track)->last_played_at, 1600000000);
    // Skipping does not keep a play out of the count, so the flag in this table is what tells the
    // two plays apart.
    EXPECT_EQ(raw_column(db.get(), "SELECT seconds || ':' || skipped FROM plays ORDER BY id"),
              (std::vector<std::string>{"12:1", "200:0"}));

    // A track that is not there: the update changes nothing and the insert fails on the key.
    auto missing = record_play(db, 999, 10, false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<IndexError::Sqlite>());
    EXPECT_NE(missing.error().display().find("FOREIGN KEY"), std::string::npos)
        << missing.error().display();
}

TEST_F(IndexTest, TuningIsStoredAsGivenAndClearedWithNone) {
    auto id = add(scanned(source, "a.mp3"));
    // No range is applied here: 2400 comes back unchanged, so any limit on the tuning has to be
    // enforced by the caller.
    ASSERT_TRUE(set_track_tuning(db, id, 2400.0));
    EXPECT_EQ((*track_by_id(db, id))->tuning_cents, 2400.0);
    ASSERT_TRUE(set_track_tuning(db, id, std::nullopt));
    EXPECT_EQ((*track_by_id(db, id))->tuning_cents, std::nullopt);
    // Setting the tuning of an unknown id matches no row and still succeeds, unlike record_play,
    // which has to insert a row that refers to the track.
    EXPECT_TRUE(set_track_tuning(db, 999, 1.0));
    auto missing = track_by_id(db, 999);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(IndexTest, ReadRules) {
    auto id = add(scanned(source, "a.mp3"));
    // The track is put in a playlist so that a bad value can also be met through a list query, not
    // just through track_by_id.
    auto list = create_playlist(db, "List");
    ASSERT_TRUE(list);
    ASSERT_TRUE(add_to_playlist(db, *list, {id}));
    // SQLite lets a column hold values its declared type does not suggest, so the checks happen on
    // reading. 4294967295 is the largest unsigned 32-bit number and is accepted for year;
    // 4294967296 must fail and not wrap round to 0. Likewise 1.5 may not be cut to 1, nor a rating
    // of 300 squeezed into a smaller type.
    struct Case {
        const char* update;
        bool ok;
    } cases[] = {
        {"tuning_cents = 50", true}, // INTEGER reads as 50.0
        {"year = 4294967295, track_no = 0, rating = 255, play_count = 4294967295", true},
        {"rating = 300", false},
        {"rating = -1", false},
        {"year = 4294967296", false},
        {"track_no = -1", false},
        {"title = x'00ff'", false},               // BLOB
        {"title = CAST(x'c328' AS TEXT)", false}, // not UTF-8
        {"year = 'MCMXCIX'", false},              // TEXT that is no number stays TEXT
        {"duration_ms = 1.5", false},
        {"bitrate = 4294967296", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        // Each case is undone through a savepoint, so the next one starts from a good row. Without
        // that, the first bad value would make the later reads fail for the wrong reason.
        raw_exec(db, "SAVEPOINT s");
        raw_exec(db, std::string("UPDATE tracks SET ") + c.update);
        auto track = track_by_id(db, id);
        EXPECT_EQ(track.has_value(), c.ok) << (track ? "" : track.error().display());
        if (!track) {
            EXPECT_TRUE(track.error().is<IndexError::Sqlite>());
            // Every read that includes the row fails, lists too.
            EXPECT_FALSE(tracks_of_playlist(db, *list));
        }
        raw_exec(db, "ROLLBACK TO s");
        // ROLLBACK TO undoes the change but keeps the savepoint open; RELEASE ends it, and with it
        // the transaction it started.
        raw_exec(db, "RELEASE s");
    }
    // The loop checked that such a row can be read; this checks the number that comes out.
    raw_exec(db, "UPDATE tracks SET tuning_cents = 50");
    EXPECT_EQ((*track_by_id(db, id))->tuning_cents, 50.0);
}

// ---- Library lists -----------------------------------------------------------------------------

TEST_F(IndexTest, FoldersArtistsAndAlbums) {
    auto put = [&](const std::string& rel, std::optional<std::string> artist,
                   std::optional<std::string> album) {
        ScannedTrack t = scanned(source, rel);
        t.artist = std::move(artist);
        t.album = std::move(album);
        add(t);
    };
    // The rows mix spellings ("Beta", "beta", "BETA"), blanks, empty text and NULL, so grouping,
    // filtering and ordering can each go wrong visibly. They exist in the index alone, so folders
    // "b" and "B" can stand side by side whatever the file system does with case.
    put("root.mp3", "Beta", "Zeta");
    put("b/1.mp3", "beta", "zeta");
    put("B/2.mp3", "BETA", "Alpha");
    put("a/3.mp3", "Alpha", "alpha");
    put("a/4.mp3", "  ", "Zeta");
    put("c/5.mp3", std::nullopt, "");
    put("c/6.mp3", "", std::nullopt);
    put("c/7.mp3", "Gamma", "Solo");
    put("c/8.mp3", std::nullopt, "Nobody");

    auto folders = list_folders(db, source);
    ASSERT_TRUE(folders);
    // Grouped by exact text, ordered without case ("b" and "B" are two folders).
    ASSERT_EQ(folders->size(), 5u);
    // root.mp3 has no folder, so it is counted under the empty name, which sorts first.
    EXPECT_EQ((*folders)[0], (NameCount{"", 1}));
    EXPECT_EQ((*folders)[1], (NameCount{"a", 2}));
    // "b" and "B" are equal when case is ignored, so which comes first is left open. The sum holds
    // in either order.
    EXPECT_EQ((*folders)[2].count + (*folders)[3].count, 2);
    EXPECT_EQ((*folders)[4], (NameCount{"c", 4}));
    auto none = list_folders(db, 999);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto artists = list_artists(db, 10);
    ASSERT_TRUE(artists);
    ASSERT_EQ(artists->size(), 3u); // blank and NULL artists are left out
    // The three spellings of Beta count as one artist and lead with 3. Which spelling stands for
    // the group is not promised, hence the three accepted names below. Alpha and Gamma tie at 1
    // and follow by name.
    EXPECT_EQ((*artists)[0].count, 3);
    EXPECT_TRUE((*artists)[0].name == "Beta" || (*artists)[0].name == "beta" ||
                (*artists)[0].name == "BETA");
    EXPECT_EQ((*artists)[1], (NameCount{"Alpha", 1}));
    EXPECT_EQ((*artists)[2], (NameCount{"Gamma", 1}));
    auto one = list_artists(db, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);

    auto albums = list_albums(db, 10);
    ASSERT_TRUE(albums);
    // Nine tracks, of which c/5.mp3 has an empty album and c/6.mp3 has none; the other seven form
    // four albums, again grouped without regard to case. The largest comes first, and Nobody and
    // Solo, tied at 1, are ordered by name.
    ASSERT_EQ(albums->size(), 4u);
    EXPECT_EQ((*albums)[0].count, 3);     // Zeta: Beta, beta and a blank artist
    // A space sorts before any letter, so the blank artist of a/4.mp3 wins over "Beta" and "beta".
    // The artist list drops such blanks, but this column does not.
    EXPECT_EQ((*albums)[0].artist, "  "); // the smallest non-null artist by bytes
    EXPECT_EQ((*albums)[1].count, 2);     // Alpha
    EXPECT_EQ((*albums)[1].artist, "Alpha");
    // The one track of this album has a NULL artist, which comes back as empty text.
    EXPECT_EQ((*albums)[2], (AlbumCount{"Nobody", "", 1}));
    EXPECT_EQ((*albums)[3], (AlbumCount{"Solo", "Gamma", 1}));
}

// ---- Playlists ---------------------------------------------------------------------------------

TEST_F(IndexTest, PlaylistOrderAddAndRemove) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(add(scanned(source, std::to_string(i) + ".mp3")));
    auto id7 = ids[7], id9 = ids[9], id4 = ids[4];

    auto list = create_playlist(db, "Mix");
    ASSERT_TRUE(list);
    // The second id7 is ignored and takes no position, so id9 lands on 1 and not on 2.
    ASSERT_TRUE(add_to_playlist(db, *list, {id7, id7, id9}));
    auto entries = [&] {
        return raw_column(db.get(), "SELECT track_id || '@' || posicao FROM playlist_tracks "
                                    "ORDER BY posicao");
    };
    auto at = [](std::int64_t id, int pos) {
        return std::to_string(id) + "@" + std::to_string(pos);
    };
    EXPECT_EQ(entries(), (std::vector<std::string>{at(id7, 0), at(id9, 1)}));

    ASSERT_TRUE(remove_from_playlist(db, *list, id7));
    ASSERT_TRUE(add_to_playlist(db, *list, {id4, id9}));
    // Removing id7 leaves a gap: id9 stays at 1 and is not moved down to 0. The new id4 goes one
    // past the highest position, 1 + 1 = 2; numbering by the count of entries would give 1 and
    // clash with id9. Adding id9 again leaves it where it was.
    EXPECT_EQ(entries(), (std::vector<std::string>{at(id9, 1), at(id4, 2)}));

    auto tracks = tracks_of_playlist(db, *list);
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 2u);
    EXPECT_EQ((*tracks)[0].id, id9);
    EXPECT_EQ((*tracks)[1].id, id4);

    // Missing entries, playlists and ids are no error and change nothing.
    EXPECT_TRUE(remove_from_playlist(db, *list, id7));
    EXPECT_TRUE(remove_from_playlist(db, 999, id4));
    EXPECT_TRUE(rename_playlist(db, 999, "x"));
    EXPECT_TRUE(delete_playlist(db, 999));
    auto empty = tracks_of_playlist(db, 999);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A track or playlist that does not exist fails on the foreign key; what came before stays.
    auto bad = add_to_playlist(db, *list, {ids[1], 12345, ids[2]});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<IndexError::Sqlite>());
    // Two entries were there, ids[1] was added before 12345 failed, and ids[2] was not: 2 + 1 = 3.
    // A caller that wants all or nothing cannot rely on this call to undo the part that worked.
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_FALSE(add_to_playlist(db, 999, {ids[1]}));
}

TEST_F(IndexTest, PlaylistListRenameDeleteAndCascades) {
    auto a = add(scanned(source, "a.mp3"));
    auto b = add(scanned(source, "b.mp3"));
    // "zebra" is created first but expected second below, so the list is ordered by name and not
    // by creation.
    auto first = create_playlist(db, "zebra");
    auto second = create_playlist(db, "Alpha");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(add_to_playlist(db, *first, {a, b}));
    ASSERT_TRUE(add_to_playlist(db, *second, {b}));

    auto lists = list_playlists(db);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].nome, "Alpha");
    EXPECT_EQ((*lists)[0].count, 1);
    EXPECT_EQ((*lists)[1].nome, "zebra");
    EXPECT_EQ((*lists)[1].count, 2);
    EXPECT_GT((*lists)[1].criada_em, 1600000000);

    ASSERT_TRUE(rename_playlist(db, *first, "Beta"));
    // Deleting a track takes its entries (and plays) with it.
    ASSERT_TRUE(record_play(db, b, 5, true));
    raw_exec(db, "DELETE FROM tracks WHERE id = " + std::to_string(b));
    EXPECT_EQ(raw_value(db, "SELECT COUNT(*) FROM plays"), "0");
    lists = list_playlists(db);
    ASSERT_TRUE(lists);
    // "Alpha" held just b and now has no entries, yet it must still be listed, with a count of 0.
    // A query that joined playlists to entries without keeping the unmatched ones would lose it.
    // The creation times are copied from the result, so they are not being tested here.
    EXPECT_EQ(*lists, (std::vector<PlaylistRow>{{*second, "Alpha", (*lists)[0].criada_em, 0},
                                                {*first, "Beta", (*lists)[1].criada_em, 1}}));

    // Deleting a playlist takes its entries, not its tracks.
    ASSERT_TRUE(delete_playlist(db, *first));
    EXPECT_EQ(raw_value(db, "SELECT COUNT(*) FROM playlist_tracks"), "0");
    // The one left is a, which was in the deleted playlist; b went earlier, by the raw delete.
    EXPECT_EQ(raw_value(db, "SELECT COUNT(*) FROM tracks"), "1");
}

} // namespace
} // namespace vellamor
