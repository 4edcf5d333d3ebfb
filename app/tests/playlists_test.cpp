/*
 * Exercises the playlist commands through the same dispatcher the program uses, against a real
 * index file in a temporary folder. Each test starts from a fresh index with one source and ten
 * tracks, sends commands by name with JSON arguments, and compares the reply as text. Where the
 * reply alone proves too little, the tests read the tables directly, to see stored names,
 * positions and leftover rows. Ids are written as literals throughout, so a test depends on the
 * order in which it creates its playlists.
 */
#include "biblioteca_apoio.h"
#include "comandos.h"
#include "comandos_biblioteca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vellamor;
using apoio::texto;
namespace fs = std::filesystem;

// The fixture is rebuilt for every test, so playlist ids start again at 1 and nothing carries over
// from one test to the next.
class Playlists : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp / "Musica");
        estado = apoio::novo_estado(tmp / "index.db");
        // The tracks below are filed under source 1, the first source of a new index. Their root
        // is the path in the command's reply, not the one passed in.
        auto f = adicionar_fonte(*estado, (tmp / "Musica").string());
        ASSERT_TRUE(f);
        raiz = (*f)["caminho"].get<std::string>();
        // Tracks 1..10, titled by their id.
        auto banco = estado->banco.travar();
        for (int i = 1; i <= 10; ++i) {
            auto t = apoio::faixa(1, raiz, fmt::format("{:02}.mp3", i));
            t.title = fmt::format("Faixa {}", i);
            // The tests name tracks by literal id, so an id other than i must stop the setup here.
            ASSERT_EQ(upsert_track(*banco, t, 1), i);
        }
    }

    // Sends one command and gives its reply as text: the JSON of a success ("null" when there is
    // nothing to return) or "erro: " and the message. The callback writes to a local, so the
    // command has to answer before the dispatcher returns; otherwise the result is "sem resposta".
    std::string chamar(const std::string& nome, Json args = Json::object()) {
        std::optional<Resultado> resposta;
        Invocacao c{nome, std::move(args), false, [&](Resultado r) { resposta = std::move(r); }};
        EXPECT_TRUE(despachar_comando(*estado, c)) << nome;
        return resposta ? texto(*resposta) : "sem resposta";
    }

    // The playlist's track ids in order and their stored positions.
    std::vector<std::string> entradas(std::int64_t id) {
        // Reads the table itself, bypassing the commands, and gives rows such as "5|0": track 5 at
        // position 0.
        auto banco = estado->banco.travar();
        return apoio::linhas(*banco,
                             fmt::format("SELECT track_id, posicao FROM playlist_tracks WHERE "
                                         "playlist_id = {} ORDER BY posicao",
                                         id));
    }

    // Each id is followed by a space, the last one too, so tracks 7, 3 and 9 give "7 3 9 ". An
    // error reply is not JSON and fails in the parse.
    std::string ids_de(std::int64_t id) {
        std::string out;
        for (const auto& f : Json::parse(chamar("playlist_faixas", {{"id", id}})))
            out += std::to_string(f["id"].get<int>()) + " ";
        return out;
    }

    // Declared before estado and so destroyed after it: the folder outlives the state whose index
    // file lies in it.
    testsupport::TempDir tmp;
    std::shared_ptr<Estado> estado;
    std::string raiz;
};

