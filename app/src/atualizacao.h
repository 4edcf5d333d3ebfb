// Updates: the start-up check, the two update commands and the update component under them.
//
// The update component (`Atualizador`) fetches the release manifest over HTTPS, compares the
// release's version with the running one, downloads the package into memory with a callback per
// chunk, verifies its minisign signature against the built-in public key and installs it. On
// Linux the package is the program's own executable: the verified bytes replace the running
// executable file in one rename, and the process is restarted. Its parts (HTTPS client,
// manifest, signature check, installer) live in atualizacao/, declared in atualizacao/interno.h.
//
// The program's side (`Atualizacoes` and the functions below it) decides when a check runs, what
// the page is told ("atualizacao", "atualizacao-progresso") and what the commands answer. None of
// it touches `Estado`. All of it runs on the async runtime's workers (runtime.h); the emitter
// and the restart callback are called from those workers.
#pragma once

#include "invocacao.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

struct Contexto;

// An available update as the page sees it.
struct InfoAtualizacao {
    std::string versao;
    std::optional<std::string> notas;
    std::optional<std::string> data; // written by `escrever_data`

    // {"versao": ..., "notas": ... or null, "data": ... or null}, the keys always present.
    Json json() const;
};

// An RFC 3339 date-time ("2025-06-01T09:30:00Z", "2025-06-01t11:30:00.250+02:00") written as
// "2025-06-01 9:30:00.0 +00:00:00": hour without a leading zero, the fraction without trailing
// zeros (at least one digit, at most nine), the offset as hours, minutes and seconds. Fails with
// a text on anything that is not a valid RFC 3339 date-time.
std::expected<std::string, std::string> escrever_data(std::string_view rfc3339);

// The update component's settings.
struct ConfigAtualizador {
    // Release manifest URLs, tried in order until one answers; each must be https.
    std::vector<std::string> endpoints;
    // The Base64 of the minisign public-key file (comment line, then the key line).
    std::string chave_publica;
    // The running version, numeric major.minor.patch.
    std::string versao_atual;
    // The entry of the manifest's "platforms" map that this build installs.
    std::string plataforma = kPlataforma;
    // The executable file an install replaces; empty: the running one (/proc/self/exe).
    std::filesystem::path executavel;
    // A PEM file of trusted certificate authorities; empty: the system's store.
    std::filesystem::path arquivo_ca;
    // The most either download may bring: a longer announced length is refused before the body
    // is read, a longer body is cut off; both are errors.
    std::size_t limite_manifesto = std::size_t{1} << 20;
    std::size_t limite_pacote = std::size_t{256} << 20;
    // A request whose connection (TCP and TLS) is not up within `tempo_conexao` fails, and so
    // does one that moves less than `velocidade_minima` bytes per second for `tempo_parado`: a
    // slow line still brings the package, a server that trickles or stalls does not hold it.
    // The manifest's request also fails when it has not ended within `tempo_manifesto`, however
    // its bytes come.
    std::chrono::seconds tempo_conexao{30};
    std::chrono::seconds tempo_manifesto{30};
    std::chrono::seconds tempo_parado{60};
    std::size_t velocidade_minima = 1024;

#if defined(__x86_64__)
    static constexpr const char* kPlataforma = "linux-x86_64";
#elif defined(__aarch64__)
    static constexpr const char* kPlataforma = "linux-aarch64";
#else
    static constexpr const char* kPlataforma = "linux";
#endif
};

// The settings of the built-in configuration: the "updater" entry of the component settings
// ("endpoints", "pubkey") and the identity's version.
std::expected<ConfigAtualizador, std::string> config_atualizador(const Contexto& contexto);

// One release newer than the running version, as the check found it.
struct Atualizacao {
    std::string versao;
    std::optional<std::string> notas;
    std::optional<std::string> data; // already written by `escrever_data`
    std::string url;                 // the package
    std::string assinatura;          // the Base64 of the minisign signature file
};

// Called for every chunk of the package as it arrives: its length and the total length when the
// server announced one. On the task that drives the download, in order.
using ChamadaPedaco = std::function<void(std::size_t tamanho, std::optional<std::uint64_t> total)>;

class Atualizador {
public:
    // Fails when no endpoint is set, an endpoint is not https, the running version is not a
    // version, or the public key cannot be read.
    static std::expected<Atualizador, std::string> criar(ConfigAtualizador config);

    // The newer release, or nullopt when the manifest's version is not above the running one.
    std::expected<std::optional<Atualizacao>, std::string> checar() const;

    // Downloads the package (every chunk through `pedaco` before anything else is done with it)
    // and verifies its signature: the verified bytes, or the reason they were refused.
    std::expected<std::vector<std::uint8_t>, std::string> baixar(const Atualizacao& atualizacao,
                                                                 const ChamadaPedaco& pedaco) const;

