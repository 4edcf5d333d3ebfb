// Reading command arguments and records out of JSON values, with the refusal texts the page
// expects.
//
// A refusal says what was found and what was wanted: "invalid type: <value>, expected <what>"
// for a value of the wrong kind, "invalid value: <value>, expected <what>" for one of the right
// kind that is out of range, "missing field `<key>`" for a record without one of its fields and
// "command <name> missing required key <key>" for a command without one of its arguments.
// <value> describes the value found: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence" (an array) or "map" (an object). Each reader returns the
// value or that detail text; the caller adds where it was found. Everything here is pure.
#pragma once

#include "invocacao.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellamor {

template <class T>
using Lido = std::expected<T, std::string>; // the error is the detail text

// How a float or a string appears inside a value description.
enum class Estilo {
    // The reader's own: a float in the shortest decimal that reads back, never in exponent form,
    // an integral value with ".0"; a string quoted with \" \\ \t \r \n \0 and other control or
    // invisible characters as \u{hex}; a byte array "byte array".
    leitor,
    // The window shell's: a float or a string as its compact JSON text (escrever_json), any value
    // of another kind than the seven above "value".
    json,
};

// A refusal quotes at most this many characters of the caller's text; a longer one is cut
// there and "..." follows the quote, so a huge argument never makes a huge reply.
inline constexpr std::size_t kCitacaoMaxima = 200;

// The first `n` characters of `s` (a UTF-8 sequence is one, and so is a stray byte), and whether
// anything was left out.
std::pair<std::string_view, bool> inicio_do_texto(std::string_view s,
                                                  std::size_t n = kCitacaoMaxima);

// A float and a text in the reader's style (see Estilo::leitor); the text is cut as above.
std::string texto_flutuante(double v);
std::string texto_citado(std::string_view s);

// The description of `valor` in the error texts: "integer `5`", "string \"x\"", "map", ...;
// a string is cut as above in both styles.
std::string descrever_valor(const Json& valor, Estilo estilo = Estilo::leitor);

// "invalid type: <value>, expected <esperado>" and "invalid value: ...".
std::string tipo_invalido(const Json& valor, std::string_view esperado,
                          Estilo estilo = Estilo::leitor);
std::string valor_invalido(const Json& valor, std::string_view esperado);

// A record's field that is absent: "missing field `<chave>`".
std::string campo_ausente(std::string_view chave);
// A command's argument that is absent: "command <comando> missing required key <chave>".
std::string chave_ausente(std::string_view comando, std::string_view chave);
// The refusal of a command's argument: "invalid args `<chave>` for command `<comando>`: <detalhe>".
std::string args_invalidos(std::string_view chave, std::string_view comando,
                           std::string_view detalhe);

// One value each. Integers are exact: a float, even an integral one, is of the wrong type; an
// integer outside the range is an invalid value named by the range ("i64", "u32", `nome`).
Lido<bool> ler_bool(const Json& v);
Lido<std::string> ler_texto(const Json& v);
Lido<std::int64_t> ler_i64(const Json& v);
Lido<std::uint64_t> ler_u64(const Json& v, std::uint64_t maximo, std::string_view nome);
Lido<std::uint32_t> ler_u32(const Json& v);
Lido<double> ler_f64(const Json& v);
// The nearest f32; a double beyond the f32 range becomes an infinity of its sign, NaN stays NaN.
Lido<float> ler_f32(const Json& v);
// An array of i64; the first element that is not one refuses the whole list.
Lido<std::vector<std::int64_t>> ler_lista_i64(const Json& v);
// null gives none.
Lido<std::optional<double>> ler_f64_opcional(const Json& v);

} // namespace vellamor
