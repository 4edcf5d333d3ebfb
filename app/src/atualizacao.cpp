#include "atualizacao.h"

#include "config.h"
#include "runtime.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

namespace vellamor {

namespace {

// ---------------------------------------------------------------------------------------------
// Texts

std::string erro_sistema(int codigo) {
    return std::strerror(codigo);
}

// ---------------------------------------------------------------------------------------------
// Base64 and minisign files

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

// ---------------------------------------------------------------------------------------------
// HTTPS

void iniciar_curl() {
    static std::once_flag uma_vez;
    std::call_once(uma_vez, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct LiberaCurl {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, LiberaCurl>;

// One GET over HTTPS only: the request and every redirect are refused unless they are https;
// the server's certificate is checked against `arquivo_ca` or the system's store; proxies come
// from the environment (http_proxy, https_proxy, no_proxy), as libcurl reads them by default.
std::expected<Curl, std::string> preparar_get(const std::string& url,
                                              const std::filesystem::path& arquivo_ca, char* erro) {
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
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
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

size_t juntar_texto(char* dados, size_t, size_t n, void* destino) {
    static_cast<std::string*>(destino)->append(dados, n);
    return n;
}

std::expected<std::string, std::string> baixar_manifesto(const std::string& url,
                                                         const std::filesystem::path& ca) {
    char erro[CURL_ERROR_SIZE] = {};
    auto curl = preparar_get(url, ca, erro);
    if (!curl)
        return std::unexpected(curl.error());
    std::string corpo;
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, juntar_texto);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &corpo);
    CURLcode r = curl_easy_perform(curl->get());
    if (r != CURLE_OK)
        return std::unexpected(
            fmt::format("Could not fetch the release manifest: {}", detalhe_curl(r, erro)));
    long status = status_http(curl->get());
    if (!sucesso_http(status))
        return std::unexpected(fmt::format("Manifest request failed with status: {}", status));
    return corpo;
}

struct Download {
    CURL* curl = nullptr;
    const ChamadaPedaco* pedaco = nullptr;
    std::vector<std::uint8_t> bytes;
    long status_recusado = 0; // the status of a refused reply, whose body is not kept
    bool falhou_chamada = false;
};

size_t receber_pedaco(char* dados, size_t, size_t n, void* contexto) {
    auto* d = static_cast<Download*>(contexto);
    long status = status_http(d->curl);
    if (!sucesso_http(status)) {
        d->status_recusado = status;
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

// ---------------------------------------------------------------------------------------------
// The release manifest

std::expected<VersaoSemantica, std::string> ler_versao_de(std::string_view texto,
                                                          std::string_view qual) {
    auto v = ler_versao(texto);
    if (!v)
        return std::unexpected(fmt::format("{} is not a version: {}", qual, texto));
    return v;
}

bool mais_nova(const VersaoSemantica& a, const VersaoSemantica& b) {
    return std::tie(a.maior, a.menor, a.correcao) > std::tie(b.maior, b.menor, b.correcao);
}

// An optional text of the manifest: absent or null gives nullopt; anything but a string fails.
std::expected<std::optional<std::string>, std::string> texto_opcional(const Json& objeto,
                                                                      const char* chave) {
    auto it = objeto.find(chave);
    if (it == objeto.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(fmt::format("The release manifest's \"{}\" is not a text", chave));
    return it->get<std::string>();
}

std::expected<Atualizacao, std::string> ler_manifesto(std::string_view corpo,
                                                      const std::string& plataforma) {
    Json m = Json::parse(corpo, nullptr, false);
    if (m.is_discarded() || !m.is_object())
        return std::unexpected("The release manifest is not a JSON object");
    Atualizacao a;
    auto versao = m.find("version");
    if (versao == m.end() || !versao->is_string())
        return std::unexpected("The release manifest has no \"version\"");
    a.versao = versao->get<std::string>();
    auto notas = texto_opcional(m, "notes");
    if (!notas)
        return std::unexpected(notas.error());
    a.notas = *notas;
    auto data = texto_opcional(m, "pub_date");
    if (!data)
        return std::unexpected(data.error());
    if (*data) {
        auto escrita = escrever_data(**data);
        if (!escrita)
            return std::unexpected(
                fmt::format("The release manifest's \"pub_date\" is invalid: {}", escrita.error()));
        a.data = *escrita;
    }

    // Either a map of entries per platform or one entry at the top level.
    const Json* entrada = &m;
    if (auto plataformas = m.find("platforms"); plataformas != m.end()) {
        if (!plataformas->is_object())
            return std::unexpected("The release manifest's \"platforms\" is not an object");
        auto e = plataformas->find(plataforma);
        if (e == plataformas->end() || !e->is_object())
            return std::unexpected(
                fmt::format("The release manifest has no package for the platform {}", plataforma));
        entrada = &*e;
    }
    auto url = entrada->find("url");
    if (url == entrada->end() || !url->is_string())
        return std::unexpected("The release manifest gives no package \"url\"");
    a.url = url->get<std::string>();
    auto assinatura = texto_opcional(*entrada, "signature");
    if (!assinatura)
        return std::unexpected(assinatura.error());
    a.assinatura = assinatura->value_or("");
    return a;
}

// ---------------------------------------------------------------------------------------------
// Dates

// Reads exactly `n` decimal digits at `p`.
bool digitos(std::string_view s, std::size_t& p, std::size_t n, int& valor) {
    if (p + n > s.size())
        return false;
    valor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[p + i];
        if (c < '0' || c > '9')
            return false;
        valor = valor * 10 + (c - '0');
    }
    p += n;
    return true;
}

bool caractere(std::string_view s, std::size_t& p, char c) {
    if (p >= s.size() || s[p] != c)
        return false;
    ++p;
    return true;
}

int dias_do_mes(int ano, int mes) {
    static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    return mes == 2 && bissexto ? 29 : kDias[mes - 1];
}

// ---------------------------------------------------------------------------------------------
// Installing

struct Descritor {
    int fd = -1;
    ~Descritor() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::expected<std::filesystem::path, std::string>
executavel_alvo(const std::filesystem::path& configurado) {
    std::error_code erro;
    if (configurado.empty()) {
        auto proprio = std::filesystem::read_symlink("/proc/self/exe", erro);
        if (erro)
            return std::unexpected("the running executable cannot be found: " + erro.message());
        if (proprio.string().ends_with(" (deleted)"))
            return std::unexpected("the running executable has been removed");
        return proprio;
    }
    // A link is followed, so the file it names is replaced and the link stays.
    auto real = std::filesystem::canonical(configurado, erro);
    if (erro)
        return std::unexpected(fmt::format("the executable {} cannot be found: {}",
                                           configurado.string(), erro.message()));
    return real;
}

} // namespace

// ---------------------------------------------------------------------------------------------

Json InfoAtualizacao::json() const {
    Json j = Json::object();
    j["versao"] = versao;
    j["notas"] = notas ? Json(*notas) : Json(nullptr);
    j["data"] = data ? Json(*data) : Json(nullptr);
    return j;
}

std::expected<std::string, std::string> escrever_data(std::string_view s) {
    auto invalida = [&] {
        return std::unexpected(fmt::format("not an RFC 3339 date-time: {}", s));
    };
    std::size_t p = 0;
    int ano, mes, dia, hora, minuto, segundo;
    if (!digitos(s, p, 4, ano) || !caractere(s, p, '-') || !digitos(s, p, 2, mes) ||
        !caractere(s, p, '-') || !digitos(s, p, 2, dia))
        return invalida();
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't'))
        return invalida();
    ++p;
    if (!digitos(s, p, 2, hora) || !caractere(s, p, ':') || !digitos(s, p, 2, minuto) ||
        !caractere(s, p, ':') || !digitos(s, p, 2, segundo))
        return invalida();
    // Nanoseconds: digits past the ninth are below the precision kept.
    std::string fracao;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t inicio = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        if (p == inicio)
            return invalida();
        fracao = std::string(s.substr(inicio, std::min<std::size_t>(p - inicio, 9)));
    }
    while (!fracao.empty() && fracao.back() == '0')
        fracao.pop_back();
    if (fracao.empty())
        fracao = "0";

    char sinal = '+';
    int horas_offset = 0, minutos_offset = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        sinal = s[p++];
        if (!digitos(s, p, 2, horas_offset) || !caractere(s, p, ':') ||
            !digitos(s, p, 2, minutos_offset))
            return invalida();
    } else {
        return invalida();
    }
    if (p != s.size())
        return invalida();
    if (mes < 1 || mes > 12 || dia < 1 || dia > dias_do_mes(ano, mes) || hora > 23 || minuto > 59 ||
        segundo > 59 || horas_offset > 23 || minutos_offset > 59)
        return invalida();
    if (horas_offset == 0 && minutos_offset == 0)
        sinal = '+';
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", ano, mes, dia, hora,
                       minuto, segundo, fracao, sinal, horas_offset, minutos_offset);
}

std::expected<ConfigAtualizador, std::string> config_atualizador(const Contexto& contexto) {
    auto it = contexto.componentes.find("updater");
    if (it == contexto.componentes.end() || !it->is_object())
        return std::unexpected("The updater is not configured");
    ConfigAtualizador c;
    if (auto e = it->find("endpoints"); e != it->end() && e->is_array()) {
        for (const auto& url : *e) {
            if (!url.is_string())
                return std::unexpected("An update endpoint is not a text");
            c.endpoints.push_back(url.get<std::string>());
        }
    }
    if (auto k = it->find("pubkey"); k != it->end() && k->is_string())
        c.chave_publica = k->get<std::string>();
    c.versao_atual = contexto.identidade.versao;
    return c;
}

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