    // Replaces the executable file with `verificado` (bytes that passed `baixar`) when they are
    // a whole program for this system: an ELF file of the running program's word size, byte
    // order, ELF version and architecture, for System V or GNU/Linux, an executable or a
    // position-independent program (a shared object with a program interpreter, not a library),
    // whose program headers lie inside it. Anything else is refused and nothing is written.
    std::expected<void, std::string> instalar(std::span<const std::uint8_t> verificado) const;

    // `baixar`, then `instalar`; but first, before any byte of the package is asked for, the
    // executable's folder must take a new file (see `checar_pasta_gravavel`).
    std::expected<void, std::string> baixar_e_instalar(const Atualizacao& atualizacao,
                                                       const ChamadaPedaco& pedaco) const;

private:
    Atualizador() = default;
    ConfigAtualizador config_;
};

// Verifies a minisign signature (`assinatura`: the Base64 of the signature file) of `dados`
// against `chave_publica` (the Base64 of the public-key file). The key ids must match; only
// "ED" (a signature of the BLAKE2b-512 of the data) is accepted: the two-byte tag is covered by
// no signature, so a legacy "Ed" one could be any "ED" signature re-tagged to sign a 64-byte
// hash. The global signature over the signature and the trusted comment must hold too.
std::expected<void, std::string> verificar_assinatura(std::span<const std::uint8_t> dados,
                                                      std::string_view assinatura,
                                                      std::string_view chave_publica);

// Writes `bytes` over `executavel` in one step: a temporary file beside it (mode 0600 while it is
// written), fsync, the original's permission bits, rename over the original, fsync of the
// folder. Nothing is left behind on failure. An exclusive lock on the folder is held throughout,
// and under it the temporary files that an earlier install left when it was killed (our name
// pattern, regular files owned by this user) are removed first.
std::expected<void, std::string> substituir_executavel(const std::filesystem::path& executavel,
                                                       std::span<const std::uint8_t> bytes);

// Whether a file can be made in the folder of `executavel`: a temporary file is created there
// and removed. A folder that cannot take one (an install for every user, a read-only mount) is
// refused with a text that says so and that such a copy is updated by installing it again.
std::expected<void, std::string> checar_pasta_gravavel(const std::filesystem::path& executavel);

// `texto` made safe to print as part of one line: line feeds, carriage returns and tabs as \n,
// \r and \t, the other C0 and C1 controls and DEL as \u{hex}, bytes that are not UTF-8 as
// \x{hex}; everything else as it is.
std::string escapar_linha(std::string_view texto);

// The download progress of one `instalar_atualizacao` call.
class Progresso {
public:
    // Adds a chunk; the percentage to emit: downloaded x 100 / total, rounded down, when the
    // total is known and not 0 and the product fits in 64 bits; otherwise 0.
    std::uint32_t pedaco(std::size_t tamanho, std::optional<std::uint64_t> total);

private:
    std::uint64_t baixados_ = 0;
};

// Emits one event to every page; any thread, never blocks (the shell's emitter).
using EmissorEvento = std::function<void(std::string_view evento, const Json& payload)>;

// What the program's update functions share: the component's settings, the emitter and the
// window shell's restart (which does not return in the program).
class Atualizacoes {
public:
    Atualizacoes(ConfigAtualizador config, EmissorEvento emitir, std::function<void()> reiniciar);

    const ConfigAtualizador& config() const { return config_; }
    void emitir(std::string_view evento, const Json& payload) const; // failures dropped
    void reiniciar() const;

private:
    ConfigAtualizador config_;
    EmissorEvento emitir_;
    std::function<void()> reiniciar_;
};

// One check with a fresh updater: the available update, nullopt when there is none, or the
// failure's text.
std::expected<std::optional<InfoAtualizacao>, std::string> checar(const ConfigAtualizador& config);

// Schedules the start-up check on the async runtime and returns at once: 3 s later one check;
// a failure is the line "checagem de atualizacao falhou: {}" on standard error (control
// characters in the text escaped, see `escapar_linha`), an update is emitted once as
// "atualizacao".
void checagem_inicial(std::shared_ptr<const Atualizacoes> atualizacoes);

// The two commands. Each starts a task on the async runtime and returns at once; the task
// answers `invocacao` when it ends. `verificar_atualizacao` answers the InfoAtualizacao JSON or
// null; `instalar_atualizacao` checks again, downloads with "atualizacao-progresso" after every
// chunk, installs and restarts (it answers only a failure, e.g. "nao ha atualizacao
// disponivel").
void verificar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao);
void instalar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao);

// The bodies of the two commands, run on the calling thread (what the tasks above run).
Resultado executar_verificar_atualizacao(const Atualizacoes& atualizacoes);
// Answers only on failure; on success the restart has been asked for (in the program it does
// not return; where it does, the result is null).
Resultado executar_instalar_atualizacao(const Atualizacoes& atualizacoes);

} // namespace vellamor
