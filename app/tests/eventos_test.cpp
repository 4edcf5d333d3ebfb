#include "bancada_player.h"
#include "comandos.h"
#include "comandos_biblioteca.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vellamor {
namespace {

using teste::Bancada;
using teste::carregada;
using teste::em;
using teste::inicio;
using teste::Reproducao;
using teste::terminou;

// A bench with a queue of `n` tracks "f0".."f<n-1>" playing entry `atual`, its load answered.
struct ComFila {
    explicit ComFila(std::size_t n, std::size_t atual = 0, Repeticao modo = Repeticao::Nenhuma) {
        for (std::size_t i = 0; i < n; ++i)
            ids.push_back(b.faixa("f" + std::to_string(i)));
        {
            auto f = b.estado->fila.travar();
            f->ids = ids;
            f->reordenar(ids[atual]);
        }
        *b.estado->modo_repeticao.travar() = modo;
        EXPECT_TRUE(b.estado->tocar_faixa(ids[atual]));
        b.evento(carregada());
        b.evento({EngineEvent::Playing{true}});
        b.passo();
        b.enviados();
    }
    Bancada b;
    std::vector<std::int64_t> ids;
};

TEST(Eventos, NoEventsNoEmit) {
    ComFila c(2);
    EXPECT_TRUE(c.b.passo().empty());
    Bancada sem_motor(false);
    EXPECT_TRUE(sem_motor.passo().empty());
}

TEST(Eventos, ABatchOfPositionsGivesOneEmitWithTheLastOne) {
    ComFila c(2);
    for (double s : {0.25, 0.5, 0.75, 1.0, 1.25})
        c.b.evento(em(s));
    auto emitidos = c.b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_EQ(emitidos[0]["posicao"], 1.25);
    EXPECT_EQ(emitidos[0]["tocando"], true);
    EXPECT_EQ(emitidos[0]["faixaId"], c.ids[0]);
    EXPECT_EQ(*c.b.estado->posicao_compartilhada.travar(), 1.25);
}

TEST(Eventos, EveryKindOfEventIsAppliedInOrder) {
    ComFila c(1);
    EngineEvent::Eq eq{true, -3.5f, {}};
    eq.gains_db[4] = 6.0f;
    for (EngineEvent e :
         {EngineEvent{EngineEvent::Tuning{-100.0}}, EngineEvent{EngineEvent::Speed{1.5}},
          EngineEvent{eq}, EngineEvent{EngineEvent::Playing{false}},
          EngineEvent{EngineEvent::Playing{true}}, carregada(std::nullopt)})
        c.b.evento(e);
    auto emitidos = c.b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    const Json& j = emitidos[0];
    EXPECT_EQ(j["cents"], -100.0);
    EXPECT_EQ(j["velocidade"], 1.5);
    EXPECT_EQ(j["eqLigado"], true);
    EXPECT_EQ(j["eqPreamp"], -3.5);
    EXPECT_EQ(j["eqBandas"][4], 6.0);
    EXPECT_EQ(j["tocando"], true);
    EXPECT_EQ(j["duracao"], 180.0); // a load without a length keeps the index's
}

TEST(Eventos, AnErrorIsOneLineOnStandardErrorAndChangesNothing) {
    ComFila c(1);
    const auto antes = c.b.player();
    c.b.evento({EngineEvent::Error{"falha de decodificacao: quebrado"}});
    testing::internal::CaptureStderr();
    auto emitidos = c.b.passo();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: falha de decodificacao: quebrado\n");
    EXPECT_EQ(emitidos.size(), 1u);
    const auto depois = c.b.player();
    EXPECT_EQ(depois.faixaId, antes.faixaId);
    EXPECT_EQ(depois.tocando, antes.tocando);
    EXPECT_TRUE(c.b.enviados().empty());
}

TEST(Eventos, TwoEndsInOneBatchAdvanceOnce) {
    ComFila c(3);
    c.b.evento(em(100.0));
    c.b.evento(terminou());
    c.b.evento(terminou());
    auto emitidos = c.b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 100, false}}));
    EXPECT_EQ(c.b.enviados(), inicio("f1"));
    EXPECT_EQ(c.b.fila().atual, 1u);
    // The snapshot is taken after the advance: it already names the next track, not playing.
    EXPECT_EQ(emitidos[0]["faixaId"], c.ids[1]);
    EXPECT_EQ(emitidos[0]["tocando"], false);
    EXPECT_EQ(emitidos[0]["filaPosicao"], 1);
}

