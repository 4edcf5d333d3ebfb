/*
 * Turns JSON values into typed C++ values, or into a refusal text that says what was found and
 * what was expected. Each reader tests the stored kind first, then the range, and hands back its
 * error through Lido instead of throwing. The narrower readers build on the wider ones and pass
 * their errors on untouched. Refusals go through descrever_valor, which shortens and quotes the
 * value, so changing its wording changes the message of nearly every reader. Nothing is kept
 * between calls.
 */
#include "leitura_json.h"

#include "json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace vellamor {

namespace {

// Code points that would be unseen or would disturb the text around them: controls, the soft
// hyphen, combining marks, zero-width and direction marks, line separators and the byte order
// mark. A combining mark such as U+0301 printed raw would attach itself to the character before
// it, even the opening quote.
bool escapar_como_codigo(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

} // namespace

// A float as the reader prints it: the shortest decimal that reads back, never in exponent form,
// an integral value with ".0".
std::string texto_flutuante(double v) {
    char buf[400]; // 309 integral digits at most, plus sign and fraction
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s = r.ec == std::errc{} ? std::string(buf, r.ptr) : fmt::format("{}", v);
    // Fixed form gives 5.0 as "5", so the suffix is what tells a float from an integer in the
    // message; 1e21 likewise becomes its 22 digits plus ".0". The finite test keeps "inf" and
    // "nan" from gaining it.
    if (std::isfinite(v) && s.find('.') == std::string::npos)
        s += ".0";
    return s;
}

namespace {

// The length of the UTF-8 sequence that begins with `b` (1 for a byte that begins none).
std::size_t tamanho_sequencia(unsigned char b) {
    return b < 0x80             ? 1
           : (b & 0xE0) == 0xC0 ? 2
           : (b & 0xF0) == 0xE0 ? 3
           : (b & 0xF8) == 0xF0 ? 4
                                : 1;
}

} // namespace

// Counts characters but cuts by bytes, so a whole sequence is never split: "aé" with n = 1 gives
// "a" and true. The returned view points into `s`, which must outlive it.
std::pair<std::string_view, bool> inicio_do_texto(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        std::size_t t = tamanho_sequencia(static_cast<unsigned char>(s[i]));
        for (std::size_t j = 1; j < t; ++j)
            if (i + j >= s.size() || (static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) {
                // The bytes E2 82 followed by "a" count as three characters, because each stray
                // byte uses up one of the `n`.
                t = 1; // not a whole sequence: its first byte stands alone
                break;
            }
        i += t;
    }
    // Only leftover bytes count as a cut, so a text of exactly `n` characters is reported whole.
    return {s.substr(0, i), i < s.size()};
}

// A text quoted and escaped the way the reader shows strings: \" \\ \t \r \n \0, other control
// and invisible characters as \u{hex}; cut after kCitacaoMaxima characters.
std::string texto_citado(std::string_view texto) {
    const auto [s, cortado] = inicio_do_texto(texto);
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = tamanho_sequencia(b);
        // A sequence running past the end is treated as one byte. Its lead byte is 0x80 or more,
        // so it then fails the validity test, and the loop below never reads beyond the view.
        if (i + n > s.size())
            n = 1;
        // Keeps the payload bits of the lead byte; each continuation byte adds six more. For "é",
        // C3 A9: 3 shifted by six, plus 0x29, is 0xE9.
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool valido = n > 1 || b < 0x80;
        for (std::size_t k = 1; k < n && valido; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            valido = (cont & 0xC0) == 0x80;
            c = (c << 6) | (cont & 0x3F);
        }
        if (!valido) {
            out += "\\u{fffd}";
            // Skips just the bad byte, so the next one is examined afresh and a valid character
            // after it survives.
            ++i;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (escapar_como_codigo(c))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    if (cortado)
        out += "...";
    return out;
}

std::string descrever_valor(const Json& v, Estilo estilo) {
    const bool leitor = estilo == Estilo::leitor;
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`",
                           leitor ? texto_flutuante(v.get<double>()) : escrever_json(v));
    case Json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        if (leitor)
            return "string " + texto_citado(s);
        // The cut comes before the JSON escaping, so it can't fall inside an escape, and the limit
        // counts characters of the original text.
        const auto [inicio, cortado] = inicio_do_texto(s);
        return "string " + escrever_json(Json(std::string(inicio))) + (cortado ? "..." : "");
    }
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return leitor ? "byte array" : "value";
    case Json::value_t::discarded:
        break;
    }
    return leitor ? "null" : "value";
}

std::string tipo_invalido(const Json& v, std::string_view esperado, Estilo estilo) {
    return fmt::format("invalid type: {}, expected {}", descrever_valor(v, estilo), esperado);
}

std::string valor_invalido(const Json& v, std::string_view esperado) {
    return fmt::format("invalid value: {}, expected {}", descrever_valor(v), esperado);
}

std::string campo_ausente(std::string_view chave) {
    return fmt::format("missing field `{}`", chave);
}

std::string chave_ausente(std::string_view comando, std::string_view chave) {
    return fmt::format("command {} missing required key {}", comando, chave);
}

// With a reader's error as `detalhe` this gives, for example, "invalid args `id` for command `x`:
// invalid type: null, expected i64".
std::string args_invalidos(std::string_view chave, std::string_view comando,
                           std::string_view detalhe) {
    return fmt::format("invalid args `{}` for command `{}`: {}", chave, comando, detalhe);
}

Lido<std::int64_t> ler_i64(const Json& v) {
    // is_number_integer is also true for unsigned values, so these are excluded here and go
    // through the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // The check must precede the cast: 9223372036854775808 is one above the i64 maximum and
        // would otherwise turn negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(valor_invalido(v, "i64"));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(tipo_invalido(v, "i64"));
}

Lido<std::uint64_t> ler_u64(const Json& v, std::uint64_t maximo, std::string_view nome) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > maximo)
            return std::unexpected(valor_invalido(v, nome));
        return u;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        // The sign is tested first because -1 cast to unsigned is the largest u64, which would
        // pass when `maximo` is that large.
        if (i < 0 || static_cast<std::uint64_t>(i) > maximo)
            return std::unexpected(valor_invalido(v, nome));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(tipo_invalido(v, nome));
}

// 4294967296 is refused as an invalid value, while 1.0 is refused as an invalid type.
Lido<std::uint32_t> ler_u32(const Json& v) {
    auto u = ler_u64(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!u)
        return std::unexpected(std::move(u.error()));
    return static_cast<std::uint32_t>(*u);
}

// Integers are accepted too; those beyond 2^53 may be rounded to the nearest double.
Lido<double> ler_f64(const Json& v) {
    if (v.is_number())
        return v.get<double>();
    return std::unexpected(tipo_invalido(v, "f64"));
}

// The conversion itself is undefined beyond the f32 range, hence the infinities; the commands'
// clamps then bound them.
Lido<float> ler_f32(const Json& v) {
    if (!v.is_number())
        return std::unexpected(tipo_invalido(v, "f32"));
    const double d = v.get<double>();
    constexpr double kMaximo = std::numeric_limits<float>::max();
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    if (d > kMaximo)
        return std::numeric_limits<float>::infinity();
    if (d < -kMaximo)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// No conversion is attempted: 0, 1 and "true" are all refused.
Lido<bool> ler_bool(const Json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    return std::unexpected(tipo_invalido(v, "a boolean"));
}

Lido<std::string> ler_texto(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    return std::unexpected(tipo_invalido(v, "a string"));
}

// An empty array gives an empty list. On a refusal the ids read so far are dropped, and the error
// describes the element without its position.
Lido<std::vector<std::int64_t>> ler_lista_i64(const Json& v) {
    if (!v.is_array())
        return std::unexpected(tipo_invalido(v, "a sequence"));
    std::vector<std::int64_t> ids;
    ids.reserve(v.size());
    for (const Json& e : v) {
        auto id = ler_i64(e);
        if (!id)
            return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

// Only an explicit null counts as none; a value of another wrong kind is still refused with
// "expected f64".
Lido<std::optional<double>> ler_f64_opcional(const Json& v) {
    if (v.is_null())
        return std::optional<double>{};
    auto d = ler_f64(v);
    if (!d)
        return std::unexpected(std::move(d.error()));
    return std::optional<double>(*d);
}

} // namespace vellamor
