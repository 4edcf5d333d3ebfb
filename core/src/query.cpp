#include "query.h"
#include "overload.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellamor {

namespace {

struct Clause {
    std::string text;
    std::vector<SqlValue> params;
};

// The year and duration ranges: "IS NOT NULL", then each present bound.
Clause range_clause(std::string_view column, std::optional<std::int64_t> min,
                    std::optional<std::int64_t> max) {
    Clause c{fmt::format("{} IS NOT NULL", column), {}};
    if (min) {
        c.text += fmt::format(" AND {} >= ?", column);
        c.params.emplace_back(*min);
    }
    if (max) {
        c.text += fmt::format(" AND {} <= ?", column);
        c.params.emplace_back(*max);
    }
    return c;
}

std::optional<std::int64_t> widen(std::optional<std::uint32_t> v, std::int64_t scale = 1) {
    if (!v)
        return std::nullopt;
    return static_cast<std::int64_t>(*v) * scale;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The part of a search text that is searched for: up to its first NUL (the pattern would end
// there anyway, and what is left of it would then anchor the match at the end of the value),
// then its first kSearchTextChars characters, which keeps the pattern far below the database's
// limit on pattern length (50,000 bytes) even when every character is escaped.
std::string_view search_text(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character begins at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == kSearchTextChars)
            return text.substr(0, i);
    }
    return text;
}

Clause clause_of(const FilterKind& kind) {
    using K = FilterKind;
    return std::visit(
        Overload{
            [](const K::Source& f) {
                return Clause{"t.source_id = ?", {f.id}};
            },
            [](const K::Folder& f) {
                std::string_view path = trim_slashes(f.path);
                if (path.empty())
                    return Clause{"1 = 1", {}};
                // An exact, case-sensitive prefix test on the path with its trailing "/", as a
                // range of the column's binary order: every text that begins with "p/" lies
                // in ["p/", "p0"), since "0" is the character after "/". Nothing in the path is
                // a wildcard, and the column's index can serve the range.
                std::string from = std::string(path) + "/";
                std::string to = std::string(path) + "0";
                return Clause{"t.rel_path >= ? AND t.rel_path < ?",
                              {std::move(from), std::move(to)}};
            },
            [](const K::ParentFolder& f) {
                return Clause{"t.parent_path = ?", {std::string(trim_slashes(f.path))}};
            },
            [](const K::Artist& f) {
                return Clause{"t.artist = ? COLLATE NOCASE", {f.name}};
            },
            [](const K::Album& f) {
                return Clause{"t.album = ? COLLATE NOCASE", {f.name}};
            },
            [](const K::Genre& f) {
                return Clause{"t.genre = ? COLLATE NOCASE", {f.name}};
            },
            [](const K::Extension& f) {
                return Clause{"t.ext = ?", {ascii_lower(f.ext)}};
            },
            [](const K::Year& f) { return range_clause("t.year", widen(f.min), widen(f.max)); },
            [](const K::Duration& f) {
                return range_clause("t.duration_ms", widen(f.min, 1000), widen(f.max, 1000));
            },
            [](const K::MinRating& f) {
                return Clause{"t.rating >= ?", {std::int64_t{f.rating}}};
            },
            [](const K::HasVersion&) {
                return Clause{"t.version_tag IS NOT NULL AND t.version_tag <> ''", {}};
            },
            [](const K::Tuned&) {
                return Clause{"t.tuning_cents IS NOT NULL", {}};
            },
            [](const K::Incomplete&) {
                return Clause{"t.title IS NULL OR t.title = '' OR t.artist IS NULL OR "
                              "t.artist = '' OR t.album IS NULL OR t.album = ''",
                              {}};
            },
            [](const K::NeverPlayed&) {
                return Clause{"t.play_count = 0", {}};
            },
            [](const K::Text& f) {
                std::string pattern = "%" + escape_like(search_text(f.text)) + "%";
                return Clause{"t.title LIKE ? ESCAPE '\\' OR t.artist LIKE ? ESCAPE '\\' OR "
                              "t.album LIKE ? ESCAPE '\\' OR t.file_name LIKE ? ESCAPE '\\'",
                              {pattern, pattern, pattern, pattern}};
            },
        },
        kind.value);
}

std::string order_by(SortKey key, bool descending) {
    const char* dir = descending ? "DESC" : "ASC";
    switch (key) {
    case SortKey::Title:
        return fmt::format("t.title COLLATE NOCASE {}", dir);
    case SortKey::Artist:
        return fmt::format("t.artist COLLATE NOCASE {}, t.album COLLATE NOCASE, t.track_no", dir);
    case SortKey::Album:
        return fmt::format("t.album COLLATE NOCASE {}, t.disc_no, t.track_no", dir);
    case SortKey::Duration:
        return fmt::format("t.duration_ms {}", dir);
    case SortKey::AddedAt:
        return fmt::format("t.added_at {}", dir);
    case SortKey::LastPlayed:
        return fmt::format("t.last_played_at IS NULL, t.last_played_at {}", dir);
    case SortKey::PlayCount:
        return fmt::format("t.play_count {}", dir);
    case SortKey::Rating:
        return fmt::format("t.rating {}", dir);
    case SortKey::Path:
        break;
    }
    return fmt::format("t.rel_path COLLATE NOCASE {}", dir);
}

IndexResult<Statement> prepare_query(const IndexConnection& db, const TrackSql& built) {
    auto st = Statement::prepare(db.get(), built.sql);
    if (!st)
        return st;
    int i = 0;
    for (const SqlValue& v : built.params) {
        ++i;
        auto bound = std::visit([&](const auto& x) { return st->bind(i, x); }, v);
        if (!bound)
            return std::unexpected(bound.error());
    }
    return st;
}

} // namespace

