// Updates against a real HTTPS server on the loopback (servidor_https.py beside this file), with
// a certificate from a test authority made here and key pairs made here with libsodium or the
// minisign command. Installs replace a copy of an executable in a temporary folder.
#include "atualizacao.h"
#include "config.h"
#include "testsupport.h"
#include "unprivileged.h"

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

// Exercises the updater end to end: checks, signature verification, downloads, replacement of the
// executable, and the commands and start-up check on worker threads. One server process, started
// on first use, serves a folder tree; each case owns a subfolder of it, a fresh key pair and a
// temporary program folder, so cases share nothing but the server and its request log. A test
// publishes a package and a manifest, builds the updater from the case's configuration, runs it,
// and then compares the program folder, the recorded events and restarts, and the requests logged
// by the server. Tables of rows drive most tests, and a row usually changes one thing in an
// otherwise good setup, so the expected error text tells which check refused it.
extern char** environ;

namespace {

using namespace vellamor;
namespace fs = std::filesystem;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------------
// Keys and signatures

std::string base64(std::string_view bytes) {
    // The encoded length counts a terminating NUL, which libsodium writes too, so the buffer needs
    // that extra byte: 3 input bytes give 4 characters and a length of 5. The variant is the
    // standard alphabet with padding.
    std::string saida(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
    sodium_bin2base64(saida.data(), saida.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    saida.resize(saida.size() - 1); // the terminating NUL
    return saida;
}

// The explicit length matters: keys, signatures and hashes may hold zero bytes, at which a plain
// C-string conversion would stop.
std::string bytes_de(const unsigned char* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// A key pair with its 8-byte key id, made anew for each object. Two objects therefore differ in
// both key and id, and tests can mix the id of one with the signature of the other.
struct ParChaves {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publica{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secreta{};

    ParChaves() {
        // Runs for each key pair made: sodium_init answers 0 the first time, 1 when the library is
        // already initialised and a negative number on failure, so anything from 0 up is good.
        EXPECT_EQ(sodium_init() >= 0, true);
        crypto_sign_keypair(publica.data(), secreta.data());
        // The id is random and not derived from the key. It only tells a verifier which key to
        // expect and proves nothing by itself.
        randombytes_buf(id.data(), id.size());
    }

    // The Base64 of the public-key file, as the configuration holds it.
    std::string arquivo_publico() const {
        // The line encodes 2 bytes of tag, 8 of id and 32 of key: 42 bytes, or 56 Base64
        // characters. The whole two-line file is then encoded once more.
        std::string linha = base64("Ed" + bytes_de(id.data(), id.size()) +
                                   bytes_de(publica.data(), publica.size()));
        return base64("untrusted comment: minisign public key\n" + linha + "\n");
    }
};

// What to vary in a signature. The defaults give a genuine prehashed one; a test overrides a
// single field by name to spoil just that part.
struct OpcoesAssinatura {
    std::string algoritmo = "ED";
    const ParChaves* id_de = nullptr; // write this key's id instead of the signer's
    std::string comentario = "timestamp:1748770200\tfile:vellamor";
    std::optional<std::string> comentario_escrito; // written in place of the signed comment
};

// The Base64 of a minisign signature file of `dados` made with `chaves`.
std::string assinar(const ParChaves& chaves, std::string_view dados, OpcoesAssinatura o = {}) {
    std::string mensagem(dados);
    // With "ED" the signature covers the 64-byte BLAKE2b hash of the data. With any other tag it
    // covers the data itself, which is the legacy "Ed" form and also what the invented tags of the
    // tests get.
    if (o.algoritmo == "ED") {
        unsigned char resumo[crypto_generichash_BYTES_MAX];
        crypto_generichash(resumo, sizeof resumo,
                           reinterpret_cast<const unsigned char*>(dados.data()), dados.size(),
                           nullptr, 0);
        mensagem = bytes_de(resumo, sizeof resumo);
    }
    unsigned char assinatura[crypto_sign_BYTES];
    crypto_sign_detached(assinatura, nullptr,
                         reinterpret_cast<const unsigned char*>(mensagem.data()), mensagem.size(),
                         chaves.secreta.data());
    // The second signature covers the first one followed by the comment. The algorithm tag and the
    // key id are outside both signatures, which is why they can be changed below without either
    // signature failing to match.
    std::string global_msg = bytes_de(assinatura, sizeof assinatura) + o.comentario;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), chaves.secreta.data());
    // Writing another key's id leaves the signatures alone, so a verifier that looked only at the
    // id would accept the file and one that checks the signature does not.
    const auto& id = o.id_de ? o.id_de->id : chaves.id;
    // Four lines: a free comment, the Base64 of tag, id and signature (2 + 8 + 64 = 74 bytes), the
    // signed comment, and the Base64 of the second signature. When `comentario_escrito` is set,
    // the text written differs from the text signed above.
    std::string arquivo = "untrusted comment: signature from minisign secret key\n" +
                          base64(o.algoritmo + bytes_de(id.data(), id.size()) +
                                 bytes_de(assinatura, sizeof assinatura)) +
                          "\ntrusted comment: " + o.comentario_escrito.value_or(o.comentario) +
                          "\n" + base64(bytes_de(global, sizeof global)) + "\n";
    return base64(arquivo);
}

// A view, not a copy: the string behind `s` has to outlive the call that reads the span.
std::span<const std::uint8_t> como_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reverse of base64(). Decoded data is never longer than its text, so a buffer of the text's
// size is enough, and `n` then cuts it to the real length. Invalid input marks the test as failed
// but does not stop it.
std::string de_base64(std::string_view texto) {
    std::string saida(texto.size(), '\0');
    std::size_t n = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(saida.data()), saida.size(),
                                texto.data(), texto.size(), nullptr, &n, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    saida.resize(n);
    return saida;
}

// The same signature file with another two-byte algorithm tag: the tag is covered by neither
// signature, so anyone can rewrite it.
std::string trocar_algoritmo(std::string_view assinatura, std::string_view algoritmo) {
    std::string arquivo = de_base64(assinatura);
    // The second line of the file holds the tag, the id and the main signature; `inicio` is just
    // after the first line feed and `fim` is at the second.
    auto inicio = arquivo.find('\n') + 1;
    auto fim = arquivo.find('\n', inicio);
    std::string principal = de_base64(arquivo.substr(inicio, fim - inicio));
    // Tags are two bytes long, so the id and the signature behind them keep their places.
    principal.replace(0, 2, algoritmo);
    // The tail from `fim` starts with its line feed and is kept as it was, so the signed comment
    // and its signature still match the main signature.
    return base64(arquivo.substr(0, inicio) + base64(principal) + arquivo.substr(fim));
}

// The same unkeyed 64-byte hash that assinar() signs for "ED". Serving this value as the data
// gives bytes that a prehashed signature covers directly.
std::string blake2b(std::string_view dados) {
    unsigned char resumo[crypto_generichash_BYTES_MAX];
    crypto_generichash(resumo, sizeof resumo, reinterpret_cast<const unsigned char*>(dados.data()),
                       dados.size(), nullptr, 0);
    return bytes_de(resumo, sizeof resumo);
}

// ---------------------------------------------------------------------------------------------
// The HTTPS server, one per test process

struct Servidor {
    // Declared before `raiz` and `ca`, whose initialisers use it: members are initialised in the
    // order of declaration. It is also destroyed after the destructor's body, so the server has
    // ended before its files are deleted.
    TempDir pasta;
    fs::path raiz = pasta / "raiz";
    fs::path ca = pasta / "ca.pem";
    pid_t pid = -1;
    int porta = 0;

    // The work sits in a separate void function because the ASSERT macros return from the function
    // they are in, which a constructor does not allow.
    Servidor() { iniciar(); }

    void iniciar() {
        fs::create_directories(raiz);
        auto openssl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            auto r = testsupport::run_command(args);
            ASSERT_EQ(r.exit_code, 0) << r.err;
        };
        const auto p = [&](const char* nome) { return (pasta / nome).string(); };
        // A self-signed authority on a P-256 key. `-nodes` leaves the key without a passphrase, so
        // openssl never stops to ask for one, here and for the server's key.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
                 "/CN=Vellamor Test CA"});
        // The server's key and its signing request; the authority signs the request two steps
        // below, so these calls must stay in this order.
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=127.0.0.1"});
        // The clients connect by IP address, and certificate checks look for that in the subject
        // alternative name. The extension reaches the certificate through `-extfile` when the
        // request is signed.
        testsupport::write_file(pasta / "ext", "subjectAltName=IP:127.0.0.1\n");
        openssl({"x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext")});

