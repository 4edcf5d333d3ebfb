// Side-by-side comparison, in one process and on the same input, of our pitch/tempo path and
// resampler with peer libraries:
//   pitch and tempo: Rubber Band (R2 "faster" and R3 "finer" engines, real-time mode) and
//                    SoundTouch, against the Vocoder path;
//   resampling:      libsamplerate (SINC_FASTEST, SINC_MEDIUM) and soxr (HQ, LQ), against the
//                    Resampler.
// Every stage turns stereo 44.1 kHz input into 48 kHz output, fed in blocks of 1152 frames.
// Costs are process CPU time per second of input (best of several runs); each peer line
// prints the ratio ours / peer (below 1: ours is cheaper). A second table reports the
// resamplers' alias and image levels on single tones.
#include "tuning.h"
#include "vocoder.h"

#include <fftw3.h>
#include <rubberband/RubberBandStretcher.h>
#include <samplerate.h>
#include <soundtouch/SoundTouch.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr double kInRate = 44100.0;
constexpr double kOutRate = 48000.0;
constexpr std::size_t kBlock = 1152;
constexpr double kSeconds = 10.0;
constexpr int kRuns = 5;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A music-like stereo signal: harmonic tones, slightly detuned between the channels, a slow
// tremolo and low-level noise.
std::vector<float> music_like(double seconds) {
    const std::size_t frames = std::size_t(seconds * kInRate);
    std::vector<float> s(2 * frames);
    std::uint32_t seed = 12345;
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / kInRate;
        const double trem = 0.8 + 0.2 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            double v = 0.0;
            for (double f : {110.0, 220.0, 330.0, 523.25, 659.25, 1318.5, 2637.0})
                v += 0.08 * std::sin(2.0 * std::numbers::pi * (f + 0.7 * double(ch)) * t);
            seed = seed * 1664525u + 1013904223u;
            v += 0.01 * (double(seed >> 8) / double(1u << 24) - 0.5);
            s[2 * n + ch] = float(v * trem);
        }
    }
    return s;
}

// One stage under test: consumes one block of interleaved stereo input, appends its output.
using Stage = std::function<void(std::span<const float>, std::vector<float>&)>;
using StageFactory = std::function<Stage()>;

struct Timing {
    double ms_per_second = 0.0; // CPU milliseconds per second of input
    std::size_t out_frames = 0;
};

Timing time_stage(const StageFactory& make, const std::vector<float>& input) {
    Timing best{1e30, 0};
    std::vector<float> out;
    out.reserve(input.size() * 5);
    for (int run = 0; run < kRuns; ++run) {
        Stage stage = make();
        out.clear();
        const double t0 = cpu_seconds();
        for (std::size_t at = 0; at < input.size(); at += 2 * kBlock)
            stage(
                std::span<const float>(input).subspan(at, std::min(2 * kBlock, input.size() - at)),
                out);
        const double elapsed = cpu_seconds() - t0;
        best.ms_per_second = std::min(best.ms_per_second, elapsed * 1000.0 / kSeconds);
        best.out_frames = out.size() / 2;
    }
    return best;
}

// ---- pitch and tempo ----------------------------------------------------------------------

StageFactory ours_vocoder(double cents, double speed) {
    return [=] {
        auto v = std::make_shared<vellamor::Vocoder>(2);
        v->set_rate_ratio(kInRate / kOutRate);
        v->set_cents(cents);
        v->set_speed(speed);
        return Stage(
            [v](std::span<const float> in, std::vector<float>& out) { v->stretch(in, out); });
    };
}

