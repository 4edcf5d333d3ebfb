/*
 * Reads library queries from JSON into typed records, turns those into a TrackQuery, and writes
 * results back as JSON. On the way in, ler_consulta and ler_ficha accept a record either as an
 * object or as an array, and Campos hides the difference from the code that reads the fields. The
 * first field that fails ends the whole read, and its error text is passed up unchanged.
 * consulta_para_query then maps the record onto the query's own types and bounds the page size,
 * with no way to fail. The para_json overloads cover the other direction, and nothing is kept
 * between calls.
 */
#include "biblioteca_dto.h"
#include "overload.h"

#include "leitura_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace vellamor {

namespace {

// The fields of a record, read either from an object (by key, any order, other keys ignored)
// or from an array (by position, exactly as many values as fields).
class Campos {
public:
    // `nome` names the record in the length errors ("struct ConsultaDto").
    static Lido<Campos> de(const Json& v, std::size_t inicio, std::size_t total,
                           std::string_view nome) {
        // Only arrays are measured here; an object with a missing key is found out later, by
        // `campo`. `inicio` must not exceed the array's size or the unsigned subtraction wraps,
        // which is why ler_ficha refuses an empty array before passing 1. For ["versao", true]
        // with `inicio` 1, n is 2 - 1 = 1, which matches a total of 1.
        if (v.is_array()) {
            const std::size_t n = v.size() - inicio;
            if (n < total)
                return std::unexpected(fmt::format("invalid length {}, expected {} with {} "
                                                   "elements",
                                                   n, nome, total));
            if (n > total)
                return std::unexpected(
                    fmt::format("invalid length {}, expected fewer elements in array", n));
        }
        return Campos(v, inicio);
    }

    // The value of the field at `posicao` (0-based among the record's fields) named `chave`.
    Lido<const Json*> campo(std::size_t posicao, std::string_view chave) const {
        // `de` has already matched the array's length to the number of fields, so the index is in
        // range as long as `posicao` is below the total given there. The pointer returned leads
        // into the caller's JSON and lasts only as long as it does.
        if (v_.is_array())
            return &v_[inicio_ + posicao];
        auto it = v_.find(chave);
        if (it == v_.end())
            return std::unexpected(campo_ausente(chave));
        return &*it;
    }