        // The pipe carries the server's standard output back here. It is how the port number gets
        // from the child to the test.
        int tubo[2];
        ASSERT_EQ(pipe(tubo), 0);
        posix_spawn_file_actions_t acoes;
        posix_spawn_file_actions_init(&acoes);
        // In the child, the write end becomes standard output and the read end is closed; the
        // parent's own descriptors are unaffected by these actions.
        posix_spawn_file_actions_adddup2(&acoes, tubo[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&acoes, tubo[0]);
        std::string script = (fs::path(__FILE__).parent_path() / "servidor_https.py").string();
        std::vector<std::string> args = {"python3", script,       "--root", raiz.string(),
                                         "--cert",  p("srv.pem"), "--key",  p("srv.key")};
        // The pointers lead into the strings of `args`, so that vector must not change or go away
        // before the spawn. The list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp answers an error number rather than -1, so 0 is the only success. It also
        // fills in `pid`, which the destructor relies on.
        ASSERT_EQ(posix_spawnp(&pid, "python3", &acoes, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&acoes);
        // The parent has to let go of its write end. While it is held, the read loop below would
        // never see the end of the pipe if the server died before printing its line.
        close(tubo[1]);
        std::string linha;
        char c;
        // Blocks until the first line is complete or the pipe ends, which also makes the test wait
        // until the server has announced its port.
        while (read(tubo[0], &c, 1) == 1 && c != '\n')
            linha += c;
        close(tubo[0]);
        // atoi gives 0 for an empty or non-numeric line, so the check below catches a server that
        // failed to start as well as one that printed something else.
        porta = std::atoi(linha.c_str());
        ASSERT_GT(porta, 0) << "the test server did not start";
    }

    ~Servidor() {
        // `pid` stays -1 when nothing was spawned, and kill(-1) would signal every process the
        // user may signal. The wait after it reaps the child.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // `caminho` is relative to the server's root and comes without a leading slash, since the
    // format adds one. The port is valid only once iniciar() has run.
    std::string url(std::string_view caminho) const {
        return fmt::format("https://127.0.0.1:{}/{}", porta, caminho);
    }
};

// A function-local static: the certificates and the process are made at the first call, reused by
// every later case, and ended when the test process exits normally.
Servidor& servidor() {
    static Servidor s;
    return s;
}

// ---------------------------------------------------------------------------------------------
// One case: its folder on the server, its keys, its executable and what it observed

struct Evento {
    // One call of the emitter as the case saw it: the event's name and a copy of its payload.
    std::string nome;
    Json payload;
};

// The fixture of one test or of one table row. It lays out the files, hands out configurations
// that point at them, and records what the updater emits. `nome` must be unique within the
// process, because it is both the server folder and the key for finding the case's requests in the
// shared log.
class Caso {
public:
    explicit Caso(std::string nome) : nome_(std::move(nome)) {
        pasta_servidor_ = servidor().raiz / nome_;
        fs::create_directories(pasta_servidor_ / "updates");
        fs::create_directories(pasta_programa());
        // The installed program starts as a copy of `true`, while packages are built from `echo`.
        // The two differ, so a comparison of contents tells an untouched executable from a
        // replaced one.
        testsupport::write_file(executavel(), testsupport::read_file("/usr/bin/true"));
        // The install tests expect this mode on the replaced file too.
        fs::permissions(executavel(), fs::perms(0755));
        // A neighbour of the executable, used to see that an install touches nothing else in the
        // folder.
        testsupport::write_file(pasta_programa() / "outro.txt", "fica como esta");
    }
    // The update commands run on detached tasks that answer before they let go of their
    // transfer: a case ends once every task has ended, so that the test process never ends
    // beside one still releasing its connection (which the leak check would report).
    ~Caso() {
        // The wait is bounded at 30 seconds, so a task that never ends delays the case but cannot
        // hang the run.
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tarefas_vivas() && std::chrono::steady_clock::now() < fim)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Caso(const Caso&) = delete;
    Caso& operator=(const Caso&) = delete;

    // Looks for worker threads by name through the kernel's list of this process's threads. It
    // sees the tasks of the whole process, not only this case's. Thread names hold at most 15
    // characters, and this one is exactly 15 long, so it is compared whole. A thread that ends
    // between the listing and the read gives no text and counts as gone.
    static bool tarefas_vivas() {
        for (const auto& fio : fs::directory_iterator("/proc/self/task")) {
            std::ifstream nome(fio.path() / "comm");
            std::string texto;
            if (std::getline(nome, texto) && texto == "vellamor-tarefa")
                return true;
        }
        return false;
    }

    const ParChaves& chaves() const { return chaves_; }
    fs::path pasta_programa() const { return programa_ / "bin"; }
    fs::path executavel() const { return pasta_programa() / "vellamor"; }

    // A path on the server below this case's folder, and the same as an https URL.
    std::string caminho(std::string_view relativo) const {
        return nome_ + "/" + std::string(relativo);
    }
    std::string url(std::string_view relativo) const { return servidor().url(caminho(relativo)); }

    // Writes a file below the case's own folder on the server. Tests call it again with the same
    // name to replace what is served.
    void publicar(std::string_view caminho, std::string_view bytes) const {
        testsupport::write_file(pasta_servidor_ / caminho, bytes);
    }
    void publicar_manifesto(const Json& manifesto) const {
        publicar("updates/latest.json", manifesto.dump());
    }

    // The package's requests seen by the server, from this case's folder.
    std::vector<std::string> pedidos() const {
        // Works on the log shared by all cases, so it has to pick out this case's lines.
        std::vector<std::string> saida;
        // Until the server has written its log there is no file, and that counts as no requests.
        std::string log = fs::exists(servidor().raiz / "pedidos.log")
                              ? testsupport::read_file(servidor().raiz / "pedidos.log")
                              : "";
        std::string_view resto = log;
        while (!resto.empty()) {
            auto fim = resto.find('\n');
            auto linha = resto.substr(0, fim);
            // The slashes on both sides keep rows apart: "-1/" does not match inside "-12/". Paths
            // that carry a mode such as "redirecionar/" in front still hold the case's folder and
            // are found. Manifest requests are left out, so an empty result means that no package
            // was asked for.
            if (linha.find("/" + nome_ + "/") != std::string_view::npos &&
                linha.find("latest.json") == std::string_view::npos)
                saida.emplace_back(linha);
            // A last line without its line feed is still examined above, and then ends the loop.
            if (fim == std::string_view::npos)
                break;
            resto.remove_prefix(fim + 1);
        }
        return saida;
    }

    // A working configuration: this case's manifest and public key, its executable, and the test
    // authority as the certificate file. The default version 2.0.0 is older than the 2.1.0 most
    // tests publish, so an update is found unless a test changes something.
    ConfigAtualizador config(std::string versao_atual = "2.0.0") const {
        ConfigAtualizador c;
        c.endpoints = {url("updates/latest.json")};
        c.chave_publica = chaves_.arquivo_publico();
        c.versao_atual = std::move(versao_atual);
        c.executavel = executavel();
        c.arquivo_ca = servidor().ca;
        return c;
    }

    // Builds the updater with callbacks that record instead of acting. They hold `observado_`
    // through their own shared pointer and not through `this`, since a late call may come when the
    // case is already destroyed. Updaters made from one case all record into the same place.
    std::shared_ptr<Atualizacoes> atualizacoes(ConfigAtualizador c) {
        return std::make_shared<Atualizacoes>(
            std::move(c),
            [o = observado_](std::string_view nome, const Json& payload) {
                // The callbacks may run on worker threads while the test reads, so every access to
                // the record takes this lock.
                std::lock_guard trava(o->mutex);
                o->eventos.push_back({std::string(nome), payload});
            },
            [o = observado_] {
                std::lock_guard trava(o->mutex);
                ++o->reinicios;
            });
    }
    std::shared_ptr<Atualizacoes> atualizacoes() { return atualizacoes(config()); }

    // Returns a copy taken under the lock, so the caller can walk it while workers keep adding
    // events.
    std::vector<Evento> eventos() const {
        std::lock_guard trava(observado_->mutex);
        return observado_->eventos;
    }
    // The progress values in order of arrival. It also requires every recorded event to be a
    // progress event, so it suits only tests where nothing else is emitted.
    std::vector<std::uint32_t> progresso() const {
        std::vector<std::uint32_t> saida;
        for (const auto& e : eventos()) {
            EXPECT_EQ(e.nome, "atualizacao-progresso");
            saida.push_back(e.payload.get<std::uint32_t>());
        }
        return saida;
    }
    int reinicios() const {
        std::lock_guard trava(observado_->mutex);
        return observado_->reinicios;
    }

    // The program's folder holds exactly what it held before: the untouched executable and the
    // other file, no temporary file.
    void esperar_nada_instalado() const {
        EXPECT_EQ(testsupport::read_file(executavel()), testsupport::read_file("/usr/bin/true"));
        // The full set of names is compared, so a temporary file left by an aborted install shows
        // up even when the executable itself is intact.
        std::set<std::string> nomes;
        for (const auto& e : fs::directory_iterator(pasta_programa()))
            nomes.insert(e.path().filename().string());
        EXPECT_EQ(nomes, (std::set<std::string>{"outro.txt", "vellamor"}));
        EXPECT_EQ(reinicios(), 0);
    }

private:
    std::string nome_;
    fs::path pasta_servidor_;
    // Holds the "bin" folder with the program. That folder sits one level down so that tests can
    // change its permissions without touching the temporary folder itself.
    TempDir programa_;
    // The key whose public half goes into config(); a package has to be signed with it to be
    // accepted.
    ParChaves chaves_;
    // Shared with the emitter and the restart, which a worker may still call after the case.
    struct Observado {
        std::mutex mutex;
        std::vector<Evento> eventos;
        int reinicios = 0;
    };
    // Made once and never replaced, so the callbacks and the case always look at the same record.
    std::shared_ptr<Observado> observado_ = std::make_shared<Observado>();
};

// Suite and test name joined by a dash, for example "Checar-ManifestForms". It needs a running
// test, since there is no current test information outside one.
std::string nome_do_teste() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string nome = std::string(info->test_suite_name()) + "-" + info->name();
    // Names of parameterised tests contain slashes, which would turn the single folder of a case
    // into nested ones.
    std::replace(nome.begin(), nome.end(), '/', '-');
    return nome;
}

// A complete manifest whose platforms map has one entry, for the platform this build looks up. The
// strings are taken as given, so tests pass unusable versions, addresses and signatures through it
// too.
Json manifesto(std::string versao, std::string url, std::string assinatura) {
    return Json{{"version", versao},
                {"notes", "Correcoes"},
                {"pub_date", "2025-06-01T09:30:00Z"},
                {"platforms",
                 {{ConfigAtualizador::kPlataforma, {{"signature", assinatura}, {"url", url}}}}}};
}

// The package that nearly every test serves: a real program of this machine, read once at
// start-up. Being `echo`, it can be run after an install to show that the new file works. The
// header tests patch copies of it.
const std::string kPacote = testsupport::read_file("/usr/bin/echo");

// ---------------------------------------------------------------------------------------------
// Data written for the page

TEST(InfoAtualizacao, JsonKeepsAllThreeKeysInOrder) {
    // The dumped text is compared rather than the object, because only the text shows the order of
    // the keys and that absent values are written as null.
    EXPECT_EQ(InfoAtualizacao{"2.1.0"}.json().dump(),
              R"({"versao":"2.1.0","notas":null,"data":null})");
    InfoAtualizacao completa{"2.1.0", "Notas", "2025-06-01 9:30:00.0 +00:00:00"};
    EXPECT_EQ(completa.json().dump(),
              R"({"versao":"2.1.0","notas":"Notas","data":"2025-06-01 9:30:00.0 +00:00:00"})");
}

// Pins the written form: the hour without a leading zero (09 becomes 9, 00 becomes 0), a fraction
// without trailing zeros but with at least one digit (.250 becomes .25, .000 becomes .0), at most
// nine fraction digits, and the offset with seconds. The local time and its offset are kept, not
// converted to UTC.
TEST(EscreverData, Rfc3339DateTimes) {
    struct {
        const char* entrada;
        const char* saida;
    } casos[] = {
        {"2025-06-01T09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
        {"2025-06-01t09:30:00z", "2025-06-01 9:30:00.0 +00:00:00"},
        {"2025-06-01T00:05:09+00:00", "2025-06-01 0:05:09.0 +00:00:00"},
        {"2025-06-01T00:05:09-00:00", "2025-06-01 0:05:09.0 +00:00:00"},
        {"2025-12-31T23:59:59.5-03:00", "2025-12-31 23:59:59.5 -03:00:00"},
        {"2024-02-29T11:30:00.250+05:45", "2024-02-29 11:30:00.25 +05:45:00"},
        {"2025-06-01T09:30:00.000Z", "2025-06-01 9:30:00.0 +00:00:00"},
        {"2025-06-01T09:30:00.123456789Z", "2025-06-01 9:30:00.123456789 +00:00:00"},
        {"2025-06-01T09:30:00.1234567891Z", "2025-06-01 9:30:00.123456789 +00:00:00"},
        {"0001-01-01T10:00:00+23:59", "0001-01-01 10:00:00.0 +23:59:00"},
    };
    for (const auto& c : casos) {
        auto r = escrever_data(c.entrada);
        ASSERT_TRUE(r) << c.entrada << ": " << r.error();
        EXPECT_EQ(*r, c.saida) << c.entrada;
    }
    // Each text breaks one rule: a part left out, a wrong separator, a value out of range, or
    // extra characters at the end. 1900 is no leap year, being divisible by 100 but not by 400,
    // while the 29 February 2024 above is valid. A leap second (60) is refused.
    for (const char* invalida :
         {"", "2025-06-01", "2025-06-01T09:30:00", "2025-06-01 09:30:00Z", "2025-6-01T09:30:00Z",
          "2025-13-01T09:30:00Z", "2025-02-29T09:30:00Z", "1900-02-29T00:00:00Z",
          "2025-06-31T09:30:00Z", "2025-06-01T24:00:00Z", "2025-06-01T09:60:00Z",
          "2025-06-01T09:30:60Z", "2025-06-01T09:30:00.Z", "2025-06-01T09:30:00+0200",
          "2025-06-01T09:30:00+24:00", "2025-06-01T09:30:00Z ", "2025-06-01T09:30:00UTC"}) {
        EXPECT_FALSE(escrever_data(invalida)) << invalida;
    }
}

TEST(EscaparLinha, ControlsAndBrokenBytesAreWrittenOut) {
    struct {
        std::string entrada;
        const char* saida;
    } casos[] = {
        {"2.1.0", "2.1.0"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0fim", 7), "nul\\u{0}fim"},
        {"\x1b[31mvermelho\x7f", "\\u{1b}[31mvermelho\\u{7f}"},
        {"csi \u009b, nel \u0085", "csi \\u{9b}, nel \\u{85}"},
        {"versão 2 ♪ 🎵", "versão 2 ♪ 🎵"},
        {"\xff\xc3", "\\x{ff}\\x{c3}"}, // not UTF-8; a sequence cut short
        {"\xc0\xaf \xed\xa0\x80", "\\x{c0}\\x{af} \\x{ed}\\x{a0}\\x{80}"}, // overlong; surrogate
    };
    for (const auto& c : casos)
        EXPECT_EQ(escapar_linha(c.entrada), c.saida) << c.entrada;
}

// The percentage is the running sum of the chunk sizes against the announced total, rounded down:
// 100 of 400 gives 25, then 199 of 400 is 49.75 and gives 49, and 400 of 400 gives 100. Without a
// total, or with a total of zero, it stays 0.
TEST(Progresso, PercentOfTheAnnouncedTotal) {
    using Total = std::optional<std::uint64_t>;
    struct Passo {
        std::size_t tamanho;
        Total total;
        std::uint32_t esperado;
    };
    // The largest count that can still be multiplied by 100 in 64 bits. One byte more makes the
    // product wrap around to 84, and 84 divided by this huge total gives the 0 expected in the
    // last row.
    const std::uint64_t grande = std::numeric_limits<std::uint64_t>::max() / 100;
    struct {
        const char* nome;
        std::vector<Passo> passos;
    } casos[] = {
        {"known total", {{100, 400, 25}, {99, 400, 49}, {201, 400, 100}}},
        {"empty chunk repeats the value", {{100, 400, 25}, {0, 400, 25}, {300, 400, 100}}},
        {"unknown total", {{100, std::nullopt, 0}, {1000, std::nullopt, 0}}},
        {"total of zero", {{0, 0, 0}, {10, 0, 0}}},
        {"counter x 100 past 64 bits", {{grande, grande, 100}, {1, grande, 0}}},
    };
    for (const auto& c : casos) {
        // A new counter for each case, since the object adds up the chunks; the steps within one
        // case build on each other.
        Progresso p;
        for (std::size_t i = 0; i < c.passos.size(); ++i) {
            const auto& s = c.passos[i];
            EXPECT_EQ(p.pedaco(s.tamanho, s.total), s.esperado) << c.nome << ", step " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Signatures

TEST(Assinatura, OwnPrehashedSignature) {
    ParChaves k;
    // The baseline for the refusals below: assinar() with its defaults gives a signature the
    // verifier accepts, so a refused row fails because of what that row changes.
    auto r = verificar_assinatura(como_bytes(kPacote), assinar(k, kPacote), k.arquivo_publico());
    EXPECT_TRUE(r) << r.error();
}

// Checks the verifier against files written by the real minisign command, so that assinar() and
// the verifier cannot agree on a format that only the two of them share.
TEST(Assinatura, SignaturesOfTheMinisignCommand) {
    TempDir d;
    auto pub = d / "chave.pub", sec = d / "chave.key", dados = d / "pacote";
    testsupport::write_file(dados, kPacote);
    // `-W` makes a key without a password; otherwise this command and the signing below would wait
    // for input.
    auto g =
        testsupport::run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
    ASSERT_EQ(g.exit_code, 0) << g.err;
    // Encodes the whole key file, comment line included, which is the form arquivo_publico() gives
    // as well.
    std::string chave = base64(testsupport::read_file(pub));
    // Prehashed (the default, "ED") is accepted; legacy ("Ed", -l) is refused.
    for (bool legado : {false, true}) {
        auto sig = d / (legado ? "legado.minisig" : "pacote.minisig");
        std::vector<std::string> args = {
            "minisign",     "-S", "-s",         sec.string(), "-m",
            dados.string(), "-x", sig.string(), "-t",         "vellamor 2.1.0"};
        if (legado)
            args.push_back("-l");
        auto s = testsupport::run_command(args);
        ASSERT_EQ(s.exit_code, 0) << s.err;
        std::string assinatura = base64(testsupport::read_file(sig));
        auto r = verificar_assinatura(como_bytes(kPacote), assinatura, chave);
        // The legacy signature is genuine and made with the right key. It is refused for its
        // algorithm alone, and the error has to say so.
        if (legado) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find("legacy"), std::string::npos) << r.error();
            continue;
        }
        EXPECT_TRUE(r) << r.error();
        std::string alterado = kPacote;
        // Flipping one bit keeps the length, so only the hash can tell the two packages apart.
        alterado[alterado.size() / 2] ^= 1;
        EXPECT_FALSE(verificar_assinatura(como_bytes(alterado), assinatura, chave));
    }
}

// The searched fragments differ from one kind of refusal to the next, so a row fails if a
// different check happens to refuse it first.
TEST(Assinatura, RefusedSignatures) {
    ParChaves k, outra;
    std::string alterado = kPacote;
    // Changes one bit of one byte; the signature in that row is still the one of the untouched
    // package.
    alterado[100] ^= 0x20;
    // In the re-tagged row the data is the hash itself. A prehashed signature is a plain signature
    // over that hash, so read as legacy it would match those 64 bytes; the tag has to be refused
    // before any matching. In the row with the wrong key under the trusted id, the id check passes
    // and only the signature itself shows the difference.
    struct {
        const char* nome;
        std::string dados;
        std::string assinatura;
        const char* erro;
    } casos[] = {
        {"changed byte, prehashed", alterado, assinar(k, kPacote), "does not match"},
        {"legacy signature of the data itself", kPacote, assinar(k, kPacote, {.algoritmo = "Ed"}),
         "legacy"},
        {"prehashed signature re-tagged legacy, over the hash", blake2b(kPacote),
         trocar_algoritmo(assinar(k, kPacote), "Ed"), "legacy"},
        {"wrong key id", kPacote, assinar(outra, kPacote), "not with the trusted key"},
        {"wrong key under the trusted id", kPacote, assinar(outra, kPacote, {.id_de = &k}),
         "does not match"},
        {"changed trusted comment", kPacote,
         assinar(k, kPacote, {.comentario_escrito = "timestamp:1748770200\tfile:outro"}),
         "trusted comment"},
        {"unknown algorithm", kPacote, assinar(k, kPacote, {.algoritmo = "EX"}),
         "unsupported algorithm"},
        {"no signature", kPacote, "", "no signature"},
        {"not Base64", kPacote, "nao e base64!", "not valid Base64"},
        {"truncated file", kPacote, base64("untrusted comment: x\nRUQ=\n"),
         "not a minisign signature"},
    };
    for (const auto& c : casos) {
        auto r = verificar_assinatura(como_bytes(c.dados), c.assinatura, k.arquivo_publico());
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.erro), std::string::npos) << c.nome << ": " << r.error();
    }
}

// Runs on the configuration built into the program and not on a test one, so it notices when the
// embedded key, endpoint or version no longer fits the updater.
TEST(Assinatura, BuiltInPublicKeyIsReadable) {
    auto contexto = montar_contexto(arquivos_embutidos());
    ASSERT_TRUE(contexto) << contexto.error();
    auto config = config_atualizador(*contexto);
    ASSERT_TRUE(config) << config.error();
    // The version is written out here, so this line changes together with the embedded version.
    EXPECT_EQ(config->versao_atual, "2.0.0");
    ASSERT_EQ(config->endpoints.size(), 1u);
    EXPECT_TRUE(config->endpoints[0].starts_with("https://"));
    EXPECT_TRUE(config->endpoints[0].ends_with("/updates/latest.json"));
    EXPECT_TRUE(Atualizador::criar(*config));
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(Checar, VersionsComparedAsNumbers) {
    // One case serves the whole table; each row replaces the manifest before it checks.
    Caso caso(nome_do_teste());
    // The rows include pairs that a comparison as text would order wrongly: "2.10.0" sorts before
    // "2.9.0" as text, but 10 is greater than 9 as a number.
    struct {
        const char* atual;
        const char* publicada;
        bool disponivel;
    } casos[] = {
        {"2.0.0", "2.0.1", true},  {"2.0.0", "2.1.0", true},   {"2.0.0", "3.0.0", true},
        {"2.0.0", "2.0.0", false}, {"2.0.0", "1.9.9", false},  {"2.0.0", "1.99.99", false},
        {"2.9.0", "2.10.0", true}, {"2.10.0", "2.9.9", false}, {"2.0.9", "2.0.10", true},
    };
    for (const auto& c : casos) {
        // The signature is only "x" and nothing is published under "pacote": a check reports the
        // version without looking at either.
        caso.publicar_manifesto(manifesto(c.publicada, caso.url("pacote"), "x"));
        auto r = executar_verificar_atualizacao(*caso.atualizacoes(caso.config(c.atual)));
        ASSERT_TRUE(r) << r.error();
        // An update is answered as an object and its absence as null, so "nothing new" is a
        // success and not an error.
        if (c.disponivel)
            EXPECT_EQ(*r, (Json{{"versao", c.publicada},
                                {"notas", "Correcoes"},
                                {"data", "2025-06-01 9:30:00.0 +00:00:00"}}))
                << c.atual << " -> " << c.publicada;
        else
            EXPECT_TRUE(r->is_null()) << c.atual << " -> " << c.publicada << ": " << r->dump();
    }
    EXPECT_TRUE(caso.pedidos().empty()) << "a check downloads no package";
}

TEST(Checar, ManifestForms) {
    Caso caso(nome_do_teste());
    // Wraps an entry under this build's platform name. It returns the map itself, ready to be the
    // value of "platforms".
    auto plataformas = [](Json entrada) {
        return Json{{ConfigAtualizador::kPlataforma, std::move(entrada)}};
    };
    Json entrada = {{"url", caso.url("pacote")}, {"signature", "x"}};
    // A row with an error text expects a refusal. A row without one expects an update whose text
    // is `json`, which defaults to the form with null notes and date.
    struct {
        const char* nome;
        Json manifesto;
        std::optional<std::string> erro; // nullopt: an update is found
        std::string json = R"({"versao":"2.1.0","notas":null,"data":null})";
    } casos[] = {
        {"platforms map without notes or date",
         {{"version", "2.1.0"}, {"platforms", plataformas(entrada)}},
         std::nullopt},
        {"null notes and date",
         {{"version", "2.1.0"},
          {"notes", nullptr},
          {"pub_date", nullptr},
          {"platforms", plataformas(entrada)}},
         std::nullopt},
        {"one entry at the top level",
         {{"version", "2.1.0"},
          {"notes", "N"},
          {"pub_date", "2025-06-01T11:30:00+02:00"},
          {"url", caso.url("pacote")},
          {"signature", "x"}},
         std::nullopt,
         R"({"versao":"2.1.0","notas":"N","data":"2025-06-01 11:30:00.0 +02:00:00"})"},
        {"no entry for this platform",
         {{"version", "2.1.0"}, {"platforms", {{"windows-x86_64", entrada}}}},
         "no package for the platform"},
        {"no url", {{"version", "2.1.0"}, {"signature", "x"}}, "no package \"url\""},
        {"no version", {{"platforms", plataformas(entrada)}}, "no \"version\""},
        {"version with a suffix",
         {{"version", "2.1.0-beta"}, {"platforms", plataformas(entrada)}},
         "not a version"},
        {"notes not a text",
         {{"version", "2.1.0"}, {"notes", 3}, {"platforms", plataformas(entrada)}},
         "\"notes\" is not a text"},
        {"invalid date",
         {{"version", "2.1.0"}, {"pub_date", "1 June 2025"}, {"platforms", plataformas(entrada)}},
         "\"pub_date\" is invalid"},
        {"not an object", Json::array({1, 2}), "not a JSON object"},
    };
    for (const auto& c : casos) {
        caso.publicar_manifesto(c.manifesto);
        auto r = checar(caso.config());
        if (!c.erro) {
            ASSERT_TRUE(r) << c.nome << ": " << r.error();
            ASSERT_TRUE(*r) << c.nome;
            // Texts are compared, so the order of the keys and the nulls count as well.
            EXPECT_EQ((*r)->json().dump(), c.json) << c.nome;
        } else {
            ASSERT_FALSE(r) << c.nome;
            EXPECT_NE(r.error().find(*c.erro), std::string::npos) << c.nome << ": " << r.error();
        }
    }
    // Published as raw text, because publicar_manifesto() dumps a Json value and can only produce
    // valid JSON.
    caso.publicar("updates/latest.json", "{ nao e json");
    EXPECT_FALSE(checar(caso.config()));
}

TEST(Checar, TransportFailures) {
    Caso caso(nome_do_teste());
    caso.publicar_manifesto(manifesto("2.1.0", caso.url("pacote"), "x"));
    // Shows that the unchanged setup works, so that each failure below comes from the row's
    // change.
    ASSERT_TRUE(checar(caso.config()));

    // Each row edits a good configuration. The expected texts separate an answer with a bad
    // status, which names the status, from a request that got no usable answer, and from a
    // configuration refused for what it contains.
    struct {
        const char* nome;
        std::function<void(ConfigAtualizador&)> mudar;
        const char* erro;
    } casos[] = {
        {"server error",
         [&](ConfigAtualizador& c) { c.endpoints = {servidor().url("status/500/latest.json")}; },
         "Manifest request failed with status: 500"},
        {"no manifest",
         [&](ConfigAtualizador& c) { c.endpoints = {caso.url("nada/updates/latest.json")}; },
         "Manifest request failed with status: 404"},
        {"untrusted certificate", [](ConfigAtualizador& c) { c.arquivo_ca.clear(); },
         "Could not fetch the release manifest"},
        {"redirect to plain http",
         [&](ConfigAtualizador& c) {
             // The manifest would be found behind the redirect; it is the step from https to plain
             // http that has to fail the request.
             c.endpoints = {
                 servidor().url("redirecionarhttp/" + nome_do_teste() + "/updates/latest.json")};
         },
         "Could not fetch the release manifest"},
        {"nothing listening",
         [](ConfigAtualizador& c) { c.endpoints = {"https://127.0.0.1:1/updates/latest.json"}; },
         "Could not fetch the release manifest"},
        {"plain http endpoint",
         [&](ConfigAtualizador& c) {
             c.endpoints = {"http://127.0.0.1:" + std::to_string(servidor().porta) +
                            "/updates/latest.json"};
         },
         "not https"},
        {"no endpoint", [](ConfigAtualizador& c) { c.endpoints.clear(); }, "No update endpoint"},
        {"unreadable public key", [](ConfigAtualizador& c) { c.chave_publica = "abc"; },
         "public key"},
    };
    for (const auto& c : casos) {
        // A new configuration for each row, so that changes do not add up.
        auto config = caso.config();
        c.mudar(config);
        auto r = checar(config);
        ASSERT_FALSE(r) << c.nome;
        EXPECT_NE(r.error().find(c.erro), std::string::npos) << c.nome << ": " << r.error();
        // The command answers the same text.
        auto comando = executar_verificar_atualizacao(*caso.atualizacoes(config));
        ASSERT_FALSE(comando) << c.nome;
        EXPECT_EQ(comando.error(), r.error());
    }

    // A redirect that stays on https is followed.
    auto config = caso.config();
    // The counterpart of the plain http row above: the same kind of path, but the redirect stays
    // on https.
    config.endpoints = {servidor().url("redirecionar/" + nome_do_teste() + "/updates/latest.json")};
    auto r = checar(config);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
}

// ---------------------------------------------------------------------------------------------
// Installs

TEST(Instalar, VerifiedPackageReplacesTheExecutable) {
    // Three ways to deliver the same package. Only the address in the manifest differs; the
    // signature and the expected result are the same.
    struct {
        const char* caminho; // where the server sends the package from
        bool total_anunciado;
    } casos[] = {
        {"{}pacote", true},
        {"semtamanho/{}pacote", false},
        {"redirecionar/{}pacote", true},
    };
    for (const auto& c : casos) {
        // The row's position is taken from its address in the array, which works because the loop
        // variable is a reference. It gives each row its own server folder and so its own
        // requests.
        Caso caso(nome_do_teste() + "-" + std::to_string(&c - casos));
        caso.publicar("pacote", kPacote);
        // The pattern is known only at run time, so it needs fmt::runtime. The placeholder
        // receives the case's folder with its trailing slash: the second row becomes
        // "semtamanho/", the folder, then "pacote".
        std::string url = servidor().url(fmt::format(fmt::runtime(c.caminho), caso.caminho("")));
        caso.publicar_manifesto(manifesto("2.1.0", url, assinar(caso.chaves(), kPacote)));

        auto r = executar_instalar_atualizacao(*caso.atualizacoes());
        ASSERT_TRUE(r) << c.caminho << ": " << r.error();
        EXPECT_TRUE(r->is_null());
        // Exactly one restart, and through the recorded callback, so the test process itself keeps
        // running.
        EXPECT_EQ(caso.reinicios(), 1);

        // Exactly the package, with the executable's mode, and nothing else in the folder.
        EXPECT_EQ(testsupport::read_file(caso.executavel()), kPacote);
        EXPECT_EQ(fs::status(caso.executavel()).permissions(), fs::perms(0755));
        EXPECT_EQ(testsupport::read_file(caso.pasta_programa() / "outro.txt"), "fica como esta");
        // Two entries are the executable and its neighbour; a third would be a temporary file left
        // behind.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(caso.pasta_programa()), fs::directory_iterator()),
            2);
        // Running the file shows that it is complete and executable, and that it is the `echo` of
        // the package: the old `true` would print nothing.
        auto executado = testsupport::run_command({caso.executavel().string(), "atualizado"});
        EXPECT_EQ(executado.out, "atualizado\n");

        auto p = caso.progresso();
        ASSERT_FALSE(p.empty()) << c.caminho;
        // With an announced size the values never fall and end at 100. Without one there is
        // nothing to divide by, so every event carries 0.
        if (c.total_anunciado) {
            EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << c.caminho;
            EXPECT_EQ(p.back(), 100u) << c.caminho;
        } else {
            EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](auto v) { return v == 0; }))
                << c.caminho;
        }
    }
}