// Rubber Band renders at its input rate; 48 kHz output comes from a time ratio stretched by
// 48 / 44.1 and a pitch scale lowered by 44.1 / 48, so the result played at 48 kHz has the
// same pitch and tempo as ours.
StageFactory rubberband(double cents, double speed, bool finer) {
    return [=] {
        using RB = RubberBand::RubberBandStretcher;
        const RB::Options options = RB::OptionProcessRealTime | RB::OptionThreadingNever |
                                    (finer ? RB::OptionEngineFiner : RB::OptionEngineFaster);
        auto rb =
            std::make_shared<RB>(std::size_t(kInRate), 2, options, (kOutRate / kInRate) / speed,
                                 vellamor::pitch_factor(cents) * kInRate / kOutRate);
        rb->setMaxProcessSize(kBlock);
        auto planar = std::make_shared<std::vector<float>>(2 * kBlock);
        auto got = std::make_shared<std::vector<float>>(2 * 16384);
        return Stage([rb, planar, got](std::span<const float> in, std::vector<float>& out) {
            const std::size_t frames = in.size() / 2;
            float* l = planar->data();
            float* r = planar->data() + kBlock;
            for (std::size_t n = 0; n < frames; ++n) {
                l[n] = in[2 * n];
                r[n] = in[2 * n + 1];
            }
            const float* chans[2] = {l, r};
            rb->process(chans, frames, false);
            for (int avail = rb->available(); avail > 0; avail = rb->available()) {
                const std::size_t want = std::min<std::size_t>(std::size_t(avail), 16384);
                float* o[2] = {got->data(), got->data() + 16384};
                const std::size_t n = rb->retrieve(o, want);
                for (std::size_t i = 0; i < n; ++i) {
                    out.push_back(o[0][i]);
                    out.push_back(o[1][i]);
                }
            }
        });
    };
}

StageFactory soundtouch_stage(double cents, double speed) {
    return [=] {
        auto st = std::make_shared<soundtouch::SoundTouch>();
        st->setSampleRate(unsigned(kInRate));
        st->setChannels(2);
        st->setPitch(vellamor::pitch_factor(cents));
        st->setTempo(speed);
        st->setRate(kInRate / kOutRate); // played at 48 kHz: same pitch, 48 / 44.1 the samples
        auto got = std::make_shared<std::vector<float>>(2 * 8192);
        return Stage([st, got](std::span<const float> in, std::vector<float>& out) {
            st->putSamples(in.data(), unsigned(in.size() / 2));
            for (unsigned n; (n = st->receiveSamples(got->data(), 8192)) > 0;)
                out.insert(out.end(), got->begin(), got->begin() + 2 * n);
        });
    };
}

// ---- resampling ---------------------------------------------------------------------------

StageFactory ours_resampler(double from, double to) {
    return [=] {
        auto r = std::make_shared<vellamor::Resampler>(2);
        r->set_step(from / to);
        return Stage(
            [r](std::span<const float> in, std::vector<float>& out) { r->process(in, out); });
    };
}

StageFactory libsamplerate(int converter, double from, double to) {
    return [=] {
        int err = 0;
        std::shared_ptr<SRC_STATE> src(src_new(converter, 2, &err), src_delete);
        auto got = std::make_shared<std::vector<float>>(2 * 8192);
        const double ratio = to / from;
        return Stage([src, got, ratio](std::span<const float> in, std::vector<float>& out) {
            SRC_DATA d{};
            d.data_in = in.data();
            d.input_frames = long(in.size() / 2);
            d.src_ratio = ratio;
            while (d.input_frames > 0) {
                d.data_out = got->data();
                d.output_frames = 8192;
                src_process(src.get(), &d);
                out.insert(out.end(), got->begin(), got->begin() + 2 * d.output_frames_gen);
                d.data_in += 2 * d.input_frames_used;
                d.input_frames -= d.input_frames_used;
                if (d.input_frames_used == 0 && d.output_frames_gen == 0)
                    break;
            }
        });
    };
}

StageFactory soxr_stage(unsigned long quality, double from, double to) {
    return [=] {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        std::shared_ptr<soxr_t> handle(new soxr_t(soxr_create(from, to, 2, &err, &io, &q, &rt)),
                                       [](soxr_t* h) {
                                           soxr_delete(*h);
                                           delete h;
                                       });
        auto got = std::make_shared<std::vector<float>>(2 * 8192);
        return Stage([handle, got](std::span<const float> in, std::vector<float>& out) {
            std::size_t idone = 0, odone = 0;
            const float* p = in.data();
            std::size_t left = in.size() / 2;
            do {
                soxr_process(*handle, p, left, &idone, got->data(), 8192, &odone);
                out.insert(out.end(), got->begin(), got->begin() + 2 * odone);
                p += 2 * idone;
                left -= idone;
            } while (left > 0 || odone == 8192);
        });
    };
}