    // "ED" signs the BLAKE2b-512 of the data, "Ed" the data itself.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> resumo{};
    std::span<const std::uint8_t> assinado;
    if (a->algoritmo[0] == 'E' && a->algoritmo[1] == 'D') {
        crypto_generichash(resumo.data(), resumo.size(), dados.data(), dados.size(), nullptr, 0);
        assinado = resumo;
    } else if (a->algoritmo[0] == 'E' && a->algoritmo[1] == 'd') {
        assinado = dados;
    } else {
        return std::unexpected("The signature uses an unsupported algorithm");
    }
    if (crypto_sign_verify_detached(a->assinatura.data(), assinado.data(), assinado.size(),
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

std::expected<void, std::string> substituir_executavel(const std::filesystem::path& executavel,
                                                       std::span<const std::uint8_t> bytes) {
    auto falha = [](std::string detalhe) {
        return std::unexpected(fmt::format("Could not install the update: {}", detalhe));
    };
    struct stat original {};
    if (::stat(executavel.c_str(), &original) != 0)
        return falha(fmt::format("{}: {}", executavel.string(), erro_sistema(errno)));
    if (!S_ISREG(original.st_mode))
        return falha(fmt::format("{} is not a regular file", executavel.string()));

    auto pasta = executavel.parent_path();
    if (pasta.empty())
        pasta = ".";
    std::string temporario =
        (pasta / ("." + executavel.filename().string() + ".novo-XXXXXX")).string();
    Descritor d;
    d.fd = ::mkostemp(temporario.data(), O_CLOEXEC); // mode 0600
    if (d.fd < 0)
        return falha(
            fmt::format("the folder {} is not writable: {}", pasta.string(), erro_sistema(errno)));

    auto desfazer = [&](std::string detalhe) {
        ::unlink(temporario.c_str());
        return falha(std::move(detalhe));
    };
    const std::uint8_t* p = bytes.data();
    std::size_t faltam = bytes.size();
    while (faltam > 0) {
        ssize_t n = ::write(d.fd, p, faltam);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return desfazer(fmt::format("writing {}: {}", temporario, erro_sistema(errno)));
        }
        p += n;
        faltam -= static_cast<std::size_t>(n);
    }
    if (::fchmod(d.fd, original.st_mode & 0777) != 0 || ::fsync(d.fd) != 0)
        return desfazer(fmt::format("writing {}: {}", temporario, erro_sistema(errno)));
    int fd = d.fd;
    d.fd = -1;
    if (::close(fd) != 0)
        return desfazer(fmt::format("writing {}: {}", temporario, erro_sistema(errno)));
    if (::rename(temporario.c_str(), executavel.c_str()) != 0)
        return desfazer(fmt::format("replacing {}: {}", executavel.string(), erro_sistema(errno)));

    // The rename itself reaches the disk with the folder.
    Descritor dir;
    dir.fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

std::uint32_t Progresso::pedaco(std::size_t tamanho, std::optional<std::uint64_t> total) {
    baixados_ += tamanho;
    if (!total || *total == 0)
        return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (baixados_ > kMax / 100)
        return 0;
    std::uint64_t percentual = baixados_ * 100 / *total;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(percentual, std::numeric_limits<std::uint32_t>::max()));
}

// ---------------------------------------------------------------------------------------------
// The update component

std::expected<Atualizador, std::string> Atualizador::criar(ConfigAtualizador config) {
    if (config.endpoints.empty())
        return std::unexpected("No update endpoint is configured");
    for (const auto& url : config.endpoints)
        if (!url.starts_with("https://"))
            return std::unexpected(fmt::format("The update endpoint is not https: {}", url));
    auto versao = ler_versao_de(config.versao_atual, "The running version");
    if (!versao)
        return std::unexpected(versao.error());
    if (sodium_init() < 0)
        return std::unexpected("The signature library could not start");
    auto chave = ler_chave_publica(config.chave_publica);
    if (!chave)
        return std::unexpected(chave.error());
    Atualizador a;
    a.config_ = std::move(config);
    return a;
}

std::expected<std::optional<Atualizacao>, std::string> Atualizador::checar() const {
    auto atual = ler_versao_de(config_.versao_atual, "The running version");
    if (!atual)
        return std::unexpected(atual.error());
    // Endpoints in order; the first that answers with a readable manifest decides.
    std::string ultimo_erro;
    for (const auto& url : config_.endpoints) {
        auto corpo = baixar_manifesto(url, config_.arquivo_ca);
        if (!corpo) {
            ultimo_erro = corpo.error();
            continue;
        }
        auto manifesto = ler_manifesto(*corpo, config_.plataforma);
        if (!manifesto) {
            ultimo_erro = manifesto.error();
            continue;
        }
        auto versao = ler_versao_de(manifesto->versao, "The release manifest's version");
        if (!versao) {
            ultimo_erro = versao.error();
            continue;
        }
        if (!mais_nova(*versao, *atual))
            return std::nullopt;
        return std::move(*manifesto);
    }
    return std::unexpected(ultimo_erro);
}

std::expected<std::vector<std::uint8_t>, std::string>
Atualizador::baixar(const Atualizacao& atualizacao, const ChamadaPedaco& pedaco) const {
    // Refused before anything is fetched.
    if (atualizacao.assinatura.empty())
        return std::unexpected("The update has no signature");

    char erro[CURL_ERROR_SIZE] = {};
    auto curl = preparar_get(atualizacao.url, config_.arquivo_ca, erro);
    if (!curl)
        return std::unexpected(curl.error());
    Download d;
    d.curl = curl->get();
    d.pedaco = &pedaco;
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, receber_pedaco);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &d);
    CURLcode r = curl_easy_perform(curl->get());
    if (d.status_recusado != 0)
        return std::unexpected(
            fmt::format("Download request failed with status: {}", d.status_recusado));
    if (d.falhou_chamada)
        return std::unexpected("The download was interrupted");
    if (r != CURLE_OK)
        return std::unexpected(fmt::format("Download request failed: {}", detalhe_curl(r, erro)));
    long status = status_http(curl->get());
    if (!sucesso_http(status))
        return std::unexpected(fmt::format("Download request failed with status: {}", status));

