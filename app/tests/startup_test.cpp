// Start-up: the real program against fresh data folders, and open_library / resolver_raiz in
// this process.
#include "lib.h"

#include "testsupport.h"
#include "unprivileged.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const std::string kFailure = "Vellamor nao conseguiu abrir o indice: ";

const std::string kNoAudio = "audio indisponivel, abrindo so a biblioteca: ";
const std::string kNoWindow = "falha ao iniciar a janela do Vellamor: ";

// Runs the program with the given environment entries. No display and no audio server are passed
// on, so a program that got as far as the window fails there instead of opening one.
CommandResult run_vellamor(std::vector<std::string> env,
                           const std::string& program = VELLAMOR_BINARY_DIR "/app/vellamor") {
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("PULSE_SERVER=unix:/nonexistent/vellamor-no-audio");
    return testsupport::run_command({program}, env);
}

std::int64_t user_version(const fs::path& db_path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

// A SQLite file stamped with `version`, holding one table with one row.
void make_index(const fs::path& db_path, int version) {
    fs::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    std::string sql = fmt::format("CREATE TABLE future (x TEXT); INSERT INTO future VALUES "
                                  "('kept'); PRAGMA user_version = {};",
                                  version);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Without audio the program goes on as a library browser; without a display it then stops at the
// window with its failure line and a non-zero exit.
void expect_library_only_then_no_window(const CommandResult& r) {
    EXPECT_NE(r.exit_code, 0);
    const auto first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with(kNoAudio)) << r.err;
    const std::string second = r.err.substr(first_end + 1);
    EXPECT_TRUE(second.starts_with(kNoWindow)) << r.err;
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << r.err;
}

// ---- The program -----------------------------------------------------------------------------

TEST(Startup, FreshDataFolderGetsANewIndex) {
    TempDir tmp;
    struct Case {
        std::string what;
        std::vector<std::string> env;
        fs::path folder;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME, parents missing",
         {"XDG_DATA_HOME=" + (tmp / "xdg/deeper").string(), "HOME=" + (tmp / "h1").string()},
         tmp / "xdg/deeper/Vellamor"},
        {"HOME when XDG_DATA_HOME is unset",
         {"XDG_DATA_HOME=", "HOME=" + (tmp / "h2").string()},
         tmp / "h2/.local/share/Vellamor"},
        {"a relative XDG_DATA_HOME counts as unset",
         {"XDG_DATA_HOME=relative/data", "HOME=" + (tmp / "h3").string()},
         tmp / "h3/.local/share/Vellamor"},
        {"the temporary folder without either",
         {"XDG_DATA_HOME=", "HOME=", "TMPDIR=" + (tmp / "t").string()},
         tmp / "t/Vellamor"},
    };
    fs::create_directory(tmp / "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommandResult r = run_vellamor(c.env);
        expect_library_only_then_no_window(r);
        ASSERT_TRUE(fs::exists(c.folder / "index.db"));
        // The window failure releases the state, which closes the index: no journal is left.
        EXPECT_FALSE(fs::exists(c.folder / "index.db-wal"));
        EXPECT_EQ(user_version(c.folder / "index.db"), 2);
        EXPECT_EQ(mode_of(c.folder), 0700u);
    }
    EXPECT_EQ(mode_of(tmp / "h2/.local"), 0700u); // missing parents are private too
    // A second start opens the same index.
    CommandResult again = run_vellamor(cases[0].env);
    expect_library_only_then_no_window(again);
}