// ---- alias measurement --------------------------------------------------------------------

// The spectrum of `x` (mono) under a 4-term Blackman-Harris window (side lobes near -92 dB,
// single-precision transform: floor far below that),
// as amplitudes: a full-scale sine of amplitude A reads A at its bin.
std::vector<double> spectrum(std::span<const float> x) {
    const std::size_t n = x.size();
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
    double wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * double(i) / double(n);
        const double w =
            0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        in[i] = float(double(x[i]) * w);
        wsum += w;
    }
    fftwf_execute(plan);
    std::vector<double> mag(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k)
        mag[k] = 2.0 * std::hypot(out[k][0], out[k][1]) / wsum;
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return mag;
}

struct Spurious {
    double tone_db;  // level of the wanted tone in the output, dB re the input amplitude
    double worst_db; // strongest component away from the tone, dB re the input amplitude
    double worst_hz; // where it lies
};

// Resamples one tone of `tone_hz` and finds the strongest spurious component: images and
// aliases, and the phase-quantisation and truncation products.
Spurious spurious(const StageFactory& make, double from, double to, double tone_hz) {
    // 32768 frames from the steady middle of the output; a tone inside the output's band is
    // moved onto the centre of an analysis bin so that the window reads its level exactly.
    const std::size_t len = 32768;
    const double bin_hz = to / double(len);
    if (tone_hz < to / 2)
        tone_hz = std::round(tone_hz / bin_hz) * bin_hz;
    const std::size_t frames = std::size_t(from * 1.5);
    std::vector<float> in(2 * frames);
    for (std::size_t n = 0; n < frames; ++n)
        in[2 * n] = in[2 * n + 1] =
            float(0.5 * std::sin(2.0 * std::numbers::pi * tone_hz * double(n) / from));
    Stage stage = make();
    std::vector<float> out;
    for (std::size_t at = 0; at < in.size(); at += 2 * kBlock)
        stage(std::span<const float>(in).subspan(at, std::min(2 * kBlock, in.size() - at)), out);
    const std::size_t start = std::size_t(to * 0.25);
    std::vector<float> mono(len);
    for (std::size_t i = 0; i < len && 2 * (start + i) < out.size(); ++i)
        mono[i] = out[2 * (start + i)];
    const std::vector<double> mag = spectrum(mono);
    const double expected_hz = tone_hz < to / 2 ? tone_hz : -1.0; // above the output's band
    Spurious s{-300.0, -300.0, 0.0};
    for (std::size_t k = 1; k < mag.size(); ++k) {
        const double f = double(k) * bin_hz;
        const double level = 20.0 * std::log10(std::max(mag[k], 1e-15) / 0.5);
        if (expected_hz > 0 && std::fabs(f - expected_hz) <= 6 * bin_hz) {
            s.tone_db = std::max(s.tone_db, level);
        } else if (f > 5 * bin_hz && level > s.worst_db) {
            s.worst_db = level;
            s.worst_hz = f;
        }
    }
    return s;
}

void print_timing_row(const char* name, const Timing& t, const Timing* ours) {
    if (ours)
        std::printf("  %-34s %8.2f ms/s   %7zu frames   ours/peer %.2f\n", name, t.ms_per_second,
                    t.out_frames, ours->ms_per_second / t.ms_per_second);
    else
        std::printf("  %-34s %8.2f ms/s   %7zu frames\n", name, t.ms_per_second, t.out_frames);
}

} // namespace

