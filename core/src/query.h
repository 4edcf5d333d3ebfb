// The library query: a list of conditions, one sort key with a direction and optional paging,
// turned into one SELECT over `tracks t` with bare "?" parameters (LIMIT and OFFSET are written
// into the text, so every page is its own statement). The caller holds the index connection's
// mutex for the whole call; nothing here keeps state.
#pragma once

#include "index.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellamor {

// The longest search text a Text condition uses, in characters; the rest is dropped.
inline constexpr std::size_t kSearchTextChars = 1000;

// One condition; the index of `value` is the kind's tag (0 Source .. 14 Text).
struct FilterKind {
    struct Source {
        std::int64_t id = 0;
    };
    // Every track below the folder (a path relative to a source root), in any source; names
    // compare byte for byte, letter case included, as they do on disk.
    struct Folder {
        std::string path;
    };
    // The tracks directly in the folder.
    struct ParentFolder {
        std::string path;
    };
    struct Artist {
        std::string name;
    };
    struct Album {
        std::string name;
    };
    struct Genre {
        std::string name;
    };
    struct Extension {
        std::string ext;
    };
    struct Year {
        std::optional<std::uint32_t> min;
        std::optional<std::uint32_t> max;
    };
    struct Duration { // seconds
        std::optional<std::uint32_t> min;
        std::optional<std::uint32_t> max;
    };
    struct MinRating {
        std::uint8_t rating = 0;
    };
    struct HasVersion {};
    struct Tuned {};
    struct Incomplete {};
    struct NeverPlayed {};
    // Title, artist, album or file name containing the text (ASCII letters without case). Only
    // the text before its first NUL counts, and of that its first kSearchTextChars characters.
    struct Text {
        std::string text;
    };

    using Value =
        std::variant<Source, Folder, ParentFolder, Artist, Album, Genre, Extension, Year, Duration,
                     MinRating, HasVersion, Tuned, Incomplete, NeverPlayed, Text>;
    Value value;

    FilterKind() = default;
    template <class T>
    requires std::is_constructible_v<Value, T&&> FilterKind(T&& v) : value(std::forward<T>(v)) {}

    std::size_t tag() const { return value.index(); }
};

struct TrackFilter {
    FilterKind kind;
    bool negate = false; // the condition wrapped in NOT
};

// Codes 0..8 in this order.
enum class SortKey : std::uint8_t {
    Title,
    Artist,
    Album,
    Duration,
    AddedAt,
    LastPlayed,
    PlayCount,
    Rating,
    Path,
};

struct TrackQuery {
    std::vector<TrackFilter> filters; // joined with AND, in this order
    SortKey sort = SortKey::Title;
    bool descending = false; // direction of the sort key's first column only
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset; // only written when `limit` is present
};

// One value per "?" of the statement, in order of appearance.
using SqlValue = std::variant<std::int64_t, std::string>;

struct TrackSql {
    std::string sql;
    std::vector<SqlValue> params;
};

// The statement for `query` with `select` as its select list. A select list beginning with
// "COUNT" gets no ORDER BY, LIMIT or OFFSET. Pure; never fails.
TrackSql build_track_sql(const TrackQuery& query, std::string_view select);

// The number of tracks matching the filters (sort and paging play no part).
IndexResult<std::int64_t> count_tracks(const IndexConnection& db, const TrackQuery& query);
// The matching tracks in the query's order and page; the first failure drops every row.
IndexResult<std::vector<Track>> query_tracks(const IndexConnection& db, const TrackQuery& query);

// The up to n most recently played tracks, newest first.
IndexResult<std::vector<Track>> recent_tracks(const IndexConnection& db, std::uint32_t n);

// `text` without every leading and trailing "/" (a view of the input).
std::string_view trim_slashes(std::string_view text);
// `text` made literal for a LIKE pattern escaped by "\": "\" -> "\\", "%" -> "\%", "_" -> "\_".
std::string escape_like(std::string_view text);

} // namespace vellamor