// A listening socket on the loopback that never accepts: the system completes the TCP handshake,
// and the TLS handshake then waits for ever.
struct OuvinteMudo {
    int fd = -1;
    int porta = 0;
    OuvinteMudo() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `a` is zero, which lets the system choose a free one; getsockname below
        // reads back which. Fixed ports could clash with other programs.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Once the socket listens, connections complete through the backlog without an accept.
        EXPECT_EQ(listen(fd, 16), 0);
        socklen_t n = sizeof a;
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
        porta = ntohs(a.sin_port);
    }
    ~OuvinteMudo() { close(fd); }
};

// `instalar_atualizacao` on the async runtime, as the page calls it: its answer, or nullopt when
// none came within `prazo`.
std::optional<Resultado> instalar_com_prazo(std::shared_ptr<const Atualizacoes> at,
                                            std::chrono::seconds prazo = std::chrono::seconds(60)) {
    // Shared because std::function needs a copyable callable and a promise can only be moved. It
    // also lives on in the callback, so an answer after the deadline still has a promise to fill.
    auto promessa = std::make_shared<std::promise<Resultado>>();
    auto futuro = promessa->get_future();
    Invocacao inv;
    inv.responder = [promessa](Resultado r) { promessa->set_value(std::move(r)); };
    instalar_atualizacao(std::move(at), std::move(inv));
    // On a timeout the task keeps running; the case's destructor then gives it time to end.
    if (futuro.wait_for(prazo) != std::future_status::ready)
        return std::nullopt;
    return futuro.get();
}