TEST_F(Playlists, NamesAreTrimmedOfUnicodeWhiteSpaceAndBlankOnesRefused) {
    struct Caso {
        const char* nome;
        const char* guardado; // nullptr: refused
    };
    const Caso casos[] = {
        {"  Treino  ", "Treino"},
        {"\tTreino\n", "Treino"},
        {"\u00A0\u3000Treino de  perna\u2003\u2029", "Treino de  perna"}, // inner text kept
        {"Café", "Café"},
        {"", nullptr},
        {"    ", nullptr},
        {"\t\n", nullptr},
        {"\u00A0\u2000\u205F\u3000\u0085", nullptr},
    };
    for (const Caso& c : casos) {
        std::string r = chamar("criar_playlist", {{"nome", c.nome}});
        if (!c.guardado) {
            EXPECT_EQ(r, "erro: a playlist precisa de um nome") << c.nome;
            continue;
        }
        ASSERT_EQ(r.find("erro"), std::string::npos) << c.nome;
        // The reply is the new id, used directly in the query. "Treino" is stored twice, by the
        // first two cases, so the four accepted names make four playlists.
        auto banco = estado->banco.travar();
        EXPECT_EQ(apoio::linhas(*banco, "SELECT nome FROM playlists WHERE id = " + r),
                  std::vector<std::string>{c.guardado})
            << c.nome;
    }
    // Nothing was stored for the refused ones.
    EXPECT_EQ(Json::parse(chamar("playlists")).size(), 4u);
}

TEST_F(Playlists, CreateListRenameAndDelete) {
    EXPECT_EQ(chamar("playlists"), "[]");
    EXPECT_EQ(chamar("criar_playlist", {{"nome", "treino"}}), "1");
    EXPECT_EQ(chamar("criar_playlist", {{"nome", "Treino"}}), "2"); // same name, new playlist
    EXPECT_EQ(chamar("criar_playlist", {{"nome", "Amanhecer"}}), "3");
    EXPECT_EQ(chamar("criar_playlist", {{"nome", "Zumbido"}}), "4");
    ASSERT_EQ(chamar("adicionar_a_playlist", {{"id", 3}, {"faixas", {1, 2, 3}}}), "null");
    // By name without regard to case, each with its count.
    EXPECT_EQ(chamar("playlists"),
              R"([{"id":3,"nome":"Amanhecer","faixas":3},{"id":1,"nome":"treino","faixas":0},)"
              R"({"id":2,"nome":"Treino","faixas":0},{"id":4,"nome":"Zumbido","faixas":0}])");

    EXPECT_EQ(chamar("renomear_playlist", {{"id", 4}, {"nome", "  Abertura "}}), "null");
    EXPECT_EQ(chamar("renomear_playlist", {{"id", 3}, {"nome", " \t "}}),
              "erro: a playlist precisa de um nome");
    // Renaming or deleting an unknown id succeeds and changes nothing, as the list below shows. It
    // also shows that the blank rename left "Amanhecer" in place.
    EXPECT_EQ(chamar("renomear_playlist", {{"id", 99}, {"nome", "Nada"}}), "null");
    EXPECT_EQ(chamar("apagar_playlist", {{"id", 1}}), "null");
    EXPECT_EQ(chamar("apagar_playlist", {{"id", 99}}), "null");
    EXPECT_EQ(chamar("playlists"),
              R"([{"id":4,"nome":"Abertura","faixas":0},{"id":3,"nome":"Amanhecer","faixas":3},)"
              R"({"id":2,"nome":"Treino","faixas":0}])");
    // A deleted playlist's entries go with it.
    EXPECT_EQ(chamar("apagar_playlist", {{"id", 3}}), "null");
    EXPECT_TRUE(entradas(3).empty());

    EXPECT_EQ(chamar("criar_playlist", {{"nome", nullptr}}),
              "erro: invalid args `nome` for command `criar_playlist`: invalid type: null, "
              "expected a string");
}

