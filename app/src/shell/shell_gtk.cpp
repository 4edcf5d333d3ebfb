// The window shell over GTK 3 and WebKitGTK 4.1.
//
// The page is served from the custom scheme "vellamor" (origin vellamor://localhost), which is
// registered as secure (so the page is a secure context) and CORS-enabled (module scripts are
// fetched in CORS mode). The bridge is a script message handler with replies: the page posts one
// JSON text per call and gets back one JSON text, {"ok": value} or {"erro": text}, which the
// injected script turns into a resolved or rejected promise. Events go to the page as a JSON
// text argument of a fixed function body, so no outside text ever becomes script source.
//
// Ownership: `JanelaShell` holds every GTK and WebKit object and is touched on the main thread
// only. `NucleoShell` is what `Aplicacao` handles share across threads: the main context, the
// managed state and the path of the executable; its pointer to the window is read and written on
// the main thread only (closures posted from other threads run there, because the shell owns the
// main context from `criar` to its destructor).
#include "leitura_json.h"
#include "shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace vellamor {

namespace {

constexpr const char* kEsquema = "vellamor";
constexpr std::string_view kOrigem = "vellamor://localhost";
constexpr const char* kCanal = "vellamor";
constexpr std::string_view kPrefixoShell = "plugin:";

// The page's side of the bridge, injected at document start into the top-level document of the
// app's own origin. @CHAVE@ becomes this run's key (hex digits of our own): a post without it (a
// frame calling the message handler directly) is refused.
constexpr std::string_view kPonte = R"JS((() => {
  'use strict';
  const canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vellamor;
  if (!canal || window.top !== window) return;
  const postar = canal.postMessage.bind(canal);
  const chave = '@CHAVE@';
  const { parse, stringify } = JSON;
  const temPropria = Object.prototype.hasOwnProperty;
  const comoTexto = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);
  const ouvintes = new Map();
  let proximo = 1;

  function invoke(nome, args) {
    let mensagem;
    try {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      mensagem = stringify({
        chave,
        nome: String(nome),
        args: bytes ? null : args === undefined ? {} : args,
        bytes,
      });
    } catch (e) {
      return Promise.reject(comoTexto(e));
    }
    return postar(mensagem).then(
      (texto) => {
        const r = parse(texto);
        if (temPropria.call(r, 'erro')) throw r.erro;
        return r.ok;
      },
      (e) => {
        throw comoTexto(e);
      },
    );
  }

  async function listen(evento, aoReceber) {
    const handle = proximo++;
    ouvintes.set(handle, aoReceber);
    let id;
    try {
      id = await invoke('plugin:event|listen', { event: evento, target: { kind: 'Any' }, handler: handle });
    } catch (e) {
      ouvintes.delete(handle);
      throw e;
    }
    let ativo = true;
    return () => {
      if (!ativo) return Promise.resolve();
      ativo = false;
      ouvintes.delete(handle);
      return invoke('plugin:event|unlisten', { event: evento, eventId: id }).then(
        () => undefined,
        () => undefined,
      );
    };
  }

  function entregar(dados) {
    const m = parse(dados);
    for (const [handle, id] of m.ouvintes) {
      const f = ouvintes.get(handle);
      if (typeof f !== 'function') continue;
      try {
        f({ event: m.evento, id, payload: m.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const fixo = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__VELLAMOR__', { ...fixo, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__VELLAMOR_ENTREGA__', { ...fixo, value: entregar });
})();
)JS";

// Called with the argument `dados`: {"evento": name, "ouvintes": [[handle, id], ...], "payload":
// value}.
constexpr const char* kCorpoEntrega = "window.__VELLAMOR_ENTREGA__(dados);";

std::string despejar(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs `f` on the thread that owns `contexto` (the main thread while a shell exists), right away
// when that is the calling thread. Posts from one thread run in the order they were made.
void postar(GMainContext* contexto, std::function<void()> f) {
    g_main_context_invoke_full(
        contexto, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool da_origem(std::string_view uri) {
    return uri.starts_with(kOrigem) && (uri.size() == kOrigem.size() || uri[kOrigem.size()] == '/');
}

std::string chave_aleatoria() {
    std::random_device fonte;
    std::string chave;
    for (int i = 0; i < 4; ++i)
        chave += fmt::format("{:08x}", fonte());
    return chave;
}

// Marks every descriptor above standard error close-on-exec, so the image that replaces this
// process starts with standard input, output and error alone. The libraries under the window
// (GTK, WebKit, the sound server's client) open descriptors without the flag; inherited, they
// would stay open and unused for the whole next run, and the sockets among them would keep the
// old web processes alive. Marking instead of closing leaves the other threads' descriptors
// working until the exec, and untouched if it fails.
void fechar_na_troca_de_imagem() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: one descriptor at a time.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const int proprio = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        char* fim = nullptr;
        const long fd = std::strtol(e->d_name, &fim, 10);
        if (fim == e->d_name || *fim != '\0' || fd <= 2 || fd == proprio)
            continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

std::string caminho_do_executavel() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Reads the arguments of one of the shell's own commands.
class Argumentos {
public:
    Argumentos(std::string_view comando, const Json& args) : comando_(comando), args_(args) {}

    std::expected<const Json*, std::string> valor(std::string_view chave, bool obrigatorio) const {
        const Json* v = nullptr;
        if (args_.is_object()) {
            auto it = args_.find(chave);
            if (it != args_.end())
                v = &*it;
        }
        if (!v && obrigatorio)
            return erro(chave, chave_ausente(comando_, chave));
        return v;
    }

    std::expected<std::string, std::string> texto(std::string_view chave) const {
        auto v = valor(chave, true);
        if (!v)
            return std::unexpected(v.error());
        if (!(*v)->is_string())
            return erro(chave, tipo_errado(**v, "a string"));
        return (*v)->get<std::string>();
    }

    std::expected<std::int64_t, std::string> inteiro(std::string_view chave) const {
        auto v = valor(chave, true);
        if (!v)
            return std::unexpected(v.error());
        const Json& j = **v;
        if (j.is_number_integer() &&
            !(j.is_number_unsigned() && j.get<std::uint64_t>() > INT64_MAX))
            return j.get<std::int64_t>();
        return erro(chave, tipo_errado(j, "i64"));
    }

    std::expected<bool, std::string> opcao(const Json& objeto, std::string_view chave) const {
        auto it = objeto.find(chave);
        if (it == objeto.end() || it->is_null())
            return false;
        if (!it->is_boolean())
            return erro("options", tipo_errado(*it, "a boolean"));
        return it->get<bool>();
    }

    std::unexpected<std::string> erro(std::string_view chave, std::string_view detalhe) const {
        return std::unexpected(args_invalidos(chave, comando_, detalhe));
    }

private:
    // The shell's texts show floats and strings as their JSON text.
    static std::string tipo_errado(const Json& v, std::string_view esperado) {
        return tipo_invalido(v, esperado, Estilo::json);
    }
    std::string comando_;
    const Json& args_;
};

} // namespace

struct NucleoShell {
    GMainContext* contexto = nullptr;
    GMainLoop* loop = nullptr;
    std::any estado;
    std::string executavel;
    // Main thread only.
    JanelaShell* janela = nullptr;
    int codigo = 0;
    bool saindo = false;

    ~NucleoShell() {
        if (loop)
            g_main_loop_unref(loop);
        if (contexto)
            g_main_context_unref(contexto);
    }
};

namespace {

// The one-shot answer to one call. The first answer wins; later ones are dropped. An answer may
// come from any thread: the reply itself is sent on the main thread.
class Resposta {
public:
    Resposta(std::shared_ptr<NucleoShell> nucleo, WebKitScriptMessageReply* reply, JSCContext* js,
             std::string nome)
        : nucleo_(std::move(nucleo)), pendente_(new Pendente{reply, js}), nome_(std::move(nome)) {}

    Resposta(const Resposta&) = delete;
    Resposta& operator=(const Resposta&) = delete;

    ~Resposta() {
        if (Pendente* p = pendente_.exchange(nullptr))
            enviar(
                nucleo_, p,
                despejar(Json{{"erro", fmt::format("Command {} ended without an answer", nome_)}}));
    }

    void responder(Resultado r) {
        Pendente* p = pendente_.exchange(nullptr);
        if (!p)
            return;
        Json envelope = Json::object();
        if (r)
            envelope["ok"] = std::move(*r);
        else
            envelope["erro"] = std::move(r.error());
        enviar(nucleo_, p, despejar(envelope));
    }

private:
    struct Pendente {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
    };

    static void enviar(const std::shared_ptr<NucleoShell>& nucleo, Pendente* p, std::string texto) {
        postar(nucleo->contexto, [nucleo, p, texto = std::move(texto)] {
            std::unique_ptr<Pendente> dono(p);
            // Without the shell nobody owns the main context and this may run on any thread:
            // leave WebKit alone (the process is ending).
            if (!nucleo->janela)
                return;
            JSCValue* valor = jsc_value_new_string(p->js, texto.c_str());
            webkit_script_message_reply_return_value(p->reply, valor);
            g_object_unref(valor);
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->js);
        });
    }

    std::shared_ptr<NucleoShell> nucleo_;
    std::atomic<Pendente*> pendente_;
    std::string nome_;
};

using Responder = std::function<void(Resultado)>;

struct DialogoPendente {
    Responder responder;
    bool varios = false;
};

} // namespace

struct JanelaShell {
    struct Ouvinte {
        std::uint32_t id;
        std::string evento;
        std::int64_t handle;
    };

    std::shared_ptr<NucleoShell> nucleo;
    std::shared_ptr<const Contexto> contexto;
    ManipuladorComandos comandos;
    GanchoPreparo preparar;
    std::string chave = chave_aleatoria();

    GtkWidget* janela = nullptr; // the toplevel; GTK owns it until it is destroyed
    WebKitWebView* webview = nullptr;
    WebKitWebContext* web = nullptr;
    WebKitUserContentManager* conteudo = nullptr;
    bool viva = false;
    bool gancho_pendente = false;

    std::vector<Ouvinte> ouvintes;
    std::uint32_t proximo_ouvinte = 1;

    ~JanelaShell() {
        if (conteudo) {
            g_signal_handlers_disconnect_by_data(conteudo, this);
            webkit_user_content_manager_unregister_script_message_handler(conteudo, kCanal);
        }
        if (janela) {
            g_signal_handlers_disconnect_by_data(janela, this);
            if (webview)
                g_signal_handlers_disconnect_by_data(webview, this);
            if (viva)
                gtk_widget_destroy(janela);
        }
        if (conteudo)
            g_object_unref(conteudo);
        if (web)
            g_object_unref(web);
    }

    std::expected<void, std::string> montar();
    void receber(JSCValue* valor, WebKitScriptMessageReply* reply);
    void despachar(std::string nome, Json args, bool bytes,
                   const std::shared_ptr<Resposta>& resposta);
    void comando_do_shell(const std::string& nome, const Json& args, const Responder& responder);
    void abrir_dialogo(const Json& args, const Responder& responder);
    void entregar(const std::string& evento, const std::string& payload);
    void parar_loop(int codigo);

    static void servir(WebKitURISchemeRequest* pedido, gpointer dados);
};

namespace {

gboolean ao_receber(WebKitUserContentManager*, JSCValue* valor, WebKitScriptMessageReply* reply,
                    gpointer dados) {
    static_cast<JanelaShell*>(dados)->receber(valor, reply);
    return TRUE;
}

// Only the app's own pages: every navigation elsewhere, in any frame, is refused, and no new
// window is ever opened (the configuration holds exactly one).
gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* decisao, WebKitPolicyDecisionType tipo,
                    gpointer) {
    switch (tipo) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decisao);
        WebKitNavigationAction* acao = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
        if (uri && da_origem(uri))
            webkit_policy_decision_use(decisao);
        else
            webkit_policy_decision_ignore(decisao);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decisao);
        return TRUE;
    default:
        return FALSE;
    }
}

