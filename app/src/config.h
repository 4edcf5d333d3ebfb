// The built-in configuration: everything the program sets about itself, fixed at build time.
// Nothing here is read from disk and nothing changes while the program runs. `montar_contexto`
// builds the one application context; the window shell owns it from then on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

// One file of the page's build output as stored in the executable: Brotli-compressed bytes
// under its path ("/index.html"), the size once decompressed and the Base64 of the SHA-256 of
// the decompressed bytes.
struct ArquivoEmbutido {
    std::string_view caminho;
    std::span<const std::uint8_t> comprimido;
    std::size_t tamanho = 0;
    std::string_view sha256;
};

// The tables generated at build time from the page's build output and assets/vellamor.png
// (tools/embed). The files come sorted by path.
std::span<const ArquivoEmbutido> arquivos_embutidos();
std::span<const std::uint8_t> icone_embutido(); // PNG, 256 x 256

inline constexpr std::string_view kNomeProduto = "Vellamor";
inline constexpr std::string_view kVersao = "2.0.0";
inline constexpr std::string_view kIdentificador = "app.vellamor.desktop";

// The content security policy sent with every response of the page's scheme.
inline constexpr std::string_view kPoliticaSeguranca =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; "
    "media-src 'self' asset:";

// The release manifest. The host lies under .invalid until the project has an update server,
// so a check fails at name resolution and nothing leaves the machine.
inline constexpr std::string_view kEndpointAtualizacao =
    "https://atualizacoes.vellamor.invalid/updates/latest.json";

// The minisign public key that update packages must be signed with: the Base64 of the whole
// public-key file (comment line naming the key id, then the key line). Only this public half
// exists in the repository.
inline constexpr std::string_view kChavePublicaAtualizacao =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDZFNjFBM0YxNjJCQkNFQgpSV1RydkNzV1B4cm1S"
    "b0s1U2dSc3JnTHpJVisvaUtYbE1DNlFPbzFreTdDM2hOeDBUTEM3NW1YMgo=";

struct VersaoSemantica {
    std::uint64_t maior = 0;
    std::uint64_t menor = 0;
    std::uint64_t correcao = 0;
    friend bool operator==(const VersaoSemantica&, const VersaoSemantica&) = default;
};

// "2.0.0" -> {2, 0, 0}; plain numeric major.minor.patch, no prefix, no suffix.
std::expected<VersaoSemantica, std::string> ler_versao(std::string_view texto);

struct Identidade {
    std::string nome_produto;  // "Vellamor"
    std::string versao;        // "2.0.0"
    VersaoSemantica semver;    // 2.0.0
    std::string identificador; // "app.vellamor.desktop"
};

struct InfoPacote {
    std::string nome; // "Vellamor"
    VersaoSemantica versao;
    std::vector<std::string> autores;
    std::string nome_pacote; // "vellamor-app"
    std::string descricao;
};

// The one main window. Sizes in logical pixels.
struct ConfigJanela {
    std::string label;  // "main": the grants are bound to it
    std::string titulo; // "Vellamor"
    std::string url;    // "index.html", the embedded page
    double largura = 0;
    double altura = 0;
    double largura_minima = 0;
    double altura_minima = 0;
};

// Which commands the page may call. The program's own commands (every name that is not a shell
// command "plugin:<component>|<command>") are all granted; of the shell's commands only those
// listed, and only to the window with this label.
struct Concessoes {
    std::string janela;                         // "main"
    std::vector<std::string> comandos_do_shell; // "plugin:event|listen", ...; sorted

    bool permite(std::string_view label, std::string_view comando) const;
};

// The page: its files by path, with the script hashes for the security policy.
struct Pagina {
    std::vector<ArquivoEmbutido> arquivos; // sorted by path
    // "'sha256-<Base64>'" of each script's served bytes.
    std::vector<std::string> hashes_scripts;
    // Inline-script hashes per document: "/index.html" has none.
    std::vector<std::pair<std::string, std::vector<std::string>>> hashes_inline;

    // Exact path lookup ("/index.html"); nullptr when there is no such file.
    const ArquivoEmbutido* procurar(std::string_view caminho) const;
};

// The served bytes of an embedded file (decompressed), or an error text.
std::expected<std::string, std::string> descomprimir(const ArquivoEmbutido& arquivo);

// The Content-Type of a served path, by its extension.
std::string_view tipo_conteudo(std::string_view caminho);

struct Contexto {
    Identidade identidade;
    InfoPacote pacote;
    ConfigJanela janela;
    std::string politica_seguranca; // kPoliticaSeguranca
    Concessoes concessoes;
    // The shell's component settings by component: {"updater": {"endpoints": [...],
    // "pubkey": ..., "windows": {"installMode": "passive"}}}.
    nlohmann::ordered_json componentes;
    // The icon files that packaging puts beside the program, as paths from this source folder:
    // the one PNG (assets/vellamor.png) that the desktop entry names and the window shows.
    std::vector<std::string> icones;
    Pagina pagina;
    std::span<const std::uint8_t> icone_janela; // PNG
};

// Builds the application context over the embedded files (normally `arquivos_embutidos()`)
// and the window icon. Reads nothing from disk. Fails only on a malformed built-in value.
std::expected<Contexto, std::string>
montar_contexto(std::span<const ArquivoEmbutido> arquivos,
                std::span<const std::uint8_t> icone = icone_embutido());

} // namespace vellamor
