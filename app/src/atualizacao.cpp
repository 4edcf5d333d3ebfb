/*
 * Reads the updater's settings, drives the check, download and install sequence, and puts the
 * program's commands on top of it. `Atualizador::criar` validates the settings once, so `checar`,
 * `baixar` and `instalar` work from a `config_` that already passed, and control moves on only
 * while each step's `std::expected` holds a value. The free functions build a new updater per
 * call, so checks share no state beyond the settings, emitter and restart callback in
 * `Atualizacoes`. Tasks hold that object through a `shared_ptr`, which keeps it alive until they
 * finish. Package bytes reach the installer only through `baixar`, which returns them after the
 * signature check.
 */
#include "atualizacao.h"

#include "atualizacao/interno.h"
#include "config.h"
#include "runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>

namespace vellamor {

using atualizacao::baixar_manifesto;
using atualizacao::baixar_pacote;
using atualizacao::checar_chave_publica;
using atualizacao::executavel_alvo;
using atualizacao::ler_manifesto;
using atualizacao::ler_versao_de;
using atualizacao::mais_nova;
using atualizacao::programa_desta_maquina;

Json InfoAtualizacao::json() const {
    Json j = Json::object();
    j["versao"] = versao;
    j["notas"] = notas ? Json(*notas) : Json(nullptr);
    j["data"] = data ? Json(*data) : Json(nullptr);
    return j;
}

// Only a missing or non-object "updater" entry and a non-text endpoint fail here. An absent
// "endpoints" or "pubkey", or one of the wrong type, leaves its field empty, and
// `Atualizador::criar` refuses that later. Fields not set here keep the defaults of
// `ConfigAtualizador`.
std::expected<ConfigAtualizador, std::string> config_atualizador(const Contexto& contexto) {
    auto it = contexto.componentes.find("updater");
    if (it == contexto.componentes.end() || !it->is_object())
        return std::unexpected("The updater is not configured");
    ConfigAtualizador c;
    if (auto e = it->find("endpoints"); e != it->end() && e->is_array()) {
        for (const auto& url : *e) {
            if (!url.is_string())
                return std::unexpected("An update endpoint is not a text");
            c.endpoints.push_back(url.get<std::string>());
        }
    }
    if (auto k = it->find("pubkey"); k != it->end() && k->is_string())
        c.chave_publica = k->get<std::string>();
    c.versao_atual = contexto.identidade.versao;
    return c;
}

std::string escapar_linha(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    const auto* fim = p + texto.size();
    // Each pass consumes either one whole well-formed sequence or a single bad byte, so `p` always
    // advances. `n` stays 0 for a byte that cannot start a sequence.
    while (p < fim) {
        unsigned c = *p;
        // The length of a well-formed UTF-8 sequence starting at p, and its code point.
        std::size_t n = 0;
        std::uint32_t ponto = 0;
        if (c < 0x80) {
            n = 1;
            ponto = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            // The lead byte gives the length, and the mask keeps its payload bits: 0x1F, 0x0F or
            // 0x07 for lengths 2, 3 and 4. For C3 A9, C3 leaves 3, and 3 << 6 | 0x29 gives U+00E9.
            // Leads C0 and C1 were excluded above, which is why the overlong test below needs no
            // case for length 2.
            n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ponto = c & (0x7F >> n);
            // Must come before the loop: a sequence cut off by the end of the text sets `n` to 0,
            // so the loop does not read past `fim`.
            if (static_cast<std::size_t>(fim - p) < n)
                n = 0;
            for (std::size_t i = 1; i < n; ++i) {
                if ((p[i] & 0xC0) != 0x80) {
                    n = 0;
                    break;
                }
                ponto = ponto << 6 | (p[i] & 0x3F);
            }
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
            if ((n == 3 && (ponto < 0x800 || (ponto >= 0xD800 && ponto <= 0xDFFF))) ||
                (n == 4 && (ponto < 0x10000 || ponto > 0x10FFFF)))
                n = 0;
        }
        // Only the one byte is escaped and the next pass starts right after it, so valid text
        // following a broken sequence survives: E2 82 41 becomes \x{e2}\x{82}A.
        if (n == 0) {
            saida += fmt::format("\\x{{{:02x}}}", c);
            ++p;
            continue;
        }
        if (ponto == '\n')
            saida += "\\n";
        else if (ponto == '\r')
            saida += "\\r";
        else if (ponto == '\t')
            saida += "\\t";
        else if (ponto < 0x20 || (ponto >= 0x7F && ponto <= 0x9F))
            saida += fmt::format("\\u{{{:x}}}", ponto);
        else
            saida.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return saida;
}

std::uint32_t Progresso::pedaco(std::size_t tamanho, std::optional<std::uint64_t> total) {
    // Counted before the early returns, so chunks that arrive without a usable total still add to
    // later percentages.
    baixados_ += tamanho;
    if (!total || *total == 0)
        return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Guards the multiplication below from wrapping around 64 bits.
    if (baixados_ > kMax / 100)
        return 0;
    // Integer division rounds down: 1500 of 4000 bytes gives 37. The result passes 100 when more
    // arrives than was announced (300 of 200 gives 150), and the clamp below keeps a huge ratio
    // from being truncated by the cast.
    std::uint64_t percentual = baixados_ * 100 / *total;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(percentual, std::numeric_limits<std::uint32_t>::max()));
}

// ---------------------------------------------------------------------------------------------
// The update component

std::expected<Atualizador, std::string> Atualizador::criar(ConfigAtualizador config) {
    if (config.endpoints.empty())
        return std::unexpected("No update endpoint is configured");
    for (const auto& url : config.endpoints)
        if (!url.starts_with("https://"))
            return std::unexpected(fmt::format("The update endpoint is not https: {}", url));
    // Parsed only to reject a bad version early. The settings keep the text, and `checar` parses
    // it again.
    auto versao = ler_versao_de(config.versao_atual, "The running version");
    if (!versao)
        return std::unexpected(versao.error());
    auto chave = checar_chave_publica(config.chave_publica);
    if (!chave)
        return std::unexpected(chave.error());
    Atualizador a;
    a.config_ = std::move(config);
    return a;
}

std::expected<std::optional<Atualizacao>, std::string> Atualizador::checar() const {
    auto atual = ler_versao_de(config_.versao_atual, "The running version");
    if (!atual)
        return std::unexpected(atual.error());
    // Endpoints in order; the first that answers with a readable manifest decides.
    std::string ultimo_erro;
    // A failed download, an unreadable manifest and an unreadable version all move on to the next
    // endpoint, each overwriting the previous error, so the caller sees only the last one.
    for (const auto& url : config_.endpoints) {
        auto corpo = baixar_manifesto(url, config_);
        if (!corpo) {
            ultimo_erro = corpo.error();
            continue;
        }
        auto manifesto = ler_manifesto(*corpo, config_.plataforma);
        if (!manifesto) {
            ultimo_erro = manifesto.error();
            continue;
        }
        auto versao = ler_versao_de(manifesto->versao, "The release manifest's version");
        if (!versao) {
            ultimo_erro = versao.error();
            continue;
        }
        // A readable manifest that is not newer ends the search as well: later endpoints are not
        // asked, even if they would offer a higher version.
        if (!mais_nova(*versao, *atual))
            return std::nullopt;
        return std::move(*manifesto);
    }
    // Reached only after every endpoint failed. `criar` refuses an empty list, so at least one
    // pass has stored its error.
    return std::unexpected(ultimo_erro);
}

std::expected<std::vector<std::uint8_t>, std::string>
Atualizador::baixar(const Atualizacao& atualizacao, const ChamadaPedaco& pedaco) const {
    // Refused before anything is fetched.
    if (atualizacao.assinatura.empty())
        return std::unexpected("The update has no signature");
    auto bytes = baixar_pacote(atualizacao.url, config_, pedaco);
    if (!bytes)
        return std::unexpected(bytes.error());
    // The whole package is in memory by now. On a mismatch the vector is dropped here and the
    // caller gets only the reason.
    auto verificado = verificar_assinatura(*bytes, atualizacao.assinatura, config_.chave_publica);
    if (!verificado)
        return std::unexpected(verificado.error());
    return std::move(*bytes);
}

std::expected<void, std::string>
Atualizador::instalar(std::span<const std::uint8_t> verificado) const {
    // Looks at the kind of program, not the signature: callers must pass bytes that came from
    // `baixar`. It runs before the target is resolved, so a refusal leaves the executable
    // untouched.
    auto programa = programa_desta_maquina(verificado);
    if (!programa)
        return std::unexpected(programa.error());
    auto alvo = executavel_alvo(config_.executavel);
    if (!alvo)
        return std::unexpected(fmt::format("Could not install the update: {}", alvo.error()));
    return substituir_executavel(*alvo, verificado);
}

std::expected<void, std::string> Atualizador::baixar_e_instalar(const Atualizacao& atualizacao,
                                                                const ChamadaPedaco& pedaco) const {
    // A copy that cannot replace itself is told so before the user waits for the download.
    auto alvo = executavel_alvo(config_.executavel);
    if (!alvo)
        return std::unexpected(fmt::format("Could not install the update: {}", alvo.error()));
    auto gravavel = checar_pasta_gravavel(*alvo);
    if (!gravavel)
        return std::unexpected(gravavel.error());
    auto bytes = baixar(atualizacao, pedaco);
    if (!bytes)
        return std::unexpected(bytes.error());
    // `instalar` takes a view, so `bytes` must stay alive until it returns. It resolves the target
    // again by itself.
    return instalar(*bytes);
}

// ---------------------------------------------------------------------------------------------
// The program's side

Atualizacoes::Atualizacoes(ConfigAtualizador config, EmissorEvento emitir,
                           std::function<void()> reiniciar)
    : config_(std::move(config)), emitir_(std::move(emitir)), reiniciar_(std::move(reiniciar)) {}

void Atualizacoes::emitir(std::string_view evento, const Json& payload) const {
    if (!emitir_)
        return;
    // During an install this runs inside the download's chunk callback, where an escaping
    // exception would abort the transfer as "The download was interrupted".
    try {
        emitir_(evento, payload);
    } catch (...) {
        // A failure to emit is dropped; the check or the download goes on.
    }
}

void Atualizacoes::reiniciar() const {
    if (reiniciar_)
        reiniciar_();
}

std::expected<std::optional<InfoAtualizacao>, std::string> checar(const ConfigAtualizador& config) {
    auto atualizador = Atualizador::criar(config);
    if (!atualizador)
        return std::unexpected(atualizador.error());
    auto achado = atualizador->checar();
    if (!achado)
        return std::unexpected(achado.error());
    if (!*achado)
        return std::nullopt;
    // The first dereference opens the `expected`, the second the `optional`. Only the fields meant
    // for the page are copied; the package URL and signature stay behind.
    auto& a = **achado;
    return InfoAtualizacao{a.versao, a.notas, a.data};
}

namespace {

void falha_checagem(std::string_view erro) {
    // One write, so the line is not interleaved with other threads' lines.
    // The text may carry the server's own words (a version, a date): they stay on this line.
    auto linha = fmt::format("checagem de atualizacao falhou: {}\n", escapar_linha(erro));
    std::fwrite(linha.data(), 1, linha.size(), stderr);
}

} // namespace

void checagem_inicial(std::shared_ptr<const Atualizacoes> atualizacoes) {
    // The capture owns a reference, so the settings and emitter outlive the caller during the
    // wait.
    bool iniciada = iniciar_tarefa([atualizacoes = std::move(atualizacoes)] {
        esperar(std::chrono::seconds(3));
        auto r = checar(atualizacoes->config());
        if (!r)
            return falha_checagem(r.error());
        if (*r)
            atualizacoes->emitir("atualizacao", (*r)->json());
    });
    if (!iniciada)
        falha_checagem("nao foi possivel iniciar a tarefa");
}

Resultado executar_verificar_atualizacao(const Atualizacoes& atualizacoes) {
    auto r = checar(atualizacoes.config());
    if (!r)
        return std::unexpected(r.error());
    // No update is a successful answer of null, distinct from the error above.
    if (!*r)
        return Json(nullptr);
    return (*r)->json();
}

Resultado executar_instalar_atualizacao(const Atualizacoes& atualizacoes) {
    // The same updater checks and installs, so the release comes from a manifest fetched in this
    // call and nothing is taken from the page.
    auto atualizador = Atualizador::criar(atualizacoes.config());
    if (!atualizador)
        return std::unexpected(atualizador.error());
    auto achado = atualizador->checar();
    if (!achado)
        return std::unexpected(achado.error());
    if (!*achado)
        return std::unexpected("nao ha atualizacao disponivel");

    Progresso progresso; // one counter per call
    // Capturing by reference works because the download runs the callback before this call
    // returns, while `progresso` still exists.
    auto instalado = atualizador->baixar_e_instalar(
        **achado, [&](std::size_t tamanho, std::optional<std::uint64_t> total) {
            atualizacoes.emitir("atualizacao-progresso", Json(progresso.pedaco(tamanho, total)));
        });
    if (!instalado)
        return std::unexpected(instalado.error());
    // Only after the install succeeded; a restart after a failure would just bring the old program
    // back.
    atualizacoes.reiniciar();
    return Json(nullptr);
}

namespace {

// Runs `corpo` on the async runtime and answers `invocacao` with its result.
void em_tarefa(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao,
               Resultado (*corpo)(const Atualizacoes&)) {
    // Shared between the task and the failure branch below: the invocation has been moved in, and
    // whichever side runs must still be able to answer it.
    auto chamada = std::make_shared<Invocacao>(std::move(invocacao));
    bool iniciada = iniciar_tarefa([atualizacoes, chamada, corpo] {
        // The captured `shared_ptr` keeps the referenced object valid for the whole body.
        auto resultado = corpo(*atualizacoes);
        if (chamada->responder)
            chamada->responder(std::move(resultado));
    });
    // Without this answer, a caller whose task never started would wait for a reply that does not
    // come.
    if (!iniciada && chamada->responder)
        chamada->responder(std::unexpected(std::string("nao foi possivel iniciar a tarefa")));
}

} // namespace

void verificar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao) {
    em_tarefa(std::move(atualizacoes), std::move(invocacao), executar_verificar_atualizacao);
}

void instalar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao) {
    em_tarefa(std::move(atualizacoes), std::move(invocacao), executar_instalar_atualizacao);
}

} // namespace vellamor
