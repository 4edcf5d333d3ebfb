// The playlist commands: manual, ordered lists of tracks kept in the index, each track at most
// once per list. Each body holds `banco` for its index work only.
#include "comandos_biblioteca.h"

#include "biblioteca_dto.h"
#include "estado.h"
#include "filename.h"

#include <string_view>

namespace vellamor {

namespace {

// Turns an index error into the text form that Resultado carries, through the error's own
// display().
Resultado erro_indice(const IndexError& e) {
    return std::unexpected(e.display());
}

// A playlist's name as stored: without the white space (Unicode White_Space) at either end.
std::expected<std::string_view, std::string> nome_aparado(std::string_view nome) {
    std::string_view aparado = trim_white_space(nome);
    // Tested after trimming, so a name of nothing but white space is refused like an empty one.
    if (aparado.empty())
        return std::unexpected(std::string("a playlist precisa de um nome"));
    // The result is a view into the caller's characters, not a copy. The string behind `nome` must
    // outlive it, which holds in the commands below because they use it before returning.
    return aparado;
}

} // namespace

Resultado playlists(Estado& estado) {
    // Declared outside the block so that the rows outlive the lock: the DTOs and the JSON are
    // built after `banco` is released.
    IndexResult<std::vector<PlaylistRow>> linhas;
    {
        auto banco = estado.banco.travar();
        linhas = list_playlists(*banco);
    }
    if (!linhas)
        return erro_indice(linhas.error());
    std::vector<PlaylistDto> out;
    out.reserve(linhas->size());
    for (const PlaylistRow& l : *linhas)
        out.push_back(PlaylistDto{l.id, l.nome, contagem_u32(l.count)});
    return lista_json(out);
}

// Validates the name before taking the lock, so a blank name never reaches the index. On success
// the answer is the new playlist's id.
Resultado criar_playlist(Estado& estado, const std::string& nome) {
    auto aparado = nome_aparado(nome);
    if (!aparado)
        return std::unexpected(std::move(aparado.error()));
    IndexResult<std::int64_t> id;
    {
        auto banco = estado.banco.travar();
        id = create_playlist(*banco, *aparado);
    }
    if (!id)
        return erro_indice(id.error());
    return Json(*id);
}

Resultado renomear_playlist(Estado& estado, std::int64_t id, const std::string& nome) {
    auto aparado = nome_aparado(nome);
    if (!aparado)
        return std::unexpected(std::move(aparado.error()));
    IndexResult<void> feito;
    {
        auto banco = estado.banco.travar();
        // Receives the trimmed name, under the same rule as criar_playlist, so renaming cannot
        // leave a playlist with a blank name.
        feito = rename_playlist(*banco, id, *aparado);
    }
    if (!feito)
        return erro_indice(feito.error());
    return Json(nullptr);
}

Resultado apagar_playlist(Estado& estado, std::int64_t id) {
    IndexResult<void> feito;
    {
        auto banco = estado.banco.travar();
        feito = delete_playlist(*banco, id);
    }
    if (!feito)
        return erro_indice(feito.error());
    return Json(nullptr);
}

Resultado playlist_faixas(Estado& estado, std::int64_t id) {
    std::vector<FaixaDto> out;
    {
        // Unlike in playlists, the conversion also runs under the lock. Only finished DTOs leave
        // the block, and the early return on error releases the lock as well.
        auto banco = estado.banco.travar();
        auto faixas = tracks_of_playlist(*banco, id);
        if (!faixas)
            return erro_indice(faixas.error());
        out.reserve(faixas->size());
        for (const Track& t : *faixas)
            out.push_back(faixa_para_dto(t));
    }
    return para_json(out);
}

Resultado adicionar_a_playlist(Estado& estado, std::int64_t id,
                               const std::vector<std::int64_t>& faixas) {
    // Nothing to add counts as success. This returns before the lock and the index call, so the
    // playlist id is not checked in this case.
    if (faixas.empty())
        return Json(nullptr);
    IndexResult<void> feito;
    {
        // Held across every insert, so the whole list goes in before anyone else reads the index.
        auto banco = estado.banco.travar();
        feito = add_to_playlist(*banco, id, faixas);
    }
    if (!feito)
        return erro_indice(feito.error());
    return Json(nullptr);
}

Resultado remover_da_playlist(Estado& estado, std::int64_t id, std::int64_t faixa_id) {
    IndexResult<void> feito;
    {
        auto banco = estado.banco.travar();
        // Takes the track's id, not its position in the list; that is enough because a list holds
        // each track at most once.
        feito = remove_from_playlist(*banco, id, faixa_id);
    }
    if (!feito)
        return erro_indice(feito.error());
    return Json(nullptr);
}

} // namespace vellamor
