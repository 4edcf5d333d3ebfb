// The window shell in a real GTK window with a real WebKit page, on the virtual display that
// ctest starts for this suite (xvfb-run), and the built-in configuration it is built from.
#include "atualizacao.h"
#include "config.h"
#include "lib.h"
#include "processos.h"
#include "runtime.h"
#include "shell/shell.h"

#include "testsupport.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// Last, since Xlib's macros (None, Bool, Status, True, False) collide with names in the headers
// above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status
#undef True
#undef False

namespace fs = std::filesystem;
using namespace vellamor;
using namespace std::chrono_literals;

namespace {

// The limit for waits that name no other. A wait ends as soon as its condition holds, so a
// generous value costs time only in a failing run.
constexpr auto kPrazo = 30s;

// The web profile of every shell of this run goes to a fresh cache folder; the folder picker is
// GTK's own dialog, never a desktop portal.
class Ambiente : public testing::Environment {
public:
    // GoogleTest calls this before the first suite is set up, so the variables are in place before
    // any shell is created and GTK, GLib or WebKit reads them. Each call replaces a value already
    // present in the environment.
    void SetUp() override {
        pasta_ = std::make_unique<testsupport::TempDir>();
        setenv("XDG_CACHE_HOME", (pasta_->path() / "cache").c_str(), 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1); // no session bus here for dconf
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override { pasta_.reset(); }

private:
    std::unique_ptr<testsupport::TempDir> pasta_;
};

// Only the registration matters, not the pointer. It happens during static initialization, ahead
// of the test run, and GoogleTest owns the object from then on.
[[maybe_unused]] testing::Environment* const ambiente =
    testing::AddGlobalTestEnvironment(new Ambiente);

// Runs the main loop until `pronto` holds or the time is up.
bool esperar(const std::function<bool()>& pronto, std::chrono::milliseconds prazo = kPrazo) {
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // limit. Iterations do not block, and the short sleep comes in only when nothing was
    // dispatched. Callbacks run on the calling thread, and `pronto` may itself run the loop, as
    // the conditions built on `rodar_js` do; such a nested wait can carry the total past `prazo`.
    const auto fim = std::chrono::steady_clock::now() + prazo;
    while (!pronto()) {
        if (std::chrono::steady_clock::now() > fim)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets the main loop run for a while.
void girar(std::chrono::milliseconds tempo) {
    // The condition is the clock itself, and the extra second keeps the inner limit from ending
    // the wait first. This serves tests that must show that something does not happen, where there
    // is no condition to wait for.
    const auto fim = std::chrono::steady_clock::now() + tempo;
    esperar([&] { return std::chrono::steady_clock::now() > fim; }, tempo + 1s);
}

// The list is ours to free but the windows are not, so the pointers last only as long as the
// windows do. Hidden toplevels are left out, since GTK keeps some of its own and a window may be
// hidden before it is destroyed.
std::vector<GtkWindow*> janelas() {
    std::vector<GtkWindow*> r;
    GList* lista = gtk_window_list_toplevels();
    for (GList* l = lista; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)))
            r.push_back(GTK_WINDOW(l->data));
    g_list_free(lista);
    return r;
}

// The page's window is known by having a web view as its direct child, which tells it from the
// folder dialog. The first match wins, so the tests keep one shell alive at a time. Null means
// that the window is gone, which the closing test relies on.
GtkWindow* janela_da_pagina() {
    for (GtkWindow* w : janelas()) {
        GtkWidget* filho = gtk_bin_get_child(GTK_BIN(w));
        if (filho && WEBKIT_IS_WEB_VIEW(filho))
            return w;
    }
    return nullptr;
}

WebKitWebView* webview_da_pagina() {
    GtkWindow* w = janela_da_pagina();
    return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
}

// What comes back from the page is compared without regard to key order: the engine does not
// keep it on the way out of the page.
using JS = nlohmann::json;
// Going through text changes the type to plain nlohmann::json, whose objects are sorted by key, so
// two objects with the same members compare equal in whatever order they were written.
JS js(const Json& j) {
    return JS::parse(j.dump());
}

// The outcome of one script. `pronto` says that the callback has run, `ok` that the script neither
// threw nor rejected. A script that returns undefined leaves `ok` true and `valor` null, so the
// two have to be read together where null matters.
struct ResultadoJs {
    bool pronto = false;
    bool ok = false;
    JS valor;
    std::string erro;
};

// Runs `corpo` as the body of an async function in the page's main world, with `args` as its
// named arguments, and waits for the value it returns (or the promise it returns settles to).
ResultadoJs rodar_js(WebKitWebView* view, const std::string& corpo,
                     const Json& args = Json::object()) {
    // Each argument travels as a string holding its JSON, and a line put before the body parses it
    // back. For {"n": 7} the page receives n = "7" and runs "n = JSON.parse(n);". Values are never
    // spliced into the source, so quotes or script tags in them stay data. Keys are spliced, and
    // must be valid JavaScript names.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (const auto& [chave, valor] : args.items())
        g_variant_builder_add(&b, "{sv}", chave.c_str(),
                              g_variant_new_string(valor.dump().c_str()));
    // The builder returns a floating reference. Sinking it gives this function a reference of its
    // own, to be released after the call whatever the callee does with the value.
    GVariant* argumentos = g_variant_ref_sink(g_variant_builder_end(&b));
    // Arguments arrive as JSON texts; the body gets them parsed.
    std::string prefixo;
    for (const auto& [chave, valor] : args.items())
        prefixo += chave + " = JSON.parse(" + chave + ");\n";
    const std::string texto = prefixo + corpo;

    // The result lives on the heap because the callback may come after the wait has given up. In
    // that case it is left allocated, so that a late callback still writes to valid memory.
    auto* r = new ResultadoJs();
    webkit_web_view_call_async_javascript_function(
        view, texto.c_str(), -1, argumentos, nullptr, nullptr, nullptr,
        [](GObject* fonte, GAsyncResult* res, gpointer dados) {
            auto* r = static_cast<ResultadoJs*>(dados);
            GError* erro = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(fonte), res, &erro);
            // A null value means that the script threw, rejected or could not run. A value with no
            // JSON form becomes null, and parsing is told not to throw because an exception must
            // not pass through the C code that called this.
            if (v) {
                r->ok = true;
                if (!jsc_value_is_undefined(v)) {
                    char* json = jsc_value_to_json(v, 0);
                    r->valor = json ? JS::parse(json, nullptr, false) : JS();
                    g_free(json);
                }
                g_object_unref(v);
            } else {
                r->erro = erro ? erro->message : "?";
                if (erro)
                    g_error_free(erro);
            }
            r->pronto = true;
        },
        r);
    g_variant_unref(argumentos);
    const bool terminou = esperar([&] { return r->pronto; });
    ResultadoJs copia = *r;
    if (terminou)
        delete r;
    else
        copia.erro = "tempo esgotado";
    return copia;
}

// The page's document is the one we loaded and the bridge is in place.
bool esperar_pagina(WebKitWebView* view) {
    // Loading is checked first, so that no script is sent to a document on its way out. A script
    // that fails gives a null value, which differs from true and merely leads to another try. A
    // null view fails at once.
    return view && esperar([&] {
               return !webkit_web_view_is_loading(view) &&
                      rodar_js(
                          view,
                          "return document.readyState === 'complete' && !!window.__VELLAMOR__;")
                              .valor == JS(true);
           });
}

std::string comprimir(std::string_view dados) {
    // `n` goes in as the room available and comes out as the length written, to which the string
    // is then cut. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    std::string saida(BrotliEncoderMaxCompressedSize(dados.size()) + 16, '\0');
    std::size_t n = saida.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, dados.size(),
                                      reinterpret_cast<const std::uint8_t*>(dados.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(saida.data())));
    saida.resize(n);
    return saida;
}

