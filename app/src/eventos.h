// The player event thread, "vellamor-evento" (Linux keeps 15 bytes of a thread name).
//
// It is the only reader of the engine's event channel. Every 100 ms it takes every pending
// EngineEvent without waiting, applies them in order to the player state, records the play of a
// track that played to its end, moves the queue on by the repeat mode and, when at least one
// event arrived, emits "player" with a fresh snapshot. It holds `motor` only while it drains the
// channel, and takes `banco` and `posicao_compartilhada` while it holds `reproducao` (the lock
// order of estado.h).
//
// Engine events name no track. An end of track that arrives while a load is still unanswered
// belongs to a track that was already left and is dropped; an end after the user stopped
// playback starts nothing; an end that follows a playback error of the track (in the same or
// the previous pass) is recorded as left at its position (skipped below 20 s), not as a full
// play.
#pragma once

#include "estado.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellamor {

// Emits one event by name with its JSON payload; called on the event thread.
using EmissorEvento = std::function<void(std::string_view evento, const Json& payload)>;

// One pass without its sleep: drains, applies, advances and emits. True when at least one event
// arrived (and "player" was emitted).
bool passo_de_eventos(Estado& estado, const EmissorEvento& emitir);

// The thread body: a pass every 100 ms, for ever.
[[noreturn]] void ciclo_de_eventos(std::shared_ptr<Estado> estado, EmissorEvento emitir);

// Starts the detached thread running ciclo_de_eventos; nothing ever joins or stops it. Fails with
// the system's text when the thread cannot be created.
std::expected<void, std::string> iniciar_eventos(std::shared_ptr<Estado> estado,
                                                 EmissorEvento emitir);

} // namespace vellamor
