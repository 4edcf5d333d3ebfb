/*
 * Compiles wildcard patterns into tokens and tests paths against them, one code point at a time.
 * compile checks the syntax and stores the members of all classes in one shared list, of which
 * each class token holds a slice. matches then follows every possible token position at once, so
 * it never backtracks and its work is bounded by tokens times characters. Backslashes become
 * slashes in both pattern and path, so a backslash cannot escape a wildcard.
 */
#include "glob.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellamor {

namespace {

// The code point at `pos`, advancing `pos`. A byte that starts no valid sequence stands for
// U+FFFD on its own, so any input can be walked.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The lead byte's high bits give the sequence length and its low bits start the value. For C3
    // A9, 3 shifted by six bits plus 0x29 gives U+00E9.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    }
    // A stray continuation byte or a sequence cut off by the end of the text uses up one byte, so
    // the walk always advances and never reads past the end.
    if (len == 0 || pos + static_cast<std::size_t>(len) > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = byte(pos + static_cast<std::size_t>(i));
        // Only the lead byte is consumed, so the byte that broke the sequence is read again as a
        // possible start of its own.
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += static_cast<std::size_t>(len);
    return cp;
}

// "\" separates paths like "/" does.
char32_t separator_as_slash(char32_t c) {
    return c == U'\\' ? U'/' : c;
}

// Encodes a code point for the inverted-range message, with the length chosen by its size: U+00E9
// is below 0x800 and gives C3 A9.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
    Glob g;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        char32_t c = separator_as_slash(next_code_point(pattern, pos));
        if (c == U'*') {
            // A run of stars matches what one star matches.
            if (g.tokens_.empty() || g.tokens_.back().kind != Kind::Star)
                g.tokens_.push_back(Token{.kind = Kind::Star});
        } else if (c == U'?') {
            g.tokens_.push_back(Token{.kind = Kind::AnyOne});
        } else if (c == U'[') {
            Token t{.kind = Kind::Class};
            t.first = static_cast<std::uint32_t>(g.ranges_.size());
            // A separate cursor reads the class; pos moves past it only once the closing bracket
            // is found.
            std::size_t p = pos;
            if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
                t.negated = true;
                ++p;
            }
            bool closed = false;
            // A "]" in first place, even after the negation mark, is a member. So "[]a]" holds "]"
            // and "a", while "[]" is never closed and fails.
            bool first_member = true;
            while (p < pattern.size()) {
                char32_t m = separator_as_slash(next_code_point(pattern, p));
                if (m == U']' && !first_member) {
                    closed = true;
                    break;
                }
                first_member = false;
                char32_t last = m;
                // "a-z" is a range; a "-" right before the closing "]" is itself a member.
                if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
                    std::size_t q = p + 1;
                    last = separator_as_slash(next_code_point(pattern, q));
                    // Both ends are compared after the separator mapping; equal ends are allowed
                    // and match one character.
                    if (last < m)
                        return std::unexpected(fmt::format(
                            "intervalo invertido '{}-{}' na classe de '['", utf8(m), utf8(last)));
                    p = q;
                }
                // A single member is stored as a range whose two ends are equal, so accepts needs
                // one kind of test.
                g.ranges_.push_back(Range{m, last});
            }
            if (!closed)
                return std::unexpected(std::string("classe '[' sem ']' de fecho"));
            t.count = static_cast<std::uint32_t>(g.ranges_.size()) - t.first;
            g.tokens_.push_back(t);
            pos = p;
        } else {
            g.tokens_.push_back(Token{.kind = Kind::Literal, .literal = c});
        }
    }
    return g;
}

bool Glob::accepts(const Token& t, char32_t c) const {
    switch (t.kind) {
    case Kind::Literal:
        return t.literal == c;
    // Separators get no special treatment, so "*.txt" also matches "a/b.txt" and "?" can stand for
    // a slash.
    case Kind::AnyOne:
    case Kind::Star:
        return true;
    case Kind::Class: {
        bool in = false;
        for (std::uint32_t i = t.first; i < t.first + t.count; ++i)
            if (ranges_[i].first <= c && c <= ranges_[i].last) {
                in = true;
                break;
            }
        // Negation flips the result, so a negated class also accepts a slash unless it is listed.
        return in != t.negated;
    }
    }
    return false;
}

bool Glob::matches(std::string_view path) const {
    // State i means "the first i tokens have matched the characters read so far"; state n (all
    // tokens) at the end of the path is a match. A star keeps its state on any character and
    // lets the next state begin at once (it may match nothing).
    const std::size_t n = tokens_.size();
    std::vector<std::uint8_t> current(n + 1, 0), next(n + 1, 0);
    auto close = [&](std::vector<std::uint8_t>& states) {
        // Ascending order lets a state opened by one star be seen later in the same pass.
        for (std::size_t i = 0; i < n; ++i)
            if (states[i] && tokens_[i].kind == Kind::Star)
                states[i + 1] = 1;
    };
    current[0] = 1;
    close(current);
    std::size_t pos = 0;
    while (pos < path.size()) {
        char32_t c = separator_as_slash(next_code_point(path, pos));
        std::fill(next.begin(), next.end(), std::uint8_t{0});
        bool any = false;
        // State n is left out because it has no token to read with: a full match followed by more
        // characters dies. For "a*b" on "axb", the states are 0, then 1 and 2, again 1 and 2, and
        // finally 1, 2 and 3, a match.
        for (std::size_t i = 0; i < n; ++i) {
            if (!current[i] || !accepts(tokens_[i], c))
                continue;
            next[tokens_[i].kind == Kind::Star ? i : i + 1] = 1;
            any = true;
        }
        // With no live state left, no later character can bring one back.
        if (!any)
            return false;
        close(next);
        current.swap(next);
    }
    // The whole path must match, not a part of it. An empty pattern has n = 0 and matches only an
    // empty path.
    return current[n] != 0;
}

bool GlobSet::matches(std::string_view path) const {
    // Stops at the first glob that matches; an empty set matches nothing.
    return std::ranges::any_of(globs_, [&](const Glob& g) { return g.matches(path); });
}

} // namespace vellamor
