/*
 * Drives the library commands by name against a real index in a temporary folder and compares the
 * whole reply text, so key order, number format and error wording are part of what is checked.
 * Most tests first fill the index through the fixture: folders become sources, hand-built track
 * records go in without a scan, and then calls pass through the dispatcher. The fixture fixes the
 * track ids at 1 to 4, and the expected replies rely on them. The index, the map of roots and the
 * file store live in one shared state, so several tests check that the three still agree after a
 * source is added, refused or removed.
 */
#include "biblioteca_apoio.h"
#include "biblioteca_dto.h"
#include "comandos.h"
#include "comandos_biblioteca.h"
#include "query.h"
#include "unprivileged.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vellamor;
using apoio::texto;
namespace fs = std::filesystem;

class Biblioteca : public ::testing::Test {
protected:
    // The folders must exist before a test calls fonte, because adding a missing folder is
    // refused. They start without files; a test that needs one on disk writes it itself. The index
    // lies beside the source folders, not inside one.
    void SetUp() override {
        fs::create_directories(tmp / "Musica" / "Rock");
        fs::create_directories(tmp / "Outra");
        estado = apoio::novo_estado(tmp / "index.db");
    }

    // The reply of one call through the dispatcher, as the page gets it.
    std::string chamar(const std::string& nome, Json args = Json::object()) {
        // The callback fills this local variable and it is read as soon as the dispatcher returns,
        // so the helper works just for commands that answer before then. An unknown name and a
        // missing answer fail separately, and the second gives "sem resposta" in place of a reply.
        std::optional<Resultado> resposta;
        Invocacao c{nome, std::move(args), false, [&](Resultado r) { resposta = std::move(r); }};
        EXPECT_TRUE(despachar_comando(*estado, c)) << nome;
        EXPECT_TRUE(resposta) << nome;
        return resposta ? texto(*resposta) : "sem resposta";
    }

    // Registers the folder and answers its id and canonical path.
    std::pair<std::int64_t, std::string> fonte(const fs::path& pasta) {
        // Goes straight to the function, not through the dispatcher, to get the reply as JSON. The
        // path is taken from that reply because track node ids have to start with the stored,
        // canonical root, which may differ from the text passed in.
        auto r = adicionar_fonte(*estado, pasta.string());
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return {(*r)["id"].get<std::int64_t>(), (*r)["caminho"].get<std::string>()};
    }

    // Takes the index guard itself, for this one call, so a caller should not be holding one;
    // biblioteca_pequena takes its own after the last guardar. A failure gives -1, which matches
    // no expected id.
    std::int64_t guardar(const ScannedTrack& t) {
        auto banco = estado->banco.travar();
        auto id = upsert_track(*banco, t, 1);
        EXPECT_TRUE(id);
        return id ? *id : -1;
    }

    // Two sources: Musica with two tagged tracks in Rock and one untitled track at its root,
    // Outra with one bare file. Track 2 was played, track 1 has its own tuning.
    void biblioteca_pequena() {
        // The order of the two sources and of the four guardar calls decides the ids, and the
        // tests write those ids out as literals. The assertions on guardar stop the setup at once
        // if a new track is put in between. Tracks are records alone: no audio file is created for
        // them.
        auto [a, raiz_a] = fonte(tmp / "Musica");
        auto [b, raiz_b] = fonte(tmp / "Outra");
        raiz_musica = raiz_a;
        raiz_outra = raiz_b;
        auto um = apoio::faixa(a, raiz_a, "Rock/Alpha - Um.mp3");
        um.title = "Um";
        um.artist = "Alpha";
        um.album = "Primeiro";
        // 61000 ms is shown as 01:01. Track 2 has 59999 ms, one short of a minute, and is shown as
        // 00:59, so a change from cutting to rounding would show up.
        um.duration_ms = 61000;
        auto dois = apoio::faixa(a, raiz_a, "Rock/Alpha - Dois (slowed).mp3");
        dois.title = "Dois";
        dois.artist = "Alpha";
        dois.album = "Primeiro";
        dois.duration_ms = 59999;
        dois.version_tag = "slowed";
        auto tres = apoio::faixa(a, raiz_a, "Beta - Tres.flac");
        // Blank but not null: the reply falls back to the file name as it does for a missing
        // title, while sorting by title still tells the two apart.
        tres.title = "   ";
        tres.artist = "Beta";
        auto quatro = apoio::faixa(b, raiz_b, "x.wav");
        ASSERT_EQ(guardar(um), 1);
        ASSERT_EQ(guardar(dois), 2);
        ASSERT_EQ(guardar(tres), 3);
        ASSERT_EQ(guardar(quatro), 4);
        auto banco = estado->banco.travar();
        // One play, on track 2, is what makes recentes hold a single entry and nuncaTocadas 3. The
        // tuning on track 1 gives afinadas 1.
        ASSERT_TRUE(record_play(*banco, 2, 30, false));
        ASSERT_TRUE(set_track_tuning(*banco, 1, 12.5));
    }