    auto verificado = verificar_assinatura(d.bytes, atualizacao.assinatura, config_.chave_publica);
    if (!verificado)
        return std::unexpected(verificado.error());
    return std::move(d.bytes);
}

std::expected<void, std::string>
Atualizador::instalar(std::span<const std::uint8_t> verificado) const {
    auto alvo = executavel_alvo(config_.executavel);
    if (!alvo)
        return std::unexpected(fmt::format("Could not install the update: {}", alvo.error()));
    return substituir_executavel(*alvo, verificado);
}

std::expected<void, std::string> Atualizador::baixar_e_instalar(const Atualizacao& atualizacao,
                                                                const ChamadaPedaco& pedaco) const {
    auto bytes = baixar(atualizacao, pedaco);
    if (!bytes)
        return std::unexpected(bytes.error());
    return instalar(*bytes);
}

// ---------------------------------------------------------------------------------------------
// The program's side

Atualizacoes::Atualizacoes(ConfigAtualizador config, EmissorEvento emitir,
                           std::function<void()> reiniciar)
    : config_(std::move(config)), emitir_(std::move(emitir)), reiniciar_(std::move(reiniciar)) {}

void Atualizacoes::emitir(std::string_view evento, const Json& payload) const {
    if (!emitir_)
        return;
    try {
        emitir_(evento, payload);
    } catch (...) {
        // A failure to emit is dropped; the check or the download goes on.
    }
}