TEST(Eventos, AnEndAtTheLastEntryFollowsTheRepeatMode) {
    struct Caso {
        Repeticao modo;
        std::optional<std::string> inicia; // the track that starts next
        std::size_t atual_depois;
    };
    for (const Caso& caso : {Caso{Repeticao::Nenhuma, std::nullopt, 2},
                             Caso{Repeticao::Fila, "f0", 0}, Caso{Repeticao::Faixa, "f2", 2}}) {
        SCOPED_TRACE(std::string(nome_repeticao(caso.modo)));
        ComFila c(3, 2, caso.modo);
        c.b.evento(em(150.0));
        c.b.evento(terminou());
        c.b.evento({EngineEvent::Playing{false}});
        c.b.passo();
        EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[2], 150, false}}));
        EXPECT_EQ(c.b.fila().atual, caso.atual_depois);
        if (caso.inicia) {
            EXPECT_EQ(c.b.enviados(), inicio(*caso.inicia));
        } else {
            EXPECT_TRUE(c.b.enviados().empty());
            EXPECT_FALSE(c.b.player().tocando);
            EXPECT_EQ(c.b.player().faixaId, c.ids[2]);
        }
    }
}

TEST(Eventos, RepeatingATrackRecordsEachEnd) {
    ComFila c(2, 0, Repeticao::Faixa);
    for (int volta = 0; volta < 3; ++volta) {
        c.b.evento(em(60.0));
        c.b.evento(terminou());
        c.b.passo();
        EXPECT_EQ(c.b.enviados(), inicio("f0"));
        c.b.evento(carregada());
        c.b.passo();
    }
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>(3, {c.ids[0], 60, false})));
}

TEST(Eventos, ANextTrackGoneFromTheIndexLeavesTheFinishedOneCurrent) {
    ComFila c(3);
    c.b.apagar(c.ids[1]);
    c.b.evento(em(30.0));
    c.b.evento(terminou());
    c.b.passo();
    EXPECT_TRUE(c.b.enviados().empty());
    EXPECT_EQ(c.b.player().faixaId, c.ids[0]);
    EXPECT_FALSE(c.b.player().tocando);
    EXPECT_EQ(c.b.fila().atual, 1u); // on the entry that failed
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 30, false}}));
}

TEST(Eventos, AFinishedTrackIsNotRecordedAgainWhenTheNextStarts) {
    ComFila c(3);
    c.b.evento(em(90.0));
    c.b.evento(terminou());
    c.b.passo(); // f1 starts by itself
    c.b.evento(carregada());
    c.b.evento(em(40.0));
    c.b.passo();
    // The user picks another track while f1 plays, then f1 is left a second time... once.
    ASSERT_TRUE(c.b.estado->tocar_faixa(c.ids[2]));
    EXPECT_EQ(c.b.reproducoes(),
              (std::vector<Reproducao>{{c.ids[0], 90, false}, {c.ids[1], 40, false}}));

    // A track recorded at its end and then left by the user is not recorded twice.
    ComFila d(2, 0, Repeticao::Nenhuma);
    d.b.evento(em(25.0));
    d.b.evento(terminou());
    d.b.passo(); // f1 starts
    d.b.evento(carregada());
    d.b.evento(em(10.0));
    d.b.evento(terminou()); // f1, the last entry, ends: recorded, nothing starts
    d.b.passo();
    ASSERT_TRUE(d.b.estado->tocar_faixa(d.ids[0]));
    EXPECT_EQ(d.b.reproducoes(),
              (std::vector<Reproducao>{{d.ids[0], 25, false}, {d.ids[1], 10, false}}));
}

// An end that reaches the event thread after the user started another track belongs to the
// track that was left: it must neither record the new one nor move the queue past it.
TEST(Eventos, AnEndFromAnEarlierLoadIsDropped) {
    ComFila c(3);
    c.b.evento(em(50.0));
    c.b.passo();
    c.b.posicao(50.0);
    ASSERT_TRUE(c.b.estado->tocar_faixa(c.ids[2])); // the user's choice; f0 recorded as left
    c.b.enviados();
    // The engine had already finished f0 before it read the new load.
    c.b.evento(terminou());
    c.b.evento({EngineEvent::Playing{false}});
    c.b.passo();
    EXPECT_TRUE(c.b.enviados().empty());
    EXPECT_EQ(c.b.player().faixaId, c.ids[2]);
    EXPECT_EQ(c.b.fila().atual, 0u);
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 50, false}}));

    // Once the load is answered, the new track's own end counts again.
    c.b.evento(carregada());
    c.b.evento({EngineEvent::Playing{true}});
    c.b.evento(em(120.0));
    c.b.evento(terminou());
    c.b.passo();
    EXPECT_EQ(c.b.reproducoes(),
              (std::vector<Reproducao>{{c.ids[0], 50, false}, {c.ids[2], 120, false}}));
    EXPECT_EQ(c.b.enviados(), inicio("f1"));
}

