#include "lib.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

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

} // namespace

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
    return fs::path(resolved);
}

std::expected<OpenedLibrary, std::string> open_library(const fs::path& folder) {
    create_private_folders(folder);
    if (auto refused = foreign_owner(folder)) return std::unexpected(*refused);

    auto banco = open_index(folder / "index.db");
    if (!banco) return std::unexpected(banco.error().display());
    auto sources = list_sources(*banco);
    if (!sources) return std::unexpected(sources.error().display()); // closes the connection

    OpenedLibrary library;
    library.banco = std::move(*banco);
    CompositeFs::Roots roots;
    for (const Source& source : *sources) {
        // A source whose folder is gone stays registered but gets no root until the program
        // restarts or the source is added again.
        auto root = resolver_raiz(source.node_id);
        if (!root) continue;
        auto vfs = std::make_shared<DesktopFs>(std::move(*root));
        library.raizes.insert_or_assign(source.id, vfs);
        roots.push_back(std::move(vfs));
    }
    library.cofre = std::make_shared<CompositeFs>(std::move(roots));
    return library;
}

int run() {
    auto library = open_library(data_folder());
    if (!library) {
        print_line(fmt::format("Vellamor nao conseguiu abrir o indice: {}", library.error()));
        return 0;
    }
    // The audio output, the engine, the application state and the window shell start from
    // here, from what `library` holds.
    return 0;
}

} // namespace vellamor
