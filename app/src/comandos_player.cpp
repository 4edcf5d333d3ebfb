// The playback commands. Each writes its value into `reproducao` at once, so a snapshot taken
// right after it shows it, and then sends the engine command; the engine answers with the value
// in force (after its own clamping) and the event thread writes that over it.
#include "comandos.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellamor {

namespace {

// Clamped into lo..hi; a NaN counts as 0 before clamping.
template <class T>
T limitar(T v, T lo, T hi) {
    if (std::isnan(v))
        v = T(0);
    return std::clamp(v, lo, hi);
}

Resultado nulo() {
    return Json(nullptr);
}

Resultado de_inicio(std::expected<bool, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return nulo();
}

} // namespace

EngineTime tempo_de_busca(double segundos) {
    if (!(segundos > 0.0))
        return {};
    // 2^64: the first double that no whole-second count holds.
    if (segundos >= 18446744073709551616.0)
        return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
    const double inteiro = std::floor(segundos);
    auto segs = static_cast<std::uint64_t>(inteiro);
    auto nanos = static_cast<std::uint64_t>(std::llround((segundos - inteiro) * 1e9));
    if (nanos >= 1'000'000'000) {
        // Only a fraction just below 1 rounds up to a whole second; at magnitudes where 2^64 is
        // near, doubles have no fraction at all, so the carry cannot overflow.
        ++segs;
        nanos -= 1'000'000'000;
    }
    return {segs, static_cast<std::uint32_t>(nanos)};
}

Resultado tocar(Estado& estado, std::int64_t faixa_id, const std::vector<std::int64_t>& fila) {
    // The queue and the start are one step; the new queue stays even when the track cannot
    // start.
    return de_inicio(estado.iniciar(
        [&](Reproducao&) -> std::optional<std::int64_t> {
            auto f = estado.fila.travar();
            f->ids = fila.empty() ? std::vector<std::int64_t>{faixa_id} : fila;
            f->reordenar(faixa_id);
            return faixa_id;
        },
        Partida::Direta));
}

Resultado alternar(Estado& estado) {
    if (auto r = estado.alternar(); !r)
        return std::unexpected(std::move(r.error()));
    return nulo();
}

Resultado parar(Estado& estado) {
    estado.parar();
    return nulo();
}

Resultado proximo(Estado& estado) {
    const Repeticao modo = *estado.modo_repeticao.travar();
    return de_inicio(estado.iniciar(
        [&](Reproducao&) -> std::optional<std::int64_t> {
            auto f = estado.fila.travar();
            if (f->ids.empty())
                return std::nullopt;
            if (f->atual + 1 < f->sequencia.size()) {
                ++f->atual;
                return f->entrada(f->atual);
            }
            if (modo == Repeticao::Nenhuma)
                return std::nullopt;
            // Repeating one track only applies when it plays to its end: here both modes wrap
            // around.
            f->atual = 0;
            return f->entrada(0);
        },
        Partida::Passo));
}

Resultado anterior(Estado& estado) {
    const double p = *estado.posicao_compartilhada.travar();
    if (p > 4.0) {
        estado.enviar({EngineCommand::Seek{EngineTime{0, 0}}});
        *estado.posicao_compartilhada.travar() = 0.0;
        return nulo();
    }
    return de_inicio(estado.iniciar(
        [&](Reproducao&) -> std::optional<std::int64_t> {
            auto f = estado.fila.travar();
            if (f->ids.empty())
                return std::nullopt;
            if (f->atual > 0)
                --f->atual;
            return f->entrada(f->atual);
        },
        Partida::Passo));
}

Resultado posicionar(Estado& estado, double segundos) {
    double s = segundos > 0.0 ? segundos : 0.0;
    // Beyond a known end there is nothing to seek to: the end itself is the furthest point.
    if (const auto d = estado.reproducao.travar()->player.duracao; d && *d >= 0.0 && s > *d)
        s = *d;
    estado.enviar({EngineCommand::Seek{tempo_de_busca(s)}});
    estado.reproducao.travar()->player.posicao = s;
    *estado.posicao_compartilhada.travar() = s;
    return nulo();
}

Resultado volume(Estado& estado, float valor) {
    estado.reproducao.travar()->player.volume = limitar(valor, 0.0f, 1.0f);
    estado.enviar({EngineCommand::Volume{valor}}); // enviar clamps it again into the VolumeCell
    return nulo();
}

Resultado velocidade(Estado& estado, double valor) {
    const double v = limitar(valor, 0.25, 4.0);
    estado.reproducao.travar()->player.velocidade = v;
    estado.enviar({EngineCommand::Speed{v}});
    return nulo();
}

Resultado aleatorio(Estado& estado, bool ligado) {
    const std::int64_t atual = estado.reproducao.travar()->player.faixaId.value_or(-1);
    bool agora;
    {
        auto f = estado.fila.travar();
        f->aleatorio = ligado;
        f->reordenar(atual);
        agora = f->aleatorio;
    }
    return Json(agora);
}

Resultado repeticao(Estado& estado) {
    auto m = estado.modo_repeticao.travar();
    *m = proxima_repeticao(*m);
    return Json(nome_repeticao(*m));
}

Resultado definir_repeticao(Estado& estado, const std::string& modo) {
    auto m = estado.modo_repeticao.travar();
    *m = repeticao_de_nome(modo);
    return Json(nome_repeticao(*m));
}

Resultado afinar(Estado& estado, double cents) {
    const double c = limitar(cents, -1200.0, 1200.0);
    estado.reproducao.travar()->player.cents = c;
    estado.enviar({EngineCommand::Tuning{c}});
    return nulo();
}

Resultado afinar_faixa(Estado& estado, std::int64_t faixa_id, std::optional<double> cents) {
    // Stored as given; it takes effect the next time the track starts.
    auto b = estado.banco.travar();
    if (auto r = set_track_tuning(*b, faixa_id, cents); !r)
        return std::unexpected(r.error().display());
    return nulo();
}

Resultado eq_ligado(Estado& estado, bool ligado) {
    estado.reproducao.travar()->player.eqLigado = ligado;
    estado.enviar({EngineCommand::EqEnabled{ligado}});
    return nulo();
}

Resultado eq_banda(Estado& estado, std::uint64_t indice, float db) {
    if (indice < kBandasEq)
        estado.reproducao.travar()->player.eqBandas[indice] = limitar(db, -12.0f, 12.0f);
    // Sent as given, also for a band that does not exist; the engine answers what it applied.
    estado.enviar({EngineCommand::EqBand{indice, db}});
    return nulo();
}

Resultado eq_preamp(Estado& estado, float db) {
    estado.reproducao.travar()->player.eqPreamp = limitar(db, -12.0f, 12.0f);
    estado.enviar({EngineCommand::EqPreamp{db}});
    return nulo();
}

Resultado eq_plano(Estado& estado) {
    {
        auto r = estado.reproducao.travar();
        r->player.eqBandas.fill(0.0f);
        r->player.eqPreamp = 0.0f;
    }
    estado.enviar({EngineCommand::EqFlat{}});
    return nulo();
}

Resultado estado_player(Estado& estado) {
    return para_json(estado.montar_estado_player());
}

} // namespace vellamor
