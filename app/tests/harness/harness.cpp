// The browser-test harness: the real back-end (index, engine on the default output device, the
// command dispatcher, the player event thread) behind the embedded page, served over HTTP on
// 127.0.0.1 instead of the window. A test program, not part of the product.
//
//   vellamor_harness <data-folder>      (or VELLAMOR_HARNESS_DADOS=<data-folder>)
//
// It prints one line with its address ("http://127.0.0.1:<port>/") on standard output once it
// serves, and ends when its standard input closes (or on a signal). The page reaches it as
// ui/BRIDGE.md describes for HTTP:
//   GET  /, /index.html, /assets/...   the embedded files, under the content security policy
//   POST /ipc/<name>                    one call: 200 with the JSON reply, 400 with the error
//                                       text as a JSON string
//   GET  /events                        the events, as server-sent events
// and one address exists for the tests alone:
//   POST /__harness/pasta               the folder picker's next answer: a JSON path or null
//
// Every call goes through one thread, one at a time, in the order the requests were read, as
// the window runs them on its main thread. Requests must name this server as their host and,
// when they carry an origin, come from the page's own: another site open in the same browser
// cannot drive the back-end.
#include "http.h"

#include "comandos.h"
#include "config.h"
#include "engine.h"
#include "estado.h"
#include "eventos.h"
#include "invocacao.h"
#include "json.h"
#include "lib.h"
#include "output.h"

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

namespace vellamor::harness {

namespace {

// The one thread that runs the calls, in arrival order.
class FilaDespacho {
public:
    FilaDespacho() : thread_([this] { laco(); }) {}

    void enviar(std::function<void()> tarefa) {
        {
            std::lock_guard lock(m_);
            tarefas_.push_back(std::move(tarefa));
        }
        cv_.notify_one();
    }

private:
    void laco() {
        for (;;) {
            std::function<void()> tarefa;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !tarefas_.empty(); });
                tarefa = std::move(tarefas_.front());
                tarefas_.pop_front();
            }
            tarefa();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tarefas_;
    std::thread thread_;
};

// The reply of one call, waited for by the connection that carried it. A responder that is
// dropped without being called answers 500, so a lost reply shows as a failed request instead
// of a page that waits forever.
class Espera {
public:
    void responder(std::optional<Resultado> r) {
        std::lock_guard lock(m_);
        if (pronto_)
            return;
        resultado_ = std::move(r);
        pronto_ = true;
        cv_.notify_all();
    }

    std::optional<Resultado> esperar() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return pronto_; });
        return resultado_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool pronto_ = false;
    std::optional<Resultado> resultado_;
};

struct Guardiao {
    std::shared_ptr<Espera> espera;
    bool respondido = false;
    ~Guardiao() {
        if (!respondido)
            espera->responder(std::nullopt);
    }
};

Resposta json(int status, const Json& valor) {
    Resposta r;
    r.status = status;
    r.tipo = "application/json";
    r.corpo = escrever_json(valor);
    return r;
}

Resposta texto(int status, std::string corpo) {
    Resposta r;
    r.status = status;
    r.corpo = std::move(corpo);
    return r;
}

class Harness {
public:
    Harness(Contexto contexto, std::function<bool(Invocacao&)> comandos)
        : contexto_(std::move(contexto)), comandos_(std::move(comandos)),
          eventos_(std::make_shared<CanalEventos>()) {}

    std::shared_ptr<CanalEventos> eventos() const { return eventos_; }

    void definir_porta(std::uint16_t porta) {
        hosts_ = {fmt::format("127.0.0.1:{}", porta), fmt::format("localhost:{}", porta)};
        origens_ = {fmt::format("http://127.0.0.1:{}", porta),
                    fmt::format("http://localhost:{}", porta)};
    }

