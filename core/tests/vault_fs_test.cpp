// File access against real folders in a temporary folder.
#include "vault_fs.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// Keeps the order of the listing, so that one comparison with a vector checks which entries are
// present and how they are sorted.
std::vector<std::string> names(const std::vector<NodeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// A root folder (canonical, as start-up makes it) with its DesktopFs.
struct Vault {
    // The members are built in the order declared, each from the one before it, and destroyed in
    // reverse, so the temporary folder outlasts the DesktopFs that works in it. Moving one of
    // these lines up would read a member that is not built yet.
    TempDir tmp;
    // The root is a folder inside the temporary one, so a test can put things beside or above the
    // root and still leave nothing behind elsewhere.
    fs::path root = fs::canonical(tmp.path()) / "lib";
    std::string id = root.string();
    DesktopFs vfs{root};

    // Runs after `vfs` is built: the DesktopFs is handed the path of a folder that does not exist
    // until this line makes it.
    Vault() { fs::create_directory(root); }
    // Joins plain text and tidies nothing, so spellings such as "empty/.." or "a//b.mp3/" reach
    // the code under test as written.
    std::string node(std::string_view rel) const { return id + "/" + std::string(rel); }
};

// ---- Path rules ------------------------------------------------------------------------------

TEST(VaultPaths, InsideRootByComponents) {
    struct Case {
        std::string_view root, path;
        bool inside;
    };
    const Case cases[] = {
        {"/music", "/music", true},
        {"/music", "/music/", true},
        {"/music", "/music/a/b.mp3", true},
        {"/music", "/music//a///b.mp3", true},
        {"/music", "/music/./a", true},
        {"/music/", "/music/a", true},
        {"/music", "/music2", false},       // a string prefix is not a component prefix
        {"/music", "/music2/a.mp3", false},
        {"/music", "/mus", false},
        {"/music", "/", false},
        {"/music", "/Music/a.mp3", false},  // names compare with their letter case
        {"/music", "music/a.mp3", false},   // relative paths never lie inside
        {"/music", "", false},
        {"/music", "/music/../music/a", false}, // ".." is outside even when it leads back
        {"/music", "/music/a/..", false},
        {"/music", "/music/..", false},
        {"/music/a", "/music", false},
        {"/", "/anything/at/all", true},
        {"/", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_inside_root(c.root, c.path), c.inside) << c.root << " vs " << c.path;
}

// Empty and "." components drop out before the comparison. Letter case, the leading separator and
// the number of components still count.
TEST(VaultPaths, SamePathIgnoresRepeatedAndTrailingSeparators) {
    EXPECT_TRUE(same_path("/a//b/", "/a/b"));
    EXPECT_TRUE(same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/B"));
    EXPECT_FALSE(same_path("/a/b", "a/b"));
    EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
}

TEST(VaultPaths, CheckName) {
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal, so "a\0b"sv has three bytes. A conversion
    // from a plain literal would stop at the NUL and yield "a", which is a good name.
    for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "a\\b"sv, "a\0b"sv, "/"sv}) {
        auto r = check_name(bad);
        ASSERT_FALSE(r) << bad;
        // The error carries the refused name whole, the NUL and what follows it included.
        EXPECT_EQ(r.error(), FsError::invalid_name(std::string(bad)));
    }
    // A dot name is refused just when it is exactly "." or "..". Three dots, a leading dot, a
    // colon, a space and letters beyond ASCII pass.
    for (std::string_view good : {"a"sv, "..."sv, ".hidden"sv, "D:x"sv, "a b.mp3"sv, "ção"sv})
        EXPECT_TRUE(check_name(good)) << good;
}

TEST(VaultPaths, Utf8LossyReplacesEachMaximalInvalidSequence) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // One mark stands for the longest run that could still begin a valid character. E2 82 begins a
    // three-byte one, so it gives one mark. C0 can begin nothing, and A0 may not follow ED, so
    // there each byte gets its own mark. The literals split before "b" because a hex escape takes
    // in every hex digit after it: \xFFb would be read as one escape.
    const Case cases[] = {
        {"plain.mp3", "plain.mp3"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"a\xE2\x82", "a" + fffd},               // truncated sequence: one replacement
        {"\xE2\x82" "b", fffd + "b"},
        {"\xC0\xAF", fffd + fffd},               // overlong form
        {"\xED\xA0\x80", fffd + fffd + fffd},    // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\x80", fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// Unlike utf8_lossy, this form loses no byte: E2 82 becomes two escapes, where the lossy form puts
// a single mark.
TEST(VaultPaths, Utf8EscapedWritesEveryByteOfAnInvalidSequence) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    const Case cases[] = {
        {"/m\xC3\xBAsica/a\\b", "/m\xC3\xBAsica/a\\b", true}, // a backslash stays as it is
        {"/m\xFAsica", "/m\\xFAsica", false},
        {"a\xE2\x82", "a\\xE2\\x82", false}, // truncated: both bytes
        {"\xC0\xAF/x", "\\xC0\\xAF/x", false},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_escaped(c.in), c.out) << c.in;
        // In each row the text comes back unchanged exactly when it is valid. The escaped text
        // alone cannot tell the two apart, since a valid name may itself contain a backslash, an x
        // and two hex digits.
        EXPECT_EQ(is_utf8(c.in), c.valid) << c.in;
    }
}

