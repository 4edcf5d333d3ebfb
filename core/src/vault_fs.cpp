/*
 * Reads and changes files below a root folder, and joins several such roots into one tree. In
 * DesktopFs, a node path is first compared with the root as text, then checked for NUL bytes, and
 * only then reaches a system call; failures come back as FsError values. The helpers split paths
 * into names, so that the spelling of separators does not affect these checks, and turn raw file
 * names into UTF-8. CompositeFs finds the root that owns a node and passes the call on. Its root
 * list is the state shared between threads: it is read or swapped under a lock, while the work on
 * disk runs after the lock is released.
 */
#include "vault_fs.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellamor {

// ---- Errors ----------------------------------------------------------------------------------

FsError FsError::from_errno(int err) {
    // Error 2, for example, becomes "No such file or directory (os error 2)" inside an Io error.
    // Callers that report a missing node as NotFound must therefore test errno before calling
    // this.
    return io(fmt::format("{} (os error {})", std::system_category().message(err), err));
}

// Picks the text by the alternative held in the variant. There is no catch-all overload, so adding
// an alternative without a matching one here stops the build.
std::string FsError::display() const {
    struct Visitor {
        std::string operator()(const NotFound& e) const {
            return fmt::format("no nao encontrado: {}", e.node);
        }
        std::string operator()(const NotAFolder& e) const {
            return fmt::format("nao e uma pasta: {}", e.node);
        }
        std::string operator()(const OutsideVault& e) const {
            return fmt::format("fora do cofre: {}", e.node);
        }
        std::string operator()(const InvalidName& e) const {
            return fmt::format("nome invalido: {}", e.text);
        }
        std::string operator()(const Io& e) const {
            return fmt::format("erro de entrada e saida: {}", e.message);
        }
    };
    return std::visit(Visitor{}, value);
}

// ---- Path helpers ------------------------------------------------------------------------------

namespace {

// A path read as components: whether it starts at the root separator, then its names. Repeated
// and trailing separators add nothing, and so does ".", which names the same folder.
struct Components {
    bool absolute = false;
    // Views into the text that was split: that text must outlive this object.
    std::vector<std::string_view> names;

    // Equality ignores the spelling of separators: "/a//b/" equals "/a/./b", but not "a/b", which
    // is relative.
    bool operator==(const Components&) const = default;
};

Components components(std::string_view path) {
    Components c;
    c.absolute = path.starts_with('/');
    std::size_t i = 0;
    // The last round may start at path.size(), where find and substr still work and give an empty
    // piece. For "/a//b/" the pieces are "", "a", "", "b" and "", leaving the names a and b; an
    // empty path gives no names.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view piece = path.substr(i, j - i);
        // ".." is kept as a name rather than resolved, because has_parent_component has to see it.
        if (!piece.empty() && piece != ".") c.names.push_back(piece);
        i = j + 1;
    }
    return c;
}

// Matches the whole name only, so names such as "a..b" or "..." are not taken for a step to the
// parent.
bool has_parent_component(const Components& c) {
    return std::ranges::find(c.names, std::string_view("..")) != c.names.end();
}

// `base` joined with one name, adding a separator only when `base` does not end in one.
std::string join(std::string_view base, std::string_view name) {
    std::string out(base);
    // Joining "/" and "a" gives "/a", and joining "/v" and "a" gives "/v/a".
    if (!out.ends_with('/')) out += '/';
    out += name;
    return out;
}

// The text of the last component, or the whole text when there is none ("/").
std::string last_name(std::string_view path) {
    Components c = components(path);
    // Trailing separators do not hide the name: "/m/a/" gives "a".
    if (c.names.empty()) return std::string(path);
    return std::string(c.names.back());
}

