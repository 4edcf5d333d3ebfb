/*
 * Drives the command dispatcher from the outside: a test builds a Bancada, sends a command name
 * with JSON arguments through invocar or chamar, and compares the answer's text with the exact
 * expected one. The first tests cover which names are taken and how arguments are read or refused;
 * the later ones check what a command leaves behind in the player state, the queue, the shared
 * position and volume cells, the commands sent to the engine and the recorded plays. Reading the
 * sent commands with enviados() also empties the list, so tests call it after their setup to
 * discard what the setup sent. Recorded plays, in contrast, accumulate over a test.
 */
#include "bancada_player.h"
#include "comandos.h"
#include "json.h"

#include <gtest/gtest.h>

#include <limits>

namespace vellamor {
namespace {

using teste::Bancada;
using teste::carregar;
using teste::inicio;
using teste::Reproducao;

// What one call gave: whether the name was taken and the answer's text ("erro: " before an
// error text).
struct Resposta {
    bool reconhecido = false;
    int respostas = 0;
    std::string texto;
};

// The answer arrives through a callback that writes into the local r by reference, so these tests
// rely on the dispatcher answering before it returns. A later answer would write to an object that
// no longer exists.
Resposta invocar(Estado& estado, const std::string& nome, const Json& args, bool bytes = false) {
    Resposta r;
    Invocacao chamada{nome, args, bytes, [&r](Resultado resultado) {
                          // Counting, rather than setting a flag, lets a test tell a command that
                          // answered twice from one that answered once, and a declined name from
                          // an empty answer.
                          ++r.respostas;
                          r.texto =
                              resultado ? escrever_json(*resultado) : "erro: " + resultado.error();
                      }};
    r.reconhecido = despachar_comando(estado, chamada);
    return r;
}

// Takes the arguments as JSON text, so a test controls the exact spelling of a number: 1, 1.0 and
// 1e3 are read differently. Text that does not parse fails here, before the dispatcher sees it.
Resposta chamar(Estado& estado, const std::string& nome, std::string_view args = "{}") {
    return invocar(estado, nome, Json::parse(args));
}

// A declined name must return false and leave the callback uncalled; answering as well would give
// the caller both a refusal and a result for the same call.
TEST(Despachante, UnknownNamesAreDeclinedUnanswered) {
    Bancada b;
    // Near misses of real names: other case, a space before or after, a letter short, a letter too
    // many, and a name longer than the rest. Matching is therefore exact, with no trimming and no
    // prefix match.
    for (const char* nome :
         {"Tocar", "tocar ", " tocar", "", "toca", "tocarr", "TOCAR", "plugin:event|listen",
          "verificar_atualizacaoo", "um_nome_bem_mais_longo_que_todos"}) {
        const Resposta r = chamar(*b.estado, nome);
        EXPECT_FALSE(r.reconhecido) << nome;
        EXPECT_EQ(r.respostas, 0) << nome;
    }
}

// std::string(n, c) repeats a single char, while the accented letter used below takes two bytes in
// UTF-8, so a whole string has to be repeated instead.
std::string repetir(const std::string& s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

// The rows share one Bancada and run in order, so a row that succeeds changes the state for those
// after it. The `repeticao` row answers "fila" only because no earlier row has moved the repeat
// mode from its start; an extra successful call to it higher up would break that expectation.
TEST(Despachante, ArgumentsAreReadInOrderAndRefusedInTheReadersWords) {
    Bancada b;
    const auto a = b.faixa("a");
    // The bench hands out the id at run time, so rows that need an existing track splice its
    // digits into the JSON text.
    const std::string ida = std::to_string(a);
    struct Caso {
        std::string nome;
        std::string args;
        std::string resposta;
    };
    // Two kinds of number refusal are told apart. A fraction or exponent is an invalid type even
    // when whole, so 1e3 is refused as `1000.0`; an integer out of range is an invalid value.
    // 9223372036854775808 is 2^63, one past the i64 maximum, and is refused, while -2^63 just
    // fits, so it passes the reader and fails only at the index lookup. In the cut-off row, 199
    // accented letters and two newlines make 201 characters: the first 200 are quoted, the last of
    // them as an escaped newline, and "..." follows.
    const std::vector<Caso> casos{
        // Missing keys, and the order in which the arguments are read.
        {"posicionar", "{}",
         "erro: invalid args `segundos` for command `posicionar`: command posicionar missing "
         "required key segundos"},
        {"tocar", R"({"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: command tocar missing required key "
         "faixaId"},
        {"tocar", R"({"faixaId":"1"})",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: string \"1\", expected "
         "i64"},
        {"tocar", R"({"faixaId":1})",
         "erro: invalid args `fila` for command `tocar`: command tocar missing required key fila"},
        {"eq_banda", R"({"db":1})",
         "erro: invalid args `indice` for command `eq_banda`: command eq_banda missing required "
         "key indice"},
        {"remover_da_playlist", R"({"id":1})",
         "erro: invalid args `faixaId` for command `remover_da_playlist`: command "
         "remover_da_playlist missing required key faixaId"},
        // Lists: empty is fine, null and other types are not, every element is an integer.
        {"tocar", R"({"faixaId":1,"fila":null})",
         "erro: invalid args `fila` for command `tocar`: invalid type: null, expected a sequence"},
        {"tocar", R"({"faixaId":1,"fila":"1,2"})",
         "erro: invalid args `fila` for command `tocar`: invalid type: string \"1,2\", expected a "
         "sequence"},
        {"tocar", R"({"faixaId":1,"fila":{}})",
         "erro: invalid args `fila` for command `tocar`: invalid type: map, expected a sequence"},
        {"tocar", R"({"faixaId":1,"fila":[1,2.5]})",
         "erro: invalid args `fila` for command `tocar`: invalid type: floating point `2.5`, "
         "expected i64"},
        {"adicionar_a_playlist", R"({"id":1,"faixas":null})",
         "erro: invalid args `faixas` for command `adicionar_a_playlist`: invalid type: null, "
         "expected a sequence"},
        {"tocar", R"({"faixaId":)" + ida + R"(,"fila":[],"extra":true,"mais":[null]})", "null"},
        // Integers: no fractions or exponents, within range.
        {"tocar", R"({"faixaId":1.0,"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: floating point `1.0`, "
         "expected i64"},
        {"tocar", R"({"faixaId":1e3,"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: floating point "
         "`1000.0`, expected i64"},
        {"tocar", R"({"faixaId":-0.0,"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: floating point `-0.0`, "
         "expected i64"},
        {"tocar", R"({"faixaId":1e20,"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: floating point "
         "`100000000000000000000.0`, expected i64"},
        {"tocar", R"({"faixaId":9223372036854775808,"fila":[]})",
         "erro: invalid args `faixaId` for command `tocar`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"tocar", R"({"faixaId":-9223372036854775808,"fila":[]})",
         "erro: faixa nao esta no indice"},
        {"recentes", R"({"limite":-1})",
         "erro: invalid args `limite` for command `recentes`: invalid value: integer `-1`, "
         "expected u32"},
        {"artistas", R"({"limite":4294967296})",
         "erro: invalid args `limite` for command `artistas`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"eq_banda", R"({"indice":-1,"db":0})",
         "erro: invalid args `indice` for command `eq_banda`: invalid value: integer `-1`, "
         "expected u64"},
        {"eq_banda", R"({"indice":0.5,"db":0})",
         "erro: invalid args `indice` for command `eq_banda`: invalid type: floating point "
         "`0.5`, expected u64"},
        {"eq_banda", R"({"indice":18446744073709551615,"db":0})", "null"},
        {"eq_banda", R"({"indice":2,"db":"alto"})",
         "erro: invalid args `db` for command `eq_banda`: invalid type: string \"alto\", "
         "expected f32"},
        // Numbers take integers; bools and strings are strict.
        {"volume", R"({"valor":1})", "null"},
        {"velocidade", R"({"valor":2})", "null"},
        {"volume", R"({"valor":null})",
         "erro: invalid args `valor` for command `volume`: invalid type: null, expected f32"},
        {"afinar", R"({"cents":true})",
         "erro: invalid args `cents` for command `afinar`: invalid type: boolean `true`, "
         "expected f64"},
        {"eq_ligado", R"({"ligado":1})",
         "erro: invalid args `ligado` for command `eq_ligado`: invalid type: integer `1`, "
         "expected a boolean"},
        {"aleatorio", R"({"ligado":"a\"b\\c\n\t\u0001"})",
         "erro: invalid args `ligado` for command `aleatorio`: invalid type: string "
         "\"a\\\"b\\\\c\\n\\t\\u{1}\", expected a boolean"},
        {"definir_repeticao", R"({"modo":["fila"]})",
         "erro: invalid args `modo` for command `definir_repeticao`: invalid type: sequence, "
         "expected a string"},
        {"criar_playlist", R"({"nome":5})",
         "erro: invalid args `nome` for command `criar_playlist`: invalid type: integer `5`, "
         "expected a string"},
        // The one optional argument.
        {"afinar_faixa", R"({"faixaId":)" + ida + "}", "null"},
        {"afinar_faixa", R"({"faixaId":)" + ida + R"(,"cents":null})", "null"},
        {"afinar_faixa", R"({"faixaId":)" + ida + R"(,"cents":"x"})",
         "erro: invalid args `cents` for command `afinar_faixa`: invalid type: string \"x\", "
         "expected f64"},
        {"afinar_faixa", R"({"cents":1})",
         "erro: invalid args `faixaId` for command `afinar_faixa`: command afinar_faixa missing "
         "required key faixaId"},
        // Commands without arguments ignore the object entirely.
        {"repeticao", R"({"modo":"faixa"})", "\"fila\""},
        {"alternar", "[1,2]", "null"},
        // Arguments that are not an object hold no keys.
        {"posicionar", "[1]",
         "erro: invalid args `segundos` for command `posicionar`: command posicionar missing "
         "required key segundos"},
        {"posicionar", "null",
         "erro: invalid args `segundos` for command `posicionar`: command posicionar missing "
         "required key segundos"},
        {"verificar_atualizacao", "{}", "erro: atualizacoes indisponiveis"},
        // A refusal quotes at most the first 200 characters of the caller's text, then "...".
        {"tocar", R"({"faixaId":")" + std::string(1 << 20, 'x') + "\"}",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: string \"" +
             std::string(200, 'x') + "\"..., expected i64"},
        {"tocar", R"({"faixaId":")" + std::string(200, 'x') + "\"}",
         "erro: invalid args `faixaId` for command `tocar`: invalid type: string \"" +
             std::string(200, 'x') + "\", expected i64"},
        // Characters, not bytes; an escaped character is still one.
        {"eq_ligado", R"({"ligado":")" + repetir("\u00e9", 199) + R"(\n\n"})",
         "erro: invalid args `ligado` for command `eq_ligado`: invalid type: string \"" +
             repetir("\u00e9", 199) + "\\n\"..., expected a boolean"},
        {"consultar",
         R"({"consulta":{"fichas":[],"ordem":")" + std::string(100000, 'z') +
             R"(","decrescente":false,"limite":1,"deslocamento":0}})",
         "erro: invalid args `consulta` for command `consultar`: unknown variant `" +
             std::string(200, 'z') +
             "`..., expected one of `caminho`, `titulo`, `artista`, `album`, `duracao`, "
             "`nota`"},
    };
    for (const Caso& c : casos) {
        // The trace keeps only the first 80 characters of the arguments, because one row carries a
        // string of 1 << 20 characters that would flood a failure report.
        SCOPED_TRACE(c.nome + " " + c.args.substr(0, 80));
        const Resposta r = chamar(*b.estado, c.nome, c.args);
        EXPECT_TRUE(r.reconhecido);
        EXPECT_EQ(r.respostas, 1);
        // A size limit separate from the exact text: however large the argument, the refusal stays
        // short.
        EXPECT_LE(r.texto.size(), 1000u);
        EXPECT_EQ(r.texto, c.resposta);
    }
}

