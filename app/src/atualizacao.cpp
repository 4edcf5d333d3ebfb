#include "atualizacao.h"

#include "config.h"
#include "runtime.h"

#include <curl/curl.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A download bound as the errors write it.
std::string escrever_tamanho(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0)
        return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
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
// the server's certificate is checked against the configured authorities or the system's store;
// proxies come from the environment (http_proxy, https_proxy, no_proxy), as libcurl reads them
// by default. An announced length above `limite` ends the request before the body (the write
// callbacks cut off a longer body themselves); a slow connection or a stalled transfer ends it
// with the configured times.
std::expected<Curl, std::string> preparar_get(const std::string& url,
                                              const ConfigAtualizador& config, std::size_t limite,
                                              char* erro) {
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
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                               static_cast<long>(config.tempo_parado.count())) == CURLE_OK;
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

std::expected<std::string, std::string> baixar_manifesto(const std::string& url,
                                                         const ConfigAtualizador& config) {
    char erro[CURL_ERROR_SIZE] = {};
    auto curl = preparar_get(url, config, config.limite_manifesto, erro);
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

// The start of an ELF header: e_ident, then e_type and e_machine in the file's byte order.
constexpr std::size_t kInicioElf = EI_NIDENT + 4;

std::expected<std::array<std::uint8_t, kInicioElf>, std::string> cabecalho_proprio() {
    std::array<std::uint8_t, kInicioElf> cabecalho{};
    Descritor d;
    d.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (d.fd < 0)
        return std::unexpected(erro_sistema(errno));
    ssize_t n = ::pread(d.fd, cabecalho.data(), cabecalho.size(), 0);
    if (n != static_cast<ssize_t>(cabecalho.size()))
        return std::unexpected(n < 0 ? erro_sistema(errno) : std::string("too short"));
    return cabecalho;
}

// The verified bytes must be a program the running one could be replaced with: an ELF
// executable (or position-independent executable) of the running program's word size, byte
// order, ELF version and architecture. Anything else, once installed, could never start.
std::expected<void, std::string> programa_desta_maquina(std::span<const std::uint8_t> pacote) {
    auto proprio = cabecalho_proprio();
    if (!proprio)
        return std::unexpected(fmt::format(
            "Could not install the update: the running program's header cannot be read: {}",
            proprio.error()));
    const auto& p = *proprio;
    auto recusa = [](std::string_view porque) {
        return std::unexpected(
            fmt::format("The update package is not a program for this machine: {}", porque));
    };
    if (pacote.size() < kInicioElf || std::memcmp(pacote.data(), ELFMAG, SELFMAG) != 0)
        return recusa("it is not an ELF file");
    if (pacote[EI_CLASS] != p[EI_CLASS])
        return recusa("its word size is another");
    if (pacote[EI_DATA] != p[EI_DATA])
        return recusa("its byte order is another");
    if (pacote[EI_VERSION] != p[EI_VERSION])
        return recusa("its ELF version is another");
    if (pacote[EI_NIDENT + 2] != p[EI_NIDENT + 2] || pacote[EI_NIDENT + 3] != p[EI_NIDENT + 3])
        return recusa("it is built for another architecture");
    const bool lsb = pacote[EI_DATA] == ELFDATA2LSB;
    const unsigned tipo = lsb ? pacote[EI_NIDENT] | pacote[EI_NIDENT + 1] << 8
                              : pacote[EI_NIDENT] << 8 | pacote[EI_NIDENT + 1];
    if (tipo != ET_EXEC && tipo != ET_DYN)
        return recusa("it is not an executable");
    const std::size_t cabecalho =
        pacote[EI_CLASS] == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (pacote.size() < cabecalho)
        return recusa("its ELF header is incomplete");
    return {};
}

// Whether `nome` is one of our temporary files for `executavel`: "." + its name + ".novo-" and
// the six characters mkostemp puts in place of XXXXXX.
bool temporario_nosso(std::string_view nome, std::string_view executavel) {
    constexpr std::string_view kMeio = ".novo-";
    if (nome.size() != 1 + executavel.size() + kMeio.size() + 6 || !nome.starts_with('.'))
        return false;
    nome.remove_prefix(1);
    if (!nome.starts_with(executavel))
        return false;
    nome.remove_prefix(executavel.size());
    if (!nome.starts_with(kMeio))
        return false;
    nome.remove_prefix(kMeio.size());
    return std::all_of(nome.begin(), nome.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Removes what an install that was killed left in `pasta` (open as `dir_fd`, whose lock the
// caller holds, so no live install's file is among them): regular files of ours by name and
// owner. Anything that cannot be removed stays; the install goes on.
void remover_sobras(int dir_fd, std::string_view executavel) {
    int fd = ::dup(dir_fd);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    std::vector<std::string> sobras;
    while (auto* e = ::readdir(dir))
        if (temporario_nosso(e->d_name, executavel))
            sobras.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& nome : sobras) {
        struct stat st {};
        if (::fstatat(dir_fd, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(dir_fd, nome.c_str(), 0);
    }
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
    // One install at a time in this folder, across threads and processes: the lock goes with
    // the descriptor, also when the process is killed.
    Descritor dir;
    dir.fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) {
        int r;
        do
            r = ::flock(dir.fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        if (r == 0)
            remover_sobras(dir.fd, executavel.filename().string());
    }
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
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

std::string escapar_linha(std::string_view texto) {
    std::string saida;
    saida.reserve(texto.size());
    const auto* p = reinterpret_cast<const unsigned char*>(texto.data());
    const auto* fim = p + texto.size();
    while (p < fim) {
        unsigned c = *p;
        // The length of a well-formed UTF-8 sequence starting at p, and its code point.
        std::size_t n = 0;
        std::uint32_t ponto = 0;
        if (c < 0x80) {
            n = 1;
            ponto = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ponto = c & (0x7F >> n);
            if (static_cast<std::size_t>(fim - p) < n)
                n = 0;
            for (std::size_t i = 1; i < n; ++i) {
                if ((p[i] & 0xC0) != 0x80) {
                    n = 0;
                    break;
                }
                ponto = ponto << 6 | (p[i] & 0x3F);
            }
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
            if ((n == 3 && (ponto < 0x800 || (ponto >= 0xD800 && ponto <= 0xDFFF))) ||
                (n == 4 && (ponto < 0x10000 || ponto > 0x10FFFF)))
                n = 0;
        }
        if (n == 0) {
            saida += fmt::format("\\x{{{:02x}}}", c);
            ++p;
            continue;
        }
        if (ponto == '\n')
            saida += "\\n";
        else if (ponto == '\r')
            saida += "\\r";
        else if (ponto == '\t')
            saida += "\\t";
        else if (ponto < 0x20 || (ponto >= 0x7F && ponto <= 0x9F))
            saida += fmt::format("\\u{{{:x}}}", ponto);
        else
            saida.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return saida;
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
        auto corpo = baixar_manifesto(url, config_);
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
    auto curl = preparar_get(atualizacao.url, config_, config_.limite_pacote, erro);
    if (!curl)
        return std::unexpected(curl.error());
    Download d;
    d.curl = curl->get();
    d.pedaco = &pedaco;
    d.limite = config_.limite_pacote;
    curl_easy_setopt(curl->get(), CURLOPT_WRITEFUNCTION, receber_pedaco);
    curl_easy_setopt(curl->get(), CURLOPT_WRITEDATA, &d);
    CURLcode r = curl_easy_perform(curl->get());
    if (d.status_recusado != 0)
        return std::unexpected(
            fmt::format("Download request failed with status: {}", d.status_recusado));
    if (d.excedeu || r == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("The update package is larger than {}",
                                           escrever_tamanho(config_.limite_pacote)));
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
    auto programa = programa_desta_maquina(verificado);
    if (!programa)
        return std::unexpected(programa.error());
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
    // The text may carry the server's own words (a version, a date): they stay on this line.
    auto linha = fmt::format("checagem de atualizacao falhou: {}\n", escapar_linha(erro));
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