TEST(VaultPaths, ListingOrderComparesFullLowerCaseBytes) {
    // Size and time stay at their defaults, as the rows differ just in name and kind.
    auto entry = [](std::string name, bool dir = false) {
        return NodeEntry{.node_id = "/r/" + name, .name = name, .is_dir = dir};
    };
    struct Case {
        NodeEntry a, b;
        bool a_first;
    };
    // The lower-case forms are compared byte by byte. "émile" starts C3 A9, above 'z' (7A) and
    // below the C3 B6 of "öko". "İa" becomes 69 CC 87 61 and "ib" is 69 62, so the second byte
    // decides: 62 is less than CC. Were U+0130 mapped to a bare "i", "ia" would come before "ib"
    // and the last row would fail.
    const Case cases[] = {
        {entry("z", true), entry("a"), true},          // folders before files
        {entry("A"), entry("b"), true},
        {entry("B"), entry("a"), false},
        {entry("ab"), entry("abc"), true},             // a leading part comes first
        {entry("Zeta"), entry("\xC3\x89mile"), true},  // "émile" lower-cases to bytes above 'z'
        {entry("\xC3\x89mile"), entry("\xC3\xB6ko"), true},
        // Full mapping: U+0130 lower-cases to "i" + U+0307, so "İa" sorts after "ib".
        {entry("ib"), entry("\xC4\xB0" "a"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_entries(c.a, c.b), c.a_first) << c.a.name << " vs " << c.b.name;
        // The order must be strict, as std::sort demands of a comparator: where a comes before b,
        // the swapped call has to say no. For the row with a_first false, the line above is the
        // whole check.
        EXPECT_FALSE(compare_entries(c.b, c.a) && c.a_first) << c.a.name << " vs " << c.b.name;
    }
}

TEST(VaultPaths, ErrorTexts) {
    EXPECT_EQ(FsError::not_found("/a").display(), "no nao encontrado: /a");
    EXPECT_EQ(FsError::not_a_folder("/a").display(), "nao e uma pasta: /a");
    EXPECT_EQ(FsError::outside_vault("/a").display(), "fora do cofre: /a");
    EXPECT_EQ(FsError::invalid_name("x ja existe").display(), "nome invalido: x ja existe");
    EXPECT_EQ(FsError::io("disk on fire").display(), "erro de entrada e saida: disk on fire");
    // An errno becomes an Io error whose text is the system's message with the number behind it;
    // EACCES is 13 on Linux.
    EXPECT_EQ(FsError::from_errno(EACCES).display(),
              "erro de entrada e saida: Permission denied (os error 13)");
}

// ---- DesktopFs ---------------------------------------------------------------------------------

TEST(DesktopFs, ListingOrderAndEntries) {
    Vault v;
    fs::create_directory(v.root / "b");
    fs::create_directory(v.root / "A");
    write_file(v.root / "a.mp3", "12345");
    write_file(v.root / "B.mp3", "");
    write_file(v.root / ".hidden", "x");

    auto listed = v.vfs.list(v.id);
    ASSERT_TRUE(listed) << listed.error().display();
    // Folders lead, then files by lower-case bytes: '.' (2E) is below 'a' (61), and "B.mp3" counts
    // as "b.mp3", so it comes last although 'B' itself is below 'a'.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"A", "b", ".hidden", "a.mp3", "B.mp3"}));
    const NodeEntry& a_mp3 = (*listed)[3];
    EXPECT_EQ(a_mp3.node_id, v.node("a.mp3"));
    EXPECT_EQ(a_mp3.size, 5u);
    EXPECT_FALSE(a_mp3.is_dir);
    EXPECT_TRUE(a_mp3.modified.has_value());
    EXPECT_TRUE((*listed)[0].is_dir);
    // A folder reports size 0, not the size the file system gives for the directory itself.
    EXPECT_EQ((*listed)[0].size, 0u);

    // A folder id that already ends in a separator gets none added.
    auto again = v.vfs.list(v.id + "/");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[3].node_id, v.node("a.mp3"));
}

