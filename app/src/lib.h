// Start-up of the whole program, on the main thread before any other thread exists.
//
// `run` first opens the library (open_library): it finds the data folder, opens the index in it
// and turns every registered source into a root for file access, one DesktopFs per source kept
// by source id and one shared CompositeFs over all of them. When the index cannot be opened or
// its sources cannot be read, it prints "Vellamor nao conseguiu abrir o indice: {}" on standard
// error and the process exits with status 0 without opening a window. What open_library
// produced then goes on to the audio engine, the application state and the window shell.
#pragma once

#include "index.h"
#include "vault_fs.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellamor {

// Source id to that source's root, a DesktopFs over the source's stored folder path (whether or
// not the folder is there now).
using Raizes = std::unordered_map<std::int64_t, std::shared_ptr<DesktopFs>>;

// What opening the library hands to the rest of start-up (these become Estado's `banco`,
// `raizes` and `cofre`).
struct OpenedLibrary {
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

// Creates `folder` (and its missing parents) with mode 0700, then opens `folder`/index.db, reads
// its sources and makes their roots, one per source over its stored folder path. A folder that
// another user owns is refused, since the temporary folder is shared with other users. The error
// is the text that follows "Vellamor nao conseguiu abrir o indice: ".
std::expected<OpenedLibrary, std::string> open_library(const std::filesystem::path& folder);

// Writes `line` and a line break to standard error; a missing standard error is no failure.
void print_line(std::string_view line);

// Runs the program; the process exit code.
int run();

} // namespace vellamor