// A page of the test's own, embedded the way the build embeds ui/dist.
class PaginaDeTeste {
public:
    // Adding a path a second time replaces its content. The uncompressed size is stored beside the
    // compressed bytes, as `descomprimir` needs both to agree.
    void adicionar(std::string caminho, std::string conteudo) {
        auto& a = arquivos_[std::move(caminho)];
        a.comprimido = comprimir(conteudo);
        a.tamanho = conteudo.size();
    }
    // The entries point at the compressed bytes held in this object and do not copy them. The page
    // must therefore outlive every table, context and shell made from it, and a path must not be
    // replaced while a table is in use.
    std::vector<ArquivoEmbutido> tabela() const {
        std::vector<ArquivoEmbutido> t;
        for (const auto& [caminho, a] : arquivos_)
            t.push_back(
                {caminho,
                 {reinterpret_cast<const std::uint8_t*>(a.comprimido.data()), a.comprimido.size()},
                 a.tamanho,
                 ""});
        return t;
    }

private:
    struct Arquivo {
        std::string comprimido;
        std::size_t tamanho = 0;
    };
    std::map<std::string, Arquivo> arquivos_;
};

std::string base64_para_bytes(const std::string& texto) {
    // Four Base64 characters give at most three bytes, so a buffer as long as the text is enough.
    // No characters are set to be ignored and no end pointer is passed, so a line break or other
    // trailing text makes the decoding fail.
    std::string bytes(texto.size(), '\0');
    std::size_t n = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                texto.data(), texto.size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(n);
    return bytes;
}

// Body for `rodar_js`, with `caminho` as its argument. The bytes go out as Base64 because the
// result must pass through JSON. They are turned into characters in pieces of 32768, since `apply`
// makes every byte an argument and engines limit their number: 100000 bytes take four calls, the
// last with 1696.
constexpr const char* kBuscar = R"JS(
const r = await fetch(caminho);
const buf = new Uint8Array(await r.arrayBuffer());
let bin = '';
for (let i = 0; i < buf.length; i += 0x8000) bin += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
return { status: r.status, tipo: r.headers.get('Content-Type'),
         csp: r.headers.get('Content-Security-Policy'), corpo: btoa(bin) };
)JS";

// ---- The built-in configuration ----

TEST(Configuracao, IdentidadeJanelaPoliticaEAtualizacao) {
    auto c = montar_contexto(arquivos_embutidos());
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->identidade.nome_produto, "Vellamor");
    EXPECT_EQ(c->identidade.versao, "2.0.0");
    EXPECT_EQ(c->identidade.semver, (VersaoSemantica{2, 0, 0}));
    EXPECT_EQ(c->identidade.identificador, "app.vellamor.desktop");
    EXPECT_EQ(c->pacote.nome_pacote, "vellamor-app");
    EXPECT_TRUE(c->pacote.autores.empty());
    EXPECT_EQ(c->janela.label, "main");
    EXPECT_EQ(c->janela.titulo, "Vellamor");
    EXPECT_EQ(c->janela.url, "index.html");
    EXPECT_EQ(c->janela.largura, 1180.0);
    EXPECT_EQ(c->janela.altura, 760.0);
    EXPECT_EQ(c->janela.largura_minima, 880.0);
    EXPECT_EQ(c->janela.altura_minima, 540.0);
    EXPECT_EQ(c->politica_seguranca,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:; "
              "media-src 'self' asset:");
    // The length pins the policy text down to its spaces; the two literals above join into 106
    // characters.
    EXPECT_EQ(c->politica_seguranca.size(), 106u);

    const Json& upd = c->componentes.at("updater");
    EXPECT_EQ(c->componentes.size(), 1u);
    ASSERT_EQ(upd.at("endpoints").size(), 1u);
    const std::string endpoint = upd["endpoints"][0];
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with(".invalid/updates/latest.json")) << endpoint;
    EXPECT_EQ(upd.at("windows").dump(), R"({"installMode":"passive"})");
    std::vector<std::string> chaves;
    for (const auto& [k, v] : upd.items())
        chaves.push_back(k);
    // The whole list is compared, so an added or missing key fails the test as well as a wrong
    // one.
    EXPECT_EQ(chaves, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

    // The public key: the Base64 of a minisign public-key file whose key line holds the
    // Ed25519 algorithm tag, an 8-byte key id and the 32-byte key.
    const std::string pubkey = upd.at("pubkey");
    EXPECT_EQ(pubkey.size(), 152u);
    const std::string arquivo = base64_para_bytes(pubkey);
    const auto quebra = arquivo.find('\n');
    ASSERT_NE(quebra, std::string::npos);
    EXPECT_TRUE(arquivo.starts_with("untrusted comment: minisign public key"));
    // The key line is Base64 inside a text that was itself Base64. Its line break has to go first,
    // as the decoder accepts none. The 42 bytes expected are 2 of tag, 8 of key id and 32 of key.
    std::string linha = arquivo.substr(quebra + 1);
    ASSERT_TRUE(linha.ends_with('\n'));
    linha.pop_back();
    const std::string chave = base64_para_bytes(linha);
    ASSERT_EQ(chave.size(), 42u);
    EXPECT_EQ(chave.substr(0, 2), "Ed");
}

TEST(Configuracao, ConcessoesDaJanelaPrincipal) {
    auto c = montar_contexto(arquivos_embutidos());
    ASSERT_TRUE(c);
    // The exact count makes a change to the table of shell commands show up here, so the number
    // has to be updated along with the table.
    EXPECT_EQ(c->concessoes.comandos_do_shell.size(), 93u);
    struct Caso {
        std::string janela;
        std::string comando;
        bool permitido;
    };
    // A name without the "plugin:" prefix is allowed to the main window even if no such command
    // exists. Prefixed names must match a granted one exactly, so the trailing space in
    // "plugin:event|listen " is enough to be refused. Any other window label is refused even for
    // names that "main" may use.
    const Caso casos[] = {
        {"main", "tocar", true},
        {"main", "qualquer_nome", true}, // the dispatcher decides whether it exists
        {"main", "plugin:event|listen", true},
        {"main", "plugin:event|unlisten", true},
        {"main", "plugin:event|emit", true},
        {"main", "plugin:event|emit_to", true},
        {"main", "plugin:dialog|open", true},
        {"main", "plugin:dialog|save", false},
        {"main", "plugin:dialog|message", false},
        {"main", "plugin:dialog|ask", false},
        {"main", "plugin:dialog|confirm", false},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:window|title", true},
        {"main", "plugin:window|close", false},
        {"main", "plugin:webview|create_webview_window", false},
        {"main", "plugin:fs|read_file", false},
        {"main", "plugin:event|listen ", false},
        {"outra", "plugin:event|listen", false},
        {"outra", "tocar", false},
    };
    for (const auto& caso : casos)
        EXPECT_EQ(c->concessoes.permite(caso.janela, caso.comando), caso.permitido)
            << caso.janela << " " << caso.comando;
}

