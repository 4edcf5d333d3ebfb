// The player end to end: the real engine on the output device (cubeb over the PulseAudio null sink
// that scripts/pulse-null-sink starts; ctest fixture `pulse`), a real index, generated tracks,
// the command dispatcher and the event thread's passes.
#include "comandos.h"
#include "estado.h"
#include "eventos.h"
#include "output.h"
#include "query.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The event thread's passes, one every 100 ms, as `vellamor-eventos` runs them.
struct Passes {
    explicit Passes(Estado& e) : estado(e) {}

    void um() {
        passo_de_eventos(estado, [&](std::string_view nome, const Json& payload) {
            if (nome == "player-erro")
                erros.push_back(payload.get<std::string>());
            else
                ultimo = payload;
        });
        std::this_thread::sleep_for(100ms);
    }
    // Passes until `feito` holds for the last "player" snapshot, or the deadline passes.
    bool ate(const std::function<bool(const Json&)>& feito, std::chrono::seconds prazo = 15s) {
        const auto limite = std::chrono::steady_clock::now() + prazo;
        while (std::chrono::steady_clock::now() < limite) {
            um();
            if (ultimo.is_object() && feito(ultimo))
                return true;
        }
        return false;
    }
    // Passes for `quanto`, whatever comes.
    void durante(std::chrono::milliseconds quanto) {
        const auto limite = std::chrono::steady_clock::now() + quanto;
        while (std::chrono::steady_clock::now() < limite)
            um();
    }

    Estado& estado;
    Json ultimo;
    std::vector<std::string> erros;
};

std::function<bool(const Json&)> tocando(std::int64_t id) {
    return [id](const Json& j) { return j["faixaId"] == id && j["tocando"] == true; };
}

// The index's tracks by file name.
std::map<std::string, Track> faixas_por_nome(Estado& estado) {
    std::map<std::string, Track> r;
    auto b = estado.banco.travar();
    auto lidas = query_tracks(*b, TrackQuery{});
    EXPECT_TRUE(lidas.has_value());
    if (lidas)
        for (Track& t : *lidas)
            r.emplace(t.file_name, std::move(t));
    return r;
}

std::int64_t adicionar_e_varrer(Estado& estado, const fs::path& pasta) {
    auto fonte = chamar(estado, "adicionar_fonte", Json{{"caminho", pasta.string()}});
    EXPECT_TRUE(fonte) << fonte.error();
    if (!fonte)
        return 0;
    const std::int64_t id = (*fonte)["id"].get<std::int64_t>();
    auto r = chamar(estado, "varrer", Json{{"id", id}});
    EXPECT_TRUE(r) << r.error();
    return id;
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

// A file the user starts that cannot be decoded stops the player, says why and is never
// recorded.
TEST(PlayerIntegracao, ACorruptTrackStartedDirectlyStopsThePlayerWithTheEnginesError) {
    Biblioteca bib;
    const auto boa = bib.faixa("boa", 440.0, 3.0);
    const auto ruim = bib.faixa("ruim", 440.0, 1.0);
    testsupport::write_file(bib.raiz / "ruim.wav", std::string(4096, '\x5a'));
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", boa}, {"fila", {boa, ruim}}}));
    Passes passes(*estado);
    ASSERT_TRUE(passes.ate(tocando(boa)));
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", ruim}, {"fila", {boa, ruim}}}));
    ASSERT_TRUE(passes.ate([&](const Json&) { return !passes.erros.empty(); }));
    ASSERT_EQ(passes.erros.size(), 1u);
    EXPECT_EQ(passes.erros[0].rfind("formato nao reconhecido ou arquivo corrompido: ", 0), 0u)
        << passes.erros[0];
    // Settled: stopped on the corrupt track, which stays shown.
    passes.durante(500ms);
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

// Good, corrupt, good under "nenhuma": the queue passes over the corrupt file, shows its error,
// records nothing for it and plays the third to its end.
TEST(PlayerIntegracao, ACorruptTrackInTheMiddleOfTheQueueIsPassedOver) {
    Biblioteca bib;
    // Long enough that a pass sees each good one playing.
    const auto um = bib.faixa("um", 440.0, 2.0);
    const auto ruim = bib.faixa("ruim", 550.0, 1.0);
    const auto tres = bib.faixa("tres", 660.0, 2.0);
    testsupport::write_file(bib.raiz / "ruim.wav", std::string(4096, '\x5a'));
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", um}, {"fila", {um, ruim, tres}}}));
    Passes passes(*estado);
    ASSERT_TRUE(passes.ate(tocando(tres))) << "the third track never played";
    ASSERT_EQ(passes.erros.size(), 1u);
    EXPECT_EQ(passes.erros[0].rfind("formato nao reconhecido ou arquivo corrompido: ", 0), 0u)
        << passes.erros[0];
    EXPECT_EQ(passes.ultimo["filaPosicao"], 2);
    ASSERT_TRUE(passes.ate([&](const Json& j) { return j["tocando"] == false; }));
    const auto linhas = reproducoes(*estado);
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_EQ(std::get<0>(linhas[0]), um);
    EXPECT_EQ(std::get<0>(linhas[1]), tres);
    for (const auto& [faixa, s, pulada] : linhas)
        EXPECT_EQ(pulada, 0) << faixa << " was recorded as skipped";
    estado.reset();
}

// A real 0.3 s sound under "faixa" plays again and again, each time a full play.
TEST(PlayerIntegracao, AShortSoundUnderRepeatFaixaRepeatsWithAFullPlayEachTime) {
    Biblioteca bib;
    const auto curta = bib.faixa("curta", 880.0, 0.3);
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "definir_repeticao", Json{{"modo", "faixa"}}));
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", curta}, {"fila", Json::array()}}));
    Passes passes(*estado);
    ASSERT_TRUE(passes.ate([&](const Json&) { return reproducoes(*estado).size() >= 3; }, 20s));
    for (const auto& linha : reproducoes(*estado))
        EXPECT_EQ(linha, std::make_tuple(curta, std::int64_t{0}, std::int64_t{0}));
    EXPECT_TRUE(passes.erros.empty());
    estado.reset();
}