TEST(DesktopFs, ListLeavesOutUnreadableChildrenAndFollowsFolderLinks) {
    Vault v;
    write_file(v.root / "real.mp3", "x");
    fs::create_directory(v.root / "folder");
    fs::create_symlink(v.root / "missing.mp3", v.root / "dangling.mp3");
    // A link whose target is its own name. Following it never ends at a file, so the system gives
    // up with an error, and the entry is left out just like the dangling one.
    fs::create_symlink("loop", v.root / "loop");
    fs::create_directory_symlink(v.root / "folder", v.root / "linked");

    auto listed = v.vfs.list(v.id);
    ASSERT_TRUE(listed) << listed.error().display();
    // Two broken children do not make the listing fail. "linked" sorts among the folders because
    // its kind is taken from the target, not from the link.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"folder", "linked", "real.mp3"}));
    EXPECT_TRUE((*listed)[1].is_dir);
    // Asked for by name, the child that the listing passed over gives an error.
    EXPECT_EQ(v.vfs.stat(v.node("dangling.mp3")).error(),
              FsError::not_found(v.node("dangling.mp3")));
}

// A root keeps the text it was made with when its folder moves and a link takes its place, or
// when a folder above it becomes a link: its nodes are served under that text, and a node
// spelled by where the folder now lies is outside it.
TEST(DesktopFs, ARootThatLeadsThroughALinkServesItsNodesByItsOwnText) {
    // The first pass moves the root folder itself, the second the folder above it. Either way the
    // old path leads to the same files through a link.
    for (bool pai : {false, true}) {
        SCOPED_TRACE(pai ? "a parent became a link" : "the folder became a link");
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        const fs::path root = base / "casa" / "Musica";
        write_file(root / "Disco" / "a.mp3", "abc");
        // Built while the path still has no link in it. The moves below happen under a live
        // DesktopFs, which has to go on using the text it got here.
        DesktopFs vfs(root);
        // `de` is the folder that moves and `para` its new place: casa/Musica goes to
        // grande/Musica, or casa goes to outro/casa.
        const fs::path de = pai ? base / "casa" : root;
        const fs::path para = pai ? base / "outro" / "casa" : base / "grande" / "Musica";
        // The order matters: rename needs the parent of its target to exist, and the link can take
        // the old name only after rename has freed it.
        fs::create_directories(para.parent_path());
        fs::rename(de, para);
        fs::create_directory_symlink(para, de);

        const std::string a = root.string() + "/Disco/a.mp3";
        auto listed = vfs.list(root.string() + "/Disco");
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].node_id, a);
        EXPECT_EQ(vfs.stat(a)->size, 3u);
        EXPECT_TRUE(vfs.open_read(a));
        EXPECT_EQ(vfs.relative_path(a).value(), "Disco/a.mp3");
        // canonical follows the link, so this spelling runs through "grande" or "outro". It names
        // the same file, yet its components do not start with those of the root, and that is what
        // decides.
        const std::string real = fs::canonical(a).string();
        EXPECT_EQ(vfs.open_read(real).error(), FsError::outside_vault(real));
    }
}