    // Finds the field and hands it to the reader `ler`, the parameter, which hides the method's
    // name inside the body. The return type is the reader's own, so a missing field and a bad
    // value reach the caller as the same kind of error.
    template <class F>
    auto ler(std::size_t posicao, std::string_view chave, F&& ler) const
        -> decltype(ler(std::declval<const Json&>())) {
        auto v = campo(posicao, chave);
        if (!v)
            return std::unexpected(std::move(v.error()));
        return ler(**v);
    }

private:
    // Private, so that a Campos is built through `de`, after the length check `campo` relies on.
    Campos(const Json& v, std::size_t inicio) : v_(v), inicio_(inicio) {}
    // A reference, not a copy: the JSON value must outlive this object.
    const Json& v_;
    std::size_t inicio_;
};

// Used only for the error text. The tags accepted are those compared in ler_ficha, so a new chip
// has to be added in both places.
constexpr std::array<std::string_view, 9> kTiposFicha = {
    "fonte",  "pasta",      "artista",      "album", "extensao",
    "versao", "incompleta", "nunca_tocada", "texto",
};

// The position of a name here becomes its Ordem value in ler_ordem, so moving an entry changes
// which order that name selects.
constexpr std::array<std::string_view, 6> kOrdens = {
    "caminho", "titulo", "artista", "album", "duracao", "nota",
};

template <std::size_t N>
std::string variante_desconhecida(std::string_view texto,
                                  const std::array<std::string_view, N>& nomes) {
    // Lists every accepted name in backquotes, separated by commas. The text received is quoted
    // only as far as inicio_do_texto returns it, with "..." after it when it was cut.
    std::string lista;
    for (std::size_t i = 0; i < N; ++i)
        lista += fmt::format("{}`{}`", i == 0 ? "" : ", ", nomes[i]);
    const auto [inicio, cortado] = inicio_do_texto(texto);
    return fmt::format("unknown variant `{}`{}, expected one of {}", inicio, cortado ? "..." : "",
                       lista);
}

// A chip whose only value besides `negar` is `chave`, read by `ler`.
template <class Variante, class F>
Lido<FichaDto> ficha_com(const Json& v, std::size_t inicio, std::string_view nome,
                         std::string_view chave, F&& ler) {
    // Two values are expected after the tag, the chip's own at position 0 and `negar` at 1. With
    // `inicio` 1, ["artista", "X", false] reads "X" from index 1 and false from index 2. When both
    // are wrong, the error is about the first.
    auto campos = Campos::de(v, inicio, 2, nome);
    if (!campos)
        return std::unexpected(std::move(campos.error()));
    auto valor = campos->ler(0, chave, ler);
    if (!valor)
        return std::unexpected(std::move(valor.error()));
    auto negar = campos->ler(1, "negar", ler_bool);
    if (!negar)
        return std::unexpected(std::move(negar.error()));
    // The braces fill the fields in order, so each chip type used here must declare its value
    // first and `negar` second.
    return FichaDto{Variante{std::move(*valor), *negar}};
}

// A chip with `negar` alone.
template <class Variante>
Lido<FichaDto> ficha_sem(const Json& v, std::size_t inicio, std::string_view nome) {
    // With no value of its own, `negar` moves up to position 0, so the array form is as short as
    // ["versao", true].
    auto campos = Campos::de(v, inicio, 1, nome);
    if (!campos)
        return std::unexpected(std::move(campos.error()));
    auto negar = campos->ler(0, "negar", ler_bool);
    if (!negar)
        return std::unexpected(std::move(negar.error()));
    return FichaDto{Variante{*negar}};
}

Lido<std::vector<FichaDto>> ler_fichas(const Json& v) {
    if (!v.is_array())
        return std::unexpected(tipo_invalido(v, "a sequence"));
    std::vector<FichaDto> fichas;
    fichas.reserve(v.size());
    for (const Json& e : v) {
        // One bad chip fails the whole list, and the chips already read are dropped. An empty
        // array is valid and gives no chips.
        auto f = ler_ficha(e);
        if (!f)
            return std::unexpected(std::move(f.error()));
        fichas.push_back(std::move(*f));
    }
    return fichas;
}

} // namespace

std::expected<Ordem, std::string> ler_ordem(const Json& valor) {
    if (!valor.is_string())
        return std::unexpected(tipo_invalido(valor, "variant identifier"));
    const auto& texto = valor.get_ref<const std::string&>();
    // The comparison is exact, including case. The index found is cast straight to Ordem: "album"
    // is at 3 and gives the enum's value 3.
    for (std::size_t i = 0; i < kOrdens.size(); ++i)
        if (texto == kOrdens[i])
            return static_cast<Ordem>(i);
    return std::unexpected(variante_desconhecida(texto, kOrdens));
}

