/*
 * Serves HTTP/1.x on a loopback port, with one thread accepting and one more for each connection.
 * A connection thread cuts requests out of the byte stream, hands each to the handler and writes
 * the reply, repeating while the connection is kept alive. A reply marked as an event stream turns
 * the connection into a subscriber instead: it drains its own queue until a write fails or the
 * queue is closed. The event channel is the state shared between threads; an emitter only appends
 * to the queues and never writes to a socket.
 */
#include "http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellamor::harness {

namespace {

// Limits that no request of the page comes near: a query of 1000 ids is a few kilobytes.
constexpr std::size_t kMaxCabecalhos = 64 * 1024;
// Compared with the declared Content-Length before the connection waits for the body, so an
// oversized request is answered without being read in full.
constexpr std::size_t kMaxCorpo = 16 * 1024 * 1024;

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string minusculas(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

std::string_view aparar(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Writes everything or fails; MSG_NOSIGNAL so a browser that went away gives EPIPE, not a
// signal.
bool escrever(int fd, std::string_view dados) {
    // send may accept only part of the data, so each round drops what was taken and offers the
    // rest.
    while (!dados.empty()) {
        ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        dados.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The bytes read from one connection that no request has consumed yet.
class Leitor {
public:
    explicit Leitor(int fd) : fd_(fd) {}

    // The request head up to and without the blank line; false when the connection ended or
    // the head is too long.
    bool cabeca(std::string& saida) {
        // The search comes before the size check, so a head completed by the latest read is
        // accepted even if the buffer has just passed the limit. Bytes after the blank line stay
        // in the buffer: they are the start of the body or of the next request.
        for (;;) {
            auto fim = buffer_.find("\r\n\r\n");
            if (fim != std::string::npos) {
                saida = buffer_.substr(0, fim);
                buffer_.erase(0, fim + 4);
                return true;
            }
            if (buffer_.size() > kMaxCabecalhos || !encher())
                return false;
        }
    }

    // Takes exactly the given number of bytes and leaves the rest for the next request. A size of
    // zero succeeds at once without touching the socket, which is how requests without a body pass
    // through.
    bool corpo(std::size_t tamanho, std::string& saida) {
        while (buffer_.size() < tamanho)
            if (!encher())
                return false;
        saida = buffer_.substr(0, tamanho);
        buffer_.erase(0, tamanho);
        return true;
    }

private:
    bool encher() {
        char bloco[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, bloco, sizeof bloco, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed its side. It is treated like an error, since a request
            // still incomplete at that point can never be finished.
            if (n <= 0)
                return false;
            buffer_.append(bloco, static_cast<std::size_t>(n));
            return true;
        }
    }

    int fd_;
    std::string buffer_;
};

// Builds the head only; the caller appends the body. That lets a HEAD reply carry the
// Content-Length of the body it leaves out.
std::string montar_resposta(const Resposta& r, bool manter) {
    std::string s = fmt::format("HTTP/1.1 {} {}\r\n", r.status, texto_status(r.status));
    if (!r.tipo.empty())
        s += fmt::format("Content-Type: {}\r\n", r.tipo);
    for (const auto& [nome, valor] : r.cabecalhos)
        s += fmt::format("{}: {}\r\n", nome, valor);
    // A stream has no known length, so it gets no Content-Length and lasts until the connection
    // closes.
    if (r.fluxo_eventos) {
        s += "Connection: keep-alive\r\n\r\n";
        return s;
    }
    s += fmt::format("Content-Length: {}\r\n", r.corpo.size());
    s += manter ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return s;
}

Resposta erro_simples(int status, std::string_view texto) {
    Resposta r;
    r.status = status;
    r.corpo = std::string(texto);
    return r;
}

// Parses the head of a request into `p`; false for a malformed one.
bool ler_cabeca(std::string_view cabeca, Pedido& p, std::string& versao) {
    auto fim_linha = cabeca.find("\r\n");
    std::string_view linha = cabeca.substr(0, fim_linha);
    // For "GET /a%20b?x=1 HTTP/1.1" the spaces are at 3 and 14, so the method is "GET", the target
    // "/a%20b?x=1" and the version "HTTP/1.1".
    auto a = linha.find(' ');
    auto b = a == std::string_view::npos ? a : linha.find(' ', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos)
        return false;
    p.metodo = std::string(linha.substr(0, a));
    std::string_view alvo = linha.substr(a + 1, b - a - 1);
    versao = std::string(linha.substr(b + 1));
    if (!versao.starts_with("HTTP/1."))
        return false;
    if (alvo.empty() || alvo.front() != '/')
        return false;
    // The query is cut before decoding, so an encoded "%3F" stays part of the path instead of
    // starting a query.
    if (auto q = alvo.find_first_of("?#"); q != std::string_view::npos)
        alvo = alvo.substr(0, q);
    p.caminho = decodificar_percentual(alvo);

    std::string_view resto =
        fim_linha == std::string_view::npos ? std::string_view{} : cabeca.substr(fim_linha + 2);
    while (!resto.empty()) {
        auto fim = resto.find("\r\n");
        std::string_view h = resto.substr(0, fim);
        resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 2);
        auto dois_pontos = h.find(':');
        if (dois_pontos == std::string_view::npos || dois_pontos == 0)
            return false;
        p.cabecalhos.emplace_back(minusculas(aparar(h.substr(0, dois_pontos))),
                                  std::string(aparar(h.substr(dois_pontos + 1))));
    }
    return true;
}

} // namespace

// Compares exactly, so the name must be passed in lower case, as the parser stored it. With a
// repeated header the first one wins. The pointer refers into this request and lives no longer
// than it.
const std::string* Pedido::cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos)
        if (n == nome)
            return &v;
    return nullptr;
}

// Messages that arrive after closing are dropped, so an emitter still holding the subscriber
// cannot refill its queue.
void Assinante::enfileirar(std::string mensagem) {
    {
        std::lock_guard lock(m_);
        if (fechado_)
            return;
        fila_.push_back(std::move(mensagem));
    }
    cv_.notify_one();
}

// Blocks until there is something to send, then takes the whole queue in order. Messages queued
// before closing are still delivered; an empty result therefore means closed and drained, which
// the stream loop uses as its end signal.
std::vector<std::string> Assinante::esperar() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return fechado_ || !fila_.empty(); });
    std::vector<std::string> r(std::make_move_iterator(fila_.begin()),
                               std::make_move_iterator(fila_.end()));
    fila_.clear();
    return r;
}