TEST(DesktopFs, ListErrorMatrix) {
    Vault v;
    fs::create_directory(v.root / "empty");
    write_file(v.root / "song.mp3", "x");

    auto empty = v.vfs.list(v.node("empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    struct Case {
        std::string node;
        FsError error;
    };
    // Each error carries the id exactly as asked. not_a_folder is kept for a node that is itself a
    // file; a file further up the path counts as not found. "empty/.." would lead to the root, but
    // ".." is refused without working out where it leads.
    const Case cases[] = {
        {v.node("song.mp3"), FsError::not_a_folder(v.node("song.mp3"))},
        {v.node("nope"), FsError::not_found(v.node("nope"))},
        // A file where a folder is expected on the way.
        {v.node("song.mp3/inner"), FsError::not_found(v.node("song.mp3/inner"))},
        {v.id + "2", FsError::outside_vault(v.id + "2")},
        {v.node("empty/.."), FsError::outside_vault(v.node("empty/.."))},
    };
    for (const auto& c : cases) {
        auto r = v.vfs.list(c.node);
        ASSERT_FALSE(r) << c.node;
        EXPECT_EQ(r.error(), c.error) << c.node;
    }
}

TEST(DesktopFs, UnreadableFolderIsAnIoError) {
    // The superuser may read a folder whatever its permission bits say, so the listing would
    // succeed there.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
    Vault v;
    fs::create_directory(v.root / "locked");
    fs::permissions(v.root / "locked", fs::perms::none);
    auto r = v.vfs.list(v.node("locked"));
    ASSERT_FALSE(r);
    // The folder exists, so this is neither NotFound nor an empty listing: a caller can tell "no
    // entries" from "could not look".
    EXPECT_TRUE(r.error().is<FsError::Io>()) << r.error().display();
}

TEST(DesktopFs, NamesThatAreNotUtf8AreListedButDoNotLeadBack) {
    Vault v;
    // FF never occurs in UTF-8, while Linux file systems commonly accept it in a name.
    write_file(v.root / "bad\xFF.mp3", "x");
    auto listed = v.vfs.list(v.id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "bad\xEF\xBF\xBD.mp3");
    EXPECT_EQ((*listed)[0].node_id, v.node("bad\xEF\xBF\xBD.mp3"));
    // The id is built from the replaced text, so it asks for a file with EF BF BD in its name, and
    // the folder holds none. Such an entry can be shown but not opened through its id.
    EXPECT_TRUE(v.vfs.stat((*listed)[0].node_id).error().is<FsError::NotFound>());
}

TEST(DesktopFs, StatModifiedTimesAndSizes) {
    Vault v;
    write_file(v.root / "old.mp3", "abc");
    write_file(v.root / "epoch.mp3", "abc");
    write_file(v.root / "half.mp3", "abc");
    auto set_mtime = [](const fs::path& p, time_t sec, long nsec) {
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        timespec times[2] = {{sec, nsec}, {sec, nsec}};
        // A failed ASSERT returns from the function it stands in, here the lambda, so the test
        // itself would carry on.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    set_mtime(v.root / "old.mp3", -86400, 0);
    set_mtime(v.root / "epoch.mp3", 0, 0);
    // The nanoseconds count forward from the second, so -1 s and 500000000 ns make -0.5 s.
    // Rounding that towards zero would give 0 and pass for the epoch, where the checks below want
    // no time at all.
    set_mtime(v.root / "half.mp3", -1, 500000000); // half a second before 1970

    EXPECT_EQ(v.vfs.stat(v.node("old.mp3"))->modified, std::nullopt);
    EXPECT_EQ(v.vfs.stat(v.node("half.mp3"))->modified, std::nullopt);
    // Zero is a real time and differs from an absent one.
    EXPECT_EQ(v.vfs.stat(v.node("epoch.mp3"))->modified, 0u);

    auto file = v.vfs.stat(v.node("epoch.mp3"));
    ASSERT_TRUE(file);
    // The fields in order: id, name, size, modified, is_dir.
    EXPECT_EQ(*file, (NodeEntry{v.node("epoch.mp3"), "epoch.mp3", 3, 0, false}));
    auto root = v.vfs.stat(v.id + "/");
    ASSERT_TRUE(root);
    // The trailing separator does not leave the name empty: the last real component is used.
    EXPECT_EQ(root->name, "lib");
    EXPECT_EQ(root->size, 0u);
    EXPECT_TRUE(root->is_dir);

    EXPECT_EQ(v.vfs.stat(v.node("nope")).error(), FsError::not_found(v.node("nope")));
    EXPECT_EQ(v.vfs.stat("/etc/passwd").error(), FsError::outside_vault("/etc/passwd"));
    // "/" has no last component, so its name is the path itself.
    EXPECT_EQ(DesktopFs("/").stat("/")->name, "/");
}

TEST(DesktopFs, NulInANodeIdNeverReachesTheSystem) {
    Vault v;
    write_file(v.root.parent_path() / "secret", "x");
    // Cut at the NUL this would read "<root>/..", the folder above the root.
    std::string sneaky = v.id + "/..";
    // Appended as a char, because a literal added as a C string would end at the NUL and add
    // nothing.
    sneaky += '\0';
    sneaky += "x";
    // The last component is four bytes, "..", NUL and "x", which is not "..", so the path rule
    // lets it in. The calls below must therefore refuse the NUL themselves before the text becomes
    // a C string.
    ASSERT_TRUE(is_inside_root(v.id, sneaky));
    EXPECT_TRUE(v.vfs.stat(sneaky).error().is<FsError::Io>());
    EXPECT_TRUE(v.vfs.list(sneaky).error().is<FsError::Io>());
    EXPECT_TRUE(v.vfs.open_read(sneaky).error().is<FsError::Io>());
}

TEST(DesktopFs, OpenReadReadsAndSeeks) {
    Vault v;
    write_file(v.root / "a" / "b.mp3", "0123456789");
    auto reader = v.vfs.open_read(v.node("a/b.mp3"));
    ASSERT_TRUE(reader) << reader.error().display();
    FileReader& r = **reader;

    std::uint8_t buf[4];
    EXPECT_EQ(r.read(buf).value(), 4u);
    EXPECT_EQ(std::string(buf, buf + 4), "0123");
    EXPECT_EQ(r.size().value(), 10u);
    EXPECT_EQ(r.seek(0, SeekFrom::Current).value(), 4u); // size() leaves the position alone
    // Counted from the end: 10 - 3 = 7, which leaves three bytes for the next read.
    EXPECT_EQ(r.seek(-3, SeekFrom::End).value(), 7u);
    // A short read is no error. The fourth byte of the buffer still holds old data, so just three
    // are compared.
    EXPECT_EQ(r.read(buf).value(), 3u);
    EXPECT_EQ(std::string(buf, buf + 3), "789");
    // At the end of the file a read succeeds with 0.
    EXPECT_EQ(r.read(buf).value(), 0u);
    EXPECT_EQ(r.seek(2, SeekFrom::Start).value(), 2u);
    // 2 + 1 = 3, and since each digit in the file equals its offset, the byte read next has to be
    // '3'.
    EXPECT_EQ(r.seek(1, SeekFrom::Current).value(), 3u);
    EXPECT_EQ(r.read(std::span(buf, 1)).value(), 1u);
    EXPECT_EQ(buf[0], '3');
    // A position before the start is an error, not a move to 0.
    EXPECT_TRUE(r.seek(-1, SeekFrom::Start).error().is<FsError::Io>());
}

TEST(DesktopFs, OpenReadErrors) {
    Vault v;
    fs::create_directory(v.root / "folder");
    EXPECT_EQ(v.vfs.open_read(v.node("nope.mp3")).error(), FsError::not_found(v.node("nope.mp3")));
    // POSIX lets a folder be opened for reading and fails at the read, so open_read has to report
    // this itself for the error to come this early.
    EXPECT_TRUE(v.vfs.open_read(v.node("folder")).error().is<FsError::Io>());
    EXPECT_EQ(v.vfs.open_read(v.id + "2/x").error(), FsError::outside_vault(v.id + "2/x"));
    // A named pipe opens without waiting for a writer and reads as empty.
    ASSERT_EQ(::mkfifo((v.root / "pipe.mp3").c_str(), 0600), 0);
    auto pipe = v.vfs.open_read(v.node("pipe.mp3"));
    ASSERT_TRUE(pipe) << pipe.error().display();
    std::uint8_t buf[4];
    // With no writer at the other end, the pipe gives end of file at once. A blocking open would
    // have hung the test before this line.
    EXPECT_EQ((*pipe)->read(buf).value(), 0u);
}

TEST(DesktopFs, CreateFileMakesParentsAndTruncates) {
    Vault v;
    {
        // The writer lives in this block, so it is closed before the file is read back.
        auto w = v.vfs.create_file(v.node("x/y/new.bin"));
        ASSERT_TRUE(w) << w.error().display();
        const std::uint8_t bytes[] = {'h', 'i', '!'};
        ASSERT_TRUE((*w)->write(bytes));
    }
    EXPECT_EQ(testsupport::read_file(v.root / "x/y/new.bin"), "hi!");
    {
        // Nothing is written here: opening alone must empty the three bytes left from before.
        auto w = v.vfs.create_file(v.node("x/y/new.bin"));
        ASSERT_TRUE(w);
    }
    EXPECT_EQ(fs::file_size(v.root / "x/y/new.bin"), 0u);

    write_file(v.root / "file", "x");
    // The parent folder cannot be made because a file has its name. That is an Io error here,
    // whereas listing below a file gives NotFound.
    EXPECT_TRUE(v.vfs.create_file(v.node("file/inner.bin")).error().is<FsError::Io>());
    EXPECT_EQ(v.vfs.create_file("/tmp/elsewhere").error(),
              FsError::outside_vault("/tmp/elsewhere"));
}

// The checks run in a fixed order: first the new name, then whether the node and its target lie
// inside the root, then whether the target is taken. The result is the new id in the same folder.
TEST(DesktopFs, Rename) {
    Vault v;
    write_file(v.root / "a" / "old.mp3", "x");
    write_file(v.root / "a" / "taken.mp3", "y");

    auto moved = v.vfs.rename(v.node("a/old.mp3"), "new.mp3");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, v.node("a/new.mp3"));
    EXPECT_TRUE(fs::exists(v.root / "a/new.mp3"));
    EXPECT_FALSE(fs::exists(v.root / "a/old.mp3"));

    // A plain POSIX rename would silently replace the other file, so the taken name must be
    // refused first. The refusal is an InvalidName whose text is the name with " ja existe" added.
    auto taken = v.vfs.rename(v.node("a/new.mp3"), "taken.mp3");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), FsError::invalid_name("taken.mp3 ja existe"));
    EXPECT_EQ(taken.error().display(), "nome invalido: taken.mp3 ja existe");
    EXPECT_EQ(testsupport::read_file(v.root / "a/taken.mp3"), "y");

    // The root's target lies beside the root.
    EXPECT_EQ(v.vfs.rename(v.id, "other").error(),
              FsError::outside_vault(v.root.parent_path().string() + "/other"));
    // A missing source is reported as Io, not as the NotFound that stat gives.
    EXPECT_TRUE(v.vfs.rename(v.node("a/missing.mp3"), "z.mp3").error().is<FsError::Io>());

    // Names are refused first, even for a node outside.
    for (std::string_view bad : {"", ".", "..", "x/y", "x\\y"})
        EXPECT_EQ(v.vfs.rename("/elsewhere/f", bad).error(),
                  FsError::invalid_name(std::string(bad)));
}

