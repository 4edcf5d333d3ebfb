// File access: every read of an audio file or a folder goes through a VaultFs, an interface over
// node ids. On this system a node id is the node's absolute POSIX path as UTF-8 text, below its
// root: "/" separates the names, names compare byte for byte (letter case matters), and a root
// is the path of a source folder as it was registered, its canonical path then (see
// resolver_raiz in the app). The system follows links on the way, so a root whose folder has
// since become a link, or lies below a folder that has, still serves its nodes by their texts.
//
// - DesktopFs serves one root folder (one registered source). It holds nothing but the root and
//   never changes.
// - CompositeFs serves the union of several roots and hands each operation to the first root in
//   its list that contains the node; the list is swapped whole by replace_roots.
//
// Contract shared by every operation: nothing is cached, each call goes to the file system; a
// node outside the root is refused (FsError::OutsideVault) before the disk is touched, by
// comparing path components (so "/music2" is not inside "/music", and any ".." component is
// outside). Names read from the disk that are not valid UTF-8 are listed with each invalid
// sequence replaced by U+FFFD; such a node's id does not lead back to it. Every object here may
// be called from any number of threads at once; readers and writers belong to one thread at a
// time. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellamor {

// ---- Errors ----------------------------------------------------------------------------------

struct FsError {
    struct NotFound {
        std::string node; // the node id, or the path text that was looked up
        bool operator==(const NotFound&) const = default;
    };
    struct NotAFolder {
        std::string node;
        bool operator==(const NotAFolder&) const = default;
    };
    struct OutsideVault {
        std::string node; // the node id, or the path text that fell outside
        bool operator==(const OutsideVault&) const = default;
    };
    struct InvalidName {
        std::string text; // the refused name, "{name} ja existe", or a relative path
        bool operator==(const InvalidName&) const = default;
    };
    struct Io {
        std::string message; // the system's words, e.g. "Permission denied (os error 13)"
        bool operator==(const Io&) const = default;
    };

    std::variant<NotFound, NotAFolder, OutsideVault, InvalidName, Io> value;

    static FsError not_found(std::string node) { return {NotFound{std::move(node)}}; }
    static FsError not_a_folder(std::string node) { return {NotAFolder{std::move(node)}}; }
    static FsError outside_vault(std::string node) { return {OutsideVault{std::move(node)}}; }
    static FsError invalid_name(std::string text) { return {InvalidName{std::move(text)}}; }
    static FsError io(std::string message) { return {Io{std::move(message)}}; }
    // Io carrying the system's text for the errno value `err`.
    static FsError from_errno(int err);

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // "no nao encontrado: {}", "nao e uma pasta: {}", "fora do cofre: {}", "nome invalido: {}",
    // "erro de entrada e saida: {}".
    std::string display() const;

    bool operator==(const FsError&) const = default;
};

template <class T>
using FsResult = std::expected<T, FsError>;

// ---- Records -----------------------------------------------------------------------------------

// One node as list and stat report it.
struct NodeEntry {
    std::string node_id;
    std::string name; // last path component; the whole path text when there is none ("/")
    std::uint64_t size = 0; // bytes; 0 for a folder
    std::optional<std::uint64_t> modified; // last write, whole seconds since 1970; absent before
    bool is_dir = false; // a folder, or a link to one (links are followed)

    bool operator==(const NodeEntry&) const = default;
};

// ---- Readers and writers -----------------------------------------------------------------------

enum class SeekFrom { Start, Current, End };

// The bytes of one open file. Closes the file when released. Used by one thread at a time (the
// tag reader wraps it in a TagLib IOStream, the decoder in an FFmpeg AVIOContext).
class FileReader {
public:
    virtual ~FileReader() = default;
    // Reads up to buffer.size() bytes at the current position; the count read, 0 at the end.
    virtual FsResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // Moves the position; the new position from the start. A position before 0 is an Io error.
    virtual FsResult<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) = 0;
    // The file's current length in bytes (the position is not moved).
    virtual FsResult<std::uint64_t> size() = 0;
};

// A file opened for writing. Closes the file when released.
class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Writes all of `bytes` at the current position.
    virtual FsResult<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// ---- The interface -----------------------------------------------------------------------------

// Node ids and names are borrowed UTF-8 texts. Shared by std::shared_ptr; callable from any
// thread at once.
class VaultFs {
public:
    virtual ~VaultFs() = default;

