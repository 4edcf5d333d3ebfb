/*
 * Takes one call from the page, matches its name against a table built at compile time, and runs
 * the matching command with arguments read from the call's JSON. The name becomes an enumerator, a
 * switch reads that command's keys one by one, and the command's body runs only when every read
 * has succeeded. A refusal travels back as the error side of the same result a command returns, so
 * both reach the responder by one path. The two update commands leave before the switch, because
 * they take over the call itself. Nothing here keeps state between calls.
 */
#include "comandos.h"

#include "atualizacao.h"
#include "comandos_biblioteca.h"
#include "leitura_json.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

namespace vellamor {

namespace {

// ---- Reading the arguments of one call ----------------------------------------------------------

class Argumentos {
public:
    // Keeps a reference to the call and a view of the name, copying neither, so an instance must
    // not outlive them.
    Argumentos(const Invocacao& chamada, std::string_view comando)
        : chamada_(chamada), comando_(comando) {}

    // The value under `chave` read by `leitor`; the error is the whole refusal text.
    template <class F>
    auto ler(std::string_view chave, F&& leitor) const
        -> Lido<typename decltype(leitor(Json()))::value_type> {
        // Tested before the lookup, so a bytes payload gets its own wording instead of being
        // reported as a missing key.
        if (chamada_.bytes)
            return recusa(chave, fmt::format("command {} expected a value for key {} but the IPC "
                                             "call used a bytes payload",
                                             comando_, chave));
        const Json* v = valor(chave);
        if (!v)
            return recusa(chave, chave_ausente(comando_, chave));
        // The reader sees only the value, so its error says what is wrong with it but not where;
        // `recusa` adds the key and the command. For `volume` without its key the text is "invalid
        // args `valor` for command `volume`: command volume missing required key valor".
        auto lido = leitor(*v);
        if (!lido)
            return recusa(chave, lido.error());
        return std::move(*lido);
    }

    // Like `ler`, but a missing key gives none.
    Lido<std::optional<double>> ler_f64_opcional(std::string_view chave) const {
        // Only an absent key yields none here. A bytes payload falls through to `ler`, which
        // refuses it, and a key that is present is still checked by the reader. The reader below
        // is written with its namespace because this method's own name hides it.
        if (!chamada_.bytes && !valor(chave))
            return std::optional<double>{};
        return ler(chave, vellamor::ler_f64_opcional);
    }

private:
    // The pointer leads into the call's own JSON and is null for an absent key or when the
    // arguments are no object. A key holding JSON null gives a non-null pointer, so it is the
    // reader that decides about it.
    const Json* valor(std::string_view chave) const {
        const Json& args = chamada_.args;
        if (!args.is_object())
            return nullptr;
        const auto it = args.find(chave);
        return it == args.end() ? nullptr : &*it;
    }

    std::unexpected<std::string> recusa(std::string_view chave, std::string_view detalhe) const {
        return std::unexpected(args_invalidos(chave, comando_, detalhe));
    }

