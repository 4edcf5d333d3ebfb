/*
 * Pins down, through tables of cases, the exact Portuguese text each kind of engine error displays
 * and how fractional seconds become whole seconds plus nanoseconds. The tests build plain values
 * and compare them, so they need no engine, device or file.
 */
#include "messages.h"
#include "vault_fs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellamor {
namespace {

TEST(EngineError, DisplayTexts) {
    struct Case {
        EngineError error;
        const char* display;
    };
    // A fixed prefix, a colon and the caller's detail; the error without a detail ends with no
    // colon.
    const Case cases[] = {
        {EngineError::format("Invalid data found when processing input"),
         "formato nao reconhecido ou arquivo corrompido: Invalid data found when processing "
         "input"},
        {EngineError::no_audio_track(), "faixa sem trilha de audio utilizavel"},
        {EngineError::vault("no nao encontrado: /musica/x.flac"),
         "falha ao abrir no cofre: no nao encontrado: /musica/x.flac"},
        {EngineError::decode("End of file"), "falha de decodificacao: End of file"},
        {EngineError::output("nenhum dispositivo de saida"),
         "saida de audio indisponivel: nenhum dispositivo de saida"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.display(), c.display);
}

TEST(EngineError, VaultCarriesTheFsErrorsOwnDisplay) {
    const FsError not_found = FsError::not_found("/musica/x.flac");
    EXPECT_EQ(EngineError::vault(not_found.display()).display(),
              "falha ao abrir no cofre: " + not_found.display());
}

TEST(EngineTime, FromSeconds) {
    struct Case {
        double seconds;
        EngineTime time;
    };
    // 60.25 splits into 60 s and 0.25 * 1e9 = 250'000'000 ns. Negative and NaN inputs give zero;
    // 1e30, beyond the 64-bit range of about 1.8e19, saturates as infinity does.
    const Case cases[] = {
        {0.0, {0, 0}},
        {0.25, {0, 250'000'000}},
        {60.25, {60, 250'000'000}},
        {1.0, {1, 0}},
        {-3.0, {0, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
        {std::numeric_limits<double>::infinity(), {UINT64_MAX, 999'999'999}},
        {1e30, {UINT64_MAX, 999'999'999}},
    };
    for (const Case& c : cases) {
        const EngineTime t = EngineTime::from_seconds(c.seconds);
        EXPECT_EQ(t, c.time) << c.seconds << " gave " << t.seconds << " s " << t.nanos << " ns";
        // Holds for the saturated value too, so the nanoseconds never amount to a whole second.
        EXPECT_LT(t.nanos, 1'000'000'000u);
    }
    EXPECT_DOUBLE_EQ((EngineTime{60, 250'000'000}).as_seconds(), 60.25);
    // Seconds outrank nanoseconds in the ordering, however large the latter.
    EXPECT_LT((EngineTime{0, 999'999'999}), (EngineTime{1, 0}));
}

} // namespace
} // namespace vellamor