    Resposta atender(const Pedido& p) {
        const std::string* host = p.cabecalho("host");
        if (!host || std::find(hosts_.begin(), hosts_.end(), *host) == hosts_.end())
            return texto(403, "host recusado");
        if (const std::string* origem = p.cabecalho("origin");
            origem && std::find(origens_.begin(), origens_.end(), *origem) == origens_.end())
            return texto(403, "origem recusada");

        if (p.caminho.starts_with("/ipc/")) {
            if (p.metodo != "POST")
                return texto(405, "use POST");
            return chamar(p.caminho.substr(5), p.corpo);
        }
        if (p.caminho == "/__harness/pasta") {
            if (p.metodo != "POST")
                return texto(405, "use POST");
            return definir_pasta(p.corpo);
        }
        if (p.metodo != "GET" && p.metodo != "HEAD")
            return texto(405, "use GET");
        if (p.caminho == "/events") {
            Resposta r;
            r.tipo = "text/event-stream";
            r.cabecalhos = {{"Cache-Control", "no-store"}};
            r.fluxo_eventos = true;
            return r;
        }
        return arquivo(p.caminho == "/" ? "/index.html" : p.caminho);
    }

private:
    Resposta arquivo(const std::string& caminho) {
        Resposta r;
        r.cabecalhos = {{"Content-Security-Policy", contexto_.politica_seguranca},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}};
        const ArquivoEmbutido* a = contexto_.pagina.procurar(caminho);
        if (!a) {
            r.status = 404;
            r.corpo = "nao encontrado";
            return r;
        }
        auto bytes = descomprimir(*a);
        if (!bytes) {
            r.status = 500;
            r.corpo = bytes.error();
            return r;
        }
        r.tipo = std::string(tipo_conteudo(caminho));
        if (r.tipo.starts_with("text/"))
            r.tipo += "; charset=utf-8";
        r.corpo = std::move(*bytes);
        return r;
    }

    Resposta definir_pasta(const std::string& corpo) {
        Json valor = Json::parse(corpo, nullptr, false);
        if (valor.is_discarded() || !(valor.is_string() || valor.is_null()))
            return texto(400, "esperado um caminho em JSON ou null");
        std::lock_guard lock(m_pasta_);
        proxima_pasta_ = std::move(valor);
        return json(200, nullptr);
    }

    // The folder picker: the answer the test set last, used once; a cancel (null) when none
    // was set. Options as the window's dialog reads them.
    Resultado escolher_pasta(const Json& args) {
        bool varios = false;
        if (auto o = args.find("options"); o != args.end() && o->is_object())
            if (auto m = o->find("multiple"); m != o->end() && m->is_boolean())
                varios = *m;
        Json escolha;
        {
            std::lock_guard lock(m_pasta_);
            escolha = std::exchange(proxima_pasta_, nullptr);
        }
        if (varios && !escolha.is_null())
            return Json::array({escolha});
        return escolha;
    }

    Resposta chamar(const std::string& nome, const std::string& corpo) {
        Json args = corpo.empty() ? Json::object() : Json::parse(corpo, nullptr, false);
        if (args.is_discarded())
            return json(400, "os argumentos nao sao JSON");

        auto espera = std::make_shared<Espera>();
        fila_.enviar([this, nome, args = std::move(args), espera]() mutable {
            despachar(nome, std::move(args), espera);
        });
        std::optional<Resultado> r = espera->esperar();
        if (!r)
            return json(500, "o comando nao respondeu");
        if (*r)
            return json(200, **r);
        return json(400, r->error());
    }

    // On the dispatch thread: the grants first, then the shell's own commands, then the
    // program's, exactly as the window answers them.
    void despachar(const std::string& nome, Json args, const std::shared_ptr<Espera>& espera) {
        auto falhar = [&](std::string t) {
            espera->responder(Resultado(std::unexpected(std::move(t))));
        };
        if (!contexto_.concessoes.permite(contexto_.janela.label, nome))
            return falhar(fmt::format("Command {} not allowed by ACL", nome));
        if (nome.starts_with("plugin:")) {
            if (nome == "plugin:dialog|open")
                return espera->responder(escolher_pasta(args));
            // Events reach this page through /events; no other component exists here.
            return falhar(fmt::format("Command {} not found", nome));
        }
        auto guardiao = std::make_shared<Guardiao>();
        guardiao->espera = espera;
        Invocacao chamada{nome, std::move(args), false, [guardiao](Resultado r) {
                              guardiao->respondido = true;
                              guardiao->espera->responder(std::move(r));
                          }};
        bool conhecido = false;
        try {
            conhecido = comandos_ && comandos_(chamada);
        } catch (const std::exception& e) {
            return falhar(e.what());
        }
        if (!conhecido) {
            guardiao->respondido = true;
            falhar(fmt::format("Command {} not found", nome));
        }
    }

    Contexto contexto_;
    std::function<bool(Invocacao&)> comandos_;
    std::shared_ptr<CanalEventos> eventos_;
    std::vector<std::string> hosts_;
    std::vector<std::string> origens_;
    std::mutex m_pasta_;
    Json proxima_pasta_ = nullptr;
    FilaDespacho fila_;
};

} // namespace