TEST(Eventos, ALoadFailureAnswersTheLoad) {
    ComFila c(3);
    ASSERT_TRUE(c.b.estado->tocar_faixa(c.ids[1]));
    testing::internal::CaptureStderr();
    c.b.evento({EngineEvent::Error{EngineError::vault("no nao encontrado: x").display()}});
    c.b.passo();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c.b.estado->tocar_faixa(c.ids[2]));
    c.b.enviados();
    c.b.evento(carregada());
    c.b.evento(em(70.0));
    c.b.evento(terminou());
    c.b.passo();
    EXPECT_EQ(c.b.reproducoes().back(), (Reproducao{c.ids[2], 70, false}));
    // Started outside the queue, so the queue moves on from its own entry 0.
    EXPECT_EQ(c.b.enviados(), inicio("f1"));
}

TEST(Eventos, AnEndAfterStopStartsNothing) {
    ComFila c(3);
    c.b.evento(em(80.0));
    c.b.passo();
    ASSERT_TRUE(parar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), std::vector<EngineCommand>{{EngineCommand::Stop{}}});
    c.b.evento(terminou());
    c.b.evento({EngineEvent::Playing{false}});
    auto emitidos = c.b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_TRUE(emitidos[0]["faixaId"].is_null());
    EXPECT_TRUE(c.b.enviados().empty());
    EXPECT_EQ(c.b.fila().atual, 0u);
    EXPECT_TRUE(c.b.reproducoes().empty()); // a stopped track's play is not recorded
}

TEST(Eventos, AnEndAfterAPlaybackErrorIsRecordedWithTheSkipRule) {
    struct Caso {
        const char* nome;
        double posicao;
        int passos_entre;       // passes between the error and the end
        Reproducao esperada_em; // with faixa filled below
    };
    for (const Caso& caso : {Caso{"same batch, early", 5.5, 0, {0, 5, true}},
                             Caso{"same batch, late", 130.0, 0, {0, 130, false}},
                             Caso{"previous batch", 12.0, 1, {0, 12, true}},
                             Caso{"two batches before", 12.0, 2, {0, 12, false}}}) {
        SCOPED_TRACE(caso.nome);
        ComFila c(2);
        c.b.evento(em(caso.posicao));
        c.b.evento({EngineEvent::Error{EngineError::decode("corrompido").display()}});
        testing::internal::CaptureStderr();
        for (int i = 0; i < caso.passos_entre; ++i) {
            c.b.passo();
            c.b.evento(em(caso.posicao));
        }
        c.b.evento(terminou());
        c.b.passo();
        testing::internal::GetCapturedStderr();
        Reproducao esperada = caso.esperada_em;
        esperada.faixa = c.ids[0];
        EXPECT_EQ(c.b.reproducoes(), std::vector<Reproducao>{esperada});
        EXPECT_EQ(c.b.enviados(), inicio("f1")); // the queue moves on all the same
    }
}

// The engine's side of one start that it loads and then ends after reporting `posicoes`, after a
// decoding error when `erro` is set.
void tocar_e_terminar(Bancada& b, const std::vector<double>& posicoes, bool erro = false) {
    for (double p : posicoes)
        b.evento(em(p));
    if (erro)
        b.evento({EngineEvent::Error{EngineError::decode("corrompido").display()}});
    b.evento(terminou());
    b.evento({EngineEvent::Playing{false}});
}