// The parent of `path` written from its components; none for a path without names.
std::optional<std::string> parent_of(std::string_view path) {
    Components c = components(path);
    // Both "/" and an empty path end here, as they have nothing to remove.
    if (c.names.empty()) return std::nullopt;
    c.names.pop_back();
    if (!c.absolute && c.names.empty()) return std::string("."); // a bare relative name
    std::string out;
    // The leading separator is written by itself, so "/a" yields "/" and "/a//b/" yields "/a".
    if (c.absolute) out += '/';
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        if (i > 0) out += '/';
        out += c.names[i];
    }
    return out;
}

// The path as a C string for a system call. The system reads a path only up to its first NUL,
// which would make it name a node other than the one that passed the inside check.
FsResult<std::string> native(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(FsError::io("file name contained an unexpected NUL byte"));
    // The copy also supplies the terminating NUL that c_str() needs and a string_view does not
    // promise.
    return std::string(path);
}

// ENOTDIR counts as missing too: if "a" is a regular file, looking up "a/b" fails with it, and no
// such node exists.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// The caller supplies both id and name, which lets list pass names converted to UTF-8 while
// entry_from_path passes the path it was given.
NodeEntry entry_from_stat(std::string node_id, std::string name, const struct stat& st) {
    NodeEntry e;
    e.node_id = std::move(node_id);
    e.name = std::move(name);
    e.is_dir = S_ISDIR(st.st_mode);
    // The system reports a size for folders as well, but it is not the size of their contents, so
    // folders show 0.
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    // tv_sec is rounded down (tv_nsec is never negative), so any instant before 1970 has a
    // negative tv_sec.
    if (st.st_mtim.tv_sec >= 0) e.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return e;
}

// Metadata of `path`, following links: NotFound(path) when it is missing, else Io.
FsResult<NodeEntry> entry_from_path(std::string_view path) {
    auto p = native(path);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) {
        // Saved at once, because later calls may overwrite errno before it is used.
        int err = errno;
        if (is_missing(err)) return std::unexpected(FsError::not_found(std::string(path)));
        return std::unexpected(FsError::from_errno(err));
    }
    // The id is the path exactly as received, not a tidied form; only the name is taken from its
    // components.
    return entry_from_stat(std::string(path), last_name(path), st);
}

// Full Unicode lower-case mapping of the root locale (no language-specific rules).
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())),
                              sink, nullptr, status);
    // The sink may hold only part of the text after a failure, so the unchanged input serves as
    // the result and sorting still has a complete key.
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

// Creates `folder` and every missing folder above it; an existing folder is no failure.
FsResult<void> make_folders(const std::string& folder) {
    // With an error_code the call reports failures here instead of throwing. A folder that already
    // exists leaves it clear, while a regular file in the way sets it.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(FsError::from_errno(ec.value()));
    return {};
}

// Owns the descriptor and closes it on destruction. Copying is deleted because two owners would
// close the same number twice, and by then it might belong to another open file.
class DesktopReader final : public FileReader {
public:
    explicit DesktopReader(int fd) : fd_(fd) {}
    ~DesktopReader() override { ::close(fd_); }
    DesktopReader(const DesktopReader&) = delete;
    DesktopReader& operator=(const DesktopReader&) = delete;