    // The chips, the limit and the offset are Json rather than typed values so that a test can
    // pass null, a string, a fraction or a number out of range. The defaults form a valid query
    // sorted by path.
    static Json consulta(Json fichas, std::string ordem = "caminho", bool decrescente = false,
                         Json limite = 300, Json deslocamento = 0) {
        return Json{{"fichas", std::move(fichas)},
                    {"ordem", std::move(ordem)},
                    {"decrescente", decrescente},
                    {"limite", std::move(limite)},
                    {"deslocamento", std::move(deslocamento)}};
    }

    // Declared before estado, so it is destroyed after it: the fixture lets go of the state, and
    // with it the open index, before the temporary folder object goes away.
    testsupport::TempDir tmp;
    std::shared_ptr<Estado> estado;
    std::string raiz_musica, raiz_outra;
};

TEST_F(Biblioteca, EveryCommandAnswersItsRecordsForASmallLibrary) {
    biblioteca_pequena();
    EXPECT_EQ(chamar("fontes"),
              fmt::format(R"([{{"id":1,"nome":"Musica","caminho":"{}","faixas":3}},)"
                          R"({{"id":2,"nome":"Outra","caminho":"{}","faixas":1}}])",
                          raiz_musica, raiz_outra));
    // Tracks at the root of a source are counted under the empty path. An unknown source id, as in
    // the call after this one, gives an empty list and no error.
    EXPECT_EQ(chamar("pastas", {{"fonteId", 1}}),
              R"([{"caminho":"","faixas":1},{"caminho":"Rock","faixas":2}])");
    EXPECT_EQ(chamar("pastas", {{"fonteId", 99}}), "[]");

    const std::string um =
        R"({"id":1,"titulo":"Um","artista":"Alpha","album":"Primeiro","duracao":"01:01",)"
        R"("versao":null,"caminhoRel":"Rock/Alpha - Um.mp3","afinacao":12.5,"nota":0})";
    const std::string dois =
        R"({"id":2,"titulo":"Dois","artista":"Alpha","album":"Primeiro","duracao":"00:59",)"
        R"("versao":"slowed","caminhoRel":"Rock/Alpha - Dois (slowed).mp3","afinacao":null,)"
        R"("nota":0})";
    const std::string tres =
        R"({"id":3,"titulo":"Beta - Tres.flac","artista":"Beta","album":null,"duracao":"--:--",)"
        R"("versao":null,"caminhoRel":"Beta - Tres.flac","afinacao":null,"nota":0})";
    const std::string quatro =
        R"({"id":4,"titulo":"x.wav","artista":null,"album":null,"duracao":"--:--",)"
        R"("versao":null,"caminhoRel":"x.wav","afinacao":null,"nota":0})";
    // Path order puts "Beta - Tres.flac" before the two "Rock/" paths, where "Dois" comes before
    // "Um", and "x.wav" last: 3, 2, 1, 4.
    EXPECT_EQ(chamar("consultar", {{"consulta", consulta(Json::array())}}),
              R"({"faixas":[)" + tres + "," + dois + "," + um + "," + quatro + R"(],"total":4})");
    // Chips narrow the result together: source 1 leaves tracks 1, 2 and 3, and the negated version
    // chip drops track 2, tagged "slowed". With the longest first, track 1 leads and track 3,
    // which has no duration, comes last.
    EXPECT_EQ(
        chamar("consultar",
               {{"consulta", consulta(Json::array({{{"tipo", "fonte"}, {"id", 1}, {"negar", false}},
                                                   {{"tipo", "versao"}, {"negar", true}}}),
                                      "duracao", true)}}),
        R"({"faixas":[)" + um + "," + tres + R"(],"total":2})");

    // The limit is 10 but one track comes back, since tracks without a play are left out.
    EXPECT_EQ(chamar("recentes", {{"limite", 10}}), "[" + dois + "]");
    EXPECT_EQ(
        chamar("artistas", {{"limite", 10}}),
        R"([{"nome":"Alpha","detalhe":"","faixas":2},{"nome":"Beta","detalhe":"","faixas":1}])");
    // Tracks 3 and 4 have no album and form no group of their own, so the list has a single row,
    // with the artist as its detail.
    EXPECT_EQ(chamar("albuns", {{"limite", 10}}),
              R"([{"nome":"Primeiro","detalhe":"Alpha","faixas":2}])");
    EXPECT_EQ(chamar("resumo"),
              R"({"total":4,"incompletas":2,"comVersao":1,"nuncaTocadas":3,"afinadas":1})");
}