void ao_carregar(WebKitWebView*, WebKitLoadEvent evento, gpointer dados) {
    // A new document: the listeners of the old one are gone with it.
    if (evento == WEBKIT_LOAD_COMMITTED)
        static_cast<JanelaShell*>(dados)->ouvintes.clear();
}

void ao_destruir(GtkWidget*, gpointer dados) {
    auto* j = static_cast<JanelaShell*>(dados);
    j->viva = false;
    j->janela = nullptr;
    j->webview = nullptr;
    if (!j->nucleo->saindo)
        j->parar_loop(0);
}

void ao_responder_dialogo(GtkNativeDialog* dialogo, gint resposta, gpointer dados) {
    auto* p = static_cast<DialogoPendente*>(dados);
    Json resultado = nullptr;
    if (resposta == GTK_RESPONSE_ACCEPT) {
        GSList* nomes = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialogo));
        Json lista = Json::array();
        for (GSList* n = nomes; n; n = n->next)
            lista.push_back(std::string(static_cast<char*>(n->data)));
        g_slist_free_full(nomes, g_free);
        if (p->varios)
            resultado = std::move(lista);
        else if (!lista.empty())
            resultado = std::move(lista[0]);
    }
    p->responder(std::move(resultado));
    gtk_native_dialog_hide(dialogo);
    g_object_unref(dialogo); // ours since gtk_file_chooser_native_new; freed after this signal
}

} // namespace

