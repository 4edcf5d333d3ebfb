// The index: one SQLite file (index.db) holding the sources, the tracks, the play history and the
// playlists, and every statement the back-end runs against it (the library query text itself is
// built in query.h).
//
// Contract for every operation below: it takes the one open connection, which the caller holds
// under Estado's `banco` mutex (the connection is opened without SQLite's own mutex). Each
// statement is prepared anew for the call (no statement cache), its parameters are numbered
// ?1..?n, and each statement commits on its own: nothing here opens a transaction, so an
// operation of two statements can stop half-done. Every failure is an IndexError value; nothing
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vellamor {

inline constexpr std::int64_t SCHEMA_VERSION = 2;

// The select list every Track is read from (21 columns, table alias `t`), in the order
// track_from_row expects.
inline constexpr std::string_view TRACK_COLUMNS =
    "t.id, t.source_id, t.node_id, t.rel_path, t.file_name, t.ext, t.title, t.artist, t.album, "
    "t.genre, t.year, t.track_no, t.disc_no, t.duration_ms, t.bitrate, t.version_tag, "
    "t.tuning_cents, t.rating, t.play_count, t.last_played_at, t.added_at";

// ---- Errors ----------------------------------------------------------------------------------

struct IndexError {
    // An error reported by SQLite or by the layer that binds values and reads columns (a missing
    // row where one is required, a column of the wrong storage class or out of range).
    struct Sqlite {
        std::string message; // the database's (or the binding layer's) own words
    };
    // The file is stamped with a schema version newer than this program understands.
    struct NewerIndex {
        std::int64_t base; // the stored user_version
        std::int64_t app;  // always SCHEMA_VERSION
    };

    std::variant<Sqlite, NewerIndex> value;

    static IndexError sqlite(std::string message) { return {Sqlite{std::move(message)}}; }
    static IndexError newer(std::int64_t base) { return {NewerIndex{base, SCHEMA_VERSION}}; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    // "erro no indice: {}" or "indice mais novo que este app (base {}, app entende {})".
    std::string display() const;
};

template <class T>
using IndexResult = std::expected<T, IndexError>;

// ---- RAII wrappers -----------------------------------------------------------------------------

// Owns one sqlite3 connection; closes it on destruction. Move-only.
class IndexConnection {
public:
    IndexConnection() = default;
    explicit IndexConnection(sqlite3* db) : db_(db) {}
    ~IndexConnection();
    IndexConnection(IndexConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    IndexConnection& operator=(IndexConnection&& other) noexcept;
    IndexConnection(const IndexConnection&) = delete;
    IndexConnection& operator=(const IndexConnection&) = delete;

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

// Owns one prepared statement; finalizes it on destruction. Move-only. Bind indexes are 1-based
// (the ?N of the text), column indexes 0-based, as in SQLite's C API.
class Statement {
public:
    static IndexResult<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }

    // Values are bound by type: integers as INTEGER (a bool as 0 or 1), doubles as REAL, text as
    // TEXT, an absent optional as NULL.
    IndexResult<void> bind_null(int i);
    IndexResult<void> bind(int i, std::int64_t v);
    IndexResult<void> bind(int i, double v);
    IndexResult<void> bind(int i, std::string_view v);
    IndexResult<void> bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
    IndexResult<void> bind(int i, int v) { return bind(i, std::int64_t{v}); }
    IndexResult<void> bind(int i, long long v) { return bind(i, static_cast<std::int64_t>(v)); }
    IndexResult<void> bind(int i, std::uint32_t v) { return bind(i, std::int64_t{v}); }
    IndexResult<void> bind(int i, std::uint8_t v) { return bind(i, std::int64_t{v}); }
    IndexResult<void> bind(int i, std::int8_t v) { return bind(i, std::int64_t{v}); }
    IndexResult<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    IndexResult<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    template <class T>
    IndexResult<void> bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind_null(i);
    }

    // true: a row is ready; false: the statement is done.
    IndexResult<bool> step();
    // Steps to completion, ignoring any rows.
    IndexResult<void> run();

    // Column readers, each applying the read rule of its type; a value of another storage class
    // or outside the type's range is an IndexError::Sqlite naming the column.
    IndexResult<std::int64_t> col_i64(int c) const;
    IndexResult<std::optional<std::int64_t>> col_opt_i64(int c) const;
    IndexResult<std::uint32_t> col_u32(int c) const;
    IndexResult<std::optional<std::uint32_t>> col_opt_u32(int c) const;
    IndexResult<std::uint8_t> col_u8(int c) const;
    IndexResult<std::optional<double>> col_opt_f64(int c) const; // REAL, or INTEGER converted
    IndexResult<std::string> col_text(int c) const;              // TEXT, valid UTF-8; NULL fails
    IndexResult<std::optional<std::string>> col_opt_text(int c) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    IndexError error() const; // the connection's current error

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// ---- Records -----------------------------------------------------------------------------------

struct Track {
    std::int64_t id = 0;
    std::int64_t source_id = 0;
    std::string node_id;
    std::string rel_path;
    std::string file_name;
    std::string ext;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> genre;
    std::optional<std::uint32_t> year;
    std::optional<std::uint32_t> track_no;
    std::optional<std::uint32_t> disc_no;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::string> version_tag;
    std::optional<double> tuning_cents;
    std::uint8_t rating = 0;
    std::uint32_t play_count = 0;
    std::optional<std::int64_t> last_played_at;
    std::int64_t added_at = 0;

    bool operator==(const Track&) const = default;
};

struct Source {
    std::int64_t id = 0;
    std::string node_id;
    std::string name;
    std::vector<std::string> exclude; // exclude_json; anything but an array of strings gives {}
    std::optional<std::uint32_t> min_duration;

    bool operator==(const Source&) const = default;
};

// What a scan stores for one file.
struct ScannedTrack {
    std::int64_t source_id = 0;
    std::string node_id;
    std::string rel_path;
    std::string parent_path;
    std::string file_name;
    std::string ext;
    std::int64_t size = 0;
    std::optional<std::int64_t> modified;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::string> genre;
    std::optional<std::uint32_t> year;
    std::optional<std::uint32_t> track_no;
    std::optional<std::uint32_t> disc_no;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> channels;
    std::optional<std::string> version_tag;
    std::optional<std::int8_t> speed_hint; // -1 slowed, 1 sped up
};

struct NameCount {
    std::string name;
    std::int64_t count = 0;
    bool operator==(const NameCount&) const = default;
};

struct AlbumCount {
    std::string album;
    std::string artist; // '' when the album has no artist
    std::int64_t count = 0;
    bool operator==(const AlbumCount&) const = default;
};

struct PlaylistRow {
    std::int64_t id = 0;
    std::string nome;
    std::int64_t criada_em = 0;
    std::int64_t count = 0;
    bool operator==(const PlaylistRow&) const = default;
};

// What track_stamp gives: enough for a scan to pass over an unchanged file.
struct TrackStamp {
    std::int64_t size = 0;
    std::optional<std::int64_t> modified;
    bool operator==(const TrackStamp&) const = default;
};

// Maps the current row of a statement whose select list is TRACK_COLUMNS.
IndexResult<Track> track_from_row(const Statement& row);

// Steps `st` to its end and maps every row with `map` (a function of `const Statement&` giving
// `IndexResult<T>`); the first failure of a step or of a row ends the list with that error.
template <class T, class Map>
IndexResult<std::vector<T>> collect_rows(Statement& st, Map map, std::size_t expected_rows = 0) {
    std::vector<T> out;
    out.reserve(expected_rows);
    for (;;) {
        auto row = st.step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            break;
        auto item = map(st);
        if (!item)
            return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}
// Maps a row of "id, node_id, name, exclude_json, min_duration".
IndexResult<Source> source_from_row(const Statement& row);

// ---- Opening -----------------------------------------------------------------------------------

// Opens (creating when missing) the index at `path`: extended result codes, busy timeout 5000 ms;
// refuses a file it may not write before reading it; reads user_version first and refuses a file
// stamped above SCHEMA_VERSION, or one whose version cannot be read, without touching it or the
// WAL beside it; then journal_mode WAL, synchronous NORMAL, foreign_keys ON, the schema (every
// statement create-if-missing) and user_version stamped 2.
IndexResult<IndexConnection> open_index(const std::filesystem::path& path);

// ---- Sources -----------------------------------------------------------------------------------

// Registers a folder, or renames it when its node id is already registered; its id either way.
IndexResult<std::int64_t> add_source(const IndexConnection& db, std::string_view node_id,
                                     std::string_view name);
// Deletes the source; its tracks, their plays and playlist entries go by cascade.
IndexResult<void> remove_source(const IndexConnection& db, std::int64_t id);
IndexResult<std::vector<Source>> list_sources(const IndexConnection& db);

// ---- Tracks ------------------------------------------------------------------------------------

// Inserts or updates by node id, keeping the user's columns (rating, play_count, last_played_at,
// added_at, tuning_cents); the track's id.
IndexResult<std::int64_t> upsert_track(const IndexConnection& db, const ScannedTrack& track,
                                       std::int64_t generation);
IndexResult<std::optional<TrackStamp>> track_stamp(const IndexConnection& db,
                                                   std::string_view node_id);
IndexResult<void> mark_seen(const IndexConnection& db, std::string_view node_id,
                            std::int64_t generation);
IndexResult<std::optional<Track>> track_by_id(const IndexConnection& db, std::int64_t id);
IndexResult<void> set_track_tuning(const IndexConnection& db, std::int64_t id,
                                   std::optional<double> cents);
// Adds 1 to play_count, sets last_played_at, then appends a plays row (skipped plays too).
IndexResult<void> record_play(const IndexConnection& db, std::int64_t id, std::uint32_t seconds,
                              bool skipped);
// Advances the scan generation counter kept in meta; the new value (1 the first time).
IndexResult<std::int64_t> next_generation(const IndexConnection& db);
// Deletes the source's tracks whose seen_gen is below `generation`; the number deleted.
IndexResult<std::int64_t> prune_unseen(const IndexConnection& db, std::int64_t source_id,
                                       std::int64_t generation);
// The id of the track stored under `node_id`, if any.
IndexResult<std::optional<std::int64_t>> track_id_by_node(const IndexConnection& db,
                                                          std::string_view node_id);
// Gives the track another path of the same file, keeping its id and everything attached to it
// (plays, rating, tuning, playlist entries). Its stamp is cleared (size -1, no time), so the
// next scan that meets the file reads it again under the new path.
IndexResult<void> move_track(const IndexConnection& db, std::int64_t id, std::string_view node_id,
                             std::string_view rel_path, std::string_view parent_path);
// Deletes one track; its plays and playlist entries go by cascade.
IndexResult<void> delete_track(const IndexConnection& db, std::int64_t id);

// ---- Library lists -----------------------------------------------------------------------------

// The source's folders (parent_path, '' for the root) with their track counts.
IndexResult<std::vector<NameCount>> list_folders(const IndexConnection& db, std::int64_t source_id);
IndexResult<std::vector<NameCount>> list_artists(const IndexConnection& db, std::uint32_t n);
IndexResult<std::vector<AlbumCount>> list_albums(const IndexConnection& db, std::uint32_t n);

// ---- Playlists ---------------------------------------------------------------------------------

IndexResult<std::int64_t> create_playlist(const IndexConnection& db, std::string_view nome);
IndexResult<void> rename_playlist(const IndexConnection& db, std::int64_t id,
                                  std::string_view nome);
IndexResult<void> delete_playlist(const IndexConnection& db, std::int64_t id);
IndexResult<std::vector<PlaylistRow>> list_playlists(const IndexConnection& db);
IndexResult<std::vector<Track>> tracks_of_playlist(const IndexConnection& db, std::int64_t id);
// Appends each id after the current last entry; an id already present keeps its place.
IndexResult<void> add_to_playlist(const IndexConnection& db, std::int64_t id,
                                  const std::vector<std::int64_t>& track_ids);
IndexResult<void> remove_from_playlist(const IndexConnection& db, std::int64_t id,
                                       std::int64_t track_id);

} // namespace vellamor