TEST_F(Biblioteca, ChipsMatchAsTheQueryBuilderReadsThem) {
    biblioteca_pequena();
    {
        // The inner block ends the hold on the index before the first chamar, whose command needs
        // the index too.
        auto banco = estado->banco.travar();
        // Track 2 keeps rating 0, so the four ratings are 1, 0, 5 and 3 for ids 1 to 4. They are
        // all different, which leaves no tie in the sort by nota: descending gives 3, 4, 1, 2.
        apoio::executar(*banco, "UPDATE tracks SET rating = 5 WHERE id = 3");
        apoio::executar(*banco, "UPDATE tracks SET rating = 3 WHERE id = 4");
        apoio::executar(*banco, "UPDATE tracks SET rating = 1 WHERE id = 1");
    }
    // Turns a reply into the ids in order, then the total, such as "2 1 / 2". An error reply is
    // not JSON; parsing with exceptions off marks it as discarded and the raw text is returned, so
    // a failed comparison shows the error itself.
    auto ids = [&](Json fichas, std::string ordem = "caminho", bool decrescente = false) {
        auto r =
            chamar("consultar", {{"consulta", consulta(std::move(fichas), ordem, decrescente)}});
        auto j = Json::parse(r, nullptr, false);
        if (j.is_discarded())
            return r;
        std::string out;
        for (const auto& f : j["faixas"])
            out += std::to_string(f["id"].get<int>()) + " ";
        return out + "/ " + std::to_string(j["total"].get<int>());
    };
    // An empty search text matches every track; an upper-case extension matches the stored one.
    EXPECT_EQ(ids({{{"tipo", "texto"}, {"busca", ""}, {"negar", false}}}), "3 2 1 4 / 4");
    EXPECT_EQ(ids({{{"tipo", "extensao"}, {"ext", "MP3"}, {"negar", false}}}), "2 1 / 2");
    // The negated folder chip keeps what lies outside Rock in both sources: track 3 at the root of
    // Musica and track 4 in Outra.
    EXPECT_EQ(ids({{{"tipo", "pasta"}, {"caminho", "Rock"}, {"negar", true}}}), "3 4 / 2");
    // The lower-case name still finds artist "Alpha", tracks 1 and 2; the second chip then removes
    // track 2, which has been played.
    EXPECT_EQ(ids({{{"tipo", "artista"}, {"nome", "alpha"}, {"negar", false}},
                   {{"tipo", "nunca_tocada"}, {"negar", false}}}),
              "1 / 1");
    EXPECT_EQ(ids({{{"tipo", "album"}, {"nome", "Primeiro"}, {"negar", false}}}), "2 1 / 2");
    // Track 3 counts as incomplete although it has an artist: its title is blank and its album
    // missing. Track 4 has no tags.
    EXPECT_EQ(ids({{{"tipo", "incompleta"}, {"negar", false}}}), "3 4 / 2");
    EXPECT_EQ(ids(Json::array(), "nota", true), "3 4 1 2 / 4");
    // A missing title sorts first, a blank one next.
    EXPECT_EQ(ids(Json::array(), "titulo"), "4 3 2 1 / 4");
}

TEST_F(Biblioteca, ListLimitsAreClamped) {
    auto [id, raiz] = fonte(tmp / "Musica");
    {
        auto banco = estado->banco.travar();
        // The amounts are chosen to pass the caps: 1005 tracks against 1000 for a query, 70
        // artists and 70 albums (i % 70) against 60, and 120 played tracks against 100. With
        // fewer, the clamp could not be told from a list that simply ran out.
        for (int i = 0; i < 1005; ++i) {
            auto t = apoio::faixa(id, raiz, fmt::format("f{:04}.mp3", i));
            t.artist = fmt::format("Artista {:02}", i % 70);
            t.album = fmt::format("Album {:02}", i % 70);
            ASSERT_TRUE(upsert_track(*banco, t, 1));
        }
        for (int i = 1; i <= 120; ++i)
            ASSERT_TRUE(record_play(*banco, i, 1, true));
    }
    // Counts the reply itself when it is an array, as for recentes, or the array under the given
    // key, as for consultar, whose reply is an object.
    auto contar = [&](const std::string& nome, Json args, const char* lista = nullptr) {
        auto j = Json::parse(chamar(nome, std::move(args)));
        return lista ? j[lista].size() : j.size();
    };
    struct Caso {
        const char* comando;
        std::int64_t pedido;
        std::size_t recebido;
    };
    // A limit of 0 is raised to 1 instead of giving an empty list, and one above the cap is
    // lowered to it. The last case asks for the largest u32, which is still accepted as an
    // argument and then clamped.
    for (const Caso& c :
         {Caso{"recentes", 0, 1}, Caso{"recentes", 100, 100}, Caso{"recentes", 500, 100},
          Caso{"artistas", 0, 1}, Caso{"artistas", 61, 60}, Caso{"albuns", 0, 1},
          Caso{"albuns", 61, 60}, Caso{"albuns", 4294967295, 60}})
        EXPECT_EQ(contar(c.comando, {{"limite", c.pedido}}), c.recebido)
            << c.comando << " " << c.pedido;

    EXPECT_EQ(
        contar("consultar", {{"consulta", consulta(Json::array(), "caminho", false, 0)}}, "faixas"),
        1u);
    EXPECT_EQ(contar("consultar", {{"consulta", consulta(Json::array(), "caminho", false, 5000)}},
                     "faixas"),
              1000u);
    // An offset past the end is no error: the page is empty and the total still counts the 1005
    // matches.
    EXPECT_EQ(
        chamar("consultar", {{"consulta", consulta(Json::array(), "caminho", false, 10, 2000)}}),
        R"({"faixas":[],"total":1005})");
    // The query that reaches the index.
    ConsultaDto c;
    // Checks the conversion by itself, without the index. The limit is cut to 1000, the offset
    // passes through unchanged even at the top of the u32 range, and an order left unset means
    // sorting by path.
    c.limite = 4294967295;
    c.deslocamento = 4294967295;
    TrackQuery q = consulta_para_query(c);
    EXPECT_EQ(q.limit, 1000u);
    EXPECT_EQ(q.offset, 4294967295u);
    EXPECT_EQ(q.sort, SortKey::Path);
}