// Once the queue has ended under "nenhuma", the play button plays the track again.
TEST(PlayerIntegracao, AlternarAfterTheEndOfTheQueuePlaysTheTrackAgain) {
    Biblioteca bib;
    // Long enough that a pass sees each one playing.
    const auto a = bib.faixa("a", 440.0, 2.0);
    const auto z = bib.faixa("z", 660.0, 2.0);
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", a}, {"fila", {a, z}}}));
    Passes passes(*estado);
    ASSERT_TRUE(passes.ate(tocando(z)));
    ASSERT_TRUE(passes.ate([&](const Json& j) { return j["tocando"] == false; }));
    passes.durante(300ms);
    ASSERT_EQ(reproducoes(*estado).size(), 2u);
    EXPECT_EQ(passes.ultimo["faixaId"], z);

    ASSERT_TRUE(chamar(*estado, "alternar", Json::object()));
    ASSERT_TRUE(passes.ate(tocando(z))) << "the play button did nothing";
    EXPECT_EQ(passes.ultimo["filaPosicao"], 1);
    EXPECT_EQ(passes.ultimo["filaTotal"], 2);
    ASSERT_TRUE(passes.ate([&](const Json& j) { return j["tocando"] == false; }));
    passes.durante(300ms);
    const auto linhas = reproducoes(*estado);
    ASSERT_EQ(linhas.size(), 3u);
    EXPECT_EQ(std::get<0>(linhas[2]), z);
    EXPECT_EQ(std::get<2>(linhas[2]), 0); // played to its end again
    estado.reset();
}

// The engine gives no length for ADTS AAC nor for a constant-bit-rate MP3 without an Xing
// header; the index has one from the scan. The bar keeps it, a seek far past the end stays within
// it, and leaving the track records at most that much.
TEST(PlayerIntegracao, FilesWithoutALengthFromTheEngineKeepTheIndexLength) {
    Biblioteca bib;
    testsupport::TempDir origem;
    const fs::path tom = origem / "tom.wav";
    testsupport::write_wav(tom, testsupport::sine(440.0, 20.0, 2, kRate, 0.3), 2, kRate);
    ASSERT_TRUE(testsupport::ffmpeg({"-i", tom.string(), "-c:a", "libmp3lame", "-b:a", "128k",
                                     "-write_xing", "0", (bib.raiz / "semxing.mp3").string()}));
    ASSERT_TRUE(testsupport::ffmpeg(
        {"-i", tom.string(), "-c:a", "aac", "-f", "adts", (bib.raiz / "adts.aac").string()}));
    const auto outra = bib.faixa("outra", 330.0, 5.0);
    auto estado = com_motor(bib);
    ASSERT_TRUE(estado);
    ASSERT_TRUE(chamar(*estado, "varrer", Json{{"id", bib.fonte}}));
    auto faixas = faixas_por_nome(*estado);
    Passes passes(*estado);
    for (const char* nome : {"semxing.mp3", "adts.aac"}) {
        SCOPED_TRACE(nome);
        ASSERT_TRUE(faixas.contains(nome));
        const Track& t = faixas.at(nome);
        ASSERT_TRUE(t.duration_ms);
        const double comprimento = static_cast<double>(*t.duration_ms) / 1000.0;
        EXPECT_NEAR(comprimento, 20.0, 0.2);

        ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", t.id}, {"fila", Json::array()}}));
        ASSERT_TRUE(passes.ate(tocando(t.id)));
        passes.durante(400ms); // the engine's answer to the load has been applied
        Json j = *chamar(*estado, "estado_player", Json::object());
        ASSERT_TRUE(j["duracao"].is_number()) << j.dump();
        EXPECT_EQ(j["duracao"].get<double>(), comprimento);

        ASSERT_TRUE(chamar(*estado, "posicionar", Json{{"segundos", 1e9}}));
        j = *chamar(*estado, "estado_player", Json::object());
        EXPECT_LE(j["posicao"].get<double>(), comprimento);
        passes.durante(500ms);
        ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", outra}, {"fila", Json::array()}}));
        std::vector<std::int64_t> segundos;
        for (const auto& [faixa, s, pulada] : reproducoes(*estado))
            if (faixa == t.id)
                segundos.push_back(s);
        ASSERT_EQ(segundos.size(), 1u);
        EXPECT_LE(segundos[0], static_cast<std::int64_t>(std::ceil(comprimento)));
        passes.durante(300ms);
    }
    estado.reset();
}