void JanelaShell::parar_loop(int codigo) {
    nucleo->codigo = codigo;
    nucleo->saindo = true;
    g_main_loop_quit(nucleo->loop);
}

void JanelaShell::servir(WebKitURISchemeRequest* pedido, gpointer dados) {
    const auto& ctx = **static_cast<std::shared_ptr<const Contexto>*>(dados);
    const char* uri = webkit_uri_scheme_request_get_uri(pedido);
    const char* bruto = webkit_uri_scheme_request_get_path(pedido);
    std::string_view caminho = bruto ? bruto : "";
    if (caminho.empty() || caminho == "/")
        caminho = "/index.html";

    int status = 404;
    std::string_view tipo = "text/plain";
    auto* corpo = new std::string();
    const ArquivoEmbutido* arquivo = uri && da_origem(uri) ? ctx.pagina.procurar(caminho) : nullptr;
    if (arquivo) {
        if (auto bytes = descomprimir(*arquivo)) {
            status = 200;
            tipo = tipo_conteudo(caminho);
            *corpo = std::move(*bytes);
        } else {
            status = 500;
        }
    }

    GBytes* bytes = g_bytes_new_with_free_func(
        corpo->data(), corpo->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        corpo);
    GInputStream* entrada = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resposta =
        webkit_uri_scheme_response_new(entrada, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(entrada);
    const std::string texto_tipo(tipo);
    webkit_uri_scheme_response_set_status(resposta, static_cast<guint>(status),
                                          status == 200   ? "OK"
                                          : status == 404 ? "Not Found"
                                                          : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(resposta, texto_tipo.c_str());
    SoupMessageHeaders* cabecalhos = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(cabecalhos, "Content-Type", texto_tipo.c_str());
    soup_message_headers_append(cabecalhos, "Content-Security-Policy",
                                ctx.politica_seguranca.c_str());
    webkit_uri_scheme_response_set_http_headers(resposta, cabecalhos); // takes the headers
    webkit_uri_scheme_request_finish_with_response(pedido, resposta);
    g_object_unref(resposta);
}

std::expected<void, std::string> JanelaShell::montar() {
    const Contexto& ctx = *contexto;

    // The web profile (cache, local storage of the engine) lives in the user's cache folder.
    const std::string base =
        std::string(g_get_user_cache_dir()) + "/" + ctx.identidade.identificador;
    const std::string dados_web = base + "/webview";
    const std::string cache_web = base + "/webview-cache";
    WebKitWebsiteDataManager* gerente =
        webkit_website_data_manager_new("base-data-directory", dados_web.c_str(),
                                        "base-cache-directory", cache_web.c_str(), nullptr);
    web = webkit_web_context_new_with_website_data_manager(gerente);
    g_object_unref(gerente);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        web, kEsquema, &JanelaShell::servir, new std::shared_ptr<const Contexto>(contexto),
        [](gpointer p) { delete static_cast<std::shared_ptr<const Contexto>*>(p); });
    WebKitSecurityManager* seguranca = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(seguranca, kEsquema);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(seguranca, kEsquema);

    conteudo = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(conteudo, kCanal,
                                                                                nullptr))
        return std::unexpected("could not register the IPC message handler");
    g_signal_connect(conteudo, "script-message-with-reply-received::vellamor",
                     G_CALLBACK(ao_receber), this);
    std::string ponte(kPonte);
    ponte.replace(ponte.find("@CHAVE@"), 7, chave);
    const std::string permitidos_texto = std::string(kOrigem) + "/*";
    const char* permitidos[] = {permitidos_texto.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(ponte.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, permitidos, nullptr);
    webkit_user_content_manager_add_script(conteudo, script);
    webkit_user_script_unref(script);

    // The page is light enough for the CPU renderer, and without GPU compositing the web process
    // holds about 100 MB less (measured on the virtual display the tests use).
    WebKitSettings* ajustes = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                           "user-content-manager", conteudo, "settings", ajustes,
                                           nullptr));
    g_object_unref(ajustes);
    g_signal_connect(webview, "decide-policy", G_CALLBACK(ao_decidir), this);
    g_signal_connect(webview, "load-changed", G_CALLBACK(ao_carregar), this);

    janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    viva = true;
    g_signal_connect(janela, "destroy", G_CALLBACK(ao_destruir), this);
    GtkWindow* w = GTK_WINDOW(janela);
    gtk_window_set_title(w, ctx.janela.titulo.c_str());
    auto pixels = [](double v) {
        return std::isfinite(v) && v >= 1 && v <= 100000 ? static_cast<int>(std::lround(v)) : 1;
    };
    gtk_window_set_default_size(w, pixels(ctx.janela.largura), pixels(ctx.janela.altura));
    GdkGeometry minimo{};
    minimo.min_width = pixels(ctx.janela.largura_minima);
    minimo.min_height = pixels(ctx.janela.altura_minima);
    gtk_window_set_geometry_hints(w, nullptr, &minimo, GDK_HINT_MIN_SIZE);

    // The window icon from the embedded PNG; without it the window simply has none.
    if (!ctx.icone_janela.empty()) {
        GdkPixbufLoader* leitor = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(leitor, ctx.icone_janela.data(), ctx.icone_janela.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(leitor, nullptr)) {
            if (GdkPixbuf* icone = gdk_pixbuf_loader_get_pixbuf(leitor))
                gtk_window_set_icon(w, icone);
        } else {
            gdk_pixbuf_loader_close(leitor, nullptr);
        }
        g_object_unref(leitor);
    }

    gtk_container_add(GTK_CONTAINER(janela), GTK_WIDGET(webview));
    const std::string inicio = std::string(kOrigem) + "/" + ctx.janela.url;
    webkit_web_view_load_uri(webview, inicio.c_str());
    gtk_widget_show_all(janela);
    gtk_widget_grab_focus(GTK_WIDGET(webview));
    return {};
}