TEST_F(Biblioteca, QueryArgumentsAreReadStrictly) {
    biblioteca_pequena();
    const std::string prefixo = "erro: invalid args `consulta` for command `consultar`: ";
    const std::string variantes =
        "expected one of `fonte`, `pasta`, `artista`, `album`, `extensao`, `versao`, "
        "`incompleta`, `nunca_tocada`, `texto`";
    // Wraps one chip in a query that is otherwise valid, so the error can come from the chip
    // alone.
    auto chip = [](Json j) { return consulta(Json::array({std::move(j)})); };
    struct Caso {
        Json consulta;
        std::string detalhe; // empty: the call runs
    };
    // The cases pin which problem is named. A query with just `ordem` lacks four fields and the
    // reply names `fichas`. Names of chips and orders match by exact case, so "Texto" and "NOTA"
    // are unknown. Types are not converted: 0 is no boolean, "1" no integer, and 1.0 no u32
    // although it is whole. 4294967296 is one above the u32 range and is reported as a wrong
    // value, not a wrong type.
    const std::vector<Caso> casos = {
        {"x", R"(invalid type: string "x", expected struct ConsultaDto)"},
        {nullptr, "invalid type: null, expected struct ConsultaDto"},
        {Json{{"ordem", "caminho"}}, "missing field `fichas`"},
        {Json{{"fichas", Json::array()},
              {"ordem", "caminho"},
              {"decrescente", false},
              {"limite", 1}},
         "missing field `deslocamento`"},
        {consulta(nullptr), "invalid type: null, expected a sequence"},
        {chip({{"tipo", "formato"}, {"negar", false}}), "unknown variant `formato`, " + variantes},
        {chip({{"tipo", "Texto"}, {"busca", "a"}, {"negar", false}}),
         "unknown variant `Texto`, " + variantes},
        {chip({{"busca", "a"}, {"negar", false}}), "missing field `tipo`"},
        {chip({{"tipo", 3}, {"negar", false}}),
         "invalid type: integer `3`, expected variant identifier"},
        {chip({{"tipo", "texto"}, {"busca", "a"}}), "missing field `negar`"},
        {chip({{"tipo", "texto"}, {"negar", false}}), "missing field `busca`"},
        {chip({{"tipo", "versao"}, {"negar", 0}}), "invalid type: integer `0`, expected a boolean"},
        {chip({{"tipo", "artista"}, {"nome", nullptr}, {"negar", false}}),
         "invalid type: null, expected a string"},
        {chip({{"tipo", "fonte"}, {"id", 1.5}, {"negar", false}}),
         "invalid type: floating point `1.5`, expected i64"},
        {chip({{"tipo", "fonte"}, {"id", "1"}, {"negar", false}}),
         R"(invalid type: string "1", expected i64)"},
        {chip(7), "invalid type: integer `7`, expected internally tagged enum FichaDto"},
        {consulta(Json::array(), "NOTA"),
         "unknown variant `NOTA`, expected one of `caminho`, `titulo`, `artista`, `album`, "
         "`duracao`, `nota`"},
        {consulta(Json::array(), "caminho", false, -1),
         "invalid value: integer `-1`, expected u32"},
        {consulta(Json::array(), "caminho", false, 4294967296),
         "invalid value: integer `4294967296`, expected u32"},
        {consulta(Json::array(), "caminho", false, 1.0),
         "invalid type: floating point `1.0`, expected u32"},
        {consulta(Json::array(), "caminho", false, 10, "0"),
         R"(invalid type: string "0", expected u32)"},
        // Keys nobody reads are ignored.
        {chip({{"tipo", "versao"}, {"negar", false}, {"cor", "azul"}}), ""},
        {[] {
             // An object built by the helper plus a key that is not part of a query; it has to run
             // like the plain one.
             Json j = consulta(Json::array());
             j["pagina"] = 2;
             return j;
         }(),
         ""},
    };
    for (const Caso& c : casos) {
        std::string r = chamar("consultar", {{"consulta", c.consulta}});
        // The search for the prefix starts at position 0 and may not move on, so a result of 0
        // means the reply begins with it. What the query found does not matter here.
        if (c.detalhe.empty())
            EXPECT_EQ(r.rfind("{\"faixas\":", 0), 0u) << c.consulta.dump() << " -> " << r;
        else
            EXPECT_EQ(r, prefixo + c.detalhe) << c.consulta.dump();
    }
    // With the argument absent altogether, the reply names the missing key instead of describing a
    // bad value.
    EXPECT_EQ(chamar("consultar"), "erro: invalid args `consulta` for command `consultar`: "
                                   "command consultar missing required key consulta");
}