// A start that produced no audio, or that a decoding error ended before half a second, is a
// failed start: recorded as skipped, never repeated by "faixa", and once every entry has failed
// in a row, playback stops. A track that plays to its decoded end is a full play however short.
TEST(Eventos, AStartWithoutAudioOrBrokenAtOnceIsAFailedStart) {
    struct Caso {
        const char* nome;
        std::size_t n;
        Repeticao modo;
        std::vector<double> posicoes;          // reported by every start before its end
        bool erro;                             // and a decoding error before the end
        std::vector<std::string> inicios;      // the starts that follow the first, in order
        std::vector<std::size_t> reproduzidas; // the entries recorded, in order
        bool puladas;
    };
    const std::vector<std::string> cinco_vezes(5, "f0");
    const std::vector<Caso> casos{
        {"faixa, an empty file", 1, Repeticao::Faixa, {}, false, {}, {0}, true},
        {"faixa, broken at a quarter of a second",
         1,
         Repeticao::Faixa,
         {0.25},
         true,
         {},
         {0},
         true},
        {"faixa moves on and stops after every entry",
         3,
         Repeticao::Faixa,
         {},
         false,
         {"f1", "f2"},
         {0, 1, 2},
         true},
        {"fila over two empty files", 2, Repeticao::Fila, {}, false, {"f1"}, {0, 1}, true},
        {"nenhuma, broken at once", 2, Repeticao::Nenhuma, {}, true, {"f1"}, {0, 1}, true},
        // A short sound (a jingle) is a real track that played to its end, repeated as always.
        {"faixa, a 0.3 s sound",
         1,
         Repeticao::Faixa,
         {0.3},
         false,
         cinco_vezes,
         {0, 0, 0, 0, 0},
         false},
        {"faixa, half a second",
         1,
         Repeticao::Faixa,
         {0.25, 0.5},
         false,
         cinco_vezes,
         {0, 0, 0, 0, 0},
         false},
        {"fila, two short sounds",
         2,
         Repeticao::Fila,
         {0.25},
         false,
         {"f1", "f0", "f1", "f0", "f1"},
         {0, 1, 0, 1, 0},
         false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ComFila c(caso.n, 0, caso.modo);
        std::vector<std::string> inicios;
        testing::internal::CaptureStderr();
        for (int volta = 0; volta < 5; ++volta) {
            tocar_e_terminar(c.b, caso.posicoes, caso.erro);
            c.b.passo();
            const auto enviados = c.b.enviados();
            if (enviados.empty())
                break;
            ASSERT_EQ(enviados.size(), 3u);
            const auto& carga = std::get<EngineCommand::Load>(enviados[0].value);
            inicios.push_back(carga.node_id.substr(8, 2)); // "/musica/fN.wav"
            if (volta < 4) {
                c.b.evento(carregada());
                c.b.evento({EngineEvent::Playing{true}});
                c.b.passo();
            }
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(inicios, caso.inicios);
        std::vector<Reproducao> esperadas;
        for (std::size_t i : caso.reproduzidas)
            esperadas.push_back({c.ids[i], 0, caso.puladas});
        EXPECT_EQ(c.b.reproducoes(), esperadas);
        if (caso.puladas) {
            EXPECT_FALSE(c.b.player().tocando);
            EXPECT_EQ(c.b.player().faixaId, c.ids[caso.reproduzidas.back()]);
        }
    }
}

// A track that plays breaks the run of failed starts: the queue goes round again.
TEST(Eventos, ATrackThatPlaysBeginsTheCountOfFailedStartsAgain) {
    ComFila c(3, 0, Repeticao::Fila);
    const std::vector<std::vector<double>> por_entrada{{}, {0.25, 0.5, 0.75}, {}};
    std::vector<std::size_t> entradas;
    for (int volta = 0; volta < 7; ++volta) {
        const std::size_t atual = c.b.fila().atual;
        entradas.push_back(atual);
        tocar_e_terminar(c.b, por_entrada[atual]);
        c.b.passo();
        if (c.b.enviados().empty())
            break;
        c.b.evento(carregada());
        c.b.passo();
    }
    EXPECT_EQ(entradas, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0}));
    EXPECT_EQ(c.b.reproducoes()[1], (Reproducao{c.ids[1], 0, false}));
}

// A track the user starts that the engine cannot load stops the player on it and tells the page
// why; leaving the track later records nothing for it.
TEST(Eventos, ADirectStartThatCannotLoadStopsThePlayerAndIsShown) {
    ComFila c(3);
    c.b.posicao(30.0);
    ASSERT_TRUE(tocar(*c.b.estado, c.ids[1], c.ids));
    EXPECT_EQ(c.b.enviados(), inicio("f1"));
    const std::string texto = EngineError::format("Invalid data found").display();
    c.b.evento({EngineEvent::Error{texto}});
    c.b.evento({EngineEvent::Tuning{0.0}});
    testing::internal::CaptureStderr();
    auto emitidos = c.b.passo();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: " + texto + "\n");
    EXPECT_EQ(c.b.erros, std::vector<std::string>{texto});
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_EQ(emitidos[0]["tocando"], false);
    EXPECT_EQ(emitidos[0]["faixaId"], c.ids[1]);
    EXPECT_EQ(emitidos[0]["faixa"]["titulo"], "f1");
    EXPECT_TRUE(c.b.enviados().empty()); // the queue does not move on by itself
    EXPECT_EQ(c.b.fila().atual, 1u);

    ASSERT_TRUE(proximo(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), inicio("f2"));
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 30, false}}));

    // A decoding error while f2 plays reaches the page the same way.
    c.b.evento(carregada());
    c.b.evento(em(3.0));
    c.b.passo();
    c.b.erros.clear();
    const std::string decodificacao = EngineError::decode("corrompido").display();
    c.b.evento({EngineEvent::Error{decodificacao}});
    testing::internal::CaptureStderr();
    c.b.passo();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.b.erros, std::vector<std::string>{decodificacao});

    // The error of a track already left behind is not the current track's.
    c.b.erros.clear();
    ASSERT_TRUE(c.b.estado->tocar_faixa(c.ids[0]));
    c.b.evento({EngineEvent::Error{decodificacao}});
    testing::internal::CaptureStderr();
    c.b.passo();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.b.erros.empty());
}