// With the bytes flag set, the failure comes from asking for a key, not from the call itself. So
// `posicionar` is refused with its own wording, different from the missing key one, while
// `eq_plano`, which reads nothing, still runs.
TEST(Despachante, ABytesPayloadCarriesNoArguments) {
    Bancada b;
    Resposta r = invocar(*b.estado, "posicionar", Json::object(), true);
    EXPECT_EQ(r.texto, "erro: invalid args `segundos` for command `posicionar`: command "
                       "posicionar expected a value for key segundos but the IPC call used a "
                       "bytes payload");
    r = invocar(*b.estado, "eq_plano", Json::object(), true);
    EXPECT_EQ(r.texto, "null");
}

// Arguments must be read before anything is written. The player's volume and the separate volume
// cell both keep their starting 0.8, and the engine receives nothing.
TEST(Despachante, ARefusedCallChangesNothing) {
    Bancada b;
    chamar(*b.estado, "volume", R"({"valor":"0.1"})");
    chamar(*b.estado, "eq_banda", R"({"indice":1,"db":null})");
    EXPECT_TRUE(b.enviados().empty());
    EXPECT_EQ(b.player().volume, 0.8f);
    EXPECT_EQ(b.volume->load(), 0.8f);
}

// ---- Playback commands ----------------------------------------------------------------------