TEST_F(Biblioteca, QueryAndChipsAlsoComeAsArrays) {
    biblioteca_pequena();
    // Gives the total as text, or the raw reply if it is an error, so successes and refusals can
    // be compared through the same helper.
    auto total = [&](Json c) {
        auto r = chamar("consultar", {{"consulta", std::move(c)}});
        auto j = Json::parse(r, nullptr, false);
        return j.is_discarded() ? r : std::to_string(j["total"].get<int>());
    };
    // By position a query is chips, order, descending, limit, offset. A chip is its type, then its
    // own value if it has one, then the negation.
    EXPECT_EQ(total(Json::array(
                  {Json::array({Json::array({"texto", "Um", false})}), "titulo", true, 10, 0})),
              "1");
    // Source 2 holds track 4 alone and that track has no play, so both chips together leave 1.
    EXPECT_EQ(total(Json::array({Json::array({Json::array({"fonte", 2, false}),
                                              Json::array({"nunca_tocada", false})}),
                                 "caminho", false, 10, 0})),
              "1");
    // The version chip has no value of its own, so the negation follows the type directly. Of the
    // four tracks just one has a version tag, which leaves 3.
    EXPECT_EQ(
        total(Json::array({Json::array({Json::array({"versao", true})}), "nota", false, 10, 0})),
        "3");
    // Objects and arrays mix freely.
    EXPECT_EQ(total(consulta(Json::array({Json::array({"artista", "Beta", false}),
                                          {{"tipo", "incompleta"}, {"negar", false}}}))),
              "1");

    const std::string prefixo = "erro: invalid args `consulta` for command `consultar`: ";
    // An array has to have exactly five elements. One too few and one too many give different
    // texts.
    EXPECT_EQ(total(Json::array({Json::array(), "caminho", false, 10})),
              prefixo + "invalid length 4, expected struct ConsultaDto with 5 elements");
    EXPECT_EQ(total(Json::array({Json::array(), "caminho", false, 10, 0, 0})),
              prefixo + "invalid length 6, expected fewer elements in array");
    // The length counts what follows the type: ["texto", "x"] has length 1 where the text and the
    // negation make 2. For "versao" one element is enough, so the two in the next case are too
    // many.
    EXPECT_EQ(total(consulta(Json::array({Json::array({"texto", "x"})}))),
              prefixo +
                  "invalid length 1, expected struct variant FichaDto::Texto with 2 elements");
    EXPECT_EQ(total(consulta(Json::array({Json::array({"versao", false, false})}))),
              prefixo + "invalid length 2, expected fewer elements in array");
    // An empty array has no type to choose a chip by, so the message speaks of chips in general.
    EXPECT_EQ(total(consulta(Json::array({Json::array()}))),
              prefixo + "invalid length 0, expected internally tagged enum FichaDto");
    // Values are checked by position: the boolean stands where the search text belongs, and it is
    // the one reported.
    EXPECT_EQ(total(consulta(Json::array({Json::array({"texto", false, "x"})}))),
              prefixo + "invalid type: boolean `false`, expected a string");
}

