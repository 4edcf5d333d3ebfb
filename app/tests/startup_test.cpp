// Start-up: the real program against fresh data folders, and open_library / resolver_raiz in
// this process.
#include "lib.h"

#include "comandos_biblioteca.h"
#include "estado.h"
#include "json.h"
#include "processos.h"
#include "testsupport.h"
#include "unprivileged.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using testsupport::CommandResult;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Opens the one stderr line printed when the index is refused. The tests pair it with exit code 0,
// whereas the window failure below must give a non-zero code.
const std::string kFailure = "Vellamor nao conseguiu abrir o indice: ";

const std::string kNoAudio = "audio indisponivel, abrindo so a biblioteca: ";
const std::string kNoWindow = "falha ao iniciar a janela do Vellamor: ";
const std::string kHeld = "o Vellamor ja esta aberto nesta pasta de dados: ";

const std::string kProgram = VELLAMOR_BINARY_DIR "/app/vellamor";
const std::string kHarness = VELLAMOR_BINARY_DIR "/app/vellamor_harness";

// No display and no audio server are passed on, so a program that got as far as the window
// fails there instead of opening one.
std::vector<std::string> without_display(std::vector<std::string> env) {
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    env.push_back("PULSE_SERVER=unix:/nonexistent/vellamor-no-audio");
    return env;
}

// Runs the program with the given environment entries, without display or audio.
CommandResult run_vellamor(std::vector<std::string> env, const std::string& program = kProgram) {
    return testsupport::run_command({program}, without_display(std::move(env)));
}

// Opening read-only keeps the check from creating a missing database and then reporting version 0.
// The checks are EXPECT because gtest's ASSERT macros return without a value and so cannot be used
// in a function that returns one.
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
    // The program has not run yet when a case plants its index, so the data folder may still be
    // missing, and SQLite does not create folders.
    fs::create_directories(db_path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    std::string sql = fmt::format("CREATE TABLE future (x TEXT); INSERT INTO future VALUES "
                                  "('kept'); PRAGMA user_version = {};",
                                  version);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also fails if one of those is set. If stat fails, the zeroed struct yields mode 0.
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
    // Must stop here when there is no newline: npos + 1 wraps to 0, and the "second line" would
    // then be the whole output. ASSERT leaves this helper but not the calling test.
    ASSERT_NE(first_end, std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with(kNoAudio)) << r.err;
    const std::string second = r.err.substr(first_end + 1);
    EXPECT_TRUE(second.starts_with(kNoWindow)) << r.err;
    // One newline after the first line means exactly two lines in total; a further message would
    // raise the count to 2.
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
    // An entry such as "XDG_DATA_HOME=" passes an empty value, which has to count as unset. The
    // first case also sets HOME, so it shows that XDG_DATA_HOME takes precedence. Each case has
    // its own subfolder of the shared TempDir, so an index left by one cannot satisfy another.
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
    // Made beforehand for the TMPDIR case alone; the parents in the other cases stay missing so
    // that the program has to create them.
    fs::create_directory(tmp / "t");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CommandResult r = run_vellamor(c.env);
        expect_library_only_then_no_window(r);
        ASSERT_TRUE(fs::exists(c.folder / "index.db"));
        // The window failure releases the state, which closes the index: no journal is left.
        EXPECT_FALSE(fs::exists(c.folder / "index.db-wal"));
        // The same number appears as "app entende 2" in the refusal test, so a change of index
        // version has to update both places.
        EXPECT_EQ(user_version(c.folder / "index.db"), 2);
        EXPECT_EQ(mode_of(c.folder), 0700u);
    }
    EXPECT_EQ(mode_of(tmp / "h2/.local"), 0700u); // missing parents are private too
    // A second start opens the same index.
    CommandResult again = run_vellamor(cases[0].env);
    // Also fails if the second start refuses its own index, since the first line would then begin
    // with kFailure.
    expect_library_only_then_no_window(again);
}

