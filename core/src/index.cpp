/*
 * Keeps a music library in an SQLite file and turns its rows into typed records. `open_index`
 * comes first: it builds the schema and switches on the foreign keys that the deletes here lean
 * on. Each operation after it is a free function that borrows the connection, binds its arguments
 * to a short-lived `Statement`, steps it and reads columns through strict readers that refuse a
 * wrong type rather than convert it. Failures travel upwards as `IndexResult` values, the first
 * one ending the operation. A scan takes a number from `next_generation`, stamps the rows it meets
 * through `upsert_track` or `mark_seen`, and lets `prune_unseen` drop the rest.
 */
#include "index.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <limits>

namespace vellamor {

namespace {

// Every statement is create-if-missing, so an older file only gains what it lacks. No table is
// ever altered. `playlist_tracks_track` keeps the cascade from a deleted track from scanning
// every playlist entry (a scan that prunes thousands of tracks would otherwise take minutes).
constexpr std::array<std::string_view, 17> kSchema = {
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS sources (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  node_id TEXT NOT NULL UNIQUE,\n"
    "  name TEXT NOT NULL,\n"
    "  exclude_json TEXT NOT NULL DEFAULT '[]',\n"
    "  min_duration INTEGER,\n"
    "  created_at INTEGER NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS tracks (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,\n"
    "  node_id TEXT NOT NULL UNIQUE,\n"
    "  rel_path TEXT NOT NULL,\n"
    "  parent_path TEXT NOT NULL DEFAULT '',\n"
    "  file_name TEXT NOT NULL,\n"
    "  ext TEXT NOT NULL DEFAULT '',\n"
    "  size INTEGER NOT NULL DEFAULT 0,\n"
    "  modified INTEGER,\n"
    "  title TEXT,\n"
    "  artist TEXT,\n"
    "  album TEXT,\n"
    "  album_artist TEXT,\n"
    "  genre TEXT,\n"
    "  year INTEGER,\n"
    "  track_no INTEGER,\n"
    "  disc_no INTEGER,\n"
    "  duration_ms INTEGER,\n"
    "  bitrate INTEGER,\n"
    "  sample_rate INTEGER,\n"
    "  channels INTEGER,\n"
    "  version_tag TEXT,\n"
    "  speed_hint INTEGER,\n"
    "  tuning_cents REAL,\n"
    "  rating INTEGER NOT NULL DEFAULT 0,\n"
    "  play_count INTEGER NOT NULL DEFAULT 0,\n"
    "  last_played_at INTEGER,\n"
    "  added_at INTEGER NOT NULL,\n"
    "  seen_gen INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE INDEX IF NOT EXISTS tracks_source ON tracks(source_id)",
    "CREATE INDEX IF NOT EXISTS tracks_parent ON tracks(source_id, parent_path)",
    "CREATE INDEX IF NOT EXISTS tracks_artist ON tracks(artist COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS tracks_album ON tracks(album COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS tracks_rating ON tracks(rating)",
    "CREATE INDEX IF NOT EXISTS tracks_seen ON tracks(source_id, seen_gen)",
    "CREATE TABLE IF NOT EXISTS plays (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,\n"
    "  played_at INTEGER NOT NULL,\n"
    "  seconds INTEGER NOT NULL DEFAULT 0,\n"
    "  skipped INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE INDEX IF NOT EXISTS plays_track ON plays(track_id, played_at)",
    "CREATE INDEX IF NOT EXISTS plays_when ON plays(played_at)",
    "CREATE TABLE IF NOT EXISTS playlists (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  nome TEXT NOT NULL,\n"
    "  criada_em INTEGER NOT NULL,\n"
    "  nota TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS playlist_tracks (\n"
    "  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,\n"
    "  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,\n"
    "  posicao INTEGER NOT NULL,\n"
    "  PRIMARY KEY (playlist_id, track_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS playlist_ordem ON playlist_tracks(playlist_id, posicao)",
    "CREATE INDEX IF NOT EXISTS playlist_tracks_track ON playlist_tracks(track_id)",
    "CREATE TABLE IF NOT EXISTS operations (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  done_at INTEGER NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL,\n"
    "  undone_at INTEGER\n"
    ")",
};

// One statement for both new and known files, decided by the unique `node_id`. On a conflict the
// same numbered parameters overwrite the file facts and tags, while the columns left out of the
// SET list survive a rescan: `id`, `rating`, `play_count`, `last_played_at`, `tuning_cents` and
// `added_at`. Adding one of those to the list would wipe what listening and analysis have
// gathered.
constexpr std::string_view kUpsertTrack =
    "INSERT INTO tracks (\n"
    "  source_id, node_id, rel_path, parent_path, file_name, ext, size, modified,\n"
    "  title, artist, album, album_artist, genre, year, track_no, disc_no,\n"
    "  duration_ms, bitrate, sample_rate, channels, version_tag, speed_hint,\n"
    "  rating, play_count, added_at, seen_gen\n"
    ") VALUES (\n"
    "  ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,\n"
    "  ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,\n"
    "  ?17, ?18, ?19, ?20, ?21, ?22,\n"
    "  0, 0, unixepoch(), ?23\n"
    ")\n"
    "ON CONFLICT(node_id) DO UPDATE SET\n"
    "  source_id = ?1, rel_path = ?3, parent_path = ?4, file_name = ?5, ext = ?6,\n"
    "  size = ?7, modified = ?8, title = ?9, artist = ?10, album = ?11,\n"
    "  album_artist = ?12, genre = ?13, year = ?14, track_no = ?15, disc_no = ?16,\n"
    "  duration_ms = ?17, bitrate = ?18, sample_rate = ?19, channels = ?20,\n"
    "  version_tag = ?21, speed_hint = ?22, seen_gen = ?23";

// Returns a bare `std::unexpected`, which converts to `IndexResult<T>` for whatever `T` the caller
// returns. Checks made here, such as a range or a missing row, use the same error kind as messages
// from SQLite.
std::unexpected<IndexError> fail(std::string message) {
    return std::unexpected(IndexError::sqlite(std::move(message)));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    // Plain `char` may be signed, and bytes from 0x80 up would then compare as negative numbers;
    // the unsigned view makes the range tests hold.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        // Limits for the second byte only; some lead bytes narrow them. E0 80 80 would be an
        // overlong form and falls below 0xA0, ED A0 80 would be the surrogate U+D800 and lies
        // above 0x9F, and F4 90 80 80 would be U+110000 and lies above 0x8F.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            // Reached by a continuation byte with no lead, by C0 and C1, which could only begin
            // overlong forms, and by F5 to FF, which lie beyond Unicode.
            return false;
        }
        // Has to come before `p[1]` is read: a character cut off by the end of the text is
        // invalid, and its missing bytes are outside the view.
        if (end - p < len)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i < len; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        p += len;
    }
    return true;
}

// Only feeds error messages; `SQLITE_NULL` lands in the default branch.
const char* storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

// Prepares `sql` and binds `args` to ?1..?n in order.
template <class... Args>
IndexResult<Statement> prepare_bound(const IndexConnection& db, std::string_view sql,
                                     const Args&... args) {
    auto st = Statement::prepare(db.get(), sql);
    if (!st)
        return st;
    // Incremented before each bind because SQLite numbers parameters from 1. With no arguments the
    // fold below is empty and the counter goes unused, hence the attribute.
    [[maybe_unused]] int i = 0;
    // Starts out as success, so a statement without parameters passes the check. The fold runs
    // left to right and `&&` stops it at the first failed bind, whose error is then the one kept.
    IndexResult<void> bound;
    (void)((bound = st->bind(++i, args)) && ...);
    if (!bound)
        return std::unexpected(bound.error());
    return st;
}

// The statement is local and is finalised on return, so no lock or cursor of it outlives the call.
// Rows it yields are thrown away.
template <class... Args>
IndexResult<void> execute(const IndexConnection& db, std::string_view sql, const Args&... args) {
    auto st = prepare_bound(db, sql, args...);
    if (!st)
        return std::unexpected(st.error());
    return st->run();
}

// Steps once and requires a row.
IndexResult<void> step_to_row(Statement& st) {
    auto row = st.step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return fail("a consulta nao retornou nenhuma linha");
    return {};
}

// Reads column 0 of the first row and leaves further rows unread. NULL is refused by `col_i64`, so
// a query that can yield NULL has to wrap it in COALESCE, as `add_to_playlist` does.
template <class... Args>
IndexResult<std::int64_t> query_i64(const IndexConnection& db, std::string_view sql,
                                    const Args&... args) {
    auto st = prepare_bound(db, sql, args...);
    if (!st)
        return std::unexpected(st.error());
    if (auto r = step_to_row(*st); !r)
        return std::unexpected(r.error());
    return st->col_i64(0);
}

// Runs a statement and maps every row with `map`; the first failure fails the whole list.
template <class T, class Map, class... Args>
IndexResult<std::vector<T>> query_list(const IndexConnection& db, std::string_view sql, Map map,
                                       const Args&... args) {
    auto st = prepare_bound(db, sql, args...);
    if (!st)
        return std::unexpected(st.error());
    // `T` appears only in the return type and cannot be deduced, so callers name it. `map` is
    // handed the statement itself, standing on the current row.
    return collect_rows<T>(*st, map);
}

// Expects the name in column 0 and the count in column 1. Neither may be NULL, so a query that
// uses it has to filter out or replace NULL names.
IndexResult<NameCount> name_count_from_row(const Statement& row) {
    NameCount n;
    auto name = row.col_text(0);
    if (!name)
        return std::unexpected(name.error());
    auto count = row.col_i64(1);
    if (!count)
        return std::unexpected(count.error());
    n.name = std::move(*name);
    n.count = *count;
    return n;
}

// A decimal i64 with an optional leading sign, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    // `std::from_chars` takes a minus sign but no plus, so a plus is removed by hand. "+7" gives
    // 7, while "+" and "+-5" are refused here; without the second test, "+-5" would pass as -5.
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-')
            return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A stop before the end means trailing text, so "7x" is refused although 7 was read. Overflow
    // arrives through `ec`.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return v;
}

