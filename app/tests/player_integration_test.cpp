// The player end to end: the real engine on the output device (cubeb over the PulseAudio null sink
// that scripts/pulse-null-sink starts; ctest fixture `pulse`), a real index, generated tracks,
// the command dispatcher and the event thread's passes.
#include "comandos.h"
#include "estado.h"
#include "eventos.h"
#include "output.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vellamor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRate = 44100;

struct Biblioteca {
    Biblioteca() {
        raiz = fs::canonical(dir.path());
        auto aberto = open_index(raiz / "index.db");
        EXPECT_TRUE(aberto.has_value());
        banco = std::move(*aberto);
        fonte = add_source(banco, raiz.string(), "musica").value_or(0);
    }

    // A stereo tone of `segundos` in the folder, stored in the index; its id.
    std::int64_t faixa(const std::string& nome, double freq, double segundos) {
        const fs::path arquivo = raiz / (nome + ".wav");
        testsupport::write_wav(arquivo, testsupport::sine(freq, segundos, 2, kRate, 0.3), 2, kRate);
        ScannedTrack t;
        t.source_id = fonte;
        t.node_id = arquivo.string();
        t.rel_path = nome + ".wav";
        t.file_name = nome + ".wav";
        t.ext = "wav";
        t.title = nome;
        t.duration_ms = static_cast<std::int64_t>(segundos * 1000);
        return upsert_track(banco, t, 1).value_or(0);
    }

    testsupport::TempDir dir;
    fs::path raiz;
    IndexConnection banco;
    std::int64_t fonte = 0;
};

TEST(PlayerIntegracao, ATrackPlaysToItsEndIsRecordedAndTheQueueMovesOn) {
    Biblioteca bib;
    const auto a = bib.faixa("a", 440.0, 1.6);
    const auto z = bib.faixa("z", 660.0, 1.6);

    auto raiz = std::make_shared<DesktopFs>(bib.raiz);
    auto cofre = std::make_shared<CompositeFs>(CompositeFs::Roots{raiz});
    auto saida = open_output();
    ASSERT_TRUE(saida.has_value()) << saida.error().display();
    auto motor = start_engine(std::move(*saida), cofre);
    ASSERT_TRUE(motor.has_value()) << motor.error().display();
    Raizes raizes{{bib.fonte, raiz}};
    auto estado =
        std::make_shared<Estado>(cofre, std::move(bib.banco), std::move(raizes), std::move(*motor));

    std::optional<Resultado> resposta;
    Invocacao tocar{"tocar", Json{{"faixaId", a}, {"fila", {a, z}}}, false,
                    [&](Resultado r) { resposta = std::move(r); }};
    ASSERT_TRUE(despachar_comando(*estado, tocar));
    ASSERT_TRUE(resposta && *resposta) << (resposta ? resposta->error() : "no answer");

    // The event thread's passes, until the last track has ended.
    std::vector<Json> instantaneos;
    const auto limite = std::chrono::steady_clock::now() + 20s;
    bool fim = false;
    while (!fim && std::chrono::steady_clock::now() < limite) {
        passo_de_eventos(*estado, [&](std::string_view nome, const Json& payload) {
            EXPECT_EQ(nome, "player");
            instantaneos.push_back(payload);
            if (payload["faixaId"] == z && payload["tocando"] == false &&
                payload["posicao"].get<double>() > 0.5)
                fim = true;
        });
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fim) << "the second track never ended";

    // The first track played with an advancing position.
    std::vector<double> posicoes;
    for (const Json& j : instantaneos)
        if (j["faixaId"] == a && j["tocando"] == true)
            posicoes.push_back(j["posicao"].get<double>());
    ASSERT_GE(posicoes.size(), 2u);
    EXPECT_LT(posicoes.front(), posicoes.back());
    EXPECT_TRUE(std::is_sorted(posicoes.begin(), posicoes.end()));

    // The queue moved on by itself: the second track was playing as entry 1.
    bool segunda_tocou = false;
    for (const Json& j : instantaneos)
        if (j["faixaId"] == z && j["tocando"] == true) {
            segunda_tocou = true;
            EXPECT_EQ(j["filaPosicao"], 1);
            EXPECT_EQ(j["filaTotal"], 2);
            EXPECT_EQ(j["faixa"]["titulo"], "z");
            EXPECT_EQ(j["duracao"], 1.6);
        }
    EXPECT_TRUE(segunda_tocou);

    // Each track recorded once, as played to its end.
    {
        auto b = estado->banco.travar();
        auto st = Statement::prepare(b->get(),
                                     "SELECT track_id, seconds, skipped FROM plays ORDER BY id");
        ASSERT_TRUE(st.has_value());
        std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> linhas;
        while (st->step().value_or(false))
            linhas.emplace_back(st->col_i64(0).value_or(-1), st->col_i64(1).value_or(-1),
                                st->col_i64(2).value_or(-1));
        ASSERT_EQ(linhas.size(), 2u);
        // The seconds are the last reported position, which lags the end by up to 250 ms.
        EXPECT_EQ(linhas[0], std::make_tuple(a, std::int64_t{1}, std::int64_t{0}));
        EXPECT_EQ(linhas[1], std::make_tuple(z, std::int64_t{1}, std::int64_t{0}));
        auto contagem = track_by_id(*b, a);
        ASSERT_TRUE(contagem && *contagem);
        EXPECT_EQ((*contagem)->play_count, 1u);
    }
    // Nenhuma at the last entry: playback stays there.
    EXPECT_EQ(estado->fila.travar()->atual, 1u);
    estado.reset(); // stops and joins the engine thread
}

} // namespace
} // namespace vellamor
