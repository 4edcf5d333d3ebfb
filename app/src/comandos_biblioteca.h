// The library, scan and playlist commands: their bodies, called by the dispatcher
// (comandos.h) once it has read and checked the arguments. Each runs on the main thread,
// locks what it needs of `Estado` one mutex at a time, and answers the JSON reply or the error
// text the page shows (an index failure answers the IndexError's display text).
#pragma once

#include "invocacao.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vellamor {

class DesktopFs;
class Estado;

// One filter chip of the page, tagged under "tipo" in JSON. Every kind carries `negar`.
struct FichaDto {
    struct Fonte {
        std::int64_t id = 0;
        bool negar = false;
    };
    struct Pasta {
        std::string caminho;
        bool negar = false;
    };
    struct Artista {
        std::string nome;
        bool negar = false;
    };
    struct Album {
        std::string nome;
        bool negar = false;
    };
    struct Extensao {
        std::string ext;
        bool negar = false;
    };
    struct Versao {
        bool negar = false;
    };
    struct Incompleta {
        bool negar = false;
    };
    struct NuncaTocada {
        bool negar = false;
    };
    struct Texto {
        std::string busca;
        bool negar = false;
    };

    std::variant<Fonte, Pasta, Artista, Album, Extensao, Versao, Incompleta, NuncaTocada, Texto>
        valor;
};

// The sort column of a library query ("caminho", "titulo", "artista", "album", "duracao",
// "nota").
enum class Ordem { Caminho, Titulo, Artista, Album, Duracao, Nota };

// The page's library query, the argument of `consultar`.
struct ConsultaDto {
    std::vector<FichaDto> fichas;
    Ordem ordem = Ordem::Caminho;
    bool decrescente = false;
    std::uint32_t limite = 0;
    std::uint32_t deslocamento = 0;
};

// Reads the `consulta` argument (an object or the five-value array form). The error is the
// detail that follows "invalid args `consulta` for command `consultar`: ", in the JSON
// reader's words ("invalid type: ..., expected ...", "missing field `...`", ...).
std::expected<ConsultaDto, std::string> ler_consulta(const Json& valor);

// Library commands.
Resultado fontes(Estado& estado);
Resultado adicionar_fonte(Estado& estado, const std::string& caminho);
Resultado remover_fonte(Estado& estado, std::int64_t id);
Resultado pastas(Estado& estado, std::int64_t fonte_id);
Resultado consultar(Estado& estado, const ConsultaDto& consulta);
Resultado recentes(Estado& estado, std::uint32_t limite);
Resultado artistas(Estado& estado, std::uint32_t limite);
Resultado albuns(Estado& estado, std::uint32_t limite);
Resultado resumo(Estado& estado);

// The scan of one source.
Resultado varrer(Estado& estado, std::int64_t id);

// The root of source `id`: the one in `raizes`, or else, when the index holds the source and its
// stored folder leads to a folder now, a new root over that stored path, published at once so
// that playback reaches it too. Null when neither (and for an id no source has). Takes
// `raizes`, `banco` and `raizes` again one at a time.
std::shared_ptr<DesktopFs> raiz_da_fonte(Estado& estado, std::int64_t id);

// Playlist commands.
Resultado playlists(Estado& estado);
Resultado criar_playlist(Estado& estado, const std::string& nome);
Resultado renomear_playlist(Estado& estado, std::int64_t id, const std::string& nome);
Resultado apagar_playlist(Estado& estado, std::int64_t id);
Resultado playlist_faixas(Estado& estado, std::int64_t id);
Resultado adicionar_a_playlist(Estado& estado, std::int64_t id,
                               const std::vector<std::int64_t>& faixas);
Resultado remover_da_playlist(Estado& estado, std::int64_t id, std::int64_t faixa_id);

} // namespace vellamor