TEST_F(Playlists, AddingAppendsOnceAndStopsAtTheFirstFailure) {
    ASSERT_EQ(chamar("criar_playlist", {{"nome", "A"}}), "1");
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {5, 5, 8}}}), "null");
    // The repeated 5 is skipped without using up a position, so 8 gets 1 and not 2.
    EXPECT_EQ(entradas(1), (std::vector<std::string>{"5|0", "8|1"}));
    // Already there: keeps its place.
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {8, 2}}}), "null");
    EXPECT_EQ(entradas(1), (std::vector<std::string>{"5|0", "8|1", "2|2"}));

    ASSERT_EQ(chamar("criar_playlist", {{"nome", "B"}}), "2");
    const std::string fk = "erro: erro no indice: FOREIGN KEY constraint failed";
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 2}, {"faixas", {5, 999999, 8}}}), fk);
    // Track 999999 does not exist. The 5 added before it stays, since the call is not undone as a
    // whole, and the 8 after it is never reached.
    EXPECT_EQ(entradas(2), std::vector<std::string>{"5|0"});

    // A playlist that does not exist fails at its first id; an empty list runs nothing.
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 77}, {"faixas", {1, 2}}}), fk);
    EXPECT_TRUE(entradas(77).empty());
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 77}, {"faixas", Json::array()}}), "null");

    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", nullptr}}),
              "erro: invalid args `faixas` for command `adicionar_a_playlist`: invalid type: "
              "null, expected a sequence");
    EXPECT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {1, 2.5}}}),
              "erro: invalid args `faixas` for command `adicionar_a_playlist`: invalid type: "
              "floating point `2.5`, expected i64");
    // The arguments are checked before anything is added: the valid 1 ahead of 2.5 was not stored,
    // or there would be four entries.
    EXPECT_EQ(entradas(1).size(), 3u);
}

TEST_F(Playlists, TracksComeInPlaylistOrderAndRemovalKeepsIt) {
    ASSERT_EQ(chamar("criar_playlist", {{"nome", "A"}}), "1");
    ASSERT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {7, 3, 9}}}), "null");
    EXPECT_EQ(ids_de(1), "7 3 9 ");
    auto primeira = Json::parse(chamar("playlist_faixas", {{"id", 1}}))[0];
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(primeira.dump(),
              R"({"id":7,"titulo":"Faixa 7","artista":null,"album":null,"duracao":"--:--",)"
              R"("versao":null,"caminhoRel":"07.mp3","afinacao":null,"nota":0})");

    EXPECT_EQ(chamar("remover_da_playlist", {{"id", 1}, {"faixaId", 3}}), "null");
    EXPECT_EQ(ids_de(1), "7 9 ");
    EXPECT_EQ(entradas(1), (std::vector<std::string>{"7|0", "9|2"})); // not renumbered
    ASSERT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {4}}}), "null");
    // A new entry goes after the highest position, not at the number of entries: with 0 and 2
    // taken, counting would give 2 and collide with track 9.
    EXPECT_EQ(entradas(1), (std::vector<std::string>{"7|0", "9|2", "4|3"}));

    // Entries or playlists that do not exist are no error.
    EXPECT_EQ(chamar("remover_da_playlist", {{"id", 1}, {"faixaId", 3}}), "null");
    EXPECT_EQ(chamar("remover_da_playlist", {{"id", 55}, {"faixaId", 1}}), "null");
    EXPECT_EQ(chamar("playlist_faixas", {{"id", 55}}), "[]");
    ASSERT_EQ(chamar("criar_playlist", {{"nome", "Vazia"}}), "2");
    EXPECT_EQ(chamar("playlist_faixas", {{"id", 2}}), "[]");
}

TEST_F(Playlists, IndexFailuresAnswerTheIndexText) {
    ASSERT_EQ(chamar("criar_playlist", {{"nome", "A"}}), "1");
    {
        auto banco = estado->banco.travar();
        // The entries table refers to playlists, so it is dropped first. The inner block ends the
        // hold on the index before the commands below need it.
        apoio::executar(*banco, "DROP TABLE playlist_tracks; DROP TABLE playlists;");
    }
    const std::string erro = "erro: erro no indice: no such table: playlists";
    EXPECT_EQ(chamar("playlists"), erro);
    EXPECT_EQ(chamar("criar_playlist", {{"nome", "B"}}), erro);
    EXPECT_EQ(chamar("renomear_playlist", {{"id", 1}, {"nome", "B"}}), erro);
    EXPECT_EQ(chamar("apagar_playlist", {{"id", 1}}), erro);
    // A blank name is refused before the index is touched.
    EXPECT_EQ(chamar("criar_playlist", {{"nome", " "}}), "erro: a playlist precisa de um nome");
}

} // namespace