int principal(int argc, char** argv) {
    // The harness dies with the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);

    std::string dados;
    if (argc > 1) {
        dados = argv[1];
    } else if (const char* e = std::getenv("VELLAMOR_HARNESS_DADOS"); e && *e) {
        dados = e;
    } else {
        print_line("uso: vellamor_harness <pasta-de-dados>");
        return 2;
    }

    // Held until the process ends, like the program's: a second harness (or the program) on the
    // same data folder refuses as a second program does.
    auto biblioteca = open_library(dados);
    if (!biblioteca) {
        print_line(biblioteca.error().display());
        return biblioteca.error().kind == LibraryError::Kind::AlreadyOpen ? 0 : 1;
    }
    auto contexto = montar_contexto(arquivos_embutidos());
    if (!contexto) {
        print_line(fmt::format("contexto: {}", contexto.error()));
        return 101;
    }

    // The program's start-up, without the window: the output device (the sound server's
    // default sink), the engine over the library's composite root, the state.
    std::optional<EngineHandle> motor;
    if (auto dispositivo = open_output(); !dispositivo) {
        print_line(fmt::format("audio indisponivel, abrindo so a biblioteca: {}",
                               dispositivo.error().display()));
    } else if (auto handle = start_engine(std::move(*dispositivo), biblioteca->cofre); !handle) {
        print_line(fmt::format("motor de audio nao subiu: {}", handle.error().display()));
    } else {
        motor.emplace(std::move(*handle));
    }
    auto estado = std::make_shared<Estado>(biblioteca->cofre, std::move(biblioteca->banco),
                                           std::move(biblioteca->raizes), std::move(motor));

    Harness harness(std::move(*contexto),
                    [estado](Invocacao& chamada) { return despachar_comando(*estado, chamada); });
    auto canal = harness.eventos();
    auto iniciados = iniciar_eventos(estado, [canal](std::string_view evento, const Json& payload) {
        canal->emitir(evento, escrever_json(payload));
    });
    if (!iniciados) {
        print_line(fmt::format("thread de eventos: {}", iniciados.error()));
        return 1;
    }
    ServidorHttp servidor([&](const Pedido& p) { return harness.atender(p); }, harness.eventos());
    auto porta = servidor.iniciar();
    if (!porta) {
        print_line(fmt::format("servidor: {}", porta.error()));
        return 1;
    }
    harness.definir_porta(*porta);
    std::fprintf(stdout, "http://127.0.0.1:%u/\n", static_cast<unsigned>(*porta));
    std::fflush(stdout);

    // Runs until the test closes our standard input; then ends at once, like the window's
    // process, without tearing anything down (the index is in WAL mode and recovers).
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace vellamor::harness

int main(int argc, char** argv) {
    return vellamor::harness::principal(argc, argv);
}
