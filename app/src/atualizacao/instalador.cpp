// The installer: the verified package, once it is known to be a program for this machine,
// replaces the executable file in one rename.
#include "atualizacao/interno.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vellamor {

namespace {

std::string erro_sistema(int codigo) {
    return std::strerror(codigo);
}

struct Descritor {
    int fd = -1;
    ~Descritor() {
        if (fd >= 0)
            ::close(fd);
    }
};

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

namespace atualizacao {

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

namespace {

// The checks of the header and program headers for one word size (`Ehdr`, `Phdr`: the ELF
// types of that class). The package's byte order is already known to be the running
// program's, which is this machine's, so the fields are read as they lie.
template <class Ehdr, class Phdr>
std::optional<std::string_view> programa_inteiro(std::span<const std::uint8_t> pacote) {
    if (pacote.size() < sizeof(Ehdr))
        return "its ELF header is cut short";
    Ehdr e;
    std::memcpy(&e, pacote.data(), sizeof e);
    if (e.e_type != ET_EXEC && e.e_type != ET_DYN)
        return "it is an ELF file but not an executable";
    // The program headers the system's loader reads to start it: at least one, of the size
    // of this class, within the bound the Linux loader sets (64 KiB of them), inside the file.
    constexpr std::size_t kMaxCabecalhos = 65536 / sizeof(Phdr);
    if (e.e_phnum == 0 || e.e_phnum > kMaxCabecalhos || e.e_phentsize != sizeof(Phdr) ||
        e.e_phoff > pacote.size() || e.e_phnum * sizeof(Phdr) > pacote.size() - e.e_phoff)
        return "its program headers do not lie inside the file";
    bool interpretador = false;
    for (std::size_t i = 0; i < e.e_phnum; ++i) {
        Phdr ph;
        std::memcpy(&ph, pacote.data() + e.e_phoff + i * sizeof(Phdr), sizeof ph);
        if (ph.p_type != PT_INTERP)
            continue;
        if (ph.p_offset > pacote.size() || ph.p_filesz > pacote.size() - ph.p_offset)
            return "its program interpreter does not lie inside the file";
        interpretador = true;
    }
    // A position-independent program is a shared object that names the program that loads it;
    // a library names none.
    if (e.e_type == ET_DYN && !interpretador)
        return "it is a shared library, not a program";
    return std::nullopt;
}

} // namespace

// The verified bytes must be a program the running one could be replaced with and that the
// system can start: the running program's word size, byte order, ELF version and
// architecture, an OS ABI of this system, an executable or a position-independent program,
// whose program headers lie inside the file. Anything else, once installed, could never start.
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
        return recusa("it is a program of another word size");
    if (pacote[EI_DATA] != p[EI_DATA])
        return recusa("it is a program of another byte order");
    if (pacote[EI_VERSION] != p[EI_VERSION])
        return recusa("it is a program of another ELF version");
    if (pacote[EI_NIDENT + 2] != p[EI_NIDENT + 2] || pacote[EI_NIDENT + 3] != p[EI_NIDENT + 3])
        return recusa("it is a program for another architecture");
    // Linux starts programs marked for System V (the usual mark) or GNU/Linux (programs that use
    // GNU extensions such as indirect functions); another mark is another system's program.
    if (pacote[EI_OSABI] != ELFOSABI_SYSV && pacote[EI_OSABI] != ELFOSABI_GNU)
        return recusa("it is a program for another operating system");
    auto falta = pacote[EI_CLASS] == ELFCLASS64 ? programa_inteiro<Elf64_Ehdr, Elf64_Phdr>(pacote)
                                                : programa_inteiro<Elf32_Ehdr, Elf32_Phdr>(pacote);
    if (falta)
        return recusa(*falta);
    return {};
}

} // namespace atualizacao

std::expected<void, std::string> checar_pasta_gravavel(const std::filesystem::path& executavel) {
    auto pasta = executavel.parent_path();
    if (pasta.empty())
        pasta = ".";
    // Named like an install's own temporary file, so one left by a kill is removed by the next
    // install.
    std::string teste = (pasta / ("." + executavel.filename().string() + ".novo-XXXXXX")).string();
    Descritor d;
    d.fd = ::mkostemp(teste.data(), O_CLOEXEC);
    if (d.fd < 0) {
        const int codigo = errno;
        return std::unexpected(fmt::format(
            "Could not install the update: the program's folder {} cannot be written ({}); this "
            "copy is updated by installing it again",
            pasta.string(), erro_sistema(codigo)));
    }
    ::unlink(teste.c_str());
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

} // namespace vellamor
