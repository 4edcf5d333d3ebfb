/*
 * Builds the application context from constants and the embedded files, and answers the questions
 * asked of it later: whether a window may call a command, which file lies under a path, what its
 * bytes and content type are. montar_contexto parses the version, fills in the settings, then
 * sorts the granted shell commands and the files. Both sorts matter afterwards, since
 * Concessoes::permite and Pagina::procurar use binary search. File entries are views, so the
 * embedded tables must outlive the context.
 */
#include "config.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vellamor {

namespace {

// The shell commands the page in the main window may call: the event component's four, the
// folder picker, the update component's four and the default sets of the built-in components
// (application 7, images 5, menus 20, paths 8, resources 1, tray 11, webview 4, window 28):
// 93 in all. The program's own commands are granted as a whole (Concessoes::permite).
constexpr std::string_view kComandosShell[] = {
    // event
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // dialog: the folder picker only
    "plugin:dialog|open",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    // app
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // image
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // path
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    // window
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|is_focusable",
    "plugin:window|is_always_on_top",
    "plugin:window|is_always_on_bottom",
    "plugin:window|title",
    "plugin:window|theme",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|internal_toggle_maximize",
};

// Adding or removing an entry without changing this number stops the build, so the set of granted
// commands cannot change by accident.
static_assert(std::size(kComandosShell) == 93);

struct TipoPorExtensao {
    std::string_view extensao;
    std::string_view tipo;
};

// Each extension includes its dot, so no entry is a suffix of another: "/a.json" does not end in
// ".js", nor does "/a.mjs". The order of the entries therefore does not affect the result.
constexpr TipoPorExtensao kTipos[] = {
    {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
    {".png", "image/png"},    {".jpg", "image/jpeg"},        {".webp", "image/webp"},
    {".ico", "image/x-icon"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},
    {".txt", "text/plain"},   {".wasm", "application/wasm"},
};

} // namespace

// Reads three numbers separated by dots, moving `p` forward through the text, and demands that
// nothing is left over. For "2.0.0" it stores 2, steps over the dot, stores 0, and does so once
// more. "2.0" fails because the text ends where the second dot is expected, and "2.0.0-beta" fails
// on the rest after the third number.
std::expected<VersaoSemantica, std::string> ler_versao(std::string_view texto) {
    VersaoSemantica v;
    std::uint64_t* partes[] = {&v.maior, &v.menor, &v.correcao};
    const char* p = texto.data();
    const char* fim = texto.data() + texto.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == fim || *p != '.')
                return std::unexpected(fmt::format("versao invalida: {}", texto));
            ++p;
        }
        // No leading zeros, as in semantic versions.
        if (p != fim && *p == '0' && p + 1 != fim && p[1] >= '0' && p[1] <= '9')
            return std::unexpected(fmt::format("versao invalida: {}", texto));
        // For an unsigned target from_chars accepts no sign and no leading space. It also reports
        // an error when there is no digit or when the number does not fit in 64 bits, so "-1.0.0"
        // and "1..0" are both refused here.
        auto [q, erro] = std::from_chars(p, fim, *partes[i]);
        if (erro != std::errc{})
            return std::unexpected(fmt::format("versao invalida: {}", texto));
        p = q;
    }
    if (p != fim)
        return std::unexpected(fmt::format("versao invalida: {}", texto));
    return v;
}

// The window label is checked first, so another window is refused even the program's own commands.
// In the right window "plugin:event|listen" is granted because it is listed, while an unlisted
// name starting with "plugin:" is refused.
bool Concessoes::permite(std::string_view label, std::string_view comando) const {
    if (label != janela)
        return false;
    if (!comando.starts_with("plugin:"))
        return true; // the program's own commands
    // Valid only while comandos_do_shell is sorted; in an unsorted list a granted command could be
    // missed.
    return std::binary_search(comandos_do_shell.begin(), comandos_do_shell.end(), comando);
}

const ArquivoEmbutido* Pagina::procurar(std::string_view caminho) const {
    // Finds the first path not less than `caminho`, using the same byte order as the sort in
    // montar_contexto. When the path is absent this is its successor or the end, hence the
    // equality test below.
    auto it = std::lower_bound(
        arquivos.begin(), arquivos.end(), caminho,
        [](const ArquivoEmbutido& a, std::string_view c) { return a.caminho < c; });
    // The pointer refers to an element of `arquivos` and becomes invalid if that vector is
    // changed.
    return it != arquivos.end() && it->caminho == caminho ? &*it : nullptr;
}