TEST(DesktopFs, CreateFolder) {
    Vault v;
    auto made = v.vfs.create_folder(v.id, "new");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, v.node("new"));
    EXPECT_TRUE(fs::is_directory(v.root / "new"));
    EXPECT_EQ(v.vfs.create_folder(v.id, "new").value(), v.node("new")); // already there
    // Missing folders on the way, here p and p/q, are made as well.
    EXPECT_EQ(v.vfs.create_folder(v.node("p/q"), "r").value(), v.node("p/q/r"));
    EXPECT_TRUE(fs::is_directory(v.root / "p/q/r"));

    write_file(v.root / "file", "x");
    // An existing folder is accepted as made, but a file of that name is not.
    EXPECT_TRUE(v.vfs.create_folder(v.id, "file").error().is<FsError::Io>());
    EXPECT_TRUE(v.vfs.create_folder(v.node("file"), "sub").error().is<FsError::Io>());
    // The error names the parent that was passed in, not the child that would have been made. With
    // a bad name as well, the name is what gets reported, as the next line shows.
    EXPECT_EQ(v.vfs.create_folder("/elsewhere", "x").error(), FsError::outside_vault("/elsewhere"));
    EXPECT_EQ(v.vfs.create_folder("/elsewhere", "..").error(), FsError::invalid_name(".."));
}