TEST_F(Biblioteca, AddingASourceRegistersPublishesAndNamesIt) {
    EXPECT_EQ(chamar("fontes"), "[]");
    // A folder that does not exist is refused with the path as it was given, and the list that
    // follows shows that nothing was stored.
    const std::string falta = (tmp / "Nada").string();
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", falta}}),
              "erro: pasta ilegivel: no nao encontrado: " + falta);
    EXPECT_EQ(chamar("fontes"), "[]");

    apoio::wav(tmp / "Musica" / "a.wav");
    // The stored path is the canonical one, so the expected text is built from that; the temporary
    // folder itself may be reached through a link.
    const std::string raiz = fs::canonical(tmp / "Musica").string();
    const std::string esperado =
        fmt::format(R"({{"id":1,"nome":"Musica","caminho":"{}","faixas":0}})", raiz);
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", (tmp / "Musica").string()}}), esperado);
    // The folder is reachable for playback at once.
    EXPECT_TRUE(estado->cofre->stat(raiz + "/a.wav"));
    // The scan reads the one file. From here on the source has a track, so the 0 in the later
    // replies to adicionar_fonte differs from the 1 that fontes reports.
    EXPECT_EQ(chamar("varrer", {{"id", 1}}).find(R"("lidos":1)") != std::string::npos, true);

    // The same folder again, written otherwise: same id, the new name, and 0 whatever it holds.
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", (tmp / "Musica").string() + "/"}}), esperado);
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", (tmp / "Musica" / "." / "").string()}}),
              esperado);
    // A path ending in ".." gives no usable last component, so the whole text becomes the name.
    // The id and the canonical path stay, and the new name replaces the old one in the list as
    // well.
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", (tmp / "Musica" / "Rock" / "..").string()}}),
              fmt::format(R"({{"id":1,"nome":"{}","caminho":"{}","faixas":0}})",
                          (tmp / "Musica" / "Rock" / "..").string(), raiz));
    EXPECT_EQ(chamar("fontes"), fmt::format(R"([{{"id":1,"nome":"{}","caminho":"{}","faixas":1}}])",
                                            (tmp / "Musica" / "Rock" / "..").string(), raiz));
    // Only one root for the folder.
    EXPECT_EQ(estado->cofre->snapshot_roots().size(), 1u);

    // The file-system root has no last component: the name is the whole text. It holds every
    // other folder, so it comes in only once that source is gone.
    ASSERT_EQ(chamar("remover_fonte", {{"id", 1}}), "null");
    // Id 1 is given out again, as the index holds no source once the first is removed.
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", "/"}}),
              R"({"id":1,"nome":"/","caminho":"/","faixas":0})");
    EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", 5}}),
              "erro: invalid args `caminho` for command `adicionar_fonte`: invalid type: "
              "integer `5`, expected a string");
}

TEST_F(Biblioteca, AFolderThatCannotBeListedIsRefusedWhenItIsAdded) {
    // Run as a user the modes hold back (root ignores them), over an index of that user's own.
    struct Case {
        std::string what;
        std::string folder; // below tmp
        std::string reply;  // after "erro: pasta ilegivel: "; empty: registered
    };
    // Error 13 is EACCES on Linux. The folders with the wrong modes share this text, while a path
    // that is not a folder gets its own message.
    const std::string denied = "erro de entrada e saida: Permission denied (os error 13)";
    // A folder needs both read and search permission to be accepted. Read permission alone gives
    // the names inside but no access to the entries, which is why modes 644 and 444 are refused.
    // Write permission is not required, as the last case shows.
    const Case cases[] = {
        {"mode 000", "Trancada", denied},
        {"searchable but not readable", "SoBusca", denied},
        {"inside a folder that may not be searched", "Trancada/Dentro", denied},
        {"a file", "Musica/a.wav", "nao e uma pasta: " + (tmp / "Musica/a.wav").string()},
        {"a link to a file", "link-a-arquivo",
         "nao e uma pasta: " + (tmp / "link-a-arquivo").string()},
        {"listable but not searchable, as after chmod -R 644", "Listavel644", denied},
        {"listable but not searchable, mode 444", "Listavel444", denied},
        {"read-only but readable", "SoLeitura", ""},
    };
    apoio::wav(tmp / "Musica" / "a.wav");
    apoio::wav(tmp / "Listavel644" / "a.wav");
    apoio::wav(tmp / "Listavel444" / "a.wav");
    fs::create_symlink(tmp / "Musica" / "a.wav", tmp / "link-a-arquivo");
    // "Dentro" has to be created before "Trancada" loses its modes, since a user without special
    // rights could not create it afterwards.
    for (const char* pasta : {"Trancada/Dentro", "SoBusca", "SoLeitura"})
        fs::create_directories(tmp / pasta);
    fs::create_directory(tmp / "Usuario");
    testsupport::hand_over(tmp.path());
    fs::permissions(tmp / "Trancada", fs::perms::none);
    fs::permissions(tmp / "SoBusca", fs::perms::owner_exec);
    fs::permissions(tmp / "SoLeitura", fs::perms::owner_read | fs::perms::owner_exec);
    for (const char* pasta : {"Listavel644", "Listavel644/a.wav"})
        fs::permissions(tmp / pasta, static_cast<fs::perms>(0644));
    for (const char* pasta : {"Listavel444", "Listavel444/a.wav"})
        fs::permissions(tmp / pasta, static_cast<fs::perms>(0444));

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh index for each case, so every state starts without sources and an accepted
        // folder gets id 1.
        const fs::path indice = tmp / "Usuario" / fmt::format("{}.db", n++);
        // The state is opened inside the call so that the index file is created by the same user
        // that tries the folder. The answer joins three things: the reply, the list of sources and
        // the number of roots.
        const std::string resposta = testsupport::as_unprivileged([&] {
            auto proprio = apoio::novo_estado(indice);
            auto r = adicionar_fonte(*proprio, (tmp / c.folder).string());
            return texto(r) + " | " + texto(fontes(*proprio)) + " | " +
                   std::to_string(proprio->cofre->snapshot_roots().size());
        });
        if (c.reply.empty()) {
            // Just the temporary folder is resolved here; the accepted folder is a plain directory
            // below it, so adding its name gives the canonical path.
            const std::string raiz = (fs::canonical(tmp.path()) / c.folder).string();
            const std::string dto =
                fmt::format(R"({{"id":1,"nome":"{}","caminho":"{}","faixas":0}})", c.folder, raiz);
            EXPECT_EQ(resposta, dto + " | [" + dto + "] | 1");
        } else {
            // A refusal has to leave no trace: no source in the index and no root in the file
            // store.
            EXPECT_EQ(resposta, "erro: pasta ilegivel: " + c.reply + " | [] | 0");
        }
    }
}

