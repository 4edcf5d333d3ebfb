// The player event thread, "vellamor-evento" (Linux keeps 15 bytes of a thread name).
//
// It is the only reader of the engine's event channel. Every 100 ms it takes every pending
// EngineEvent without waiting, applies them in order to the player state, records the play of a
// track that played to its end, moves the queue on by the repeat mode and, when at least one
// event arrived, emits "player" with a fresh snapshot. It holds `motor` only while it drains the
// channel; while it holds `reproducao` it takes `banco` and `posicao_compartilhada`, and, for the
// start that follows an end, `fila` and `motor` (the lock order of estado.h).
//
// Engine events name no track. While a load is still unanswered, positions and ends belong to a
// track that was already left and are dropped; an end after the user stopped playback starts
// nothing; an end that follows a playback error of the track (in the same or the previous pass)
// is recorded as left at its position (skipped below 20 s), not as a full play. A start that
// produced no audio, or that a decoding error ended before kInicioFalho, is a failed start:
// recorded the same way and not repeated by the repeat mode "faixa"; a track that played to its
// decoded end is a full play however short. A load the engine could not carry out is never
// recorded: started by the user, it stops the player on that track; reached along the queue (an
// end, proximo, anterior), it is passed over as a failed start. Once every entry of the queue
// has failed so in a row, playback stays stopped.
//
// The engine's errors about the current track (a failed load, a decoding error, a refused
// seek) also go to the page as "player-erro", whose payload is the error's text.
#pragma once

#include "estado.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellamor {

// Emits one event by name with its JSON payload; called on the event thread.
using EmissorEvento = std::function<void(std::string_view evento, const Json& payload)>;

// An end that moves the queue on, and the start it ended as it stood then.
struct FimDeFaixa {
    std::uint64_t cargas_enviadas = 0;
    std::optional<std::int64_t> faixaId;
    bool inicio_falho = false; // ended before kInicioFalho of audio
};

// What one batch did: the end to advance from, if any, and the errors to show.
struct LoteAplicado {
    std::optional<FimDeFaixa> fim;
    std::vector<std::string> erros;
};

// The steps of one pass. colher_eventos takes every pending event without waiting;
// aplicar_eventos applies them in order under `reproducao` and records a finished play;
// avancar_apos_fim starts the next entry by the repeat mode, unless a start or a stop came
// after the end (it then does nothing).
std::vector<EngineEvent> colher_eventos(Estado& estado);
LoteAplicado aplicar_eventos(Estado& estado, std::vector<EngineEvent>& lote);
void avancar_apos_fim(Estado& estado, const FimDeFaixa& fim);

// One pass without its sleep: drains, applies, advances and emits ("player-erro" for each error
// first, then "player"). True when at least one event arrived (and "player" was emitted).
bool passo_de_eventos(Estado& estado, const EmissorEvento& emitir);

// The thread body: a pass every 100 ms, for ever.
[[noreturn]] void ciclo_de_eventos(std::shared_ptr<Estado> estado, EmissorEvento emitir);

// Starts the detached thread running ciclo_de_eventos; nothing ever joins or stops it. Fails with
// the system's text when the thread cannot be created.
std::expected<void, std::string> iniciar_eventos(std::shared_ptr<Estado> estado,
                                                 EmissorEvento emitir);

} // namespace vellamor