void Assinante::fechar() {
    {
        std::lock_guard lock(m_);
        fechado_ = true;
    }
    cv_.notify_all();
}

// Frames one server-sent event, ended by the blank line. The data must be a single line, because a
// line break inside it would end the data field early.
void CanalEventos::emitir(std::string_view evento, std::string_view dados) {
    std::string mensagem = fmt::format("event: {}\ndata: {}\n\n", evento, dados);
    // The channel lock is held while each queue's lock is taken in turn. Code holding a
    // subscriber's lock must not call back into the channel, or the two orders could deadlock.
    std::lock_guard lock(m_);
    for (const auto& a : assinantes_)
        a->enfileirar(mensagem);
}

std::shared_ptr<Assinante> CanalEventos::assinar() {
    auto a = std::make_shared<Assinante>();
    std::lock_guard lock(m_);
    assinantes_.push_back(a);
    return a;
}

// Closes first, without the channel lock, so a waiting reader wakes; the removal then stops later
// events from reaching this queue.
void CanalEventos::cancelar(const std::shared_ptr<Assinante>& assinante) {
    assinante->fechar();
    std::lock_guard lock(m_);
    std::erase(assinantes_, assinante);
}

ServidorHttp::ServidorHttp(Manipulador manipulador, std::shared_ptr<CanalEventos> eventos)
    : manipulador_(std::move(manipulador)), eventos_(std::move(eventos)) {}

ServidorHttp::~ServidorHttp() {
    // The shutdown wakes the thread blocked in accept. It is joined before the close, so the
    // descriptor number cannot be reused while that thread might still pass it to accept.
    if (escuta_ >= 0) {
        ::shutdown(escuta_, SHUT_RDWR);
        if (aceitador_.joinable())
            aceitador_.join();
        ::close(escuta_);
    }
}

std::expected<std::uint16_t, std::string> ServidorHttp::iniciar() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero lets the kernel choose a free one; getsockname below reads back which, and that is
    // the value returned.
    endereco.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
        ::listen(fd, 64) != 0) {
        // The text is built before the close, which may overwrite errno.
        std::string erro = fmt::format("bind: {}", std::strerror(errno));
        ::close(fd);
        return std::unexpected(erro);
    }
    socklen_t tamanho = sizeof endereco;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&endereco), &tamanho);
    // Set before the thread starts, because the accept loop reads it straight away.
    escuta_ = fd;
    porta_ = ntohs(endereco.sin_port);
    aceitador_ = std::thread([this] { aceitar(); });
    return porta_;
}