TEST(DesktopFs, Remove) {
    Vault v;
    write_file(v.root / "full" / "keep.mp3", "x");
    write_file(v.root / "gone.mp3", "x");
    fs::create_directory(v.root / "empty");

    // The root can never be removed through its own DesktopFs, in either spelling, and the check
    // comes before the disk is touched: this root is not empty and would otherwise give an Io
    // error.
    EXPECT_EQ(v.vfs.remove(v.id).error(), FsError::outside_vault(v.id));
    EXPECT_EQ(v.vfs.remove(v.id + "/").error(), FsError::outside_vault(v.id + "/"));
    EXPECT_TRUE(v.vfs.remove(v.node("nope")).error().is<FsError::Io>());
    // Removal does not go into a folder: one with content is an error and keeps its files.
    EXPECT_TRUE(v.vfs.remove(v.node("full")).error().is<FsError::Io>());
    EXPECT_TRUE(fs::exists(v.root / "full/keep.mp3"));

    EXPECT_TRUE(v.vfs.remove(v.node("gone.mp3")));
    EXPECT_FALSE(fs::exists(v.root / "gone.mp3"));
    EXPECT_TRUE(v.vfs.remove(v.node("empty")));
    EXPECT_FALSE(fs::exists(v.root / "empty"));
}

