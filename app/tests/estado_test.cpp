/*
 * Checks the player state of `Estado` through `Bancada`, a bench that holds a small index and
 * collects the commands sent to the engine and the plays recorded. Most tests start tracks with
 * `tocar_faixa`, set a position by hand, and then compare the commands, the recorded plays and the
 * player's fields. `b.enviados()` hands over what was sent since the last call, so a test calls it
 * once to discard the setup before it checks the step of interest. The queue tests work on a bare
 * `Fila` without a bench, and the last test builds a real `Estado` around its own thread to check
 * destruction.
 */
#include "bancada_player.h"

#include "json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace vellamor {
namespace {

using teste::Bancada;
using teste::inicio;
using teste::Reproducao;

// Compares the whole text, so the order of the keys, the `.0` on whole floats and the defaults
// (volume 0.8, ten flat bands, null track) are all part of what is held fixed.
TEST(EstadoPlayer, TheInitialSnapshotIsWrittenWithItsKeysInOrder) {
    Bancada b;
    EXPECT_EQ(escrever_json(para_json(b.estado->montar_estado_player())),
              R"({"faixaId":null,"tocando":false,"posicao":0.0,"duracao":null,"cents":0.0,)"
              R"("velocidade":1.0,"volume":0.8,"eqLigado":false,"eqPreamp":0.0,)"
              R"("eqBandas":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"aleatorio":false,)"
              R"("repeticao":"nenhuma","filaTotal":0,"filaPosicao":0,"faixa":null})");
}

// JSON has no infinity or NaN, so each such value becomes null in its own place. The bad bands 2
// and 9 leave the array ten long, and the bands around them keep their index.
TEST(EstadoPlayer, NonFiniteNumbersAreNullAndTheOtherKeysStay) {
    EstadoPlayer e;
    e.faixaId = 7;
    e.duracao = std::numeric_limits<double>::infinity();
    e.posicao = std::nan("");
    e.volume = 0.3f;
    e.eqBandas[2] = std::numeric_limits<float>::quiet_NaN();
    e.eqBandas[9] = -std::numeric_limits<float>::infinity();
    e.eqBandas[0] = 2.5f;
    e.eqPreamp = -1.1f;
    EXPECT_EQ(escrever_json(para_json(e)),
              R"({"faixaId":7,"tocando":false,"posicao":null,"duracao":null,"cents":0.0,)"
              R"("velocidade":1.0,"volume":0.3,"eqLigado":false,"eqPreamp":-1.1,)"
              R"("eqBandas":[2.5,0.0,null,0.0,0.0,0.0,0.0,0.0,0.0,null],"aleatorio":false,)"
              R"("repeticao":"nenhuma","filaTotal":0,"filaPosicao":0,"faixa":null})");
}

TEST(Json, FloatsAreWrittenShortAndInvalidUtf8IsReplaced) {
    struct Caso {
        float valor;
        const char* texto;
    };
    for (const Caso& c :
         {Caso{0.8f, "0.8"}, Caso{1.0f, "1.0"}, Caso{-12.0f, "-12.0"}, Caso{0.1f, "0.1"},
          Caso{3.4028235e38f, "3.4028235e+38"}, Caso{1e-7f, "1e-07"}})
        EXPECT_EQ(escrever_json(numero_json(c.valor)), c.texto) << c.valor;
    // The literal is split because a hex escape takes every hex digit after it: `\xffb` would be
    // read as one escape. The lone byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(escrever_json(Json("a\xff"
                                 "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

// The id is looked up before anything else happens. Track `a` stands at 42 s, so a call that
// recorded the track being left before the lookup failed would show up here as a play.
TEST(TocarFaixa, AnIdNotInTheIndexChangesNothing) {
    Bancada b;
    const auto a = b.faixa("a");
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    b.enviados();
    b.posicao(42.0);
    auto r = b.estado->tocar_faixa(a + 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "faixa nao esta no indice");
    EXPECT_TRUE(b.enviados().empty());
    EXPECT_TRUE(b.reproducoes().empty());
    EXPECT_EQ(b.player().faixaId, a);
}

// A play below 20 s counts as skipped. The seconds are cut, not rounded, and held between 0 and
// the track's length: 19.9 gives 19 and skipped, 20.0 gives 20 and not skipped, -3.0 gives 0, and
// 300.5 of a 300 s track gives 300.
TEST(TocarFaixa, LeavingATrackRecordsItWithTheSkipRule) {
    struct Caso {
        double posicao;
        std::int64_t segundos;
        bool pulada;
        // In milliseconds, so 300 s unless a case says otherwise. Only the last case has no
        // length, and there the limit is the largest unsigned 32-bit value.
        std::optional<std::int64_t> duracao_ms = 300000;
    };
    for (const Caso& c :
         {Caso{19.9, 19, true}, Caso{20.0, 20, false}, Caso{-3.0, 0, true}, Caso{0.0, 0, true},
          Caso{250.7, 250, false},
          // Never more than the track holds; without a duration, as much as a record holds.
          Caso{300.5, 300, false}, Caso{1e12, 300, false},
          Caso{1e12, 4294967295, false, std::nullopt}}) {
        Bancada b;
        const auto a = b.faixa("a", c.duracao_ms);
        const auto z = b.faixa("z");
        ASSERT_TRUE(b.estado->tocar_faixa(a));
        b.posicao(c.posicao);
        ASSERT_TRUE(b.estado->tocar_faixa(z));
        // Starting `z` records `a`, the track being left. `z` itself has no entry yet, as it has
        // only begun.
        EXPECT_EQ(b.reproducoes(), (std::vector<Reproducao>{{a, c.segundos, c.pulada}}))
            << c.posicao;
    }
}

TEST(TocarFaixa, LoadsTheTrackAndResetsThePosition) {
    Bancada b;
    const auto a = b.faixa("a", 61500);
    const auto sem = b.faixa("sem", std::nullopt);
    b.posicao(30.0);
    // The snapshot's own position is set as well as the bench's, so that the start has to clear
    // both of them.
    b.estado->reproducao.travar()->player.posicao = 30.0;
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    EXPECT_EQ(b.enviados(), inicio("a"));
    auto p = b.player();
    EXPECT_EQ(p.faixaId, a);
    EXPECT_EQ(p.posicao, 0.0);
    // The index holds milliseconds and the player seconds: 61500 becomes 61.5.
    EXPECT_EQ(p.duracao, 61.5);
    EXPECT_FALSE(p.tocando); // the engine's Playing event sets it
    EXPECT_EQ(*b.estado->posicao_compartilhada.travar(), 0.0);

    // A track without a length has to clear the 61.5 left by the one before, or the player would
    // show the old length.
    ASSERT_TRUE(b.estado->tocar_faixa(sem));
    EXPECT_EQ(b.player().duracao, std::nullopt);
}

// The track being left and the one being started are the same, so the 12 s played are dropped
// without a record. The engine still gets the full set of start commands.
TEST(TocarFaixa, StartingTheCurrentTrackAgainRecordsNothingAndRestartsIt) {
    Bancada b;
    const auto a = b.faixa("a");
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    b.enviados();
    b.posicao(12.0);
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    EXPECT_TRUE(b.reproducoes().empty());
    EXPECT_EQ(b.enviados(), inicio("a"));
    EXPECT_EQ(*b.estado->posicao_compartilhada.travar(), 0.0);
}

// `player.cents` carries over between tracks. `simples` starts at the 100.0 already in force,
// `afinada` writes its own -31.77 there, and `simples` started again now gets -31.77 and not
// 100.0.
TEST(TocarFaixa, AtracksOwnTuningStaysInForceForTracksWithoutOne) {
    Bancada b;
    const auto afinada = b.faixa("afinada", 1000, -31.77);
    const auto simples = b.faixa("simples");
    b.estado->reproducao.travar()->player.cents = 100.0;

    ASSERT_TRUE(b.estado->tocar_faixa(simples));
    EXPECT_EQ(b.enviados(), inicio("simples", 100.0));
    ASSERT_TRUE(b.estado->tocar_faixa(afinada));
    EXPECT_EQ(b.enviados(), inicio("afinada", -31.77));
    ASSERT_TRUE(b.estado->tocar_faixa(simples));
    EXPECT_EQ(b.enviados(), inicio("simples", -31.77));
    EXPECT_EQ(b.player().cents, -31.77);
}

// With no engine, sending does nothing, but the current track, the tuning taken from `a` and the
// record of the 3 s played are kept up as usual. `tocando` stays false because no engine event
// arrives to set it.
TEST(TocarFaixa, WithoutAnEngineTheStateStillFollows) {
    Bancada b(false);
    const auto a = b.faixa("a", 5000, 50.0);
    const auto z = b.faixa("z");
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    b.posicao(3.0);
    ASSERT_TRUE(b.estado->tocar_faixa(z));
    b.estado->enviar({EngineCommand::Volume{0.1f}});
    auto p = b.player();
    EXPECT_EQ(p.faixaId, z);
    EXPECT_EQ(p.cents, 50.0);
    EXPECT_FALSE(p.tocando);
    EXPECT_EQ(b.reproducoes(), (std::vector<Reproducao>{{a, 3, true}}));
}

// The volume is held to 0 to 1 and stored straight in the shared cell. NaN needs a case of its
// own: it compares false with both bounds, so a plain clamp would let it through, and here it has
// to end as 0.
TEST(Enviar, AVolumeGoesClampedIntoTheCellAndNeverToTheEngine) {
    struct Caso {
        float dado;
        float guardado;
    };
    Bancada b;
    for (const Caso& c : {Caso{1.5f, 1.0f}, Caso{-0.2f, 0.0f}, Caso{0.25f, 0.25f},
                          Caso{std::numeric_limits<float>::infinity(), 1.0f},
                          Caso{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
        b.estado->enviar({EngineCommand::Volume{c.dado}});
        EXPECT_EQ(b.volume->load(), c.guardado) << c.dado;
    }
    EXPECT_TRUE(b.enviados().empty());
}

// A closed command channel is not an error for the caller: the command is lost, and `tocar_faixa`
// still succeeds and makes the track current.
TEST(Enviar, ACommandToAnEngineThatHasEndedIsDropped) {
    Bancada b;
    const auto a = b.faixa("a");
    b.fechar_motor();
    b.estado->enviar({EngineCommand::Stop{}});
    EXPECT_TRUE(b.estado->tocar_faixa(a));
    EXPECT_EQ(b.player().faixaId, a);
}

// `sequencia` holds indices into `ids` in play order, and `atual` is a position in `sequencia`,
// not in `ids`. In list order the current track is found at its first match, so the doubled 30
// gives position 2. When shuffled, it is swapped to the front: for 30, index 2, the order 1,3,0,2
// becomes 2,3,0,1. An id that is not in the list leaves the order alone and gives position 0.
TEST(Fila, ReordenarPutsTheCurrentTrackFirstOrKeepsTheListsOrder) {
    struct Caso {
        std::vector<std::int64_t> ids;
        bool aleatorio;
        std::int64_t atual;
        std::vector<std::size_t> sequencia;
        std::size_t posicao;
    };
    // With the seed 0x9e3779b9 the generator permutes 0,1,2,3 into 1,3,0,2.
    const std::vector<Caso> casos{
        {{10, 20, 30, 40}, false, 30, {0, 1, 2, 3}, 2},
        {{10, 20, 30, 40}, false, 99, {0, 1, 2, 3}, 0},
        {{10, 20, 30, 30}, false, 30, {0, 1, 2, 3}, 2},
        {{10, 20, 30, 40}, true, 30, {2, 3, 0, 1}, 0},
        {{10, 20, 30, 40}, true, 20, {1, 3, 0, 2}, 0},
        {{10, 20, 30, 40}, true, -1, {1, 3, 0, 2}, 0},
        {{10}, true, 10, {0}, 0},
        {{}, true, 10, {}, 0},
        {{}, false, -1, {}, 0},
    };
    for (const Caso& c : casos) {
        Fila f;
        f.ids = c.ids;
        f.aleatorio = c.aleatorio;
        // Stale values, so that each case shows both fields being rebuilt, including the empty
        // list, which must end with an empty order and position 0.
        f.sequencia = {7, 7, 7};
        f.atual = 5;
        f.reordenar_com_semente(c.atual, 0x9e3779b9);
        EXPECT_EQ(f.sequencia, c.sequencia) << c.ids.size() << " " << c.atual;
        EXPECT_EQ(f.atual, c.posicao) << c.ids.size() << " " << c.atual;
    }
}

// The seed differs between runs, so only what holds for any seed is checked. The id 230 is at
// index 23, which must come first.
TEST(Fila, AClockSeededShuffleIsAPermutationWithTheCurrentTrackFirst) {
    Fila f;
    for (std::int64_t i = 0; i < 50; ++i)
        f.ids.push_back(i * 10);
    f.aleatorio = true;
    f.reordenar(230);
    ASSERT_EQ(f.sequencia.size(), 50u);
    EXPECT_EQ(f.sequencia[0], 23u);
    EXPECT_EQ(f.atual, 0u);
    // Once sorted, the order must read 0 to 49, which proves that every index occurs exactly once.
    auto ordenada = f.sequencia;
    std::sort(ordenada.begin(), ordenada.end());
    for (std::size_t i = 0; i < 50; ++i)
        EXPECT_EQ(ordenada[i], i);
    // The lowest bit is set, so the seed is odd and cannot be zero.
    EXPECT_EQ(semente_do_relogio() & 1, 1u);
}

// Deleted tracks leave the queue; the rest keep their play order and the current entry stays
// current, or, when it goes itself, the entry before it does (the next is then the one after).
TEST(Fila, RetirarKeepsThePlayOrderOfWhatStays) {
    struct Caso {
        const char* nome;
        std::vector<std::int64_t> ids;
        std::vector<std::size_t> sequencia;
        std::size_t atual;
        std::vector<std::int64_t> fora;
        std::vector<std::int64_t> ids_depois;
        std::vector<std::size_t> sequencia_depois;
        std::size_t atual_depois;
    };
    // Removing from `ids` shifts the later indices, so `sequencia` has to be renumbered as well as
    // shortened. In "shuffled" the play order is 30, 10, 40, 20 with 10 current. Without 30 the
    // list is 10, 20, 40, the order becomes 0, 2, 1, and 10 moves from position 1 to 0. When the
    // first entry is current and goes, there is none before it and the position stays 0.
    const std::vector<Caso> casos{
        {"another entry", {10, 20, 30, 40}, {0, 1, 2, 3}, 2, {20}, {10, 30, 40}, {0, 1, 2}, 1},
        {"the current entry", {10, 20, 30, 40}, {0, 1, 2, 3}, 2, {30}, {10, 20, 40}, {0, 1, 2}, 1},
        {"the first entry, current", {10, 20, 30}, {0, 1, 2}, 0, {10}, {20, 30}, {0, 1}, 0},
        {"shuffled", {10, 20, 30, 40}, {2, 0, 3, 1}, 1, {30}, {10, 20, 40}, {0, 2, 1}, 0},
        {"shuffled, the current one",
         {10, 20, 30, 40},
         {2, 0, 3, 1},
         2,
         {40, 30},
         {10, 20},
         {0, 1},
         0},
        {"duplicates", {10, 20, 10, 30}, {0, 1, 2, 3}, 3, {10}, {20, 30}, {0, 1}, 1},
        {"everything", {10, 20}, {1, 0}, 1, {10, 20}, {}, {}, 0},
        {"nothing", {10, 20}, {1, 0}, 1, {99}, {10, 20}, {1, 0}, 1},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        Fila f;
        f.ids = c.ids;
        f.sequencia = c.sequencia;
        f.atual = c.atual;
        // The predicate is asked about ids, not positions, so both copies of 10 in "duplicates" go
        // and the position falls from 3 to 1.
        f.retirar([&](std::int64_t id) { return std::ranges::count(c.fora, id) > 0; });
        EXPECT_EQ(f.ids, c.ids_depois);
        EXPECT_EQ(f.sequencia, c.sequencia_depois);
        EXPECT_EQ(f.atual, c.atual_depois);
    }
}

// Position 0 leads to index 1, which is 20. Position 1 leads to index 5, past the end of `ids`,
// and position 2 is past the end of `sequencia`; both give no entry instead of a read out of
// range.
TEST(Fila, AnEntryIsOnlyReadWhenBothIndicesHold) {
    Fila f;
    f.ids = {10, 20};
    f.sequencia = {1, 5};
    EXPECT_EQ(f.entrada(0), 20);
    EXPECT_EQ(f.entrada(1), std::nullopt);
    EXPECT_EQ(f.entrada(2), std::nullopt);
}

TEST(MontarEstadoPlayer, FillsTheQueueTheModeAndTheTrackFromTheIndex) {
    Bancada b;
    const auto a = b.faixa("a", 61000);
    const auto z = b.faixa("z");
    {
        // The guard ends with this block, so the queue is unlocked again before
        // `montar_estado_player` reads it.
        auto f = b.estado->fila.travar();
        f->ids = {z, a, z};
        f->reordenar(a);
    }
    *b.estado->modo_repeticao.travar() = Repeticao::Faixa;
    ASSERT_TRUE(b.estado->tocar_faixa(a));
    auto j = para_json(b.estado->montar_estado_player());
    EXPECT_EQ(j["faixaId"], a);
    EXPECT_EQ(j["duracao"], 61.0);
    EXPECT_EQ(j["repeticao"], "faixa");
    EXPECT_EQ(j["filaTotal"], 3);
    EXPECT_EQ(j["filaPosicao"], 1);
    EXPECT_EQ(j["faixa"]["titulo"], "a");
    // The record carries its length as text, 61000 ms as "01:01", while the player's own `duracao`
    // is the number 61.0.
    EXPECT_EQ(j["faixa"]["duracao"], "01:01");

    // The current track deleted from the index: the id stays, the record goes.
    b.apagar(a);
    // The record is looked up anew for each snapshot, so a deletion shows at once although the
    // player still holds the id.
    j = para_json(b.estado->montar_estado_player());
    EXPECT_EQ(j["faixaId"], a);
    EXPECT_TRUE(j["faixa"].is_null());
}

TEST(Repeticao, WireNamesAndCycle) {
    EXPECT_EQ(nome_repeticao(Repeticao::Nenhuma), "nenhuma");
    EXPECT_EQ(nome_repeticao(Repeticao::Fila), "fila");
    EXPECT_EQ(nome_repeticao(Repeticao::Faixa), "faixa");
    EXPECT_EQ(proxima_repeticao(Repeticao::Nenhuma), Repeticao::Fila);
    EXPECT_EQ(proxima_repeticao(Repeticao::Fila), Repeticao::Faixa);
    EXPECT_EQ(proxima_repeticao(Repeticao::Faixa), Repeticao::Nenhuma);
}

TEST(PublicarRaizes, TheCompositeServesExactlyTheMapsRoots) {
    testsupport::TempDir um, dois;
    testsupport::write_file(um / "x.wav", "x");
    testsupport::write_file(dois / "y.wav", "y");
    Bancada b;
    // The roots and the paths below are both built from the canonical directory, so they agree
    // even where the temporary directory is reached through a symbolic link.
    auto raiz_um = std::make_shared<DesktopFs>(std::filesystem::canonical(um.path()));
    auto raiz_dois = std::make_shared<DesktopFs>(std::filesystem::canonical(dois.path()));
    const std::string x = (std::filesystem::canonical(um.path()) / "x.wav").string();
    const std::string y = (std::filesystem::canonical(dois.path()) / "y.wav").string();

    // Source 2 goes in before source 1, so the order checked below can only come from the map's
    // keys. Each lock is a temporary that ends with its statement, which leaves the map free for
    // `publicar_raizes`.
    b.estado->raizes.travar()->insert_or_assign(2, raiz_dois);
    b.estado->raizes.travar()->insert_or_assign(1, raiz_um);
    b.estado->publicar_raizes();
    auto lista = b.estado->cofre->snapshot_roots();
    ASSERT_EQ(lista.size(), 2u);
    EXPECT_EQ(lista[0], raiz_um); // by source id
    EXPECT_TRUE(b.estado->cofre->stat(x).has_value());
    EXPECT_TRUE(b.estado->cofre->stat(y).has_value());

    // Publishing replaces the composite's list instead of adding to it: a root erased from the map
    // must stop answering, while the other goes on.
    b.estado->raizes.travar()->erase(1);
    b.estado->publicar_raizes();
    EXPECT_FALSE(b.estado->cofre->stat(x).has_value());
    EXPECT_TRUE(b.estado->cofre->stat(y).has_value());
}

// Dropping the last reference to `Estado` must shut down the engine thread, wait for it and close
// the index, all before `reset` returns.
TEST(Teardown, ClosesTheIndexAndStopsTheEngineThread) {
    testsupport::TempDir dir;
    auto banco = open_index(dir / "index.db");
    ASSERT_TRUE(banco);
    auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
    auto [ev_tx, ev_rx] = make_channel<EngineEvent>();
    std::atomic<bool> parou{false};
    // A stand-in for the engine thread: it runs until it is told to shut down.
    std::thread motor([rx = std::move(cmd_rx), &parou]() mutable {
        // The loop also ends when `recv` yields nothing, so `parou` says that the thread finished,
        // not which of the two ways it took. `Play` is read and passed over.
        while (auto c = rx.recv())
            if (c->is<EngineCommand::Shutdown>())
                break;
        parou = true;
    });
    EngineHandle handle(std::move(cmd_tx), std::move(ev_rx), std::make_shared<VolumeCell>(),
                        std::move(motor), 2, 48000);
    auto estado = std::make_shared<Estado>(std::make_shared<CompositeFs>(), std::move(*banco),
                                           Raizes{}, std::move(handle));
    estado->enviar({EngineCommand::Play{}});
    estado.reset();
    // Read right after `reset` with no wait, so it holds reliably only if destruction joined the
    // thread. The thread also writes to this local by reference and must not outlive the test.
    EXPECT_TRUE(parou);
    // The index was closed: its WAL files are gone and it opens again.
    EXPECT_FALSE(std::filesystem::exists(dir / "index.db-wal"));
    EXPECT_TRUE(open_index(dir / "index.db").has_value());
}

} // namespace
} // namespace vellamor