    const Invocacao& chamada_;
    std::string_view comando_;
};

// ---- The command names --------------------------------------------------------------------------

enum class Comando {
    // A new command needs an enumerator here, a row in `kComandos` and a case in `executar`.
    fontes,
    adicionar_fonte,
    remover_fonte,
    varrer,
    pastas,
    consultar,
    recentes,
    artistas,
    albuns,
    resumo,
    tocar,
    alternar,
    parar,
    proximo,
    anterior,
    posicionar,
    volume,
    velocidade,
    aleatorio,
    repeticao,
    definir_repeticao,
    afinar,
    afinar_faixa,
    eq_ligado,
    eq_banda,
    eq_preamp,
    eq_plano,
    playlists,
    criar_playlist,
    renomear_playlist,
    apagar_playlist,
    playlist_faixas,
    adicionar_a_playlist,
    remover_da_playlist,
    estado_player,
    verificar_atualizacao,
    instalar_atualizacao,
};

struct NomeComando {
    std::string_view nome;
    Comando comando;
};

// The row order need not match the enum; it only sets the order of comparison among names of equal
// length. The size is written out: a surplus row does not compile, and a missing one leaves an
// empty name, which the length assertion below rejects.
constexpr std::array<NomeComando, 37> kComandos{{
    {"fontes", Comando::fontes},
    {"adicionar_fonte", Comando::adicionar_fonte},
    {"remover_fonte", Comando::remover_fonte},
    {"varrer", Comando::varrer},
    {"pastas", Comando::pastas},
    {"consultar", Comando::consultar},
    {"recentes", Comando::recentes},
    {"artistas", Comando::artistas},
    {"albuns", Comando::albuns},
    {"resumo", Comando::resumo},
    {"tocar", Comando::tocar},
    {"alternar", Comando::alternar},
    {"parar", Comando::parar},
    {"proximo", Comando::proximo},
    {"anterior", Comando::anterior},
    {"posicionar", Comando::posicionar},
    {"volume", Comando::volume},
    {"velocidade", Comando::velocidade},
    {"aleatorio", Comando::aleatorio},
    {"repeticao", Comando::repeticao},
    {"definir_repeticao", Comando::definir_repeticao},
    {"afinar", Comando::afinar},
    {"afinar_faixa", Comando::afinar_faixa},
    {"eq_ligado", Comando::eq_ligado},
    {"eq_banda", Comando::eq_banda},
    {"eq_preamp", Comando::eq_preamp},
    {"eq_plano", Comando::eq_plano},
    {"playlists", Comando::playlists},
    {"criar_playlist", Comando::criar_playlist},
    {"renomear_playlist", Comando::renomear_playlist},
    {"apagar_playlist", Comando::apagar_playlist},
    {"playlist_faixas", Comando::playlist_faixas},
    {"adicionar_a_playlist", Comando::adicionar_a_playlist},
    {"remover_da_playlist", Comando::remover_da_playlist},
    {"estado_player", Comando::estado_player},
    {"verificar_atualizacao", Comando::verificar_atualizacao},
    {"instalar_atualizacao", Comando::instalar_atualizacao},
}};

constexpr std::size_t kMenorNome = 5;
constexpr std::size_t kMaiorNome = 21;

// The names grouped by length, so a lookup compares the bytes of the few names of that length.
struct IndicePorTamanho {
    // First index is the name length, second the position within it; slots past `quantos` stay
    // null. The fullest length is 6, with seven names in its eight slots.
    std::array<std::array<const NomeComando*, 8>, kMaiorNome + 1> nomes{};
    std::array<std::size_t, kMaiorNome + 1> quantos{};
};

// Must loop by reference, since the stored pointers have to lead to the static table and not to a
// copy. Being evaluated at compile time, a ninth name of one length or a name beyond the longest
// length stops the build instead of writing past an array.
constexpr IndicePorTamanho indexar() {
    IndicePorTamanho indice;
    for (const auto& c : kComandos) {
        const std::size_t n = c.nome.size();
        indice.nomes[n][indice.quantos[n]++] = &c;
    }
    return indice;
}

constexpr IndicePorTamanho kPorTamanho = indexar();

static_assert([] {
    for (const auto& c : kComandos)
        if (c.nome.size() < kMenorNome || c.nome.size() > kMaiorNome)
            return false;
    return true;
}());

std::optional<Comando> reconhecer(std::string_view nome) {
    // This check must precede the lookup, because the length is used directly as an array index
    // and the arrays end at 21. For "volume" the length is 6, and it is the sixth of seven
    // candidates compared.
    if (nome.size() < kMenorNome || nome.size() > kMaiorNome)
        return std::nullopt;
    for (std::size_t i = 0; i < kPorTamanho.quantos[nome.size()]; ++i)
        if (kPorTamanho.nomes[nome.size()][i]->nome == nome)
            return kPorTamanho.nomes[nome.size()][i]->comando;
    return std::nullopt;
}

// ---- Running one command -----------------------------------------------------------------------

Resultado executar(Comando comando, Estado& e, const Argumentos& a) {
    // Reads the arguments in order; the first refusal is the answer.
#define LER(var, chave, leitor)                                                                    \
    auto var = a.ler(chave, leitor);                                                               \
    if (!var)                                                                                      \
        return std::unexpected(std::move(var.error()));

    // Gives `ler_u64` the one-argument shape that `ler` expects. The bound is the whole 64-bit
    // range, so no limit on the band index is applied at this stage.
    const auto u64 = [](const Json& v) {
        return ler_u64(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    };

    // Cases that read arguments need their own braces, because `LER` declares variables that a
    // jump to a later case may not skip.
    switch (comando) {
    case Comando::fontes:
        return fontes(e);
    case Comando::adicionar_fonte: {
        LER(caminho, "caminho", ler_texto);
        return adicionar_fonte(e, *caminho);
    }
    case Comando::remover_fonte: {
        LER(id, "id", ler_i64);
        return remover_fonte(e, *id);
    }
    case Comando::varrer: {
        LER(id, "id", ler_i64);
        return varrer(e, *id);
    }
    case Comando::pastas: {
        LER(fonte, "fonteId", ler_i64);
        return pastas(e, *fonte);
    }
    case Comando::consultar: {
        LER(consulta, "consulta", ler_consulta);
        return consultar(e, *consulta);
    }
    // The limit is not refused for its size: `recentes` clamps it to 1..100, so 0 acts as 1 and
    // 5000 as 100. `artistas` and `albuns` clamp to 1..60.
    case Comando::recentes: {
        LER(limite, "limite", ler_u32);
        return recentes(e, *limite);
    }
    case Comando::artistas: {
        LER(limite, "limite", ler_u32);
        return artistas(e, *limite);
    }
    case Comando::albuns: {
        LER(limite, "limite", ler_u32);
        return albuns(e, *limite);
    }
    case Comando::resumo:
        return resumo(e);
    // With both arguments unreadable only `faixaId` is reported, and playback is left as it was.
    case Comando::tocar: {
        LER(faixa, "faixaId", ler_i64);
        LER(fila, "fila", ler_lista_i64);
        return tocar(e, *faixa, *fila);
    }
    case Comando::alternar:
        return alternar(e);
    case Comando::parar:
        return parar(e);
    case Comando::proximo:
        return proximo(e);
    case Comando::anterior:
        return anterior(e);
    case Comando::posicionar: {
        LER(segundos, "segundos", ler_f64);
        return posicionar(e, *segundos);
    }
    case Comando::volume: {
        LER(valor, "valor", ler_f32);
        return volume(e, *valor);
    }
    case Comando::velocidade: {
        LER(valor, "valor", ler_f64);
        return velocidade(e, *valor);
    }
    case Comando::aleatorio: {
        LER(ligado, "ligado", ler_bool);
        return aleatorio(e, *ligado);
    }
    case Comando::repeticao:
        return repeticao(e);
    case Comando::definir_repeticao: {
        LER(modo, "modo", ler_texto);
        return definir_repeticao(e, *modo);
    }
    case Comando::afinar: {
        LER(cents, "cents", ler_f64);
        return afinar(e, *cents);
    }
    case Comando::afinar_faixa: {
        LER(faixa, "faixaId", ler_i64);
        // `LER` would refuse an absent key, so this read is spelled out. `*cents` is itself an
        // optional, and an absent key reaches `afinar_faixa` as none.
        auto cents = a.ler_f64_opcional("cents");
        if (!cents)
            return std::unexpected(std::move(cents.error()));
        return afinar_faixa(e, *faixa, *cents);
    }
    case Comando::eq_ligado: {
        LER(ligado, "ligado", ler_bool);
        return eq_ligado(e, *ligado);
    }
    case Comando::eq_banda: {
        LER(indice, "indice", u64);
        LER(db, "db", ler_f32);
        return eq_banda(e, *indice, *db);
    }
    case Comando::eq_preamp: {
        LER(db, "db", ler_f32);
        return eq_preamp(e, *db);
    }
    case Comando::eq_plano:
        return eq_plano(e);
    case Comando::playlists:
        return playlists(e);
    case Comando::criar_playlist: {
        LER(nome, "nome", ler_texto);
        return criar_playlist(e, *nome);
    }
    case Comando::renomear_playlist: {
        LER(id, "id", ler_i64);
        LER(nome, "nome", ler_texto);
        return renomear_playlist(e, *id, *nome);
    }
    case Comando::apagar_playlist: {
        LER(id, "id", ler_i64);
        return apagar_playlist(e, *id);
    }
    case Comando::playlist_faixas: {
        LER(id, "id", ler_i64);
        return playlist_faixas(e, *id);
    }
    case Comando::adicionar_a_playlist: {
        LER(id, "id", ler_i64);
        LER(faixas, "faixas", ler_lista_i64);
        return adicionar_a_playlist(e, *id, *faixas);
    }
    // Both ids have the same type, so swapping them would compile unnoticed: the first is the
    // playlist, the second the track.
    case Comando::remover_da_playlist: {
        LER(id, "id", ler_i64);
        LER(faixa, "faixaId", ler_i64);
        return remover_da_playlist(e, *id, *faixa);
    }
    case Comando::estado_player:
        return estado_player(e);
    case Comando::verificar_atualizacao:
    case Comando::instalar_atualizacao:
        break; // handed to the async runtime by the caller
    }
#undef LER
    // Reached only through the `break` of the update cases, as the other cases return.
    return Json(nullptr);
}

} // namespace

// The result tells whether the name was recognised, not whether the command succeeded: a refused
// or failed call also gives true.
bool despachar_comando(Estado& estado, Invocacao& chamada,
                       const std::shared_ptr<const Atualizacoes>& atualizacoes) {
    const auto comando = reconhecer(chamada.nome);
    if (!comando)
        return false;

    // Has to come before `executar`, which would answer these two with a plain null.
    if (*comando == Comando::verificar_atualizacao || *comando == Comando::instalar_atualizacao) {
        if (!atualizacoes) {
            if (chamada.responder)
                chamada.responder(std::unexpected(std::string("atualizacoes indisponiveis")));
            return true;
        }
        // Both branches move the call away, so neither it nor its responder may be used here
        // afterwards.
        if (*comando == Comando::verificar_atualizacao)
            verificar_atualizacao(atualizacoes, std::move(chamada));
        else
            instalar_atualizacao(atualizacoes, std::move(chamada));
        return true;
    }

    // The name is viewed inside the call, which stays in place until the command has finished.
    // Without a responder the command still runs and takes effect; only its reply is dropped.
    Resultado resposta = executar(*comando, estado, Argumentos(chamada, chamada.nome));
    if (chamada.responder)
        chamada.responder(std::move(resposta));
    return true;
}

} // namespace vellamor