    // May return fewer bytes than the buffer holds, so callers that need an exact amount must
    // loop; 0 for a non-empty buffer means the end of the file. A read interrupted by a signal
    // before it got data is repeated.
    FsResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return std::unexpected(FsError::from_errno(errno));
        }
    }

    // The offset may be negative with Current or End. A target before the start of the file is an
    // error, while one past the end is accepted and later reads there return 0.
    FsResult<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) override {
        int w = whence == SeekFrom::Start ? SEEK_SET : whence == SeekFrom::Current ? SEEK_CUR
                                                                                    : SEEK_END;
        off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
        if (pos < 0) return std::unexpected(FsError::from_errno(errno));
        return static_cast<std::uint64_t>(pos);
    }

    // Asks the system on every call, so a change in length since opening is seen, and the read
    // position does not move.
    FsResult<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::unexpected(FsError::from_errno(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    int fd_;
};

// Owns its descriptor under the same rules as DesktopReader.
class DesktopWriter final : public FileWriter {
public:
    explicit DesktopWriter(int fd) : fd_(fd) {}
    ~DesktopWriter() override { ::close(fd_); }
    DesktopWriter(const DesktopWriter&) = delete;
    DesktopWriter& operator=(const DesktopWriter&) = delete;

    // Returns success only when all bytes were accepted. After an error, some of them may already
    // be in the file.
    FsResult<void> write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(FsError::from_errno(errno));
            }
            // The system may take only part: if it accepts 4 of 10 bytes, the next round offers
            // the remaining 6.
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

// closedir also closes the descriptor handed to fdopendir, so no separate close may follow once
// the DIR exists.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

// Compares text only, without asking the disk: "/v/a" and "/v/./a/" are the same, two links to one
// folder are not.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Compares whole names, not characters: with the root "/v", the paths "/v" and "/v/a" are inside
// and "/vault" is not. Any path with ".." is refused, even "/v/a/../b", which would end up inside.
bool is_inside_root(std::string_view root, std::string_view path) {
    Components p = components(path);
    if (has_parent_component(p)) return false;
    Components r = components(root);
    if (p == r) return true;
    // The size test must come before std::equal, which reads as many names from p as r has.
    return r.absolute == p.absolute && r.names.size() <= p.names.size() &&
           std::equal(r.names.begin(), r.names.end(), p.names.begin());
}

FsResult<void> check_name(std::string_view name) {
    // The length 3 is given explicitly because the set ends in a NUL, which a plain C string would
    // drop. Refusing "/" keeps the name to a single component; the backslash is refused although
    // the system would allow it.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::unexpected(FsError::invalid_name(std::string(name)));
    return {};
}

namespace {

// `bytes` as UTF-8: valid sequences are copied, and for every maximal invalid sequence
// `invalid` (the text so far, the bad bytes) appends what stands for it.
template <class Invalid>
std::string map_utf8(std::string_view bytes, Invalid invalid) {
    std::string out;
    out.reserve(bytes.size());
    // Read as unsigned, since a plain char may be negative for bytes from 0x80 up and the range
    // tests below would fail.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (this rules out
        // overlong forms, surrogates and values above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) { // a byte that never starts a sequence
            invalid(out, bytes.substr(i, 1));
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete or broken sequence is replaced once as
        // a whole (the maximal subpart), and the byte that broke it is read afresh.
        std::size_t k = 1;
        // For E2 82 41, len is 3, 82 is accepted and 41 is out of range, so k stops at 2: E2 82
        // goes to `invalid` as one unit and 41 is then copied as "A". A sequence cut off by the
        // end of the text also stops with k below len.
        while (k < len && i + k < n) {
            unsigned char b = s[i + k];
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            ++k;
        }
        if (k == len) out.append(bytes.substr(i, len));
        else invalid(out, bytes.substr(i, k));
        // k is at least 1, so the loop moves forward even when the second byte is already wrong.
        i += k;
    }
    return out;
}

} // namespace