TEST(Comandos, SettingsAreClampedIntoTheStateAndSentAsTheTableSays) {
    // State and engine do not always get the same number. Speed and tuning are sent already
    // clamped: 10 becomes 4.0 in both places. Equalizer gains are clamped to -12..12 in the state
    // but sent as given: 20 is stored as 12 and sent as 20. Band 10 is past the ten stored bands,
    // so the state stays untouched, yet the command still goes out.
    struct Caso {
        std::string nome;
        std::string args;
        // The generic lambdas in the table each look at the one player field their row is about,
        // and `alternar`, which has no field to check here, accepts any state.
        std::function<bool(const EstadoPlayer&)> escrito;
        std::vector<EngineCommand> enviado;
        // Volume reaches playback through this shared cell, not through an engine command, so only
        // the volume rows expect something other than the initial 0.8 and their command list is
        // empty.
        float celula = 0.8f;
    };
    // -1e300 fits a double but not a float, so narrowing it gives minus infinity. That is what the
    // engine command carries, while the state still clamps to -12.
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Caso> casos{
        {"volume", R"({"valor":1.5})", [](auto& p) { return p.volume == 1.0f; }, {}, 1.0f},
        {"volume", R"({"valor":-1})", [](auto& p) { return p.volume == 0.0f; }, {}, 0.0f},
        {"volume", R"({"valor":0.25})", [](auto& p) { return p.volume == 0.25f; }, {}, 0.25f},
        {"volume", R"({"valor":1e300})", [](auto& p) { return p.volume == 1.0f; }, {}, 1.0f},
        {"velocidade",
         R"({"valor":10})",
         [](auto& p) { return p.velocidade == 4.0; },
         {{EngineCommand::Speed{4.0}}}},
        {"velocidade",
         R"({"valor":0.1})",
         [](auto& p) { return p.velocidade == 0.25; },
         {{EngineCommand::Speed{0.25}}}},
        {"velocidade",
         R"({"valor":1.25})",
         [](auto& p) { return p.velocidade == 1.25; },
         {{EngineCommand::Speed{1.25}}}},
        {"afinar",
         R"({"cents":5000})",
         [](auto& p) { return p.cents == 1200.0; },
         {{EngineCommand::Tuning{1200.0}}}},
        {"afinar",
         R"({"cents":-5000})",
         [](auto& p) { return p.cents == -1200.0; },
         {{EngineCommand::Tuning{-1200.0}}}},
        {"afinar",
         R"({"cents":-31.77})",
         [](auto& p) { return p.cents == -31.77; },
         {{EngineCommand::Tuning{-31.77}}}},
        {"eq_banda",
         R"({"indice":3,"db":20})",
         [](auto& p) { return p.eqBandas[3] == 12.0f; },
         {{EngineCommand::EqBand{3, 20.0f}}}},
        {"eq_banda",
         R"({"indice":9,"db":-13})",
         [](auto& p) { return p.eqBandas[9] == -12.0f; },
         {{EngineCommand::EqBand{9, -13.0f}}}},
        {"eq_banda",
         R"({"indice":10,"db":5})",
         [](auto& p) { return p.eqBandas == std::array<float, 10>{}; },
         {{EngineCommand::EqBand{10, 5.0f}}}},
        {"eq_banda",
         R"({"indice":0,"db":-1e300})",
         [](auto& p) { return p.eqBandas[0] == -12.0f; },
         {{EngineCommand::EqBand{0, -inf}}}},
        {"eq_preamp",
         R"({"db":20})",
         [](auto& p) { return p.eqPreamp == 12.0f; },
         {{EngineCommand::EqPreamp{20.0f}}}},
        {"eq_preamp",
         R"({"db":-30})",
         [](auto& p) { return p.eqPreamp == -12.0f; },
         {{EngineCommand::EqPreamp{-30.0f}}}},
        {"eq_ligado",
         R"({"ligado":true})",
         [](auto& p) { return p.eqLigado; },
         {{EngineCommand::EqEnabled{true}}}},
        {"alternar", "{}", [](auto&) { return true; }, {{EngineCommand::Toggle{}}}},
    };
    for (const Caso& c : casos) {
        // A fresh bench for each row, so that the untouched volume cell and the zeroed bands can
        // be compared with their starting values.
        Bancada b;
        const Resposta r = chamar(*b.estado, c.nome, c.args);
        EXPECT_EQ(r.texto, "null") << c.nome << " " << c.args;
        EXPECT_TRUE(c.escrito(b.player())) << c.nome << " " << c.args;
        EXPECT_EQ(b.enviados(), c.enviado) << c.nome << " " << c.args;
        EXPECT_EQ(b.volume->load(), c.celula) << c.nome << " " << c.args;
    }
}