// `kPacote` with the bytes at `posicao` replaced.
std::string com_bytes(std::size_t posicao, std::string_view bytes) {
    std::string s = kPacote;
    s.replace(posicao, bytes.size(), bytes);
    return s;
}

// `kPacote` with a header field (in this machine's byte order, which is the package's) replaced.
template <class T>
std::string com_campo(std::size_t posicao, T valor) {
    // `T` must be exactly as wide as the header field. A plain int written to the 2-byte count of
    // program headers would also overwrite the 2 bytes after it.
    return com_bytes(posicao,
                     std::string_view(reinterpret_cast<const char*>(&valor), sizeof valor));
}

// Where `kPacote`'s PT_INTERP program header starts.
std::size_t cabecalho_interp() {
    Elf64_Ehdr e;
    // Copied rather than cast, since a string's bytes carry no promise of alignment for these
    // structures.
    std::memcpy(&e, kPacote.data(), sizeof e);
    for (std::size_t i = 0; i < e.e_phnum; ++i) {
        // Entry i starts at the table's offset plus i entry sizes. With a table at 64 and entries
        // of 56 bytes, the second one starts at 120.
        std::size_t pos = e.e_phoff + i * e.e_phentsize;
        Elf64_Phdr ph;
        std::memcpy(&ph, kPacote.data() + pos, sizeof ph);
        if (ph.p_type == PT_INTERP)
            return pos;
    }
    // Marks the test as failed but does not stop it; the 0 returned is no usable offset.
    ADD_FAILURE() << "the package has no program interpreter";
    return 0;
}