// Finds the tag first, then lets it choose the type, the key and the reader of the rest. {"tipo":
// "fonte", "id": 3, "negar": false} and ["fonte", 3, false] give the same chip.
std::expected<FichaDto, std::string> ler_ficha(const Json& valor) {
    const Json* tipo = nullptr;
    std::size_t inicio = 0; // where the variant's own values begin in the array form
    if (valor.is_object()) {
        auto it = valor.find("tipo");
        if (it == valor.end())
            return std::unexpected(campo_ausente("tipo"));
        tipo = &*it;
    } else if (valor.is_array()) {
        // Must come before valor[0] and before `inicio` becomes 1, since both need at least one
        // element.
        if (valor.empty())
            return std::unexpected(
                std::string("invalid length 0, expected internally tagged enum FichaDto"));
        tipo = &valor[0];
        inicio = 1;
    } else {
        return std::unexpected(tipo_invalido(valor, "internally tagged enum FichaDto"));
    }
    if (!tipo->is_string())
        return std::unexpected(tipo_invalido(*tipo, "variant identifier"));
    const auto& nome = tipo->get_ref<const std::string&>();

    // Each branch names the key its chip uses in the object form; the array form ignores that key
    // and goes by position. This is the one chip whose value is read as an integer, the others
    // that carry a value read a text.
    if (nome == "fonte")
        return ficha_com<FichaDto::Fonte>(valor, inicio, "struct variant FichaDto::Fonte", "id",
                                          ler_i64);
    if (nome == "pasta")
        return ficha_com<FichaDto::Pasta>(valor, inicio, "struct variant FichaDto::Pasta",
                                          "caminho", ler_texto);
    if (nome == "artista")
        return ficha_com<FichaDto::Artista>(valor, inicio, "struct variant FichaDto::Artista",
                                            "nome", ler_texto);
    if (nome == "album")
        return ficha_com<FichaDto::Album>(valor, inicio, "struct variant FichaDto::Album", "nome",
                                          ler_texto);
    if (nome == "extensao")
        return ficha_com<FichaDto::Extensao>(valor, inicio, "struct variant FichaDto::Extensao",
                                             "ext", ler_texto);
    if (nome == "versao")
        return ficha_sem<FichaDto::Versao>(valor, inicio, "struct variant FichaDto::Versao");
    if (nome == "incompleta")
        return ficha_sem<FichaDto::Incompleta>(valor, inicio,
                                               "struct variant FichaDto::Incompleta");
    if (nome == "nunca_tocada")
        return ficha_sem<FichaDto::NuncaTocada>(valor, inicio,
                                                "struct variant FichaDto::NuncaTocada");
    if (nome == "texto")
        return ficha_com<FichaDto::Texto>(valor, inicio, "struct variant FichaDto::Texto", "busca",
                                          ler_texto);
    // Reached only when no branch above matched the tag.
    return std::unexpected(variante_desconhecida(nome, kTiposFicha));
}

std::expected<ConsultaDto, std::string> ler_consulta(const Json& valor) {
    // Campos treats whatever is not an array as an object, so other kinds of value have to be
    // refused before it is built.
    if (!valor.is_object() && !valor.is_array())
        return std::unexpected(tipo_invalido(valor, "struct ConsultaDto"));
    // All five fields are required, with no defaults, and the numbers passed to `ler` below are
    // their places in the array form. [[], "titulo", false, 50, 0] is a full query: no chips, by
    // title, ascending, 50 rows from the start.
    auto campos = Campos::de(valor, 0, 5, "struct ConsultaDto");
    if (!campos)
        return std::unexpected(std::move(campos.error()));
    ConsultaDto c;
    auto fichas = campos->ler(0, "fichas", ler_fichas);
    if (!fichas)
        return std::unexpected(std::move(fichas.error()));
    c.fichas = std::move(*fichas);
    auto ordem = campos->ler(1, "ordem", ler_ordem);
    if (!ordem)
        return std::unexpected(std::move(ordem.error()));
    c.ordem = *ordem;
    auto decrescente = campos->ler(2, "decrescente", ler_bool);
    if (!decrescente)
        return std::unexpected(std::move(decrescente.error()));
    c.decrescente = *decrescente;
    // Whatever ler_u32 accepts is kept as it is; the bounds are applied later, in
    // consulta_para_query.
    auto limite = campos->ler(3, "limite", ler_u32);
    if (!limite)
        return std::unexpected(std::move(limite.error()));
    c.limite = *limite;
    auto deslocamento = campos->ler(4, "deslocamento", ler_u32);
    if (!deslocamento)
        return std::unexpected(std::move(deslocamento.error()));
    c.deslocamento = *deslocamento;
    return c;
}