TEST(Configuracao, LerVersao) {
    struct Caso {
        std::string texto;
        std::optional<VersaoSemantica> versao;
    };
    // Exactly three numbers, without prefix, suffix, leading zero or empty part. The last case has
    // twenty nines, more than 64 bits can hold, and must be refused rather than wrapped to some
    // smaller number.
    const Caso casos[] = {
        {"2.0.0", VersaoSemantica{2, 0, 0}},
        {"10.20.30", VersaoSemantica{10, 20, 30}},
        {"2.0", std::nullopt},
        {"2.0.0.1", std::nullopt},
        {"v2.0.0", std::nullopt},
        {"2.0.0-beta", std::nullopt},
        {"02.0.0", std::nullopt},
        {"2..0", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto& caso : casos) {
        auto v = ler_versao(caso.texto);
        if (caso.versao) {
            ASSERT_TRUE(v) << caso.texto;
            EXPECT_EQ(*v, *caso.versao) << caso.texto;
        } else {
            EXPECT_FALSE(v) << caso.texto;
        }
    }
}

// The page is embedded whole, and each file decompresses to its own bytes in ui/dist.
TEST(Configuracao, PaginaEmbutidaIgualAoBuild) {
    auto c = montar_contexto(arquivos_embutidos());
    ASSERT_TRUE(c);
    std::size_t arquivos = 0;
    for (const auto& e : fs::recursive_directory_iterator(VELLAMOR_PAGINA_DIR)) {
        if (!e.is_regular_file())
            continue;
        ++arquivos;
        // Table paths start with "/" and use forward slashes: the file assets/a.js under the page
        // folder is looked up as "/assets/a.js".
        const std::string caminho =
            "/" + e.path().lexically_relative(VELLAMOR_PAGINA_DIR).generic_string();
        const ArquivoEmbutido* a = c->pagina.procurar(caminho);
        ASSERT_NE(a, nullptr) << caminho;
        auto bytes = descomprimir(*a);
        ASSERT_TRUE(bytes) << caminho;
        EXPECT_EQ(*bytes, testsupport::read_file(e.path())) << caminho;
        // A file must come out smaller than it went in, so one too short or too dense for Brotli
        // to shrink would fail here.
        EXPECT_LT(a->comprimido.size(), a->tamanho) << caminho;
    }
    // The loop has shown that every file on disk is in the table. Equal counts then show that the
    // table holds nothing else.
    EXPECT_EQ(c->pagina.arquivos.size(), arquivos);
    EXPECT_NE(c->pagina.procurar("/index.html"), nullptr);
    EXPECT_EQ(c->pagina.procurar("index.html"), nullptr); // exact paths only
    EXPECT_EQ(c->pagina.procurar("/INDEX.HTML"), nullptr);

    // One global hash per script, over the served bytes; the document has no inline script.
    std::vector<std::string> esperados;
    // The expected list follows the order of the table, and the comparison below is sensitive to
    // that order. The hash is taken after decompression because a browser hashes the script text
    // it receives, not the stored form.
    for (const auto& a : c->pagina.arquivos) {
        if (!a.caminho.ends_with(".js"))
            continue;
        auto bytes = descomprimir(a);
        ASSERT_TRUE(bytes);
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()),
                           bytes->size());
        // Room for the text and its terminating zero: 32 bytes of digest become 44 characters, so
        // the array has 45.
        char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                           sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        esperados.push_back(std::string("'sha256-") + b64 + "'");
    }
    EXPECT_EQ(c->pagina.hashes_scripts, esperados);
    // Without at least one document in the map, the loop below would check nothing and still pass.
    ASSERT_FALSE(c->pagina.hashes_inline.empty());
    for (const auto& [doc, hashes] : c->pagina.hashes_inline)
        EXPECT_TRUE(hashes.empty()) << doc;

    // The icon is a PNG.
    ASSERT_GT(c->icone_janela.size(), 8u);
    // The eight bytes of the PNG signature. The size check before it keeps the read within the
    // icon.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->icone_janela.data()), 8),
              "\x89PNG\r\n\x1a\n");
}

TEST(Configuracao, ArquivoCorrompidoRecusado) {
    const std::string original = "conteudo da pagina, conteudo da pagina, conteudo da pagina";
    std::string comprimido = comprimir(original);
    // The entry points into `comprimido`, which stays unchanged for the whole test; only the
    // entry's own size and view are altered.
    ArquivoEmbutido a{"/x.html",
                      {reinterpret_cast<const std::uint8_t*>(comprimido.data()), comprimido.size()},
                      original.size(),
                      ""};
    ASSERT_EQ(descomprimir(a).value_or(""), original);
    a.tamanho = original.size() + 1; // a table that disagrees with its bytes
    EXPECT_FALSE(descomprimir(a));
    // The right size is put back so that the second refusal can come only from the stream being
    // cut in half.
    a.tamanho = original.size();
    a.comprimido = a.comprimido.first(comprimido.size() / 2);
    EXPECT_FALSE(descomprimir(a));
}

TEST(Configuracao, TipoDeConteudo) {
    // The ending of the path alone decides the type, and a path without one falls back to plain
    // bytes.
    EXPECT_EQ(tipo_conteudo("/index.html"), "text/html");
    EXPECT_EQ(tipo_conteudo("/assets/index-x.js"), "text/javascript");
    EXPECT_EQ(tipo_conteudo("/assets/index-x.css"), "text/css");
    EXPECT_EQ(tipo_conteudo("/icone.png"), "image/png");
    EXPECT_EQ(tipo_conteudo("/sem-extensao"), "application/octet-stream");
}

// ---- The real page in the real window ----

class PaginaReal : public testing::Test {
protected:
    // One shell serves the whole suite, since starting a web page for each test would be slow. The
    // empty members leave it without managed state, command handler or setup hook. `executar` is
    // not called: the tests turn the main loop themselves through `esperar`, which lets them act
    // between iterations.
    static void SetUpTestSuite() {
        auto c = montar_contexto(arquivos_embutidos());
        ASSERT_TRUE(c) << c.error();
        auto s = Shell::criar({std::move(*c), {}, {}, {}});
        ASSERT_TRUE(s) << s.error();
        shell_ = std::move(*s);
        ASSERT_TRUE(esperar_pagina(webview_da_pagina()));
    }
    static void TearDownTestSuite() {
        // The loop runs on a little so that GTK and WebKit can finish what the destruction queued,
        // before the next suite looks for a page window.
        shell_.reset();
        girar(100ms);
    }
    static std::unique_ptr<Shell> shell_;
};

std::unique_ptr<Shell> PaginaReal::shell_;

