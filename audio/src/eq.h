// The ten-band equaliser: a preamplifier, ten peaking biquads at fixed centre frequencies and an
// output clamp to -1..1, over interleaved samples at the device's rate and channel count.
//
// Owned by the engine thread for the engine's whole life; the settings survive loads and stops,
// the filter memories are cleared by loads, seeks, stops, `set_enabled(false)` and `set_flat`.
// `process` works in place and allocates nothing. The caller decides whether to run it at all:
// the engine skips it while disabled or while every gain is below 0.01 dB in magnitude.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vellamor {

inline constexpr std::size_t kEqBands = 10;
// Centre frequencies in Hz, band 0 first.
inline constexpr std::array<float, kEqBands> kEqFrequencies = {
    31.0f, 62.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};
// Band gains and the preamp are limited to this range, in dB.
inline constexpr float kEqMaxGainDb = 12.0f;

// Normalised biquad coefficients (a0 = 1).
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// The peaking filter of one band: centre `frequency` (limited to 0.95 of the Nyquist frequency),
// `gain_db`, quality factor 1.41, at `sample_rate` Hz.
BiquadCoefficients peaking_coefficients(float frequency, float gain_db, float sample_rate);

class Equalizer {
public:
    // Memories for max(channels, 1) channels; flat, preamp 0 dB, disabled.
    Equalizer(std::size_t channels, std::uint32_t sample_rate);

    // Sets the flag; turning it off (also when it was off already) clears the memories.
    void set_enabled(bool enabled);
    // Clamps the gain to -12..12 dB and recomputes all ten bands. `index` must be below 10;
    // a larger one is ignored.
    void set_band(std::size_t index, float gain_db);
    // Clamps the preamp to -12..12 dB. The memories and coefficients stay.
    void set_preamp(float gain_db);
    // All gains and the preamp to 0 dB, coefficients recomputed, memories cleared.
    void set_flat();
    // Every filter memory of every channel to 0.
    void clear();

    // Preamp, the ten filters in band order and the clamp to -1..1 (a NaN becomes 0), in place;
    // sample n belongs to channel n mod channels. A channel whose memories end the call holding
    // a non-finite value (a NaN in, or an overflow) has them cleared.
    void process(std::span<float> samples);

    // Whether `process` should run at all: enabled, and the preamp or some band gain at least
    // 0.01 dB in magnitude. Otherwise the samples pass untouched (a filter at 0 dB is not
    // exactly neutral, and nothing is clamped).
    bool active() const;

    bool enabled() const { return enabled_; }
    float preamp() const { return preamp_; }
    const std::array<float, kEqBands>& gains() const { return gains_; }
    const std::array<BiquadCoefficients, kEqBands>& coefficients() const { return coefficients_; }
    float sample_rate() const { return sample_rate_; }
    std::size_t channels() const { return channels_; }

private:
    struct Memory {
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };
    using ChannelMemory = std::array<Memory, kEqBands>;

    void compute_coefficients();

    std::vector<ChannelMemory> memories_;
    std::size_t channels_;
    std::array<float, kEqBands> gains_{};
    std::array<BiquadCoefficients, kEqBands> coefficients_{};
    float sample_rate_;
    float preamp_ = 0.0f;
    bool enabled_ = false;
};

} // namespace vellamor
