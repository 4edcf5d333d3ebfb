#include "biblioteca_apoio.h"
#include "comandos.h"
#include "comandos_biblioteca.h"
#include "lib.h"
#include "messages.h"
#include "pipeline.h"
#include "ring.h"
#include "varredura.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

using namespace vellamor;
namespace fs = std::filesystem;

// The source's root with failures put in on purpose: folders whose listing fails and files that
// cannot be opened, as a denied folder or an unreadable file would make them (the tests run as
// root, where permissions deny nothing). Everything else goes to the real folder.
class CofreComFalhas final : public VaultFs {
public:
    explicit CofreComFalhas(std::shared_ptr<DesktopFs> base) : base_(std::move(base)) {}

    std::set<std::string> lista_falha;   // node ids
    std::set<std::string> leitura_falha; // node ids
    std::function<void()> ao_abrir;      // called before every open

    std::string root_id() const override { return base_->root_id(); }
    FsResult<std::vector<NodeEntry>> list(std::string_view folder) const override {
        if (lista_falha.contains(std::string(folder)))
            return std::unexpected(FsError::from_errno(EACCES));
        return base_->list(folder);
    }
    FsResult<NodeEntry> stat(std::string_view node) const override { return base_->stat(node); }
    FsResult<std::unique_ptr<FileReader>> open_read(std::string_view node) const override {
        if (ao_abrir)
            ao_abrir();
        if (leitura_falha.contains(std::string(node)))
            return std::unexpected(FsError::from_errno(EIO));
        return base_->open_read(node);
    }
    FsResult<std::unique_ptr<FileWriter>> create_file(std::string_view node) const override {
        return base_->create_file(node);
    }
    FsResult<std::string> rename(std::string_view node, std::string_view nome) const override {
        return base_->rename(node, nome);
    }
    FsResult<std::string> create_folder(std::string_view folder,
                                        std::string_view nome) const override {
        return base_->create_folder(folder, nome);
    }
    FsResult<void> remove(std::string_view node) const override { return base_->remove(node); }
    FsResult<std::string> relative_path(std::string_view node) const override {
        return base_->relative_path(node);
    }
    FsResult<std::string> resolve(std::string_view rel) const override {
        return base_->resolve(rel);
    }

private:
    std::shared_ptr<DesktopFs> base_;
};

std::string contagens(const RelatorioVarredura& r) {
    return fmt::format("encontrados={} lidos={} intocados={} ignorados={} removidos={}",
                       r.encontrados, r.lidos, r.intocados, r.ignorados, r.removidos);
}

std::string erros(const RelatorioVarredura& r) {
    std::string out;
    for (const auto& e : r.erros)
        out += e + "\n";
    return out;
}

class Varredura : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(musica);
        estado = apoio::novo_estado(tmp / "index.db");
        auto f = adicionar_fonte(*estado, musica.string());
        ASSERT_TRUE(f);
        fonte = (*f)["id"].get<std::int64_t>();
        raiz = (*f)["caminho"].get<std::string>();
    }

    RelatorioVarredura varrer_agora() {
        auto r = varrer_fonte(*estado, fonte);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RelatorioVarredura{};
    }

    RelatorioVarredura varrer_por(const VaultFs& cofre) {
        auto banco = estado->banco.travar();
        auto r = varrer_raiz(*banco, cofre, fonte);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RelatorioVarredura{};
    }

    std::shared_ptr<CofreComFalhas> com_falhas() {
        return std::make_shared<CofreComFalhas>(estado->raizes.travar()->at(fonte));
    }

    std::vector<std::string> sql(const std::string& consulta) {
        auto banco = estado->banco.travar();
        return apoio::linhas(*banco, consulta);
    }

    void alterar(const std::string& comando) {
        auto banco = estado->banco.travar();
        apoio::executar(*banco, comando);
    }

    std::string no(const std::string& rel) const { return raiz + "/" + rel; }

    std::vector<std::string> caminhos() { return sql("SELECT rel_path FROM tracks ORDER BY id"); }

    testsupport::TempDir tmp;
    fs::path musica = tmp / "Musica";
    std::shared_ptr<Estado> estado;
    std::int64_t fonte = 0;
    std::string raiz;
};

TEST_F(Varredura, FirstPassStoresAudioFilesAndAnUnchangedRescanOnlyMarksThem) {
    apoio::wav(musica / "a.wav", 0.25);
    apoio::wav(musica / "Album" / "Artista - Faixa.wav");
    apoio::wav(musica / "Album" / "Sub" / "x.WAV");
    testsupport::write_file(musica / "b.MP3", "not really audio");
    testsupport::write_file(musica / "c.wma", "not really audio either");
    testsupport::write_file(musica / "notes.txt", "x");
    testsupport::write_file(musica / "a.mp3 backup", "x");
    testsupport::write_file(musica / "semextensao", "x");
    testsupport::write_file(musica / "ponto.", "x");

    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=5 lidos=5 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), "");
    EXPECT_EQ(sql("SELECT rel_path, parent_path, file_name, ext, duration_ms, seen_gen FROM "
                  "tracks ORDER BY rel_path COLLATE NOCASE"),
              (std::vector<std::string>{
                  "a.wav||a.wav|wav|250|1",
                  "Album/Artista - Faixa.wav|Album|Artista - Faixa.wav|wav|50|1",
                  "Album/Sub/x.WAV|Album/Sub|x.WAV|wav|50|1",
                  "b.MP3||b.MP3|mp3|NULL|1", // unreadable tags: stored from the name
                  "c.wma||c.wma|wma|NULL|1",
              }));
    // The tags are empty, so the name and the folders fill in.
    EXPECT_EQ(
        sql("SELECT title, artist, album FROM tracks WHERE file_name = 'Artista - Faixa.wav'"),
        std::vector<std::string>{"Faixa|Artista|Album"});

    auto de_novo = varrer_agora();
    EXPECT_EQ(contagens(de_novo), "encontrados=5 lidos=0 intocados=5 ignorados=0 removidos=0");
    EXPECT_EQ(sql("SELECT DISTINCT seen_gen FROM tracks"), std::vector<std::string>{"2"});
    EXPECT_EQ(
        apoio::texto(varrer(*estado, fonte)),
        R"({"encontrados":5,"lidos":0,"intocados":5,"ignorados":0,"removidos":0,"erros":[]})");
}

TEST_F(Varredura, FilesOfAFolderComeBeforeItsSubfoldersWhichAreEnteredInReverseOrder) {
    for (const char* rel : {"A/AA/aa.wav", "A/a.wav", "B/b.wav", "r.wav", "A/AB/ab.wav", "Z.wav"})
        apoio::wav(musica / rel);
    varrer_agora();
    // Track ids follow the order in which the walk stored the files.
    EXPECT_EQ(caminhos(), (std::vector<std::string>{"r.wav", "Z.wav", "B/b.wav", "A/a.wav",
                                                    "A/AB/ab.wav", "A/AA/aa.wav"}));
}