TEST_F(Biblioteca, AFolderWhosePathIsNotUtf8IsRefusedNamingItsBytes) {
    const fs::path base = fs::canonical(tmp.path());
    // The hex escape ends at the "s", which is not a hex digit; a letter from a to f right after
    // it would be read as part of the byte.
    fs::create_directory(base / "M\xFAsica"); // Latin-1, as an old drive may hold it
    // The link has a plain ASCII name, so the given path passes as text and the refusal has to
    // come from the path it resolves to.
    fs::create_directory_symlink(base / "M\xFAsica", base / "Atalho");
    fs::create_directory(base / "M\xC3\xBAsica");
    const std::string recusa = "erro: o caminho da pasta nao e texto UTF-8 valido: ";
    struct Case {
        std::string what, caminho, reply;
    };
    // The byte that is not valid text appears in the reply as a backslash, an x and two hex
    // digits, which keeps the reply itself valid. For the missing folder the text is refused
    // before its absence is noticed.
    const Case cases[] = {
        {"the path given", (base / "M\xFAsica").string(), recusa + base.string() + "/M\\xFAsica"},
        {"the path given, missing", (base / "Nada\xFF").string(),
         recusa + base.string() + "/Nada\\xFF"},
        {"the folder a link leads to", (base / "Atalho").string(),
         recusa + base.string() + "/M\\xFAsica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texto(adicionar_fonte(*estado, c.caminho)), c.reply);
        EXPECT_EQ(chamar("fontes"), "[]");
        EXPECT_EQ(estado->cofre->snapshot_roots().size(), 0u);
    }
    // A name in UTF-8 comes in as it is.
    EXPECT_EQ(texto(adicionar_fonte(*estado, (base / "M\xC3\xBAsica").string())),
              fmt::format(R"({{"id":1,"nome":"Música","caminho":"{}","faixas":0}})",
                          (base / "M\xC3\xBAsica").string()));
}

TEST_F(Biblioteca, SourcesNeverOverlap) {
    const fs::path base = fs::canonical(tmp.path());
    auto [musica, raiz] = fonte(tmp / "Musica");
    fs::create_directory_symlink(base / "Musica" / "Rock", base / "atalho-rock");
    fs::create_directory_symlink(base / "Musica", base / "atalho-musica");
    // Its path begins with the text of the path of Musica, so a plain prefix comparison would take
    // it for a folder inside. The check has to compare whole components.
    fs::create_directory(base / "Musica2");
    auto dto = [](std::int64_t id, const std::string& nome, const fs::path& caminho) {
        return fmt::format(R"({{"id":{},"nome":"{}","caminho":"{}","faixas":0}})", id, nome,
                           caminho.string());
    };
    struct Case {
        std::string what;
        fs::path caminho;
        std::string reply;
    };
    // The cases share one state and their order matters. The first three expect the name "Musica",
    // which the last one changes to "atalho-musica"; the sibling is the second source accepted and
    // so gets id 2.
    const Case cases[] = {
        {"a folder inside", tmp / "Musica" / "Rock", "erro: a pasta ja faz parte da fonte Musica"},
        {"a link to a folder inside", tmp / "atalho-rock",
         "erro: a pasta ja faz parte da fonte Musica"},
        {"a folder that holds it", tmp.path(), "erro: a pasta contem a fonte Musica"},
        {"a sibling whose name starts alike", tmp / "Musica2", dto(2, "Musica2", base / "Musica2")},
        {"the same folder again, through a link", tmp / "atalho-musica",
         dto(musica, "atalho-musica", raiz)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chamar("adicionar_fonte", {{"caminho", c.caminho.string()}}), c.reply);
    }
    // Musica and Musica2: the three refusals added nothing, and the repeated folder updated its
    // source instead of making another.
    EXPECT_EQ(Json::parse(chamar("fontes")).size(), 2u);
    EXPECT_EQ(estado->cofre->snapshot_roots().size(), 2u);
}

TEST_F(Biblioteca, RemovingASourceTakesItsTracksPlaysAndPlaylistEntries) {
    biblioteca_pequena();
    ASSERT_EQ(chamar("criar_playlist", {{"nome", "Mista"}}), "1");
    // The playlist mixes both sources: tracks 2 and 1 go with Musica and track 4 stays, so the
    // playlist itself must survive with one entry.
    ASSERT_EQ(chamar("adicionar_a_playlist", {{"id", 1}, {"faixas", {2, 4, 1}}}), "null");
    ASSERT_EQ(estado->cofre->snapshot_roots().size(), 2u);

    EXPECT_EQ(chamar("remover_fonte", {{"id", 1}}), "null");
    EXPECT_EQ(chamar("fontes"),
              fmt::format(R"([{{"id":2,"nome":"Outra","caminho":"{}","faixas":1}}])", raiz_outra));
    // Filtering by the removed id is still a valid query; it matches nothing.
    EXPECT_EQ(chamar("consultar",
                     {{"consulta",
                       consulta(Json::array({{{"tipo", "fonte"}, {"id", 1}, {"negar", false}}}))}}),
              R"({"faixas":[],"total":0})");
    EXPECT_EQ(chamar("playlists"), R"([{"id":1,"nome":"Mista","faixas":1}])");
    EXPECT_EQ(Json::parse(chamar("playlist_faixas", {{"id", 1}}))[0]["id"], 4);
    EXPECT_EQ(chamar("resumo"),
              R"({"total":1,"incompletas":1,"comVersao":0,"nuncaTocadas":1,"afinadas":0})");
    {
        // The one play belonged to track 2, so the table has to be empty now.
        auto banco = estado->banco.travar();
        EXPECT_EQ(apoio::numero(*banco, "SELECT COUNT(*) FROM plays"), 0);
    }
    // Its root is gone from the state and from playback.
    EXPECT_EQ(estado->raizes.travar()->count(1), 0u);
    EXPECT_EQ(estado->cofre->snapshot_roots().size(), 1u);
    // A path inside the removed folder no longer belongs to a root, although the folder is still
    // on disk.
    EXPECT_FALSE(estado->cofre->relative_path(raiz_musica + "/Rock/Alpha - Um.mp3"));
    EXPECT_EQ(chamar("varrer", {{"id", 1}}), "erro: fonte sem pasta acessivel (HD desconectado?)");

    // An id no source has is no error.
    EXPECT_EQ(chamar("remover_fonte", {{"id", 77}}), "null");
}

TEST_F(Biblioteca, ASourceWithoutReachableFolderIsStillListed) {
    biblioteca_pequena();
    // Registered, but without a root (start-up gives every source one; the scan does not rely on
    // it), and the folder still missing when the scan asks for it again.
    fs::rename(tmp / "Outra", tmp / "Outra-longe");
    estado->raizes.travar()->erase(2);
    estado->publicar_raizes();
    // The count comes from the index, so it stays at 1 with the folder out of reach.
    EXPECT_EQ(Json::parse(chamar("fontes"))[1]["faixas"], 1);
    EXPECT_EQ(chamar("varrer", {{"id", 2}}), "erro: fonte sem pasta acessivel (HD desconectado?)");
}

TEST_F(Biblioteca, EmptyIndexAnswersZerosAndEmptyLists) {
    // With no rows at all the sums still come back as the number 0, not as null.
    EXPECT_EQ(chamar("resumo"),
              R"({"total":0,"incompletas":0,"comVersao":0,"nuncaTocadas":0,"afinadas":0})");
    EXPECT_EQ(chamar("fontes"), "[]");
    EXPECT_EQ(chamar("recentes", {{"limite", 5}}), "[]");
    EXPECT_EQ(chamar("artistas", {{"limite", 5}}), "[]");
    EXPECT_EQ(chamar("albuns", {{"limite", 5}}), "[]");
    EXPECT_EQ(chamar("consultar", {{"consulta", consulta(Json::array())}}),
              R"({"faixas":[],"total":0})");
}

TEST_F(Biblioteca, IndexFailuresAnswerTheIndexText) {
    biblioteca_pequena();
    {
        // A table the commands read is gone: every statement on it fails.
        auto banco = estado->banco.travar();
        // Foreign keys are switched off first because SQLite otherwise deletes the rows of a table
        // before dropping it, which would act on the tables that refer to it or make the drop
        // fail.
        apoio::executar(*banco, "PRAGMA foreign_keys = OFF; DROP TABLE tracks;");
    }
    const std::string erro = "erro: erro no indice: no such table: tracks";
    // The start of the reply is compared, which leaves room for further detail after the message
    // from SQLite.
    EXPECT_EQ(chamar("consultar", {{"consulta", consulta(Json::array())}}).rfind(erro, 0), 0u);
    EXPECT_EQ(chamar("pastas", {{"fonteId", 1}}).rfind(erro, 0), 0u);
    EXPECT_EQ(chamar("artistas", {{"limite", 5}}).rfind(erro, 0), 0u);
    // A failed count is 0 in these two, never an error.
    EXPECT_EQ(chamar("resumo"),
              R"({"total":0,"incompletas":0,"comVersao":0,"nuncaTocadas":0,"afinadas":0})");
    // The sources sit in another table, so the list still comes back and just the track count
    // falls to 0.
    EXPECT_EQ(Json::parse(chamar("fontes"))[0]["faixas"], 0);
}

} // namespace
