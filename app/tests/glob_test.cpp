/*
 * Pins down the glob rules through the public calls: a pattern is compiled, then matched against a
 * whole path. The first two tests cover patterns that compile and patterns that must be refused
 * with a message. The third holds the matcher to reading a long path without backtracking, and the
 * last checks how a set combines its globs.
 */
#include "glob.h"

#include <gtest/gtest.h>

#include <string>

using vellamor::Glob;
using vellamor::GlobSet;

namespace {

// One row of the table: a pattern that must compile, a path, and the expected answer. Patterns
// expected to fail compilation belong in the broken list of the next test.
struct Case {
    const char* pattern;
    const char* path;
    bool matches;
};

TEST(Glob, MatchesWholePathsWithCaseAndStarsCrossingSeparators) {
    const Case cases[] = {
        {"*.wav", "a.wav", true},
        {"*.wav", "rock/live/a.wav", true}, // "*" crosses "/"
        {"*.wav", "a.WAV", false},          // letters keep their case
        {"*.wav", "a.wav.bak", false},      // the whole path must match
        {"*.wav", ".wav", true},
        {"rock", "rock/a.mp3", false},
        {"rock", "rock", true},
        {"rock/*", "rock/a/b.mp3", true},
        {"?ock", "rock", true},
        {"?ock", "ock", false},
        {"a?b", "a/b", true}, // "?" crosses "/" too
        {"a\\b.mp3", "a/b.mp3", true},
        {"a/b.mp3", "a\\b.mp3", true}, // "\" in the path is a separator as well
        {"*/demos/*", "x/demos/y.mp3", true},
        {"*/demos/*", "demos/y.mp3", false},
        {"**", "anything/at/all", true},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"?", "é", true}, // one character, not one byte
        {"??", "é", false},
        {"caf?", "café", true},
        {"[abc].mp3", "b.mp3", true},
        {"[abc].mp3", "d.mp3", false},
        {"[!abc].mp3", "d.mp3", true},
        {"[^abc].mp3", "a.mp3", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "Bx", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[à-ü]", "é", true},
        {"[/]", "/", true},
        {"[\\]", "/", true},
    };
    for (const Case& c : cases) {
        auto g = Glob::compile(c.pattern);
        // ASSERT rather than EXPECT, because the next line dereferences g. A pattern that fails to
        // compile ends the test here, so the later rows do not run.
        ASSERT_TRUE(g) << c.pattern << ": " << g.error();
        EXPECT_EQ(g->matches(c.path), c.matches) << c.pattern << " on " << c.path;
    }
}

TEST(Glob, RefusesBrokenClassesWithAMessage) {
    // The first four never close their class. "[]" is among them because a "]" right after "[" is
    // a member, which is why "[]]" matches "]" in the table above. "[z-a]" does close, but its
    // range runs backwards.
    const char* broken[] = {"[", "a[bc", "[!", "[]", "[z-a]"};
    for (const char* p : broken) {
        auto g = Glob::compile(p);
        ASSERT_FALSE(g) << p;
        EXPECT_FALSE(g.error().empty());
    }
    // The exact texts are compared, so rewording either message means changing it here too.
    EXPECT_EQ(Glob::compile("rock/[live").error(), "classe '[' sem ']' de fecho");
    EXPECT_EQ(Glob::compile("[z-a]").error(), "intervalo invertido 'z-a' na classe de '['");
}

TEST(Glob, ManyStarsOnALongMissStayLinear) {
    // A backtracking matcher would not finish this in any reasonable time (the test run's
    // timeout would stop it); the state set reads the path once.
    std::string pattern;
    // Thirty "*a" pairs and a final "b" against 3000 "a"s: the stars can share out the path in a
    // huge number of ways, and every one fails only at the missing "b".
    for (int i = 0; i < 30; ++i)
        pattern += "*a";
    pattern += "b";
    std::string path(3000, 'a');
    auto g = Glob::compile(pattern);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->matches(path));
    // One "b" at the end turns the miss into a match, so the false above comes from the path and
    // not from a pattern that matches nothing.
    EXPECT_TRUE(g->matches(path + "b"));
}

TEST(GlobSet, MatchesWhenAnyGlobDoes) {
    EXPECT_FALSE(GlobSet{}.matches("a.mp3"));
    std::vector<Glob> globs;
    globs.push_back(*Glob::compile("*.wav"));
    globs.push_back(*Glob::compile("demos/*"));
    GlobSet set(std::move(globs));
    EXPECT_TRUE(set.matches("x/y.wav"));
    EXPECT_TRUE(set.matches("demos/a.mp3"));
    EXPECT_FALSE(set.matches("x/demos/a.mp3"));
}

} // namespace
