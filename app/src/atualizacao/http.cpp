// The update component's HTTPS client: libcurl, one easy handle per request.
#include "atualizacao/interno.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace vellamor::atualizacao {

namespace {

// A download bound as the errors write it.
std::string escrever_tamanho(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

void iniciar_curl() {
    static std::once_flag uma_vez;
    std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct LiberaCurl {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, LiberaCurl>;

// One GET over HTTPS only: the request and every redirect are refused unless they are https;
// the server's certificate is checked against the configured authorities or the system's store;
// proxies come from the environment (http_proxy, https_proxy, no_proxy), as libcurl reads them
// by default. An announced length above `limite` ends the request before the body (the write
// callbacks cut off a longer body themselves); a slow connection, a transfer below the minimum
// speed and, when `prazo` is not zero, a request not done within it end it.
std::expected<Curl, std::string> preparar_get(const std::string& url,
                                              const ConfigAtualizador& config, std::size_t limite,
                                              std::chrono::seconds prazo, char* erro) {
    const auto& arquivo_ca = config.arquivo_ca;
    iniciar_curl();
    Curl curl(curl_easy_init());
    if (!curl)
        return std::unexpected("Could not create an HTTP request");
    CURL* c = curl.get();
    bool ok = curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              // A redirect loop ends instead of running forever.
              curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
              // Worker threads: no signals for name-resolution time-outs.
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limite)) ==
                  CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                               static_cast<long>(config.tempo_conexao.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                               static_cast<long>(std::min<std::size_t>(
                                   config.velocidade_minima, std::numeric_limits<long>::max()))) ==
                  CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                               static_cast<long>(config.tempo_parado.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(prazo.count())) == CURLE_OK;
    if (ok && !arquivo_ca.empty()) {
        // Only the given authorities, not the system folder beside them.
        ok = curl_easy_setopt(c, CURLOPT_CAINFO, arquivo_ca.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!ok)
        return std::unexpected("Could not set up an HTTPS request");
    return curl;
}

std::string detalhe_curl(CURLcode codigo, const char* erro) {
    return erro[0] ? std::string(erro) : std::string(curl_easy_strerror(codigo));
}

long status_http(CURL* c) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool sucesso_http(long status) {
    return status >= 200 && status < 300;
}

struct Manifesto {
    std::string corpo;
    std::size_t limite = 0;
    bool excedeu = false;
};

size_t juntar_texto(char* dados, size_t, size_t n, void* destino) {
    auto* m = static_cast<Manifesto*>(destino);
    if (n > m->limite - m->corpo.size()) {
        m->excedeu = true;
        return CURL_WRITEFUNC_ERROR;
    }
    m->corpo.append(dados, n);
    return n;
}

struct Download {
    CURL* curl = nullptr;
    const ChamadaPedaco* pedaco = nullptr;
    std::vector<std::uint8_t> bytes;
    std::size_t limite = 0;
    long status_recusado = 0; // the status of a refused reply, whose body is not kept
    bool excedeu = false;
    bool falhou_chamada = false;
};

size_t receber_pedaco(char* dados, size_t, size_t n, void* contexto) {
    auto* d = static_cast<Download*>(contexto);
    long status = status_http(d->curl);
    if (!sucesso_http(status)) {
        d->status_recusado = status;
        return CURL_WRITEFUNC_ERROR;
    }
    if (n > d->limite - d->bytes.size()) {
        d->excedeu = true;
        return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t anunciado = -1;
    curl_easy_getinfo(d->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &anunciado);
    std::optional<std::uint64_t> total;
    if (anunciado >= 0)
        total = static_cast<std::uint64_t>(anunciado);
    try {
        d->bytes.insert(d->bytes.end(), dados, dados + n);
        if (*d->pedaco)
            (*d->pedaco)(n, total);
    } catch (...) {
        // Nothing may unwind through libcurl.
        d->falhou_chamada = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

} // namespace

std::expected<std::string, std::string> baixar_manifesto(const std::string& url,
                                                         const ConfigAtualizador& config) {
    char erro[CURL_ERROR_SIZE] = {};
    auto curl = preparar_get(url, config, config.limite_manifesto, config.tempo_manifesto, erro);
    if (!curl)
        return std::unexpected(curl.error());
    Manifesto m;
    m.limite = config.limite_manifesto;
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, juntar_texto);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &m);
    CURLcode r = curl_easy_perform(curl->get());
    long status = status_http(curl->get());
    const bool excedeu = m.excedeu || r == CURLE_FILESIZE_EXCEEDED;
    // A refusal with a long body is still a refusal.
    if (excedeu && status != 0 && !sucesso_http(status))
        return std::unexpected(fmt::format("Manifest request failed with status: {}", status));
    if (excedeu)
        return std::unexpected(fmt::format("The release manifest is larger than {}",
                                           escrever_tamanho(config.limite_manifesto)));
    if (r != CURLE_OK)
        return std::unexpected(
            fmt::format("Could not fetch the release manifest: {}", detalhe_curl(r, erro)));
    if (!sucesso_http(status))
        return std::unexpected(fmt::format("Manifest request failed with status: {}", status));
    return std::move(m.corpo);
}

std::expected<std::vector<std::uint8_t>, std::string> baixar_pacote(const std::string& url,
                                                                    const ConfigAtualizador& config,
                                                                    const ChamadaPedaco& pedaco) {
    char erro[CURL_ERROR_SIZE] = {};
    // No deadline for the whole package: a slow line takes as long as it needs.
    auto curl = preparar_get(url, config, config.limite_pacote, std::chrono::seconds(0), erro);
    if (!curl)
        return std::unexpected(curl.error());
    Download d;
    d.curl = curl->get();
    d.pedaco = &pedaco;
    d.limite = config.limite_pacote;
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, receber_pedaco);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &d);
    CURLcode r = curl_easy_perform(curl->get());
    if (d.status_recusado != 0)
        return std::unexpected(
            fmt::format("Download request failed with status: {}", d.status_recusado));
    if (d.excedeu || r == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("The update package is larger than {}",
                                           escrever_tamanho(config.limite_pacote)));
    if (d.falhou_chamada)
        return std::unexpected("The download was interrupted");
    if (r != CURLE_OK)
        return std::unexpected(fmt::format("Download request failed: {}", detalhe_curl(r, erro)));
    long status = status_http(curl->get());
    if (!sucesso_http(status))
        return std::unexpected(fmt::format("Download request failed with status: {}", status));
    return std::move(d.bytes);
}

} // namespace vellamor::atualizacao