TEST_F(Varredura, AChangedFileIsReadAgainInPlaceAndUserDataSurvives) {
    apoio::wav(musica / "a.wav", 0.1);
    apoio::wav(musica / "b.wav", 0.1);
    apoio::wav(musica / "c.wav", 0.1);
    apoio::tempo(musica / "b.wav", 1600000000);
    varrer_agora();
    ASSERT_EQ(caminhos(), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
    {
        auto banco = estado->banco.travar();
        ASSERT_TRUE(set_track_tuning(*banco, 1, -31.5));
        ASSERT_TRUE(record_play(*banco, 1, 40, false));
        ASSERT_TRUE(record_play(*banco, 2, 3, true));
        auto p = create_playlist(*banco, "P");
        ASSERT_TRUE(p);
        ASSERT_TRUE(add_to_playlist(*banco, *p, {3, 1, 2}));
    }
    const auto antes = sql("SELECT id, added_at FROM tracks ORDER BY id");

    apoio::wav(musica / "a.wav", 0.3);          // new size
    apoio::tempo(musica / "b.wav", 1600000001); // same size, new time
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=3 lidos=2 intocados=1 ignorados=0 removidos=0");
    EXPECT_EQ(sql("SELECT id, added_at FROM tracks ORDER BY id"), antes);
    EXPECT_EQ(sql("SELECT id, duration_ms, tuning_cents, play_count FROM tracks ORDER BY id"),
              (std::vector<std::string>{"1|300|-31.5|1", "2|100|NULL|1", "3|100|NULL|0"}));
    EXPECT_EQ(sql("SELECT modified FROM tracks WHERE id = 2"),
              std::vector<std::string>{"1600000001"});
    EXPECT_EQ(sql("SELECT track_id FROM playlist_tracks ORDER BY posicao"),
              (std::vector<std::string>{"3", "1", "2"}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM plays"), std::vector<std::string>{"2"});
}

TEST_F(Varredura, ARemovedFileIsPrunedWithItsPlaysAndPlaylistEntries) {
    apoio::wav(musica / "fica.wav");
    apoio::wav(musica / "Sai" / "vai.wav");
    varrer_agora();
    {
        auto banco = estado->banco.travar();
        ASSERT_TRUE(record_play(*banco, 2, 10, true));
        auto p = create_playlist(*banco, "P");
        ASSERT_TRUE(add_to_playlist(*banco, *p, {2, 1}));
    }
    fs::remove_all(musica / "Sai");
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=1");
    EXPECT_EQ(caminhos(), std::vector<std::string>{"fica.wav"});
    EXPECT_EQ(sql("SELECT COUNT(*) FROM plays"), std::vector<std::string>{"0"});
    EXPECT_EQ(sql("SELECT track_id, posicao FROM playlist_tracks"),
              std::vector<std::string>{"1|1"});
}

TEST_F(Varredura, EveryFoundFileIsReadUnchangedHeldBackOrReported) {
    // Shorter than the minimum: held back. Index failures are put in with a trigger and a row
    // that cannot be read; an unreadable file through the file-access layer.
    for (const char* rel : {"longo.wav", "igual.wav", "grava.wav", "carimbo.wav", "leitura.wav"})
        apoio::wav(musica / rel, 1.2);
    apoio::wav(musica / "curto.wav", 0.5);
    varrer_agora();
    alterar("UPDATE sources SET min_duration = 1");
    alterar("UPDATE tracks SET size = 0 WHERE file_name IN ('longo.wav', 'grava.wav', "
            "'curto.wav', 'leitura.wav')");
    alterar("UPDATE tracks SET modified = 'x' WHERE file_name = 'carimbo.wav'");
    alterar("CREATE TRIGGER falha_grava BEFORE UPDATE OF size ON tracks WHEN "
            "NEW.file_name = 'grava.wav' BEGIN SELECT RAISE(ABORT, 'gravacao recusada'); END;");
    auto cofre = com_falhas();
    cofre->leitura_falha.insert(no("leitura.wav"));

    auto r = varrer_por(*cofre);
    EXPECT_EQ(contagens(r), "encontrados=6 lidos=1 intocados=1 ignorados=1 removidos=1");
    EXPECT_EQ(erros(r),
              "indice ilegivel para carimbo.wav: erro no indice: coluna 1 (modified): esperado "
              "INTEGER, encontrado TEXT\n"
              "falha ao gravar grava.wav no indice: erro no indice: gravacao recusada\n"
              "arquivo ilegivel leitura.wav: erro de entrada e saida: Input/output error (os "
              "error 5)\n");
    // found = read + unchanged + below the minimum + one message per failed file
    EXPECT_EQ(r.encontrados, r.lidos + r.intocados + 1 + 3);
    // The short file's earlier row goes; the failed ones stay, untouched.
    EXPECT_EQ(sql("SELECT file_name FROM tracks ORDER BY file_name"),
              (std::vector<std::string>{"carimbo.wav", "grava.wav", "igual.wav", "leitura.wav",
                                        "longo.wav"}));
    EXPECT_EQ(sql("SELECT size FROM tracks WHERE file_name IN ('grava.wav', 'leitura.wav')"),
              (std::vector<std::string>{"0", "0"}));
}

TEST_F(Varredura, ARowThatCannotBeMarkedStopsThePruneRatherThanBeLost) {
    apoio::wav(musica / "marca.wav");
    apoio::wav(musica / "vai.wav");
    varrer_agora();
    fs::remove(musica / "vai.wav");
    alterar("CREATE TRIGGER falha_marca BEFORE UPDATE OF seen_gen ON tracks WHEN "
            "NEW.file_name = 'marca.wav' BEGIN SELECT RAISE(ABORT, 'marca recusada'); END;");
    auto r = varrer_agora();
    // Still counted as unchanged; and since its row cannot be kept from the prune, no row goes.
    EXPECT_EQ(contagens(r), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), "falha ao marcar marca.wav: erro no indice: marca recusada\n"
                        "falha ao podar faixas ausentes: erro no indice: marca recusada\n");
    EXPECT_EQ(caminhos().size(), 2u);
    alterar("DROP TRIGGER falha_marca");
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=1");
}

TEST_F(Varredura, MinimumDurationHoldsBackShortFilesButNotUnreadableOnes) {
    apoio::wav(musica / "curto.wav", 29.5);
    apoio::wav(musica / "justo.wav", 30.0);
    testsupport::write_file(musica / "sem-duracao.mp3", "no frames at all");
    alterar("UPDATE sources SET min_duration = 30");
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=3 lidos=2 intocados=0 ignorados=1 removidos=0");
    EXPECT_EQ(sql("SELECT file_name FROM tracks ORDER BY file_name"),
              (std::vector<std::string>{"justo.wav", "sem-duracao.mp3"}));
}

TEST_F(Varredura, ExclusionPatternsSkipAndCountPathsAndABadOneIsReported) {
    apoio::wav(musica / "a.wav");
    apoio::wav(musica / "Sub" / "fundo" / "b.wav");
    apoio::wav(musica / "C.WAV");
    apoio::wav(musica / "Demos" / "d1.wav");
    apoio::wav(musica / "Demos" / "d2.wav");
    testsupport::write_file(musica / "e.flac", "x");
    varrer_agora();
    ASSERT_EQ(caminhos().size(), 6u);

    alterar(R"(UPDATE sources SET exclude_json = '["*.wav", "Demos", "rock/[live", "[z-a]"]')");
    auto r = varrer_agora();
    // a.wav, Sub/fundo/b.wav and the Demos folder (once for all below it); C.WAV keeps its case.
    EXPECT_EQ(contagens(r), "encontrados=2 lidos=0 intocados=2 ignorados=3 removidos=4");
    EXPECT_EQ(erros(r), "padrao de exclusao invalido 'rock/[live': classe '[' sem ']' de fecho\n"
                        "padrao de exclusao invalido '[z-a]': intervalo invertido 'z-a' na "
                        "classe de '['\n");
    EXPECT_EQ(sql("SELECT rel_path FROM tracks ORDER BY rel_path"),
              (std::vector<std::string>{"C.WAV", "e.flac"}));
}

TEST_F(Varredura, VellamorFoldersAreNeverEnteredCountedOrReported) {
    apoio::wav(musica / "a.wav");
    apoio::wav(musica / ".vellamor" / "x.wav");
    apoio::wav(musica / "Sub" / "Mais" / ".vellamor" / "y.wav");
    apoio::wav(musica / "Sub" / ".vellamor.wav"); // a file of another name
    fs::create_directories(musica / "Sub" / ".Vellamor");
    apoio::wav(musica / "Sub" / ".Vellamor" / "z.wav"); // another name too: letter case counts
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=3 lidos=3 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), "");
    EXPECT_EQ(sql("SELECT rel_path FROM tracks ORDER BY rel_path"),
              (std::vector<std::string>{"Sub/.Vellamor/z.wav", "Sub/.vellamor.wav", "a.wav"}));
}

TEST_F(Varredura, LinkCyclesEndAndEachFolderIsWalkedOnce) {
    apoio::wav(musica / "A" / "f.wav");
    apoio::wav(musica / "B" / "g.wav");
    fs::create_directory_symlink("..", musica / "A" / "volta");     // back to the root
    fs::create_directory_symlink(".", musica / "A" / "mesma");      // to itself
    fs::create_directory_symlink("../A", musica / "B" / "outra-A"); // to a folder walked already
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
    // Every link leads inside the source, so none is followed: each folder is walked under its
    // real path, with nothing to report.
    EXPECT_EQ(erros(r), "");
    EXPECT_EQ(caminhos(), (std::vector<std::string>{"B/g.wav", "A/f.wav"}));
    // The next pass walks the same way: nothing moves.
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
}

TEST_F(Varredura, RowsBehindABrokenLinkAreSparedUntilItIsGone) {
    apoio::wav(musica / "x.wav");
    apoio::wav(musica / "Sub" / "y.wav");
    apoio::wav(musica / "z.wav");
    varrer_agora();
    // The drive behind both links is not there.
    fs::remove(musica / "x.wav");
    fs::create_symlink(tmp / "fora" / "x.wav", musica / "x.wav");
    fs::remove_all(musica / "Sub");
    fs::create_directory_symlink(tmp / "fora" / "Sub", musica / "Sub");
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), fmt::format("item ilegivel {0}: no nao encontrado: {0}\n"
                                    "item ilegivel {1}: no nao encontrado: {1}\n",
                                    no("Sub"), no("x.wav")));
    EXPECT_EQ(caminhos().size(), 3u);

    fs::remove(musica / "x.wav");
    fs::remove(musica / "Sub");
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=2");
}