// A track reached by moving along the queue (its predecessor's end, proximo, anterior) that the
// engine cannot load is passed over as a failed start: its error is shown, nothing is recorded
// for it, and the next entry starts.
TEST(Eventos, AnAdvanceToATrackThatCannotLoadPassesItOver) {
    struct Caso {
        const char* nome;
        std::size_t atual;
        std::function<void(ComFila&)> avancar; // reaches f1
    };
    const std::vector<Caso> casos{
        {"the end of f0", 0,
         [](ComFila& c) {
             c.b.evento(em(100.0));
             c.b.evento(terminou());
             c.b.passo();
         }},
        {"proximo", 0, [](ComFila& c) { ASSERT_TRUE(proximo(*c.b.estado)); }},
        {"anterior", 2, [](ComFila& c) { ASSERT_TRUE(anterior(*c.b.estado)); }},
    };
    const std::string texto = EngineError::format("Invalid data found").display();
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ComFila c(3, caso.atual);
        caso.avancar(c);
        EXPECT_EQ(c.b.enviados(), inicio("f1"));
        const auto antes = c.b.reproducoes();
        c.b.evento({EngineEvent::Error{texto}});
        c.b.evento({EngineEvent::Tuning{0.0}});
        testing::internal::CaptureStderr();
        auto emitidos = c.b.passo();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.b.erros, std::vector<std::string>{texto});
        EXPECT_EQ(c.b.enviados(), inicio("f2"));
        EXPECT_EQ(c.b.fila().atual, 2u);
        ASSERT_EQ(emitidos.size(), 1u);
        EXPECT_EQ(emitidos[0]["faixaId"], c.ids[2]);
        EXPECT_EQ(c.b.reproducoes(), antes); // nothing for the track that could not load

        // f2 plays as usual and is recorded at its end.
        c.b.evento(carregada());
        c.b.evento(em(42.0));
        c.b.evento(terminou());
        c.b.passo();
        ASSERT_FALSE(c.b.reproducoes().empty());
        EXPECT_EQ(c.b.reproducoes().back(), (Reproducao{c.ids[2], 42, false}));
    }
}

// When no entry of the queue can be loaded, each is tried once in a row and playback stops.
TEST(Eventos, AQueueThatCannotLoadAtAllStopsAfterTryingEachEntry) {
    ComFila c(3, 0, Repeticao::Fila);
    ASSERT_TRUE(proximo(*c.b.estado));
    std::vector<EngineCommand> enviados = c.b.enviados();
    std::vector<std::string> inicios;
    testing::internal::CaptureStderr();
    for (int volta = 0; volta < 6 && !enviados.empty(); ++volta) {
        inicios.push_back(std::get<EngineCommand::Load>(enviados[0].value).node_id.substr(8, 2));
        c.b.evento({EngineEvent::Error{EngineError::vault("no nao encontrado").display()}});
        c.b.passo();
        enviados = c.b.enviados();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(inicios, (std::vector<std::string>{"f1", "f2", "f0"}));
    EXPECT_EQ(c.b.erros.size(), 3u);
    EXPECT_FALSE(c.b.player().tocando);
    EXPECT_EQ(c.b.player().faixaId, c.ids[0]);
    // Only f0, left at once for proximo; none of the starts that could not load.
    EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 0, true}}));
}

// The engine gives no length for some files (ADTS AAC, MP3 without an Xing header): the length
// the index holds stays, bounds a seek and the seconds of a play. A length the engine does give
// stands.
TEST(Eventos, ALoadWithoutALengthKeepsTheIndexLength) {
    Bancada b;
    const auto a = b.faixa("a", 20036);
    const auto z = b.faixa("z", 60000);
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    b.evento(carregada(std::nullopt));
    b.evento({EngineEvent::Playing{true}});
    auto emitidos = b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_EQ(emitidos[0]["duracao"], 20.036);
    b.enviados();
    ASSERT_TRUE(posicionar(*b.estado, 1e9));
    const EngineCommand ao_fim{EngineCommand::Seek{{20, 36'000'000}}};
    EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{ao_fim});
    EXPECT_EQ(b.player().posicao, 20.036);
    // The engine reports a little past what the index knew.
    b.evento(em(20.5));
    b.passo();
    ASSERT_TRUE(b.estado->tocar_faixa(z));
    EXPECT_EQ(b.reproducoes(), (std::vector<Reproducao>{{a, 20, false}}));
    b.evento(carregada(60.0));
    b.passo();

    // Played to its end: recorded within the length too.
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    b.evento(carregada(std::nullopt));
    b.evento(em(21.0));
    b.evento(terminou());
    b.passo();
    EXPECT_EQ(b.reproducoes().back(), (Reproducao{a, 20, false}));

    ASSERT_TRUE(b.estado->tocar_faixa(z));
    b.evento(carregada(59.5));
    b.passo();
    EXPECT_EQ(b.player().duracao, 59.5);
}