void JanelaShell::receber(JSCValue* valor, WebKitScriptMessageReply* reply) {
    constexpr const char* kRecusa = "IPC message refused: not from the app's own page";
    const char* uri = viva && webview ? webkit_web_view_get_uri(webview) : nullptr;
    if (!uri || !da_origem(uri) || !jsc_value_is_string(valor)) {
        webkit_script_message_reply_return_error_message(reply, kRecusa);
        return;
    }
    char* bruto = jsc_value_to_string(valor);
    Json mensagem = Json::parse(bruto ? bruto : "", nullptr, false);
    g_free(bruto);
    if (!mensagem.is_object()) {
        webkit_script_message_reply_return_error_message(reply, kRecusa);
        return;
    }
    auto chave_msg = mensagem.find("chave");
    auto nome = mensagem.find("nome");
    if (chave_msg == mensagem.end() || !chave_msg->is_string() || *chave_msg != chave ||
        nome == mensagem.end() || !nome->is_string()) {
        webkit_script_message_reply_return_error_message(reply, kRecusa);
        return;
    }
    Json args = Json::object();
    if (auto a = mensagem.find("args"); a != mensagem.end())
        args = std::move(*a);
    auto b = mensagem.find("bytes");
    const bool bytes = b != mensagem.end() && b->is_boolean() && b->get<bool>();

    auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(valor)));
    auto resposta = std::make_shared<Resposta>(nucleo, webkit_script_message_reply_ref(reply), js,
                                               nome->get<std::string>());
    despachar(nome->get<std::string>(), std::move(args), bytes, resposta);
}

