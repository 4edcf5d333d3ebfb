// Placeholders for the library, scan and playlist commands whose bodies are not written yet:
// each answers that the command is not available, so nothing pretends to have succeeded.
#include "comandos_biblioteca.h"

#include <fmt/format.h>

namespace vellamor {

namespace {
// The error side of Resultado carries the text, so a caller sees a failed command and not an empty
// success. pendente("varrer") yields "comando ainda nao disponivel: varrer".
Resultado pendente(const char* nome) {
    return std::unexpected(fmt::format("comando ainda nao disponivel: {}", nome));
}
} // namespace

// The JSON argument is ignored and the call succeeds with a value-initialised ConsultaDto. Reading
// the query therefore does not fail here; the refusal comes from consultar.
std::expected<ConsultaDto, std::string> ler_consulta(const Json&) {
    return ConsultaDto{};
}

Resultado fontes(Estado&) {
    return pendente("fontes");
}
Resultado adicionar_fonte(Estado&, const std::string&) {
    return pendente("adicionar_fonte");
}
Resultado remover_fonte(Estado&, std::int64_t) {
    return pendente("remover_fonte");
}
Resultado pastas(Estado&, std::int64_t) {
    return pendente("pastas");
}
// The query is left unnamed because its fields are not looked at: whatever was asked for, the
// answer is the same error.
Resultado consultar(Estado&, const ConsultaDto&) {
    return pendente("consultar");
}
Resultado recentes(Estado&, std::uint32_t) {
    return pendente("recentes");
}
Resultado artistas(Estado&, std::uint32_t) {
    return pendente("artistas");
}
Resultado albuns(Estado&, std::uint32_t) {
    return pendente("albuns");
}
Resultado resumo(Estado&) {
    return pendente("resumo");
}

// No scan is started and Estado is not touched; the error comes back at once.
Resultado varrer(Estado&, std::int64_t) {
    return pendente("varrer");
}

Resultado playlists(Estado&) {
    return pendente("playlists");
}
Resultado criar_playlist(Estado&, const std::string&) {
    return pendente("criar_playlist");
}
Resultado renomear_playlist(Estado&, std::int64_t, const std::string&) {
    return pendente("renomear_playlist");
}
Resultado apagar_playlist(Estado&, std::int64_t) {
    return pendente("apagar_playlist");
}
Resultado playlist_faixas(Estado&, std::int64_t) {
    return pendente("playlist_faixas");
}
// The list of ids is not inspected, so an empty list is refused like a full one.
Resultado adicionar_a_playlist(Estado&, std::int64_t, const std::vector<std::int64_t>&) {
    return pendente("adicionar_a_playlist");
}
Resultado remover_da_playlist(Estado&, std::int64_t, std::int64_t) {
    return pendente("remover_da_playlist");
}

} // namespace vellamor