void Atualizacoes::reiniciar() const {
    if (reiniciar_)
        reiniciar_();
}

std::expected<std::optional<InfoAtualizacao>, std::string> checar(const ConfigAtualizador& config) {
    auto atualizador = Atualizador::criar(config);
    if (!atualizador)
        return std::unexpected(atualizador.error());
    auto achado = atualizador->checar();
    if (!achado)
        return std::unexpected(achado.error());
    if (!*achado)
        return std::nullopt;
    auto& a = **achado;
    return InfoAtualizacao{a.versao, a.notas, a.data};
}

namespace {

void falha_checagem(std::string_view erro) {
    // One write, so the line is not interleaved with other threads' lines.
    auto linha = fmt::format("checagem de atualizacao falhou: {}\n", erro);
    std::fwrite(linha.data(), 1, linha.size(), stderr);
}

} // namespace

void checagem_inicial(std::shared_ptr<const Atualizacoes> atualizacoes) {
    bool iniciada = iniciar_tarefa([atualizacoes = std::move(atualizacoes)] {
        esperar(std::chrono::seconds(3));
        auto r = checar(atualizacoes->config());
        if (!r)
            return falha_checagem(r.error());
        if (*r)
            atualizacoes->emitir("atualizacao", (*r)->json());
    });
    if (!iniciada)
        falha_checagem("nao foi possivel iniciar a tarefa");
}