// A position the engine reported for the previous track, applied after a new start, would make
// the new track look as far in as the old one was.
TEST(Eventos, APositionOfAnEarlierLoadIsNeverApplied) {
    struct Caso {
        const char* nome;
        bool drenado_antes; // the pass drained the old position before the start, applied after
    };
    for (const Caso& caso :
         {Caso{"drained after the start", false}, Caso{"drained before the start", true}}) {
        SCOPED_TRACE(caso.nome);
        ComFila c(3);
        c.b.evento(em(21.0));
        c.b.passo();
        std::vector<EngineEvent> lote;
        c.b.evento(em(21.25)); // f0 still plays on while the user picks f1
        if (caso.drenado_antes)
            lote = colher_eventos(*c.b.estado);
        ASSERT_TRUE(tocar(*c.b.estado, c.ids[1], c.ids));
        if (caso.drenado_antes)
            aplicar_eventos(*c.b.estado, lote);
        else
            c.b.passo();
        EXPECT_EQ(c.b.player().posicao, 0.0);
        EXPECT_EQ(*c.b.estado->posicao_compartilhada.travar(), 0.0);
        c.b.enviados();

        // In f1's first second, anterior goes back to f0 instead of restarting f1.
        ASSERT_TRUE(anterior(*c.b.estado));
        EXPECT_EQ(c.b.enviados(), inicio("f0"));
        // f1 was left at once: skipped at 0 s, not a full play of 21 s.
        ASSERT_EQ(c.b.reproducoes().size(), 2u);
        EXPECT_EQ(c.b.reproducoes()[1], (Reproducao{c.ids[1], 0, true}));

        // The new load's own positions count again once it is answered.
        c.b.evento(carregada()); // f1's load, answered late
        c.b.evento(em(3.0));     // f1's, before the engine read f0's load: dropped
        c.b.evento(carregada());
        c.b.evento(em(0.25));
        c.b.passo();
        EXPECT_EQ(c.b.player().posicao, 0.25);
        EXPECT_EQ(*c.b.estado->posicao_compartilhada.travar(), 0.25);
    }
}

// The race above driven by threads: an engine stand-in that, whenever it reads a load, first
// reports the previous track at 21 s, and a user who plays A, seeks to 21 s, starts B and leaves
// it for C a moment later. B is never recorded as a full play.
TEST(Eventos, ATrackLeftInItsFirstSecondIsNeverAFullPlay) {
    Bancada b;
    const auto a = b.faixa("a");
    const auto bb = b.faixa("b");
    const auto cc = b.faixa("c");
    std::atomic<bool> fim{false};
    std::thread motor([&, rx = b.receptor_de_comandos()]() mutable {
        while (!fim) {
            auto c = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            if (!c || !c->is<EngineCommand::Load>())
                continue;
            b.evento(em(21.0));
            b.evento(carregada());
            b.evento({EngineEvent::Playing{true}});
        }
    });
    std::thread eventos([&] {
        while (!fim) {
            b.passo();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int volta = 0; volta < 150; ++volta) {
        ASSERT_TRUE(tocar(*b.estado, a, {a, bb, cc}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(posicionar(*b.estado, 21.0));
        ASSERT_TRUE(tocar(*b.estado, bb, {a, bb, cc}));
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (volta % 10)));
        ASSERT_TRUE(tocar(*b.estado, cc, {a, bb, cc}));
    }
    fim = true;
    motor.join();
    eventos.join();
    for (const Reproducao& r : b.reproducoes()) {
        if (r.faixa == bb) {
            EXPECT_TRUE(r.pulada && r.segundos < 2) << r;
        }
    }
}

// Once playback has stopped on its own (the queue's end, a failed start, a load failure), the
// engine holds no track: the play button starts the current one again from the beginning,
// keeping the queue. While a track is loaded it toggles, and without a current track it only
// sends the toggle, which the engine ignores.
TEST(Eventos, AlternarWithNothingLoadedStartsTheCurrentTrackAgain) {
    ComFila c(3, 2);
    ASSERT_TRUE(alternar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), std::vector<EngineCommand>{{EngineCommand::Toggle{}}});
    c.b.evento(em(150.0));
    c.b.evento(terminou());
    c.b.evento({EngineEvent::Playing{false}});
    c.b.passo();
    ASSERT_TRUE(c.b.enviados().empty()); // the end of the queue under "nenhuma"
    const Fila antes = c.b.fila();

    ASSERT_TRUE(alternar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), inicio("f2"));
    EXPECT_EQ(c.b.player().faixaId, c.ids[2]);
    EXPECT_EQ(c.b.player().posicao, 0.0);
    EXPECT_EQ(c.b.fila().ids, antes.ids);
    EXPECT_EQ(c.b.fila().sequencia, antes.sequencia);
    EXPECT_EQ(c.b.fila().atual, 2u);
    // Pressed again before the engine answers: the load is on its way, so it toggles.
    ASSERT_TRUE(alternar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), std::vector<EngineCommand>{{EngineCommand::Toggle{}}});
    c.b.evento(carregada());
    c.b.evento(em(70.0));
    c.b.evento(terminou());
    c.b.passo();
    EXPECT_EQ(c.b.reproducoes(),
              (std::vector<Reproducao>{{c.ids[2], 150, false}, {c.ids[2], 70, false}}));

    // A track the user started that could not load: tried again.
    ASSERT_TRUE(tocar(*c.b.estado, c.ids[0], c.ids));
    c.b.enviados();
    c.b.evento({EngineEvent::Error{EngineError::format("Invalid data").display()}});
    testing::internal::CaptureStderr();
    c.b.passo();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(alternar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), inicio("f0"));

    // No current track: the toggle alone.
    ASSERT_TRUE(parar(*c.b.estado));
    c.b.enviados();
    ASSERT_TRUE(alternar(*c.b.estado));
    EXPECT_EQ(c.b.enviados(), std::vector<EngineCommand>{{EngineCommand::Toggle{}}});
}