TEST(Comandos, EqPlanoZeroesTheBandsAndThePreamp) {
    Bancada b;
    chamar(*b.estado, "eq_banda", R"({"indice":4,"db":6})");
    chamar(*b.estado, "eq_preamp", R"({"db":-3})");
    // Discards the two setup commands; the check below then proves that flattening sends a single
    // EqFlat instead of one command per band.
    b.enviados();
    EXPECT_EQ(chamar(*b.estado, "eq_plano").texto, "null");
    EXPECT_EQ(b.player().eqBandas, (std::array<float, 10>{}));
    EXPECT_EQ(b.player().eqPreamp, 0.0f);
    EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{{EngineCommand::EqFlat{}}});
}

// A queue of tracks "f0".."f<n-1>" playing entry `atual` at `posicao` seconds.
struct ComFila {
    // The queue is started through the real `tocar` command, so it looks as it would in use, and
    // `atual` must be below n. The repeat mode and the position are then written directly, and the
    // start commands are discarded last so a test sees only what its own call sends. Failures in
    // here do not stop the test, as gtest's fatal assertions cannot be used in a constructor.
    ComFila(std::size_t n, std::size_t atual, double posicao = 0.0,
            Repeticao modo = Repeticao::Nenhuma) {
        for (std::size_t i = 0; i < n; ++i)
            ids.push_back(b.faixa("f" + std::to_string(i)));
        Json fila = ids;
        EXPECT_EQ(invocar(*b.estado, "tocar", Json{{"faixaId", ids[atual]}, {"fila", fila}}).texto,
                  "null");
        *b.estado->modo_repeticao.travar() = modo;
        b.posicao(posicao);
        b.enviados();
    }
    Bancada b;
    std::vector<std::int64_t> ids;
};

