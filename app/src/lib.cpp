#include "lib.h"

#include "atualizacao.h"
#include "comandos.h"
#include "config.h"
#include "estado.h"
#include "eventos.h"
#include "output.h"
#include "engine.h"
#include "shell/shell.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellamor {

namespace fs = std::filesystem;

namespace {

// An environment variable naming an absolute path; anything else counts as unset.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// Creates the folder and every missing folder above it with mode 0700. Failures are not reported
// here: opening the index inside then fails with its own message.
void create_private_folders(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (prefix != prefix.root_path()) ::mkdir(prefix.c_str(), 0700);
    }
}

// The data folder may lie in the temporary folder, where any user can create names: refuse a
// folder (or a link to one) that someone else made, so the index is never written into a place
// another user controls.
std::optional<std::string> foreign_owner(const fs::path& folder) {
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt; // the index open reports it
    bool foreign = st.st_uid != me;
    if (!foreign && S_ISLNK(st.st_mode) && ::stat(folder.c_str(), &st) == 0)
        foreign = st.st_uid != me;
    if (!foreign) return std::nullopt;
    return fmt::format("a pasta de dados pertence a outro usuario: {}",
                       utf8_lossy(folder.native()));
}

// Takes `folder` for this process: flock on `folder`/.lock, never waiting. The file is kept
// (removing it would let a third start lock a new file while the second still holds the old).
// It may be opened read-only: an flock needs no write permission.
std::expected<DataFolderLock, LibraryError> lock_data_folder(const fs::path& folder) {
    const fs::path path = folder / ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        const int err = errno;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0)
            return std::unexpected(
                LibraryError{LibraryError::Kind::Index,
                             fmt::format("a pasta de dados nao pode ser travada: {}: {}",
                                         std::strerror(err), utf8_lossy(path.native()))});
    }
    DataFolderLock lock(fd);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                LibraryError{LibraryError::Kind::AlreadyOpen, utf8_lossy(folder.native())});
        return std::unexpected(
            LibraryError{LibraryError::Kind::Index,
                         fmt::format("a pasta de dados nao pode ser travada: {}: {}",
                                     std::strerror(errno), utf8_lossy(path.native()))});
    }
    return lock;
}

LibraryError index_failure(std::string text) {
    return LibraryError{LibraryError::Kind::Index, std::move(text)};
}

} // namespace

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::string LibraryError::display() const {
    if (kind == Kind::AlreadyOpen)
        return fmt::format("o Vellamor ja esta aberto nesta pasta de dados: {}", text);
    return fmt::format("Vellamor nao conseguiu abrir o indice: {}", text);
}

std::ostream& operator<<(std::ostream& out, const LibraryError& error) {
    return out << error.display();
}

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    // fwrite, not fmt::print: that throws when standard error is closed.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

fs::path data_folder() {
    fs::path base;
    if (auto xdg = absolute_env("XDG_DATA_HOME")) {
        base = *xdg;
    } else if (auto home = absolute_env("HOME")) {
        base = *home / ".local" / "share";
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec || base.empty()) base = "/tmp";
    }
    return base / "Vellamor";
}

FsResult<fs::path> resolver_raiz(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(FsError::io("file name contained an unexpected NUL byte"));
    std::string text(path);
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) == nullptr) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return std::unexpected(FsError::not_found(utf8_lossy(path)));
        return std::unexpected(FsError::from_errno(err));
    }
    // A root is a folder that can be listed: a file, or a folder the user may not read, would
    // only fail every scan later. Opening it and reading its first entries is that listing.
    const int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOTDIR)
            return std::unexpected(FsError::not_a_folder(utf8_lossy(path)));
        if (err == ENOENT) // gone since it was resolved
            return std::unexpected(FsError::not_found(utf8_lossy(path)));
        return std::unexpected(FsError::from_errno(err));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return std::unexpected(FsError::from_errno(err));
    }
    errno = 0;
    const bool listed = ::readdir(dir) != nullptr || errno == 0;
    int err = errno;
    // Listing names is not entering: a folder that may be read but not searched (mode 644, as
    // after chmod -R 644) lists its names, but every file and folder in it then fails. Looking
    // up "." in it needs the search permission that each of its children will need.
    struct stat st {};
    const bool entered = listed && ::fstatat(::dirfd(dir), ".", &st, 0) == 0;
    if (listed && !entered)
        err = errno;
    ::closedir(dir);
    if (!entered)
        return std::unexpected(FsError::from_errno(err));
    return fs::path(resolved);
}

std::string caminho_real(std::string_view path) {
    std::string text(path);
    if (text.find('\0') != std::string::npos) return text;
    char resolved[PATH_MAX];
    if (::realpath(text.c_str(), resolved) == nullptr) return text;
    return resolved;
}