// A shared library of this machine that is no program: the one libsodium is loaded from.
std::string biblioteca_compartilhada() {
    // Asks the dynamic loader which file holds sodium_init. The answer is a library only when
    // libsodium is linked dynamically, which the check for ".so" makes sure of.
    Dl_info info{};
    EXPECT_NE(dladdr(reinterpret_cast<void*>(&sodium_init), &info), 0);
    EXPECT_TRUE(info.dli_fname &&
                std::string_view(info.dli_fname).find(".so") != std::string_view::npos);
    return testsupport::read_file(info.dli_fname);
}

// Every row must end in the named error, with the program's folder unchanged and no restart. The
// signed rows are signed with the case's own key, so their signature holds and only the check of
// the file's contents can stop them.
TEST(Instalar, RefusedPackagesInstallNothing) {
    std::string alterado = kPacote;
    alterado[alterado.size() / 3] ^= 0x01;
    // Any machine but this one: x86-64 (62) here, else AArch64 (183); e_machine is at 18.
    const bool x86 = kPacote.size() > 19 && kPacote[18] == 62 && kPacote[19] == 0;
    // The two bytes are the machine number in little-endian order, 183 or 62. The explicit length
    // keeps the zero byte.
    const std::string outra_arquitetura =
        com_bytes(18, x86 ? std::string("\xb7\0", 2) : std::string("\x3e\0", 2));
    // Lives for the whole table, since a row uses its port when its configuration is adjusted.
    OuvinteMudo mudo;
    // What a row serves and how it changes the configuration. By default the manifest announces
    // 2.1.0 and the configuration stays as it is.
    struct Entrada {
        std::string url;
        std::string assinatura;
        std::string versao = "2.1.0";
        std::function<void(ConfigAtualizador&)> ajustar = [](ConfigAtualizador&) {};
    };
    // Signs `bytes` with the case's key and serves them as the package.
    auto assinado = [](const Caso& c, std::string_view bytes) {
        c.publicar("assinado", bytes);
        return Entrada{c.url("assinado"), assinar(c.chaves(), bytes)};
    };
    // Shortens the bounds for connecting and for a transfer without progress, so that the stalled
    // rows end in seconds.
    auto prazos_de_um_segundo = [](ConfigAtualizador& config) {
        config.tempo_conexao = std::chrono::seconds(1);
        config.tempo_parado = std::chrono::seconds(1);
    };
    const std::size_t interp = cabecalho_interp();
    // `entrada` is a function because the addresses and signatures depend on the row's case and
    // keys, which exist only inside the loop.
    struct {
        const char* nome;
        std::function<Entrada(const Caso&, const ParChaves& outra)> entrada;
        std::string erro;
        bool baixa = true; // whether the package is requested at all
        // The answer comes within this time (the bounds of the row are far below it).
        std::chrono::seconds prazo{60};
    } casos[] = {
        {"same version",
         [](const Caso& c, const ParChaves&) {
             // Package and signature are good, so the version alone has to stop this install, and
             // before anything is downloaded.
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote), "2.0.0"};
         },
         "nao ha atualizacao disponivel", false},
        {"older version",
         [](const Caso& c, const ParChaves&) {
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote), "1.0.0"};
         },
         "nao ha atualizacao disponivel", false},
        {"changed byte",
         [&](const Caso& c, const ParChaves&) {
             // Replaces the good package the loop has already published, while the signature stays
             // that of the good one.
             c.publicar("pacote", alterado);
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote)};
         },
         "does not match"},
        {"wrong key id",
         [](const Caso& c, const ParChaves& outra) {
             return Entrada{c.url("pacote"), assinar(outra, kPacote)};
         },
         "not with the trusted key"},
        {"wrong key",
         [](const Caso& c, const ParChaves& outra) {
             return Entrada{c.url("pacote"), assinar(outra, kPacote, {.id_de = &c.chaves()})};
         },
         "does not match"},
        {"changed trusted comment",
         [](const Caso& c, const ParChaves&) {
             return Entrada{c.url("pacote"),
                            assinar(c.chaves(), kPacote, {.comentario_escrito = "versao 9"})};
         },
         "trusted comment"},
        {"unknown algorithm",
         [](const Caso& c, const ParChaves&) {
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote, {.algoritmo = "Ex"})};
         },
         "unsupported algorithm"},
        {"genuine signature re-tagged legacy, the package's hash served",
         [](const Caso& c, const ParChaves&) {
             // Serves the 64 bytes that the genuine signature covers directly. Under the rewritten
             // tag the signature would match them, so the refusal has to come from the tag.
             c.publicar("resumo", blake2b(kPacote));
             return Entrada{c.url("resumo"), trocar_algoritmo(assinar(c.chaves(), kPacote), "Ed")};
         },
         "legacy"},
        {"legacy signature of the package",
         [](const Caso& c, const ParChaves&) {
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote, {.algoritmo = "Ed"})};
         },
         "legacy"},
        {"signed Windows program",
         [&](const Caso& c, const ParChaves&) {
             // A 64-byte block with the MZ mark, then the PE mark. The explicit length of 8 keeps
             // the two zero bytes inside the second literal.
             return assinado(c, "MZ\x90" + std::string(61, '\0') + std::string("PE\0\0 exe", 8));
         },
         "not a program for this machine"},
        {"signed program for another architecture",
         [&](const Caso& c, const ParChaves&) { return assinado(c, outra_arquitetura); },
         "not a program for this machine"},
        {"signed program of another word size",
         [&](const Caso& c, const ParChaves&) {
             // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit; the row writes
             // whichever the package does not have.
             return assinado(c, com_bytes(4, std::string(1, kPacote[4] == 2 ? 1 : 2)));
         },
         "not a program for this machine"},
        {"signed program of another byte order",
         [&](const Caso& c, const ParChaves&) {
             // Byte 5 is the byte order, 1 for little-endian and 2 for big-endian; it is swapped
             // in the same way.
             return assinado(c, com_bytes(5, std::string(1, kPacote[5] == 1 ? 2 : 1)));
         },
         "not a program for this machine"},
        {"signed object file",
         [&](const Caso& c, const ParChaves&) {
             return assinado(c, com_bytes(16, std::string("\1\0", 2))); // ET_REL
         },
         "not a program for this machine"},
        {"signed text file",
         [&](const Caso& c, const ParChaves&) {
             return assinado(c, "Vellamor 2.1.0: notas da versao\n");
         },
         "not a program for this machine"},
        {"signed start of an ELF header",
         [&](const Caso& c, const ParChaves&) { return assinado(c, kPacote.substr(0, 20)); },
         "not a program for this machine"},
        {"signed shared library without a program interpreter",
         [&](const Caso& c, const ParChaves&) { return assinado(c, biblioteca_compartilhada()); },
         "not a program for this machine: it is a shared library"},
        {"signed bare ELF header",
         [&](const Caso& c, const ParChaves&) {
             // Only the 64 bytes of the ELF header. Its fields are all right, but the program
             // headers it refers to are not in the file.
             return assinado(c, kPacote.substr(0, sizeof(Elf64_Ehdr)));
         },
         "not a program for this machine: its program headers"},
        {"signed header whose program headers lie past the end",
         [&](const Caso& c, const ParChaves&) {
             // The table now starts 8 bytes before the end: its first byte is inside the file, but
             // an entry of 56 bytes does not fit.
             return assinado(
                 c, com_campo<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff), kPacote.size() - 8));
         },
         "not a program for this machine: its program headers"},
        {"signed header whose program header offset wraps around",
         [&](const Caso& c, const ParChaves&) {
             // The offset is 2^64 - 17. Adding one 56-byte entry in 64 bits wraps around to 39,
             // which looks like a place inside the file, so a bounds check by plain addition would
             // accept it.
             return assinado(c, com_campo<std::uint64_t>(offsetof(Elf64_Ehdr, e_phoff),
                                                         ~std::uint64_t{0} - 16));
         },
         "not a program for this machine: its program headers"},
        {"signed program without program headers",
         [&](const Caso& c, const ParChaves&) {
             return assinado(c, com_campo<std::uint16_t>(offsetof(Elf64_Ehdr, e_phnum), 0));
         },
         "not a program for this machine: its program headers"},
        {"signed program whose interpreter lies past the end",
         [&](const Caso& c, const ParChaves&) {
             // The interpreter's path is said to start right after the last byte. The program
             // header itself is in place; only what it refers to lies outside.
             return assinado(c, com_campo<std::uint64_t>(interp + offsetof(Elf64_Phdr, p_offset),
                                                         kPacote.size()));
         },
         "not a program for this machine: its program interpreter"},
        {"signed program for FreeBSD",
         [&](const Caso& c, const ParChaves&) {
             return assinado(c, com_bytes(EI_OSABI, std::string(1, ELFOSABI_FREEBSD)));
         },
         "not a program for this machine: it is a program for another operating system"},
        {"endless package",
         [](const Caso& c, const ParChaves&) {
             Entrada e{servidor().url("infinito/" + c.caminho("pacote")),
                       assinar(c.chaves(), kPacote)};
             // 4 << 20 is 4 MiB. The body never ends by itself, so the size limit has to stop it,
             // and a small one keeps the row quick.
             e.ajustar = [](ConfigAtualizador& config) { config.limite_pacote = 4 << 20; };
             return e;
         },
         "The update package is larger than 4 MiB"},
        {"package announced above 256 MiB",
         [](const Caso& c, const ParChaves&) {
             // One byte above 256 MiB, which is 268435456. The configuration keeps its default
             // limit here.
             return Entrada{servidor().url("anunciado/268435457/" + c.caminho("pacote")),
                            assinar(c.chaves(), kPacote)};
         },
         "The update package is larger than 256 MiB"},
        {"package stalls after its headers",
         [&](const Caso& c, const ParChaves&) {
             Entrada e{servidor().url("parado/" + c.caminho("pacote")),
                       assinar(c.chaves(), kPacote)};
             e.ajustar = prazos_de_um_segundo;
             return e;
         },
         "Download request failed: "},
        {"manifest stalls after its headers",
         [&](const Caso& c, const ParChaves&) {
             Entrada e{c.url("pacote"), assinar(c.chaves(), kPacote)};
             // The adjustment runs after this function has returned, so it keeps a pointer to the
             // case, which lives until the end of the loop's round, and not a reference to the
             // parameter.
             e.ajustar = [&, c = &c](ConfigAtualizador& config) {
                 prazos_de_um_segundo(config);
                 config.endpoints = {servidor().url("parado/" + c->caminho("latest.json"))};
             };
             return e;
         },
         "Could not fetch the release manifest", false},
        {"package trickles below 1 KiB/s",
         [&](const Caso& c, const ParChaves&) {
             Entrada e{servidor().url("gotejando/1/200/" + c.caminho("pacote")),
                       assinar(c.chaves(), kPacote)};
             e.ajustar = [](ConfigAtualizador& config) {
                 // Bytes keep arriving, so this row needs the bound to count a rate that is too
                 // low as a stall, not only complete silence.
                 config.tempo_parado = std::chrono::seconds(1);
             };
             return e;
         },
         "Download request failed: ", true, std::chrono::seconds(20)},
        {"manifest trickles",
         [&](const Caso& c, const ParChaves&) {
             Entrada e{c.url("pacote"), assinar(c.chaves(), kPacote)};
             // Only the whole request's deadline is short: the trickle keeps above any stall.
             e.ajustar = [&, c = &c](ConfigAtualizador& config) {
                 config.tempo_manifesto = std::chrono::seconds(2);
                 config.endpoints = {
                     servidor().url("gotejando/1/200/" + c->caminho("latest.json"))};
             };
             return e;
         },
         "Could not fetch the release manifest: ", false, std::chrono::seconds(20)},
        {"server never answers the TLS handshake",
         [&](const Caso& c, const ParChaves&) {
             Entrada e{c.url("pacote"), assinar(c.chaves(), kPacote)};
             e.ajustar = [&](ConfigAtualizador& config) {
                 prazos_de_um_segundo(config);
                 // The TCP connection succeeds at once, so an answer comes only if the one-second
                 // bounds also cover the TLS handshake.
                 config.endpoints = {fmt::format("https://127.0.0.1:{}/latest.json", mudo.porta)};
             };
             return e;
         },
         "Could not fetch the release manifest", false},
        {"version with a forged second line",
         [](const Caso& c, const ParChaves&) {
             // The version carries a line feed and a made-up message behind a valid number. The
             // whole text has to be refused, and not just cut at the line's end.
             return Entrada{c.url("pacote"), assinar(c.chaves(), kPacote),
                            "2.1.0\nVellamor nao conseguiu abrir o indice: falso"};
         },
         "is not a version", false},
        {"no signature",
         [](const Caso& c, const ParChaves&) {
             // Refused from the manifest alone: without a signature no package could be accepted,
             // so none is requested.
             return Entrada{c.url("pacote"), ""};
         },
         "The update has no signature", false},
        {"plain http package",
         [](const Caso& c, const ParChaves&) {
             return Entrada{"http://127.0.0.1:" + std::to_string(servidor().porta) + "/" +
                                c.caminho("pacote"),
                            assinar(c.chaves(), kPacote)};
         },
         "Download request failed: ", false},
        {"redirect to plain http",
         [](const Caso& c, const ParChaves&) {
             // The first request goes to the server over https and is logged, so this row counts
             // as a download although the redirect is not followed.
             return Entrada{servidor().url("redirecionarhttp/" + c.caminho("pacote")),
                            assinar(c.chaves(), kPacote)};
         },
         "Download request failed: "},
        {"truncated download",
         [](const Caso& c, const ParChaves&) {
             // Expected as a failed transfer: the incomplete package must not get as far as the
             // signature check, whose error would read differently.
             return Entrada{servidor().url("truncado/" + c.caminho("pacote")),
                            assinar(c.chaves(), kPacote)};
         },
         "Download request failed: "},
        {"announced length not a number",
         [](const Caso& c, const ParChaves&) {
             return Entrada{servidor().url("tamanhoinvalido/" + c.caminho("pacote")),
                            assinar(c.chaves(), kPacote)};
         },
         "Download request failed: "},
        {"server refuses the package",
         [](const Caso& c, const ParChaves&) {
             return Entrada{servidor().url("status/403/" + c.caminho("pacote")),
                            assinar(c.chaves(), kPacote)};
         },
         "Download request failed with status: 403"},
        {"package not found",
         [](const Caso& c, const ParChaves&) {
             // Nothing is published under this name, so the status comes from the server's
             // ordinary handling of files.
             return Entrada{c.url("nao-existe"), assinar(c.chaves(), kPacote)};
         },
         "Download request failed with status: 404"},
    };
    for (const auto& c : casos) {
        Caso caso(nome_do_teste() + "-" + std::to_string(&c - casos));
        ParChaves outra;
        // Published before the row's function runs, so that a row can replace the package under
        // the same name.
        caso.publicar("pacote", kPacote);
        auto e = c.entrada(caso, outra);
        // Has to follow the row's function, which decides the version, address and signature and
        // may publish files of its own.
        caso.publicar_manifesto(manifesto(e.versao, e.url, e.assinatura));
        auto config = caso.config();
        e.ajustar(config);

        // Goes through the asynchronous command with a deadline, so a request that hangs fails its
        // row and not the whole run.
        auto r = instalar_com_prazo(caso.atualizacoes(config), c.prazo);
        if (!r) {
            ADD_FAILURE() << c.nome << ": no answer within " << c.prazo.count() << " s";
            continue;
        }
        // The outer optional says whether an answer came; the inner result is true only when the
        // install succeeded, and no row allows that.
        if (*r) {
            ADD_FAILURE() << c.nome << ": installed";
            continue;
        }
        EXPECT_NE(r->error().find(c.erro), std::string::npos) << c.nome << ": " << r->error();
        caso.esperar_nada_instalado();
        // Checked in both directions: rows marked as not downloading must leave no package request
        // in the log, and the others must leave one.
        EXPECT_EQ(caso.pedidos().empty(), !c.baixa) << c.nome;
        if (!c.baixa) {
            EXPECT_TRUE(caso.eventos().empty()) << c.nome;
        }
    }
}