TEST_F(Varredura, AFolderThatCannotBeListedKeepsItsRows) {
    apoio::wav(musica / "A" / "1.wav");
    apoio::wav(musica / "A" / "Fundo" / "2.wav");
    apoio::wav(musica / "Ab" / "3.wav"); // a name that starts like A, not below it
    apoio::wav(musica / "B" / "4.wav");
    varrer_agora();
    fs::remove(musica / "Ab" / "3.wav");
    fs::remove(musica / "B" / "4.wav");

    auto cofre = com_falhas();
    cofre->lista_falha.insert(no("A"));
    auto r = varrer_por(*cofre);
    EXPECT_EQ(erros(r), fmt::format("pasta ilegivel {}: erro de entrada e saida: Permission "
                                    "denied (os error 13)\n",
                                    no("A")));
    // The rest of the pass goes on, the prune too, but not below A.
    EXPECT_EQ(contagens(r), "encontrados=0 lidos=0 intocados=0 ignorados=0 removidos=2");
    EXPECT_EQ(caminhos(), (std::vector<std::string>{"A/1.wav", "A/Fundo/2.wav"}));
}

TEST_F(Varredura, AnUnreadableRootDeletesNothing) {
    apoio::wav(musica / "1.wav");
    apoio::wav(musica / "A" / "2.wav");
    varrer_agora();
    auto cofre = com_falhas();
    cofre->lista_falha.insert(raiz);
    auto r = varrer_por(*cofre);
    EXPECT_EQ(contagens(r), "encontrados=0 lidos=0 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), fmt::format("pasta ilegivel {}: erro de entrada e saida: Permission "
                                    "denied (os error 13)\n",
                                    raiz));
    EXPECT_EQ(caminhos().size(), 2u);
}

TEST_F(Varredura, AnEmptyMountPointDeletesNothing) {
    apoio::wav(musica / "1.wav");
    apoio::wav(musica / "A" / "2.wav");
    varrer_agora();
    {
        auto banco = estado->banco.travar();
        ASSERT_TRUE(set_track_tuning(*banco, 2, 7.0));
    }
    // What an unplugged drive leaves behind: its mount point, listing fine and empty.
    fs::remove_all(musica);
    fs::create_directory(musica);
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=0 lidos=0 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), fmt::format("nenhum arquivo de audio em {} (HD desmontado?): nenhuma "
                                    "faixa foi removida\n",
                                    raiz));
    EXPECT_EQ(sql("SELECT rel_path, tuning_cents FROM tracks ORDER BY id"),
              (std::vector<std::string>{"1.wav|NULL", "A/2.wav|7.0"}));

    // The files are back (written anew, so read again): same rows, same user data.
    apoio::wav(musica / "1.wav");
    apoio::wav(musica / "A" / "2.wav");
    apoio::tempo(musica / "1.wav", 1600000000);
    apoio::tempo(musica / "A" / "2.wav", 1600000000);
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(sql("SELECT rel_path, tuning_cents FROM tracks ORDER BY id"),
              (std::vector<std::string>{"1.wav|NULL", "A/2.wav|7.0"}));

    // A source that never had tracks is simply empty.
    fs::create_directories(tmp / "Vazia");
    auto vazia = adicionar_fonte(*estado, (tmp / "Vazia").string());
    ASSERT_TRUE(vazia);
    auto rv = varrer_fonte(*estado, (*vazia)["id"].get<std::int64_t>());
    ASSERT_TRUE(rv);
    EXPECT_EQ(contagens(*rv), "encontrados=0 lidos=0 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(*rv), "");
}

TEST_F(Varredura, AFileThatCannotBeReadIsNotStampedAndIsTriedAgain) {
    apoio::wav(musica / "velho.wav", 0.1);
    varrer_agora();
    apoio::wav(musica / "velho.wav", 0.2);
    apoio::wav(musica / "novo.wav", 0.1);
    const auto antes = sql("SELECT id, size, duration_ms FROM tracks");

    auto cofre = com_falhas();
    cofre->leitura_falha = {no("velho.wav"), no("novo.wav")};
    auto r = varrer_por(*cofre);
    EXPECT_EQ(contagens(r), "encontrados=2 lidos=0 intocados=0 ignorados=0 removidos=0");
    const std::string eio = "erro de entrada e saida: Input/output error (os error 5)";
    EXPECT_EQ(erros(r), fmt::format("arquivo ilegivel novo.wav: {}\narquivo ilegivel velho.wav: "
                                    "{}\n",
                                    eio, eio));
    EXPECT_EQ(sql("SELECT id, size, duration_ms FROM tracks"), antes);

    auto depois = varrer_agora();
    EXPECT_EQ(contagens(depois), "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(sql("SELECT file_name, duration_ms FROM tracks ORDER BY id"),
              (std::vector<std::string>{"velho.wav|200", "novo.wav|100"}));
}

TEST_F(Varredura, NamesThatAreNotUtf8AreReportedAndNeverOverwriteAnotherRow) {
    apoio::wav(musica / "caf\xEF\xBF\xBD.wav", 0.1); // a real U+FFFD in the name
    apoio::wav(musica / "caf\xE9.wav", 0.3);         // Latin-1: reads as the same name
    apoio::wav(musica / "s\xF3.wav", 0.2);           // alone, but its id leads nowhere
    fs::create_directories(musica / "pasta\xFF");
    apoio::wav(musica / "pasta\xFF" / "dentro.wav");
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=3 lidos=1 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(r), "nome que nao e UTF-8 valido ignorado: pasta\\xFF\n"
                        "nome que nao e UTF-8 valido ignorado: caf\\xE9.wav\n"
                        "nome que nao e UTF-8 valido ignorado: s\\xF3.wav\n");
    EXPECT_EQ(sql("SELECT file_name, duration_ms FROM tracks"),
              std::vector<std::string>{"caf\xEF\xBF\xBD.wav|100"});
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=3 lidos=0 intocados=1 ignorados=0 removidos=0");
}