// The limit is strict: at exactly 4.0 seconds it still goes back, at 4.1 it seeks to zero. The two
// outcomes differ for the engine, since going back sends the full start of a track and a restart
// sends only a Seek. On entry 0 there is nothing before it, so an early press starts that same
// entry again.
TEST(Comandos, AnteriorRestartsAfterFourSecondsAndGoesBackOtherwise) {
    struct Caso {
        std::size_t atual;
        double posicao;
        std::vector<EngineCommand> enviado;
        std::size_t atual_depois;
    };
    const std::vector<Caso> casos{
        {1, 3.9, inicio("f0"), 0},
        {1, 4.0, inicio("f0"), 0},
        {1, 4.1, {{EngineCommand::Seek{{0, 0}}}}, 1},
        {0, 3.0, inicio("f0"), 0}, // the first entry starts again
        {0, 60.0, {{EngineCommand::Seek{{0, 0}}}}, 0},
    };
    for (const Caso& c : casos) {
        ComFila q(3, c.atual, c.posicao);
        EXPECT_EQ(chamar(*q.b.estado, "anterior").texto, "null");
        EXPECT_EQ(q.b.enviados(), c.enviado) << c.atual << " at " << c.posicao;
        EXPECT_EQ(q.b.fila().atual, c.atual_depois) << c.atual << " at " << c.posicao;
        // The shared position returns to zero on both paths, without waiting for the engine to
        // report it.
        EXPECT_EQ(*q.b.estado->posicao_compartilhada.travar(), 0.0);
        // Going back within the first seconds of the first entry records nothing.
        if (c.atual == 0) {
            EXPECT_TRUE(q.b.reproducoes().empty());
        }
    }
    // A restart leaves the player's own position to the engine's answer.
    ComFila q(2, 1, 9.0);
    q.b.estado->reproducao.travar()->player.posicao = 9.0;
    chamar(*q.b.estado, "anterior");
    EXPECT_EQ(q.b.player().posicao, 9.0);

    // With an empty queue the command answers null like a success and sends nothing.
    Bancada vazia;
    EXPECT_EQ(chamar(*vazia.estado, "anterior").texto, "null");
    EXPECT_TRUE(vazia.enviados().empty());
}

// Repeating one track does not hold back an explicit skip: Faixa moves on like the other modes and
// wraps from the last entry to the first, as Fila does. Only Nenhuma stops at the end.
TEST(Comandos, ProximoFollowsTheRepeatModeAtEveryPosition) {
    for (Repeticao modo : {Repeticao::Nenhuma, Repeticao::Fila, Repeticao::Faixa}) {
        for (std::size_t atual = 0; atual < 3; ++atual) {
            SCOPED_TRACE(std::string(nome_repeticao(modo)) + " at " + std::to_string(atual));
            ComFila q(3, atual, 30.0, modo);
            EXPECT_EQ(chamar(*q.b.estado, "proximo").texto, "null");
            if (atual < 2) {
                EXPECT_EQ(q.b.enviados(), inicio("f" + std::to_string(atual + 1)));
                EXPECT_EQ(q.b.fila().atual, atual + 1);
            } else if (modo == Repeticao::Nenhuma) {
                // At the end without repeat the call does nothing at all: the current track goes
                // on, so its play is not recorded yet.
                EXPECT_TRUE(q.b.enviados().empty());
                EXPECT_EQ(q.b.fila().atual, 2u);
                EXPECT_TRUE(q.b.reproducoes().empty());
            } else {
                EXPECT_EQ(q.b.enviados(), inicio("f0"));
                EXPECT_EQ(q.b.fila().atual, 0u);
            }
            if (atual < 2 || modo != Repeticao::Nenhuma) {
                // Leaving a track is what records its play, with the 30 seconds set as the
                // position above.
                EXPECT_EQ(q.b.reproducoes(), (std::vector<Reproducao>{{q.ids[atual], 30, false}}));
            }
        }
    }
    Bancada vazia;
    EXPECT_EQ(chamar(*vazia.estado, "proximo").texto, "null");
    EXPECT_TRUE(vazia.enviados().empty());
}

