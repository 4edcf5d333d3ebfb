// A test bench for the player: a real index in a temporary folder, and an engine handle whose
// command channel the test reads and whose event channel the test writes, in place of the
// engine thread.
#pragma once

#include "estado.h"
#include "eventos.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vellamor {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// EngineCommand; elsewhere a failed comparison would not use it. std::visit needs an overload for
// every alternative of c.value, so a command added to the variant stops this from compiling until
// it is printed here too.
inline void PrintTo(const EngineCommand& c, std::ostream* os) {
    struct Escrita {
        std::ostream& os;
        void operator()(const EngineCommand::Load& c) { os << "Load(" << c.node_id << ")"; }
        void operator()(const EngineCommand::Play&) { os << "Play"; }
        void operator()(const EngineCommand::Pause&) { os << "Pause"; }
        void operator()(const EngineCommand::Toggle&) { os << "Toggle"; }
        void operator()(const EngineCommand::Seek& c) {
            os << "Seek(" << c.target.seconds << " s, " << c.target.nanos << " ns)";
        }
        void operator()(const EngineCommand::Tuning& c) { os << "Tuning(" << c.cents << ")"; }
        void operator()(const EngineCommand::Speed& c) { os << "Speed(" << c.factor << ")"; }
        void operator()(const EngineCommand::Volume& c) { os << "Volume(" << c.volume << ")"; }
        void operator()(const EngineCommand::EqEnabled& c) {
            os << "EqEnabled(" << c.enabled << ")";
        }
        void operator()(const EngineCommand::EqBand& c) {
            os << "EqBand(" << c.index << ", " << c.gain_db << ")";
        }
        void operator()(const EngineCommand::EqPreamp& c) { os << "EqPreamp(" << c.gain_db << ")"; }
        void operator()(const EngineCommand::EqFlat&) { os << "EqFlat"; }
        void operator()(const EngineCommand::Stop&) { os << "Stop"; }
        void operator()(const EngineCommand::Shutdown&) { os << "Shutdown"; }
    };
    std::visit(Escrita{*os}, c.value);
}

} // namespace vellamor

namespace vellamor::teste {

// One row of the plays table. The defaulted comparison lets a test check a whole vector of plays
// at once, and the operator below prints the ones that differ.
struct Reproducao {
    std::int64_t faixa = 0;
    std::int64_t segundos = 0;
    bool pulada = false;
    bool operator==(const Reproducao&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reproducao& r) {
    return os << "{faixa " << r.faixa << ", " << r.segundos << " s, "
              << (r.pulada ? "pulada" : "inteira") << "}";
}

// The two channels are split between the sides: the engine handle inside estado gets the command
// sender and the event receiver, and the bench keeps the opposite ends. With com_motor false there
// is no handle, volume stays null and both kept ends stay default-constructed, so the helpers for
// commands and events have no engine handle to talk to.
class Bancada {
public:
    explicit Bancada(bool com_motor = true) {
        auto banco = open_index(dir_ / "index.db");
        EXPECT_TRUE(banco.has_value());
        std::optional<EngineHandle> motor;
        if (com_motor) {
            auto [cmd_tx, cmd_rx] = make_channel<EngineCommand>();
            auto [ev_tx, ev_rx] = make_channel<EngineEvent>();
            comandos_ = std::move(cmd_rx);
            eventos = std::move(ev_tx);
            volume = std::make_shared<VolumeCell>();
            // The default-constructed thread runs nothing, so no code competes with the test for
            // the channels. The volume cell is shared with the handle, which lets a test look at
            // it from outside.
            motor.emplace(std::move(cmd_tx), std::move(ev_rx), volume, std::thread{}, 2, 48000);
        }
        estado = std::make_shared<Estado>(std::make_shared<CompositeFs>(), std::move(*banco),
                                          Raizes{}, std::move(motor));
        // The connection has been moved into estado, so from here on it is reached through its
        // guard and no longer through banco.
        auto b = estado->banco.travar();
        auto fonte = add_source(*b, "/musica", "musica");
        EXPECT_TRUE(fonte.has_value());
        fonte_ = fonte.value_or(0);
    }

    // Adds a track "<nome>.wav" to the index; its id.
    std::int64_t faixa(const std::string& nome, std::optional<std::int64_t> duracao_ms = 180000,
                       std::optional<double> cents = std::nullopt) {
        ScannedTrack t;
        t.source_id = fonte_;
        // Same form as carregar() builds: faixa("a") stores "/musica/a.wav", which is what the
        // expected Load command carries. Change both together.
        t.node_id = "/musica/" + nome + ".wav";
        t.rel_path = nome + ".wav";
        t.file_name = nome + ".wav";
        t.ext = "wav";
        t.title = nome;
        t.duration_ms = duracao_ms;
        auto b = estado->banco.travar();
        auto id = upsert_track(*b, t, 1);
        EXPECT_TRUE(id.has_value());
        if (cents) {
            EXPECT_TRUE(set_track_tuning(*b, *id, cents).has_value());
        }
        return id.value_or(0);
    }