// Bad content gives an empty list, not an error, so one damaged cell cannot keep the sources from
// being listed. The list is all or nothing: ["a", 1] yields no entries at all, not just "a".
std::vector<std::string> parse_exclude(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value, which is not an array
    // and so takes the early return below.
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_array())
        return {};
    std::vector<std::string> out;
    out.reserve(json.size());
    for (const auto& item : json) {
        if (!item.is_string())
            return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

// ---- IndexError --------------------------------------------------------------------------------

std::string IndexError::display() const {
    if (const auto* e = std::get_if<Sqlite>(&value))
        return fmt::format("erro no indice: {}", e->message);
    // `std::get` throws when the variant holds another alternative, so a new error kind needs its
    // own branch before this line.
    const auto& e = std::get<NewerIndex>(value);
    return fmt::format("indice mais novo que este app (base {}, app entende {})", e.base, e.app);
}

// ---- IndexConnection ---------------------------------------------------------------------------

IndexConnection::~IndexConnection() {
    // sqlite3_close_v2 defers the close if a statement is still alive; none should be, since
    // every Statement is scoped to one call.
    if (db_)
        sqlite3_close_v2(db_);
}

// The old handle is closed first and the source is left null, so that only one destructor closes
// the handle that moved. Without the self-check, an object assigned to itself would close its own
// handle and then lose it.
IndexConnection& IndexConnection::operator=(IndexConnection&& other) noexcept {
    if (this != &other) {
        if (db_)
            sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

// ---- Statement ---------------------------------------------------------------------------------

IndexResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    // `sqlite3_prepare_v2` takes the length as an `int`; a longer text would turn into a wrong
    // length in the cast below. The length is passed because a view need not end in a NUL.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("texto do comando grande demais");
    sqlite3_stmt* stmt = nullptr;
    // The null last argument drops whatever follows the first statement in the text, which is why
    // `kSchema` holds one statement per entry.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite leaves `stmt` null on failure and finalising null does nothing, so the
        // connection's message is still there for the next line.
        sqlite3_finalize(stmt);
        return fail(sqlite3_errmsg(db));
    }
    // Text that is empty or only a comment prepares without error but yields no statement;
    // stepping it later would be misuse of the API.
    if (!stmt)
        return fail("comando vazio");
    return Statement(db, stmt);
}

// `stmt_` is null after a move. Finalising also ends a read that was not stepped to its end, as in
// `query_i64` or a lookup that takes a single row.
Statement::~Statement() {
    if (stmt_)
        sqlite3_finalize(stmt_);
}

// `db_` is only borrowed, so it is copied and may stay in the source; `stmt_` is owned and must be
// cleared there, or it would be finalised twice.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_)
            sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

// SQLite keeps one message per connection, the one for its latest call, so this must be asked
// right after the failure and before anything else runs on the connection.
IndexError Statement::error() const {
    return IndexError::sqlite(sqlite3_errmsg(db_));
}

// Parameter numbers start at 1, while the column numbers of the readers further down start at 0.
IndexResult<void> Statement::bind_null(int i) {
    if (sqlite3_bind_null(stmt_, i) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

IndexResult<void> Statement::bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// SQLite stores a NaN as NULL, so such a value reads back as absent.
IndexResult<void> Statement::bind(int i, double v) {
    if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

IndexResult<void> Statement::bind(int i, std::string_view v) {
    // A null data pointer would bind NULL; an empty text must stay an empty TEXT.
    const char* data = v.data() ? v.data() : "";
    // `SQLITE_TRANSIENT` makes SQLite copy the bytes during the call, so the view's owner may go
    // away before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// True means a row is ready for the column readers, false that the statement is finished. Anything
// else is an error, including a lock still held when the busy timeout has run out.
IndexResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(error());
}

IndexResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return {};
    }
}

namespace {

// Gives the position and the name that the query gave the column: column 1 of `list_artists` reads
// "1 (c)". The name is null when SQLite runs out of memory, and a null pointer cannot be formatted
// as text.
std::string column_label(sqlite3_stmt* stmt, int c) {
    const char* name = sqlite3_column_name(stmt, c);
    return name ? fmt::format("{} ({})", c, name) : fmt::format("{}", c);
}

// Asks for the column type again, which is reliable only while the value has not been converted.
// The readers keep to that by checking the type before fetching. A NULL count in `list_artists`
// would read "coluna 1 (c): esperado INTEGER, encontrado NULL".
std::unexpected<IndexError> wrong_type(sqlite3_stmt* stmt, int c, const char* wanted) {
    return fail(fmt::format("coluna {}: esperado {}, encontrado {}", column_label(stmt, c), wanted,
                            storage_class_name(sqlite3_column_type(stmt, c))));
}

std::unexpected<IndexError> out_of_range(sqlite3_stmt* stmt, int c, std::int64_t v) {
    return fail(fmt::format("coluna {}: valor {} fora do intervalo", column_label(stmt, c), v));
}

template <class T>
IndexResult<std::optional<T>> col_opt_unsigned(sqlite3_stmt* stmt, int c) {
    // The type is checked before the value is fetched, because SQLite would convert silently: the
    // text 'abc' would come out as 0.
    int type = sqlite3_column_type(stmt, c);
    if (type == SQLITE_NULL)
        return std::optional<T>{};
    if (type != SQLITE_INTEGER)
        return wrong_type(stmt, c, "INTEGER");
    std::int64_t v = sqlite3_column_int64(stmt, c);
    // SQLite integers are signed 64-bit whatever the field's width. For a `uint8_t`, 300 is
    // refused here instead of becoming 44, and -1 instead of becoming 255.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
        return out_of_range(stmt, c, v);
    return std::optional<T>{static_cast<T>(v)};
}

// Turns an optional reader into a mandatory one. An error already in `v` passes through unchanged,
// and a NULL becomes a type error that reports NULL as the type found.
template <class T>
IndexResult<T> required(IndexResult<std::optional<T>> v, sqlite3_stmt* stmt, int c,
                        const char* wanted) {
    if (!v)
        return std::unexpected(v.error());
    if (!*v)
        return wrong_type(stmt, c, wanted);
    // The first star opens the result, the second the optional inside it; both were checked above.
    return **v;
}

} // namespace

IndexResult<std::optional<std::int64_t>> Statement::col_opt_i64(int c) const {
    int type = sqlite3_column_type(stmt_, c);
    if (type == SQLITE_NULL)
        return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER)
        return wrong_type(stmt_, c, "INTEGER");
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, c)};
}

