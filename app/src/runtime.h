// The async runtime: detached worker tasks and their timer. The update check and the two update
// commands run here, never on the main thread, so a download holds back neither the window nor
// the other commands.
//
// `iniciar_tarefa` may be called from any thread and never blocks: each task gets a thread of its
// own ("vellamor-tarefa"), detached, that ends with the task. A task must own (or share by
// reference counting) everything it touches, since nothing waits for it; the process may end
// while it still runs.
#pragma once

#include <chrono>
#include <functional>

namespace vellamor {

// Starts `tarefa` on a worker thread. False when no thread could be started (the task is then
// dropped without running).
bool iniciar_tarefa(std::function<void()> tarefa);

// The runtime's timer: suspends the calling task for `duracao` of the steady clock.
void esperar(std::chrono::nanoseconds duracao);

} // namespace vellamor
