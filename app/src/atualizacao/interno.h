// The parts of the update component, shared by its files: the HTTPS client (http.cpp), the
// release manifest and versions (manifesto.cpp), the signature check (assinatura.cpp) and the
// installer (instalador.cpp). `Atualizador` (atualizacao.cpp) puts them together. All of it runs
// on the thread that calls it and keeps no state between calls.
#pragma once

#include "atualizacao.h"
#include "config.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor::atualizacao {

// ---- HTTPS (http.cpp): one GET each, https only, bounded and timed by `config`.

// The manifest's body, at most `config.limite_manifesto` bytes.
std::expected<std::string, std::string> baixar_manifesto(const std::string& url,
                                                         const ConfigAtualizador& config);

// The package's body, at most `config.limite_pacote` bytes, every chunk through `pedaco` as it
// arrives; not yet verified.
std::expected<std::vector<std::uint8_t>, std::string>
baixar_pacote(const std::string& url, const ConfigAtualizador& config, const ChamadaPedaco& pedaco);

// ---- The release manifest (manifesto.cpp)

// `texto` as a version; the error names it as `qual`.
std::expected<VersaoSemantica, std::string> ler_versao_de(std::string_view texto,
                                                          std::string_view qual);
// Whether `a` is above `b`, comparing major, minor and patch as numbers.
bool mais_nova(const VersaoSemantica& a, const VersaoSemantica& b);
// The release of the manifest `corpo` for `plataforma`, its date already written.
std::expected<Atualizacao, std::string> ler_manifesto(std::string_view corpo,
                                                      const std::string& plataforma);

// ---- Signatures (assinatura.cpp)

// Fails with a text when `chave_publica` is not the Base64 of a minisign public-key file.
std::expected<void, std::string> checar_chave_publica(std::string_view chave_publica);

// ---- Installing (instalador.cpp)

// The file an install replaces: `configurado` with its links followed, or the running
// executable when it is empty.
std::expected<std::filesystem::path, std::string>
executavel_alvo(const std::filesystem::path& configurado);

// Succeeds when `pacote` is a whole program for this system (see `Atualizador::instalar`);
// otherwise the reason it is not.
std::expected<void, std::string> programa_desta_maquina(std::span<const std::uint8_t> pacote);

} // namespace vellamor::atualizacao