std::string_view trim_slashes(std::string_view text) {
    std::size_t begin = text.find_first_not_of('/');
    if (begin == std::string_view::npos)
        return text.substr(text.size());
    std::size_t end = text.find_last_not_of('/');
    return text.substr(begin, end - begin + 1);
}

std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The three passes of "\", "%", "_" in turn give the same result as one pass, since each
    // pass only adds backslashes, which the later passes leave alone.
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_')
            out += '\\';
        out += c;
    }
    return out;
}

TrackSql build_track_sql(const TrackQuery& query, std::string_view select) {
    TrackSql out;
    out.sql = fmt::format("SELECT {} FROM tracks t", select);
    bool first = true;
    for (const TrackFilter& filter : query.filters) {
        Clause c = clause_of(filter.kind);
        out.sql += first ? " WHERE " : " AND ";
        first = false;
        out.sql += filter.negate ? "NOT (" : "(";
        out.sql += c.text;
        out.sql += ')';
        for (SqlValue& v : c.params)
            out.params.push_back(std::move(v));
    }
    if (select.starts_with("COUNT"))
        return out;
    out.sql += " ORDER BY ";
    out.sql += order_by(query.sort, query.descending);
    if (query.limit) {
        out.sql += fmt::format(" LIMIT {}", *query.limit);
        if (query.offset)
            out.sql += fmt::format(" OFFSET {}", *query.offset);
    }
    return out;
}

IndexResult<std::int64_t> count_tracks(const IndexConnection& db, const TrackQuery& query) {
    auto st = prepare_query(db, build_track_sql(query, "COUNT(*)"));
    if (!st)
        return std::unexpected(st.error());
    auto row = st->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(IndexError::sqlite("a consulta nao retornou nenhuma linha"));
    return st->col_i64(0);
}

IndexResult<std::vector<Track>> query_tracks(const IndexConnection& db, const TrackQuery& query) {
    auto st = prepare_query(db, build_track_sql(query, TRACK_COLUMNS));
    if (!st)
        return std::unexpected(st.error());
    const std::size_t expected = query.limit ? std::min<std::uint32_t>(*query.limit, 1000) : 0;
    return collect_rows<Track>(*st, track_from_row, expected);
}

IndexResult<std::vector<Track>> recent_tracks(const IndexConnection& db, std::uint32_t n) {
    TrackQuery query;
    query.sort = SortKey::LastPlayed;
    query.descending = true;
    query.limit = n;
    query.offset = 0;
    auto tracks = query_tracks(db, query);
    if (!tracks)
        return tracks;
    std::erase_if(*tracks, [](const Track& t) { return !t.last_played_at; });
    return tracks;
}

} // namespace vellamor
