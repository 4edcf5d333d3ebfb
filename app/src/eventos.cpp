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

// Applies the batch under the `reproducao` lock; true when a track ended and the queue must move.
bool aplicar(Estado& estado, std::vector<EngineEvent>& lote) {
    auto r = estado.reproducao.travar();
    EstadoPlayer& p = r->player;
    const std::uint64_t passo = ++r->passo;
    bool avancar = false;
    auto carga_pendente = [&] { return r->cargas_respondidas < r->cargas_enviadas; };
    auto carga_respondida = [&] {
        if (carga_pendente())
            ++r->cargas_respondidas;
        r->erro_no_passo.reset();
    };

    for (EngineEvent& evento : lote) {
        std::visit(Overload{
                       [&](EngineEvent::Loaded& e) {
                           carga_respondida();
                           p.duracao = e.duration ? std::optional<double>(em_segundos(*e.duration))
                                                  : std::nullopt;
                           p.posicao = 0.0;
                       },
                       [&](EngineEvent::Playing& e) { p.tocando = e.playing; },
                       [&](EngineEvent::Position& e) {
                           p.posicao = em_segundos(e.position);
                           *estado.posicao_compartilhada.travar() = p.posicao;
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
                           const bool falhou = r->erro_no_passo && passo - *r->erro_no_passo <= 1;
                           r->erro_no_passo.reset();
                           if (!p.faixaId)
                               return; // stopped: nothing is recorded and nothing starts
                           if (!r->registrada) {
                               r->registrada = true;
                               auto b = estado.banco.travar();
                               (void)record_play(*b, *p.faixaId, segundos_de_reproducao(p.posicao),
                                                 falhou && p.posicao < 20.0);
                           }
                           avancar = true;
                       },
                       [&](EngineEvent::Error& e) {
                           print_line("audio: " + e.message);
                           if (falha_de_carga(e.message))
                               carga_respondida();
                           else if (!carga_pendente())
                               r->erro_no_passo = passo;
                       },
                   },
                   evento.value);
    }
    return avancar;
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

bool passo_de_eventos(Estado& estado, const EmissorEvento& emitir) {
    std::vector<EngineEvent> lote;
    {
        auto m = estado.motor.travar();
        if (*m) {
            while (auto evento = (*m)->events.try_recv())
                lote.push_back(std::move(*evento));
        }
    }
    if (lote.empty())
        return false;

    if (aplicar(estado, lote)) {
        const Repeticao modo = *estado.modo_repeticao.travar();
        std::optional<std::int64_t> proxima;
        {
            auto f = estado.fila.travar();
            proxima = proxima_ao_terminar(*f, modo);
        }
        // A next track that is gone from the index leaves the finished one current.
        if (proxima)
            (void)estado.tocar_faixa(*proxima);
    }

    if (emitir) {
        // A failure to emit is ignored; the next pass emits a fresh snapshot.
        try {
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