TEST(DesktopFs, RelativePathAndResolve) {
    Vault v;
    write_file(v.root / "a" / "b.mp3", "x");

    EXPECT_EQ(v.vfs.root_id(), v.id);
    // The root maps to empty text, and resolve("") below leads back to it: the two calls undo each
    // other.
    EXPECT_EQ(v.vfs.relative_path(v.id).value(), "");
    EXPECT_EQ(v.vfs.relative_path(v.node("a/b.mp3")).value(), "a/b.mp3");
    EXPECT_EQ(v.vfs.relative_path(v.node("a//b.mp3/")).value(), "a/b.mp3");
    EXPECT_EQ(v.vfs.relative_path(v.id + "2/a").error(), FsError::outside_vault(v.id + "2/a"));

    EXPECT_EQ(v.vfs.resolve("a/b.mp3").value(), v.node("a/b.mp3"));
    EXPECT_EQ(v.vfs.resolve("a//b.mp3/").value(), v.node("a/b.mp3"));
    EXPECT_EQ(v.vfs.resolve("").value(), v.id);
    EXPECT_EQ(v.vfs.resolve("missing/too").value(), v.node("missing/too")); // not consulted
    // Stricter than the rule for node ids, where a "." component is ignored: here both "." and
    // ".." are refused. The error names the offending component, not the whole path.
    EXPECT_EQ(v.vfs.resolve("a/../b").error(), FsError::invalid_name(".."));
    EXPECT_EQ(v.vfs.resolve("a/./b").error(), FsError::invalid_name("."));
    EXPECT_EQ(v.vfs.resolve("a\\b").error(), FsError::invalid_name("a\\b"));
}

// ---- CompositeFs -------------------------------------------------------------------------------

TEST(CompositeFs, WithoutRoots) {
    // With no roots, no node has an owner, so each call that takes a node id answers OutsideVault
    // with that id.
    CompositeFs c;
    EXPECT_EQ(c.root_id(), "");
    EXPECT_EQ(c.list("/a").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.stat("/a").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.open_read("/a").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.create_file("/a").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.rename("/a", "b").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.create_folder("/a", "b").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.remove("/a").error(), FsError::outside_vault("/a"));
    EXPECT_EQ(c.relative_path("/a").error(), FsError::outside_vault("/a"));
    // A relative path has no node to be outside of, so it comes back whole in an InvalidName.
    EXPECT_EQ(c.resolve("a/b").error(), FsError::invalid_name("a/b"));
}

// Three roots for testing the routing: "inner" lies within "outer", and "beside" merely shares the
// leading letters "music". The files are 4, 5 and 6 bytes long, so a size tells which one was
// reached.
struct TwoRoots {
    TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    std::shared_ptr<VaultFs> outer = std::make_shared<DesktopFs>(base / "music");
    std::shared_ptr<VaultFs> inner = std::make_shared<DesktopFs>(base / "music" / "rock");
    std::shared_ptr<VaultFs> beside = std::make_shared<DesktopFs>(base / "music2");

    TwoRoots() {
        write_file(base / "music" / "rock" / "song.mp3", "rock");
        write_file(base / "music" / "only-outer.mp3", "outer");
        write_file(base / "music2" / "song.mp3", "beside");
    }
    std::string node(std::string_view rel) const { return (base / rel).string(); }
};