// Puts one U+FFFD for each invalid sequence, so E2 82 before "A" becomes a single replacement
// character. The original bytes cannot be recovered from the result.
std::string utf8_lossy(std::string_view bytes) {
    return map_utf8(bytes, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

// Writes every bad byte separately, so the bytes stay readable: E2 82 before "A" becomes the text
// \xE2\x82A.
std::string utf8_escaped(std::string_view bytes) {
    return map_utf8(bytes, [](std::string& out, std::string_view bad) {
        for (unsigned char b : bad) out += fmt::format("\\x{:02X}", b);
    });
}

// Text that already contains a valid U+FFFD still counts as UTF-8, because valid sequences are
// copied unchanged.
bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

// Folders come before files, then names are ordered without regard to case. "A" and "a" of the
// same kind compare as equal, so only a stable sort gives them a fixed order.
bool compare_entries(const NodeEntry& a, const NodeEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower(a.name) < lower(b.name); // char_traits<char> compares as unsigned bytes
}

// ---- DesktopFs ---------------------------------------------------------------------------------

DesktopFs::DesktopFs(std::filesystem::path root) : root_(std::move(root)) {}

std::string DesktopFs::root_id() const { return utf8_lossy(root_.native()); }

// Tests the root before touching the disk, then uses stat to tell a missing node from one that is
// not a folder.
FsResult<std::vector<NodeEntry>> DesktopFs::list(std::string_view folder) const {
    if (!is_inside_root(root_.native(), folder))
        return std::unexpected(FsError::outside_vault(std::string(folder)));
    auto p = native(folder);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) {
        int err = errno;
        if (is_missing(err)) return std::unexpected(FsError::not_found(std::string(folder)));
        return std::unexpected(FsError::from_errno(err));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::not_a_folder(std::string(folder)));

    // The node may have been replaced since the stat above; O_DIRECTORY makes the open fail if it
    // is no longer a folder.
    int fd = ::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FsError::from_errno(errno));
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        // On failure the descriptor still belongs to this function and must be closed here, and
        // close may change errno, hence the copy.
        int err = errno;
        ::close(fd);
        return std::unexpected(FsError::from_errno(err));
    }

    std::vector<NodeEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, and it
        // is not cleared on success, so it has to be zero beforehand.
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) return std::unexpected(FsError::from_errno(errno));
            break;
        }
        std::string_view raw = d->d_name;
        if (raw == "." || raw == "..") continue;
        // One metadata query per child, following links; a child that cannot be read (a link
        // whose target is missing, a child removed meanwhile) is left out.
        struct stat cst {};
        // Looks up the raw name relative to the open folder, so the query uses the bytes on disk
        // rather than the converted text.
        if (::fstatat(::dirfd(dir.get()), d->d_name, &cst, 0) != 0) continue;
        std::string name = utf8_lossy(raw);
        // Must be built before the next line moves `name` away.
        std::string id = join(folder, name);
        entries.push_back(entry_from_stat(std::move(id), std::move(name), cst));
    }

    // Stable sort on precomputed keys: the same order as compare_entries, lower-casing each name
    // once instead of at every comparison.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(lower(e.name));
    // Sorts indexes instead of entries, so that keys[i] keeps belonging to entries[i]. For the
    // file "b", the folder "A" and the file "a", the order 0, 1, 2 becomes 1, 2, 0.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    std::vector<NodeEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in the order, so no entry is moved from twice.
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

