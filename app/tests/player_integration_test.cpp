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
#include <fstream>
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

// The state over the real engine on the output device and the library's folder.
std::shared_ptr<Estado> com_motor(Biblioteca& bib) {
    auto raiz = std::make_shared<DesktopFs>(bib.raiz);
    auto cofre = std::make_shared<CompositeFs>(CompositeFs::Roots{raiz});
    auto saida = open_output();
    EXPECT_TRUE(saida.has_value()) << saida.error().display();
    if (!saida)
        return nullptr;
    auto motor = start_engine(std::move(*saida), cofre);
    EXPECT_TRUE(motor.has_value()) << motor.error().display();
    if (!motor)
        return nullptr;
    Raizes raizes{{bib.fonte, raiz}};
    return std::make_shared<Estado>(cofre, std::move(bib.banco), std::move(raizes),
                                    std::move(*motor));
}

// Every play recorded: track, seconds, skipped.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> reproducoes(Estado& estado) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> linhas;
    auto b = estado.banco.travar();
    auto st =
        Statement::prepare(b->get(), "SELECT track_id, seconds, skipped FROM plays ORDER BY id");
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false))
        linhas.emplace_back(st->col_i64(0).value_or(-1), st->col_i64(1).value_or(-1),
                            st->col_i64(2).value_or(-1));
    return linhas;
}

Resultado chamar(Estado& estado, const std::string& nome, Json args) {
    std::optional<Resultado> resposta;
    Invocacao chamada{nome, std::move(args), false, [&](Resultado r) { resposta = std::move(r); }};
    EXPECT_TRUE(despachar_comando(estado, chamada));
    EXPECT_TRUE(resposta.has_value());
    return resposta ? std::move(*resposta) : Resultado(Json(nullptr));
}

TEST(PlayerIntegracao, ATrackPlaysToItsEndIsRecordedAndTheQueueMovesOn) {
    Biblioteca bib;
    const auto a = bib.faixa("a", 440.0, 1.6);
    const auto z = bib.faixa("z", 660.0, 1.6);
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);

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
        const auto linhas = reproducoes(*estado);
        ASSERT_EQ(linhas.size(), 2u);
        // The seconds are the last reported position, which lags the end by up to 250 ms.
        EXPECT_EQ(linhas[0], std::make_tuple(a, std::int64_t{1}, std::int64_t{0}));
        EXPECT_EQ(linhas[1], std::make_tuple(z, std::int64_t{1}, std::int64_t{0}));
        auto b = estado->banco.travar();
        auto contagem = track_by_id(*b, a);
        ASSERT_TRUE(contagem && *contagem);
        EXPECT_EQ((*contagem)->play_count, 1u);
    }
    // Nenhuma at the last entry: playback stays there.
    EXPECT_EQ(estado->fila.travar()->atual, 1u);
    estado.reset(); // stops and joins the engine thread
}

// An empty file under repeat "faixa" is one failed start: it is not restarted over and over.
TEST(PlayerIntegracao, AnEmptyTrackUnderRepeatFaixaStopsAfterOneSkippedPlay) {
    Biblioteca bib;
    const auto vazia = bib.faixa("vazia", 440.0, 0.0);
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "definir_repeticao", Json{{"modo", "faixa"}}));
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", vazia}, {"fila", Json::array()}}));

    int jogadores = 0;
    const auto fim = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < fim) {
        passo_de_eventos(*estado, [&](std::string_view nome, const Json&) {
            if (nome == "player")
                ++jogadores;
        });
        std::this_thread::sleep_for(100ms);
    }
    const auto linhas = reproducoes(*estado);
    ASSERT_LE(linhas.size(), 1u);
    if (!linhas.empty()) {
        EXPECT_EQ(linhas[0], std::make_tuple(vazia, std::int64_t{0}, std::int64_t{1}));
    }
    EXPECT_LT(jogadores, 10); // a handful of passes, not one for every restart
    const Json estado_player = *chamar(*estado, "estado_player", Json::object());
    EXPECT_EQ(estado_player["tocando"], false);
    EXPECT_EQ(estado_player["faixaId"], vazia);
    estado.reset();
}

// A file that cannot be decoded stops the player, says why and is never recorded.
TEST(PlayerIntegracao, ACorruptTrackStopsThePlayerWithTheEnginesError) {
    Biblioteca bib;
    const auto boa = bib.faixa("boa", 440.0, 3.0);
    const auto ruim = bib.faixa("ruim", 440.0, 1.0);
    {
        std::ofstream f(bib.raiz / "ruim.wav", std::ios::binary | std::ios::trunc);
        f << std::string(4096, '\x5a');
    }
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", boa}, {"fila", {boa, ruim}}}));

    std::vector<std::string> erros;
    bool tocou = false;
    Json ultimo;
    auto passar = [&] {
        passo_de_eventos(*estado, [&](std::string_view nome, const Json& payload) {
            if (nome == "player-erro")
                erros.push_back(payload.get<std::string>());
            else
                ultimo = payload;
        });
        std::this_thread::sleep_for(100ms);
    };
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (!tocou && std::chrono::steady_clock::now() < limite) {
        passar();
        tocou = ultimo.is_object() && ultimo["tocando"] == true;
    }
    ASSERT_TRUE(tocou);
    ASSERT_TRUE(chamar(*estado, "proximo", Json::object()));
    while (erros.empty() && std::chrono::steady_clock::now() < limite)
        passar();
    ASSERT_EQ(erros.size(), 1u);
    EXPECT_EQ(erros[0].rfind("formato nao reconhecido ou arquivo corrompido: ", 0), 0u) << erros[0];
    // Settled: stopped on the corrupt track, which stays shown.
    for (int i = 0; i < 5; ++i)
        passar();
    const Json j = *chamar(*estado, "estado_player", Json::object());
    EXPECT_EQ(j["tocando"], false);
    EXPECT_EQ(j["faixaId"], ruim);
    EXPECT_EQ(j["filaPosicao"], 1);
    // Only the good track, left after a moment, is recorded.
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", boa}, {"fila", Json::array()}}));
    const auto linhas = reproducoes(*estado);
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(std::get<0>(linhas[0]), boa);
    estado.reset();
}

} // namespace
} // namespace vellamor
