/*
 * Starts a child process with all three standard streams on pipes, and reads the kernel's view of
 * a process from /proc. The constructor builds the environment and spawns the child;
 * `linha_de_saida` then takes its output a line at a time, keeping the surplus in `lido_`, and
 * `terminar` collects what is left together with the exit code. The ends of the pipes that belong
 * to the test stay in the object, where -1 means closed. A child that `terminar` has not reaped is
 * killed by the destructor.
 */
#include "processos.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellamor::teste {

namespace fs = std::filesystem;

namespace {

void fechar(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Fills a pipe to its smallest capacity (one page) and answers how many bytes it holds. The write
// end is left blocking, as the child will use it.
std::size_t encher(int leitura, int escrita) {
    (void)::fcntl(leitura, F_SETPIPE_SZ, 4096);
    // O_NONBLOCK belongs to the open pipe end, which the child will share through its descriptor
    // 2. The old flags therefore go back before the spawn, or the child's write would fail with
    // EAGAIN instead of waiting.
    const int flags = ::fcntl(escrita, F_GETFL);
    ::fcntl(escrita, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    const char bloco[512] = {};
    for (;;) {
        // The total is counted from what the pipe accepts, so it is right even if the resize is
        // refused. A pipe of 4096 bytes takes eight blocks of 512 and the ninth write ends the
        // loop.
        const ssize_t n = ::write(escrita, bloco, sizeof bloco);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: full
    }
    // A last write of single bytes, in case the page did not divide evenly.
    while (::write(escrita, bloco, 1) == 1)
        ++total;
    ::fcntl(escrita, F_SETFL, flags);
    return total;
}

} // namespace

Filho::Filho(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             bool erro_cheio) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    for (const auto& kv : env) {
        // `nome` keeps the "=", so "PATH=" does not match "PATHEXT=x". An entry "NAME=value"
        // replaces the inherited variable, while "NAME=" alone just removes it. Entries must
        // contain "=", since an empty `nome` would match every variable.
        const auto nome = kv.substr(0, kv.find('=') + 1);
        std::erase_if(envs, [&](const std::string& e) { return e.starts_with(nome); });
        if (kv.size() > nome.size())
            envs.push_back(kv);
    }
    // These arrays point into the strings of `argv` and `envs`, so they are filled after `envs`
    // has stopped changing; a later insertion could move the strings.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (erro_cheio)
        enchimento_ = encher(err[0], err[1]);
    // Every pipe end is close-on-exec, but dup2 makes copies without that flag. The child thus
    // gets descriptors 0, 1 and 2 and none of the originals. The parent then closes the child's
    // ends, as an open writer here would keep the output from ever reaching its end.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // argv[0] is used as a path, without a search in PATH. The result is the error number itself,
    // not -1 with errno.
    const int rc = ::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    entrada_ = in[1];
    saida_ = out[0];
    erro_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(fmt::format("spawn {} failed: {}", argv[0], rc));
    }
}

Filho::~Filho() {
    // `terminar` leaves -1 here, so a process already reaped is not signalled again. The wait
    // after SIGKILL keeps the child from staying a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    fechar(entrada_);
    fechar(saida_);
    fechar(erro_);
}

std::string Filho::linha_de_saida(std::chrono::milliseconds prazo) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
        // A complete line already in the buffer is returned even when `prazo` is zero. One read
        // can bring several lines: with "a\nb\nc" this call gives "a", the next "b", and "c" stays
        // until its line break comes or `terminar` takes it.
        if (auto fim_da_linha = lido_.find('\n'); fim_da_linha != std::string::npos) {
            std::string linha = lido_.substr(0, fim_da_linha);
            lido_.erase(0, fim_da_linha + 1);
            return linha;
        }
        const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
            fim - std::chrono::steady_clock::now());
        if (saida_ < 0 || resta.count() <= 0)
            return {};
        pollfd p{saida_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again, so interruptions do not lengthen the deadline.
        if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(saida_, buffer, sizeof buffer);
        if (n <= 0)
            fechar(saida_);
        else
            lido_.append(buffer, static_cast<std::size_t>(n));
    }
}

testsupport::CommandResult Filho::terminar() {
    testsupport::CommandResult r;
    // What was read past the last line handed out comes first in `out`; lines already returned by
    // `linha_de_saida` are not repeated.
    r.out = std::move(lido_);
    fechar(entrada_);
    // Both pipes are watched together, because a child blocked on a full error pipe would never
    // end its output, and the reverse. poll skips negative descriptors, so a closed stream drops
    // out of the loop. There is no time limit.
    pollfd fds[2] = {{saida_, POLLIN, 0}, {erro_, POLLIN, 0}};
    std::string* destinos[2] = {&r.out, &r.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                destinos[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    saida_ = erro_ = -1;
    // The filling went into the pipe before the child existed, so it is at the front. With 4096
    // bytes of filling and 4101 read, the child's own 5 remain.
    r.err.erase(0, std::min(enchimento_, r.err.size()));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal has no exit status and is reported as -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<pid_t> donos_de_flock(const fs::path& arquivo) {
    struct stat st {};
    if (::stat(arquivo.c_str(), &st) != 0)
        return {};
    // The kernel writes the device as "major:minor" in two-digit hex, then the inode.
    const std::string chave =
        fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    std::ifstream locks("/proc/locks");
    std::vector<pid_t> donos;
    std::string linha;
    while (std::getline(locks, linha)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10954879 0 EOF"; a waiter's line has "->".
        std::istringstream campos(linha);
        std::string numero, tipo, modo, acesso, pid, dispositivo;
        // The type is the second field of a holder's line, but a waiter has "->" in that place,
        // which shifts the remaining fields by one.
        campos >> numero >> tipo;
        if (tipo == "->")
            continue;
        campos >> modo >> acesso >> pid >> dispositivo;
        if (tipo == "FLOCK" && dispositivo == chave)
            donos.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    // The kernel lists the locks in pieces, and a list that changes between two pieces (any
    // process on the machine taking or dropping a lock) can show one lock twice.
    std::sort(donos.begin(), donos.end());
    donos.erase(std::unique(donos.begin(), donos.end()), donos.end());
    return donos;
}

bool escrevendo_erro(pid_t pid) {
    std::ifstream arquivo(fmt::format("/proc/{}/syscall", pid));
    std::string numero, primeiro;
    // The file begins with the call number in decimal and its arguments in hexadecimal, the first
    // being the descriptor. If the process is gone, unreadable or not inside a call, the two words
    // do not match and the answer is false.
    arquivo >> numero >> primeiro;
    return numero == std::to_string(SYS_write) && primeiro == "0x2";
}

} // namespace vellamor::teste