FsResult<NodeEntry> DesktopFs::stat(std::string_view node) const {
    if (!is_inside_root(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    return entry_from_path(node);
}

FsResult<std::unique_ptr<FileReader>> DesktopFs::open_read(std::string_view node) const {
    if (!is_inside_root(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    auto p = native(node);
    if (!p) return std::unexpected(p.error());
    // O_NONBLOCK only for the open itself: a named pipe would otherwise block until a writer
    // appears.
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (is_missing(err)) return std::unexpected(FsError::not_found(std::string(node)));
        return std::unexpected(FsError::from_errno(err));
    }
    // The reader takes over the descriptor before the remaining checks, so each early return below
    // closes it.
    auto reader = std::make_unique<DesktopReader>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
    // The system opens a folder for reading too; only its reads fail. Refuse it here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::from_errno(EISDIR));
    int flags = ::fcntl(fd, F_GETFL);
    // Clears only this flag and keeps the others; later reads then wait for data instead of
    // failing with EAGAIN.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(FsError::from_errno(errno));
    return reader;
}

FsResult<std::unique_ptr<FileWriter>> DesktopFs::create_file(std::string_view node) const {
    if (!is_inside_root(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    auto p = native(node);
    if (!p) return std::unexpected(p.error());
    // Missing folders are created first: for "/v/new/a" this makes "/v/new". They remain even if
    // opening the file then fails.
    if (auto parent = parent_of(*p)) {
        if (auto made = make_folders(*parent); !made) return std::unexpected(made.error());
    }
    // An existing file is emptied at this point, before the first write. The mode 0666 is reduced
    // by the umask of the process.
    int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(FsError::from_errno(errno));
    return std::make_unique<DesktopWriter>(fd);
}

FsResult<std::string> DesktopFs::rename(std::string_view node, std::string_view new_name) const {
    if (auto ok = check_name(new_name); !ok) return std::unexpected(ok.error());
    if (!is_inside_root(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    auto parent = parent_of(node);
    if (!parent) return std::unexpected(FsError::outside_vault(std::string(node)));
    std::string target = join(*parent, new_name);
    // Catches renaming the root itself: with the root "/v", the new name "w" would give "/w",
    // which lies outside.
    if (!is_inside_root(root_.native(), target))
        return std::unexpected(FsError::outside_vault(target));
    // This check covers `target` as well, since its parent comes from `node` and check_name has
    // already refused a NUL in the new name.
    auto from = native(node);
    if (!from) return std::unexpected(from.error());
    struct stat st {};
    // Gives a clear message when the name is taken. stat follows links, so a link with a missing
    // target is not noticed here and is left to the flag below.
    if (::stat(target.c_str(), &st) == 0)
        return std::unexpected(FsError::invalid_name(fmt::format("{} ja existe", new_name)));
    // RENAME_NOREPLACE: a target that appeared since the test above makes the move fail.
    if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(FsError::from_errno(errno));
    return target;
}

// Also creates missing folders above the new one, and succeeds if the folder already exists.
FsResult<std::string> DesktopFs::create_folder(std::string_view folder,
                                               std::string_view name) const {
    if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
    if (!is_inside_root(root_.native(), folder))
        return std::unexpected(FsError::outside_vault(std::string(folder)));
    std::string path = join(folder, name);
    if (!is_inside_root(root_.native(), path)) return std::unexpected(FsError::outside_vault(path));
    auto p = native(path);
    if (!p) return std::unexpected(p.error());
    if (auto made = make_folders(*p); !made) return std::unexpected(made.error());
    return path;
}

FsResult<void> DesktopFs::remove(std::string_view node) const {
    // same_path refuses the root in any spelling, such as "/v/" for "/v".
    if (!is_inside_root(root_.native(), node) || same_path(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    auto p = native(node);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    // Unlike DesktopFs::stat, a missing node is reported here as an Io error, not as NotFound.
    if (::stat(p->c_str(), &st) != 0) return std::unexpected(FsError::from_errno(errno));
    // rmdir removes only an empty folder.
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(p->c_str()) : ::unlink(p->c_str());
    if (rc != 0) return std::unexpected(FsError::from_errno(errno));
    return {};
}

FsResult<std::string> DesktopFs::relative_path(std::string_view node) const {
    if (!is_inside_root(root_.native(), node))
        return std::unexpected(FsError::outside_vault(std::string(node)));
    Components r = components(root_.native());
    Components p = components(node);
    std::string out;
    // The inside check proved that the first names equal the root's, so skipping that many leaves
    // the relative part: "/v/a//b" under "/v" gives "a/b", and the root itself gives an empty
    // string.
    for (std::size_t i = r.names.size(); i < p.names.size(); ++i) {
        if (!out.empty()) out += '/';
        out += p.names[i];
    }
    return out;
}

// Turns a relative path into a node id without asking whether it exists. Empty pieces are skipped,
// so "/a//b" means "a/b" and an empty text means the root; "." and ".." are refused by check_name.
FsResult<std::string> DesktopFs::resolve(std::string_view relative) const {
    std::string path = root_.native();
    std::size_t i = 0;
    while (i <= relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string_view::npos) j = relative.size();
        std::string_view piece = relative.substr(i, j - i);
        // Advances before the `continue` below, which would otherwise repeat the same empty piece
        // forever.
        i = j + 1;
        if (piece.empty()) continue;
        if (auto ok = check_name(piece); !ok) return std::unexpected(ok.error());
        path = join(path, piece);
    }
    if (!is_inside_root(root_.native(), path)) return std::unexpected(FsError::outside_vault(path));
    return utf8_lossy(path);
}

// ---- CompositeFs -------------------------------------------------------------------------------

CompositeFs::CompositeFs(Roots roots) : roots_(std::move(roots)) {}

void CompositeFs::replace_roots(Roots roots) {
    {
        // Exclusive, and held only for the swap. Calls that already hold a shared_ptr to an old
        // root carry on with it, and that root lives until the last of them ends.
        std::unique_lock lock(lock_);
        roots_.swap(roots);
    }
    // The old list is released here, outside the lock.
}

// Returns a copy, so callers can go through the roots and do slow work without holding the lock.
CompositeFs::Roots CompositeFs::snapshot_roots() const {
    std::shared_lock lock(lock_);
    return roots_;
}

// The first root that accepts the node wins, so order matters when roots are nested: with "/m"
// before "/m/x", the node "/m/x/a" belongs to "/m". relative_path runs under the shared lock here,
// so it must not call replace_roots.
FsResult<std::shared_ptr<VaultFs>> CompositeFs::owner_of(std::string_view node) const {
    std::shared_lock lock(lock_);
    for (const auto& root : roots_) {
        if (root->relative_path(node)) return root;
    }
    return std::unexpected(FsError::outside_vault(std::string(node)));
}

std::string CompositeFs::root_id() const {
    Roots roots = snapshot_roots();
    // The first root stands for the whole; without roots the id is empty, as front() may not be
    // called on an empty list.
    return roots.empty() ? std::string() : roots.front()->root_id();
}

FsResult<std::vector<NodeEntry>> CompositeFs::list(std::string_view folder) const {
    auto owner = owner_of(folder);
    if (!owner) return std::unexpected(owner.error());
    // The lock was released when owner_of returned, so a slow listing does not hold up
    // replace_roots.
    return (*owner)->list(folder);
}

FsResult<NodeEntry> CompositeFs::stat(std::string_view node) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    return (*owner)->stat(node);
}

FsResult<std::unique_ptr<FileReader>> CompositeFs::open_read(std::string_view node) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    // A DesktopReader keeps only its descriptor, so it goes on working after its root has been
    // replaced.
    return (*owner)->open_read(node);
}

FsResult<std::unique_ptr<FileWriter>> CompositeFs::create_file(std::string_view node) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    return (*owner)->create_file(node);
}

FsResult<std::string> CompositeFs::rename(std::string_view node,
                                          std::string_view new_name) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    // The owner checks the new path against its own root, so a rename cannot move a node into
    // another root.
    return (*owner)->rename(node, new_name);
}

FsResult<std::string> CompositeFs::create_folder(std::string_view folder,
                                                 std::string_view name) const {
    auto owner = owner_of(folder);
    if (!owner) return std::unexpected(owner.error());
    return (*owner)->create_folder(folder, name);
}

FsResult<void> CompositeFs::remove(std::string_view node) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    return (*owner)->remove(node);
}

FsResult<std::string> CompositeFs::relative_path(std::string_view node) const {
    auto owner = owner_of(node);
    if (!owner) return std::unexpected(owner.error());
    // The result does not say which root it came from; resolve has to search the roots again to go
    // back.
    return (*owner)->relative_path(node);
}

// Tries the roots in order and returns the first node that exists. If "a" is missing under the
// first root and present under the second, the second root's id is returned. Works on a snapshot
// because stat may reach the disk.
FsResult<std::string> CompositeFs::resolve(std::string_view relative) const {
    Roots roots = snapshot_roots();
    if (roots.empty()) return std::unexpected(FsError::invalid_name(std::string(relative)));
    FsError last = FsError::invalid_name(std::string(relative));
    for (const auto& root : roots) {
        auto node = root->resolve(relative);
        if (!node) {
            last = node.error();
            continue;
        }
        if (root->stat(*node)) return node;
        // Any failure of stat counts as not found and the search continues. If no root has the
        // node, the caller gets the error of the last root tried.
        last = FsError::not_found(*node);
    }
    return std::unexpected(last);
}

} // namespace vellamor
