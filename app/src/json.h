// JSON helpers shared by everything that writes JSON for the page.
//
// Numbers: an f32 is written in the shortest decimal that reads back as the same f32 (0.8, not
// 0.800000011920929), an integral value keeps its ".0", and a non-finite value is null. Texts:
// names and tags from files need not be valid UTF-8, so every dump replaces invalid sequences
// (U+FFFD) instead of throwing.
#pragma once

#include "invocacao.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

namespace vellamor {

// An f64, or null when it is not finite.
inline Json numero_json(double v) {
    if (!std::isfinite(v))
        return nullptr;
    return v;
}

inline Json numero_json(const std::optional<double>& v) {
    return v ? numero_json(*v) : Json(nullptr);
}

// An f32 as the double of its shortest decimal form, or null when it is not finite.
inline Json numero_json(float v) {
    if (!std::isfinite(v))
        return nullptr;
    char buf[32];
    auto written = std::to_chars(buf, buf + sizeof buf, v);
    double d = static_cast<double>(v);
    if (written.ec == std::errc{})
        std::from_chars(buf, written.ptr, d);
    return d;
}

// The compact JSON text of `j`; invalid UTF-8 inside strings is replaced, never thrown on.
inline std::string escrever_json(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace vellamor