TEST_F(PaginaReal, JanelaComTituloTamanhoEIcone) {
    GtkWindow* w = janela_da_pagina();
    ASSERT_NE(w, nullptr);
    // The window must be on the screen before its size can be trusted, as the display has its say
    // when it is mapped.
    ASSERT_TRUE(esperar([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    EXPECT_STREQ(gtk_window_get_title(w), "Vellamor");
    int largura = 0, altura = 0;
    gtk_window_get_size(w, &largura, &altura);
    EXPECT_EQ(largura, 1180);
    EXPECT_EQ(altura, 760);
    GdkPixbuf* icone = gtk_window_get_icon(w);
    ASSERT_NE(icone, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icone), 256);
    EXPECT_TRUE(gtk_window_get_resizable(w));
    EXPECT_TRUE(gtk_window_get_decorated(w));

    // Never smaller than 880 x 540; larger without limit.
    gtk_window_resize(w, 400, 300);
    // A fixed wait rather than a condition, so that a size that went on shrinking below the
    // minimum would be seen as well.
    girar(300ms);
    gtk_window_get_size(w, &largura, &altura);
    EXPECT_EQ(largura, 880);
    EXPECT_EQ(altura, 540);
    gtk_window_resize(w, 1600, 1000);
    ASSERT_TRUE(esperar(
        [&] {
            gtk_window_get_size(w, &largura, &altura);
            return largura == 1600 && altura == 1000;
        },
        5s));
    // The suite shares this window, so the starting size is restored for the tests that follow.
    gtk_window_resize(w, 1180, 760);
    girar(200ms);
}

// A dock groups the window under the desktop entry whose StartupWMClass is the window's
// WM_CLASS, as another client of the display reads it.
TEST_F(PaginaReal, ClasseDaJanelaIgualADaEntradaDesktop) {
    std::string classe_da_entrada;
    std::istringstream entrada(
        testsupport::read_file(VELLAMOR_SOURCE_DIR "/assets/app.vellamor.desktop.desktop"));
    for (std::string linha; std::getline(entrada, linha);)
        if (linha.starts_with("StartupWMClass="))
            classe_da_entrada = linha.substr(linha.find('=') + 1);
    // An entry without the key would leave this empty, and the comparison below could then succeed
    // between two empty names.
    ASSERT_NE(classe_da_entrada, "");

    GtkWindow* w = janela_da_pagina();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(esperar([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    ASSERT_TRUE(GDK_IS_X11_WINDOW(gdk));
    GdkDisplay* display = gdk_window_get_display(gdk);
    // Makes sure that the X server has handled the requests sent so far. The second connection
    // could otherwise read the window before its class has been set.
    gdk_display_sync(display);

    // A connection of its own reads the properties from the server, so GTK's idea of them in this
    // process plays no part.
    Display* outro = XOpenDisplay(nullptr);
    ASSERT_NE(outro, nullptr);
    // The main window and the hidden leader of its window group, which some window managers
    // read for the whole group.
    const std::pair<const char*, Window> janelas_x[] = {
        {"janela principal", gdk_x11_window_get_xid(gdk)},
        {"lider do grupo", gdk_x11_window_get_xid(gdk_display_get_default_group(display))},
    };
    for (const auto& [qual, xid] : janelas_x) {
        SCOPED_TRACE(qual);
        // Xlib allocates both strings and the caller frees them, so they are copied first. The
        // instance name and the class are separate parts of WM_CLASS, and both must equal the
        // desktop entry's value.
        XClassHint dica{};
        ASSERT_NE(XGetClassHint(outro, xid, &dica), 0);
        const std::string nome = dica.res_name ? dica.res_name : "";
        const std::string classe = dica.res_class ? dica.res_class : "";
        XFree(dica.res_name);
        XFree(dica.res_class);
        EXPECT_EQ(classe, classe_da_entrada);
        EXPECT_EQ(nome, classe_da_entrada);
    }
    XCloseDisplay(outro);
}

TEST_F(PaginaReal, ServeCadaArquivoComSeusBytesTipoEPolitica) {
    WebKitWebView* view = webview_da_pagina();
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "vellamor://localhost/index.html");
    const std::string politica(kPoliticaSeguranca);
    std::size_t vistos = 0;
    for (const auto& e : fs::recursive_directory_iterator(VELLAMOR_PAGINA_DIR)) {
        if (!e.is_regular_file())
            continue;
        ++vistos;
        const std::string caminho =
            "/" + e.path().lexically_relative(VELLAMOR_PAGINA_DIR).generic_string();
        // Fetching from inside the page takes the same way through the scheme handler as the
        // page's own files. Every response must carry the policy, scripts and styles included, not
        // just the document.
        auto r = rodar_js(view, kBuscar, {{"caminho", caminho}});
        ASSERT_TRUE(r.ok) << caminho << ": " << r.erro;
        EXPECT_EQ(r.valor["status"], 200) << caminho;
        EXPECT_EQ(r.valor["tipo"], std::string(tipo_conteudo(caminho))) << caminho;
        EXPECT_EQ(r.valor["csp"], politica) << caminho;
        EXPECT_EQ(base64_para_bytes(r.valor["corpo"]), testsupport::read_file(e.path())) << caminho;
    }
    // An empty page folder would let the loop pass without a single request.
    EXPECT_GE(vistos, 1u);
}

TEST_F(PaginaReal, CaminhoDesconhecidoDa404ComAPolitica) {
    WebKitWebView* view = webview_da_pagina();
    // A missing file, a folder, a path below a file and a different letter case are all simply
    // unknown. There is no folder index and no fallback to the start page, and the empty body
    // gives nothing away.
    for (const char* caminho : {"/nao-existe.js", "/assets/", "/index.html/x", "/INDEX.HTML"}) {
        auto r = rodar_js(view, kBuscar, {{"caminho", caminho}});
        ASSERT_TRUE(r.ok) << caminho << ": " << r.erro;
        EXPECT_EQ(r.valor["status"], 404) << caminho;
        EXPECT_EQ(r.valor["csp"], std::string(kPoliticaSeguranca)) << caminho;
        EXPECT_EQ(r.valor["corpo"], "") << caminho;
    }
}

// The header is not only sent but in force: an inline script does not run, inline styles do.
TEST_F(PaginaReal, PoliticaEmVigor) {
    WebKitWebView* view = webview_da_pagina();
    // The script and the styled block are added at run time, and the 200 ms give the violation
    // event time to arrive. A block whose style was refused would take the width of the body, so
    // 37 shows that the inline style was applied. The added elements are removed because the suite
    // shares the page.
    auto r = rodar_js(view, R"JS(
        let violacoes = [];
        document.addEventListener('securitypolicyviolation', (e) => violacoes.push(e.violatedDirective));
        window.rodouEmbutido = false;
        const s = document.createElement('script');
        s.textContent = 'window.rodouEmbutido = true;';
        document.body.appendChild(s);
        const d = document.createElement('div');
        d.setAttribute('style', 'width: 37px');
        document.body.appendChild(d);
        await new Promise((ok) => setTimeout(ok, 200));
        const largura = d.getBoundingClientRect().width;
        d.remove(); s.remove();
        return { rodou: window.rodouEmbutido, violacoes, largura, seguro: window.isSecureContext };
    )JS");
    ASSERT_TRUE(r.ok) << r.erro;
    EXPECT_EQ(r.valor["rodou"], false);
    // The flag alone could be false because the script had not been inserted properly; the
    // recorded violation shows that the policy stopped it.
    EXPECT_FALSE(r.valor["violacoes"].empty());
    EXPECT_EQ(r.valor["largura"], 37);
    EXPECT_EQ(r.valor["seguro"], true);
}

// ---- The bridge, on a page of the test's own ----

class Ponte : public testing::Test {
protected:
    // What the command handler saw, one entry in `nomes` and one in `bytes` for each call. The
    // handler's closure and the suite share it through a shared_ptr, and the mutex guards all the
    // fields.
    struct Registro {
        std::mutex m;
        std::vector<std::string> nomes;
        std::vector<bool> bytes;
        std::thread::id thread;
    };

    static void SetUpTestSuite() {
        pagina_.adicionar(
            "/index.html",
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>teste</title>"
            "<script type=\"module\" src=\"/teste.js\"></script></head>"
            "<body><iframe id=\"quadro\" src=\"/quadro.html\"></iframe></body></html>");
        pagina_.adicionar("/teste.js", "window.carregado = true;\n");
        pagina_.adicionar("/quadro.html",
                          "<!doctype html><html><head><script src=\"/quadro.js\"></script></head>"
                          "<body>quadro</body></html>");
        // A frame of the app's own origin that posts to the handler directly.
        pagina_.adicionar("/quadro.js", R"JS(
            const canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellamor;
            const r = { ponte: typeof window.__VELLAMOR__, canal: !!canal };
            window.parent.quadro = r;
            if (canal) {
              const msg = JSON.stringify({ nome: 'eco', args: { de: 'quadro' } });
              canal.postMessage(msg).then((v) => { r.resposta = v; }, (e) => { r.erro = String(e && e.message || e); });
            }
        )JS");
        // The table points into `pagina_`, which is static for this reason: it has to last as long
        // as the shell that serves it.
        auto tabela = pagina_.tabela();
        auto c = montar_contexto(tabela, {});
        ASSERT_TRUE(c) << c.error();
        registro_ = std::make_shared<Registro>();
        auto reg = registro_;
        // The handler's contract: true means that the name was recognized and an answer is given
        // through `responder`, now or later; false makes the shell answer that the command was not
        // found. The record is made before the name is looked at, so unknown names are listed too.
        ManipuladorComandos comandos = [reg](Invocacao& chamada) {
            {
                std::lock_guard trava(reg->m);
                reg->nomes.push_back(chamada.nome);
                reg->bytes.push_back(chamada.bytes);
                reg->thread = std::this_thread::get_id();
            }
            if (chamada.nome == "eco") {
                chamada.responder(chamada.args);
            } else if (chamada.nome == "falha") {
                chamada.responder(std::unexpected(std::string("faixa nao esta no indice")));
            } else if (chamada.nome == "tarde") {
                // Answered later from a worker, as the update commands do.
                std::thread([responder = chamada.responder, args = chamada.args] {
                    std::this_thread::sleep_for(50ms);
                    responder(Json{{"de", "worker"}, {"args", args}});
                    responder(Json("segunda resposta, ignorada"));
                }).detach();
            } else if (chamada.nome == "excecao") {
                throw std::runtime_error("falhou por dentro");
            } else {
                return false;
            }
            return true;
        };
        auto s = Shell::criar({std::move(*c), std::make_shared<int>(41), comandos, {}});
        ASSERT_TRUE(s) << s.error();
        shell_ = std::move(*s);
        ASSERT_TRUE(esperar_pagina(webview_da_pagina()));
        // The page being complete does not tell that both scripts have run as the tests need them:
        // `quadro` is set by the frame's script and `carregado` by the module.
        ASSERT_TRUE(esperar([] {
            return rodar_js(webview_da_pagina(),
                            "return !!window.quadro && window.carregado === true;")
                       .valor == JS(true);
        }));
    }
    static void TearDownTestSuite() {
        shell_.reset();
        girar(100ms);
    }

    std::vector<std::string> nomes_recebidos() {
        std::lock_guard trava(registro_->m);
        return registro_->nomes;
    }

    // invoke(nome, args) in the page: {"ok": value} or {"erro": text, "tipo": typeof error}.
    static JS invocar(const std::string& nome, const Json& args) {
        auto r = rodar_js(webview_da_pagina(), R"JS(
            try { return { ok: await window.__VELLAMOR__.invoke(nome, args) }; }
            catch (e) { return { erro: e, tipo: typeof e }; }
        )JS",
                          {{"nome", nome}, {"args", args}});
        EXPECT_TRUE(r.ok) << r.erro;
        return r.valor;
    }

    static PaginaDeTeste pagina_;
    static std::shared_ptr<Registro> registro_;
    static std::unique_ptr<Shell> shell_;
};

PaginaDeTeste Ponte::pagina_;
std::shared_ptr<Ponte::Registro> Ponte::registro_;
std::unique_ptr<Shell> Ponte::shell_;

TEST_F(Ponte, IdaEVoltaPelaPonteReal) {
    // Text that would break out of a script if it were ever spliced into one.
    const Json args = {{"texto", "\"); window.invadido = 1; //</script>\u2028\u2029 \\ ' ` ${x}"},
                       {"lista", {1, 2.5, nullptr, true, "a"}},
                       {"acentos", "ação €"}};
    EXPECT_EQ(invocar("eco", args), (JS{{"ok", js(args)}}));
    EXPECT_EQ(invocar("eco", Json::object()), (JS{{"ok", Json::object()}}));
    // The answer comes from another thread after the handler has returned. It must be the first
    // one, the worker's second call having no effect.
    EXPECT_EQ(invocar("tarde", {{"n", 7}}), (JS{{"ok", {{"de", "worker"}, {"args", {{"n", 7}}}}}}));
    // The text above would have set this variable had it been run as script, so "undefined" shows
    // that it stayed text on both ways.
    auto r = rodar_js(webview_da_pagina(), "return typeof window.invadido;");
    EXPECT_EQ(r.valor, "undefined");
    // The handler ran on the main thread.
    std::lock_guard trava(registro_->m);
    EXPECT_EQ(registro_->thread, std::this_thread::get_id());
}

TEST_F(Ponte, RespostasDeErroSaoOTextoPuro) {
    struct Caso {
        std::string nome;
        std::string erro;
    };
    // Four kinds of refusal: the handler's own error or exception, a name it does not know, a
    // command that the window is not granted, and a granted one with no component behind it. The
    // name is repeated exactly as sent, so "eco " leaves two spaces before "not found".
    const Caso casos[] = {
        {"falha", "faixa nao esta no indice"},
        {"excecao", "falhou por dentro"},
        {"nao_existe", "Command nao_existe not found"},
        {"Eco", "Command Eco not found"},
        {"eco ", "Command eco  not found"},
        {"plugin:dialog|save", "Command plugin:dialog|save not allowed by ACL"},
        {"plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL"},
        {"plugin:fs|read_file", "Command plugin:fs|read_file not allowed by ACL"},
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        // Granted, but this shell has no such component.
        {"plugin:window|title", "Command plugin:window|title not found"},
        {"plugin:updater|check", "Command plugin:updater|check not found"},
        {"plugin:path|join", "Command plugin:path|join not found"},
    };
    // Other tests of the suite add to the same record, so only what is appended from here on is
    // compared.
    const auto antes = nomes_recebidos().size();
    for (const auto& caso : casos) {
        JS r = invocar(caso.nome, Json::object());
        EXPECT_EQ(r, (JS{{"erro", caso.erro}, {"tipo", "string"}})) << caso.nome;
    }
    // Refused shell commands never reach the program's handler; the unknown names did.
    const auto nomes = nomes_recebidos();
    std::vector<std::string> novos(nomes.begin() + static_cast<std::ptrdiff_t>(antes), nomes.end());
    // The first five of the twelve cases get this far. The names beginning with "plugin:" are
    // answered by the shell itself, whether granted or not.
    EXPECT_EQ(novos, (std::vector<std::string>{"falha", "excecao", "nao_existe", "Eco", "eco "}));
}

TEST_F(Ponte, CargaDeBytesChegaMarcada) {
    auto r = rodar_js(webview_da_pagina(), R"JS(
        try { return { ok: await window.__VELLAMOR__.invoke('eco', new Uint8Array([1, 2, 3])) }; }
        catch (e) { return { erro: e }; }
    )JS");
    ASSERT_TRUE(r.ok) << r.erro;
    // "eco" returns its arguments, so null here means that the bytes were not turned into JSON
    // arguments; the handler learns of them from the flag alone.
    EXPECT_EQ(r.valor, (JS{{"ok", nullptr}}));
    std::lock_guard trava(registro_->m);
    ASSERT_FALSE(registro_->bytes.empty());
    EXPECT_TRUE(registro_->bytes.back());
}

TEST_F(Ponte, EventosChegamEmOrdemAteODesligar) {
    WebKitWebView* view = webview_da_pagina();
    // Two listeners on different names show that an event goes only to its own. `listen` resolves
    // to the function that ends the subscription, kept on the window because each script here has
    // a scope of its own.
    auto r = rodar_js(view, R"JS(
        window.recebidos = [];
        window.outros = [];
        window.desligar = await window.__VELLAMOR__.listen('player', (e) => window.recebidos.push(e));
        await window.__VELLAMOR__.listen('outro', (e) => window.outros.push(e.payload));
        return typeof window.desligar;
    )JS");
    ASSERT_TRUE(r.ok) << r.erro;
    ASSERT_EQ(r.valor, "function");

    // From a worker thread and from the main thread, with text that must stay data.
    Emissor emitir = shell_->aplicacao().emissor();
    const std::string estranho = "</script>\"'`\\\u2028 ação";
    // The worker borrows locals by reference, which is sound because it is joined at once. The
    // join also places its fifty events before the ones emitted next from the main thread.
    std::thread([&] {
        for (int i = 0; i < 50; ++i)
            emitir("player", Json{{"n", i}, {"t", estranho}});
    }).join();
    emitir("ninguem", Json(1));
    emitir("outro", Json("x"));
    auto contar = [&] { return rodar_js(view, "return window.recebidos.length;").valor; };
    ASSERT_TRUE(esperar([&] { return contar() == JS(50); }));
    r = rodar_js(view, "return window.recebidos;");
    // The number in each payload must equal its position, so a lost, doubled or reordered event
    // shows up.
    ASSERT_EQ(r.valor.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(r.valor[i]["event"], "player");
        EXPECT_EQ(r.valor[i]["payload"], (JS{{"n", i}, {"t", estranho}}));
    }
    EXPECT_EQ(rodar_js(view, "return window.outros;").valor, JS::array({"x"}));

    // The page's own emit reaches its listeners too.
    r = rodar_js(view, R"JS(
        await window.__VELLAMOR__.invoke('plugin:event|emit', { event: 'outro', payload: { y: 2 } });
        await window.__VELLAMOR__.invoke('plugin:event|emit_to', { target: { kind: 'Any' }, event: 'outro', payload: 3 });
        await window.__VELLAMOR__.invoke('plugin:event|emit_to', { target: 'outra', event: 'outro', payload: 4 });
        await new Promise((ok) => setTimeout(ok, 100));
        return window.outros;
    )JS");
    EXPECT_EQ(r.valor, JS::parse(R"(["x", {"y": 2}, 3])"));

    // After unlisten nothing more arrives.
    ASSERT_TRUE(rodar_js(view, "await window.desligar(); return true;").ok);
    emitir("player", Json{{"n", 99}});
    // Nothing signals an event that is not delivered, so the loop runs for a fixed time and the
    // count must still be 50, without the event numbered 99.
    girar(300ms);
    EXPECT_EQ(contar(), JS(50));
}

TEST_F(Ponte, ArgumentosInvalidosDosComandosDoShell) {
    // A missing key, a number in place of a string and a string in place of a boolean. The replies
    // use the command's short name, without the plugin prefix, and the wrong value is quoted in
    // the text, so the page gets the exact reason.
    EXPECT_EQ(invocar("plugin:event|listen", {{"handler", 1}}),
              (JS{{"erro", "invalid args `event` for command `listen`: command listen missing "
                           "required key event"},
                  {"tipo", "string"}}));
    EXPECT_EQ(invocar("plugin:event|listen", {{"event", 5}, {"handler", 1}}),
              (JS{{"erro", "invalid args `event` for command `listen`: invalid type: integer `5`, "
                           "expected a string"},
                  {"tipo", "string"}}));
    EXPECT_EQ(invocar("plugin:dialog|open", {{"options", {{"directory", "sim"}}}}),
              (JS{{"erro", "invalid args `options` for command `open`: invalid type: string "
                           "\"sim\", expected a boolean"},
                  {"tipo", "string"}}));
}

TEST_F(Ponte, MensagensSoDaPropriaPaginaDeTopo) {
    WebKitWebView* view = webview_da_pagina();
    const auto antes = nomes_recebidos().size();
    // The frame has no bridge of its own, and its direct post is refused.
    ASSERT_TRUE(esperar([&] {
        auto r = rodar_js(view, "return window.quadro;").valor;
        return r.contains("erro") || r.contains("resposta");
    }));
    auto quadro = rodar_js(view, "return window.quadro;").valor;
    EXPECT_EQ(quadro["ponte"], "undefined");
    EXPECT_FALSE(quadro.contains("resposta")) << quadro.dump();
    EXPECT_EQ(quadro["erro"], "IPC message refused: not from the app's own page");
    // So is a direct post from the top document without the bridge's key.
    auto r = rodar_js(view, R"JS(
        try { return { ok: await window.webkit.messageHandlers.vellamor.postMessage(
                  JSON.stringify({ chave: 'errada', nome: 'eco', args: {} })) }; }
        catch (e) { return { erro: String(e && e.message || e) }; }
    )JS");
    EXPECT_EQ(r.valor, (JS{{"erro", "IPC message refused: not from the app's own page"}}));
    // Both refusals happen ahead of the handler, so its record has not grown although the messages
    // named a command that exists.
    EXPECT_EQ(nomes_recebidos().size(), antes);
}

TEST_F(Ponte, NavegacaoParaForaDoEsquemaRecusada) {
    WebKitWebView* view = webview_da_pagina();
    // The mark lives in the current document and would vanish with it. Finding 42 at the end shows
    // that none of the attempts replaced the document, even briefly.
    ASSERT_TRUE(rodar_js(view, "window.marca = 42; return true;").ok);
    const auto janelas_antes = janelas().size();
    testsupport::TempDir pasta;
    testsupport::write_file(pasta / "fora.html", "<html><body>fora</body></html>");
    const std::string arquivo = "file://" + (pasta / "fora.html").string();

    rodar_js(view, "location.href = 'data:text/html,<p>fora</p>'; return true;");
    // A refused navigation leaves nothing to wait for, so each attempt gets a fixed time in which
    // it could have taken effect.
    girar(300ms);
    rodar_js(view, "location.href = dest; return true;", {{"dest", arquivo}});
    girar(300ms);
    auto aberta = rodar_js(view, "return window.open('data:text/html,<p>janela</p>') === null;");
    EXPECT_EQ(aberta.valor, true);
    rodar_js(
        view,
        "document.getElementById('quadro').src = 'data:text/html,<p>quadro</p>'; return true;");
    // This request comes from the program and not from the page, and must be refused in the same
    // way.
    webkit_web_view_load_uri(view, arquivo.c_str());
    girar(500ms);

    EXPECT_STREQ(webkit_web_view_get_uri(view), "vellamor://localhost/index.html");
    EXPECT_EQ(rodar_js(view, "return window.marca;").valor, 42);
    // The text alone would not tell the two apart, as the refused document also says "quadro". But
    // a data: document has another origin, where `contentDocument` is null and the script would
    // fail, so getting the text shows that the old frame is still there.
    EXPECT_EQ(
        rodar_js(view, "return document.getElementById('quadro').contentDocument.body.textContent;")
            .valor,
        "quadro");
    EXPECT_EQ(janelas().size(), janelas_antes);
    // Navigation inside the app's own origin is allowed (and a new document drops the bridge
    // listeners of the old one).
    webkit_web_view_load_uri(view, "vellamor://localhost/index.html?de-novo");
    ASSERT_TRUE(esperar([&] {
        return std::string_view(webkit_web_view_get_uri(view)) ==
                   "vellamor://localhost/index.html?de-novo" &&
               !webkit_web_view_is_loading(view);
    }));
    ASSERT_TRUE(esperar_pagina(view));
    // The mark is undefined in the fresh document and arrives as null.
    EXPECT_EQ(rodar_js(view, "return window.marca;").valor, JS());
}

// The folder picker: GTK's own dialog, driven as a person would (choose or cancel).
TEST_F(Ponte, SeletorDePasta) {
    WebKitWebView* view = webview_da_pagina();
    testsupport::TempDir pasta;
    fs::create_directories(pasta / "musica");
    const std::string escolhida = (pasta / "musica").string();

    for (bool aceitar : {true, false}) {
        auto* r = new ResultadoJs();
        // The script does not await the command. Its promise settles only once the dialog is
        // answered, which this same thread does further down, so awaiting it here would run into
        // the time limit. The outcome is left on the window instead.
        rodar_js(view, R"JS(
            window.escolha = undefined;
            window.__VELLAMOR__.invoke('plugin:dialog|open', { options: { directory: true, multiple: false } })
              .then((v) => { window.escolha = { v }; }, (e) => { window.escolha = { e }; });
            return true;
        )JS");
        GtkWindow* dialogo = nullptr;
        ASSERT_TRUE(esperar([&] {
            for (GtkWindow* w : janelas())
                if (GTK_IS_FILE_CHOOSER_DIALOG(w))
                    dialogo = w;
            return dialogo != nullptr;
        }));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialogo)),
                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialogo)));
        EXPECT_EQ(gtk_window_get_transient_for(dialogo), janela_da_pagina());
        if (aceitar) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialogo), escolhida.c_str());
            // The chooser loads a folder in the background, so it is given time before the answer;
            // otherwise the folder might not yet be the current one when it is accepted.
            girar(300ms);
            gtk_dialog_response(GTK_DIALOG(dialogo), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialogo), GTK_RESPONSE_CANCEL);
        }
        JS escolha;
        // Until the promise settles the variable is undefined and reads as null, so the wait is
        // for an object: `v` for a result, `e` for a rejection.
        ASSERT_TRUE(esperar([&] {
            escolha = rodar_js(view, "return window.escolha;").valor;
            return escolha.is_object();
        }));
        if (aceitar)
            EXPECT_EQ(escolha, (JS{{"v", escolhida}}));
        else
            EXPECT_EQ(escolha, (JS{{"v", nullptr}}));
        delete r;
        // The dialog must be gone before the next round, which would otherwise find the old one
        // and answer that.
        ASSERT_TRUE(esperar([&] {
            for (GtkWindow* w : janelas())
                if (GTK_IS_FILE_CHOOSER_DIALOG(w))
                    return false;
            return true;
        }));
    }
}

