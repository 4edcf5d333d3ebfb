#include "eq.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace vellamor {

namespace {

constexpr float kTwoPi = 6.2831855f;
// sin(w0) / (2 Q) with Q = 1.41: about an octave and a half wide, so neighbouring bands overlap.
constexpr float kTwoQ = 2.82f;

float clamp_gain(float db) {
    // std::clamp would pass a NaN through; a NaN gain means no gain.
    if (std::isnan(db))
        return 0.0f;
    return std::clamp(db, -kEqMaxGainDb, kEqMaxGainDb);
}

} // namespace

BiquadCoefficients peaking_coefficients(float frequency, float gain_db, float sample_rate) {
    const float f = std::min(frequency, sample_rate * 0.5f * 0.95f);
    const float a = std::pow(10.0f, gain_db / 40.0f);
    const float w0 = f * kTwoPi / sample_rate;
    const float alpha = std::sin(w0) / kTwoQ;
    const float a0 = 1.0f + alpha / a;
    const float cosw = std::cos(w0);
    BiquadCoefficients c;
    c.b0 = (1.0f + alpha * a) / a0;
    c.b1 = -2.0f * cosw / a0;
    c.b2 = (1.0f - alpha * a) / a0;
    c.a1 = -2.0f * cosw / a0;
    c.a2 = (1.0f - alpha / a) / a0;
    return c;
}

Equalizer::Equalizer(std::size_t channels, std::uint32_t sample_rate)
    : memories_(std::max<std::size_t>(channels, 1)), channels_(std::max<std::size_t>(channels, 1)),
      sample_rate_(static_cast<float>(sample_rate)) {
    compute_coefficients();
}

void Equalizer::compute_coefficients() {
    for (std::size_t i = 0; i < kEqBands; ++i)
        coefficients_[i] = peaking_coefficients(kEqFrequencies[i], gains_[i], sample_rate_);
}

void Equalizer::set_enabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled)
        clear();
}

void Equalizer::set_band(std::size_t index, float gain_db) {
    if (index >= kEqBands)
        return;
    gains_[index] = clamp_gain(gain_db);
    compute_coefficients();
}

void Equalizer::set_preamp(float gain_db) {
    preamp_ = clamp_gain(gain_db);
}

void Equalizer::set_flat() {
    gains_.fill(0.0f);
    preamp_ = 0.0f;
    compute_coefficients();
    clear();
}

bool Equalizer::active() const {
    if (!enabled_)
        return false;
    if (std::fabs(preamp_) >= 0.01f)
        return true;
    return std::any_of(gains_.begin(), gains_.end(), [](float g) { return std::fabs(g) >= 0.01f; });
}

void Equalizer::clear() {
    std::fill(memories_.begin(), memories_.end(), ChannelMemory{});
}

