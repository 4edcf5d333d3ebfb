/*
 * Carries out the changes to the shared playback state, the play queue and the list of source
 * roots, and builds the player snapshot the page reads. A start runs through `iniciar`: the
 * caller's choice picks an id, the index supplies the track, the play left behind is recorded, and
 * the engine gets its commands. `reproducao` is the outer lock there; `fila`, `banco`, `motor` and
 * the shared position are taken inside it, one at a time, and released before the next. New code
 * should keep that nesting, because the reverse order could deadlock with a start.
 */
#include "estado.h"

#include "json.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vellamor {

std::string_view nome_repeticao(Repeticao modo) {
    switch (modo) {
    case Repeticao::Fila:
        return "fila";
    case Repeticao::Faixa:
        return "faixa";
    case Repeticao::Nenhuma:
        break;
    }
    return "nenhuma";
}

// The cycle is Nenhuma, Fila, Faixa and back to Nenhuma.
Repeticao proxima_repeticao(Repeticao modo) {
    switch (modo) {
    case Repeticao::Nenhuma:
        return Repeticao::Fila;
    case Repeticao::Fila:
        return Repeticao::Faixa;
    case Repeticao::Faixa:
        break;
    }
    return Repeticao::Nenhuma;
}

// Inverse of `nome_repeticao` for its three names; an unknown or empty name is not an error and
// gives Nenhuma.
Repeticao repeticao_de_nome(std::string_view nome) {
    if (nome == "faixa")
        return Repeticao::Faixa;
    if (nome == "fila")
        return Repeticao::Fila;
    return Repeticao::Nenhuma;
}

Json para_json(const EstadoPlayer& e) {
    Json bandas = Json::array();
    for (float g : e.eqBandas)
        bandas.push_back(numero_json(g));
    Json j = Json::object();
    j["faixaId"] = e.faixaId ? Json(*e.faixaId) : Json(nullptr);
    j["tocando"] = e.tocando;
    j["posicao"] = numero_json(e.posicao);
    j["duracao"] = numero_json(e.duracao);
    j["cents"] = numero_json(e.cents);
    j["velocidade"] = numero_json(e.velocidade);
    j["volume"] = numero_json(e.volume);
    j["eqLigado"] = e.eqLigado;
    j["eqPreamp"] = numero_json(e.eqPreamp);
    j["eqBandas"] = std::move(bandas);
    j["aleatorio"] = e.aleatorio;
    j["repeticao"] = e.repeticao;
    j["filaTotal"] = e.filaTotal;
    j["filaPosicao"] = e.filaPosicao;
    // Null also when `faixaId` is set but the index gave no track for it, so a reader has to check
    // the two keys separately.
    j["faixa"] = e.faixa ? para_json(*e.faixa) : Json(nullptr);
    return j;
}

std::uint64_t semente_do_relogio() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (ns < 0)
        return 0x9e3779b9;
    // The low bit is forced on because xorshift never leaves zero: a zero seed would make every
    // draw 0.
    return static_cast<std::uint64_t>(ns) | 1;
}

void Fila::reordenar(std::int64_t atual_id) {
    // The clock is read only when the order is shuffled.
    if (aleatorio && ids.size() >= 2)
        reordenar_com_semente(atual_id, semente_do_relogio());
    else
        reordenar_com_semente(atual_id, 0);
}