void JanelaShell::despachar(std::string nome, Json args, bool bytes,
                            const std::shared_ptr<Resposta>& resposta) {
    Responder responder = [resposta](Resultado r) { resposta->responder(std::move(r)); };
    if (!contexto->concessoes.permite(contexto->janela.label, nome)) {
        responder(std::unexpected(fmt::format("Command {} not allowed by ACL", nome)));
        return;
    }
    if (nome.starts_with(kPrefixoShell)) {
        comando_do_shell(nome, args, responder);
        return;
    }
    Invocacao chamada{nome, std::move(args), bytes, responder};
    bool conhecido = false;
    if (comandos) {
        try {
            conhecido = comandos(chamada);
        } catch (const std::exception& e) {
            responder(std::unexpected(std::string(e.what())));
            return;
        }
    }
    if (!conhecido)
        responder(std::unexpected(fmt::format("Command {} not found", nome)));
}

void JanelaShell::comando_do_shell(const std::string& nome, const Json& args,
                                   const Responder& responder) {
    const std::string curto = nome.substr(nome.find('|') + 1);
    const Argumentos leitor(curto, args);
    auto falhar = [&](std::string texto) { responder(std::unexpected(std::move(texto))); };

    if (nome == "plugin:event|listen") {
        auto evento = leitor.texto("event");
        if (!evento)
            return falhar(evento.error());
        auto handle = leitor.inteiro("handler");
        if (!handle)
            return falhar(handle.error());
        const std::uint32_t id = proximo_ouvinte++;
        ouvintes.push_back({id, *evento, *handle});
        responder(Json(id));
    } else if (nome == "plugin:event|unlisten") {
        auto evento = leitor.texto("event");
        if (!evento)
            return falhar(evento.error());
        auto id = leitor.inteiro("eventId");
        if (!id)
            return falhar(id.error());
        std::erase_if(ouvintes,
                      [&](const Ouvinte& o) { return o.id == *id && o.evento == *evento; });
        responder(Json(nullptr));
    } else if (nome == "plugin:event|emit" || nome == "plugin:event|emit_to") {
        if (nome == "plugin:event|emit_to") {
            auto alvo = leitor.valor("target", true);
            if (!alvo)
                return falhar(alvo.error());
            // This window is the only target there is: a label, or {kind, label?}.
            const Json& t = **alvo;
            const std::string& label = contexto->janela.label;
            bool aqui = t.is_string() && t.get<std::string>() == label;
            if (t.is_object()) {
                auto kind = t.value("kind", std::string());
                aqui = kind == "Any" || (t.contains("label") && t["label"] == label);
            }
            if (!aqui)
                return responder(Json(nullptr));
        }
        auto evento = leitor.texto("event");
        if (!evento)
            return falhar(evento.error());
        auto payload = leitor.valor("payload", false);
        entregar(*evento, *payload ? despejar(**payload) : "null");
        responder(Json(nullptr));
    } else if (nome == "plugin:dialog|open") {
        abrir_dialogo(args, responder);
    } else {
        // Granted, but the component does not exist in this shell.
        falhar(fmt::format("Command {} not found", nome));
    }
}