TEST_F(Varredura, TagsWinAndTheFileNameFillsTheGaps) {
    auto flac = [&](const fs::path& p, std::vector<std::string> meta) {
        fs::create_directories(p.parent_path());
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2"};
        for (auto& m : meta) {
            args.push_back("-metadata");
            args.push_back(std::move(m));
        }
        args.push_back(p.string());
        ASSERT_TRUE(testsupport::ffmpeg(args)) << p;
    };
    flac(musica / "Album X" / "Alguem - Cancao (Remix).flac",
         {"title=Cancao (Remix)", "artist=Outro Alguem", "date=2011"});
    // The tag's artist is the label of the name: no label left, but the tempo hint stays.
    flac(musica / "Album X" / "Danca (Sped Up).flac", {"title=Danca (Sped Up)", "artist=sped up"});
    flac(musica / "Album X" / "03 - Fulano - Lenta (Slowed).flac", {"album=Do Tag"});

    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=3 lidos=3 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(sql("SELECT title, artist, album, year, track_no, version_tag, speed_hint, "
                  "duration_ms, sample_rate, channels FROM tracks ORDER BY file_name"),
              (std::vector<std::string>{
                  "Lenta|Fulano|Do Tag|NULL|3|Slowed|-1|200|44100|1",
                  "Cancao|Outro Alguem|Album X|2011|NULL|Remix|NULL|200|44100|1",
                  "Danca (Sped Up)|sped up|Album X|NULL|NULL|NULL|1|200|44100|1",
              }));
}

TEST_F(Varredura, EachPassTakesTheNextGenerationAndPrunesOnlyItsSource) {
    apoio::wav(musica / "a.wav");
    fs::create_directories(tmp / "Outra");
    apoio::wav(tmp / "Outra" / "b.wav");
    auto outra = adicionar_fonte(*estado, (tmp / "Outra").string());
    ASSERT_TRUE(outra);
    const auto id_outra = (*outra)["id"].get<std::int64_t>();
    varrer_agora();
    ASSERT_TRUE(varrer_fonte(*estado, id_outra));
    ASSERT_TRUE(varrer_fonte(*estado, id_outra));
    EXPECT_EQ(sql("SELECT file_name, source_id, seen_gen FROM tracks ORDER BY id"),
              (std::vector<std::string>{"a.wav|1|1", "b.wav|2|3"}));
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'generation'"),
              std::vector<std::string>{"3"});
}

TEST_F(Varredura, FailuresBeforeTheWalkFailTheCommand) {
    EXPECT_EQ(apoio::texto(varrer(*estado, 99)),
              "erro: fonte sem pasta acessivel (HD desconectado?)");
    // A root without a registered source.
    estado->raizes.travar()->emplace(42, std::make_shared<DesktopFs>(raiz));
    EXPECT_EQ(apoio::texto(varrer(*estado, 42)), "erro: fonte nao cadastrada");

    // The generation cannot advance: a successful, empty report.
    alterar("DROP TABLE meta");
    EXPECT_EQ(apoio::texto(varrer(*estado, fonte)),
              R"({"encontrados":0,"lidos":0,"intocados":0,"ignorados":0,"removidos":0,)"
              R"("erros":["indice indisponivel: erro no indice: no such table: meta"]})");

    alterar("PRAGMA foreign_keys = OFF; DROP TABLE sources;");
    EXPECT_EQ(apoio::texto(varrer(*estado, fonte)), "erro: erro no indice: no such table: sources");
}

// What the engine makes of the node through the composite root: "" when it loads and decodes
// into samples, else its error.
std::string tocar_no(const std::shared_ptr<CompositeFs>& cofre, const std::string& node) {
    auto [produtor, consumidor] = SampleRing::create(1 << 16);
    std::vector<EngineEvent> eventos;
    Playback reproducao(cofre, produtor, 2, 48000,
                        [&](EngineEvent e) { eventos.push_back(std::move(e)); });
    load_track(reproducao, node);
    if (eventos.empty())
        return "no event";
    if (eventos[0].is<EngineEvent::Error>())
        return std::get<EngineEvent::Error>(eventos[0].value).message;
    if (!eventos[0].is<EngineEvent::Loaded>())
        return "not loaded";
    reproducao.playing = true;
    std::size_t amostras = 0;
    for (int i = 0; i < 100 && reproducao.track && amostras == 0; ++i) {
        run_block(reproducao);
        while (consumidor.pop())
            ++amostras;
    }
    return amostras > 0 ? "" : "no samples";
}

