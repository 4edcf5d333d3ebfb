// The engine's messages and its error type.
//
// The back-end talks to the engine thread only through these: it sends `EngineCommand` values
// on the command channel and reads `EngineEvent` values from the event channel (engine.h).
// Failures inside the engine and its output layer are `EngineError` values; they leave the
// engine only as their display text (`EngineEvent::Error`, or a start-up message).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vellamor {

// A time in a message: whole seconds and nanoseconds (below 1,000,000,000).
struct EngineTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    // `s` seconds rounded down to the nanosecond; a negative number or NaN gives 0, a number
    // too large for the seconds saturates.
    static EngineTime from_seconds(double s);
    double as_seconds() const { return static_cast<double>(seconds) + nanos / 1e9; }

    auto operator<=>(const EngineTime&) const = default;
};

struct EngineCommand {
    struct Load {
        std::string node_id; // a node id of the vault
        bool operator==(const Load&) const = default;
    };
    struct Play {
        bool operator==(const Play&) const = default;
    };
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    struct Toggle {
        bool operator==(const Toggle&) const = default;
    };
    struct Seek {
        EngineTime target;
        bool operator==(const Seek&) const = default;
    };
    struct Tuning {
        double cents = 0.0;
        bool operator==(const Tuning&) const = default;
    };
    struct Speed {
        double factor = 1.0;
        bool operator==(const Speed&) const = default;
    };
    // Never acted upon by the engine: the back-end writes the volume into the VolumeCell.
    struct Volume {
        float volume = 0.0f;
        bool operator==(const Volume&) const = default;
    };
    struct EqEnabled {
        bool enabled = false;
        bool operator==(const EqEnabled&) const = default;
    };
    struct EqBand {
        std::uint64_t index = 0;
        float gain_db = 0.0f;
        bool operator==(const EqBand&) const = default;
    };
    struct EqPreamp {
        float gain_db = 0.0f;
        bool operator==(const EqPreamp&) const = default;
    };
    struct EqFlat {
        bool operator==(const EqFlat&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };

    std::variant<Load, Play, Pause, Toggle, Seek, Tuning, Speed, Volume, EqEnabled, EqBand,
                 EqPreamp, EqFlat, Stop, Shutdown>
        value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const EngineCommand&) const = default;
};

struct EngineEvent {
    struct Loaded {
        std::uint64_t channels = 0;    // the source's
        std::uint32_t sample_rate = 0; // the source's, Hz
        std::optional<EngineTime> duration;
        bool operator==(const Loaded&) const = default;
    };
    struct Playing {
        bool playing = false;
        bool operator==(const Playing&) const = default;
    };
    struct Position {
        EngineTime position;
        bool operator==(const Position&) const = default;
    };
    struct Tuning {
        double cents = 0.0;
        bool operator==(const Tuning&) const = default;
    };
    struct Speed {
        double factor = 1.0;
        bool operator==(const Speed&) const = default;
    };
    struct Eq {
        bool enabled = false;
        float preamp_db = 0.0f;
        std::array<float, 10> gains_db{}; // band 0 first
        bool operator==(const Eq&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    struct Error {
        std::string message; // an EngineError's display text
        bool operator==(const Error&) const = default;
    };

    std::variant<Loaded, Playing, Position, Tuning, Speed, Eq, Ended, Error> value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const EngineEvent&) const = default;
};

struct EngineError {
    struct Format {
        std::string message; // the decoding library's words
    };
    struct NoAudioTrack {};
    // Opening the node failed. Carries the FsError's display text, the only form in which it
    // is ever shown.
    struct Vault {
        std::string fs_error;
    };
    struct Decode {
        std::string message; // the decoding library's words
    };
    struct Output {
        std::string message; // the output layer's or the system's words
    };

    std::variant<Format, NoAudioTrack, Vault, Decode, Output> value;

    static EngineError format(std::string message) { return {Format{std::move(message)}}; }
    static EngineError no_audio_track() { return {NoAudioTrack{}}; }
    // `fs_error_display` is `FsError::display()` of the failed `open_read`.
    static EngineError vault(std::string fs_error_display) {
        return {Vault{std::move(fs_error_display)}};
    }
    static EngineError decode(std::string message) { return {Decode{std::move(message)}}; }
    static EngineError output(std::string message) { return {Output{std::move(message)}}; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    // "formato nao reconhecido ou arquivo corrompido: {}", "faixa sem trilha de audio
    // utilizavel", "falha ao abrir no cofre: {}", "falha de decodificacao: {}" or
    // "saida de audio indisponivel: {}".
    std::string display() const;
};

} // namespace vellamor
