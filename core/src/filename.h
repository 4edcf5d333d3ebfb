// The file-name cleaner: turns an audio file's name, and the names of the folders above it, into a
// title, artist, album, track number, year, the version labels of the recording (slowed, remix,
// live, ...) and a tempo hint drawn from those labels. The scan uses it for files whose tags are
// missing or incomplete (the tags win where both have a value), and uses `strip_version_suffix`
// to take a label off the end of a tag title.
//
// Every function here is a pure function of its arguments: no state, no I/O, no failure; odd input
// gives empty or absent fields. Texts are UTF-8 (invalid bytes are carried along untouched);
// positions are in bytes. "White space" is every character with the Unicode White_Space property,
// not just the ASCII ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

// The tempo a name's version labels announce. Stored in the index's `speed_hint` column as -1
// (Slowed), 1 (SpedUp) and NULL (None).
enum class SpeedHint : std::uint8_t { Slowed = 0, SpedUp = 1, None = 2 };

struct ParsedName {
    // The cleaned title; when the name yields none, the noise-cleaned stem (possibly empty).
    std::string title;
    // Version labels segment by segment (a segment's bracket labels before its own text when that
    // is a label), space-normalised, in the letter case they were written in.
    std::vector<std::string> versions;
    std::optional<std::string> artist;     // from the name, else the second-nearest folder
    std::optional<std::string> album;      // from the name, else the nearest folder
    std::optional<std::uint32_t> track_no; // 1..199
    std::optional<std::uint32_t> year;     // 1900..2099
    SpeedHint speed_hint = SpeedHint::None;

    bool operator==(const ParsedName&) const = default;
};

// `name` is the file's name with its extension; `folders` are the names of the folders between the
// source root and the file, nearest first, none empty (a file directly in the root passes none).
ParsedName parse_file_name(std::string_view name, std::span<const std::string> folders = {});

// `title` without a trailing "(label)" or "[label]" (letters compared without regard to ASCII
// case), trimmed; the trimmed title itself when there is no such group or nothing would be left.
std::string strip_version_suffix(std::string_view title, std::string_view label);

// ---- Helpers of the two above ------------------------------------------------------------------

// Removes the stamps of download sites and the "(official video)"-style noise, normalises spaces,
// then drops one trailing "(n)" or "(nn)" copy counter.
std::string strip_noise(std::string_view text);

// True for one of the known version labels ("slowed + reverb", "remix", "live", ...) whatever its
// letter case and spacing, or for a text of at most four words that holds a label word
// ("remix", "live at", "mix by", ...).
bool is_version_label(std::string_view text);

// Fills album, year and artist from the folders where the name gave none, derives the speed hint
// from the versions and falls back to the cleaned stem for an empty title.
ParsedName finish_parsed_name(ParsedName parsed, std::string_view stem,
                              std::span<const std::string> folders);

// Runs of white space become one U+0020; none is left at either end.
std::string normalize_spaces(std::string_view text);

// "01", "7.", "003.." -> 1, 7, 3: trimmed, trailing dots removed, then 1 to 3 ASCII digits with a
// value of 1..199.
std::optional<std::uint32_t> parse_track_number(std::string_view text);

// Trimmed, exactly four ASCII digits with a value of 1900..2099.
std::optional<std::uint32_t> parse_year(std::string_view text);

// White space (Unicode White_Space) removed from both ends. Shared with the tag reader.
std::string_view trim_white_space(std::string_view text);

} // namespace vellamor
