// The tag reader: what an audio file says about itself (title, artist, album, genre, year, track
// and disc numbers) and its audio properties (duration, bitrate, sample rate, channels). The scan
// calls it for every new or changed file, on its own thread, and merges the result with what the
// file-name cleaner reads from the name.
//
// The container is detected by content, never by the file's extension. One tag is used: the
// first of the container's primary type (ID3v2 for MPEG audio, AAC in ADTS, AIFF and WAVE;
// Vorbis comments for FLAC and Ogg; the MP4 item list; APE for APE, Musepack and WavPack), else
// the first tag of any type; fields are never filled in from a second tag.
//
// Outcomes: a TagInfo for every file that could be read, with every field absent for a file that
// is not a recognised audio container (or is damaged); an FsError when the file could not be
// opened or a read failed, so that the caller can try the file again later.
#pragma once

#include "vault_fs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellamor {

struct TagInfo {
    // Milliseconds, rounded down; absent when the container reports no length.
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> title; // texts are trimmed of white space; absent when empty
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist; // never read: always absent
    std::optional<std::string> genre;
    std::optional<std::uint32_t> year;     // the first four digits of the year or date item
    std::optional<std::uint32_t> track_no; // a plain decimal number ("n" of "n/total")
    std::optional<std::uint32_t> disc_no;
    std::optional<std::uint32_t> bitrate;     // the audio stream's, kilobits per second
    std::optional<std::uint32_t> sample_rate; // samples per second
    std::optional<std::uint8_t> channels;

    bool operator==(const TagInfo&) const = default;
};

// Reads the file `node` of the source `fs` (through DesktopFs::open_read). The file is open only
// during the call. Touches no shared state.
FsResult<TagInfo> read_tags(const DesktopFs& fs, std::string_view node);

// The same over a file that is already open, read from its current state through an 8 KiB
// buffer (`name` only labels it). read_tags(fs, node) is open_read followed by this.
FsResult<TagInfo> read_tags(FileReader& reader, std::string_view name);

} // namespace vellamor
