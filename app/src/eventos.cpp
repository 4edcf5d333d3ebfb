#include "eventos.h"

#include "lib.h"
#include "overload.h"

#include <chrono>
#include <exception>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace vellamor {

namespace {

constexpr auto kIntervalo = std::chrono::milliseconds(100);

bool comeca_com(const std::string& texto, const std::string& prefixo) {
    return texto.compare(0, prefixo.size(), prefixo) == 0;
}

// The engine answers a load it could not carry out with one of these errors, and sends them
// for nothing else; a playback error reads "falha de decodificacao: ...".
bool falha_de_carga(const std::string& texto) {
    static const std::string formato = EngineError::format("").display();
    static const std::string sem_trilha = EngineError::no_audio_track().display();
    static const std::string cofre = EngineError::vault("").display();
    return comeca_com(texto, formato) || texto == sem_trilha || comeca_com(texto, cofre);
}

double em_segundos(const EngineTime& t) {
    return static_cast<double>(t.seconds) + static_cast<double>(t.nanos) / 1e9;
}

// The entry that follows when the current one has played to its end, moving `atual`.
std::optional<std::int64_t> proxima_ao_terminar(Fila& f, Repeticao modo) {
    const std::size_t n = f.ids.size();
    const std::size_t m = f.sequencia.size();
    if (n == 0)
        return std::nullopt;
    if (modo == Repeticao::Faixa)
        return f.entrada(f.atual);
    if (f.atual + 1 < m) {
        ++f.atual;
        return f.entrada(f.atual);
    }
    if (modo == Repeticao::Fila) {
        f.atual = 0;
        return f.entrada(0);
    }
    return std::nullopt; // the last entry in Nenhuma: playback stays stopped there
}

} // namespace

std::vector<EngineEvent> colher_eventos(Estado& estado) {
    std::vector<EngineEvent> lote;
    auto m = estado.motor.travar();
    if (*m) {
        while (auto evento = (*m)->events.try_recv())
            lote.push_back(std::move(*evento));
    }
    return lote;
}

LoteAplicado aplicar_eventos(Estado& estado, std::vector<EngineEvent>& lote) {
    LoteAplicado feito;
    auto r = estado.reproducao.travar();
    EstadoPlayer& p = r->player;
    const std::uint64_t passo = ++r->passo;
    auto carga_pendente = [&] { return r->cargas_respondidas < r->cargas_enviadas; };
    // Counts one answer to a load; true when it answers the current start's. An answer with no
    // load outstanding is taken as the current start's.
    auto resposta_da_atual = [&] {
        r->erro_no_passo.reset();
        if (!carga_pendente())
            return true;
        ++r->cargas_respondidas;
        return r->cargas_respondidas == r->cargas_enviadas;
    };
    auto mover_para = [&](double segundos) {
        p.posicao = segundos;
        *estado.posicao_compartilhada.travar() = segundos;
    };

    for (EngineEvent& evento : lote) {
        std::visit(Overload{
                       [&](EngineEvent::Loaded& e) {
                           if (!resposta_da_atual())
                               return; // a track the user already left for another
                           // Without a length from the engine (ADTS, MP3 without an Xing header)
                           // the index's stays.
                           if (e.duration)
                               p.duracao = em_segundos(*e.duration);
                           r->posicao_relatada = 0.0;
                           r->com_som = false;
                           mover_para(0.0);
                       },
                       [&](EngineEvent::Playing& e) { p.tocando = e.playing; },
                       [&](EngineEvent::Position& e) {
                           if (carga_pendente())
                               return; // where the track left behind had got to
                           r->posicao_relatada = em_segundos(e.position);
                           if (r->posicao_relatada > 0.0)
                               r->com_som = true;
                           mover_para(r->posicao_relatada);
                           if (r->posicao_relatada >= kInicioFalho)
                               r->falhas_seguidas = 0;
                       },
                       [&](EngineEvent::Tuning& e) { p.cents = e.cents; },
                       [&](EngineEvent::Speed& e) { p.velocidade = e.factor; },
                       [&](EngineEvent::Eq& e) {
                           p.eqLigado = e.enabled;
                           p.eqPreamp = e.preamp_db;
                           p.eqBandas = e.gains_db;
                       },
                       [&](EngineEvent::Ended&) {
                           if (carga_pendente())
                               return; // the end of a track that was already left
                           p.tocando = false;
                           r->no_motor = false;
                           const bool com_erro = r->erro_no_passo && passo - *r->erro_no_passo <= 1;
                           r->erro_no_passo.reset();
                           if (!p.faixaId)
                               return; // stopped: nothing is recorded and nothing starts
                           const bool inicio_falho =
                               !r->com_som || (com_erro && r->posicao_relatada < kInicioFalho);
                           if (inicio_falho)
                               ++r->falhas_seguidas;
                           else
                               r->falhas_seguidas = 0;
                           estado.registrar_reproducao(
                               *r, p.posicao, (com_erro || inicio_falho) && p.posicao < 20.0);
                           feito.fim = FimDeFaixa{r->cargas_enviadas, p.faixaId, inicio_falho};
                       },
                       [&](EngineEvent::Error& e) {
                           print_line("audio: " + e.message);
                           if (falha_de_carga(e.message)) {
                               if (!carga_pendente() || !resposta_da_atual())
                                   return; // a track already left behind
                               // Nothing plays and this start is never recorded. Started by the
                               // user, the track stays shown, stopped; reached along the queue, it
                               // is passed over as a failed start.
                               p.tocando = false;
                               r->registrada = true;
                               r->no_motor = false;
                               if (p.faixaId && r->partida != Partida::Direta) {
                                   ++r->falhas_seguidas;
                                   feito.fim = FimDeFaixa{r->cargas_enviadas, p.faixaId, true};
                               }
                           } else {
                               if (carga_pendente())
                                   return; // about a track already left behind
                               r->erro_no_passo = passo;
                               // A refused seek leaves the engine where it last reported; a
                               // decoding error ends the track there.
                               mover_para(r->posicao_relatada);
                           }
                           feito.erros.push_back(e.message);
                       },
                   },
                   evento.value);
    }
    return feito;
}

