// The library commands: sources, folders, the library query, the home view's lists and the
// summary counts. Each runs on the main thread and holds `banco` only for the steps that read or
// write the index, never together with another of Estado's mutexes.
#include "comandos_biblioteca.h"

#include "biblioteca_dto.h"
#include "estado.h"
#include "lib.h"
#include "query.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vellamor {

namespace fs = std::filesystem;

namespace {

Resultado erro_indice(const IndexError& e) {
    return std::unexpected(e.display());
}

// A count whose failure counts as 0 (fontes and resumo report no count failure).
std::uint32_t contar(const IndexConnection& db, std::vector<TrackFilter> filtros) {
    TrackQuery q;
    q.filters = std::move(filtros);
    q.sort = SortKey::Path;
    auto n = count_tracks(db, q);
    return n ? contagem_u32(*n) : 0;
}

// The name of a new source: the last component of the path as the caller wrote it, trailing
// separators and "." components not counting; the whole text when there is no such component
// (the file-system root) or it is "..".
std::string nome_da_fonte(std::string_view caminho) {
    std::string_view ultimo;
    std::size_t pos = 0;
    while (pos <= caminho.size()) {
        std::size_t fim = caminho.find('/', pos);
        if (fim == std::string_view::npos)
            fim = caminho.size();
        std::string_view parte = caminho.substr(pos, fim - pos);
        if (!parte.empty() && parte != ".")
            ultimo = parte;
        pos = fim + 1;
    }
    if (ultimo.empty() || ultimo == "..")
        return std::string(caminho);
    return std::string(ultimo);
}

std::string sem_utf8(std::string_view caminho) {
    return "o caminho da pasta nao e texto UTF-8 valido: " + utf8_escaped(caminho);
}

// The registered source that is the folder at `real` (a canonical path), or none; or the refusal
// when the folder overlaps a source. Both compare the real paths that the stored sources lead to
// now, so a library moved elsewhere with a link left at its old place, or one below a parent
// folder that became a link, is the same source whichever of its paths is given. When two
// stored sources lead to one folder, the one stored under that very text wins, else the first.
//
// Sources never overlap: a folder inside a source would take that source's tracks over at its
// first scan, and removing it would delete tracks whose files are still in the other source.
std::expected<const Source*, std::string> fonte_da_pasta(const std::vector<Source>& cadastradas,
                                                         std::string_view real) {
    std::vector<std::string> reais;
    reais.reserve(cadastradas.size());
    for (const Source& s : cadastradas)
        reais.push_back(caminho_real(s.node_id));
    const Source* mesma = nullptr;
    for (std::size_t i = 0; i < cadastradas.size(); ++i) {
        if (!same_path(reais[i], real))
            continue;
        if (same_path(cadastradas[i].node_id, real))
            return &cadastradas[i];
        if (mesma == nullptr)
            mesma = &cadastradas[i];
    }
    if (mesma != nullptr)
        return mesma;
    for (std::size_t i = 0; i < cadastradas.size(); ++i) {
        if (is_inside_root(reais[i], real))
            return std::unexpected("a pasta ja faz parte da fonte " + cadastradas[i].name);
        if (is_inside_root(real, reais[i]))
            return std::unexpected("a pasta contem a fonte " + cadastradas[i].name);
    }
    return nullptr;
}

// Puts the root under the source id (replacing one held there) and hands the new list of roots
// to playback.
void publicar_raiz(Estado& estado, std::int64_t id, std::shared_ptr<DesktopFs> raiz) {
    estado.raizes.travar()->insert_or_assign(id, std::move(raiz));
    estado.publicar_raizes();
}

std::uint32_t limitar(std::uint32_t pedido, std::uint32_t maximo) {
    return std::clamp<std::uint32_t>(pedido, 1, maximo);
}

} // namespace

Resultado fontes(Estado& estado) {
    auto banco = estado.banco.travar();
    auto lista = list_sources(*banco);
    if (!lista)
        return erro_indice(lista.error());
    std::vector<FonteDto> out;
    out.reserve(lista->size());
    for (const Source& s : *lista)
        out.push_back(FonteDto{s.id, s.name, s.node_id,
                               contar(*banco, {TrackFilter{FilterKind::Source{s.id}, false}})});
    return lista_json(out);
}

Resultado adicionar_fonte(Estado& estado, const std::string& caminho) {
    // A path that is not UTF-8 cannot be a node id or a name: it would be stored with U+FFFD in
    // its place and then lead nowhere. Both the path given and the folder it leads to count,
    // except that a registered source keeps the path it was stored under.
    if (!is_utf8(caminho))
        return std::unexpected(sem_utf8(caminho));
    auto raiz = resolver_raiz(caminho);
    if (!raiz)
        return std::unexpected("pasta ilegivel: " + raiz.error().display());
    const std::string nome = nome_da_fonte(caminho);

    std::vector<Source> cadastradas;
    {
        auto banco = estado.banco.travar();
        auto lidas = list_sources(*banco);
        if (!lidas)
            return erro_indice(lidas.error());
        cadastradas = std::move(*lidas);
    }
    auto mesma = fonte_da_pasta(cadastradas, raiz->native());
    if (!mesma)
        return std::unexpected(std::move(mesma.error()));
    // The same folder again keeps its stored path, which its tracks' node ids are made of.
    std::shared_ptr<DesktopFs> vfs;
    if (*mesma != nullptr) {
        vfs = std::make_shared<DesktopFs>(fs::path((*mesma)->node_id));
    } else {
        if (!is_utf8(raiz->native()))
            return std::unexpected(sem_utf8(raiz->native()));
        vfs = std::make_shared<DesktopFs>(std::move(*raiz));
    }
    const std::string node_id = vfs->root_id();

    std::int64_t id = 0;
    {
        auto banco = estado.banco.travar();
        auto novo = add_source(*banco, node_id, nome);
        if (!novo)
            return erro_indice(novo.error());
        id = *novo;
    }
    publicar_raiz(estado, id, std::move(vfs));

    std::vector<Source> lista;
    {
        auto banco = estado.banco.travar();
        auto lidas = list_sources(*banco);
        if (!lidas)
            return erro_indice(lidas.error());
        lista = std::move(*lidas);
    }
    auto it = std::ranges::find(lista, id, &Source::id);
    if (it == lista.end())
        return std::unexpected(std::string("fonte nao encontrada depois de cadastrar"));
    return para_json(FonteDto{it->id, it->name, it->node_id, 0});
}