// The index reuses the id of a deleted row: a play is recorded only while the row under the
// current id is still the file that was started.
TEST(Eventos, APlayIsRecordedOnlyForTheFileThatWasStarted) {
    for (const bool ao_terminar : {true, false}) {
        SCOPED_TRACE(ao_terminar ? "at its end" : "left for another");
        Bancada b;
        const auto a = b.faixa("a");
        const auto z = b.faixa("z");
        ASSERT_TRUE(b.estado->tocar_faixa(z));
        b.evento(carregada());
        b.evento(em(90.0));
        b.passo();
        b.posicao(90.0);
        b.apagar(z);
        ASSERT_EQ(b.faixa("outra"), z); // another file under the same id
        if (ao_terminar) {
            b.evento(terminou());
            b.passo();
        } else {
            ASSERT_TRUE(b.estado->tocar_faixa(a));
        }
        EXPECT_TRUE(b.reproducoes().empty());
    }
}

// A source `pasta` with the tracks `nomes`, added straight to the bench's index; their ids.
std::pair<std::int64_t, std::vector<std::int64_t>>
fonte_com(Bancada& b, const std::string& pasta, const std::vector<std::string>& nomes) {
    auto banco = b.estado->banco.travar();
    const std::int64_t fonte = add_source(*banco, pasta, pasta.substr(1)).value_or(0);
    std::vector<std::int64_t> ids;
    for (const std::string& nome : nomes) {
        ScannedTrack t;
        t.source_id = fonte;
        t.node_id = pasta + "/" + nome + ".wav";
        t.rel_path = nome + ".wav";
        t.file_name = t.rel_path;
        t.ext = "wav";
        t.title = nome;
        t.duration_ms = 180000;
        ids.push_back(upsert_track(*banco, t, 1).value_or(0));
    }
    return {fonte, ids};
}

// Removing a source deletes its tracks, and the index hands their ids out again: they leave the
// queue, and the track playing from it stops there, with nothing recorded, also when the
// engine's end for it arrives later, after another folder took the ids.
TEST(Eventos, RemovingTheSourceOfThePlayingTrackStopsItAndItsIdsLeaveTheQueue) {
    Bancada b;
    const auto a = b.faixa("a");
    const auto z = b.faixa("z");
    const auto [fonte_b, de_b] = fonte_com(b, "/b", {"b1", "b2"});
    ASSERT_TRUE(tocar(*b.estado, de_b[1], {a, de_b[0], de_b[1], z}));
    b.evento(carregada());
    b.evento({EngineEvent::Playing{true}});
    b.evento(em(90.0));
    b.passo();
    b.enviados();

    ASSERT_TRUE(remover_fonte(*b.estado, fonte_b));
    EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{{EngineCommand::Stop{}}});
    EXPECT_EQ(b.fila().ids, (std::vector<std::int64_t>{a, z}));
    EXPECT_EQ(b.fila().sequencia, (std::vector<std::size_t>{0, 1}));
    const auto [fonte_c, de_c] = fonte_com(b, "/c", {"c1", "c2"});
    ASSERT_EQ(de_c, de_b); // the same ids, now other files
    b.evento(em(90.25));
    b.evento(terminou());
    b.evento({EngineEvent::Playing{false}});
    auto emitidos = b.passo();
    ASSERT_EQ(emitidos.size(), 1u);
    EXPECT_TRUE(emitidos[0]["faixaId"].is_null());
    EXPECT_TRUE(emitidos[0]["faixa"].is_null());
    EXPECT_EQ(emitidos[0]["tocando"], false);
    EXPECT_EQ(emitidos[0]["filaTotal"], 2);
    EXPECT_TRUE(b.enviados().empty());
    EXPECT_TRUE(b.reproducoes().empty());
    // Next goes on from the queue that is left, with the entry that followed the removed one.
    ASSERT_TRUE(proximo(*b.estado));
    EXPECT_EQ(b.enviados(), inicio("z"));

    // Removing another source only shortens the queue: the current track plays on.
    ASSERT_TRUE(tocar(*b.estado, a, {de_c[0], a, de_c[1]}));
    b.evento(carregada());
    b.passo();
    b.enviados();
    ASSERT_TRUE(remover_fonte(*b.estado, fonte_c));
    EXPECT_TRUE(b.enviados().empty());
    EXPECT_EQ(b.player().faixaId, a);
    EXPECT_EQ(b.fila().ids, std::vector<std::int64_t>{a});
    EXPECT_EQ(b.fila().atual, 0u);
}