void avancar_apos_fim(Estado& estado, const FimDeFaixa& fim) {
    const Repeticao modo = *estado.modo_repeticao.travar();
    // A next track that is gone from the index leaves the finished one current; the error is
    // dropped.
    (void)estado.iniciar(
        [&](Reproducao& r) -> std::optional<std::int64_t> {
            if (r.cargas_enviadas != fim.cargas_enviadas || r.player.faixaId != fim.faixaId)
                return std::nullopt; // the user started or stopped a track since the end
            auto f = estado.fila.travar();
            if (!fim.inicio_falho)
                return proxima_ao_terminar(*f, modo);
            // A failed start is not repeated; the queue moves on (wrapping under "faixa" as
            // under "fila") until every entry has failed in a row.
            if (r.falhas_seguidas >= f->ids.size())
                return std::nullopt;
            return proxima_ao_terminar(*f, modo == Repeticao::Faixa ? Repeticao::Fila : modo);
        },
        Partida::Avanco);
}

bool passo_de_eventos(Estado& estado, const EmissorEvento& emitir) {
    std::vector<EngineEvent> lote = colher_eventos(estado);
    if (lote.empty())
        return false;

    const LoteAplicado feito = aplicar_eventos(estado, lote);
    if (feito.fim)
        avancar_apos_fim(estado, *feito.fim);

    if (emitir) {
        // A failure to emit is ignored; the next pass emits a fresh snapshot.
        try {
            for (const std::string& erro : feito.erros)
                emitir("player-erro", Json(erro));
            emitir("player", para_json(estado.montar_estado_player()));
        } catch (const std::exception&) {
        }
    }
    return true;
}

void ciclo_de_eventos(std::shared_ptr<Estado> estado, EmissorEvento emitir) {
    for (;;) {
        passo_de_eventos(*estado, emitir);
        std::this_thread::sleep_for(kIntervalo);
    }
}

std::expected<void, std::string> iniciar_eventos(std::shared_ptr<Estado> estado,
                                                 EmissorEvento emitir) {
    try {
        std::thread t([estado = std::move(estado), emitir = std::move(emitir)]() mutable {
            // The full name has 16 bytes; Linux keeps 15.
            pthread_setname_np(pthread_self(), "vellamor-evento");
            ciclo_de_eventos(std::move(estado), std::move(emitir));
        });
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

} // namespace vellamor