void JanelaShell::abrir_dialogo(const Json& args, const Responder& responder) {
    const Argumentos leitor("open", args);
    auto opcoes = leitor.valor("options", false);
    Json vazio = Json::object();
    const Json& o = *opcoes && !(*opcoes)->is_null() ? **opcoes : vazio;
    if (!o.is_object())
        return responder(
            leitor.erro("options", tipo_invalido(o, "struct OpenDialogOptions", Estilo::json)));
    auto pasta = leitor.opcao(o, "directory");
    if (!pasta)
        return responder(std::unexpected(pasta.error()));
    auto varios = leitor.opcao(o, "multiple");
    if (!varios)
        return responder(std::unexpected(varios.error()));
    std::string titulo;
    if (auto t = o.find("title"); t != o.end() && t->is_string())
        titulo = t->get<std::string>();

    GtkFileChooserNative* dialogo = gtk_file_chooser_native_new(
        titulo.empty() ? nullptr : titulo.c_str(), viva ? GTK_WINDOW(janela) : nullptr,
        *pasta ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialogo), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialogo), *varios);
    g_signal_connect_data(
        dialogo, "response", G_CALLBACK(ao_responder_dialogo),
        new DialogoPendente{responder, *varios},
        [](gpointer p, GClosure*) { delete static_cast<DialogoPendente*>(p); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialogo));
}

