// The exclusion patterns of a source: globs matched against a file's path below the source root.
//
// Rules: a pattern matches the whole path, letters compared with their case; "*" matches any run
// of characters and "?" any one character, both also "/"; "[...]" matches one character of a
// class ("[abc]", ranges "[a-z]", negated by a leading "!" or "^", a "]" right after the opening
// or the negation taken literally); every other character stands for itself, and "\" is a path
// separator, read as "/" in patterns and paths alike (it escapes nothing). Characters are UTF-8
// code points.
//
// Matching runs the pattern as a set of states over the path, one step per character, so its
// cost is at most the path's length times the pattern's and never grows exponentially, whatever
// the stars. Pure values: any number of threads may match at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

class Glob {
public:
    // The error is a text in the user's language, e.g. "classe '[' sem ']' de fecho".
    static std::expected<Glob, std::string> compile(std::string_view pattern);

    bool matches(std::string_view path) const;

private:
    struct Range {
        char32_t first;
        char32_t last;
    };
    enum class Kind : std::uint8_t { Literal, AnyOne, Star, Class };
    struct Token {
        Kind kind = Kind::Literal;
        bool negated = false;    // Class only
        char32_t literal = 0;    // Literal only
        std::uint32_t first = 0; // Class only: its ranges in ranges_[first, first + count)
        std::uint32_t count = 0;
    };

    bool accepts(const Token& t, char32_t c) const;

    std::vector<Token> tokens_;
    std::vector<Range> ranges_;
};

// Several globs; a path is matched when any of them matches it. An empty set matches nothing.
class GlobSet {
public:
    GlobSet() = default;
    explicit GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {}

    bool empty() const { return globs_.empty(); }
    bool matches(std::string_view path) const;

private:
    std::vector<Glob> globs_;
};

} // namespace vellamor