IndexResult<std::int64_t> Statement::col_i64(int c) const {
    return required(col_opt_i64(c), stmt_, c, "INTEGER");
}

IndexResult<std::optional<std::uint32_t>> Statement::col_opt_u32(int c) const {
    return col_opt_unsigned<std::uint32_t>(stmt_, c);
}

IndexResult<std::uint32_t> Statement::col_u32(int c) const {
    return required(col_opt_u32(c), stmt_, c, "INTEGER");
}

IndexResult<std::uint8_t> Statement::col_u8(int c) const {
    return required(col_opt_unsigned<std::uint8_t>(stmt_, c), stmt_, c, "INTEGER");
}

// Also takes an INTEGER, since a whole number is a valid real; beyond 2^53 the conversion may
// round. TEXT and BLOB are refused.
IndexResult<std::optional<double>> Statement::col_opt_f64(int c) const {
    switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_NULL:
        return std::optional<double>{};
    case SQLITE_FLOAT:
        return std::optional<double>{sqlite3_column_double(stmt_, c)};
    case SQLITE_INTEGER:
        return std::optional<double>{static_cast<double>(sqlite3_column_int64(stmt_, c))};
    default:
        return wrong_type(stmt_, c, "REAL");
    }
}

IndexResult<std::optional<std::string>> Statement::col_opt_text(int c) const {
    int type = sqlite3_column_type(stmt_, c);
    if (type == SQLITE_NULL)
        return std::optional<std::string>{};
    if (type != SQLITE_TEXT)
        return wrong_type(stmt_, c, "TEXT");
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form. The
    // pointer belongs to the statement and goes stale at the next step, which is why a copy is
    // returned. Using the count instead of searching for a NUL keeps text with a NUL inside whole.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
    std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)));
    // SQLite does not check that TEXT holds valid UTF-8, so the promise is enforced here on
    // reading.
    if (!valid_utf8(text))
        return fail(fmt::format("coluna {}: texto nao e UTF-8 valido", column_label(stmt_, c)));
    return std::optional<std::string>{std::string(text)};
}