// A removed source's ids are handed out again by the index. Removing the source whose track
// plays, then adding and scanning another folder: nothing is recorded against the new tracks,
// the queue keeps none of the removed ids and the bar shows nothing playing. A prune of the
// current track's file does the same.
TEST(PlayerIntegracao, ADeletedTrackIsNeverTakenForTheTrackThatGetsItsId) {
    struct Caso {
        const char* nome;
        bool poda; // the track's file is deleted and the source rescanned, else its source goes
    };
    for (const Caso& caso : {Caso{"remover_fonte", false}, Caso{"the scan's prune", true}}) {
        SCOPED_TRACE(caso.nome);
        Biblioteca bib;
        const auto fica = bib.faixa("fica", 440.0, 2.0);
        testsupport::TempDir pasta_b, pasta_c;
        const fs::path b = fs::canonical(pasta_b.path());
        const fs::path c = fs::canonical(pasta_c.path());
        for (const char* nome : {"b1", "b2"})
            testsupport::write_wav(b / (std::string(nome) + ".wav"),
                                   testsupport::sine(550.0, 2.5, 2, kRate, 0.3), 2, kRate);
        for (const char* nome : {"c1", "c2"})
            testsupport::write_wav(c / (std::string(nome) + ".wav"),
                                   testsupport::sine(660.0, 1.0, 2, kRate, 0.3), 2, kRate);
        auto estado = com_motor(bib);
        ASSERT_TRUE(estado);
        const std::int64_t fonte_b = adicionar_e_varrer(*estado, b);
        auto faixas = faixas_por_nome(*estado);
        const std::int64_t b1 = faixas.at("b1.wav").id;
        const std::int64_t b2 = faixas.at("b2.wav").id;

        ASSERT_TRUE(chamar(*estado, "tocar", Json{{"faixaId", b2}, {"fila", {fica, b1, b2}}}));
        Passes passes(*estado);
        ASSERT_TRUE(passes.ate(tocando(b2)));
        std::vector<std::int64_t> novas;
        if (caso.poda) {
            fs::remove(b / "b2.wav");
            auto r = chamar(*estado, "varrer", Json{{"id", fonte_b}});
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)["removidos"], 1);
            testsupport::write_wav(b / "b3.wav", testsupport::sine(770.0, 1.0, 2, kRate, 0.3), 2,
                                   kRate);
            ASSERT_TRUE(chamar(*estado, "varrer", Json{{"id", fonte_b}}));
            novas.push_back(faixas_por_nome(*estado).at("b3.wav").id);
        } else {
            ASSERT_TRUE(chamar(*estado, "remover_fonte", Json{{"id", fonte_b}}));
            adicionar_e_varrer(*estado, c);
            faixas = faixas_por_nome(*estado);
            novas = {faixas.at("c1.wav").id, faixas.at("c2.wav").id};
        }
        // The index did hand out the removed id again: the case the player must not be fooled
        // by.
        EXPECT_TRUE(std::ranges::count(novas, b2) == 1) << "ids were not reused";

        // Long enough for the removed track to have ended had it played on.
        passes.durante(3000ms);
        const Json j = *chamar(*estado, "estado_player", Json::object());
        EXPECT_TRUE(j["faixaId"].is_null()) << j.dump();
        EXPECT_TRUE(j["faixa"].is_null());
        EXPECT_EQ(j["tocando"], false);
        const Fila fila = *estado->fila.travar();
        EXPECT_EQ(std::ranges::count(fila.ids, b2), 0);
        if (!caso.poda) {
            EXPECT_EQ(fila.ids, std::vector<std::int64_t>{fica});
        } else {
            EXPECT_EQ(fila.ids, (std::vector<std::int64_t>{fica, b1}));
        }
        EXPECT_EQ(fila.sequencia.size(), fila.ids.size());
        for (const auto& [faixa, s, pulada] : reproducoes(*estado))
            EXPECT_EQ(std::ranges::count(novas, faixa), 0) << "a play recorded against " << faixa;
        {
            auto banco = estado->banco.travar();
            for (std::int64_t id : novas) {
                auto t = track_by_id(*banco, id);
                ASSERT_TRUE(t && *t);
                EXPECT_EQ((*t)->play_count, 0u);
            }
        }
        estado.reset();
    }
}

} // namespace
} // namespace vellamor
