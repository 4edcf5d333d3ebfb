/*
 * Turns an index track into the form the page receives, in two steps: faixa_para_dto picks and
 * formats the values, and para_json writes them out as an object or a list. The title passes
 * through tem_texto_visivel, which decodes UTF-8 by hand to decide whether there is anything to
 * see. The functions share no state.
 */
#include "dto.h"

#include "json.h"

#include <fmt/format.h>

#include <cmath>

namespace vellamor {

namespace {

bool espaco_unicode(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string duracao_texto(const std::optional<std::int64_t>& ms) {
    if (!ms)
        return "--:--";
    // The stored milliseconds read as an unsigned 64-bit count.
    const auto d = static_cast<std::uint64_t>(*ms);
    // Minutes are not split into hours: 3725000 ms gives 62 minutes and 3725 % 60 = 5 seconds, so
    // "62:05". Part seconds are dropped.
    return fmt::format("{:02}:{:02}", d / 60000, (d / 1000) % 60);
}

} // namespace

// Stops at the first character that is not white space. Malformed UTF-8 also ends the search with
// true, so a damaged title is kept. Empty text gives false.
bool tem_texto_visivel(std::string_view texto) {
    std::size_t i = 0;
    while (i < texto.size()) {
        const auto b = static_cast<unsigned char>(texto[i]);
        char32_t c;
        std::size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            n = 4;
        } else {
            return true; // not a lead byte
        }
        // A sequence cut off by the end of the text counts as visible; the test also keeps the
        // loop below within bounds.
        if (i + n > texto.size())
            return true;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(texto[i + k]);
            if ((cont & 0xC0) != 0x80)
                return true;
            // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then
            // 0x3000, the ideographic space.
            c = (c << 6) | (cont & 0x3F);
        }
        if (!espaco_unicode(c))
            return true;
        i += n;
    }
    return false;
}

FaixaDto faixa_para_dto(const Track& track) {
    FaixaDto dto;
    dto.id = track.id;
    dto.titulo = track.title && tem_texto_visivel(*track.title) ? *track.title : track.file_name;
    dto.artista = track.artist;
    dto.album = track.album;
    dto.duracao = duracao_texto(track.duration_ms);
    dto.versao = track.version_tag;
    dto.caminhoRel = track.rel_path;
    // NaN and the infinities have no JSON form, so such a tuning is left absent.
    if (track.tuning_cents && std::isfinite(*track.tuning_cents))
        dto.afinacao = track.tuning_cents;
    dto.nota = track.rating;
    return dto;
}

Json para_json(const FaixaDto& f) {
    // Absent texts become null and keep their key, so every track object has the same set of keys.
    auto texto_ou_nulo = [](const std::optional<std::string>& s) {
        return s ? Json(*s) : Json(nullptr);
    };
    Json j = Json::object();
    j["id"] = f.id;
    j["titulo"] = f.titulo;
    j["artista"] = texto_ou_nulo(f.artista);
    j["album"] = texto_ou_nulo(f.album);
    j["duracao"] = f.duracao;
    j["versao"] = texto_ou_nulo(f.versao);
    j["caminhoRel"] = f.caminhoRel;
    j["afinacao"] = numero_json(f.afinacao);
    j["nota"] = f.nota;
    return j;
}

Json para_json(const std::vector<FaixaDto>& faixas) {
    Json lista = Json::array();
    for (const auto& f : faixas)
        lista.push_back(para_json(f));
    return lista;
}

} // namespace vellamor
