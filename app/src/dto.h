// One track as the page sees it, in the library tables, the playlists, the home view and the
// player bar.
#pragma once

#include "index.h"
#include "invocacao.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellamor {

struct FaixaDto {
    std::int64_t id = 0;
    std::string titulo; // the title, or the file name when the title is blank or absent
    std::optional<std::string> artista;
    std::optional<std::string> album;
    std::string duracao; // "mm:ss" (minutes not capped), "--:--" without a duration
    std::optional<std::string> versao;
    std::string caminhoRel;
    std::optional<double> afinacao; // cents; absent when the track has none or it is not finite
    std::uint8_t nota = 0;

    bool operator==(const FaixaDto&) const = default;
};

// Pure; copies the texts it needs.
FaixaDto faixa_para_dto(const Track& track);

// Keys in the order of the fields.
Json para_json(const FaixaDto& faixa);
Json para_json(const std::vector<FaixaDto>& faixas);

// True when `texto` holds a character outside Unicode's White_Space set (an invalid UTF-8 byte
// counts as such a character).
bool tem_texto_visivel(std::string_view texto);

} // namespace vellamor