// The move in the queue is not undone when the track cannot be started: the position stays on the
// missing entry 1.
TEST(Comandos, ProximoToATrackGoneFromTheIndexAnswersItsError) {
    ComFila q(3, 0);
    q.b.apagar(q.ids[1]);
    EXPECT_EQ(chamar(*q.b.estado, "proximo").texto, "erro: faixa nao esta no indice");
    EXPECT_EQ(q.b.fila().atual, 1u);
}

// An empty `fila` does not mean an empty queue; the track itself becomes its only entry.
TEST(Comandos, TocarBuildsTheQueue) {
    Bancada b;
    const auto a = b.faixa("a");
    const auto z = b.faixa("z");
    EXPECT_EQ(invocar(*b.estado, "tocar", Json{{"faixaId", a}, {"fila", Json::array()}}).texto,
              "null");
    auto j = Json::parse(chamar(*b.estado, "estado_player").texto);
    EXPECT_EQ(j["filaTotal"], 1);
    EXPECT_EQ(j["filaPosicao"], 0);
    EXPECT_EQ(j["faixaId"], a);
    EXPECT_EQ(b.enviados(), inicio("a"));

    EXPECT_EQ(invocar(*b.estado, "tocar", Json{{"faixaId", z}, {"fila", {a, z, a}}}).texto, "null");
    EXPECT_EQ(b.fila().ids, (std::vector<std::int64_t>{a, z, a}));
    // The position is that of the requested id within the list: z stands at index 1 of {a, z, a}.
    // The repeated a is kept as two entries.
    EXPECT_EQ(b.fila().atual, 1u);

    // An id the index does not hold: the error, and the queue stays as given.
    EXPECT_EQ(invocar(*b.estado, "tocar", Json{{"faixaId", 777}, {"fila", {5, 777, 6}}}).texto,
              "erro: faixa nao esta no indice");
    EXPECT_EQ(b.fila().ids, (std::vector<std::int64_t>{5, 777, 6}));
    EXPECT_EQ(b.fila().atual, 1u);
    // The player keeps the last track that did start, so after a failed start the queue points at
    // 777 while the player still shows z.
    EXPECT_EQ(b.player().faixaId, z);
}

// `sequencia` holds indices into `ids`, and `atual` is a position in `sequencia`, not in `ids`.
// Shuffling reorders only the indices.
TEST(Comandos, AleatorioShufflesAroundTheCurrentTrack) {
    Bancada b;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(b.faixa("f" + std::to_string(i)));
    // Filling the ids directly, without `tocar`, gives a queue with no current track.
    b.estado->fila.travar()->ids = ids;
    // No current track: the whole queue is shuffled and `atual` is 0.
    EXPECT_EQ(chamar(*b.estado, "aleatorio", R"({"ligado":true})").texto, "true");
    EXPECT_EQ(b.fila().atual, 0u);
    EXPECT_EQ(b.fila().sequencia.size(), 20u);

    invocar(*b.estado, "tocar", Json{{"faixaId", ids[7]}, {"fila", ids}});
    // With shuffle on, the chosen track is put first so that the others all come after it: index 7
    // moves to position 0.
    EXPECT_EQ(b.fila().sequencia[0], 7u);
    EXPECT_EQ(b.fila().atual, 0u);
    EXPECT_EQ(chamar(*b.estado, "aleatorio", R"({"ligado":false})").texto, "false");
    // Turning shuffle off restores the given order and moves `atual` along with the playing track,
    // from 0 back to 7, so playback is not disturbed.
    EXPECT_EQ(b.fila().atual, 7u);
    EXPECT_EQ(b.fila().sequencia[7], 7u);
    EXPECT_EQ(b.fila().sequencia[0], 0u);
    EXPECT_EQ(b.enviados().size(), 3u); // only the start of the track
}

TEST(Comandos, RepeatModes) {
    Bancada b;
    // From the initial "nenhuma", three calls go once around the cycle and end where they began,
    // which the cases below start from.
    EXPECT_EQ(chamar(*b.estado, "repeticao").texto, "\"fila\"");
    EXPECT_EQ(chamar(*b.estado, "repeticao").texto, "\"faixa\"");
    EXPECT_EQ(chamar(*b.estado, "repeticao").texto, "\"nenhuma\"");
    struct Caso {
        const char* modo;
        const char* resposta;
    };
    // Names are matched exactly, and an unknown one selects "nenhuma" instead of being refused.
    // "Fila" comes right after "fila" so that the fallback has to change a mode that was set, not
    // merely leave the default.
    for (const Caso& c :
         {Caso{"faixa", "\"faixa\""}, Caso{"fila", "\"fila\""}, Caso{"Fila", "\"nenhuma\""},
          Caso{"faixa ", "\"nenhuma\""}, Caso{"", "\"nenhuma\""}, Caso{"nenhuma", "\"nenhuma\""}}) {
        EXPECT_EQ(invocar(*b.estado, "definir_repeticao", Json{{"modo", c.modo}}).texto, c.resposta)
            << c.modo;
        EXPECT_EQ(std::string("\"") +
                      std::string(nome_repeticao(*b.estado->modo_repeticao.travar())) + "\"",
                  c.resposta);
    }
    EXPECT_TRUE(b.enviados().empty());
}

