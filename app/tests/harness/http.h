// A small HTTP/1.1 server over POSIX sockets for the browser-test harness: it listens on
// 127.0.0.1 only, reads requests with a Content-Length body (no chunked bodies), keeps
// connections alive, and can turn a connection into a server-sent event stream.
//
// Threads. `iniciar` starts one thread that accepts connections; every connection gets a
// thread of its own, which reads its requests one after another and calls the handler for each
// of them on that thread. The handler may block (waiting for a reply from elsewhere); only its
// own connection waits. `CanalEventos::emitir` may be called from any thread and never blocks:
// it queues the message for every open stream, whose connection thread writes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellamor::harness {

struct Pedido {
    std::string metodo;  // "GET", "POST", ...
    std::string caminho; // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> cabecalhos; // names in lower case
    std::string corpo;

    // The value of a header (name in lower case), or nullptr.
    const std::string* cabecalho(std::string_view nome) const;
};

struct Resposta {
    int status = 200;
    std::string tipo = "text/plain; charset=utf-8";
    std::string corpo;
    std::vector<std::pair<std::string, std::string>> cabecalhos; // sent as given
    // When true the connection becomes an event stream of this server's channel: the status
    // line and headers are sent, then every emitted message until the browser goes away.
    bool fluxo_eventos = false;
};

// One open event stream: the messages waiting to be written.
class Assinante {
public:
    void enfileirar(std::string mensagem);
    // Waits for messages, or until `fechar`; an empty list means the stream has ended.
    std::vector<std::string> esperar();
    void fechar();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> fila_;
    bool fechado_ = false;
};

// The events delivered to every open stream. A message emitted while no stream is open is
// dropped, as in the window, where an event nobody listens to is lost.
class CanalEventos {
public:
    // `dados` is one line of JSON.
    void emitir(std::string_view evento, std::string_view dados);
    std::shared_ptr<Assinante> assinar();
    void cancelar(const std::shared_ptr<Assinante>& assinante);

private:
    std::mutex m_;
    std::vector<std::shared_ptr<Assinante>> assinantes_;
};

using Manipulador = std::function<Resposta(const Pedido&)>;

class ServidorHttp {
public:
    ServidorHttp(Manipulador manipulador, std::shared_ptr<CanalEventos> eventos);
    ~ServidorHttp();
    ServidorHttp(const ServidorHttp&) = delete;
    ServidorHttp& operator=(const ServidorHttp&) = delete;

    // Binds 127.0.0.1 on a port the system picks and starts accepting. The port, or an error
    // text.
    std::expected<std::uint16_t, std::string> iniciar();
    std::uint16_t porta() const { return porta_; }

private:
    void aceitar();
    void atender(int fd);

    Manipulador manipulador_;
    std::shared_ptr<CanalEventos> eventos_;
    int escuta_ = -1;
    std::uint16_t porta_ = 0;
    std::thread aceitador_;
};

// "%3A" -> ":"; a malformed escape is kept as it is.
std::string decodificar_percentual(std::string_view texto);

std::string_view texto_status(int status);

} // namespace vellamor::harness