namespace {

// The clamp to -1..1 at the output; a NaN (std::clamp would pass it on) becomes silence.
inline float output_clamp(float v) {
    return v == v ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
}

// One step of one band's filter: the next output from input x, the memory moved on.
inline float run_biquad(const BiquadCoefficients& k, float& x1, float& x2, float& y1, float& y2,
                        float x) {
    const float y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// Four f32 lanes (one SSE register): the same arithmetic as four scalar steps, lane by lane,
// so every lane's result is bit for bit what the scalar step gives.
using Lanes = float __attribute__((vector_size(16)));

// Band b starts its frame b steps after band 0: at step t, band b filters frame t - b. Every
// band's input is then the previous step's output of the band before it, so the ten filters
// of a frame no longer wait for each other and a step is one short chain instead of ten.
constexpr std::size_t kLag = kEqBands - 1;
constexpr std::size_t kLaneVectors = kEqBands / 2;
static_assert(kEqBands % 2 == 0, "two bands per vector");

// The filters of channels a and b over the whole frames of a block, in place, with the preamp
// and without the clamp. `Memories` is one channel's ten filter memories. Needs frames > kLag.
template <bool kHasB, typename Memories>
void run_pair(float* s, std::size_t stride, std::size_t frames, float g,
              const std::array<BiquadCoefficients, kEqBands>& k, Memories& ma,
              std::type_identity_t<Memories>* mb) {
    // Channel b is absent for the last channel of an odd count: its lanes then run on silence
    // and are dropped. Lanes of vector v: band 2v of a and b, band 2v + 1 of a and b.
    Memories spare{};
    Memories& mbr = kHasB ? *mb : spare;
    float* const a = s;
    float* const b = kHasB ? s + 1 : nullptr;
    auto band = [&](Memories& m, float* ch, std::size_t bi, std::size_t from, std::size_t to) {
        for (std::size_t n = from; n < to; ++n) {
            float& v = ch[n * stride];
            v = run_biquad(k[bi], m[bi].x1, m[bi].x2, m[bi].y1, m[bi].y2, bi == 0 ? v * g : v);
        }
    };

    // Ramp-up, in place: band bi runs frames 0 .. kLag - bi - 1, after which sample n holds
    // the output of the last band that has filtered it.
    for (std::size_t bi = 0; bi < kEqBands; ++bi) {
        band(ma, a, bi, 0, kLag - bi);
        if constexpr (kHasB)
            band(mbr, b, bi, 0, kLag - bi);
    }

    Lanes b0[kLaneVectors], b1[kLaneVectors], b2[kLaneVectors], a1[kLaneVectors], a2[kLaneVectors];
    Lanes x1[kLaneVectors], x2[kLaneVectors], y1[kLaneVectors], y2[kLaneVectors];
    for (std::size_t v = 0; v < kLaneVectors; ++v) {
        const BiquadCoefficients& e = k[2 * v];
        const BiquadCoefficients& o = k[2 * v + 1];
        b0[v] = Lanes{e.b0, e.b0, o.b0, o.b0};
        b1[v] = Lanes{e.b1, e.b1, o.b1, o.b1};
        b2[v] = Lanes{e.b2, e.b2, o.b2, o.b2};
        a1[v] = Lanes{e.a1, e.a1, o.a1, o.a1};
        a2[v] = Lanes{e.a2, e.a2, o.a2, o.a2};
        const auto& ea = ma[2 * v];
        const auto& eb = mbr[2 * v];
        const auto& oa = ma[2 * v + 1];
        const auto& ob = mbr[2 * v + 1];
        x1[v] = Lanes{ea.x1, eb.x1, oa.x1, ob.x1};
        x2[v] = Lanes{ea.x2, eb.x2, oa.x2, ob.x2};
        y1[v] = Lanes{ea.y1, eb.y1, oa.y1, ob.y1};
        y2[v] = Lanes{ea.y2, eb.y2, oa.y2, ob.y2};
    }

    // The wavefront. A band's last output (y1) is the next band's next input.
    for (std::size_t t = kLag; t < frames; ++t) {
        const Lanes in{a[t * stride] * g, kHasB ? b[t * stride] * g : 0.0f, 0.0f, 0.0f};
        Lanes x[kLaneVectors];
        x[0] = __builtin_shufflevector(in, y1[0], 0, 1, 4, 5);
        for (std::size_t v = 1; v < kLaneVectors; ++v)
            x[v] = __builtin_shufflevector(y1[v - 1], y1[v], 2, 3, 4, 5);
        for (std::size_t v = 0; v < kLaneVectors; ++v) {
            const Lanes y =
                b0[v] * x[v] + b1[v] * x1[v] + b2[v] * x2[v] - a1[v] * y1[v] - a2[v] * y2[v];
            x2[v] = x1[v];
            x1[v] = x[v];
            y2[v] = y1[v];
            y1[v] = y;
        }
        const std::size_t done = (t - kLag) * stride;
        a[done] = y1[kLaneVectors - 1][2];
        if constexpr (kHasB)
            b[done] = y1[kLaneVectors - 1][3];
    }

    // Back to the memories; band bi's latest output (frame frames - 1 - bi) back in place,
    // where the next band reads it in the ramp-down.
    for (std::size_t v = 0; v < kLaneVectors; ++v) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const std::size_t bi = 2 * v + lane / 2;
            auto& m = (lane % 2 == 0 ? ma : mbr)[bi];
            m.x1 = x1[v][lane];
            m.x2 = x2[v][lane];
            m.y1 = y1[v][lane];
            m.y2 = y2[v][lane];
            float* ch = lane % 2 == 0 ? a : b;
            if (ch)
                ch[(frames - 1 - bi) * stride] = m.y1;
        }
    }

    // Ramp-down: band bi runs its last bi frames.
    for (std::size_t bi = 1; bi < kEqBands; ++bi) {
        band(ma, a, bi, frames - bi, frames);
        if constexpr (kHasB)
            band(mbr, b, bi, frames - bi, frames);
    }
}

} // namespace

void Equalizer::process(std::span<float> samples) {
    const float g = std::pow(10.0f, preamp_ / 20.0f);
    const std::size_t c = channels_;
    const std::array<BiquadCoefficients, kEqBands> k = coefficients_;
    const std::size_t frames = samples.size() / c;
    std::size_t plain_from = 0;
    if (frames > kLag) {
        std::size_t ch = 0;
        for (; ch + 1 < c; ch += 2)
            run_pair<true>(samples.data() + ch, c, frames, g, k, memories_[ch], &memories_[ch + 1]);
        if (ch < c)
            run_pair<false>(samples.data() + ch, c, frames, g, k, memories_[ch], nullptr);
        for (float& v : samples.first(frames * c))
            v = output_clamp(v);
        plain_from = frames * c;
    }
    // Short blocks, and the samples of an incomplete last frame: one sample through the ten
    // bands at a time. Sample n belongs to channel n mod c.
    for (std::size_t n = plain_from; n < samples.size(); ++n) {
        ChannelMemory& m = memories_[n % c];
        float x = samples[n] * g;
        for (std::size_t b = 0; b < kEqBands; ++b)
            x = run_biquad(k[b], m[b].x1, m[b].x2, m[b].y1, m[b].y2, x);
        samples[n] = output_clamp(x);
    }
    // A NaN or an overflow must not stay in a channel's filters, where it would silence that
    // channel for good: its memories start again from zero.
    for (ChannelMemory& m : memories_) {
        bool finite = true;
        for (const Memory& b : m)
            finite = finite && std::isfinite(b.x1) && std::isfinite(b.x2) && std::isfinite(b.y1) &&
                     std::isfinite(b.y2);
        if (!finite)
            m = ChannelMemory{};
    }
}

} // namespace vellamor