IndexResult<std::string> Statement::col_text(int c) const {
    return required(col_opt_text(c), stmt_, c, "TEXT");
}

// ---- Records -----------------------------------------------------------------------------------

IndexResult<Track> track_from_row(const Statement& r) {
    // The numbers 0 to 20 below are a contract with the order of `TRACK_COLUMNS`, which both
    // `track_by_id` and `tracks_of_playlist` select. Swapping two columns of the same type there
    // would raise no error and just fill the wrong fields.
    Track t;
    IndexError err;
    // Reads column `c` into `field`, remembering the first failure.
    auto get = [&](auto& field, auto result) {
        if (!result) {
            err = result.error();
            return false;
        }
        field = std::move(*result);
        return true;
    };
    // `&&` evaluates a column read only when the ones before it succeeded, so reading stops at the
    // first bad column and `err` describes that one.
    bool ok = get(t.id, r.col_i64(0)) && get(t.source_id, r.col_i64(1)) &&
              get(t.node_id, r.col_text(2)) && get(t.rel_path, r.col_text(3)) &&
              get(t.file_name, r.col_text(4)) && get(t.ext, r.col_text(5)) &&
              get(t.title, r.col_opt_text(6)) && get(t.artist, r.col_opt_text(7)) &&
              get(t.album, r.col_opt_text(8)) && get(t.genre, r.col_opt_text(9)) &&
              get(t.year, r.col_opt_u32(10)) && get(t.track_no, r.col_opt_u32(11)) &&
              get(t.disc_no, r.col_opt_u32(12)) && get(t.duration_ms, r.col_opt_i64(13)) &&
              get(t.bitrate, r.col_opt_u32(14)) && get(t.version_tag, r.col_opt_text(15)) &&
              get(t.tuning_cents, r.col_opt_f64(16)) && get(t.rating, r.col_u8(17)) &&
              get(t.play_count, r.col_u32(18)) && get(t.last_played_at, r.col_opt_i64(19)) &&
              get(t.added_at, r.col_i64(20));
    if (!ok)
        return std::unexpected(std::move(err));
    return t;
}

