// The JSON records the library and playlist commands exchange with the page, besides the track
// record of dto.h and the chip and query records of comandos_biblioteca.h: how a query becomes
// the index's TrackQuery, and how each reply record is written. Every object is written with its
// keys in the order of the fields below. Counts are written as unsigned 32-bit integers: the low
// 32 bits of the index's 64-bit count. Everything here is pure.
#pragma once

#include "comandos_biblioteca.h"
#include "dto.h"
#include "invocacao.h"
#include "query.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellamor {

// The reply of `consultar`: one page of tracks and the number of all matches.
struct ResultadoConsulta {
    std::vector<FaixaDto> faixas;
    std::uint32_t total = 0;
};

// A registered source: `caminho` is its node id (the canonical folder path).
struct FonteDto {
    std::int64_t id = 0;
    std::string nome;
    std::string caminho;
    std::uint32_t faixas = 0;
};

// A folder of a source holding tracks: its path below the root ("" for the root itself).
struct PastaDto {
    std::string caminho;
    std::uint32_t faixas = 0;
};

// An artist (`detalhe` "") or an album (`detalhe` its artist, "" when none).
struct GrupoDto {
    std::string nome;
    std::string detalhe;
    std::uint32_t faixas = 0;
};

struct PlaylistDto {
    std::int64_t id = 0;
    std::string nome;
    std::uint32_t faixas = 0;
};

// The library's counts: all tracks, incomplete ones (title, artist or album missing or empty),
// those with version labels, those never played, those with their own tuning.
struct ResumoDto {
    std::uint32_t total = 0;
    std::uint32_t incompletas = 0;
    std::uint32_t comVersao = 0;
    std::uint32_t nuncaTocadas = 0;
    std::uint32_t afinadas = 0;
};

// The low 32 bits of a count from the index.
inline std::uint32_t contagem_u32(std::int64_t n) {
    return static_cast<std::uint32_t>(n);
}

// The chips in order (texts taken over unchanged), the sort key and direction, the limit clamped
// to 1..1000 (0 counts as 1) and the offset as given.
TrackQuery consulta_para_query(const ConsultaDto& consulta);

// The chip and the sort column as the reader accepts them (also for tests and tools).
std::expected<FichaDto, std::string> ler_ficha(const Json& valor);
std::expected<Ordem, std::string> ler_ordem(const Json& valor);

Json para_json(const ResultadoConsulta& r);
Json para_json(const FonteDto& f);
Json para_json(const PastaDto& p);
Json para_json(const GrupoDto& g);
Json para_json(const PlaylistDto& p);
Json para_json(const ResumoDto& r);

// A list of records as a JSON array in list order.
template <class T>
Json lista_json(const std::vector<T>& itens) {
    Json out = Json::array();
    for (const T& item : itens)
        out.push_back(para_json(item));
    return out;
}

} // namespace vellamor
