// The file-name cleaner over a set of realistic names: names per second on one core
// (items_per_second). Goal: at least 200,000 names per second.
#include "filename.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

struct Name {
    std::string file;
    std::vector<std::string> folders; // nearest first
};

// Names in the shapes a music folder holds: ripped albums with track numbers, downloads with
// site stamps and video noise, version labels in brackets and as segments, accented and
// non-Latin text, copy counters, odd spacing.
std::vector<Name> realistic_names() {
    const std::array<const char*, 8> artists = {"Daft Punk",   "Caetano Veloso", "Björk",
                                                "The Beatles", "Ólafur Arnalds", "坂本龍一",
                                                "MC Kevinho",  "Beyoncé"};
    const std::array<const char*, 8> titles = {
        "Harder, Better, Faster, Stronger", "Sozinho",         "Jóga", "Let It Be", "Saman",
        "Merry Christmas Mr. Lawrence",     "Olha a Explosão", "Halo"};
    const std::array<const char*, 4> albums = {"Discovery (2001)", "Prenda Minha", "Homogenic",
                                               "Abbey Road (1969)"};
    const std::array<const char*, 14> shapes = {
        "{n} - {t}.mp3",
        "{n}. {t}.flac",
        "{a} - {t}.mp3",
        "{a} - {t} (Official Video).mp3",
        "{a} - {t} (Slowed + Reverb).mp3",
        "{t} (Nightcore Remix) - {a}.m4a",
        "{a} - {t} - Sped Up.mp3",
        "{t}_spotidownloader.com.mp3",
        "{a} - {t} [Live at Wembley] (2).mp3",
        "2019 - Album - {n} - {t} - Part 2.flac",
        "{a}  -  {t}  (feat. Someone Else) (Official Music Video) (HD).opus",
        "{t} (Remix.mp3",
        "{a} - Album - {n} - {t} (Acoustic).wav",
        "{t}.ogg",
    };
    // Each of the 14 shapes is filled in for each of the 8 artists, which gives 112 names. Nothing
    // here is random, so two runs measure the same set in the same order.
    std::vector<Name> out;
    int n = 1;
    for (const char* shape : shapes) {
        for (std::size_t i = 0; i < artists.size(); ++i) {
            std::string s = shape;
            // Replaces every occurrence of the key. The search starts again from the front after
            // each replacement, so a value must not contain its own key or the loop would not end.
            const auto put = [&](std::string_view key, const std::string& value) {
                for (std::size_t at; (at = s.find(key)) != std::string::npos;)
                    s.replace(at, key.size(), value);
            };
            put("{n}", (n < 10 ? "0" : "") + std::to_string(n));
            put("{a}", artists[i]);
            // The title index moves with both i and n, so an artist is not tied to one title: i =
            // 0 with n = 1 takes titles[1], then i = 1 with n = 2 takes titles[3].
            put("{t}", titles[(i + static_cast<std::size_t>(n)) % titles.size()]);
            // Runs from 1 to 19 and back to 1 (19 % 19 + 1), so both zero-padded and two-digit
            // track numbers occur.
            n = n % 19 + 1;
            std::vector<std::string> folders;
            // Artists 0, 2, 4 and 6 get an album folder inside an artist folder, 1 and 5 a plain
            // download folder, and 3 and 7 keep the empty list.
            if (i % 2 == 0)
                folders = {albums[i % albums.size()], artists[i]};
            if (i % 4 == 1)
                folders = {"Downloads"};
            out.push_back({std::move(s), std::move(folders)});
        }
    }
    return out;
}

void BM_ParseFileName(benchmark::State& state) {
    // Built before the timing loop, so that making the strings is not counted.
    const std::vector<Name> names = realistic_names();
    std::size_t i = 0;
    for (auto _ : state) {
        const Name& name = names[i];
        benchmark::DoNotOptimize(vellamor::parse_file_name(name.file, name.folders));
        if (++i == names.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["names_in_set"] = static_cast<double>(names.size());
}
BENCHMARK(BM_ParseFileName);

void BM_StripVersionSuffix(benchmark::State& state) {
    for (auto _ : state) {
        // One fixed input, with the label in lower case and the name in mixed case.
        benchmark::DoNotOptimize(vellamor::strip_version_suffix(
            "Harder, Better, Faster (Slowed + Reverb)", "slowed + reverb"));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_StripVersionSuffix);

} // namespace

BENCHMARK_MAIN();
