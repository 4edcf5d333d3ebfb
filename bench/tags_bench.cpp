// The tag reader in files per second over a few thousand generated files, side by side with a
// bare loop of TagLib's own FileRef over the same files in the same run. Goal: read_tags costs
// at most 1.3 times the FileRef loop. Both touch the same fields; the files are warm in the page
// cache for both. FileRef cannot read ADTS, so the .aac files are timed for read_tags alone.
//
// VELLAMOR_BENCH_FILES sets the number of files of the side-by-side set (default 3000).
#include "tags.h"

#include "testsupport.h"

#include <benchmark/benchmark.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* name;
    const char* ext;
    std::vector<std::string> codec;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"aac", "m4a", {"-c:a", "aac", "-b:a", "192k"}},
        {"alac", "m4a", {"-c:a", "alac"}},
        {"flac", "flac", {"-c:a", "flac"}},
        {"vorbis", "ogg", {"-c:a", "libvorbis"}},
        {"opus", "opus", {"-c:a", "libopus"}},
        {"wav", "wav", {"-c:a", "pcm_s16le"}},
    };
    return k;
}

struct Library {
    testsupport::TempDir dir;
    fs::path root;
    std::map<std::string, std::vector<std::string>> files; // kind -> paths; "all" holds every one
    std::vector<std::string> adts;
};

std::string text_metadata(int i, const char* key) {
    return std::string(key) + "=" + key + " number " + std::to_string(i);
}

// Made on first use; main deletes it, which removes the files.
Library* library_instance = nullptr;

Library* library() {
    if (library_instance)
        return library_instance;
    library_instance = [] {
        auto* l = new Library;
        l->root = fs::canonical(l->dir.path());
        std::size_t count = 3000;
        if (const char* env = std::getenv("VELLAMOR_BENCH_FILES"))
            count = std::stoul(env);
        const fs::path base = l->root / "base";
        fs::create_directories(base);
        const auto generate = [&](const fs::path& out, const std::vector<std::string>& codec) {
            std::vector<std::string> args = {"-f",  "lavfi", "-i", "sine=frequency=440:duration=4",
                                             "-ac", "2"};
            for (const char* key : {"title", "artist", "album", "genre"}) {
                args.push_back("-metadata");
                args.push_back(text_metadata(1, key));
            }
            for (const char* m : {"date=2019-05-01", "track=3/12", "disc=1/2"}) {
                args.push_back("-metadata");
                args.push_back(m);
            }
            args.insert(args.end(), codec.begin(), codec.end());
            args.push_back(out.string());
            if (!testsupport::ffmpeg(args)) {
                std::fprintf(stderr, "ffmpeg could not write %s\n", out.c_str());
                std::exit(1);
            }
        };
        for (const Kind& k : kinds())
            generate(base / (std::string(k.name) + "." + k.ext), k.codec);
        generate(base / "adts.aac",
                 {"-c:a", "aac", "-b:a", "192k", "-f", "adts", "-write_id3v2", "1"});

        for (std::size_t i = 0; i < count; ++i) {
            const Kind& k = kinds()[i % kinds().size()];
            const fs::path to = l->root / "lib" / k.name / (std::to_string(i) + "." + k.ext);
            fs::create_directories(to.parent_path());
            fs::copy_file(base / (std::string(k.name) + "." + k.ext), to);
            l->files[k.name].push_back(to.string());
            l->files["all"].push_back(to.string());
        }
        for (std::size_t i = 0; i < count / kinds().size(); ++i) {
            const fs::path to = l->root / "lib" / "adts" / (std::to_string(i) + ".aac");
            fs::create_directories(to.parent_path());
            fs::copy_file(base / "adts.aac", to);
            l->adts.push_back(to.string());
        }
        return l;
    }();
    return library_instance;
}

void read_ours(benchmark::State& state, const std::vector<std::string>& files) {
    const vellamor::DesktopFs fs(library()->root);
    std::size_t titles = 0;
    for (auto _ : state) {
        for (const std::string& f : files) {
            const auto info = vellamor::read_tags(fs, f);
            if (info && info->title)
                ++titles;
            benchmark::DoNotOptimize(info);
        }
    }
    if (titles != files.size() * state.iterations())
        state.SkipWithError("a file gave no title");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

void read_fileref(benchmark::State& state, const std::vector<std::string>& files) {
    std::size_t titles = 0;
    for (auto _ : state) {
        for (const std::string& f : files) {
            const TagLib::FileRef ref(f.c_str());
            if (ref.isNull())
                continue;
            const TagLib::Tag* tag = ref.tag();
            const std::string title = tag->title().to8Bit(true);
            benchmark::DoNotOptimize(title);
            benchmark::DoNotOptimize(tag->artist().to8Bit(true));
            benchmark::DoNotOptimize(tag->album().to8Bit(true));
            benchmark::DoNotOptimize(tag->genre().to8Bit(true));
            benchmark::DoNotOptimize(tag->year());
            benchmark::DoNotOptimize(tag->track());
            if (const TagLib::AudioProperties* p = ref.audioProperties()) {
                benchmark::DoNotOptimize(p->lengthInMilliseconds());
                benchmark::DoNotOptimize(p->bitrate());
                benchmark::DoNotOptimize(p->sampleRate());
                benchmark::DoNotOptimize(p->channels());
            }
            if (!title.empty())
                ++titles;
        }
    }
    // FileRef's WAVE tag is the ID3v2 tag alone, so it misses the RIFF INFO title that
    // read_tags finds. That costs it nothing; the titles it found are only counted.
    state.counters["titles"] =
        static_cast<double>(titles) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

// Captures the time per iteration of each run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median of the repetitions when there are several, else the one run.
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration)
                times_[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() {
        for (const auto& [name, t] : medians_)
            times_[name] = t;
        std::printf("\nread_tags / FileRef time over the same files (goal <= 1.30):\n");
        for (const auto& [name, ours] : times_) {
            const std::string prefix = "read_tags/";
            if (name.rfind(prefix, 0) != 0)
                continue;
            const auto theirs = times_.find("FileRef/" + name.substr(prefix.size()));
            if (theirs == times_.end() || theirs->second <= 0)
                continue;
            std::printf("  %-12s %.2f\n", name.substr(prefix.size()).c_str(),
                        ours / theirs->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char** argv) {
    // By default each benchmark runs five times, the pairs interleaved at random, and the ratios
    // compare medians: a busy machine then tilts neither side. Flags given on the command line
    // come later and win.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string only_aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {reps.data(), interleave.data(), only_aggregates.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Library* lib = library();
    std::vector<std::string> sets = {"all"};
    for (const Kind& k : kinds())
        sets.push_back(k.name);
    for (const std::string& set : sets) {
        const std::vector<std::string>* files = &lib->files[set];
        benchmark::RegisterBenchmark(("read_tags/" + set).c_str(),
                                     [files](benchmark::State& s) { read_ours(s, *files); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
        benchmark::RegisterBenchmark(("FileRef/" + set).c_str(),
                                     [files](benchmark::State& s) { read_fileref(s, *files); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    benchmark::RegisterBenchmark("read_tags/adts (no FileRef peer)",
                                 [lib](benchmark::State& s) { read_ours(s, lib->adts); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    delete library_instance;
    return 0;
}