    // Deletes the row behind the player's back, with plain SQL. The ASSERTs leave this helper
    // alone and not the calling test, which goes on with a recorded failure.
    void apagar(std::int64_t id) {
        auto b = estado->banco.travar();
        auto st = Statement::prepare(b->get(), "DELETE FROM tracks WHERE id = ?1");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind(1, id).has_value());
        ASSERT_TRUE(st->run().has_value());
    }

    // Every play recorded so far, in order.
    std::vector<Reproducao> reproducoes() {
        std::vector<Reproducao> r;
        auto b = estado->banco.travar();
        auto st = Statement::prepare(b->get(),
                                     "SELECT track_id, seconds, skipped FROM plays ORDER BY id");
        EXPECT_TRUE(st.has_value());
        // A failed step ends the loop like the end of the rows. A column that cannot be read comes
        // out as -1, which no expected play should hold, and for skipped it counts as true.
        while (st && st->step().value_or(false))
            r.push_back({st->col_i64(0).value_or(-1), st->col_i64(1).value_or(-1),
                         st->col_i64(2).value_or(-1) != 0});
        return r;
    }

    // The commands sent since the last call, in order.
    std::vector<EngineCommand> enviados() {
        std::vector<EngineCommand> r;
        // Draining the channel is what makes the next call start with newer commands; a test can
        // call this once just to discard what the setup sent.
        while (auto c = comandos_.try_recv())
            r.push_back(std::move(*c));
        return r;
    }

    // Hands the command channel's receiving end to an engine stand-in of the test.
    Receiver<EngineCommand> receptor_de_comandos() { return std::move(comandos_); }

    // As when the engine thread has ended: its command channel is closed.
    void fechar_motor() { comandos_ = Receiver<EngineCommand>{}; }

    // The engine's answer, as the test plays the engine.
    void evento(EngineEvent e) { eventos.send(std::move(e)); }

    // One pass of the event thread; the "player" payloads it emitted. The texts of its
    // "player-erro" events gather in `erros`.
    std::vector<Json> passo() {
        std::vector<Json> emitidos;
        // Errors are expected ahead of the player snapshot within a pass. They go to erros, which
        // is not cleared between passes, while the returned list starts empty on every call.
        passo_de_eventos(*estado, [&](std::string_view nome, const Json& payload) {
            if (nome == "player-erro") {
                EXPECT_TRUE(emitidos.empty()) << "an error after the snapshot";
                erros.push_back(payload.get<std::string>());
                return;
            }
            EXPECT_EQ(nome, "player");
            emitidos.push_back(payload);
        });
        return emitidos;
    }

    // The guard is a temporary that lives to the end of the statement, so the write happens under
    // the lock. The two getters below return copies made the same way, which later changes to the
    // state do not touch.
    void posicao(double s) { *estado->posicao_compartilhada.travar() = s; }
    EstadoPlayer player() { return estado->reproducao.travar()->player; }
    Fila fila() { return *estado->fila.travar(); }

    // Declared before estado because members are destroyed in reverse order: the bench lets go of
    // the state, and the index in it, before the folder goes.
    testsupport::TempDir dir_;
    std::shared_ptr<Estado> estado;
    Sender<EngineEvent> eventos;
    std::shared_ptr<VolumeCell> volume;
    std::vector<std::string> erros;

private:
    Receiver<EngineCommand> comandos_;
    std::int64_t fonte_ = 0;
};

// The Load command expected for a track made with faixa() under the same name.
inline EngineCommand carregar(const std::string& nome) {
    return {EngineCommand::Load{"/musica/" + nome + ".wav"}};
}

// What tocar_faixa sends for a track at `cents`.
inline std::vector<EngineCommand> inicio(const std::string& nome, double cents = 0.0) {
    return {carregar(nome), {EngineCommand::Tuning{cents}}, {EngineCommand::Play{}}};
}

// Passing std::nullopt leaves the duration empty, for tests of a file whose length the engine does
// not report.
inline EngineEvent carregada(std::optional<double> segundos = 180.0) {
    EngineEvent::Loaded e{2, 44100, std::nullopt};
    if (segundos)
        e.duration = EngineTime::from_seconds(*segundos);
    return {e};
}

inline EngineEvent em(double segundos) {
    return {EngineEvent::Position{EngineTime::from_seconds(segundos)}};
}

inline EngineEvent terminou() {
    return {EngineEvent::Ended{}};
}

} // namespace vellamor::teste