// ---- The event loop, the setup hook, the managed state, exit ----

TEST(Loop, GanchoNoLoopEstadoGerenciadoESaida) {
    PaginaDeTeste pagina;
    pagina.adicionar("/index.html", "<!doctype html><title>loop</title>");
    auto tabela = pagina.tabela();
    auto c = montar_contexto(tabela, {});
    ASSERT_TRUE(c);
    auto estado = std::make_shared<std::string>("estado");
    std::thread::id thread_do_gancho;
    std::shared_ptr<std::string> visto;
    bool rodou_no_loop = false;
    ConfigShell config{std::move(*c), estado, {}, {}};
    // The hook runs inside `executar`, while the locals captured by reference still exist. A main
    // loop depth above zero shows that it was dispatched by the loop and not called ahead of it.
    config.preparar = [&](const Aplicacao& app) -> std::expected<void, std::string> {
        thread_do_gancho = std::this_thread::get_id();
        rodou_no_loop = g_main_depth() > 0;
        visto = app.estado<std::string>();
        EXPECT_EQ(app.estado<int>(), nullptr); // the state is a string, not an int
        // The worker takes a copy of `app`, since the hook's reference ends when it returns. The
        // exit is requested from another thread while the loop is running, and its code 7 becomes
        // the result of `executar`.
        std::thread([app] {
            std::this_thread::sleep_for(100ms);
            app.sair(7);
        }).detach();
        return {};
    };
    auto s = Shell::criar(std::move(config));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->executar(), 7);
    EXPECT_EQ(thread_do_gancho, std::this_thread::get_id());
    EXPECT_TRUE(rodou_no_loop);
    // Comparing the pointers shows that the hook was given the very object passed in, not a copy
    // of it.
    EXPECT_EQ(visto, estado);
    s->reset();
    girar(100ms);
}