// No track is playing here, so there is no upper limit from a duration and only the conversion is
// tested. The engine gets whole seconds plus nanoseconds rounded to the nearest, while the state
// keeps the double unrounded.
TEST(Comandos, PosicionarSeeksToANonNegativeTime) {
    struct Caso {
        double segundos;
        EngineTime tempo;
        double escrito;
    };
    // For 1.9999999999 the fraction is 999999999.9 ns, which rounds to a full second and must
    // carry, giving {2, 0} and not an invalid nanosecond count. For 7.0000000004 the fraction is
    // 0.4 ns and rounds to zero. 1e20 exceeds the largest 64-bit second count, so the time
    // saturates.
    const std::vector<Caso> casos{
        {-5.0, {0, 0}, 0.0},
        {0.0, {0, 0}, 0.0},
        {1.5, {1, 500'000'000}, 1.5},
        {61.25, {61, 250'000'000}, 61.25},
        {1.9999999999, {2, 0}, 1.9999999999}, // the rounded fraction carries
        {7.0000000004, {7, 0}, 7.0000000004},
        {3.1234567891, {3, 123'456'789}, 3.1234567891},
        {1e20, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}, 1e20},
    };
    for (const Caso& c : casos) {
        Bancada b;
        EXPECT_EQ(invocar(*b.estado, "posicionar", Json{{"segundos", c.segundos}}).texto, "null");
        EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{{EngineCommand::Seek{c.tempo}}})
            << c.segundos;
        EXPECT_EQ(b.player().posicao, c.escrito);
        EXPECT_EQ(*b.estado->posicao_compartilhada.travar(), c.escrito);
    }
}

// A seek can never carry the position, nor the seconds recorded for the play, past the track.
TEST(Comandos, PosicionarBeyondTheEndStaysWithinTheTrack) {
    Bancada b;
    // Durations are given in milliseconds: 180000 is the 180 seconds the clamped seek lands on
    // below.
    const auto a = b.faixa("a", 180000);
    const auto z = b.faixa("z", 60000);
    auto tocar = [&](std::int64_t id) {
        EXPECT_EQ(invocar(*b.estado, "tocar", Json{{"faixaId", id}, {"fila", Json::array()}}).texto,
                  "null");
        b.enviados();
    };
    // Events are only queued by evento; passo makes the player process them, so the loaded
    // duration does not count until that step has run.
    auto ate_carregar = [&](double duracao) {
        b.evento(teste::carregada(duracao));
        b.passo();
    };
    auto posicionar = [&](double s) {
        EXPECT_EQ(invocar(*b.estado, "posicionar", Json{{"segundos", s}}).texto, "null");
    };

    // Before the engine answers, the index's duration bounds the seek.
    tocar(a);
    posicionar(1e15);
    const EngineCommand fim_de_a{EngineCommand::Seek{{180, 0}}};
    EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{fim_de_a});
    EXPECT_EQ(b.player().posicao, 180.0);
    EXPECT_EQ(*b.estado->posicao_compartilhada.travar(), 180.0);
    b.evento(teste::carregada(180.0));
    b.evento(teste::em(180.0));
    b.passo();
    // Starting z ends the play of a, which is when its seconds are recorded: 180, not the 1e15
    // that was asked for.
    tocar(z);
    EXPECT_EQ(b.reproducoes(), (std::vector<Reproducao>{{a, 180, false}}));

    // Once loaded, the engine's own duration does.
    ate_carregar(42.5);
    b.evento(teste::em(10.0));
    b.passo();
    // The index gives z 60 seconds but the engine reported 42.5, so 50 is cut to 42.5. Using the
    // index here would let the seek run past the real end.
    posicionar(50.0);
    const EngineCommand fim_de_z{EngineCommand::Seek{{42, 500'000'000}}};
    EXPECT_EQ(b.enviados(), std::vector<EngineCommand>{fim_de_z});
    EXPECT_EQ(b.player().posicao, 42.5);

    // A seek the engine refuses leaves the position where the engine last reported it.
    b.evento({EngineEvent::Error{
        EngineError::decode("posicao alem do fim da faixa (42.5 s)").display()}});
    // Keeps whatever this step writes to stderr out of the test output; the text itself is not
    // checked.
    testing::internal::CaptureStderr();
    b.passo();
    testing::internal::GetCapturedStderr();
    // The seek had already written 42.5 into the state before the engine answered, so the refusal
    // has to bring both positions back to 10, or the play of z would be recorded with seconds
    // never reached.
    EXPECT_EQ(b.player().posicao, 10.0);
    EXPECT_EQ(*b.estado->posicao_compartilhada.travar(), 10.0);
    tocar(a);
    EXPECT_EQ(b.reproducoes(), (std::vector<Reproducao>{{a, 180, false}, {z, 10, true}}));
}

