// Start-up of the whole program, on the main thread before any other thread exists.
//
// `run` first opens the library (open_library): it finds the data folder, takes it for this
// process alone, opens the index in it and turns every registered source into a root for file
// access, one DesktopFs per source kept by source id and one shared CompositeFs over all of them.
// When another program already has the data folder, it prints "o Vellamor ja esta aberto nesta
// pasta de dados: {}"; when the index cannot be opened or its sources cannot be read, it prints
// "Vellamor nao conseguiu abrir o indice: {}". Either way the line goes to standard error and
// the process exits with status 0 without opening a window. What open_library produced then goes
// on to the audio engine, the application state and the window shell.
#pragma once

#include "index.h"
#include "vault_fs.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellamor {

// Source id to that source's root, a DesktopFs over the source's stored folder path (whether or
// not the folder is there now).
using Raizes = std::unordered_map<std::int64_t, std::shared_ptr<DesktopFs>>;

// The exclusive hold of one data folder: an flock on the file ".lock" inside it. Two programs
// on one data folder would each scan with their own generation and prune what the other just
// marked, so a start that finds the folder held goes no further. The descriptor is
// close-on-exec: an image that replaces this process (the restart after an update) takes the
// folder again. The hold ends when this object is destroyed or the process ends. Move-only.
class DataFolderLock {
public:
    DataFolderLock() = default;
    explicit DataFolderLock(int fd) : fd_(fd) {}
    ~DataFolderLock();
    DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    int fd_ = -1;
};

// Why open_library gave no library.
struct LibraryError {
    enum class Kind {
        AlreadyOpen, // another program holds the data folder; `text` is the folder
        Index,       // the folder, the index or its sources failed; `text` says how
    };
    Kind kind = Kind::Index;
    std::string text;

    // The one line start-up prints: "o Vellamor ja esta aberto nesta pasta de dados: {}" or
    // "Vellamor nao conseguiu abrir o indice: {}".
    std::string display() const;
};
std::ostream& operator<<(std::ostream& out, const LibraryError& error);

// What opening the library hands to the rest of start-up (`banco`, `raizes` and `cofre` become
// Estado's; `trava` stays with start-up for the life of the process).
struct OpenedLibrary {
    DataFolderLock trava;
    IndexConnection banco;
    Raizes raizes;
    // Over the same DesktopFs objects as `raizes`, in ascending source id, so a node inside two
    // nested sources belongs to the one registered first. Also handed to the audio engine.
    std::shared_ptr<CompositeFs> cofre;
};

// The folder "Vellamor" inside $XDG_DATA_HOME, else inside ~/.local/share ($HOME), else inside
// the temporary folder ($TMPDIR, else /tmp). A variable that is empty or not an absolute path
// counts as unset.
std::filesystem::path data_folder();

// The canonical absolute path of a source folder (links resolved), which a new source's root and
// node ids are made of; the folder is opened, read and entered, so it is known to be one whose
// files can be reached. NotFound carrying `path` as given (invalid UTF-8 replaced) when it does
// not exist; NotAFolder, likewise, when it is not a folder; Io for any other failure (a folder
// that may not be read or searched, or one on the way that may not be searched, a link loop).
FsResult<std::filesystem::path> resolver_raiz(std::string_view path);

// Where `path` leads now: its canonical path with every link resolved, or `path` itself when it
// leads nowhere (a folder that is away, a link loop).
std::string caminho_real(std::string_view path);

// Creates `folder` (and its missing parents) with mode 0700, takes it (DataFolderLock), then
// opens `folder`/index.db, reads its sources and makes their roots, one per source over its
// stored folder path. A folder that another user owns is refused, since the temporary folder is
// shared with other users. A folder held by another program is refused before the index or its
// journal files are touched.
std::expected<OpenedLibrary, LibraryError> open_library(const std::filesystem::path& folder);

// Writes `line` and a line break to standard error; a missing standard error is no failure.
void print_line(std::string_view line);

// Runs the program; the process exit code.
int run();

} // namespace vellamor
