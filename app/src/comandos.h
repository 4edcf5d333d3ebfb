// The command dispatcher and the playback commands.
//
// `despachar_comando` is the one handler of the program's own commands: it recognises the name
// among the 37 command names (exact bytes, case-sensitive), reads the arguments from the call's
// JSON object by their camelCase keys in the command's order, runs the command on the calling
// thread and answers through `responder`. The two update commands are handed to the async
// runtime instead and answer later from a worker.
//
// An argument that cannot be read refuses the call before the command runs, with
// "invalid args `<key>` for command `<name>`: <detail>"; the detail is the JSON reader's own
// wording ("command <name> missing required key <key>", "invalid type: string \"x\", expected
// i64", "invalid value: integer `-1`, expected u32", ...). Keys a command does not read are
// ignored.
#pragma once

#include "estado.h"
#include "invocacao.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vellamor {

class Atualizacoes;

// True when the name is a command: the call has been answered, or an update task will answer it.
// False when the name is unknown: the call is released unanswered (the window shell answers
// "Command <name> not found"). `atualizacoes` serves the two update commands; without it they
// answer that updates are unavailable.
bool despachar_comando(Estado& estado, Invocacao& chamada,
                       const std::shared_ptr<const Atualizacoes>& atualizacoes = nullptr);

// The playback commands, once their arguments are read. Each writes the player state at once and
// sends its engine command through `enviar`; the engine's answer arrives as an event.
Resultado tocar(Estado& estado, std::int64_t faixa_id, const std::vector<std::int64_t>& fila);
Resultado alternar(Estado& estado);
Resultado parar(Estado& estado);
Resultado proximo(Estado& estado);
Resultado anterior(Estado& estado);
Resultado posicionar(Estado& estado, double segundos);
Resultado volume(Estado& estado, float valor);
Resultado velocidade(Estado& estado, double valor);
Resultado aleatorio(Estado& estado, bool ligado);
Resultado repeticao(Estado& estado);
Resultado definir_repeticao(Estado& estado, const std::string& modo);
Resultado afinar(Estado& estado, double cents);
Resultado afinar_faixa(Estado& estado, std::int64_t faixa_id, std::optional<double> cents);
Resultado eq_ligado(Estado& estado, bool ligado);
Resultado eq_banda(Estado& estado, std::uint64_t indice, float db);
Resultado eq_preamp(Estado& estado, float db);
Resultado eq_plano(Estado& estado);
Resultado estado_player(Estado& estado);

// The engine time of a seek to `segundos` (at least 0): whole seconds and the fraction rounded
// to the nearest nanosecond, a fraction that rounds up to a second carried. Positions of 2^64
// seconds or more saturate at the largest time.
EngineTime tempo_de_busca(double segundos);

} // namespace vellamor