// Rebuilds `sequencia` as a permutation of the indices into `ids` and sets `atual`, a position in
// `sequencia` and not in `ids`. With ids 10, 20, 30 and current id 20, the plain order is 0, 1, 2
// with `atual` 1; a shuffle puts index 1 first with `atual` 0. The same seed gives the same order.
void Fila::reordenar_com_semente(std::int64_t atual_id, std::uint64_t semente) {
    const std::size_t n = ids.size();
    sequencia.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        sequencia[i] = i;
    // An id that occurs twice is found at its first place; an absent one gives k equal to n, and
    // `atual` then falls to 0.
    const std::size_t k =
        static_cast<std::size_t>(std::find(ids.begin(), ids.end(), atual_id) - ids.begin());
    const bool achado = k < n;

    if (aleatorio && n >= 2) {
        // Fisher-Yates driven by xorshift64 (13, 7, 17).
        std::uint64_t x = semente;
        for (std::size_t i = n; i >= 2; --i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const std::size_t j = static_cast<std::size_t>(x % i);
            std::swap(sequencia[i - 1], sequencia[j]);
        }
        // The current track goes to the front, so the whole rest of the shuffled queue still lies
        // ahead of it.
        if (achado) {
            const auto p = std::find(sequencia.begin(), sequencia.end(), k);
            std::iter_swap(p, sequencia.begin());
        }
        atual = 0;
        return;
    }
    atual = achado ? k : 0;
}

// Drops the ids that `fora` accepts and keeps the play order of the others. Example: ids 10, 20,
// 30 in order 2, 0, 1 with `atual` 1 (id 10). Removing 10 leaves ids 20, 30 in order 1, 0 and
// `atual` 0, which is id 30, so the next step goes on to 20 as it would have before.
void Fila::retirar(const std::function<bool(std::int64_t)>& fora) {
    constexpr std::size_t kFora = static_cast<std::size_t>(-1);
    std::vector<std::size_t> novo_indice(ids.size(), kFora);
    std::vector<std::int64_t> ficam;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (fora(ids[i]))
            continue;
        novo_indice[i] = ficam.size();
        ficam.push_back(ids[i]);
    }
    std::vector<std::size_t> ordem;
    std::size_t novo_atual = 0;
    bool atual_fica = false;
    for (std::size_t k = 0; k < sequencia.size(); ++k) {
        const std::size_t i = sequencia[k];
        const std::size_t novo = i < novo_indice.size() ? novo_indice[i] : kFora;
        if (k == atual)
            atual_fica = novo != kFora;
        if (novo == kFora)
            continue;
        // Ends at the current entry if it stays, otherwise at the last kept entry before it, or at
        // 0 when there is none.
        if (k < atual || (k == atual && atual_fica))
            novo_atual = ordem.size();
        ordem.push_back(novo);
    }
    // A play order that was not a whole permutation (every reader checks its entries) is made
    // whole again in the list's own order.
    if (ordem.size() != ficam.size()) {
        ordem.resize(ficam.size());
        for (std::size_t i = 0; i < ordem.size(); ++i)
            ordem[i] = i;
        novo_atual = 0;
    }
    ids = std::move(ficam);
    sequencia = std::move(ordem);
    atual = novo_atual;
}

// Empty for a position past the end, which covers position 0 of an empty queue.
std::optional<std::int64_t> Fila::entrada(std::size_t i) const {
    if (i >= sequencia.size() || sequencia[i] >= ids.size())
        return std::nullopt;
    return ids[sequencia[i]];
}

// Whole seconds, cut off and not rounded: 12.9 gives 12, and 200.9 with a duration of 200.0 gives
// 200. The upper bound is tested before the cast, since converting a double that does not fit the
// integer is undefined.
std::uint32_t segundos_de_reproducao(double segundos, std::optional<double> duracao) {
    if (duracao && *duracao >= 0.0 && segundos > *duracao)
        segundos = *duracao; // a NaN or negative duration bounds nothing
    if (!(segundos > 0.0))
        return 0; // negative, zero and NaN
    if (segundos >= 4294967295.0)
        return 4294967295u;
    return static_cast<std::uint32_t>(segundos);
}

Estado::Estado(std::shared_ptr<CompositeFs> cofre_, IndexConnection banco_, Raizes raizes_,
               std::optional<EngineHandle> motor_)
    : cofre(std::move(cofre_)), banco(std::move(banco_)), raizes(std::move(raizes_)),
      motor(std::move(motor_)) {}