void JanelaShell::entregar(const std::string& evento, const std::string& payload) {
    if (!viva || !webview)
        return;
    Json lista = Json::array();
    for (const auto& o : ouvintes)
        if (o.evento == evento)
            lista.push_back(Json::array({o.handle, o.id}));
    if (lista.empty())
        return;
    const std::string dados = fmt::format(R"({{"evento":{},"ouvintes":{},"payload":{}}})",
                                          despejar(Json(evento)), despejar(lista), payload);
    if (!g_utf8_validate(dados.data(), static_cast<gssize>(dados.size()), nullptr))
        return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "dados", g_variant_new_string(dados.c_str()));
    GVariant* argumentos = g_variant_ref_sink(g_variant_builder_end(&b));
    const std::string origem = std::string(kOrigem) + "/";
    webkit_web_view_call_async_javascript_function(webview, kCorpoEntrega, -1, argumentos, nullptr,
                                                   origem.c_str(), nullptr, nullptr, nullptr);
    g_variant_unref(argumentos);
}

// ---- Aplicacao ----

const std::any* Aplicacao::estado_bruto() const {
    return nucleo_ ? &nucleo_->estado : nullptr;
}

void Aplicacao::emitir(std::string_view evento, const Json& payload) const {
    if (!nucleo_)
        return;
    postar(nucleo_->contexto, [n = nucleo_, nome = std::string(evento), texto = despejar(payload)] {
        if (n->janela)
            n->janela->entregar(nome, texto);
    });
}

Emissor Aplicacao::emissor() const {
    return [app = *this](std::string_view evento, const Json& payload) {
        app.emitir(evento, payload);
    };
}

void Aplicacao::sair(int codigo) const {
    if (!nucleo_)
        return;
    postar(nucleo_->contexto, [n = nucleo_, codigo] {
        n->codigo = codigo;
        n->saindo = true;
        if (n->loop)
            g_main_loop_quit(n->loop);
    });
}