IndexResult<Source> source_from_row(const Statement& r) {
    // Columns follow the SELECT in `list_sources`. The record is filled only after every column
    // has been read.
    Source s;
    auto id = r.col_i64(0);
    if (!id)
        return std::unexpected(id.error());
    auto node = r.col_text(1);
    if (!node)
        return std::unexpected(node.error());
    auto name = r.col_text(2);
    if (!name)
        return std::unexpected(name.error());
    auto exclude = r.col_text(3);
    if (!exclude)
        return std::unexpected(exclude.error());
    auto min = r.col_opt_u32(4);
    if (!min)
        return std::unexpected(min.error());
    s.id = *id;
    s.node_id = std::move(*node);
    s.name = std::move(*name);
    s.exclude = parse_exclude(*exclude);
    s.min_duration = *min;
    return s;
}

// ---- Opening -----------------------------------------------------------------------------------

IndexResult<IndexConnection> open_index(const std::filesystem::path& path) {
    // Binding to a `std::string` works only where paths are stored as narrow characters, as on
    // POSIX systems.
    const std::string& text = path.native();
    // `c_str()` below ends at the first NUL, so a path holding one would open a different, shorter
    // name.
    if (text.find('\0') != std::string::npos || !valid_utf8(text))
        return fail(fmt::format("caminho do indice nao e texto valido: {}", path.string()));

    sqlite3* raw = nullptr;
    // `SQLITE_OPEN_URI` makes a path that begins with "file:" be read as a URI.
    // `SQLITE_OPEN_NOMUTEX` leaves out the connection's own lock, so two threads must not use one
    // connection at the same time.
    int rc = sqlite3_open_v2(text.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    IndexConnection db(raw); // owns the handle even when the open failed
    if (rc != SQLITE_OK) {
        // `raw` is null when SQLite could not even allocate the connection; then only the result
        // code can be turned into a message.
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return fail(fmt::format("{}: {}", message, text));
    }
    sqlite3_extended_result_codes(raw, 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(raw, 5000);

    // SQLite falls back to a read-only connection when the file may not be written. Its first
    // read would then make a -shm and a -wal that it can never remove (and that keep every later
    // open failing once the mode is fixed), so refuse before reading anything.
    if (sqlite3_db_readonly(raw, "main") == 1)
        return fail(fmt::format("sem permissao para gravar o indice: {}", text));

    // Until the version is known to be ours, closing must not checkpoint a WAL that another
    // program left behind: that would rewrite a file this program may not understand. Without a
    // WAL beforehand the close may tidy up: what a read creates holds no frame to copy.
    std::error_code ec;
    // Has to be found out before the first read, which may itself create a `-wal` file. If the
    // check fails, the file counts as present, which picks the careful path.
    const bool wal_before = std::filesystem::exists(text + "-wal", ec) || ec;
    if (wal_before)
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // The version is read before any pragma, so a file written by a newer program is refused
    // before journal_mode (which rewrites the header) can touch it. A read that fails (a file
    // that is not a database, another program holding it locked past the timeout) fails the
    // open: counting it as version 0 would build the schema into whatever the file is.
    auto version = query_i64(db, "PRAGMA user_version");
    // This return and the next close `db` with the no-checkpoint setting still on, so a WAL that
    // was there beforehand is left as it was.
    if (!version)
        return std::unexpected(version.error());
    // A fresh file reads as 0 and an older one as a smaller number; both go on and gain what they
    // lack.
    if (*version > SCHEMA_VERSION)
        return std::unexpected(IndexError::newer(*version));
    if (wal_before)
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);

    // The journal mode is recorded in the file, but the other two settings belong to the
    // connection and must be set on every open. Without `foreign_keys`, the ON DELETE CASCADE
    // clauses would do nothing and deletes would leave orphaned rows.
    for (std::string_view pragma :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (auto r = execute(db, pragma); !r)
            return std::unexpected(r.error());
    }
    // Order matters, since an index needs its table to exist. The version is written only after
    // the last entry, so an open that breaks off halfway is completed by the next one.
    for (std::string_view statement : kSchema) {
        if (auto r = execute(db, statement); !r)
            return std::unexpected(r.error());
    }
    // An index already at this version needs no write to open: on a full disk it still opens
    // for reading, and only the commands that write answer the disk's error.
    if (*version != SCHEMA_VERSION) {
        if (auto r = execute(db, "PRAGMA user_version = 2"); !r)
            return std::unexpected(r.error());
    }
    return db;
}

// ---- Sources -----------------------------------------------------------------------------------

IndexResult<std::int64_t> add_source(const IndexConnection& db, std::string_view node_id,
                                     std::string_view name) {
    // Adding a known node only renames it; its id, exclusions, minimum duration and creation time
    // stay.
    auto r = execute(db,
                     "INSERT INTO sources (node_id, name, exclude_json, created_at)\n"
                     "VALUES (?1, ?2, '[]', unixepoch())\n"
                     "ON CONFLICT(node_id) DO UPDATE SET name = ?2",
                     node_id, name);
    if (!r)
        return std::unexpected(r.error());
    // The id is looked up because the last insert id would be that of some earlier insert when the
    // statement above took the update path.
    return query_i64(db, "SELECT id FROM sources WHERE node_id = ?1", node_id);
}

IndexResult<void> remove_source(const IndexConnection& db, std::int64_t id) {
    // Cascades to the source's tracks, and from them to their plays and playlist entries. An
    // unknown id changes nothing and still succeeds.
    return execute(db, "DELETE FROM sources WHERE id = ?1", id);
}

IndexResult<std::vector<Source>> list_sources(const IndexConnection& db) {
    return query_list<Source>(
        db, "SELECT id, node_id, name, exclude_json, min_duration FROM sources ORDER BY id",
        source_from_row);
}

// ---- Tracks ------------------------------------------------------------------------------------

IndexResult<std::int64_t> upsert_track(const IndexConnection& db, const ScannedTrack& t,
                                       std::int64_t generation) {
    // The arguments are bound by position to ?1 to ?23 of `kUpsertTrack`, with the generation
    // last. SQLite would store two swapped values of like type without complaint, so a new column
    // must be added at the same place in both.
    auto r = execute(db, kUpsertTrack, t.source_id, t.node_id, t.rel_path, t.parent_path,
                     t.file_name, t.ext, t.size, t.modified, t.title, t.artist, t.album,
                     t.album_artist, t.genre, t.year, t.track_no, t.disc_no, t.duration_ms,
                     t.bitrate, t.sample_rate, t.channels, t.version_tag, t.speed_hint, generation);
    if (!r)
        return std::unexpected(r.error());
    // An update does not report the row id, so it is read back by the node id.
    return query_i64(db, "SELECT id FROM tracks WHERE node_id = ?1", t.node_id);
}

IndexResult<std::optional<TrackStamp>> track_stamp(const IndexConnection& db,
                                                   std::string_view node_id) {
    auto st = prepare_bound(db, "SELECT size, modified FROM tracks WHERE node_id = ?1", node_id);
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    // An unknown file is an empty optional, not an error. It differs from a known file without a
    // modification time, which gives a stamp whose `modified` is empty.
    if (!*row)
        return std::optional<TrackStamp>{};
    auto size = st->col_i64(0);
    if (!size)
        return std::unexpected(size.error());
    auto modified = st->col_opt_i64(1);
    if (!modified)
        return std::unexpected(modified.error());
    return std::optional<TrackStamp>{TrackStamp{*size, *modified}};
}

IndexResult<void> mark_seen(const IndexConnection& db, std::string_view node_id,
                            std::int64_t generation) {
    // Spares an unchanged file from pruning without rewriting its tags. A `node_id` that is not in
    // the index changes nothing and still reports success.
    return execute(db, "UPDATE tracks SET seen_gen = ?2 WHERE node_id = ?1", node_id, generation);
}

IndexResult<std::optional<Track>> track_by_id(const IndexConnection& db, std::int64_t id) {
    // Only the fixed column list is pasted into the text; the id is bound. Both queries that use
    // `TRACK_COLUMNS` call the table `t`. The temporary text may go after this line, as SQLite
    // keeps its own copy.
    auto st = prepare_bound(
        db, fmt::format("SELECT {} FROM tracks t WHERE t.id = ?1", TRACK_COLUMNS), id);
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<Track>{};
    auto track = track_from_row(*st);
    if (!track)
        return std::unexpected(track.error());
    return std::optional<Track>{std::move(*track)};
}

IndexResult<void> set_track_tuning(const IndexConnection& db, std::int64_t id,
                                   std::optional<double> cents) {
    // `kUpsertTrack` never writes this column, so the value outlives later scans.
    return execute(db, "UPDATE tracks SET tuning_cents = ?2 WHERE id = ?1", id, cents);
}

IndexResult<void> record_play(const IndexConnection& db, std::int64_t id, std::uint32_t seconds,
                              bool skipped) {
    // A skipped play counts too, and `skipped` is only noted in the `plays` row. For an unknown id
    // this update matches nothing, and the insert that follows then fails on its foreign key, so
    // the caller does get an error.
    auto r = execute(db,
                     "UPDATE tracks SET play_count = play_count + 1, last_played_at = unixepoch()\n"
                     "WHERE id = ?1",
                     id);
    if (!r)
        return r;
    return execute(db,
                   "INSERT INTO plays (track_id, played_at, seconds, skipped)\n"
                   "VALUES (?1, unixepoch(), ?2, ?3)",
                   id, seconds, skipped);
}

IndexResult<std::int64_t> next_generation(const IndexConnection& db) {
    // `value` is a TEXT column, hence the casts both ways: no row gives '1', and '41' becomes 41,
    // then 42, then '42'. Text that is not a number casts to 0, so counting starts again at '1'.
    auto r = execute(
        db, "INSERT INTO meta (key, value) VALUES ('generation', '1')\n"
            "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
    if (!r)
        return std::unexpected(r.error());
    auto st = prepare_bound(db, "SELECT value FROM meta WHERE key = 'generation'");
    if (!st)
        return std::unexpected(st.error());
    if (auto row = step_to_row(*st); !row)
        return std::unexpected(row.error());
    // Read as text and parsed afterwards, because `col_i64` refuses a TEXT value even when it
    // holds digits.
    auto text = st->col_text(0);
    if (!text)
        return std::unexpected(text.error());
    return parse_i64(*text).value_or(1);
}

IndexResult<std::int64_t> prune_unseen(const IndexConnection& db, std::int64_t source_id,
                                       std::int64_t generation) {
    // With generation 7, rows stamped 7 stay and those stamped 6 or less go. Run it only after the
    // whole source has been walked: after a partial walk, files not reached yet still carry an old
    // number and would lose their ratings and plays.
    auto r = execute(db, "DELETE FROM tracks WHERE source_id = ?1 AND seen_gen < ?2", source_id,
                     generation);
    if (!r)
        return std::unexpected(r.error());
    // Counts the tracks deleted, not the plays and playlist entries that went with them by
    // cascade. Another write on this connection would replace the number, so it is read at once.
    return static_cast<std::int64_t>(sqlite3_changes64(db.get()));
}

IndexResult<std::optional<std::int64_t>> track_id_by_node(const IndexConnection& db,
                                                          std::string_view node_id) {
    // Does not use `query_i64`, which treats a missing row as an error; here it means that the
    // node is not indexed.
    auto st = prepare_bound(db, "SELECT id FROM tracks WHERE node_id = ?1", node_id);
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::int64_t>{};
    auto id = st->col_i64(0);
    if (!id)
        return std::unexpected(id.error());
    return std::optional<std::int64_t>{*id};
}

IndexResult<void> move_track(const IndexConnection& db, std::int64_t id, std::string_view node_id,
                             std::string_view rel_path, std::string_view parent_path) {
    // Keeps the row and its id, so rating, plays and playlist entries follow the file. Size -1
    // matches no real file, so the stamp from `track_stamp` differs from the one on disk and the
    // file looks changed. The update fails if another row already has the new `node_id`.
    return execute(db,
                   "UPDATE tracks SET node_id = ?2, rel_path = ?3, parent_path = ?4, size = -1,\n"
                   "modified = NULL WHERE id = ?1",
                   id, node_id, rel_path, parent_path);
}

IndexResult<void> delete_track(const IndexConnection& db, std::int64_t id) {
    // The track's plays and playlist entries go with it by cascade.
    return execute(db, "DELETE FROM tracks WHERE id = ?1", id);
}

// ---- Library lists -----------------------------------------------------------------------------

IndexResult<std::vector<NameCount>> list_folders(const IndexConnection& db,
                                                 std::int64_t source_id) {
    // Counts the tracks directly in each folder; those in subfolders are listed under their own
    // path. Grouping is exact while sorting ignores ASCII case, so "Rock" and "rock" are two
    // entries that sort together.
    return query_list<NameCount>(db,
                                 "SELECT parent_path, COUNT(*) FROM tracks WHERE source_id = ?1\n"
                                 "GROUP BY parent_path ORDER BY parent_path COLLATE NOCASE",
                                 name_count_from_row, source_id);
}

IndexResult<std::vector<NameCount>> list_artists(const IndexConnection& db, std::uint32_t n) {
    // "Foo" and "FOO" form one group, shown in the spelling of one of its rows; NOCASE folds only
    // ASCII letters. Largest groups come first and ties go by name. The NULL filter is required,
    // since `name_count_from_row` refuses a NULL name.
    return query_list<NameCount>(
        db,
        "SELECT artist, COUNT(*) c FROM tracks\n"
        "WHERE artist IS NOT NULL AND TRIM(artist) <> ''\n"
        "GROUP BY artist COLLATE NOCASE ORDER BY c DESC, artist COLLATE NOCASE\n"
        "LIMIT ?1",
        name_count_from_row, n);
}

IndexResult<std::vector<AlbumCount>> list_albums(const IndexConnection& db, std::uint32_t n) {
    auto map = [](const Statement& r) -> IndexResult<AlbumCount> {
        auto album = r.col_text(0);
        if (!album)
            return std::unexpected(album.error());
        auto artist = r.col_text(1);
        if (!artist)
            return std::unexpected(artist.error());
        auto count = r.col_i64(2);
        if (!count)
            return std::unexpected(count.error());
        return AlbumCount{std::move(*album), std::move(*artist), *count};
    };
    // Groups by album title alone, so albums of the same title by artists "A" and "B" make one
    // entry showing "A". MIN skips NULL artists and yields NULL only when all are; COALESCE then
    // gives the empty text, which `col_text` accepts.
    return query_list<AlbumCount>(
        db,
        "SELECT album, COALESCE(MIN(artist), ''), COUNT(*) c FROM tracks\n"
        "WHERE album IS NOT NULL AND TRIM(album) <> ''\n"
        "GROUP BY album COLLATE NOCASE ORDER BY c DESC, album COLLATE NOCASE\n"
        "LIMIT ?1",
        map, n);
}

// ---- Playlists ---------------------------------------------------------------------------------

IndexResult<std::int64_t> create_playlist(const IndexConnection& db, std::string_view nome) {
    // Names need not be unique: the same name twice makes two playlists.
    auto r = execute(db, "INSERT INTO playlists (nome, criada_em) VALUES (?1, unixepoch())", nome);
    if (!r)
        return std::unexpected(r.error());
    // Reliable because the statement above is a plain insert with no conflict clause, and nothing
    // else runs on the connection in between.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.get()));
}

IndexResult<void> rename_playlist(const IndexConnection& db, std::int64_t id,
                                  std::string_view nome) {
    return execute(db, "UPDATE playlists SET nome = ?2 WHERE id = ?1", id, nome);
}

IndexResult<void> delete_playlist(const IndexConnection& db, std::int64_t id) {
    // Only the entries in `playlist_tracks` cascade; the tracks themselves stay.
    return execute(db, "DELETE FROM playlists WHERE id = ?1", id);
}

IndexResult<std::vector<PlaylistRow>> list_playlists(const IndexConnection& db) {
    auto map = [](const Statement& r) -> IndexResult<PlaylistRow> {
        auto id = r.col_i64(0);
        if (!id)
            return std::unexpected(id.error());
        auto nome = r.col_text(1);
        if (!nome)
            return std::unexpected(nome.error());
        auto criada = r.col_i64(2);
        if (!criada)
            return std::unexpected(criada.error());
        auto count = r.col_i64(3);
        if (!count)
            return std::unexpected(count.error());
        return PlaylistRow{*id, std::move(*nome), *criada, *count};
    };
    // The count is a subquery so that an empty playlist is listed with 0; an inner join to the
    // entries would drop it.
    return query_list<PlaylistRow>(
        db,
        "SELECT p.id, p.nome, p.criada_em,\n"
        "(SELECT COUNT(*) FROM playlist_tracks t WHERE t.playlist_id = p.id)\n"
        "FROM playlists p ORDER BY p.nome COLLATE NOCASE",
        map);
}

IndexResult<std::vector<Track>> tracks_of_playlist(const IndexConnection& db, std::int64_t id) {
    // `posicao` gives only the order. Removed entries leave gaps, so the numbers are not list
    // indexes.
    return query_list<Track>(db,
                             fmt::format("SELECT {} FROM tracks t\n"
                                         "JOIN playlist_tracks pt ON pt.track_id = t.id\n"
                                         "WHERE pt.playlist_id = ?1 ORDER BY pt.posicao",
                                         TRACK_COLUMNS),
                             track_from_row, id);
}

IndexResult<void> add_to_playlist(const IndexConnection& db, std::int64_t id,
                                  const std::vector<std::int64_t>& track_ids) {
    for (std::int64_t track_id : track_ids) {
        // Asked again for each track, because an ignored duplicate uses up no position. An empty
        // playlist has MAX NULL, which becomes -1 and then 0; positions 0, 1 and 4 give 5.
        auto position = query_i64(
            db, "SELECT COALESCE(MAX(posicao), -1) + 1 FROM playlist_tracks WHERE playlist_id = ?1",
            id);
        if (!position)
            return std::unexpected(position.error());
        // A track already in the list keeps its old place: adding 10, 11, 10 to an empty playlist
        // stores 10 at 0 and 11 at 1. DO NOTHING does not cover foreign keys, so an unknown track
        // or playlist still fails and ends the loop.
        auto r = execute(db,
                         "INSERT INTO playlist_tracks (playlist_id, track_id, posicao)\n"
                         "VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                         id, track_id, *position);
        if (!r)
            return r;
    }
    return {};
}

IndexResult<void> remove_from_playlist(const IndexConnection& db, std::int64_t id,
                                       std::int64_t track_id) {
    // The other entries keep their positions. A pair that is not in the list counts as success.
    return execute(db, "DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2", id,
                   track_id);
}

} // namespace vellamor