TrackQuery consulta_para_query(const ConsultaDto& consulta) {
    TrackQuery q;
    q.filters.reserve(consulta.fichas.size());
    for (const FichaDto& ficha : consulta.fichas) {
        // There is one lambda per chip type and no catch-all, so a type added to the variant
        // without its lambda does not compile. The filters keep the order of the chips, and each
        // carries its chip's `negar` unchanged.
        q.filters.push_back(
            std::visit(Overload{
                           [](const FichaDto::Fonte& f) {
                               return TrackFilter{FilterKind::Source{f.id}, f.negar};
                           },
                           [](const FichaDto::Pasta& f) {
                               return TrackFilter{FilterKind::Folder{f.caminho}, f.negar};
                           },
                           [](const FichaDto::Artista& f) {
                               return TrackFilter{FilterKind::Artist{f.nome}, f.negar};
                           },
                           [](const FichaDto::Album& f) {
                               return TrackFilter{FilterKind::Album{f.nome}, f.negar};
                           },
                           [](const FichaDto::Extensao& f) {
                               return TrackFilter{FilterKind::Extension{f.ext}, f.negar};
                           },
                           [](const FichaDto::Versao& f) {
                               return TrackFilter{FilterKind::HasVersion{}, f.negar};
                           },
                           [](const FichaDto::Incompleta& f) {
                               return TrackFilter{FilterKind::Incomplete{}, f.negar};
                           },
                           [](const FichaDto::NuncaTocada& f) {
                               return TrackFilter{FilterKind::NeverPlayed{}, f.negar};
                           },
                           [](const FichaDto::Texto& f) {
                               return TrackFilter{FilterKind::Text{f.busca}, f.negar};
                           },
                       },
                       ficha.valor));
    }
    // There is no default case: a value not listed here would leave q.sort as TrackQuery
    // initialises it.
    switch (consulta.ordem) {
    case Ordem::Caminho:
        q.sort = SortKey::Path;
        break;
    case Ordem::Titulo:
        q.sort = SortKey::Title;
        break;
    case Ordem::Artista:
        q.sort = SortKey::Artist;
        break;
    case Ordem::Album:
        q.sort = SortKey::Album;
        break;
    case Ordem::Duracao:
        q.sort = SortKey::Duration;
        break;
    case Ordem::Nota:
        q.sort = SortKey::Rating;
        break;
    }
    q.descending = consulta.decrescente;
    // The limit is pulled into 1 to 1000 instead of being refused: 0 becomes 1 and 5000 becomes
    // 1000. The explicit type lets the plain literals be compared with the unsigned limit. The
    // offset has no bound here.
    q.limit = std::clamp<std::uint32_t>(consulta.limite, 1, 1000);
    q.offset = consulta.deslocamento;
    return q;
}

Json para_json(const ResultadoConsulta& r) {
    Json j = Json::object();
    // The tracks go through a para_json overload of their own, while the records below assign
    // their `faixas` directly.
    j["faixas"] = para_json(r.faixas);
    j["total"] = r.total;
    return j;
}

Json para_json(const FonteDto& f) {
    Json j = Json::object();
    // The keys are written by hand, here and in the records below, so renaming a struct field
    // leaves the JSON as it was, and a new field does not appear until it gets a line of its own.
    j["id"] = f.id;
    j["nome"] = f.nome;
    j["caminho"] = f.caminho;
    j["faixas"] = f.faixas;
    return j;
}

Json para_json(const PastaDto& p) {
    Json j = Json::object();
    j["caminho"] = p.caminho;
    j["faixas"] = p.faixas;
    return j;
}

Json para_json(const GrupoDto& g) {
    Json j = Json::object();
    j["nome"] = g.nome;
    j["detalhe"] = g.detalhe;
    j["faixas"] = g.faixas;
    return j;
}

Json para_json(const PlaylistDto& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["nome"] = p.nome;
    j["faixas"] = p.faixas;
    return j;
}

Json para_json(const ResumoDto& r) {
    Json j = Json::object();
    j["total"] = r.total;
    j["incompletas"] = r.incompletas;
    // Two keys here are in camel case, unlike the chip tag "nunca_tocada" that ler_ficha reads, so
    // the two spellings cannot be swapped.
    j["comVersao"] = r.comVersao;
    j["nuncaTocadas"] = r.nuncaTocadas;
    j["afinadas"] = r.afinadas;
    return j;
}

} // namespace vellamor
