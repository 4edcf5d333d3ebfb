// minisign signatures: the public-key and signature files, checked with libsodium.
#include "atualizacao/interno.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

namespace vellamor {

namespace {

// Standard Base64 with padding, nothing else allowed in the text.
std::optional<std::vector<std::uint8_t>> de_base64(std::string_view texto) {
    if (sodium_init() < 0)
        return std::nullopt;
    std::vector<std::uint8_t> saida(texto.size() / 4 * 3 + 3);
    std::size_t tamanho = 0;
    if (sodium_base642bin(saida.data(), saida.size(), texto.data(), texto.size(), nullptr, &tamanho,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    saida.resize(tamanho);
    return saida;
}

// The lines of a minisign file, each without its line feed (and a carriage return before it).
std::vector<std::string_view> linhas(std::string_view texto) {
    std::vector<std::string_view> saida;
    while (!texto.empty()) {
        auto fim = texto.find('\n');
        auto linha = texto.substr(0, fim);
        if (linha.ends_with('\r'))
            linha.remove_suffix(1);
        saida.push_back(linha);
        if (fim == std::string_view::npos)
            break;
        texto.remove_prefix(fim + 1);
    }
    return saida;
}

std::string_view como_texto(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using IdChave = std::array<std::uint8_t, 8>;

// A key id as minisign prints it: the 8 bytes as one little-endian number in hexadecimal.
std::string escrever_id(const IdChave& id) {
    std::string s;
    for (std::size_t i = id.size(); i-- > 0;)
        s += fmt::format("{:02X}", id[i]);
    return s;
}

struct ChavePublica {
    IdChave id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> chave{};
};

// `texto`: the Base64 of the public-key file: an "untrusted comment:" line, then the Base64 of
// "Ed" + key id + Ed25519 key.
std::expected<ChavePublica, std::string> ler_chave_publica(std::string_view texto) {
    auto arquivo = de_base64(texto);
    if (!arquivo)
        return std::unexpected("The public key is not valid Base64");
    auto ls = linhas(como_texto(*arquivo));
    if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:"))
        return std::unexpected("The public key is not a minisign public key");
    auto bytes = de_base64(ls[1]);
    if (!bytes || bytes->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES)
        return std::unexpected("The public key is not a minisign public key");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected("The public key uses an unsupported algorithm");
    ChavePublica c;
    std::copy_n(bytes->begin() + 2, 8, c.id.begin());
    std::copy_n(bytes->begin() + 10, c.chave.size(), c.chave.begin());
    return c;
}

struct Assinatura {
    std::array<std::uint8_t, 2> algoritmo{};
    IdChave id{};
    std::array<std::uint8_t, crypto_sign_BYTES> assinatura{};
    std::string comentario; // the trusted comment, without its "trusted comment: " prefix
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
};

// `texto`: the Base64 of the signature file: an "untrusted comment:" line, the Base64 of
// algorithm + key id + signature, a "trusted comment: " line and the Base64 of the global
// signature.
std::expected<Assinatura, std::string> ler_assinatura(std::string_view texto) {
    if (texto.empty())
        return std::unexpected("The update has no signature");
    auto arquivo = de_base64(texto);
    if (!arquivo)
        return std::unexpected("The signature is not valid Base64");
    auto ls = linhas(como_texto(*arquivo));
    constexpr std::string_view kConfiavel = "trusted comment: ";
    if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kConfiavel))
        return std::unexpected("The signature is not a minisign signature");
    auto principal = de_base64(ls[1]);
    auto global = de_base64(ls[3]);
    if (!principal || principal->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES)
        return std::unexpected("The signature is not a minisign signature");
    Assinatura a;
    std::copy_n(principal->begin(), 2, a.algoritmo.begin());
    std::copy_n(principal->begin() + 2, 8, a.id.begin());
    std::copy_n(principal->begin() + 10, crypto_sign_BYTES, a.assinatura.begin());
    a.comentario = std::string(ls[2].substr(kConfiavel.size()));
    std::copy_n(global->begin(), crypto_sign_BYTES, a.global.begin());
    return a;
}

} // namespace

namespace atualizacao {

std::expected<void, std::string> checar_chave_publica(std::string_view chave_publica) {
    if (sodium_init() < 0)
        return std::unexpected("The signature library could not start");
    auto chave = ler_chave_publica(chave_publica);
    if (!chave)
        return std::unexpected(chave.error());
    return {};
}

} // namespace atualizacao

std::expected<void, std::string> verificar_assinatura(std::span<const std::uint8_t> dados,
                                                      std::string_view assinatura,
                                                      std::string_view chave_publica) {
    if (sodium_init() < 0)
        return std::unexpected("The signature library could not start");
    auto chave = ler_chave_publica(chave_publica);
    if (!chave)
        return std::unexpected(chave.error());
    auto a = ler_assinatura(assinatura);
    if (!a)
        return std::unexpected(a.error());
    if (a->id != chave->id)
        return std::unexpected(
            fmt::format("The signature was made with the key {}, not with the trusted key {}",
                        escrever_id(a->id), escrever_id(chave->id)));

    // "ED" signs the BLAKE2b-512 of the data. The tag itself is signed by nothing: a legacy "Ed"
    // tag (a signature of the data itself) would make any "ED" signature valid for the 64 bytes
    // of its hash, so only "ED" is accepted.
    if (a->algoritmo[0] == 'E' && a->algoritmo[1] == 'd')
        return std::unexpected("The signature is a legacy minisign signature; only prehashed "
                               "signatures are accepted");
    if (a->algoritmo[0] != 'E' || a->algoritmo[1] != 'D')
        return std::unexpected("The signature uses an unsupported algorithm");
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> resumo{};
    crypto_generichash(resumo.data(), resumo.size(), dados.data(), dados.size(), nullptr, 0);
    if (crypto_sign_verify_detached(a->assinatura.data(), resumo.data(), resumo.size(),
                                    chave->chave.data()) != 0)
        return std::unexpected("The signature does not match the update package");

    // The trusted comment is bound to the signature by the global signature.
    std::vector<std::uint8_t> global(a->assinatura.begin(), a->assinatura.end());
    global.insert(global.end(), a->comentario.begin(), a->comentario.end());
    if (crypto_sign_verify_detached(a->global.data(), global.data(), global.size(),
                                    chave->chave.data()) != 0)
        return std::unexpected("The signature's trusted comment has been altered");
    return {};
}

} // namespace vellamor