int main() {
    const std::vector<float> input = music_like(kSeconds);
    std::printf("Input: %.0f s of stereo %.0f Hz, blocks of %zu frames, output at %.0f Hz.\n"
                "CPU time per second of input, best of %d runs.\n\n",
                kSeconds, kInRate, kBlock, kOutRate, kRuns);

    struct Setting {
        double cents, speed;
    };
    for (const Setting s : {Setting{100.0, 1.0}, Setting{100.0, 1.5}}) {
        std::printf("Pitch and tempo: %+.0f cents, speed %.2f\n", s.cents, s.speed);
        const Timing ours = time_stage(ours_vocoder(s.cents, s.speed), input);
        print_timing_row("Vocoder (ours)", ours, nullptr);
        print_timing_row("Rubber Band R2 (faster)",
                         time_stage(rubberband(s.cents, s.speed, false), input), &ours);
        print_timing_row("Rubber Band R3 (finer)",
                         time_stage(rubberband(s.cents, s.speed, true), input), &ours);
        print_timing_row("SoundTouch", time_stage(soundtouch_stage(s.cents, s.speed), input),
                         &ours);
        std::printf("\n");
    }

    std::printf("Resampling 44100 -> 48000 Hz\n");
    const Timing ours = time_stage(ours_resampler(kInRate, kOutRate), input);
    print_timing_row("Resampler (ours)", ours, nullptr);
    print_timing_row("libsamplerate SINC_FASTEST",
                     time_stage(libsamplerate(SRC_SINC_FASTEST, kInRate, kOutRate), input), &ours);
    print_timing_row("libsamplerate SINC_MEDIUM",
                     time_stage(libsamplerate(SRC_SINC_MEDIUM_QUALITY, kInRate, kOutRate), input),
                     &ours);
    print_timing_row("soxr HQ", time_stage(soxr_stage(SOXR_HQ, kInRate, kOutRate), input), &ours);
    print_timing_row("soxr LQ", time_stage(soxr_stage(SOXR_LQ, kInRate, kOutRate), input), &ours);

    struct Peer {
        const char* name;
        std::function<StageFactory(double, double)> make;
    };
    const Peer peers[] = {
        {"ours", [](double f, double t) { return ours_resampler(f, t); }},
        {"SRC FASTEST", [](double f, double t) { return libsamplerate(SRC_SINC_FASTEST, f, t); }},
        {"SRC MEDIUM",
         [](double f, double t) { return libsamplerate(SRC_SINC_MEDIUM_QUALITY, f, t); }},
        {"soxr HQ", [](double f, double t) { return soxr_stage(SOXR_HQ, f, t); }},
        {"soxr LQ", [](double f, double t) { return soxr_stage(SOXR_LQ, f, t); }},
    };
    struct Probe {
        double from, to, tone;
        const char* what;
    };
    const Probe probes[] = {
        {44100, 48000, 1000, "44.1->48k, 1 kHz"},
        {44100, 48000, 10000, "44.1->48k, 10 kHz"},
        {44100, 48000, 18000, "44.1->48k, 18 kHz"},
        {44100, 48000, 20000, "44.1->48k, 20 kHz (image at 23.9 kHz)"},
        {48000, 44100, 10000, "48->44.1k, 10 kHz"},
        {48000, 44100, 20000, "48->44.1k, 20 kHz"},
        {48000, 44100, 23000, "48->44.1k, 23 kHz (alias at 21.1 kHz)"},
    };
    std::printf("\nAlias and image levels. Each cell: the strongest component away from the tone,\n"
                "in dB re the input tone (amplitude 0.5), @ where it lies; in brackets the tone's\n"
                "own level in the output (the passband response).\n");
    std::printf("  %-38s", "");
    for (const Peer& p : peers)
        std::printf(" %-22s", p.name);
    std::printf("\n");
    for (const Probe& pr : probes) {
        std::printf("  %-38s", pr.what);
        for (const Peer& p : peers) {
            const Spurious s = spurious(p.make(pr.from, pr.to), pr.from, pr.to, pr.tone);
            char cell[64];
            if (s.tone_db > -299)
                std::snprintf(cell, sizeof cell, "%6.1f @%4.1fk [%+6.2f]", s.worst_db,
                              s.worst_hz / 1000.0, s.tone_db);
            else
                std::snprintf(cell, sizeof cell, "%6.1f @%4.1fk", s.worst_db, s.worst_hz / 1000.0);
            std::printf(" %-22s", cell);
        }
        std::printf("\n");
    }
    return 0;
}