Resultado executar_verificar_atualizacao(const Atualizacoes& atualizacoes) {
    auto r = checar(atualizacoes.config());
    if (!r)
        return std::unexpected(r.error());
    if (!*r)
        return Json(nullptr);
    return (*r)->json();
}

Resultado executar_instalar_atualizacao(const Atualizacoes& atualizacoes) {
    auto atualizador = Atualizador::criar(atualizacoes.config());
    if (!atualizador)
        return std::unexpected(atualizador.error());
    auto achado = atualizador->checar();
    if (!achado)
        return std::unexpected(achado.error());
    if (!*achado)
        return std::unexpected("nao ha atualizacao disponivel");

    Progresso progresso; // one counter per call
    auto instalado = atualizador->baixar_e_instalar(
        **achado, [&](std::size_t tamanho, std::optional<std::uint64_t> total) {
            atualizacoes.emitir("atualizacao-progresso", Json(progresso.pedaco(tamanho, total)));
        });
    if (!instalado)
        return std::unexpected(instalado.error());
    atualizacoes.reiniciar();
    return Json(nullptr);
}

namespace {

// Runs `corpo` on the async runtime and answers `invocacao` with its result.
void em_tarefa(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao,
               Resultado (*corpo)(const Atualizacoes&)) {
    auto chamada = std::make_shared<Invocacao>(std::move(invocacao));
    bool iniciada = iniciar_tarefa([atualizacoes, chamada, corpo] {
        auto resultado = corpo(*atualizacoes);
        if (chamada->responder)
            chamada->responder(std::move(resultado));
    });
    if (!iniciada && chamada->responder)
        chamada->responder(std::unexpected(std::string("nao foi possivel iniciar a tarefa")));
}

} // namespace

void verificar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao) {
    em_tarefa(std::move(atualizacoes), std::move(invocacao), executar_verificar_atualizacao);
}

void instalar_atualizacao(std::shared_ptr<const Atualizacoes> atualizacoes, Invocacao invocacao) {
    em_tarefa(std::move(atualizacoes), std::move(invocacao), executar_instalar_atualizacao);
}

} // namespace vellamor