TEST(Loop, FecharAJanelaTerminaOLoopComZero) {
    PaginaDeTeste pagina;
    pagina.adicionar("/index.html", "<!doctype html><title>fechar</title>");
    auto tabela = pagina.tabela();
    auto c = montar_contexto(tabela, {});
    ASSERT_TRUE(c);
    ConfigShell config{std::move(*c), {}, {}, {}};
    config.preparar = [](const Aplicacao&) -> std::expected<void, std::string> {
        // `executar` will hold this thread, so the close is left to a one-shot timer on its loop.
        // `gtk_window_close` asks the window to close as its title bar button would, and does not
        // destroy it directly.
        g_timeout_add(
            200,
            [](gpointer) -> gboolean {
                if (GtkWindow* w = janela_da_pagina())
                    gtk_window_close(w);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        return {};
    };
    auto s = Shell::criar(std::move(config));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->executar(), 0);
    EXPECT_EQ(janela_da_pagina(), nullptr);
    // Events emitted after the window has gone are dropped quietly.
    (*s)->aplicacao().emitir("player", Json(1));
    s->reset();
    girar(100ms);
}

TEST(Loop, GanchoQueFalhaEncerraComUm) {
    PaginaDeTeste pagina;
    pagina.adicionar("/index.html", "<!doctype html><title>falha</title>");
    auto tabela = pagina.tabela();
    auto c = montar_contexto(tabela, {});
    ASSERT_TRUE(c);
    ConfigShell config{std::move(*c), {}, {}, {}};
    config.preparar = [](const Aplicacao&) -> std::expected<void, std::string> {
        // An error from the hook ends the loop with code 1. The shell has been created by then, so
        // `criar` itself still succeeds.
        return std::unexpected(std::string("thread de eventos: sem recursos"));
    };
    auto s = Shell::criar(std::move(config));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->executar(), 1);
    s->reset();
    girar(100ms);
}

