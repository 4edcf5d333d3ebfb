#include "eq.h"

#include <algorithm>
#include <cmath>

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

void Equalizer::process(std::span<float> samples) {
    const float g = std::pow(10.0f, preamp_ / 20.0f);
    const std::size_t c = channels_;
    // Channel by channel, with the memories and coefficients in locals: they cannot alias the
    // samples, so they stay in registers instead of being stored back after every sample. The
    // channels are independent, so the order across channels does not change any result.
    const std::array<BiquadCoefficients, kEqBands> k = coefficients_;
    for (std::size_t ch = 0; ch < c && ch < samples.size(); ++ch) {
        ChannelMemory m = memories_[ch];
        for (std::size_t n = ch; n < samples.size(); n += c) {
            float x = samples[n] * g;
            for (std::size_t b = 0; b < kEqBands; ++b) {
                const float y = k[b].b0 * x + k[b].b1 * m[b].x1 + k[b].b2 * m[b].x2 -
                                k[b].a1 * m[b].y1 - k[b].a2 * m[b].y2;
                m[b].x2 = m[b].x1;
                m[b].x1 = x;
                m[b].y2 = m[b].y1;
                m[b].y1 = y;
                x = y;
            }
            samples[n] = std::clamp(x, -1.0f, 1.0f);
        }
        memories_[ch] = m;
    }
}

} // namespace vellamor