std::expected<OpenedLibrary, LibraryError> open_library(const fs::path& folder) {
    create_private_folders(folder);
    if (auto refused = foreign_owner(folder))
        return std::unexpected(index_failure(*refused));
    auto trava = lock_data_folder(folder);
    if (!trava)
        return std::unexpected(std::move(trava.error()));

    auto banco = open_index(folder / "index.db");
    if (!banco)
        return std::unexpected(index_failure(banco.error().display()));
    auto sources = list_sources(*banco);
    if (!sources) // closes the connection
        return std::unexpected(index_failure(sources.error().display()));

    OpenedLibrary library;
    library.trava = std::move(*trava);
    library.banco = std::move(*banco);
    CompositeFs::Roots roots;
    for (const Source& source : *sources) {
        // The root is the folder's path as it was registered, not where it leads today: the
        // tracks' node ids are made of that text, so a library moved to another disk with a link
        // left in its place (or below a parent folder that became a link) keeps playing and
        // scanning with the same rows. Nothing is checked here: a folder that is away (an
        // unplugged drive) fails its scans, keeping every row, and plays once it is back.
        auto vfs = std::make_shared<DesktopFs>(fs::path(source.node_id));
        library.raizes.insert_or_assign(source.id, vfs);
        roots.push_back(std::move(vfs));
    }
    library.cofre = std::make_shared<CompositeFs>(std::move(roots));
    return library;
}

namespace {

// Runs `corpo` on a thread of its own with an 8 MiB stack and waits for it; false when the
// thread cannot be created.
bool em_thread_de_8mib(const std::function<void()>& corpo) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool ok = pthread_attr_setstacksize(&attr, std::size_t{8} << 20) == 0;
    pthread_t thread{};
    auto entrada = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool criada =
        ok && pthread_create(&thread, &attr, entrada, const_cast<std::function<void()>*>(&corpo)) == 0;
    pthread_attr_destroy(&attr);
    if (!criada) return false;
    pthread_join(thread, nullptr);
    return true;
}

// The audio output and the engine; absent (library only) when either fails to start.
std::optional<EngineHandle> iniciar_audio(const std::shared_ptr<CompositeFs>& cofre) {
    auto device = open_output();
    if (!device) {
        print_line(fmt::format("audio indisponivel, abrindo so a biblioteca: {}",
                               device.error().display()));
        return std::nullopt;
    }
    auto motor = start_engine(std::move(*device), cofre);
    if (!motor) {
        print_line(fmt::format("motor de audio nao subiu: {}", motor.error().display()));
        return std::nullopt;
    }
    return std::move(*motor);
}

// Leaves the process at once with `codigo`. The engine thread, the event thread and the update
// tasks still run; static destructors must not race them, and the index needs no closing (WAL
// keeps every committed change).
[[noreturn]] void sair_ja(int codigo) {
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(codigo);
}

} // namespace

int run() {
    // `library` lives until the process ends, and with it the hold of the data folder.
    auto library = open_library(data_folder());
    if (!library) {
        print_line(library.error().display());
        return 0;
    }

    auto motor = iniciar_audio(library->cofre);
    auto estado = std::make_shared<Estado>(library->cofre, std::move(library->banco),
                                           std::move(library->raizes), std::move(motor));
    library->cofre.reset(); // Estado and the engine hold the composite root from here

    std::optional<std::expected<Contexto, std::string>> contexto;
    if (!em_thread_de_8mib([&] { contexto = montar_contexto(arquivos_embutidos()); })) {
        print_line("unable to create thread with 8MiB stack");
        return 1;
    }
    if (!*contexto) {
        print_line(fmt::format("configuracao embutida invalida: {}", contexto->error()));
        return 101;
    }

    // The update commands and the start-up check need the running shell (its emitter and its
    // restart), so their settings are filled in once the shell exists, before its loop runs.
    auto atualizacoes = std::make_shared<std::shared_ptr<const Atualizacoes>>();

    ConfigShell config;
    config.contexto = std::move(**contexto);
    config.estado = estado;
    config.comandos = [estado_fraco = std::weak_ptr<Estado>(estado), atualizacoes](Invocacao& chamada) {
        auto estado = estado_fraco.lock();
        return estado && despachar_comando(*estado, chamada, *atualizacoes);
    };
    config.preparar = [ref = estado, atualizacoes](const Aplicacao& app) mutable
        -> std::expected<void, std::string> {
        if (auto iniciada = iniciar_eventos(ref, app.emissor()); !iniciada) {
            print_line(fmt::format("thread de eventos: {}", iniciada.error()));
            sair_ja(1);
        }
        if (*atualizacoes) checagem_inicial(*atualizacoes);
        ref.reset();
        return {};
    };

    auto shell = Shell::criar(std::move(config));
    if (!shell) {
        print_line(fmt::format("falha ao iniciar a janela do Vellamor: {}", shell.error()));
        // The shell's copies are gone with it; releasing the last reference here closes the
        // index and stops the engine thread before the process ends.
        estado.reset();
        return 1;
    }
    const Aplicacao app = (*shell)->aplicacao();
    if (auto ajustes = config_atualizador((*shell)->contexto())) {
        *atualizacoes = std::make_shared<const Atualizacoes>(std::move(*ajustes), app.emissor(),
                                                             [app] { app.reiniciar(); });
    } else {
        print_line(fmt::format("checagem de atualizacao falhou: {}", ajustes.error()));
    }
    estado.reset(); // the shell's managed state and the setup hook hold their own references

    sair_ja((*shell)->executar());
}

} // namespace vellamor