    // The node id of the root.
    virtual std::string root_id() const = 0;
    // The folder's children ("." and ".." excluded, hidden entries included) in listing order:
    // folders first, then by lower-cased name compared as UTF-8 bytes; a child whose metadata
    // cannot be read (a dangling link, a child removed meanwhile) is left out.
    virtual FsResult<std::vector<NodeEntry>> list(std::string_view folder) const = 0;
    virtual FsResult<NodeEntry> stat(std::string_view node) const = 0;
    virtual FsResult<std::unique_ptr<FileReader>> open_read(std::string_view node) const = 0;
    // Creates the missing folders above the node, then creates the file or cuts it to length 0.
    virtual FsResult<std::unique_ptr<FileWriter>> create_file(std::string_view node) const = 0;
    // Renames within the node's folder, never replacing an existing node; the new node id.
    virtual FsResult<std::string> rename(std::string_view node,
                                         std::string_view new_name) const = 0;
    // Creates folder/name and any missing folder above it (an existing folder is no failure);
    // the new folder's node id.
    virtual FsResult<std::string> create_folder(std::string_view folder,
                                                std::string_view name) const = 0;
    // Deletes a file or an empty folder; the root is refused.
    virtual FsResult<void> remove(std::string_view node) const = 0;
    // The path below the root with its names joined by "/"; empty for the root. Never touches
    // the disk.
    virtual FsResult<std::string> relative_path(std::string_view node) const = 0;
    // The node id of a "/"-separated path below the root (empty pieces are skipped).
    virtual FsResult<std::string> resolve(std::string_view relative) const = 0;
};

// ---- Path helpers (exposed for tests and for the start-up code) --------------------------------

// Whether `path` lies at or below `root`, by components: a path with a ".." component is never
// inside; repeated and trailing "/" and "." components add nothing.
bool is_inside_root(std::string_view root, std::string_view path);
// Whether both paths have the same components in the same order.
bool same_path(std::string_view a, std::string_view b);
// InvalidName(name) for "", ".", "..", or a name holding "/", "\" or NUL.
FsResult<void> check_name(std::string_view name);
// `bytes` as UTF-8 with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// `bytes` as UTF-8 with every byte of an invalid sequence written as \xHH (upper-case hex), for
// messages that must name a path exactly.
std::string utf8_escaped(std::string_view bytes);
// Whether `bytes` is valid UTF-8 throughout.
bool is_utf8(std::string_view bytes);
// The listing order: true when `a` comes before `b`.
bool compare_entries(const NodeEntry& a, const NodeEntry& b);

// ---- Implementations ---------------------------------------------------------------------------

// One root folder of the local file system.
class DesktopFs final : public VaultFs {
public:
    // `root` is an absolute path, canonical when the source was registered (resolver_raiz); it
    // is not checked to be a folder, or to be there at all.
    explicit DesktopFs(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    std::string root_id() const override;
    FsResult<std::vector<NodeEntry>> list(std::string_view folder) const override;
    FsResult<NodeEntry> stat(std::string_view node) const override;
    FsResult<std::unique_ptr<FileReader>> open_read(std::string_view node) const override;
    FsResult<std::unique_ptr<FileWriter>> create_file(std::string_view node) const override;
    FsResult<std::string> rename(std::string_view node, std::string_view new_name) const override;
    FsResult<std::string> create_folder(std::string_view folder,
                                        std::string_view name) const override;
    FsResult<void> remove(std::string_view node) const override;
    FsResult<std::string> relative_path(std::string_view node) const override;
    FsResult<std::string> resolve(std::string_view relative) const override;

private:
    std::filesystem::path root_;
};

// The union of several roots, in routing order. The list is guarded by a reader-writer lock held
// only while the owner of a node is found or the list is copied, never while a root works.
class CompositeFs final : public VaultFs {
public:
    using Roots = std::vector<std::shared_ptr<VaultFs>>;

    explicit CompositeFs(Roots roots = {});

    // Swaps the whole list under the write lock. A root dropped here stays alive until the
    // operations running on it end.
    void replace_roots(Roots roots);
    // A copy of the list, taken under the read lock.
    Roots snapshot_roots() const;

    // The first root's id, or "" without roots.
    std::string root_id() const override;
    FsResult<std::vector<NodeEntry>> list(std::string_view folder) const override;
    FsResult<NodeEntry> stat(std::string_view node) const override;
    FsResult<std::unique_ptr<FileReader>> open_read(std::string_view node) const override;
    FsResult<std::unique_ptr<FileWriter>> create_file(std::string_view node) const override;
    FsResult<std::string> rename(std::string_view node, std::string_view new_name) const override;
    FsResult<std::string> create_folder(std::string_view folder,
                                        std::string_view name) const override;
    FsResult<void> remove(std::string_view node) const override;
    FsResult<std::string> relative_path(std::string_view node) const override;
    // The first root whose resolve answers a node that also passes stat; without roots,
    // InvalidName(relative); otherwise the last root's error (NotFound when its stat failed).
    FsResult<std::string> resolve(std::string_view relative) const override;

private:
    // The first root whose relative_path answers; OutsideVault(node) when none does.
    FsResult<std::shared_ptr<VaultFs>> owner_of(std::string_view node) const;

    mutable std::shared_mutex lock_;
    Roots roots_;
};

} // namespace vellamor