// The end is applied, then the user acts before the pass starts the next entry: the user's
// command stands and the pass starts nothing.
TEST(Eventos, AnAdvanceNeverOverridesTheUser) {
    struct Caso {
        const char* nome;
        std::function<void(ComFila&)> usuario;
        std::vector<EngineCommand> enviados;
        std::optional<std::size_t> atual_faixa; // the entry current after it; none when stopped
        std::size_t atual;
    };
    const std::vector<Caso> casos{
        {"tocar", [](ComFila& c) { ASSERT_TRUE(tocar(*c.b.estado, c.ids[2], c.ids)); },
         inicio("f2"), 2, 2},
        {"parar",
         [](ComFila& c) { ASSERT_TRUE(parar(*c.b.estado)); },
         {{EngineCommand::Stop{}}},
         std::nullopt,
         0},
        {"proximo", [](ComFila& c) { ASSERT_TRUE(proximo(*c.b.estado)); }, inicio("f1"), 1, 1},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ComFila c(4);
        c.b.evento(em(100.0));
        c.b.evento(terminou());
        auto lote = colher_eventos(*c.b.estado);
        const LoteAplicado feito = aplicar_eventos(*c.b.estado, lote);
        ASSERT_TRUE(feito.fim);
        caso.usuario(c);
        avancar_apos_fim(*c.b.estado, *feito.fim);

        EXPECT_EQ(c.b.enviados(), caso.enviados);
        const auto atual = c.b.player().faixaId;
        if (caso.atual_faixa)
            EXPECT_EQ(atual, c.ids[*caso.atual_faixa]);
        else
            EXPECT_FALSE(atual);
        EXPECT_EQ(c.b.fila().atual, caso.atual);
        // Only the finished track is recorded: nothing started in between to be left.
        EXPECT_EQ(c.b.reproducoes(), (std::vector<Reproducao>{{c.ids[0], 100, false}}));
    }

    // Without the user in between, the pass advances as always.
    ComFila c(4);
    c.b.evento(em(100.0));
    c.b.evento(terminou());
    auto lote = colher_eventos(*c.b.estado);
    const LoteAplicado feito = aplicar_eventos(*c.b.estado, lote);
    ASSERT_TRUE(feito.fim);
    avancar_apos_fim(*c.b.estado, *feito.fim);
    EXPECT_EQ(c.b.enviados(), inicio("f1"));
}

// The commands and the event thread side by side, against an engine stand-in that answers every
// load at once and sometimes ends the track straight away: each start of a track is recorded at
// most once, whoever gets there first.
TEST(Eventos, CommandsAndTheEventThreadTogetherRecordEachStartAtMostOnce) {
    Bancada b;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(b.faixa("f" + std::to_string(i)));
    *b.estado->modo_repeticao.travar() = Repeticao::Fila;
    ASSERT_TRUE(b.estado->tocar_faixa(ids[0]));

    std::atomic<bool> fim{false};
    auto receptor = b.receptor_de_comandos();
    std::thread motor([&, rx = std::move(receptor)]() mutable {
        int n = 0;
        while (!fim) {
            auto c = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            if (!c || !c->is<EngineCommand::Load>())
                continue;
            b.evento(carregada());
            b.evento(em(21.0));
            if (++n % 2 == 0)
                b.evento(terminou());
        }
    });
    std::thread eventos([&] {
        while (!fim)
            b.passo();
    });
    for (int i = 0; i < 200; ++i) {
        const Resultado r = i % 3 == 0 ? proximo(*b.estado) : tocar(*b.estado, ids[i % 4], ids);
        EXPECT_TRUE(r.has_value());
    }
    fim = true;
    motor.join();
    eventos.join();
    b.passo();

    // Every start counted one load.
    const auto reproducoes = b.reproducoes();
    EXPECT_GT(reproducoes.size(), 0u);
    EXPECT_LE(reproducoes.size(),
              static_cast<std::size_t>(b.estado->reproducao.travar()->cargas_enviadas));
}

} // namespace
} // namespace vellamor