std::shared_ptr<DesktopFs> raiz_da_fonte(Estado& estado, std::int64_t id) {
    {
        auto raizes = estado.raizes.travar();
        if (auto it = raizes->find(id); it != raizes->end())
            return it->second;
    }
    std::string node_id;
    {
        auto banco = estado.banco.travar();
        auto lista = list_sources(*banco);
        if (!lista)
            return nullptr;
        auto it = std::ranges::find(*lista, id, &Source::id);
        if (it == lista->end())
            return nullptr;
        node_id = it->node_id;
    }
    // Over the stored path, which the tracks' node ids are made of, once it leads to a folder.
    if (!resolver_raiz(node_id))
        return nullptr;
    auto vfs = std::make_shared<DesktopFs>(fs::path(node_id));
    publicar_raiz(estado, id, vfs);
    return vfs;
}

Resultado remover_fonte(Estado& estado, std::int64_t id) {
    {
        auto banco = estado.banco.travar();
        auto feito = remove_source(*banco, id);
        if (!feito)
            return erro_indice(feito.error());
    }
    {
        // The root is released outside the lock: a scan or a load may still hold it.
        std::shared_ptr<DesktopFs> antiga;
        {
            auto raizes = estado.raizes.travar();
            if (auto it = raizes->find(id); it != raizes->end()) {
                antiga = std::move(it->second);
                raizes->erase(it);
            }
        }
    }
    estado.publicar_raizes();
    // The source's tracks went with it, and the index hands their ids out again.
    estado.esquecer_faixas_apagadas();
    return Json(nullptr);
}

Resultado pastas(Estado& estado, std::int64_t fonte_id) {
    auto banco = estado.banco.travar();
    auto linhas = list_folders(*banco, fonte_id);
    if (!linhas)
        return erro_indice(linhas.error());
    std::vector<PastaDto> out;
    out.reserve(linhas->size());
    for (const NameCount& l : *linhas)
        out.push_back(PastaDto{l.name, contagem_u32(l.count)});
    return lista_json(out);
}

Resultado consultar(Estado& estado, const ConsultaDto& consulta) {
    const TrackQuery query = consulta_para_query(consulta);
    ResultadoConsulta r;
    {
        // One hold for the count and the page, so both see the same index.
        auto banco = estado.banco.travar();
        auto total = count_tracks(*banco, query);
        if (!total)
            return erro_indice(total.error());
        auto faixas = query_tracks(*banco, query);
        if (!faixas)
            return erro_indice(faixas.error());
        r.total = contagem_u32(*total);
        r.faixas.reserve(faixas->size());
        for (const Track& t : *faixas)
            r.faixas.push_back(faixa_para_dto(t));
    }
    return para_json(r);
}

Resultado recentes(Estado& estado, std::uint32_t limite) {
    std::vector<FaixaDto> out;
    {
        auto banco = estado.banco.travar();
        auto faixas = recent_tracks(*banco, limitar(limite, 100));
        if (!faixas)
            return erro_indice(faixas.error());
        out.reserve(faixas->size());
        for (const Track& t : *faixas)
            out.push_back(faixa_para_dto(t));
    }
    return para_json(out);
}

Resultado artistas(Estado& estado, std::uint32_t limite) {
    IndexResult<std::vector<NameCount>> linhas;
    {
        auto banco = estado.banco.travar();
        linhas = list_artists(*banco, limitar(limite, 60));
    }
    if (!linhas)
        return erro_indice(linhas.error());
    std::vector<GrupoDto> out;
    out.reserve(linhas->size());
    for (const NameCount& l : *linhas)
        out.push_back(GrupoDto{l.name, "", contagem_u32(l.count)});
    return lista_json(out);
}

Resultado albuns(Estado& estado, std::uint32_t limite) {
    IndexResult<std::vector<AlbumCount>> linhas;
    {
        auto banco = estado.banco.travar();
        linhas = list_albums(*banco, limitar(limite, 60));
    }
    if (!linhas)
        return erro_indice(linhas.error());
    std::vector<GrupoDto> out;
    out.reserve(linhas->size());
    for (const AlbumCount& l : *linhas)
        out.push_back(GrupoDto{l.album, l.artist, contagem_u32(l.count)});
    return lista_json(out);
}

Resultado resumo(Estado& estado) {
    ResumoDto r;
    {
        auto banco = estado.banco.travar();
        r.total = contar(*banco, {});
        r.incompletas = contar(*banco, {TrackFilter{FilterKind::Incomplete{}, false}});
        r.comVersao = contar(*banco, {TrackFilter{FilterKind::HasVersion{}, false}});
        r.nuncaTocadas = contar(*banco, {TrackFilter{FilterKind::NeverPlayed{}, false}});
        r.afinadas = contar(*banco, {TrackFilter{FilterKind::Tuned{}, false}});
    }
    return para_json(r);
}

} // namespace vellamor