void Aplicacao::reiniciar() const {
    // exec replaces the whole process, every thread and the event loop with it, so it is done
    // right here on the calling thread. The path was read at start-up: /proc/self/exe would
    // name the old file once the updater has renamed a new one over it.
    std::string caminho =
        nucleo_ && !nucleo_->executavel.empty() ? nucleo_->executavel : caminho_do_executavel();
    std::fflush(stdout);
    std::fflush(stderr);
    char* argv[] = {caminho.data(), nullptr};
    fechar_na_troca_de_imagem();
    execv(caminho.c_str(), argv);
    std::fprintf(stderr, "falha ao reiniciar o Vellamor: %s\n", std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- Shell ----

Shell::Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::criar(ConfigShell config) {
    const std::string& identificador = config.contexto.identidade.identificador;
    // The identifier names the program toward the desktop (WM_CLASS, Wayland app id), matching
    // the desktop entry app.vellamor.desktop.desktop and its StartupWMClass. The program name
    // gives WM_CLASS its instance part and the Wayland app id; the class part is handed to GDK
    // as its --class option, since GDK sets its program class while it initialises (from the
    // program name, first letter capitalised) and every window it makes, the hidden group
    // leader opened with the display included, takes it from there.
    if (const char* atual = g_get_prgname(); !atual || identificador != atual)
        g_set_prgname(identificador.c_str());
    if (!g_get_application_name() ||
        config.contexto.identidade.nome_produto != g_get_application_name())
        g_set_application_name(config.contexto.identidade.nome_produto.c_str());
    std::string arg_programa = identificador, arg_classe = "--class=" + identificador;
    char* args[] = {arg_programa.data(), arg_classe.data(), nullptr};
    int n_args = 2;
    char** argv = args;
    const bool iniciado = gtk_init_check(&n_args, &argv);
    // GTK takes the user's locale for its own texts; numbers stay in the C form everywhere else
    // (a decimal comma must never reach number parsing or formatting in the back-end).
    std::setlocale(LC_NUMERIC, "C");
    if (!iniciado) {
        const char* nome = gdk_get_display_arg_name();
        if (!nome)
            nome = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open display: {}", nome ? nome : ""));
    }

    GMainContext* principal = g_main_context_default();
    if (!g_main_context_acquire(principal))
        return std::unexpected("the main loop belongs to another thread");

    std::unique_ptr<Shell> shell(new Shell());
    shell->nucleo_ = std::make_shared<NucleoShell>();
    auto& n = *shell->nucleo_;
    n.contexto = g_main_context_ref(principal);
    n.loop = g_main_loop_new(principal, FALSE);
    n.estado = std::move(config.estado);
    n.executavel = caminho_do_executavel();

    shell->janela_ = std::make_unique<JanelaShell>();
    auto& j = *shell->janela_;
    j.nucleo = shell->nucleo_;
    j.contexto = std::make_shared<const Contexto>(std::move(config.contexto));
    j.comandos = std::move(config.comandos);
    j.preparar = std::move(config.preparar);
    if (auto r = j.montar(); !r)
        return std::unexpected(r.error());
    n.janela = &j;
    return shell;
}

Shell::~Shell() {
    if (!nucleo_)
        return;
    nucleo_->janela = nullptr;
    janela_.reset();
    g_main_context_release(nucleo_->contexto);
}

int Shell::executar() {
    auto& n = *nucleo_;
    if (n.saindo)
        return n.codigo;
    guint gancho = 0;
    if (janela_ && janela_->preparar) {
        gancho = g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer p) -> gboolean {
                auto* s = static_cast<Shell*>(p);
                s->janela_->gancho_pendente = false;
                auto preparar = std::move(s->janela_->preparar);
                if (auto r = preparar(s->aplicacao()); !r) {
                    std::fprintf(stderr, "falha ao preparar o Vellamor: %s\n", r.error().c_str());
                    s->janela_->parar_loop(1);
                }
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        janela_->gancho_pendente = true;
    }
    g_main_loop_run(n.loop);
    // A loop that ended before the hook ran must not leave it behind for a later loop.
    if (gancho && janela_->gancho_pendente)
        g_source_remove(gancho);
    return n.codigo;
}

Aplicacao Shell::aplicacao() const {
    return Aplicacao(nucleo_);
}

const Contexto& Shell::contexto() const {
    return *janela_->contexto;
}

} // namespace vellamor