// A drive unplugged at start-up and plugged in again later: the source keeps its root over its
// stored path, so its scans keep every row while it is away and its tracks play as soon as it is
// back, before any scan.
TEST(VarreduraDeFonteQueVolta, AFolderMissingAtStartUpIsScannedAndPlayedOnceItIsBack) {
    testsupport::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path musica = base / "Musica", fora = base / "Musica-fora", dados = base / "dados";
    apoio::wav(musica / "a.wav", 0.5);
    apoio::wav(musica / "Sub" / "b.wav", 0.5, 660.0);
    std::int64_t fonte = 0;
    {
        auto library = open_library(dados);
        ASSERT_TRUE(library) << library.error();
        fonte = add_source(library->banco, musica.string(), "Musica").value();
        DesktopFs raiz(musica);
        auto r = varrer_raiz(library->banco, raiz, fonte);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(contagens(*r), "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
        ASSERT_TRUE(set_track_tuning(library->banco, 2, 3.0));
    }
    fs::rename(musica, fora);
    auto library = open_library(dados);
    ASSERT_TRUE(library) << library.error();
    ASSERT_EQ(library->raizes.count(fonte), 1u);
    EXPECT_EQ(library->raizes.at(fonte)->root_id(), musica.string());
    auto estado = std::make_shared<Estado>(library->cofre, std::move(library->banco),
                                           std::move(library->raizes), std::nullopt);
    const std::string b = (musica / "Sub" / "b.wav").string();

    // Still away: the scan says so and deletes nothing; the track cannot be opened.
    auto longe = varrer_fonte(*estado, fonte);
    ASSERT_TRUE(longe) << longe.error();
    EXPECT_EQ(contagens(*longe), "encontrados=0 lidos=0 intocados=0 ignorados=0 removidos=0");
    EXPECT_EQ(erros(*longe),
              fmt::format("pasta ilegivel {0}: no nao encontrado: {0}\n", musica.string()));
    EXPECT_EQ(tocar_no(estado->cofre, b), "falha ao abrir no cofre: no nao encontrado: " + b);

    // Back: it plays at once, and the next scan finds every row as it was.
    fs::rename(fora, musica);
    EXPECT_EQ(tocar_no(estado->cofre, b), "");
    auto r = varrer_fonte(*estado, fonte);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(contagens(*r), "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
    EXPECT_EQ(erros(*r), "");
    auto banco = estado->banco.travar();
    EXPECT_EQ(apoio::linhas(*banco, "SELECT id, rel_path, tuning_cents FROM tracks ORDER BY id"),
              (std::vector<std::string>{"1|a.wav|NULL", "2|Sub/b.wav|3.0"}));
}

// A library moved to another disk with a link left at its old place, or below a home folder that
// became a link: the source keeps its stored path, its rows and their ids; it scans, plays, and
// adding it again by any of its paths answers the same source.
TEST(VarreduraDeFonteMovida, ASourceFolderThatBecameALinkKeepsItsRowsAndItsId) {
    struct Caso {
        const char* nome;
        const char* antes;  // the folder as registered, below the base
        const char* depois; // where it is moved to
        const char* link;   // the link made in its place (at `antes` or at a parent of it)
        const char* alvo;   // what the link holds, relative to its own folder
    } casos[] = {
        {"the folder moved and replaced by a link", "m/Musica", "m/grande/Musica", "m/Musica",
         "grande/Musica"},
        {"its parent became a link", "casa/u/Musica", "dados/casa/u/Musica", "casa", "dados/casa"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        testsupport::TempDir tmp;
        const fs::path base = fs::canonical(tmp.path());
        const fs::path antes = base / c.antes, depois = base / c.depois, indice = base / "idx";
        apoio::wav(antes / "a.wav", 0.5);
        apoio::wav(antes / "Disco" / "b.wav", 0.5, 660.0);
        // A link inside the library stays inside it once the library lies elsewhere.
        fs::create_directory_symlink("Disco", antes / "Atalho");
        std::int64_t fonte = 0;
        {
            auto library = open_library(indice);
            ASSERT_TRUE(library) << library.error();
            Estado estado(library->cofre, std::move(library->banco), std::move(library->raizes),
                          std::nullopt);
            auto f = adicionar_fonte(estado, antes.string());
            ASSERT_TRUE(f) << f.error();
            fonte = (*f)["id"].get<std::int64_t>();
            auto r = varrer_fonte(estado, fonte);
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(contagens(*r), "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
            auto banco = estado.banco.travar();
            ASSERT_TRUE(record_play(*banco, 2, 40, false));
            ASSERT_TRUE(set_track_tuning(*banco, 1, -20.0));
            auto p = create_playlist(*banco, "P");
            ASSERT_TRUE(p);
            ASSERT_TRUE(add_to_playlist(*banco, *p, {2, 1}));
        }
        const fs::path link = base / c.link, destino = link.parent_path() / c.alvo;
        fs::create_directories(destino.parent_path());
        fs::rename(link, destino);
        fs::create_directory_symlink(c.alvo, link);
        ASSERT_TRUE(fs::exists(antes / "Disco" / "b.wav"));

        auto library = open_library(indice);
        ASSERT_TRUE(library) << library.error();
        auto estado = std::make_shared<Estado>(library->cofre, std::move(library->banco),
                                               std::move(library->raizes), std::nullopt);
        const auto dados = [&] {
            auto banco = estado->banco.travar();
            return apoio::linhas(*banco,
                                 "SELECT t.id, t.node_id, t.play_count, t.tuning_cents, "
                                 "(SELECT group_concat(posicao) FROM playlist_tracks p WHERE "
                                 "p.track_id = t.id) FROM tracks t ORDER BY t.id");
        };
        const std::vector<std::string> esperado = {
            fmt::format("1|{}/a.wav|0|-20.0|1", antes.string()),
            fmt::format("2|{}/Disco/b.wav|1|NULL|0", antes.string()),
        };
        EXPECT_EQ(dados(), esperado);

        auto r = varrer_fonte(*estado, fonte);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(contagens(*r), "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
        EXPECT_EQ(erros(*r), "");
        EXPECT_EQ(dados(), esperado);
        EXPECT_EQ(tocar_no(estado->cofre, (antes / "Disco" / "b.wav").string()), "");

        fs::create_directory_symlink(depois, base / "atalho");
        for (const fs::path& caminho : {antes, depois, base / "atalho"}) {
            SCOPED_TRACE(caminho.string());
            auto f = adicionar_fonte(*estado, caminho.string());
            ASSERT_TRUE(f) << f.error();
            EXPECT_EQ((*f)["id"].get<std::int64_t>(), fonte);
            EXPECT_EQ((*f)["caminho"].get<std::string>(), antes.string());
            EXPECT_EQ(apoio::texto(fontes(*estado)).find(R"("id":2)"), std::string::npos);
            EXPECT_EQ(estado->cofre->snapshot_roots().size(), 1u);
            EXPECT_EQ(tocar_no(estado->cofre, (antes / "a.wav").string()), "");
        }
        // Folders inside it or around it overlap it by where they lead now.
        EXPECT_EQ(apoio::texto(adicionar_fonte(*estado, (depois / "Disco").string())),
                  "erro: a pasta ja faz parte da fonte atalho");
        EXPECT_EQ(apoio::texto(adicionar_fonte(*estado, depois.parent_path().string())),
                  "erro: a pasta contem a fonte atalho");
        auto de_novo = varrer_fonte(*estado, fonte);
        ASSERT_TRUE(de_novo) << de_novo.error();
        EXPECT_EQ(contagens(*de_novo), "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
        EXPECT_EQ(dados(), esperado);
    }
}

// An open of the k-th file writes one byte on `canal`: the parent then knows the scan is under
// way and kills it.
TEST(VarreduraInterrompida, ASigkillHalfwayLeavesASoundIndexAndTheNextPassCompletes) {
    testsupport::TempDir tmp;
    const fs::path musica = tmp / "Musica";
    constexpr int kArquivos = 400;
    for (int i = 0; i < kArquivos; ++i)
        apoio::wav(musica / fmt::format("{:02}", i / 20) / fmt::format("{:03}.wav", i), 0.02);
    const fs::path indice = tmp / "index.db";
    const std::string raiz = fs::canonical(musica).string();
    std::int64_t fonte = 0;
    {
        // No connection may stay open across the fork: SQLite's locks belong to the process.
        auto banco = open_index(indice);
        ASSERT_TRUE(banco);
        auto id = add_source(*banco, raiz, "Musica");
        ASSERT_TRUE(id);
        fonte = *id;
    }

    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    const pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        ::close(canal[0]);
        auto banco = open_index(indice);
        if (!banco)
            ::_exit(2);
        CofreComFalhas cofre(std::make_shared<DesktopFs>(raiz));
        int abertos = 0;
        cofre.ao_abrir = [&] {
            if (++abertos == kArquivos / 3) {
                char b = 1;
                (void)!::write(canal[1], &b, 1);
            }
        };
        (void)varrer_raiz(*banco, cofre, fonte);
        ::_exit(0);
    }
    ::close(canal[1]);
    char b = 0;
    ASSERT_EQ(::read(canal[0], &b, 1), 1);
    ::kill(filho, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(filho, &status, 0), filho);
    ::close(canal[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the scan ended before it was killed";

    auto banco = open_index(indice);
    ASSERT_TRUE(banco);
    EXPECT_EQ(apoio::linhas(*banco, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::int64_t guardados = apoio::numero(*banco, "SELECT COUNT(*) FROM tracks");
    EXPECT_GE(guardados, kArquivos / 3 - 1);
    EXPECT_LT(guardados, kArquivos);

    DesktopFs cofre(raiz);
    auto r = varrer_raiz(*banco, cofre, fonte);
    ASSERT_TRUE(r);
    EXPECT_EQ(contagens(*r), fmt::format("encontrados={} lidos={} intocados={} ignorados=0 "
                                         "removidos=0",
                                         kArquivos, kArquivos - guardados, guardados));
    EXPECT_TRUE(r->erros.empty());
    EXPECT_EQ(apoio::numero(*banco, "SELECT COUNT(*) FROM tracks"), kArquivos);
    EXPECT_EQ(apoio::numero(*banco, "SELECT COUNT(DISTINCT seen_gen) FROM tracks"), 1);
    auto again = varrer_raiz(*banco, cofre, fonte);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->intocados, static_cast<std::uint64_t>(kArquivos));
}

// ---- Links, special files and names on disk ----------------------------------------------------

class VarreduraNoDisco : public Varredura {
protected:
    // A new source over `pasta` (created); its id.
    std::int64_t nova_fonte(const fs::path& pasta) {
        fs::create_directories(pasta);
        auto f = adicionar_fonte(*estado, pasta.string());
        EXPECT_TRUE(f) << (f ? "" : f.error());
        return f ? (*f)["id"].get<std::int64_t>() : 0;
    }

    RelatorioVarredura varrer_id(std::int64_t id) {
        auto r = varrer_fonte(*estado, id);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : RelatorioVarredura{};
    }

    // Everything the user keeps on the tracks of source `id`: paths with their plays, rating and
    // tuning, and the playlist entries.
    std::vector<std::string> dados(std::int64_t id) {
        auto linhas =
            sql(fmt::format("SELECT t.id, t.rel_path, t.play_count, t.rating, t.tuning_cents, "
                            "(SELECT COUNT(*) FROM plays p WHERE p.track_id = t.id) FROM tracks t "
                            "WHERE t.source_id = {} ORDER BY t.rel_path",
                            id));
        for (const auto& l : sql(fmt::format(
                 "SELECT pt.playlist_id, pt.track_id, pt.posicao FROM playlist_tracks pt JOIN "
                 "tracks t ON t.id = pt.track_id WHERE t.source_id = {} ORDER BY pt.posicao",
                 id)))
            linhas.push_back("playlist " + l);
        return linhas;
    }

    std::vector<std::string> rels(std::int64_t id) {
        return sql(
            fmt::format("SELECT rel_path FROM tracks WHERE source_id = {} ORDER BY rel_path", id));
    }
};

// A link to a folder inside the same source is not followed, wherever it stands: the files are
// stored once, under their real paths, and deleting the link costs nothing.
TEST_F(VarreduraNoDisco, ALinkInsideTheSourceLeavesItsTargetToTheRealPath) {
    struct Caso {
        const char* nome;
        const char* pasta; // the real folder holding a.wav and b.wav
        const char* link;  // where the link stands
        const char* alvo;  // what it holds: relative to its folder, or "" for the real folder's
                           // absolute path
    } casos[] = {
        {"listed before its target", "Som", "aa-atalho", "Som"},
        {"listed after its target", "Som", "zz-atalho", ""},
        {"at a shallower depth", "Albuns/X", "Favoritos", "Albuns/X"},
        {"deeper than its target", "Som", "Albuns/Y/volta", "../../Som"},
        {"through another link", "Som", "aa-via", "zz-ponte"}, // zz-ponte -> Som as well
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path pasta = tmp / fmt::format("caso{}", n++);
        const std::int64_t id = nova_fonte(pasta);
        apoio::wav(pasta / c.pasta / "a.wav");
        apoio::wav(pasta / c.pasta / "b.wav");
        fs::create_directories((pasta / c.link).parent_path());
        if (std::string_view(c.link) == "aa-via")
            fs::create_directory_symlink("Som", pasta / "zz-ponte");
        fs::create_symlink(*c.alvo ? fs::path(c.alvo) : fs::canonical(pasta / c.pasta),
                           pasta / c.link);

        auto r = varrer_id(id);
        EXPECT_EQ(contagens(r), "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r), "");
        const std::string real = c.pasta;
        EXPECT_EQ(rels(id), (std::vector<std::string>{real + "/a.wav", real + "/b.wav"}));

        {
            auto banco = estado->banco.travar();
            auto faixas = apoio::linhas(
                *banco,
                fmt::format("SELECT id FROM tracks WHERE source_id = {} ORDER BY rel_path", id));
            ASSERT_EQ(faixas.size(), 2u);
            const std::int64_t a = std::stoll(faixas[0]);
            const std::int64_t b = std::stoll(faixas[1]);
            ASSERT_TRUE(record_play(*banco, a, 40, false));
            ASSERT_TRUE(set_track_tuning(*banco, b, -12.0));
            apoio::executar(*banco, fmt::format("UPDATE tracks SET rating = 4 WHERE id = {}", a));
            auto p = create_playlist(*banco, fmt::format("P{}", n));
            ASSERT_TRUE(p);
            ASSERT_TRUE(add_to_playlist(*banco, *p, {b, a}));
        }
        const auto antes = dados(id);
        EXPECT_EQ(contagens(varrer_id(id)),
                  "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");

        fs::remove(pasta / c.link);
        auto depois = varrer_id(id);
        EXPECT_EQ(contagens(depois), "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
        EXPECT_EQ(erros(depois), "");
        EXPECT_EQ(dados(id), antes);
    }
}

// Rows stored under a path that the walk no longer takes are pruned like any unseen rows: an
// index that holds a folder under both a link and its real path keeps one row per file.
TEST_F(VarreduraNoDisco, RowsUnderAPathNoLongerWalkedArePruned) {
    apoio::wav(musica / "Som" / "a.wav");
    apoio::wav(musica / "Som" / "b.wav");
    fs::copy(musica / "Som", musica / "aa-atalho");
    varrer_agora();
    ASSERT_EQ(caminhos().size(), 4u);
    fs::remove_all(musica / "aa-atalho");
    fs::create_directory_symlink("Som", musica / "aa-atalho");
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=2");
    EXPECT_EQ(erros(r), "");
    EXPECT_EQ(rels(fonte), (std::vector<std::string>{"Som/a.wav", "Som/b.wav"}));
}

// A link out of the source is followed, each outside folder once: with nothing indexed yet,
// under the path the walk meets first, once the rest of the source is walked; the other path
// reported. Inside the outside folder, a link back into the source is not followed and a link to
// itself ends as a cycle.
TEST_F(VarreduraNoDisco, LinksOutOfTheSourceAreFollowedOnceEach) {
    const fs::path fora = tmp / "fora" / "F";
    apoio::wav(fora / "f.wav");
    fs::create_directory_symlink(".", fora / "eu");
    fs::create_directory_symlink(fs::canonical(musica), fora / "volta");
    apoio::wav(musica / "A" / "g.wav");
    fs::create_directory_symlink(fora, musica / "ext1");
    fs::create_directory_symlink(fora, musica / "ext2");
    for (int passo = 0; passo < 2; ++passo) {
        SCOPED_TRACE(passo);
        auto r = varrer_agora();
        EXPECT_EQ(contagens(r), passo == 0
                                    ? "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0"
                                    : "encontrados=2 lidos=0 intocados=2 ignorados=0 removidos=0");
        // The root's listing holds A, ext1 and ext2 in that order, so ext1 is met first; from
        // the second pass on it is the path with rows, walked at once.
        const std::string eu = "pasta ja percorrida ignorada (link?): ext1/eu\n";
        const std::string ext2 = "pasta ja percorrida ignorada (link?): ext2\n";
        EXPECT_EQ(erros(r), passo == 0 ? eu + ext2 : ext2 + eu);
        EXPECT_EQ(caminhos(), (std::vector<std::string>{"A/g.wav", "ext1/f.wav"}));
    }
}

// A second link to an outside folder that is indexed under one link moves nothing, whichever of
// the two names the walk meets first: the folder stays under the path its rows have, the new
// path is reported on every pass, and the user's data stays.
TEST_F(VarreduraNoDisco, ASecondLinkToAnIndexedOutsideFolderMovesNothing) {
    struct Caso {
        const char* nome;
        const char* indexado; // the link scanned first
        const char* novo;     // the link added beside it
    } casos[] = {
        {"the new link named after the indexed one", "a/fundo/ext", "zz"},
        {"the new link named before the indexed one", "zz/fundo/ext", "a"},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path pasta = tmp / fmt::format("caso{}", n),
                       fora = tmp / fmt::format("fora{}", n);
        ++n;
        const std::int64_t id = nova_fonte(pasta);
        apoio::wav(fora / "Disco" / "1.wav");
        apoio::wav(fora / "Disco" / "2.wav");
        apoio::wav(pasta / "m.wav");
        fs::create_directories((pasta / c.indexado).parent_path());
        fs::create_directory_symlink(fora / "Disco", pasta / c.indexado);
        ASSERT_EQ(contagens(varrer_id(id)),
                  "encontrados=3 lidos=3 intocados=0 ignorados=0 removidos=0");
        {
            auto banco = estado->banco.travar();
            auto faixas = apoio::linhas(
                *banco, fmt::format("SELECT id FROM tracks WHERE source_id = {} AND rel_path "
                                    "LIKE '%/1.wav'",
                                    id));
            ASSERT_EQ(faixas.size(), 1u);
            const std::int64_t um = std::stoll(faixas[0]);
            ASSERT_TRUE(record_play(*banco, um, 40, false));
            ASSERT_TRUE(set_track_tuning(*banco, um, 5.0));
            apoio::executar(*banco, fmt::format("UPDATE tracks SET rating = 3 WHERE id = {}", um));
            auto p = create_playlist(*banco, fmt::format("P{}", n));
            ASSERT_TRUE(p);
            ASSERT_TRUE(add_to_playlist(*banco, *p, {um}));
        }
        const auto antes = dados(id);
        const std::string i = c.indexado;
        std::vector<std::string> indexados = {i + "/1.wav", i + "/2.wav", "m.wav"};
        std::ranges::sort(indexados);
        ASSERT_EQ(rels(id), indexados);

        fs::create_directory_symlink(fora / "Disco", pasta / c.novo);
        for (int passo = 0; passo < 2; ++passo) {
            SCOPED_TRACE(passo);
            auto r = varrer_id(id);
            EXPECT_EQ(contagens(r), "encontrados=3 lidos=0 intocados=3 ignorados=0 removidos=0");
            EXPECT_EQ(erros(r), fmt::format("pasta ja percorrida ignorada (link?): {}\n", c.novo));
            EXPECT_EQ(dados(id), antes);
        }
    }
}

// When the index holds rows under two links to one outside folder, the folder is walked under
// the one the walk meets first (a link in the root's listing before one deeper down), and the
// other's rows go.
TEST_F(VarreduraNoDisco, AnOutsideFolderWithRowsUnderTwoLinksIsWalkedUnderTheFirstMet) {
    const fs::path fora = tmp / "fora" / "Disco";
    for (const char* copia : {"a/fundo/ext", "zz"}) {
        apoio::wav(musica / copia / "1.wav");
        apoio::tempo(musica / copia / "1.wav", 1600000000);
    }
    ASSERT_EQ(contagens(varrer_agora()),
              "encontrados=2 lidos=2 intocados=0 ignorados=0 removidos=0");
    fs::create_directories(fora.parent_path());
    fs::rename(musica / "zz", fora);
    fs::create_directory_symlink(fora, musica / "zz");
    fs::remove_all(musica / "a/fundo/ext");
    fs::create_directory_symlink(fora, musica / "a/fundo/ext");
    for (int passo = 0; passo < 2; ++passo) {
        SCOPED_TRACE(passo);
        auto r = varrer_agora();
        EXPECT_EQ(contagens(r), passo == 0
                                    ? "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=1"
                                    : "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r), "pasta ja percorrida ignorada (link?): a/fundo/ext\n");
        EXPECT_EQ(rels(fonte), std::vector<std::string>{"zz/1.wav"});
    }
}

// A library of links to files (a link farm into a store kept inside the source, as
// content-addressed annexes lay it out): each link is a track under its own path, wherever it
// leads. When the store's names keep their extension, the store's files are tracks too.
TEST_F(VarreduraNoDisco, LinksToFilesAreTracksUnderTheirOwnPaths) {
    for (bool com_extensao : {false, true}) {
        SCOPED_TRACE(com_extensao ? "store names with an extension" : "bare store names");
        const fs::path pasta = tmp / (com_extensao ? "anexo-ext" : "anexo");
        const std::int64_t id = nova_fonte(pasta);
        const std::vector<std::string> faixas = {"Artista/Disco/01 Faixa.wav",
                                                 "Artista/Disco/02 Outra.wav", "Solta.wav"};
        std::vector<std::string> esperado;
        int k = 0;
        for (const std::string& f : faixas) {
            const std::string hash = fmt::format("SHA256E-s1700{}--0123{}", k, k);
            const std::string guardado = fmt::format(".git/annex/objects/x{0}/y{0}/{1}/{1}{2}", k,
                                                     hash, com_extensao ? ".wav" : "");
            ++k;
            apoio::wav(pasta / guardado, 0.1 * k);
            const fs::path link = pasta / f;
            fs::create_directories(link.parent_path());
            fs::create_symlink(fs::relative(pasta / guardado, link.parent_path()), link);
            esperado.push_back(f);
            if (com_extensao)
                esperado.push_back(guardado);
        }
        std::ranges::sort(esperado);
        const std::string n = std::to_string(esperado.size());

        auto r = varrer_id(id);
        EXPECT_EQ(contagens(r), fmt::format("encontrados={0} lidos={0} intocados=0 ignorados=0 "
                                            "removidos=0",
                                            n));
        EXPECT_EQ(erros(r), "");
        EXPECT_EQ(rels(id), esperado);
        // Read through the link: the track's own length, its folders as album and artist.
        EXPECT_EQ(sql(fmt::format("SELECT duration_ms, artist, album FROM tracks WHERE "
                                  "source_id = {} AND rel_path = 'Artista/Disco/02 Outra.wav'",
                                  id)),
                  std::vector<std::string>{"200|Artista|Disco"});
        {
            auto banco = estado->banco.travar();
            const std::int64_t a = apoio::numero(
                *banco, fmt::format("SELECT id FROM tracks WHERE source_id = {} AND rel_path = "
                                    "'Artista/Disco/01 Faixa.wav'",
                                    id));
            ASSERT_TRUE(record_play(*banco, a, 40, false));
            ASSERT_TRUE(set_track_tuning(*banco, a, 9.0));
            apoio::executar(*banco, fmt::format("UPDATE tracks SET rating = 5 WHERE id = {}", a));
            auto p = create_playlist(*banco, "Anexo");
            ASSERT_TRUE(p);
            ASSERT_TRUE(add_to_playlist(*banco, *p, {a}));
        }
        const auto antes = dados(id);
        auto de_novo = varrer_id(id);
        EXPECT_EQ(contagens(de_novo), fmt::format("encontrados={0} lidos=0 intocados={0} "
                                                  "ignorados=0 removidos=0",
                                                  n));
        EXPECT_EQ(dados(id), antes);
    }
}

// An index written by a version that walked a folder through a link inside the source (the link
// met first) holds the folder's tracks under the link's path. The next pass moves each of them to
// the real path with its id, plays, rating, tuning and playlist entries, and reads it again there,
// whichever of the two the walk meets first.
TEST_F(VarreduraNoDisco, RowsStoredUnderAnInsideLinkMoveToTheRealPathWithTheirData) {
    struct Caso {
        const char* nome;
        const char* pasta; // the real folder
        const char* link;  // the link that replaced the folder the old index walked
        const char* alvo;  // what the link holds, relative to its own folder
    } casos[] = {
        {"the link met before its target", "Albuns/X", "Favoritos", "Albuns/X"},
        {"the target walked before the link", "Som", "Albuns/Y/volta", "../../Som"},
    };
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path pasta = tmp / fmt::format("caso{}", n++);
        const std::int64_t id = nova_fonte(pasta);
        // As the old index has it: the files under the link's path.
        apoio::wav(pasta / c.link / "a.wav", 0.1);
        apoio::wav(pasta / c.link / "b.wav", 0.2);
        apoio::wav(pasta / c.link / "CD2" / "c.wav", 0.3);
        apoio::wav(pasta / "fora.wav");
        fs::create_directories(pasta / c.pasta);
        ASSERT_EQ(contagens(varrer_id(id)),
                  "encontrados=4 lidos=4 intocados=0 ignorados=0 removidos=0");
        const std::string l = c.link;
        ASSERT_EQ(rels(id), (std::vector<std::string>{l + "/CD2/c.wav", l + "/a.wav", l + "/b.wav",
                                                      "fora.wav"}));
        {
            auto banco = estado->banco.travar();
            const auto id_de = [&](const std::string& rel) {
                return apoio::numero(*banco, fmt::format("SELECT id FROM tracks WHERE "
                                                         "source_id = {} AND rel_path = '{}'",
                                                         id, rel));
            };
            const std::int64_t a = id_de(l + "/a.wav"), b = id_de(l + "/b.wav"),
                               cd = id_de(l + "/CD2/c.wav");
            ASSERT_TRUE(record_play(*banco, a, 40, false));
            ASSERT_TRUE(record_play(*banco, cd, 3, true));
            ASSERT_TRUE(set_track_tuning(*banco, b, -12.0));
            apoio::executar(*banco, fmt::format("UPDATE tracks SET rating = 4 WHERE id = {}", a));
            auto p = create_playlist(*banco, fmt::format("P{}", n));
            ASSERT_TRUE(p);
            ASSERT_TRUE(add_to_playlist(*banco, *p, {cd, b, a}));
        }
        const auto antes = dados(id);

        fs::remove(pasta / c.pasta);
        fs::rename(pasta / c.link, pasta / c.pasta);
        fs::create_directory_symlink(c.alvo, pasta / c.link);

        auto r = varrer_id(id);
        EXPECT_EQ(contagens(r), "encontrados=4 lidos=3 intocados=1 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r), "");
        std::vector<std::string> depois = antes;
        for (std::string& linha : depois) {
            if (const auto at = linha.find("|" + l + "/"); at != std::string::npos)
                linha.replace(at + 1, l.size(), c.pasta);
        }
        // The playlist lines are unchanged; the paths now lead through the real folder.
        EXPECT_EQ(dados(id), depois);
        const std::string real = c.pasta;
        EXPECT_EQ(sql(fmt::format("SELECT parent_path, album, duration_ms FROM tracks WHERE "
                                  "source_id = {} AND rel_path = '{}/CD2/c.wav'",
                                  id, real)),
                  std::vector<std::string>{real + "/CD2|CD2|300"});
        auto de_novo = varrer_id(id);
        EXPECT_EQ(contagens(de_novo), "encontrados=4 lidos=0 intocados=4 ignorados=0 removidos=0");
        EXPECT_EQ(erros(de_novo), "");
        EXPECT_EQ(dados(id), depois);
    }
}

// A link that cannot be followed is reported, on every pass, only when its name could be a
// track or a folder; either way whatever the index holds below it stays.
TEST_F(VarreduraNoDisco, BrokenLinksAreReportedOnlyWhenTheyCouldBeTracksOrFolders) {
    apoio::wav(musica / "a.wav");
    apoio::wav(musica / "Disco.2" / "x.wav");
    varrer_agora();
    const fs::path longe = tmp / "nao-existe";
    fs::remove_all(musica / "Disco.2");
    for (const char* nome :
         {"Disco.2", "capa.jpg", "notas.txt", "b.wav", "c.MP3", "Sem extensao", "Vol. 3"})
        fs::create_symlink(longe / nome, musica / nome);
    fs::create_symlink("eco.wav", musica / "eco.wav"); // a link to itself
    const std::string falta = "item ilegivel {0}: no nao encontrado: {0}\n";
    const std::string esperado =
        fmt::format(fmt::runtime(falta), no("b.wav")) +
        fmt::format(fmt::runtime(falta), no("c.MP3")) +
        fmt::format("item ilegivel {}: erro de entrada e saida: Too many levels of symbolic "
                    "links (os error 40)\n",
                    no("eco.wav")) +
        fmt::format(fmt::runtime(falta), no("Sem extensao")) +
        fmt::format(fmt::runtime(falta), no("Vol. 3"));
    for (int passo = 0; passo < 2; ++passo) {
        SCOPED_TRACE(passo);
        auto r = varrer_agora();
        EXPECT_EQ(contagens(r), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r), esperado);
        EXPECT_EQ(rels(fonte), (std::vector<std::string>{"Disco.2/x.wav", "a.wav"}));
    }
    fs::remove(musica / "Disco.2");
    EXPECT_EQ(contagens(varrer_agora()),
              "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=1");
}

// A broken link whose name is not UTF-8 is reported like any other that could be a track, by
// its bytes, also beside a listed file whose name reads the same.
TEST_F(VarreduraNoDisco, BrokenLinksWhoseNamesAreNotUtf8AreReportedByTheirBytes) {
    apoio::wav(musica / "a.wav");
    apoio::wav(musica / "caf\xE8.wav");
    const fs::path longe = tmp / "nao-existe";
    fs::create_symlink(longe / "x", musica / "caf\xE9.wav");
    fs::create_symlink(longe / "y", musica / "Disco \xFF");
    fs::create_symlink(longe / "z", musica / "capa\xFF.jpg");
    const std::string sem = "item ilegivel {0}: no nao encontrado: {0}\n";
    for (int passo = 0; passo < 2; ++passo) {
        SCOPED_TRACE(passo);
        auto r = varrer_agora();
        EXPECT_EQ(contagens(r), passo == 0
                                    ? "encontrados=2 lidos=1 intocados=0 ignorados=0 removidos=0"
                                    : "encontrados=2 lidos=0 intocados=1 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r), fmt::format(fmt::runtime(sem), no("caf\\xE9.wav")) +
                                fmt::format(fmt::runtime(sem), no("Disco \\xFF")) +
                                "nome que nao e UTF-8 valido ignorado: caf\\xE8.wav\n");
        EXPECT_EQ(rels(fonte), std::vector<std::string>{"a.wav"});
    }
}

// Only regular files become tracks: a named pipe, a socket and links to devices with audio
// extensions are passed over without a row and without being opened, with one line per pass.
TEST_F(VarreduraNoDisco, PipesSocketsAndDevicesAreNeverTracks) {
    apoio::wav(musica / "a.wav");
    apoio::wav(musica / "cano.mp3");
    varrer_agora();
    fs::remove(musica / "cano.mp3");
    ASSERT_EQ(::mkfifo((musica / "cano.mp3").c_str(), 0644), 0);
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=1");
    EXPECT_EQ(erros(r), "item que nao e arquivo ignorado: cano.mp3\n");
    EXPECT_EQ(rels(fonte), std::vector<std::string>{"a.wav"});

    const std::string sock = (musica / "sock.wav").string();
    sockaddr_un endereco{};
    endereco.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof(endereco.sun_path));
    std::memcpy(endereco.sun_path, sock.c_str(), sock.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof(endereco)), 0);
    ::close(fd);
    fs::create_symlink("/dev/zero", musica / "zero.flac");
    fs::create_symlink("/dev/urandom", musica / "rand.mp3");
    ASSERT_EQ(::mkfifo((musica / "cano sem extensao").c_str(), 0644), 0);
    for (int passo = 0; passo < 2; ++passo) {
        SCOPED_TRACE(passo);
        auto r2 = varrer_agora();
        EXPECT_EQ(contagens(r2), "encontrados=1 lidos=0 intocados=1 ignorados=0 removidos=0");
        EXPECT_EQ(erros(r2), "item que nao e arquivo ignorado: cano.mp3 (e mais 3)\n");
        EXPECT_EQ(rels(fonte), std::vector<std::string>{"a.wav"});
    }
}

// A message names a file that is not valid UTF-8 by its bytes: each byte that is not part of
// valid UTF-8 as \xNN, a backslash doubled, so names that read alike give different lines.
TEST_F(VarreduraNoDisco, NamesThatAreNotUtf8ShowTheirBytes) {
    struct Caso {
        std::string nome; // on disk, below the root
        std::string mensagem;
    } casos[] = {
        {"caf\xE9.wav", "caf\\xE9.wav"},
        {"caf\xE8.wav", "caf\\xE8.wav"}, // listed under the same name as the one above
        {"a\\\xFF.wav", "a\\\\\\xFF.wav"},
        {"\xC3\xA9\xFF.wav", "\xC3\xA9\\xFF.wav"},            // a valid character is kept
        {"\xE2\x82.wav", "\\xE2\\x82.wav"},                   // a sequence cut short
        {"\xED\xA0\x80.wav", "\\xED\\xA0\\x80.wav"},          // an encoded surrogate
        {"\xC0\xAF.wav", "\\xC0\\xAF.wav"},                   // an overlong form
        {"\xF4\x90\x80\x80.wav", "\\xF4\\x90\\x80\\x80.wav"}, // past U+10FFFF
        {"Sub/pasta\xFF", "Sub/pasta\\xFF"},
    };
    std::vector<std::string> esperado;
    for (const Caso& c : casos) {
        if (c.nome.ends_with(".wav"))
            apoio::wav(musica / c.nome);
        else
            fs::create_directories(musica / c.nome);
        esperado.push_back("nome que nao e UTF-8 valido ignorado: " + c.mensagem);
    }
    auto r = varrer_agora();
    EXPECT_EQ(contagens(r), "encontrados=8 lidos=0 intocados=0 ignorados=0 removidos=0");
    // Names that read alike are listed in the system's order: compare without order.
    std::vector<std::string> got = r.erros;
    std::ranges::sort(got);
    std::ranges::sort(esperado);
    EXPECT_EQ(got, esperado);
    EXPECT_TRUE(caminhos().empty());
}

} // namespace