Estado::~Estado() {
    *banco.travar() = IndexConnection{}; // a close failure is ignored
    cofre.reset();
    raizes.travar()->clear();
    auto m = motor.travar();
    // Shutdown has to go out before the join, which waits for the engine thread to end.
    if (*m) {
        (void)(*m)->commands.send({EngineCommand::Shutdown{}});
        if ((*m)->thread.joinable())
            (*m)->thread.join();
        m->reset();
    }
}

// Without an engine the command is dropped silently. Volume does not go through the command queue:
// it is stored straight into the shared cell.
void Estado::enviar(EngineCommand comando) {
    auto m = motor.travar();
    if (!*m)
        return;
    if (const auto* v = std::get_if<EngineCommand::Volume>(&comando.value)) {
        // A NaN volume counts as silence.
        const float volume = std::isnan(v->volume) ? 0.0f : std::clamp(v->volume, 0.0f, 1.0f);
        (*m)->volume->store(volume);
        return;
    }
    (void)(*m)->commands.send(std::move(comando)); // fails only when the engine has ended
}

std::expected<void, std::string> Estado::tocar_faixa(std::int64_t id) {
    auto r =
        iniciar([id](Reproducao&) { return std::optional<std::int64_t>(id); }, Partida::Direta);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// True means the track was started, false that `escolher` declined, and an error that the index
// failed or has no such track. `escolher` runs with `reproducao` locked, so it must use the
// reference it gets and not lock it again. Whatever it changed in the queue stays after an error,
// while the player fields are untouched until the track has been found.
std::expected<bool, std::string> Estado::iniciar(const Escolha& escolher, Partida partida) {
    auto r = reproducao.travar();
    const std::optional<std::int64_t> id = escolher(*r);
    if (!id)
        return false;
    std::optional<Track> faixa;
    {
        auto b = banco.travar();
        auto lida = track_by_id(*b, *id);
        if (!lida)
            return std::unexpected(lida.error().display());
        faixa = std::move(*lida);
    }
    if (!faixa)
        return std::unexpected(std::string("faixa nao esta no indice"));

    // The track left behind, unless its end was already recorded by the event thread.
    if (const auto anterior = r->player.faixaId; anterior && *anterior != *id && !r->registrada) {
        // Read before the shared position is set back to 0 below. Leaving at 12 seconds counts as
        // skipped, at 45 seconds it does not.
        const double p = *posicao_compartilhada.travar();
        registrar_reproducao(*r, p, p < 20.0);
    }

    // Counting the load makes every position and end still on its way belong to the track left
    // behind.
    ++r->cargas_enviadas;
    enviar({EngineCommand::Load{faixa->node_id}});
    EstadoPlayer& p = r->player;
    p.faixaId = id;
    p.posicao = 0.0;
    p.duracao = faixa->duration_ms
                    ? std::optional<double>(static_cast<double>(*faixa->duration_ms) / 1000.0)
                    : std::nullopt;
    if (faixa->tuning_cents)
        p.cents = *faixa->tuning_cents;
    r->registrada = false;
    // Moved only after Load has used it. Kept so that later checks can tell whether the id still
    // stands for the file that was started.
    r->no_iniciado = std::move(faixa->node_id);
    r->partida = partida;
    r->no_motor = true;
    r->erro_no_passo.reset();
    r->posicao_relatada = 0.0;
    r->com_som = false;
    // An Avanco start carries the failure count over from the start before it; the other kinds
    // begin again at zero.
    if (partida != Partida::Avanco)
        r->falhas_seguidas = 0;
    enviar({EngineCommand::Tuning{p.cents}});
    enviar({EngineCommand::Play{}});
    *posicao_compartilhada.travar() = 0.0;
    return true;
}

std::expected<void, std::string> Estado::alternar() {
    // The decision and the start are one step under `reproducao`: an end applied meanwhile is
    // seen here.
    auto r = iniciar(
        [&](Reproducao& rep) -> std::optional<std::int64_t> {
            // Toggle is enough while the engine holds the track, or when there is none. Returning
            // no id then makes `iniciar` stop without loading. A track that the engine no longer
            // holds is started again from the beginning.
            if (!rep.player.faixaId || rep.no_motor) {
                enviar({EngineCommand::Toggle{}});
                return std::nullopt;
            }
            return rep.player.faixaId;
        },
        Partida::Direta);
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

void Estado::parar() {
    auto r = reproducao.travar();
    enviar({EngineCommand::Stop{}});
    r->player.faixaId.reset();
}

// Holds `reproducao` throughout, so no start can slip in between the index lookups and the changes
// that follow.
void Estado::esquecer_faixas_apagadas() {
    auto r = reproducao.travar();
    std::vector<std::int64_t> ids = fila.travar()->ids;
    // Sorted and without repeats, each id is looked up once and `apagadas` comes out ascending, as
    // the binary search below requires.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::int64_t> apagadas;
    bool atual_apagada = false;
    {
        auto b = banco.travar();
        // An index error proves nothing: that id stays.
        for (std::int64_t id : ids)
            if (auto lida = track_by_id(*b, id); lida && !*lida)
                apagadas.push_back(id);
        if (const auto atual = r->player.faixaId) {
            auto lida = track_by_id(*b, *atual);
            // A different node under the same id also counts as deleted.
            atual_apagada = lida && (!*lida || (*lida)->node_id != r->no_iniciado);
        }
    }
    if (!apagadas.empty())
        fila.travar()->retirar([&](std::int64_t id) {
            return std::binary_search(apagadas.begin(), apagadas.end(), id);
        });
    if (atual_apagada) {
        enviar({EngineCommand::Stop{}});
        r->player.faixaId.reset();
        r->player.tocando = false;
        // Marked as recorded so that no play is written for the track that is gone.
        r->registrada = true;
        r->no_motor = false;
    }
}

// Writes at most one play per start. The caller must hold `reproducao` and have released `banco`,
// which is locked here. The flag is set before the index is read, so a failed lookup is not tried
// again.
void Estado::registrar_reproducao(Reproducao& r, double segundos, bool pulada) {
    if (r.registrada || !r.player.faixaId)
        return;
    r.registrada = true;
    auto b = banco.travar();
    // The id may stand for another file by now: SQLite hands out the ids of deleted rows again.
    auto lida = track_by_id(*b, *r.player.faixaId);
    if (!lida || !*lida || (*lida)->node_id != r.no_iniciado)
        return;
    // An error of the index is ignored.
    (void)record_play(*b, *r.player.faixaId, segundos_de_reproducao(segundos, r.player.duracao),
                      pulada);
}

EstadoPlayer Estado::montar_estado_player() {
    // Copied and unlocked within this statement; the locks below are likewise taken one after
    // another, never together.
    EstadoPlayer e = reproducao.travar()->player;
    {
        auto f = fila.travar();
        e.aleatorio = f->aleatorio;
        e.filaTotal = static_cast<std::uint32_t>(f->ids.size());
        e.filaPosicao = static_cast<std::uint32_t>(f->atual);
    }
    e.repeticao = std::string(nome_repeticao(*modo_repeticao.travar()));
    e.faixa.reset();
    if (e.faixaId) {
        auto b = banco.travar();
        if (auto lida = track_by_id(*b, *e.faixaId); lida && *lida)
            e.faixa = faixa_para_dto(**lida);
    }
    return e;
}

// `raizes` stays locked until the new list is in place, so an older list cannot replace a newer
// one. The pairs are copies, so moving the pointers out leaves the map intact.
void Estado::publicar_raizes() {
    auto r = raizes.travar();
    // In ascending source id, as at start-up: a node inside two nested source folders belongs
    // to the source registered first.
    std::vector<std::pair<std::int64_t, std::shared_ptr<DesktopFs>>> ordem(r->begin(), r->end());
    std::sort(ordem.begin(), ordem.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    CompositeFs::Roots lista;
    lista.reserve(ordem.size());
    for (auto& [id, raiz] : ordem)
        lista.push_back(std::move(raiz));
    cofre->replace_roots(std::move(lista));
}

} // namespace vellamor
