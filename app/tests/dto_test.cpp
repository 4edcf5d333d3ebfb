/*
 * Turns a Track into a FaixaDto and then into JSON text, checking the result at the step that
 * decides it. faixa() supplies a filled track; a test changes the few fields it is about and
 * passes it through faixa_para_dto, para_json and escrever_json, in that order. Title and duration
 * rules are checked on the DTO, null rules mostly on the JSON value, and key order and encoding on
 * the written string.
 */
#include "dto.h"
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellamor {
namespace {

Track faixa() {
    Track t;
    t.id = 42;
    t.node_id = "/m/a/b.mp3";
    t.rel_path = "a/b.mp3";
    t.file_name = "b.mp3";
    t.ext = "mp3";
    t.title = "Titulo";
    t.artist = "Artista";
    t.album = "Album";
    t.duration_ms = 61000;
    t.version_tag = "Slowed";
    t.tuning_cents = -31.5;
    t.rating = 4;
    return t;
}

TEST(FaixaDto, IsWrittenWithItsKeysInOrder) {
    EXPECT_EQ(escrever_json(para_json(faixa_para_dto(faixa()))),
              R"({"id":42,"titulo":"Titulo","artista":"Artista","album":"Album",)"
              R"("duracao":"01:01","versao":"Slowed","caminhoRel":"a/b.mp3","afinacao":-31.5,)"
              R"("nota":4})");

    // With no optional field set, the title takes the file name, the other texts and the tuning
    // become null, and the duration becomes a dash text instead of null.
    Track vazia;
    vazia.id = -1;
    vazia.file_name = "x";
    vazia.rel_path = "x";
    EXPECT_EQ(escrever_json(para_json(faixa_para_dto(vazia))),
              R"({"id":-1,"titulo":"x","artista":null,"album":null,"duracao":"--:--",)"
              R"("versao":null,"caminhoRel":"x","afinacao":null,"nota":0})");
    EXPECT_EQ(escrever_json(para_json(std::vector<FaixaDto>{})), "[]");
}

TEST(FaixaDto, Duration) {
    struct Caso {
        std::optional<std::int64_t> ms;
        const char* texto;
    };
    // Milliseconds are cut to whole seconds, not rounded, so 59999 gives 59. Minutes never turn
    // into hours: 3600000 ms is 3600 s, written 60:00.
    for (const Caso& c : {Caso{0, "00:00"}, Caso{999, "00:00"}, Caso{59999, "00:59"},
                          Caso{61000, "01:01"}, Caso{3600000, "60:00"}, Caso{6000000, "100:00"},
                          Caso{599999999, "9999:59"}, Caso{std::nullopt, "--:--"}}) {
        Track t = faixa();
        t.duration_ms = c.ms;
        EXPECT_EQ(faixa_para_dto(t).duracao, c.texto) << c.ms.value_or(-1);
    }
}

TEST(FaixaDto, TitleFallsBackToTheFileNameWhenBlank) {
    struct Caso {
        std::optional<std::string> titulo;
        const char* esperado;
    };
    // Blankness only decides whether the file name is used; a title that is kept is not trimmed.
    for (const Caso& c : {Caso{"  Titulo  ", "  Titulo  "}, Caso{"   ", "b.mp3"}, Caso{"", "b.mp3"},
                          Caso{std::nullopt, "b.mp3"}, Caso{"\t\n\r\v\f", "b.mp3"},
                          // no-break, ideographic and em spaces, line separator: all blank
                          Caso{"\xC2\xA0\xE3\x80\x80\xE2\x80\x83\xE2\x80\xA8", "b.mp3"},
                          // a zero-width space is not white space
                          Caso{"\xE2\x80\x8B", "\xE2\x80\x8B"}, Caso{" . ", " . "}}) {
        Track t = faixa();
        t.title = c.titulo;
        EXPECT_EQ(faixa_para_dto(t).titulo, c.esperado) << c.titulo.value_or("(none)");
    }
}

TEST(FaixaDto, EmptyTextsStayAndNonFiniteTuningIsNull) {
    Track t = faixa();
    t.artist = "";
    t.album = std::nullopt;
    t.tuning_cents = std::nan("");
    auto j = para_json(faixa_para_dto(t));
    // Unlike the title, an empty artist has no fallback: only a missing one is null.
    EXPECT_EQ(j["artista"], "");
    EXPECT_TRUE(j["album"].is_null());
    EXPECT_TRUE(j["afinacao"].is_null());
    t.tuning_cents = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(para_json(faixa_para_dto(t))["afinacao"].is_null());
    t.tuning_cents = 12.0;
    EXPECT_EQ(escrever_json(para_json(faixa_para_dto(t))["afinacao"]), "12.0");
}

TEST(FaixaDto, InvalidUtf8InATextIsReplacedWhenWritten) {
    Track t = faixa();
    t.title = "ca\xE7\xE3o";
    t.rel_path = "a/\xFF.mp3";
    const std::string texto = escrever_json(para_json(faixa_para_dto(t)));
    // The match stops at the first replacement character, so the test does not fix how many of
    // them the two bad bytes produce.
    EXPECT_NE(texto.find(R"("titulo":"ca)"
                         "\xEF\xBF\xBD"),
              std::string::npos)
        << texto;
    EXPECT_NE(texto.find("\"caminhoRel\":\"a/\xEF\xBF\xBD.mp3\""), std::string::npos);
}

} // namespace
} // namespace vellamor