// The counterpart of the refused headers: variants that the check of the contents must let
// through. The patched ones are compared but not run, since changing a header field may leave a
// program that does not start.
TEST(Instalar, ProgramsOfThisSystemInstall) {
    struct {
        const char* nome;
        std::string bytes;
    } casos[] = {
        {"position-independent program", kPacote},
        {"a program of this build (the test's own)", testsupport::read_file("/proc/self/exe")},
        {"program for GNU/Linux", com_bytes(EI_OSABI, std::string(1, ELFOSABI_GNU))},
        {"executable at a fixed address",
         com_campo<std::uint16_t>(offsetof(Elf64_Ehdr, e_type), ET_EXEC)},
    };
    for (const auto& c : casos) {
        Caso caso(nome_do_teste() + "-" + std::to_string(&c - casos));
        auto atualizador = Atualizador::criar(caso.config());
        ASSERT_TRUE(atualizador) << atualizador.error();
        // Calls the last step directly, without manifest, download or signature, so the only check
        // in play is the one on the program itself.
        auto r = atualizador->instalar(como_bytes(c.bytes));
        ASSERT_TRUE(r) << c.nome << ": " << r.error();
        EXPECT_EQ(testsupport::read_file(caso.executavel()), c.bytes) << c.nome;
    }
}

