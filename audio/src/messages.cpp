/*
 * Converts seconds to the time pair that messages carry, saturating where a cast would overflow,
 * and renders an error as one line of text.
 */
#include "messages.h"

#include <cmath>
#include <fmt/format.h>

namespace vellamor {

EngineTime EngineTime::from_seconds(double s) {
    if (!(s > 0.0))
        return {}; // negative, zero and NaN
    // 2^64 is the first double that no u64 holds.
    if (s >= 18446744073709551616.0)
        return {UINT64_MAX, 999'999'999};
    // The checks above leave s positive and below 2^64, so the cast of `whole` is defined. For
    // 2.75, whole is 2 and nanos 750,000,000.
    const double whole = std::floor(s);
    auto nanos = static_cast<std::uint64_t>((s - whole) * 1e9);
    if (nanos > 999'999'999)
        nanos = 999'999'999;
    return {static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

std::string EngineError::display() const {
    struct Visitor {
        std::string operator()(const Format& e) const {
            return fmt::format("formato nao reconhecido ou arquivo corrompido: {}", e.message);
        }
        std::string operator()(const NoAudioTrack&) const {
            return "faixa sem trilha de audio utilizavel";
        }
        std::string operator()(const Vault& e) const {
            return fmt::format("falha ao abrir no cofre: {}", e.fs_error);
        }
        std::string operator()(const Decode& e) const {
            return fmt::format("falha de decodificacao: {}", e.message);
        }
        std::string operator()(const Output& e) const {
            return fmt::format("saida de audio indisponivel: {}", e.message);
        }
    };
    // std::visit needs an overload for every alternative, so a new error kind without one fails to
    // compile here.
    return std::visit(Visitor{}, value);
}

} // namespace vellamor