// Stopping clears the current track but keeps the position and the queue: the snapshot still shows
// 50 seconds and entry 1 of 3.
TEST(Comandos, PararSendsStopAndLeavesNoCurrentTrack) {
    ComFila q(3, 1, 50.0);
    // The player's own position is a separate value from the shared one, and it is the one the
    // snapshot below is checked against.
    q.b.estado->reproducao.travar()->player.posicao = 50.0;
    EXPECT_EQ(chamar(*q.b.estado, "parar").texto, "null");
    EXPECT_EQ(q.b.enviados(), std::vector<EngineCommand>{{EngineCommand::Stop{}}});
    auto j = Json::parse(chamar(*q.b.estado, "estado_player").texto);
    EXPECT_TRUE(j["faixaId"].is_null());
    EXPECT_TRUE(j["faixa"].is_null());
    EXPECT_EQ(j["posicao"], 50.0);
    EXPECT_EQ(j["filaTotal"], 3);
    EXPECT_EQ(j["filaPosicao"], 1);
    // A stopped track is not recorded; the queue goes on from where it was.
    chamar(*q.b.estado, "proximo");
    EXPECT_EQ(q.b.enviados(), inicio("f2"));
    EXPECT_TRUE(q.b.reproducoes().empty());
}

// A track's tuning belongs to the index, not to the session: the player's `cents` stays 0 and the
// engine hears nothing while the track plays. Unlike `afinar`, which limits to 1200, the 5000 is
// kept as given.
TEST(Comandos, AfinarFaixaStoresTheTrackTuningAndTouchesNothingElse) {
    Bancada b;
    const auto a = b.faixa("a");
    invocar(*b.estado, "tocar", Json{{"faixaId", a}, {"fila", Json::array()}});
    b.enviados();
    EXPECT_EQ(invocar(*b.estado, "afinar_faixa", Json{{"faixaId", a}, {"cents", 5000}}).texto,
              "null");
    EXPECT_TRUE(b.enviados().empty());
    EXPECT_EQ(b.player().cents, 0.0);
    auto j = Json::parse(chamar(*b.estado, "estado_player").texto);
    EXPECT_EQ(j["faixa"]["afinacao"], 5000.0); // stored unclamped
    // It takes effect the next time the track starts.
    invocar(*b.estado, "tocar", Json{{"faixaId", a}, {"fila", Json::array()}});
    EXPECT_EQ(b.enviados(), inicio("a", 5000.0));

    // Leaving out `cents` clears the stored tuning, so the snapshot shows null and not 0.
    EXPECT_EQ(invocar(*b.estado, "afinar_faixa", Json{{"faixaId", a}}).texto, "null");
    j = Json::parse(chamar(*b.estado, "estado_player").texto);
    EXPECT_TRUE(j["faixa"]["afinacao"].is_null());
    // An id the index does not hold is no error for this command, unlike for `tocar`.
    EXPECT_EQ(invocar(*b.estado, "afinar_faixa", Json{{"faixaId", a + 50}, {"cents", 1}}).texto,
              "null");
}

TEST(Comandos, EstadoPlayerAnswersTheSnapshot) {
    Bancada b;
    const auto a = b.faixa("a", 3600000);
    invocar(*b.estado, "tocar", Json{{"faixaId", a}, {"fila", Json::array()}});
    chamar(*b.estado, "volume", R"({"valor":0.5})");
    // Comparing with the state's own snapshot, serialized the same way, ties the command to
    // montar_estado_player, so a field added there is covered without touching this test.
    EXPECT_EQ(chamar(*b.estado, "estado_player").texto,
              escrever_json(para_json(b.estado->montar_estado_player())));
    auto j = Json::parse(chamar(*b.estado, "estado_player").texto);
    // 0.5 is exact in binary, so the stored float compares equal to the JSON number; a value such
    // as 0.1 would not.
    EXPECT_EQ(j["volume"], 0.5);
    // 3600000 ms is one hour, shown as 60 minutes: minutes do not roll over into an hours part.
    EXPECT_EQ(j["faixa"]["duracao"], "60:00");
}

} // namespace
} // namespace vellamor