TEST(Instalar, UnwritableFolderAnswersBeforeTheDownload) {
    Caso caso(nome_do_teste());
    caso.publicar("pacote", kPacote);
    caso.publicar_manifesto(
        manifesto("2.1.0", caso.url("pacote"), assinar(caso.chaves(), kPacote)));
    // Everything the unprivileged child reads lies in a folder handed over to it.
    TempDir seu;
    auto config = caso.config();
    // The test authority's file is copied into the folder handed over, because the server's own
    // temporary folder is not open to the other user.
    config.arquivo_ca = seu / "ca.pem";
    testsupport::write_file(config.arquivo_ca, testsupport::read_file(servidor().ca));
    testsupport::hand_over(seu.path());
    // Hands over the whole temporary folder, "bin" and its files included, so that the mode set
    // next is what forbids writing.
    testsupport::hand_over(caso.pasta_programa().parent_path());
    // Read and enter, but no write: a new file cannot be created beside the executable.
    fs::permissions(caso.pasta_programa(), fs::perms(0555));

    auto at = caso.atualizacoes(config);
    std::string resposta = testsupport::as_unprivileged([&]() -> std::string {
        auto inicio = std::chrono::steady_clock::now();
        auto r = executar_instalar_atualizacao(*at);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - inicio);
        // Events and restarts are counted inside the child and sent back as text, since what it
        // records in its own memory does not reach this process. The time is only there for the
        // failure message.
        return fmt::format("{}\n{} events, {} restarts, {} ms", r ? "installed" : r.error(),
                           caso.eventos().size(), caso.reinicios(), ms.count());
    });
    // Restored before the checks, so that the temporary folder can be removed whatever they find.
    fs::permissions(caso.pasta_programa(), fs::perms(0755));

    // The message names the resolved path of the folder, hence the canonical form here.
    EXPECT_TRUE(resposta.starts_with("Could not install the update: the program's folder " +
                                     fs::canonical(caso.pasta_programa()).string() +
                                     " cannot be written"))
        << resposta;
    EXPECT_NE(resposta.find("this copy is updated by installing it again"), std::string::npos)
        << resposta;
    EXPECT_NE(resposta.find("\n0 events, 0 restarts"), std::string::npos) << resposta;
    // The server runs apart from the child, so its log also shows what the child requested.
    EXPECT_TRUE(caso.pedidos().empty()) << "the package was requested";
    caso.esperar_nada_instalado();
}

TEST(Instalar, ExecutableFolderNotWritable) {
    Caso caso(nome_do_teste());
    // Gives the error text, or an empty text on success, so that the result can be sent through a
    // pipe as plain bytes.
    auto tentar = [&]() -> std::string {
        auto r = substituir_executavel(caso.executavel(), como_bytes(kPacote));
        return r ? "" : r.error();
    };
    // Another user has to be able to pass through the temporary folder; without this the attempt
    // could fail before it reaches "bin".
    fs::permissions(caso.pasta_programa().parent_path(), fs::perms(0755));
    fs::permissions(caso.pasta_programa(), fs::perms(0555));
    std::string erro;
    // For an ordinary user the mode bits apply directly, and no child is needed.
    if (geteuid() != 0) {
        erro = tentar();
    } else {
        // Root writes anywhere: try as nobody in a child process.
        int tubo[2];
        ASSERT_EQ(pipe(tubo), 0);
        pid_t filho = fork();
        ASSERT_GE(filho, 0);
        if (filho == 0) {
            close(tubo[0]);
            // The group goes first: once the user id is given up, the process may no longer change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            std::string e = tentar();
            ssize_t escrito = write(tubo[1], e.data(), e.size());
            // _exit skips destructors and exit handlers. A normal exit in this copy of the process
            // would stop the shared server, which the parent still uses. The codes tell a failed
            // change of user (2) from a failed write (3).
            _exit(escrito == static_cast<ssize_t>(e.size()) ? 0 : 3);
        }
        // The read loop ends only when no write end is open, so the parent closes its own.
        close(tubo[1]);
        char buf[512];
        ssize_t n;
        while ((n = read(tubo[0], buf, sizeof buf)) > 0)
            erro.append(buf, static_cast<size_t>(n));
        close(tubo[0]);
        int status = 0;
        // The pipe is read to its end first, then the child is reaped and its exit code checked.
        waitpid(filho, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    fs::permissions(caso.pasta_programa(), fs::perms(0755));
    // An install that succeeded would leave `erro` empty, so it fails here too.
    EXPECT_NE(erro.find("is not writable"), std::string::npos) << erro;
    caso.esperar_nada_instalado();
}

TEST(Instalar, MissingExecutable) {
    Caso caso(nome_do_teste());
    caso.publicar("pacote", kPacote);
    caso.publicar_manifesto(
        manifesto("2.1.0", caso.url("pacote"), assinar(caso.chaves(), kPacote)));
    auto config = caso.config();
    // The folder exists and can be written; only the file to replace is not there.
    config.executavel = caso.pasta_programa() / "nao-existe";
    auto r = executar_instalar_atualizacao(*caso.atualizacoes(config));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Could not install the update"), std::string::npos) << r.error();
    caso.esperar_nada_instalado();
}

TEST(Instalar, OwnLeftoversAreRemovedFirst) {
    Caso caso(nome_do_teste());
    caso.publicar("pacote", kPacote);
    caso.publicar_manifesto(
        manifesto("2.1.0", caso.url("pacote"), assinar(caso.chaves(), kPacote)));
    const auto pasta = caso.pasta_programa();
    // What an install killed half-way leaves behind: its temporary file, mode 0600.
    for (const char* nome : {".vellamor.novo-a1B2c3", ".vellamor.novo-ZZZZZZ"}) {
        testsupport::write_file(pasta / nome, "metade");
        fs::permissions(pasta / nome, fs::perms(0600));
    }
    // Not ours: other names, a folder, a link and, where the test can make one, a file of
    // another user.
    std::set<std::string> alheios = {".vellamor.novo-abc", ".vellamor.novo-a1B2c3d",
                                     ".outro.novo-a1B2c3", "vellamor.novo-a1B2c3",
                                     ".vellamor.novo-a1B2c3.bak"};
    // These names come close but do not fit: too few or too many characters, another program's
    // name, no leading dot, or an added ending.
    for (const auto& nome : alheios)
        testsupport::write_file(pasta / nome, "alheio");
    // This folder, the link below and the file of another user all have names of the right form,
    // so only their kind or their owner can keep them from being removed.
    fs::create_directory(pasta / ".vellamor.novo-pasta1");
    fs::create_symlink("outro.txt", pasta / ".vellamor.novo-link12");
    alheios.insert({".vellamor.novo-pasta1", ".vellamor.novo-link12"});
    // Only root may give a file to another user, so this part is left out for everyone else.
    if (geteuid() == 0) {
        testsupport::write_file(pasta / ".vellamor.novo-nobody", "alheio");
        ASSERT_EQ(chown((pasta / ".vellamor.novo-nobody").c_str(), 65534, 65534), 0);
        alheios.insert(".vellamor.novo-nobody");
    }

    auto r = instalar_com_prazo(caso.atualizacoes());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ(testsupport::read_file(caso.executavel()), kPacote);
    std::set<std::string> nomes;
    for (const auto& e : fs::directory_iterator(pasta))
        nomes.insert(e.path().filename().string());
    // The foreign entries plus the two files that belong there; the two leftovers made above must
    // be absent.
    auto esperados = alheios;
    esperados.insert({"outro.txt", "vellamor"});
    EXPECT_EQ(nomes, esperados);
    for (const auto& nome : alheios) {
        // Looks at the entry itself without following links, so the link is left out here and gets
        // its own check below.
        if (fs::is_regular_file(fs::symlink_status(pasta / nome))) {
            EXPECT_EQ(testsupport::read_file(pasta / nome), "alheio") << nome;
        }
    }
    EXPECT_EQ(fs::read_symlink(pasta / ".vellamor.novo-link12"), "outro.txt");
}

// Each install first clears leftovers of the same form as its own temporary file, so two at once
// could delete each other's file half-way. Two threads with 20 rounds each give that plenty of
// chances to show as an error or as a stray file.
TEST(Instalar, ConcurrentInstallsKeepEachOthersFiles) {
    Caso caso(nome_do_teste());
    std::mutex trava;
    std::vector<std::string> erros;
    auto instalar_varias_vezes = [&] {
        for (int i = 0; i < 20; ++i) {
            auto r = substituir_executavel(caso.executavel(), como_bytes(kPacote));
            if (!r) {
                // Both threads append to the same vector.
                std::lock_guard t(trava);
                erros.push_back(r.error());
            }
        }
    };
    std::thread a(instalar_varias_vezes), b(instalar_varias_vezes);
    a.join();
    b.join();
    // The message is built only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(erros.empty()) << erros.front();
    EXPECT_EQ(testsupport::read_file(caso.executavel()), kPacote);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(caso.pasta_programa()), fs::directory_iterator()), 2);
}