void ServidorHttp::aceitar() {
    for (;;) {
        int fd = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a client that gave up before being accepted says nothing about the
            // listening socket, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // the listening socket was shut down
        }
        // Turns off Nagle's algorithm, so small replies and single events leave at once instead of
        // waiting to be merged.
        int sim = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
        std::thread([this, fd] { atender(fd); }).detach();
    }
}

// Owns the descriptor and closes it on the one way out, so every branch leaves the loop with
// break. The handler runs on this thread, so with several connections open it must bear being
// called from several threads at once.
void ServidorHttp::atender(int fd) {
    Leitor leitor(fd);
    for (;;) {
        std::string cabeca;
        if (!leitor.cabeca(cabeca))
            break;
        // Fresh for each request, since the parser appends headers and would otherwise mix in
        // those of the previous one.
        Pedido pedido;
        std::string versao;
        if (!ler_cabeca(cabeca, pedido, versao)) {
            escrever(fd, montar_resposta(erro_simples(400, "pedido malformado"), false));
            break;
        }
        // Bodies are delimited by Content-Length alone. With a chunked one the end of this request
        // would be unknown, so the connection cannot be reused and is closed.
        if (pedido.cabecalho("transfer-encoding")) {
            escrever(fd, montar_resposta(erro_simples(411, "corpo sem tamanho"), false));
            break;
        }
        std::size_t tamanho = 0;
        if (const std::string* cl = pedido.cabecalho("content-length")) {
            auto [fim, erro] = std::from_chars(cl->data(), cl->data() + cl->size(), tamanho);
            // The whole value must be a number: "12x" stops early, "-1" does not parse as unsigned
            // and a huge value overflows. All of these get the same answer as a body over the
            // limit.
            if (erro != std::errc{} || fim != cl->data() + cl->size() || tamanho > kMaxCorpo) {
                escrever(fd, montar_resposta(erro_simples(413, "corpo grande demais"), false));
                break;
            }
        }
        if (!leitor.corpo(tamanho, pedido.corpo))
            break;

        const std::string* conexao = pedido.cabecalho("connection");
        // HTTP/1.1 keeps the connection unless told to close it; other versions close it unless
        // asked to keep it.
        bool manter = versao == "HTTP/1.1" ? !(conexao && minusculas(*conexao) == "close")
                                           : (conexao && minusculas(*conexao) == "keep-alive");

        Resposta resposta = manipulador_(pedido);
        if (resposta.fluxo_eventos) {
            // Subscribe before the head goes out, so nothing emitted after the browser saw the
            // stream open is lost.
            auto assinante = eventos_->assinar();
            // A line starting with a colon is a comment in the event stream format, so the page
            // receives bytes at once but no event.
            bool vivo = escrever(fd, montar_resposta(resposta, true)) && escrever(fd, ": ok\n\n");
            while (vivo) {
                auto mensagens = assinante->esperar();
                if (mensagens.empty())
                    break;
                for (const auto& m : mensagens)
                    if (!(vivo = escrever(fd, m)))
                        break;
            }
            eventos_->cancelar(assinante);
            break;
        }
        std::string saida = montar_resposta(resposta, manter);
        if (pedido.metodo != "HEAD")
            saida += resposta.corpo;
        if (!escrever(fd, saida) || !manter)
            break;
    }
    ::close(fd);
}

// Decodes once, from left to right: "%2F" gives 2 * 16 + 15 = 47, a "/", and "%2541" gives "%41",
// not "A". A "%" without two hexadecimal digits after it is copied as it stands.
std::string decodificar_percentual(std::string_view texto) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string r;
    r.reserve(texto.size());
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] == '%' && i + 2 < texto.size()) {
            int a = hex(texto[i + 1]);
            int b = hex(texto[i + 2]);
            if (a >= 0 && b >= 0) {
                r += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        r += texto[i];
    }
    return r;
}

// A status missing from the list still yields a well-formed status line, with "Unknown" as its
// phrase.
std::string_view texto_status(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

} // namespace vellamor::harness
