// The whole block pipeline (decode, channel mapping, vocoder or resampler, equaliser, ring) on
// real files, side by side with the ffmpeg command doing the same work on the same file:
//
//   ours:   load_track + run_block until the end, on one thread, into a ring that a second
//           thread drains; cost = CPU time of the pipeline thread.
//   ffmpeg: ffmpeg -threads 1 -i FILE -af "[rubberband=pitch=P,]aresample=48000,equalizer=..."
//           -f null -; cost = CPU time of the child process, less the CPU time of the same
//           command stopped after its first packet (start-up, probing, filter set-up), so that
//           both sides count the work on the audio.
//
// Inputs: 60 s of a music-like 44.1 kHz stereo signal as FLAC, MP3 (LAME 192k) and AAC (MP4,
// 192k). Paths: bypass (a 44.1 kHz device, no tuning), resample-only (a 48 kHz device) and the
// phase vocoder (+100 cents to a 48 kHz device). The equaliser is on with all ten bands shaped,
// in both programs. Figures are times real time per core (audio seconds / CPU seconds, best of
// a few runs) and the ratio of our CPU time to ffmpeg's (goal: 0.5 or less). A column with our
// equaliser off shows how much of our cost is the equaliser's.
//
// A second table gives the time from the start of load_track to the first sample in the ring.
#include "messages.h"
#include "pipeline.h"
#include "ring.h"
#include "testsupport.h"
#include "vault_fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vellamor;

constexpr int kRate = 44100;
constexpr double kSeconds = 60.0;
constexpr int kRuns = 3;
constexpr double kCents = 100.0;
// Band gains in dB, band 0 first; every band differs from 0 so that every filter runs.
constexpr std::array<float, 10> kGains = {3, 2, 1, -1, -2, 2, 1, -1, 2, 3};
constexpr std::array<int, 10> kBandHz = {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](timeval t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Harmonic tones, detuned between the channels, with a slow tremolo and low-level noise.
std::vector<float> music_like(double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> s(2 * frames);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double l = 0, r = 0;
        for (int n = 0; n < 5; ++n)
            for (int h = 1; h <= 4; ++h) {
                const double a =
                    0.05 / h * (1 + 0.3 * std::sin(2 * std::numbers::pi * 0.5 * t + n));
                l += a * std::sin(2 * std::numbers::pi * notes[n] * h * t);
                r += a * std::sin(2 * std::numbers::pi * notes[n] * h * 1.002 * t + 0.3);
            }
        s[2 * i] = static_cast<float>(l) + noise(rng);
        s[2 * i + 1] = static_cast<float>(r) + noise(rng);
    }
    return s;
}

enum class Path { Bypass, Resample, Vocoder };

struct Setup {
    const char* name;
    Path path;
    std::uint32_t device_rate;
    double cents;
};

constexpr Setup kSetups[] = {
    {"bypass (44.1 kHz device)", Path::Bypass, 44100, 0.0},
    {"resample-only 44.1 -> 48 kHz", Path::Resample, 48000, 0.0},
    {"vocoder +100 cents -> 48 kHz", Path::Vocoder, 48000, kCents},
};

struct Engine {
    Engine(const fs::path& root, std::uint32_t device_rate, bool eq = true)
        : vault(
              std::make_shared<CompositeFs>(CompositeFs::Roots{std::make_shared<DesktopFs>(root)})),
          ring(SampleRing::create(ring_capacity_for(2, device_rate))),
          pb(vault, ring.first, 2, device_rate, [](EngineEvent) {}) {
        pb.equalizer.set_enabled(eq);
        for (std::size_t b = 0; b < kGains.size(); ++b)
            pb.equalizer.set_band(b, kGains[b]);
    }
    std::shared_ptr<CompositeFs> vault;
    std::pair<SampleProducer, SampleConsumer> ring;
    Playback pb;
};

// Our pipeline over the whole file; CPU seconds of this thread. A second thread drains the ring
// the way the device would, only faster.
double run_ours(const fs::path& root, const std::string& node, const Setup& s, bool eq = true) {
    Engine e(root, s.device_rate, eq);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            int got = 0;
            while (e.ring.second.pop())
                ++got;
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    set_tuning(e.pb, s.cents);
    const double start = thread_cpu();
    load_track(e.pb, node);
    while (e.pb.track) {
        if (e.pb.ring.free_room() < 4096) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        run_block(e.pb);
    }
    const double cpu = thread_cpu() - start;
    done = true;
    consumer.join();
    return cpu;
}