TEST(CompositeFs, RoutesToTheFirstRootThatContainsTheNode) {
    TwoRoots t;
    const std::string song = t.node("music/rock/song.mp3");

    // The order of the list decides, not the closest match: with the outer root in front, the
    // inner one is never reached for a node that both contain.
    CompositeFs outer_first({t.outer, t.inner, t.beside});
    EXPECT_EQ(outer_first.root_id(), t.node("music"));
    EXPECT_EQ(outer_first.relative_path(song).value(), "rock/song.mp3");
    EXPECT_EQ(outer_first.relative_path(t.node("music2/song.mp3")).value(), "song.mp3");

    // The same node now belongs to the inner root, and its relative path gets shorter: "song.mp3"
    // in place of "rock/song.mp3".
    CompositeFs inner_first({t.inner, t.outer, t.beside});
    EXPECT_EQ(inner_first.relative_path(song).value(), "song.mp3");
    EXPECT_EQ(inner_first.relative_path(t.node("music/only-outer.mp3")).value(),
              "only-outer.mp3");

    auto reader = inner_first.open_read(song);
    ASSERT_TRUE(reader);
    std::uint8_t buf[8];
    EXPECT_EQ((*reader)->read(buf).value(), 4u);
    EXPECT_EQ(inner_first.stat(song)->size, 4u);
    // The folder "music" is not inside "music/rock", so the call passes the first root by and the
    // outer one answers, with the inner root's folder as an ordinary entry.
    EXPECT_EQ(names(inner_first.list(t.node("music")).value()),
              (std::vector<std::string>{"rock", "only-outer.mp3"}));
    EXPECT_EQ(inner_first.stat("/elsewhere").error(), FsError::outside_vault("/elsewhere"));
    // The owner's own errors come through unchanged.
    EXPECT_EQ(inner_first.list(song).error(), FsError::not_a_folder(song));
}

TEST(CompositeFs, ResolveAsksEachRootUntilOneHasTheNode) {
    TwoRoots t;
    // A DesktopFs resolves a path without looking at the disk, so the first root would accept
    // "only-outer.mp3" too. The composite has to check that the node exists before it settles on a
    // root.
    CompositeFs c({t.inner, t.outer});
    EXPECT_EQ(c.resolve("song.mp3").value(), t.node("music/rock/song.mp3"));
    EXPECT_EQ(c.resolve("only-outer.mp3").value(), t.node("music/only-outer.mp3"));
    // Missing everywhere: the last root's node.
    EXPECT_EQ(c.resolve("nope.mp3").error(), FsError::not_found(t.node("music/nope.mp3")));
    // A bad path keeps its InvalidName and does not turn into NotFound after the roots have been
    // tried.
    EXPECT_EQ(c.resolve("..").error(), FsError::invalid_name(".."));
}

TEST(CompositeFs, ReplaceRootsSwapsTheWholeList) {
    TwoRoots t;
    CompositeFs c({t.outer});
    const std::string beside = t.node("music2/song.mp3");
    EXPECT_TRUE(c.stat(beside).error().is<FsError::OutsideVault>());
    // The new list takes the place of the old one and is not added to it: the node that was
    // outside is now served, and the outer root's file no longer is.
    c.replace_roots({t.beside});
    EXPECT_EQ(c.stat(beside)->size, 6u);
    EXPECT_TRUE(c.stat(t.node("music/only-outer.mp3")).error().is<FsError::OutsideVault>());
    // Shared pointers compare by address, so this asks for the very object that was passed in.
    EXPECT_EQ(c.snapshot_roots(), CompositeFs::Roots{t.beside});
}

TEST(CompositeFs, ReplacingRootsWhileOthersReadIsSafe) {
    TwoRoots t;
    auto c = std::make_shared<CompositeFs>(CompositeFs::Roots{t.outer});
    // Lies inside both roots that are swapped below, so whichever list a reader meets, the node
    // has an owner.
    const std::string song = t.node("music/rock/song.mp3");
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0;
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The threads use the test's locals by reference, so they must be joined before the test
        // ends. An ASSERT between here and the join could return early and destroy running
        // threads, which ends the program.
        readers.emplace_back([&] {
            while (!stop) {
                auto r = c->stat(song);
                // Either root owns it; both answer the same file.
                if (r && r->size == 4) ++answered;
            }
        });
    }
    // Swaps go on until the readers have had their turn too, which a busy machine may delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // At least 2000 rounds, then more until 100 answers have been counted or 30 seconds have
    // passed, so a starved reader cannot keep the test running for ever.
    for (int i = 0; i < 2000 || (answered < 100 && std::chrono::steady_clock::now() < deadline);
         ++i) {
        // Apart from the composite, nothing owns this new DesktopFs, and the next line drops it
        // from the list. A reader in the middle of a call must hold its own share, or the object
        // would vanish beneath it.
        c->replace_roots({std::make_shared<DesktopFs>(t.base / "music" / "rock")});
        c->replace_roots({t.outer});
    }
    // Has to come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_GT(answered.load(), 0);
}

} // namespace
} // namespace vellamor
