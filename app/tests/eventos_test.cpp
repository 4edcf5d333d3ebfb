#include "bancada_player.h"
#include "comandos.h"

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
    EXPECT_TRUE(j["duracao"].is_null()); // a load without a duration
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

// The engine's side of one start that it loads and then ends after reporting `posicoes`.
void tocar_e_terminar(Bancada& b, const std::vector<double>& posicoes) {
    for (double p : posicoes)
        b.evento(em(p));
    b.evento(terminou());
    b.evento({EngineEvent::Playing{false}});
}

// A start that ends before half a second of audio is a failed start: recorded as skipped, never
// repeated by "faixa", and once every entry has failed in a row, playback stops.
TEST(Eventos, AStartThatEndsAtOnceIsAFailedStart) {
    struct Caso {
        const char* nome;
        std::size_t n;
        Repeticao modo;
        std::vector<double> posicoes;          // reported by every start before its end
        std::vector<std::string> inicios;      // the starts that follow the first, in order
        std::vector<std::size_t> reproduzidas; // the entries recorded, in order
        bool puladas;
    };
    const std::vector<Caso> casos{
        {"faixa, an empty file", 1, Repeticao::Faixa, {}, {}, {0}, true},
        {"faixa, a quarter of a second", 1, Repeticao::Faixa, {0.25}, {}, {0}, true},
        {"faixa moves on and stops after every entry",
         3,
         Repeticao::Faixa,
         {},
         {"f1", "f2"},
         {0, 1, 2},
         true},
        {"fila over two empty files", 2, Repeticao::Fila, {}, {"f1"}, {0, 1}, true},
        {"nenhuma", 2, Repeticao::Nenhuma, {0.25}, {"f1"}, {0, 1}, true},
        // Half a second is a real track that played to its end, repeated as always.
        {"faixa, half a second",
         1,
         Repeticao::Faixa,
         {0.25, 0.5},
         {"f0", "f0", "f0", "f0", "f0"},
         {0, 0, 0, 0, 0},
         false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        ComFila c(caso.n, 0, caso.modo);
        std::vector<std::string> inicios;
        for (int volta = 0; volta < 5; ++volta) {
            tocar_e_terminar(c.b, caso.posicoes);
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

// A load the engine cannot carry out stops the player on that track and tells the page why;
// leaving the track later records nothing for it.
TEST(Eventos, ALoadFailureStopsThePlayerAndIsShown) {
    ComFila c(3);
    c.b.posicao(30.0);
    ASSERT_TRUE(proximo(*c.b.estado));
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