std::string ffmpeg_filters(const Setup& s) {
    std::string f;
    if (s.path == Path::Vocoder)
        f += fmt::format("rubberband=pitch={:.9f},", std::pow(2.0, s.cents / 1200));
    if (s.path != Path::Bypass)
        f += fmt::format("aresample={},", s.device_rate);
    for (std::size_t b = 0; b < kGains.size(); ++b)
        f += fmt::format("{}equalizer=f={}:t=q:w=1.41:g={}", b ? "," : "", kBandHz[b], kGains[b]);
    return f;
}

double run_ffmpeg(const fs::path& file, const Setup& s, bool first_packet_only = false) {
    std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-loglevel",       "error", "-threads", "1",
        "-i",     file.string(),  "-filter_threads", "1",     "-af",      ffmpeg_filters(s)};
    if (first_packet_only)
        argv.insert(argv.end(), {"-frames:a", "1"});
    argv.insert(argv.end(), {"-f", "null", "-"});
    const double before = children_cpu();
    const auto r = testsupport::run_command(argv);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        return NAN;
    }
    return children_cpu() - before;
}

// Wall time from the start of load_track to the first sample in the ring, in ms (median).
double first_sample_ms(const fs::path& root, const std::string& node, const Setup& s) {
    std::vector<double> times;
    for (int run = 0; run < 9; ++run) {
        Engine e(root, s.device_rate);
        set_tuning(e.pb, s.cents);
        const auto start = std::chrono::steady_clock::now();
        load_track(e.pb, node);
        while (e.pb.track && !e.ring.second.pop())
            run_block(e.pb);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    testsupport::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path wav = root / "source.wav";
    testsupport::write_wav(wav, music_like(kSeconds), 2, kRate);

    struct Input {
        const char* name;
        std::string file;
        std::vector<std::string> args;
    };
    const std::vector<Input> inputs = {
        {"FLAC", "music.flac", {"-c:a", "flac"}},
        {"MP3", "music.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"AAC", "music.m4a", {"-c:a", "aac", "-b:a", "192k"}},
    };
    for (const auto& in : inputs) {
        std::vector<std::string> args = {"-i", wav.string()};
        args.insert(args.end(), in.args.begin(), in.args.end());
        args.push_back((root / in.file).string());
        if (!testsupport::ffmpeg(args)) {
            std::fprintf(stderr, "could not make %s\n", in.file.c_str());
            return 1;
        }
    }
    const auto has_rubberband =
        testsupport::run_command({"ffmpeg", "-hide_banner", "-filters"}).out.find(" rubberband ") !=
        std::string::npos;

    std::printf("Whole pipeline, %.0f s of 44.1 kHz stereo, equaliser on; x real time per core "
                "(best of %d)\n\n",
                kSeconds, kRuns);
    std::printf("%-6s %-30s %10s %10s %12s %12s\n", "input", "path", "ours", "ffmpeg",
                "ours/ffmpeg", "ours eq off");
    for (const auto& in : inputs) {
        const fs::path file = root / in.file;
        for (const auto& s : kSetups) {
            double ours = INFINITY, theirs = INFINITY, start_up = INFINITY, bare = INFINITY;
            for (int r = 0; r < kRuns; ++r) {
                ours = std::min(ours, run_ours(root, file.string(), s));
                bare = std::min(bare, run_ours(root, file.string(), s, false));
                if (s.path != Path::Vocoder || has_rubberband) {
                    theirs = std::min(theirs, run_ffmpeg(file, s));
                    start_up = std::min(start_up, run_ffmpeg(file, s, true));
                }
            }
            theirs -= start_up;
            std::printf("%-6s %-30s %9.1fx %9.1fx %12.3f %11.1fx\n", in.name, s.name,
                        kSeconds / ours, kSeconds / theirs, ours / theirs, kSeconds / bare);
        }
    }
    if (!has_rubberband)
        std::printf("\n(this ffmpeg has no rubberband filter: no vocoder peer)\n");

    std::printf("\nLoad to the first sample in the ring (median of 9, wall time)\n\n");
    std::printf("%-6s %-30s %10s\n", "input", "path", "ms");
    for (const auto& in : inputs)
        for (const auto& s : kSetups)
            std::printf("%-6s %-30s %10.2f\n", in.name, s.name,
                        first_sample_ms(root, (root / in.file).string(), s));
    return 0;
}