std::expected<std::string, std::string> descomprimir(const ArquivoEmbutido& arquivo) {
    std::string saida(arquivo.tamanho, '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t tamanho = saida.size();
    auto resultado =
        BrotliDecoderDecompress(arquivo.comprimido.size(), arquivo.comprimido.data(), &tamanho,
                                reinterpret_cast<std::uint8_t*>(saida.data()));
    // A stream that expands beyond the recorded size does not fit the buffer and fails to decode.
    // One that ends early decodes well but leaves `tamanho` smaller, so the second test is needed
    // too.
    if (resultado != BROTLI_DECODER_RESULT_SUCCESS || tamanho != arquivo.tamanho)
        return std::unexpected(fmt::format("arquivo embutido corrompido: {}", arquivo.caminho));
    return saida;
}

// The comparison is case-sensitive, so "/A.PNG" gets the generic type at the end.
std::string_view tipo_conteudo(std::string_view caminho) {
    for (const auto& t : kTipos)
        if (caminho.ends_with(t.extensao))
            return t.tipo;
    return "application/octet-stream";
}

std::expected<Contexto, std::string> montar_contexto(std::span<const ArquivoEmbutido> arquivos,
                                                     std::span<const std::uint8_t> icone) {
    auto semver = ler_versao(kVersao);
    if (!semver)
        return std::unexpected(semver.error());

    Contexto c;
    c.identidade = {std::string(kNomeProduto), std::string(kVersao), *semver,
                    std::string(kIdentificador)};
    c.pacote = {std::string(kNomeProduto),
                *semver,
                {},
                "vellamor-app",
                "Tocador de musica: um nucleo nativo sob uma pagina web numa janela nativa"};
    c.janela = {"main", "Vellamor", "index.html", 1180.0, 760.0, 880.0, 540.0};
    c.politica_seguranca = std::string(kPoliticaSeguranca);
    // Must equal the label given to c.janela above; otherwise permite would refuse every command
    // from the main window.
    c.concessoes.janela = "main";
    c.concessoes.comandos_do_shell.assign(std::begin(kComandosShell), std::end(kComandosShell));
    // The table is grouped by component, not alphabetical ("plugin:event" comes before
    // "plugin:dialog"), so it has to be sorted for the binary search.
    std::sort(c.concessoes.comandos_do_shell.begin(), c.concessoes.comandos_do_shell.end());
    c.componentes = nlohmann::ordered_json::object();
    c.componentes["updater"] = {
        {"endpoints", nlohmann::ordered_json::array({std::string(kEndpointAtualizacao)})},
        {"pubkey", std::string(kChavePublicaAtualizacao)},
        {"windows", {{"installMode", "passive"}}},
    };
    c.icones = {"../../assets/vellamor.png"};

    c.pagina.arquivos.assign(arquivos.begin(), arquivos.end());
    // Sorted again here, so procurar works for any span the caller passes, whatever its order.
    std::sort(
        c.pagina.arquivos.begin(), c.pagina.arquivos.end(),
        [](const ArquivoEmbutido& a, const ArquivoEmbutido& b) { return a.caminho < b.caminho; });
    for (const auto& a : c.pagina.arquivos) {
        // Goes by content type, so both .js and .mjs files are included. The quotes are part of
        // the hash source syntax of a content security policy.
        if (tipo_conteudo(a.caminho) == "text/javascript")
            c.pagina.hashes_scripts.push_back(fmt::format("'sha256-{}'", a.sha256));
        // Each HTML document gets an entry with an empty hash list.
        if (a.caminho.ends_with(".html"))
            c.pagina.hashes_inline.push_back({std::string(a.caminho), {}});
    }
    // Uses procurar, so it has to come after the sort. Without a start page the whole context is
    // refused.
    if (!c.pagina.procurar("/index.html"))
        return std::unexpected("a pagina embutida nao tem /index.html");
    c.icone_janela = icone;
    return c;
}

} // namespace vellamor