// ---------------------------------------------------------------------------------------------
// Bounded downloads

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t memoria(std::string_view campo) {
    std::string status = testsupport::read_file("/proc/self/status");
    // The colon makes sure the whole field name is matched.
    auto p = status.find(std::string(campo) + ":");
    EXPECT_NE(p, std::string::npos) << campo;
    // Skips the name and the colon; strtoull passes over the blanks. The kernel gives the value in
    // kB units of 1024 bytes, so 5120 becomes 5242880 bytes.
    return std::strtoull(status.c_str() + p + campo.size() + 1, nullptr, 10) * 1024;
}

// Shows that an oversized body is refused without being taken into memory. The server is a process
// of its own, so the memory measured is that of the downloading side only.
TEST(Baixar, BodiesStopAtTheirBound) {
    Caso caso(nome_do_teste());
    struct {
        const char* nome;
        bool manifesto; // the manifest's request, else the package's
        std::string caminho;
        std::size_t limite_pacote; // 0: the default
        const char* erro;
        bool le_corpo; // whether the body is read at all
    } casos[] = {
        {"endless manifest", true, "infinito/latest.json", 0,
         "The release manifest is larger than 1 MiB", true},
        {"manifest announced above 1 MiB", true, "anunciado/1048577/latest.json", 0,
         "The release manifest is larger than 1 MiB", false},
        {"endless package", false, "infinito/pacote", 8 << 20,
         "The update package is larger than 8 MiB", true},
        {"package announced above 256 MiB", false, "anunciado/268435457/pacote", 0,
         "The update package is larger than 256 MiB", false},
    };
    for (const auto& c : casos) {
        auto config = caso.config();
        if (c.limite_pacote)
            config.limite_pacote = c.limite_pacote;
        // The limit in force for the row, whether its own or the default, for the comparisons
        // below.
        const std::size_t limite = config.limite_pacote;
        // Resets the peak resident size to the present one.
        testsupport::write_file("/proc/self/clear_refs", "5");
        const std::size_t antes = memoria("VmRSS");

        std::string erro;
        // Counted by the callback that receives each chunk's size, so they show how much of the
        // body was accepted.
        std::size_t recebidos = 0, pedacos = 0;
        if (c.manifesto) {
            config.endpoints = {servidor().url(c.caminho)};
            auto r = checar(config);
            ASSERT_FALSE(r) << c.nome;
            erro = r.error();
        } else {
            auto atualizador = Atualizador::criar(config);
            ASSERT_TRUE(atualizador) << atualizador.error();
            // Built by hand, since the row is about the package's request and needs no manifest.
            // The signature is genuine but plays no part, as the transfer fails first.
            Atualizacao a{.versao = "2.1.0",
                          .url = servidor().url(c.caminho),
                          .assinatura = assinar(caso.chaves(), kPacote)};
            auto r = atualizador->baixar(a, [&](std::size_t n, std::optional<std::uint64_t>) {
                recebidos += n;
                ++pedacos;
            });
            ASSERT_FALSE(r) << c.nome;
            erro = r.error();
            // No chunk that goes past the limit may be reported.
            EXPECT_LE(recebidos, limite) << c.nome;
            if (c.le_corpo) {
                // More than half of the limit must have arrived, which shows that the transfer
                // really ran up to its bound and did not fail early for another reason.
                EXPECT_GT(recebidos, limite / 2) << c.nome;
            } else {
                EXPECT_EQ(pedacos, 0u) << c.nome << ": refused before the body";
            }
        }
        EXPECT_EQ(erro, c.erro) << c.nome;
        // The peak may rise by less than 64 MiB over the size before the row: room for the 8 MiB
        // body and its buffers, but not for a body that is never cut off.
        EXPECT_LT(memoria("VmHWM"), antes + (64u << 20)) << c.nome;
    }
}

// ---------------------------------------------------------------------------------------------
// The commands and the start-up check on the async runtime

TEST(Comandos, AnswerFromAWorker) {
    Caso caso(nome_do_teste());
    caso.publicar("pacote", kPacote);
    caso.publicar_manifesto(
        manifesto("2.1.0", caso.url("pacote"), assinar(caso.chaves(), kPacote)));
    auto at = caso.atualizacoes();

    // Runs one of the two commands and gives its answer together with the thread that answered. It
    // works for both because they take the same arguments.
    auto chamar = [&](auto comando) {
        auto promessa = std::make_shared<std::promise<std::pair<Resultado, std::thread::id>>>();
        auto futuro = promessa->get_future();
        Invocacao inv;
        inv.responder = [promessa](Resultado r) {
            // Taken inside the callback, so it is the id of the thread that calls it and not of
            // the one that waits.
            promessa->set_value({std::move(r), std::this_thread::get_id()});
        };
        comando(at, std::move(inv));
        EXPECT_EQ(futuro.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return futuro.get();
    };

    auto [verificado, fio] = chamar(verificar_atualizacao);
    ASSERT_TRUE(verificado) << verificado.error();
    EXPECT_EQ((*verificado)["versao"], "2.1.0");
    // The commands must not answer on the calling thread, which would mean the network work had
    // blocked it.
    EXPECT_NE(fio, std::this_thread::get_id());
    // A check only answers; progress events belong to installs.
    EXPECT_TRUE(caso.eventos().empty());

    auto [instalado, fio2] = chamar(instalar_atualizacao);
    ASSERT_TRUE(instalado) << instalado.error();
    EXPECT_NE(fio2, std::this_thread::get_id());
    EXPECT_EQ(caso.reinicios(), 1);
    EXPECT_EQ(caso.progresso().back(), 100u);

    // Now the running version is the newest: no update, and nothing to install.
    caso.publicar_manifesto(
        manifesto("2.0.0", caso.url("pacote"), assinar(caso.chaves(), kPacote)));
    auto [nada, f3] = chamar(verificar_atualizacao);
    ASSERT_TRUE(nada);
    EXPECT_TRUE(nada->is_null());
    auto [recusa, f4] = chamar(instalar_atualizacao);
    ASSERT_FALSE(recusa);
    // The same situation gives null for a check but an error for an install, because an install
    // was asked to do something.
    EXPECT_EQ(recusa.error(), "nao ha atualizacao disponivel");
}

TEST(ChecagemInicial, EmitsOnceAfterThreeSeconds) {
    Caso caso(nome_do_teste());
    caso.publicar_manifesto(manifesto("2.1.0", caso.url("pacote"), "x"));
    // Taken before the check is scheduled, so the time measured can only be longer than the real
    // delay, never shorter.
    auto inicio = std::chrono::steady_clock::now();
    checagem_inicial(caso.atualizacoes());
    // 200 ms short of the three seconds: late enough to notice a check that runs early, with some
    // room before the proper one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    EXPECT_TRUE(caso.eventos().empty()) << "the check ran before 3 s";
    // Polls for the event and gives up 20 seconds after the start, so a lost event fails the test
    // instead of hanging it.
    while (caso.eventos().empty() &&
           std::chrono::steady_clock::now() - inicio < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(3));
    // Leaves time for a second event to show up, which the count below would reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto e = caso.eventos();
    ASSERT_EQ(e.size(), 1u);
    // The start-up check uses its own event name, distinct from that of the progress events.
    EXPECT_EQ(e[0].nome, "atualizacao");
    EXPECT_EQ(e[0].payload.dump(),
              R"({"versao":"2.1.0","notas":"Correcoes","data":"2025-06-01 9:30:00.0 +00:00:00"})");
}

TEST(ChecagemInicial, FailureIsOneLineOnStandardError) {
    Caso caso(nome_do_teste());
    caso.publicar_manifesto(manifesto("2.1.0", caso.url("pacote"), "x"));
    auto config = caso.config();
    config.endpoints = {servidor().url("status/503/latest.json")};
    // The same run also checks that nothing is said when there is no update.
    auto sem_novidade = caso.config("2.1.0");
    // The server's own text stays on the one line, its control characters escaped.
    Caso versao_forjada(nome_do_teste() + "-versao");
    versao_forjada.publicar_manifesto(
        manifesto("2.1.0\nVellamor nao conseguiu abrir o indice: falso", caso.url("pacote"), "x"));
    Caso data_forjada(nome_do_teste() + "-data");
    Json m = manifesto("2.1.0", caso.url("pacote"), "x");
    // Line breaks, an escape sequence, a C1 control and DEL. The JSON text carries them escaped,
    // so they reach the updater intact as part of the date.
    m["pub_date"] = "2025\r\n\x1b[2J\u009b\t\x7f!";
    data_forjada.publicar_manifesto(m);

    // Redirects the standard error of the whole process, so the lines written by worker threads
    // are captured too. It starts before the checks are scheduled.
    testing::internal::CaptureStderr();
    checagem_inicial(caso.atualizacoes(config));
    checagem_inicial(caso.atualizacoes(sem_novidade));
    checagem_inicial(versao_forjada.atualizacoes());
    checagem_inicial(data_forjada.atualizacoes());
    // Each check runs 3 s after it is scheduled; the rest is margin for a busy machine.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    std::string err = testing::internal::GetCapturedStderr();
    // The three checks run at once: their lines come in any order.
    std::multiset<std::string> linhas;
    std::string_view resto = err;
    while (!resto.empty()) {
        // Every message must end in its own line feed, even the last one.
        auto fim = resto.find('\n');
        ASSERT_NE(fim, std::string_view::npos) << "a line without its line feed: " << resto;
        linhas.emplace(resto.substr(0, fim));
        resto.remove_prefix(fim + 1);
    }
    // Four checks, three lines: the one without an update stays silent. The characters from the
    // server appear in escaped form, so neither manifest can start a line of its own.
    EXPECT_EQ(linhas,
              (std::multiset<std::string>{
                  "checagem de atualizacao falhou: Manifest request failed with status: 503",
                  "checagem de atualizacao falhou: The release manifest's version is not a "
                  "version: 2.1.0\\nVellamor nao conseguiu abrir o indice: falso",
                  "checagem de atualizacao falhou: The release manifest's \"pub_date\" is invalid: "
                  "not an RFC 3339 date-time: 2025\\r\\n\\u{1b}[2J\\u{9b}\\t\\u{7f}!"}));
    // A failed check is told only on standard error; the page gets no event.
    EXPECT_TRUE(caso.eventos().empty());
    EXPECT_TRUE(versao_forjada.eventos().empty());
    EXPECT_TRUE(data_forjada.eventos().empty());
}

} // namespace