// Without a display the shell cannot be built and says why. Run in a child process: this one
// already has its display open.
TEST(SemDisplay, CriarFalhaComOErroDoShell) {
    // The variable marks the child started below. It keeps the child on this branch, which also
    // stops the test from starting itself again and again.
    if (std::getenv("VELLAMOR_TESTE_SEM_DISPLAY")) {
        auto c = montar_contexto(arquivos_embutidos());
        ASSERT_TRUE(c);
        auto s = Shell::criar({std::move(*c), {}, {}, {}});
        ASSERT_FALSE(s);
        std::fprintf(stderr, "erro do shell: %s\n", s.error().c_str());
        return;
    }
    // /proc/self/exe is the running test program, wherever it was built. The empty display
    // variables leave the child nothing to connect to, and the X11 backend keeps GDK from trying
    // another. A failed assertion in the child comes back as a nonzero exit code.
    auto r = testsupport::run_command(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=SemDisplay.*"},
        {"VELLAMOR_TESTE_SEM_DISPLAY=1", "DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("erro do shell: cannot open display"), std::string::npos) << r.err;
}

// Restart starts the program again from its executable: here the test program itself, in a child
// process, which on its second start only reports that it is back.
TEST(Reinicio, ReiniciarExecutaOProgramaDeNovo) {
    // The same test plays three parts, told apart by this variable: unset in the parent, "1" in
    // the first start of the child and "2" after its restart.
    const char* fase = std::getenv("VELLAMOR_TESTE_REINICIO");
    if (fase && std::string_view(fase) == "2") {
        std::printf("reiniciado\n");
        return;
    }
    if (fase && std::string_view(fase) == "1") {
        // Set before the restart so that the new image finds it in the environment it inherits;
        // with "1" still there it would restart without end.
        setenv("VELLAMOR_TESTE_REINICIO", "2", 1);
        PaginaDeTeste pagina;
        pagina.adicionar("/index.html", "<!doctype html><title>reinicio</title>");
        auto tabela = pagina.tabela();
        auto c = montar_contexto(tabela, {});
        ASSERT_TRUE(c);
        ConfigShell config{std::move(*c), {}, {}, {}};
        config.preparar = [](const Aplicacao& app) -> std::expected<void, std::string> {
            std::printf("primeira vez\n");
            // Restarting from a worker while the loop runs is the case of interest, and the copy
            // of `app` outlives the hook.
            std::thread([app] { app.reiniciar(); }).detach();
            return {};
        };
        auto s = Shell::criar(std::move(config));
        ASSERT_TRUE(s) << s.error();
        (*s)->executar();
        // A restart replaces the program, so `executar` does not return. Coming here is a failure,
        // and it makes the child's exit code nonzero.
        ADD_FAILURE() << "the loop ended instead of restarting";
        return;
    }
    auto r = testsupport::run_command(
        {fs::read_symlink("/proc/self/exe").string()},
        {"VELLAMOR_TESTE_REINICIO=1", "GTEST_FILTER=Reinicio.ReiniciarExecutaOProgramaDeNovo"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto primeira = r.out.find("primeira vez");
    const auto depois = r.out.find("reiniciado");
    ASSERT_NE(primeira, std::string::npos) << r.out;
    ASSERT_NE(depois, std::string::npos) << r.out;
    // Both texts arrive in one captured output, and their order shows that the second start
    // followed the first.
    EXPECT_LT(primeira, depois);
}

} // namespace

namespace {

// The descriptors open in this process, but the one that lists them.
std::vector<int> descritores_abertos() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // Skips "." and ".." and the descriptor that reads the folder, which is closed again on
    // return. The order of the entries is not defined, hence the sort.
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir))
            fds.push_back(std::atoi(e->d_name));
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The restart after an update, in a child process: the program holds its data folder and has
// descriptors that libraries opened without close-on-exec, and the update's task restarts it.
// The new image (this test program again) reports what it inherited and opens the same folder.
TEST(Reinicio, ANovaImagemHerdaSoAsTresSaidasEReabreAPastaDeDados) {
    const char* fase = std::getenv("VELLAMOR_TESTE_REINICIO_PASTA");
    const char* pasta = std::getenv("VELLAMOR_TESTE_PASTA");
    if (fase && std::string_view(fase) == "2") {
        // The list is taken before the library is opened, because opening it adds descriptors that
        // were not inherited.
        std::string herdados;
        for (int fd : descritores_abertos())
            herdados += fmt::format(" {}", fd);
        std::printf("herdados:%s\n", herdados.c_str());
        // This is the second opening of a folder whose lock the earlier image held until the
        // restart. A lock carried over in a leaked descriptor would make it fail.
        auto biblioteca = open_library(pasta);
        if (!biblioteca) {
            std::printf("recusado: %s\n", biblioteca.error().display().c_str());
            return;
        }
        std::string donos;
        for (pid_t p : teste::donos_de_flock(fs::path(pasta) / ".lock"))
            donos += p == ::getpid() ? " eu" : fmt::format(" {}", p);
        std::printf("travas:%s\n", donos.c_str());
        return;
    }
    if (fase && std::string_view(fase) == "1") {
        setenv("VELLAMOR_TESTE_REINICIO_PASTA", "2", 1);
        // Kept open until the end of this branch, so the folder is still locked at the moment of
        // the restart.
        auto biblioteca = open_library(pasta);
        ASSERT_TRUE(biblioteca) << biblioteca.error();
        // As the libraries under the window leave them: a file and a pipe without the flag.
        ASSERT_GE(::open("/dev/null", O_RDONLY), 0);
        int tubo[2];
        ASSERT_EQ(::pipe(tubo), 0);

        PaginaDeTeste pagina;
        pagina.adicionar("/index.html", "<!doctype html><title>reinicio</title>");
        auto tabela = pagina.tabela();
        auto c = montar_contexto(tabela, {});
        ASSERT_TRUE(c);
        ConfigShell config{std::move(*c), {}, {}, {}};
        config.preparar = [](const Aplicacao& app) -> std::expected<void, std::string> {
            // The restart action is handed in as a function, so the updater needs no knowledge of
            // the shell. The task holds a shared pointer of its own, as the hook returns before
            // the task has to run.
            auto atualizacoes = std::make_shared<const Atualizacoes>(ConfigAtualizador{}, nullptr,
                                                                     [app] { app.reiniciar(); });
            // As instalar_atualizacao ends: on the update's task, once the new file is in place.
            iniciar_tarefa([atualizacoes] { atualizacoes->reiniciar(); });
            return {};
        };
        auto s = Shell::criar(std::move(config));
        ASSERT_TRUE(s) << s.error();
        (*s)->executar();
        ADD_FAILURE() << "the loop ended instead of restarting";
        return;
    }
    testsupport::TempDir tmp;
    const fs::path dados = tmp / "Vellamor";
    auto r = testsupport::run_command(
        {fs::read_symlink("/proc/self/exe").string()},
        {"VELLAMOR_TESTE_REINICIO_PASTA=1", "VELLAMOR_TESTE_PASTA=" + dados.string(),
         "GTEST_FILTER=Reinicio.ANovaImagemHerdaSoAsTresSaidasEReabreAPastaDeDados"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The line break in the expected text matters: " 0 1 2" alone would also match a longer list
    // with, say, descriptor 5 after it.
    EXPECT_NE(r.out.find("herdados: 0 1 2\n"), std::string::npos) << r.out;
    // The lock must have exactly one holder, the new image itself. A second process still holding
    // it would add its number to the line.
    EXPECT_NE(r.out.find("travas: eu\n"), std::string::npos) << r.out;
}

} // namespace