TEST(Startup, RefusedIndexPrintsOneLineAndLeavesTheFileAlone) {
    std::mt19937 random(20240601);
    std::string noise(8192, '\0');
    for (char& ch : noise) ch = static_cast<char>(random() & 0xff);

    struct Case {
        std::string what;
        std::string expected_err; // empty: only the prefix is checked
        std::function<void(const fs::path& folder)> plant;
    };
    const Case cases[] = {
        {"an index stamped 3",
         kFailure + "indice mais novo que este app (base 3, app entende 2)\n",
         [](const fs::path& folder) { make_index(folder / "index.db", 3); }},
        {"random bytes", "",
         [&](const fs::path& folder) { write_file(folder / "index.db", noise); }},
        {"index.db is a folder", "",
         [](const fs::path& folder) { fs::create_directories(folder / "index.db"); }},
        {"a file where the data folder is expected", "",
         [&](const fs::path& folder) { write_file(folder, noise); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path folder = tmp / "Vellamor";
        c.plant(folder);
        const fs::path planted = fs::is_directory(folder) ? folder / "index.db" : folder;
        const std::string before = fs::is_regular_file(planted) ? read_file(planted) : "";

        CommandResult r = run_vellamor({"XDG_DATA_HOME=" + tmp.path().string()});
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_TRUE(r.err.starts_with(kFailure)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
        if (!c.expected_err.empty()) {
            EXPECT_EQ(r.err, c.expected_err);
        }
        if (fs::is_regular_file(planted)) {
            EXPECT_EQ(read_file(planted), before);
        }
        if (fs::is_directory(folder)) {
            EXPECT_FALSE(fs::exists(folder / "index.db-wal"));
            EXPECT_FALSE(fs::exists(folder / "index.db-journal"));
        }
    }
}

TEST(Startup, DataFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const uid_t other = 65534; // nobody
    TempDir tmp;
    struct Case {
        std::string what;
        std::function<void(const fs::path& folder)> plant;
    };
    const Case cases[] = {
        {"the folder itself",
         [&](const fs::path& folder) {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
         }},
        {"a link of ours to a folder of theirs",
         [&](const fs::path& folder) {
             fs::create_directory(folder.string() + "-theirs");
             ASSERT_EQ(::chown((folder.string() + "-theirs").c_str(), other, other), 0);
             fs::create_directory_symlink(folder.string() + "-theirs", folder);
         }},
        {"a link of theirs to a folder of ours",
         [&](const fs::path& folder) {
             fs::create_directory(folder.string() + "-ours");
             fs::create_directory_symlink(folder.string() + "-ours", folder);
             ASSERT_EQ(::lchown(folder.c_str(), other, other), 0);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = tmp / std::to_string(n++);
        fs::create_directory(base);
        c.plant(base / "Vellamor");
        CommandResult r = run_vellamor({"XDG_DATA_HOME=", "HOME=", "TMPDIR=" + base.string()});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, kFailure + "a pasta de dados pertence a outro usuario: " +
                             (base / "Vellamor").string() + "\n");
        EXPECT_FALSE(fs::exists(base / "Vellamor" / "index.db"));
    }
}

TEST(Startup, AnIndexThatMayNotBeWrittenIsRefusedAndOpensOnceItMayBe) {
    // As a user the modes hold back (root ignores them), running a copy of the program that
    // this user may reach.
    TempDir tmp;
    const fs::path folder = tmp / "Vellamor";
    fs::create_directory(folder);
    {
        auto db = open_index(folder / "index.db");
        ASSERT_TRUE(db) << db.error().display();
    }
    const fs::path program = tmp / "vellamor";
    fs::copy_file(VELLAMOR_BINARY_DIR "/app/vellamor", program);
    testsupport::hand_over(tmp.path());
    fs::permissions(folder / "index.db", fs::perms::owner_read);
    const std::string before = read_file(folder / "index.db");

    auto run_as_user = [&] {
        const std::string out = testsupport::as_unprivileged([&] {
            CommandResult r = run_vellamor({"XDG_DATA_HOME=" + tmp.path().string()}, program);
            return std::to_string(r.exit_code) + "\n" + r.err;
        });
        CommandResult r;
        const auto end = out.find('\n');
        r.exit_code = end == std::string::npos ? -1 : std::atoi(out.substr(0, end).c_str());
        r.err = end == std::string::npos ? out : out.substr(end + 1);
        return r;
    };
    CommandResult refused = run_as_user();
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.err, kFailure + "erro no indice: sem permissao para gravar o indice: " +
                               (folder / "index.db").string() + "\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"index.db"});
    EXPECT_EQ(read_file(folder / "index.db"), before);

    // Once the user gives the write permission back, the next start opens it.
    fs::permissions(folder / "index.db", fs::perms::owner_read | fs::perms::owner_write);
    expect_library_only_then_no_window(run_as_user());
}

// ---- In this process -------------------------------------------------------------------------

TEST(OpenLibrary, MakesOneRootPerSourceOverItsStoredPathInIdOrder) {
    // Nested sources: the composite root routes a node of the inner folder to the lower id. A
    // source stored under a path that has become a link keeps that text as its root, and one
    // whose folder is away gets its root all the same.
    for (bool outer_first : {true, false}) {
        SCOPED_TRACE(outer_first ? "outer registered first" : "inner registered first");
        TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        write_file(base / "music/rock/song.mp3", "x");
        write_file(base / "big/moved/a.mp3", "x");
        fs::create_directory_symlink(base / "big/moved", base / "moved");
        const fs::path data = base / "data";
        std::int64_t outer = 0, inner = 0, moved = 0, gone = 0;
        {
            auto library = open_library(data);
            ASSERT_TRUE(library) << library.error();
            const auto& db = library->banco;
            if (outer_first) {
                outer = add_source(db, (base / "music").string(), "music").value();
                inner = add_source(db, (base / "music/rock").string(), "rock").value();
            } else {
                inner = add_source(db, (base / "music/rock").string(), "rock").value();
                outer = add_source(db, (base / "music").string(), "music").value();
            }
            moved = add_source(db, (base / "moved").string(), "moved").value();
            gone = add_source(db, (base / "unplugged").string(), "gone").value();
        }

        auto library = open_library(data);
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(library->raizes.size(), 4u);
        EXPECT_EQ(library->raizes.at(outer)->root_id(), (base / "music").string());
        EXPECT_EQ(library->raizes.at(inner)->root_id(), (base / "music/rock").string());
        EXPECT_EQ(library->raizes.at(moved)->root_id(), (base / "moved").string());
        EXPECT_EQ(library->raizes.at(gone)->root_id(), (base / "unplugged").string());
        auto roots = library->cofre->snapshot_roots();
        ASSERT_EQ(roots.size(), 4u);
        EXPECT_EQ(roots[0], outer_first ? library->raizes.at(outer) : library->raizes.at(inner));

        const std::string song = (base / "music/rock/song.mp3").string();
        EXPECT_EQ(library->cofre->relative_path(song).value(),
                  outer_first ? "rock/song.mp3" : "song.mp3");
        EXPECT_TRUE(library->cofre->open_read((base / "moved/a.mp3").string()));
        EXPECT_EQ(library->cofre->open_read((base / "unplugged/b.mp3").string()).error(),
                  FsError::not_found((base / "unplugged/b.mp3").string()));
        EXPECT_EQ(list_sources(library->banco)->size(), 4u);
    }
}

TEST(ResolverRaiz, CanonicalPathOrError) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    write_file(base / "music/a.mp3", "x");
    fs::create_directory_symlink(base / "music", base / "link");

    EXPECT_EQ(resolver_raiz((base / "link").string()).value(), base / "music");
    EXPECT_EQ(resolver_raiz(base.string() + "//music/./").value(), base / "music");
    // A file is no root, nor a link to one.
    fs::create_symlink(base / "music/a.mp3", base / "link-to-file");
    for (std::string file : {(base / "music/a.mp3").string(), (base / "link-to-file").string()}) {
        auto r = resolver_raiz(file);
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error(), FsError::not_a_folder(file));
    }

    for (std::string missing : {base.string() + "/nope//x/", base.string() + "/music/a.mp3/x",
                                std::string("bad\xFF/nope")}) {
        auto r = resolver_raiz(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error(), FsError::not_found(utf8_lossy(missing)));
    }
    fs::create_symlink("loop", base / "loop");
    EXPECT_TRUE(resolver_raiz((base / "loop").string()).error().is<FsError::Io>());
}

TEST(ResolverRaiz, FolderThatMayNotBeSearchedIsAnIoError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back root";
    TempDir tmp;
    write_file(tmp / "locked/music/a.mp3", "x");
    fs::permissions(tmp / "locked", fs::perms::none);
    auto r = resolver_raiz((tmp / "locked/music").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<FsError::Io>()) << r.error().display();
}

} // namespace
} // namespace vellamor
