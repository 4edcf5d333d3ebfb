#include "filename.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace vellamor {
namespace {

// Stamps and noise that download sites and video rips leave in file names, sought in this order.
// The first two are the domain one download site writes into every file it serves, once with the
// underscore it joins it with and once bare.
constexpr std::array<std::string_view, 19> kNoise = {
    "_spotidownloader.com",
    "spotidownloader.com",
    "(youtube)",
    "(official video)",
    "(official music video)",
    "(official audio)",
    "(official lyric video)",
    "(official)",
    "[official]",
    "(lyrics)",
    "(lyric video)",
    "(letra)",
    "(audio)",
    "(hq)",
    "(hd)",
    "(4k)",
    "(full album)",
    "(visualizer)",
    "(mv)",
};

// Texts that are a version label by themselves (compared after lower-casing).
// clang-format off
constexpr std::array<std::string_view, 39> kVersionLabels = {
    "super slowed", "slowed & reverb", "slowed and reverb", "slowed + reverb", "slowed", "slow",
    "sped up", "speed up", "spedup", "nightcore", "montagem", "remix", "rmx", "edit", "edits",
    "flip", "bootleg", "mashup", "vip", "instrumental", "acapella", "acoustic", "acustico",
    "live", "ao vivo", "demo", "cover", "extended", "extended version", "radio edit",
    "single version", "album version", "original mix", "club mix", "choice mix", "reverb",
    "reprise", "remaster", "remastered",
};
// clang-format on

// A short text (at most kMaxLabelWords words) holding one of these is a label too.
constexpr std::array<std::string_view, 11> kLabelWords = {
    "remaster",  "remix",   "slowed",       "sped up", "nightcore", "live at",
    "live from", "live in", "instrumental", "edit by", "mix by",
};
constexpr std::size_t kMaxLabelWords = 4;

struct SpeedWord {
    std::string_view word;
    SpeedHint hint;
};
constexpr std::array<SpeedWord, 5> kSpeedWords = {{
    {"slow", SpeedHint::Slowed},
    {"sped up", SpeedHint::SpedUp},
    {"speed up", SpeedHint::SpedUp},
    {"spedup", SpeedHint::SpedUp},
    {"nightcore", SpeedHint::SpedUp},
}};

// Labels are recognised by comparing the full Unicode lower-case form of a text with the ASCII
// lists above. Lower-casing only ASCII letters gives the same answers, and is what the code does:
// every non-ASCII character lower-cases to non-ASCII characters, except the Kelvin sign (to "k")
// and the capital I with dot above (to "i" followed by U+0307). So a match against an ASCII
// word can differ only through a "k" in the word, or an "i" as its last letter. The lists hold
// neither, which the compiler checks here.
template <std::size_t N>
constexpr bool ascii_lowering_suffices(const std::array<std::string_view, N>& words) {
    for (std::string_view w : words) {
        if (w.empty() || w.back() == 'i')
            return false;
        for (char c : w) {
            if (c == 'k' || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80)
                return false;
        }
    }
    return true;
}
constexpr bool speed_words_ascii_lowering_suffices() {
    std::array<std::string_view, kSpeedWords.size()> words{};
    for (std::size_t i = 0; i < kSpeedWords.size(); ++i)
        words[i] = kSpeedWords[i].word;
    return ascii_lowering_suffices(words);
}
static_assert(ascii_lowering_suffices(kVersionLabels));
static_assert(ascii_lowering_suffices(kLabelWords));
static_assert(speed_words_ascii_lowering_suffices());

unsigned char byte(char c) {
    return static_cast<unsigned char>(c);
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a White_Space character can start with this byte (ASCII space and controls, or the lead
// byte of U+0085, U+00A0, U+1680, U+2000..U+205F, U+3000).
bool may_start_space(char c) {
    const unsigned char b = byte(c);
    return b <= 0x20 || (b >= 0xC2 && b <= 0xE3);
}

// Length in bytes of the White_Space character that starts at text[i], or 0 when none does.
std::size_t space_len(std::string_view text, std::size_t i) {
    const unsigned char c = byte(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1; // tab, LF, VT, FF, CR, space
    if (c < 0xC2 || c > 0xE3)
        return 0;
    const std::size_t left = text.size() - i;
    if (c == 0xC2) {
        // U+0085 next line, U+00A0 no-break space
        return left >= 2 && (byte(text[i + 1]) == 0x85 || byte(text[i + 1]) == 0xA0) ? 2 : 0;
    }
    if (left < 3)
        return 0;
    const unsigned char b = byte(text[i + 1]);
    const unsigned char d = byte(text[i + 2]);
    switch (c) {
    case 0xE1: // U+1680 ogham space mark
        return b == 0x9A && d == 0x80 ? 3 : 0;
    case 0xE2:
        if (b == 0x80) {
            // U+2000..U+200A, U+2028 line separator, U+2029 paragraph separator, U+202F
            const bool space = (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;
            return space ? 3 : 0;
        }
        return b == 0x81 && d == 0x9F ? 3 : 0; // U+205F medium mathematical space
    case 0xE3:                                 // U+3000 ideographic space
        return b == 0x80 && d == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

// Length of a White_Space character that ends text at `end`, or 0.
std::size_t space_len_before(std::string_view text, std::size_t end) {
    if (end >= 1 && space_len(text.substr(0, end), end - 1) == 1)
        return 1;
    if (end >= 2 && space_len(text.substr(0, end), end - 2) == 2)
        return 2;
    if (end >= 3 && space_len(text.substr(0, end), end - 3) == 3)
        return 3;
    return 0;
}

// First position of `needle` (ASCII, lower case) in `hay`, ASCII letters compared without regard
// to case; every other byte must be equal.
std::size_t find_ignoring_case(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size())
        return std::string_view::npos;
    const char first = needle.front();
    const bool first_is_letter = first >= 'a' && first <= 'z';
    const std::size_t last = hay.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (!first_is_letter) {
            // Most noise texts open with a bracket: let memchr find the candidates.
            i = hay.find(first, i);
            if (i == std::string_view::npos || i > last)
                return std::string_view::npos;
        } else if (ascii_lower(hay[i]) != first) {
            continue;
        }
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t digits_value(std::string_view digits) {
    std::uint32_t v = 0;
    for (char c : digits)
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

std::string join_segments(std::span<const std::string> segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out += " - ";
        out += segments[i];
    }
    return out;
}

// Splits at every " - " outside round and square brackets; the text after the last separator is
// a segment too, even when empty.
std::vector<std::string> split_segments(std::string_view text) {
    std::vector<std::string> segments;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            if (depth > 0)
                --depth;
        } else if (c == ' ' && depth == 0 && i + 2 < text.size() && text[i + 1] == '-' &&
                   text[i + 2] == ' ') {
            segments.emplace_back(text.substr(start, i - start));
            start = i + 3;
            i += 2;
        }
    }
    segments.emplace_back(text.substr(start));
    return segments;
}

// One segment after its bracket groups were taken out: the kept text, and the groups that were
// version labels.
struct BracketWalk {
    std::string kept;
    std::vector<std::string> labels;
};

BracketWalk walk_brackets(std::string_view segment) {
    BracketWalk walk;
    std::string inner;
    std::vector<char> closers; // the expected closer of every open group, innermost last
    for (const char c : segment) {
        if (c == '(' || c == '[') {
            if (closers.empty()) {
                inner.clear();
            } else {
                inner.push_back(c);
            }
            closers.push_back(c == '(' ? ')' : ']');
        } else if (c == ')' || c == ']') {
            if (closers.empty()) {
                walk.kept.push_back(c);
            } else if (closers.size() > 1) {
                inner.push_back(c);
                closers.pop_back();
            } else {
                // Closes the outer group. It comes back with the closer its opener asked for,
                // whatever closed it.
                const char expected = closers.back();
                closers.pop_back();
                std::string group = normalize_spaces(inner);
                if (is_version_label(group)) {
                    walk.labels.push_back(std::move(group));
                } else if (!group.empty()) {
                    walk.kept.push_back(expected == ']' ? '[' : '(');
                    walk.kept += group;
                    walk.kept.push_back(expected);
                }
                inner.clear();
            }
        } else if (!closers.empty()) {
            inner.push_back(c);
        } else {
            walk.kept.push_back(c);
        }
    }
    // A group never closed: its text without the opening bracket.
    if (!trim_white_space(inner).empty()) {
        std::string group = normalize_spaces(inner);
        if (is_version_label(group)) {
            walk.labels.push_back(std::move(group));
        } else {
            walk.kept.push_back(' ');
            walk.kept += group;
        }
    }
    return walk;
}

struct Segment {
    std::string text;
    bool marked = false; // its bracket groups gave at least one label
};

void assign_segments(ParsedName& p, std::vector<Segment>& segs) {
    const std::size_t n = segs.size();
    if (n == 2 && segs[0].marked != segs[1].marked) {
        const std::size_t t = segs[0].marked ? 0 : 1;
        p.title = std::move(segs[t].text);
        p.artist = std::move(segs[1 - t].text);
        return;
    }
    std::vector<std::string> s;
    s.reserve(n);
    for (Segment& seg : segs)
        s.push_back(std::move(seg.text));
    const auto rest = [&](std::size_t from) {
        return join_segments(std::span<const std::string>(s).subspan(from));
    };
    switch (n) {
    case 0:
        p.title.clear();
        return;
    case 1: {
        const std::size_t space = s[0].find(' ');
        if (space != std::string::npos) {
            if (const auto t = parse_track_number(std::string_view(s[0]).substr(0, space))) {
                p.track_no = t;
                p.title = normalize_spaces(std::string_view(s[0]).substr(space + 1));
                return;
            }
        }
        p.title = std::move(s[0]);
        return;
    }
    case 2:
        if (const auto t = parse_track_number(s[0])) {
            p.track_no = t;
        } else if (const auto y = parse_year(s[0])) {
            p.year = y;
        } else {
            p.artist = std::move(s[0]);
        }
        p.title = std::move(s[1]);
        return;
    case 3:
        if (const auto t = parse_track_number(s[1])) {
            p.album = std::move(s[0]);
            p.track_no = t;
        } else if (const auto y = parse_year(s[0])) {
            p.year = y;
            p.album = std::move(s[1]);
        } else if (const auto t0 = parse_track_number(s[0])) {
            p.track_no = t0;
            p.artist = std::move(s[1]);
        } else {
            p.artist = std::move(s[0]);
            p.album = std::move(s[1]);
        }
        p.title = std::move(s[2]);
        return;
    default: {
        const auto y = parse_year(s[0]);
        const auto t2 = parse_track_number(s[2]);
        if (y && t2) {
            p.year = y;
            p.album = std::move(s[1]);
            p.track_no = t2;
            p.title = rest(3);
        } else if (const auto t1 = parse_track_number(s[1])) {
            p.album = std::move(s[0]);
            p.track_no = t1;
            p.title = rest(2);
        } else {
            p.artist = std::move(s[0]);
            p.title = rest(1);
        }
        return;
    }
    }
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t len = space_len(text, begin);
        if (len == 0)
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = space_len_before(text, end);
        if (len == 0 || end - len < begin)
            break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::string normalize_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Skip a run of white space, then copy the run of other characters after it whole.
        while (i < text.size()) {
            const std::size_t len = space_len(text, i);
            if (len == 0)
                break;
            i += len;
        }
        const std::size_t start = i;
        while (i < text.size() && (!may_start_space(text[i]) || space_len(text, i) == 0))
            ++i;
        if (i == start)
            break;
        if (!out.empty())
            out.push_back(' ');
        out.append(text, start, i - start);
    }
    return out;
}

std::optional<std::uint32_t> parse_track_number(std::string_view text) {
    std::string_view t = trim_white_space(text);
    while (!t.empty() && t.back() == '.')
        t.remove_suffix(1);
    if (t.empty() || t.size() > 3 || !all_ascii_digits(t))
        return std::nullopt;
    const std::uint32_t v = digits_value(t);
    if (v < 1 || v > 199)
        return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_year(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (t.size() != 4 || !all_ascii_digits(t))
        return std::nullopt;
    const std::uint32_t v = digits_value(t);
    if (v < 1900 || v > 2099)
        return std::nullopt;
    return v;
}

std::string strip_noise(std::string_view text) {
    std::string s(text);
    // Each replacement shortens the text (every noise text is longer than the one space that
    // replaces it), so this ends.
    for (bool found = true; found;) {
        found = false;
        for (const std::string_view noise : kNoise) {
            const std::size_t pos = find_ignoring_case(s, noise);
            if (pos != std::string_view::npos) {
                s[pos] = ' ';
                s.erase(pos + 1, noise.size() - 1);
                found = true;
                break;
            }
        }
    }
    s = normalize_spaces(s);
    // A trailing "(1)" or "(12)": the counter a browser or a copy adds to a duplicate name.
    if (!s.empty() && s.back() == ')') {
        const std::size_t close = s.size() - 1;
        const std::size_t open = s.rfind('(', close);
        if (open != std::string::npos) {
            const std::string_view inner = std::string_view(s).substr(open + 1, close - open - 1);
            if (!inner.empty() && inner.size() <= 2 && all_ascii_digits(inner)) {
                s = normalize_spaces(std::string_view(s).substr(0, open));
            }
        }
    }
    return s;
}

bool is_version_label(std::string_view text) {
    const std::string l = lower_case(normalize_spaces(text));
    if (l.empty())
        return false;
    if (std::find(kVersionLabels.begin(), kVersionLabels.end(), l) != kVersionLabels.end())
        return true;
    const std::size_t words = static_cast<std::size_t>(std::count(l.begin(), l.end(), ' ')) + 1;
    if (words > kMaxLabelWords)
        return false;
    return std::any_of(kLabelWords.begin(), kLabelWords.end(),
                       [&](std::string_view w) { return l.find(w) != std::string::npos; });
}

ParsedName finish_parsed_name(ParsedName p, std::string_view stem,
                              std::span<const std::string> folders) {
    if (!folders.empty() && !p.album) {
        std::string f = normalize_spaces(folders[0]);
        // "Album (1969)": the album, and the year when the name gave none.
        if (!f.empty() && f.back() == ')') {
            const std::size_t close = f.size() - 1;
            const std::size_t open = f.rfind('(', close);
            if (open != std::string::npos) {
                if (const auto y =
                        parse_year(std::string_view(f).substr(open + 1, close - open - 1))) {
                    p.album = normalize_spaces(std::string_view(f).substr(0, open));
                    if (!p.year)
                        p.year = y;
                }
            }
        }
        if (!p.album)
            p.album = std::move(f);
    }
    if (folders.size() >= 2 && !p.artist)
        p.artist = normalize_spaces(folders[1]);

    p.speed_hint = SpeedHint::None;
    for (const std::string& label : p.versions) {
        const std::string l = lower_case(label);
        const auto hit =
            std::find_if(kSpeedWords.begin(), kSpeedWords.end(),
                         [&](const SpeedWord& w) { return l.find(w.word) != std::string::npos; });
        if (hit != kSpeedWords.end()) {
            p.speed_hint = hit->hint;
            break;
        }
    }

    p.title = normalize_spaces(p.title);
    if (p.title.empty())
        p.title = strip_noise(stem);
    return p;
}

ParsedName parse_file_name(std::string_view name, std::span<const std::string> folders) {
    std::string_view stem = name;
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
        const std::string_view ext = name.substr(dot + 1);
        if (!ext.empty() && ext.size() <= 5 && ext.find(' ') == std::string_view::npos) {
            stem = name.substr(0, dot);
        }
    }

    ParsedName p;
    std::vector<Segment> kept;
    for (const std::string& raw : split_segments(strip_noise(stem))) {
        const std::string segment = normalize_spaces(raw);
        if (segment.empty())
            continue;
        BracketWalk walk = walk_brackets(segment);
        for (std::string& label : walk.labels)
            p.versions.push_back(std::move(label));
        std::string s = normalize_spaces(walk.kept);
        if (s.empty())
            continue;
        if (is_version_label(s)) {
            p.versions.push_back(std::move(s));
            continue;
        }
        kept.push_back({std::move(s), !walk.labels.empty()});
    }
    assign_segments(p, kept);
    return finish_parsed_name(std::move(p), stem, folders);
}

std::string strip_version_suffix(std::string_view title, std::string_view label) {
    const std::string_view t = trim_white_space(title);
    const std::string_view l = trim_white_space(label);
    if (l.empty())
        return std::string(t);
    constexpr std::array<std::array<char, 2>, 2> kPairs = {{{'(', ')'}, {'[', ']'}}};
    for (const auto& [opener, closer] : kPairs) {
        std::string s;
        s.reserve(l.size() + 2);
        s.push_back(opener);
        s += l;
        s.push_back(closer);
        if (t.size() < s.size())
            continue;
        const std::size_t at = t.size() - s.size();
        // A cut inside a multi-byte character is no match.
        if (at < t.size() && (byte(t[at]) & 0xC0) == 0x80)
            continue;
        if (!equal_ignoring_case(t.substr(at), s))
            continue;
        const std::string_view r = trim_white_space(t.substr(0, at));
        if (!r.empty())
            return std::string(r);
    }
    return std::string(t);
}

} // namespace vellamor
