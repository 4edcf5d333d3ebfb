#include "runtime.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace vellamor {

bool iniciar_tarefa(std::function<void()> tarefa) {
    try {
        std::thread t([tarefa = std::move(tarefa)] {
            pthread_setname_np(pthread_self(), "vellamor-tarefa");
            tarefa();
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void esperar(std::chrono::nanoseconds duracao) {
    // sleep_until on the steady clock resumes after an interrupted sleep, so the wait is never
    // cut short.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + duracao);
}

} // namespace vellamor