TEST(Startup, RefusedIndexPrintsOneLineAndLeavesTheFileAlone) {
    std::mt19937 random(20240601);
    std::string noise(8192, '\0');
    for (char& ch : noise)
        ch = static_cast<char>(random() & 0xff);

    struct Case {
        std::string what;
        std::string expected_err; // empty: only the prefix is checked
        std::function<void(const fs::path& folder)> plant;
    };
    const Case cases[] = {
        {"an index stamped 3", kFailure + "indice mais novo que este app (base 3, app entende 2)\n",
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
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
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
    EXPECT_EQ(names, (std::vector<std::string>{".lock", "index.db"}));
    EXPECT_EQ(read_file(folder / "index.db"), before);

    // Once the user gives the write permission back, the next start opens it.
    fs::permissions(folder / "index.db", fs::perms::owner_read | fs::perms::owner_write);
    expect_library_only_then_no_window(run_as_user());
}

// The index and its WAL journal files, byte for byte ("-" for a file that is not there).
std::vector<std::string> index_files(const fs::path& folder) {
    std::vector<std::string> bytes;
    for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
        const fs::path p = folder / name;
        bytes.push_back(fs::exists(p) ? read_file(p) : "-");
    }
    return bytes;
}

// An index at version 2 with two sources, the last still in the WAL journal, as a program
// leaves it when its window closes (the process ends without closing the index).
void index_left_open(const fs::path& folder) {
    fs::create_directories(folder);
    {
        auto db = open_index(folder / "index.db");
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(add_source(*db, "/musica", "musica"));
        sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_EQ(
            sqlite3_exec(db->get(), "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr),
            SQLITE_OK);
        ASSERT_TRUE(add_source(*db, "/discos", "discos"));
    }
    ASSERT_GT(fs::file_size(folder / "index.db-wal"), 0u);
}

TEST(Startup, ASecondStartOnAHeldDataFolderChangesNothing) {
    // The holder is a real program held at its first line (past the index), or a harness that
    // serves; the second start is a program and then a harness.
    struct Holder {
        std::string what;
        bool program;
    };
    for (const Holder& holder :
         {Holder{"held by the program", true}, Holder{"held by the harness", false}}) {
        SCOPED_TRACE(holder.what);
        TempDir tmp;
        const fs::path folder = tmp / "Vellamor";
        index_left_open(folder);
        const std::vector<std::string> env =
            without_display({"XDG_DATA_HOME=" + tmp.path().string()});

        std::optional<teste::Filho> first;
        if (holder.program) {
            first.emplace(std::vector<std::string>{kProgram}, env, true);
            const pid_t pid = first->pid();
            ASSERT_TRUE(teste::esperar_ate(
                [&] {
                    return teste::donos_de_flock(folder / ".lock") == std::vector<pid_t>{pid} &&
                           teste::escrevendo_erro(pid);
                },
                std::chrono::seconds(60)));
        } else {
            first.emplace(std::vector<std::string>{kHarness, folder.string()}, env);
            ASSERT_TRUE(first->linha_de_saida(std::chrono::seconds(60)).starts_with("http://"));
        }
        const std::vector<std::string> before = index_files(folder);
        ASSERT_NE(before[1], "-");
        ASSERT_NE(before[2], "-");

        for (const auto& second : {std::vector<std::string>{kProgram},
                                   std::vector<std::string>{kHarness, folder.string()}}) {
            SCOPED_TRACE(second.front());
            CommandResult r = testsupport::run_command(second, env);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, kHeld + folder.string() + "\n");
            EXPECT_EQ(index_files(folder), before);
        }

        // The first goes on as usual; once it has ended, the folder opens again.
        CommandResult ended = first->terminar();
        if (holder.program) {
            expect_library_only_then_no_window(ended);
        } else {
            EXPECT_EQ(ended.exit_code, 0) << ended.err;
        }
        expect_library_only_then_no_window(run_vellamor({"XDG_DATA_HOME=" + tmp.path().string()}));
    }
}

TEST(Startup, TwoFirstStartsAtOnceOpenTheFolderOnce) {
    // Each program's standard error is full before it starts, so neither gets past its first
    // line until the test reads it: the one holding the folder cannot end (and let the other
    // in) before the other has answered.
    for (int pair = 0; pair < 30; ++pair) {
        SCOPED_TRACE(pair);
        TempDir tmp;
        const fs::path folder = tmp / "Vellamor";
        const std::vector<std::string> env =
            without_display({"XDG_DATA_HOME=" + tmp.path().string()});
        teste::Filho a({kProgram}, env, true);
        teste::Filho b({kProgram}, env, true);
        // Which of the two holds the folder (another process on the machine that locks a file
        // of its own is no holder of this one, whatever /proc/locks seems to say).
        std::vector<pid_t> holders;
        const auto ours = [&] {
            std::vector<pid_t> found;
            for (pid_t pid : teste::donos_de_flock(folder / ".lock"))
                if (pid == a.pid() || pid == b.pid())
                    found.push_back(pid);
            return found;
        };
        ASSERT_TRUE(teste::esperar_ate([&] { return !(holders = ours()).empty(); },
                                       std::chrono::seconds(60)))
            << "nobody took the data folder";
        ASSERT_EQ(holders.size(), 1u) << "both programs hold the data folder";
        teste::Filho& opened = holders[0] == a.pid() ? a : b;
        teste::Filho& refused = holders[0] == a.pid() ? b : a;

        CommandResult second = refused.terminar();
        EXPECT_EQ(second.exit_code, 0);
        ASSERT_EQ(second.err, kHeld + folder.string() + "\n");
        CommandResult first = opened.terminar();
        expect_library_only_then_no_window(first);
        ASSERT_EQ(first.err.find("database is locked"), std::string::npos) << first.err;
        EXPECT_EQ(user_version(folder / "index.db"), 2);
    }
}

// Runs `body` in a forked child that then ends without closing anything (as the program ends),
// and answers the text it returned.
std::string in_child(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string text = body();
        (void)!::write(channel[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST(Startup, AFullDiskStillOpensAnIndexAtThisVersion) {
    // A small file system of the test's own, in a mount namespace of this process, so nothing
    // is left mounted when the test ends however it ends.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
    TempDir tmp;
    const fs::path disk = tmp / "disco";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
        ASSERT_EQ(errno, EPERM) << std::strerror(errno);
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const fs::path folder = disk / "Vellamor";
    index_left_open(folder);
    // Fill the disk to its last byte.
    {
        const int fd = ::open((disk / "enchimento").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "x", 1) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk.c_str(), &st), 0);
    ASSERT_EQ(st.f_bavail, 0u);

    // The back-end opens; reads answer, and a write answers the disk's error.
    const std::string answers = in_child([&] {
        auto library = open_library(folder);
        if (!library)
            return "open: " + library.error().display();
        auto estado = std::make_shared<Estado>(library->cofre, std::move(library->banco),
                                               std::move(library->raizes), std::nullopt);
        auto text = [](const Resultado& r) { return r ? escrever_json(*r) : "erro: " + r.error(); };
        return fmt::format("{}\n{}", text(fontes(*estado)), text(criar_playlist(*estado, "nova")));
    });
    const auto end = answers.find('\n');
    ASSERT_NE(end, std::string::npos) << answers;
    EXPECT_NE(answers.find("\"/musica\""), std::string::npos) << answers;
    EXPECT_NE(answers.find("\"/discos\""), std::string::npos) << answers;
    EXPECT_EQ(answers.substr(end + 1), "erro: erro no indice: database or disk is full");

    // So does the program, up to the window.
    expect_library_only_then_no_window(run_vellamor({"XDG_DATA_HOME=" + disk.string()}));
    EXPECT_EQ(user_version(folder / "index.db"), 2);
}

// ---- In this process -------------------------------------------------------------------------

TEST(OpenLibrary, HoldsTheDataFolderWhileItLives) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    {
        auto first = open_library(data);
        ASSERT_TRUE(first) << first.error();
        const std::vector<std::string> before = index_files(data);
        auto second = open_library(data);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, LibraryError::Kind::AlreadyOpen);
        EXPECT_EQ(second.error().display(), kHeld + data.string());
        EXPECT_EQ(index_files(data), before);
    }
    auto again = open_library(data);
    EXPECT_TRUE(again) << again.error();
}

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
        // The error carries the path as it was passed in, so for the link it names the link and
        // not the file behind it.
        EXPECT_EQ(r.error(), FsError::not_a_folder(file));
    }

    // Three ways to be missing: an absent folder, a path that runs through a file, and a name that
    // is not valid UTF-8. The error keeps the given spelling, doubled slashes included, with
    // invalid bytes replaced by utf8_lossy.
    for (std::string missing : {base.string() + "/nope//x/", base.string() + "/music/a.mp3/x",
                                std::string("bad\xFF/nope")}) {
        auto r = resolver_raiz(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error(), FsError::not_found(utf8_lossy(missing)));
    }
    // The relative target resolves to the link itself, so resolution never ends. That has to
    // surface as an I/O error and not as a missing path.
    fs::create_symlink("loop", base / "loop");
    EXPECT_TRUE(resolver_raiz((base / "loop").string()).error().is<FsError::Io>());
}

TEST(ResolverRaiz, FolderThatMayNotBeSearchedIsAnIoError) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not hold back root";
    TempDir tmp;
    write_file(tmp / "locked/music/a.mp3", "x");
    fs::permissions(tmp / "locked", fs::perms::none);
    auto r = resolver_raiz((tmp / "locked/music").string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<FsError::Io>()) << r.error().display();
}

} // namespace
} // namespace vellamor
