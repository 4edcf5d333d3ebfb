// Child processes that a test keeps running while it looks at them: their pipes, the file locks
// they hold, and whether one is stuck writing its standard error.
#pragma once

#include "testsupport.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vellamor::teste {

// A running child with pipes on its standard input, output and error. With `erro_cheio` its
// standard-error pipe is full before it starts, so its first write there waits until the test
// reads it (`terminar` drops the filling): the child is held at that line for as long as
// the test wants. Destruction kills a child that is still running.
class Filho {
public:
    Filho(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          bool erro_cheio = false);
    ~Filho();
    Filho(const Filho&) = delete;
    Filho& operator=(const Filho&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output (without its line break); empty when the output ends or
    // `prazo` passes first.
    std::string linha_de_saida(std::chrono::milliseconds prazo);

    // Closes standard input, reads output and error to their ends and waits for the exit.
    testsupport::CommandResult terminar();

private:
    pid_t pid_ = -1;
    int entrada_ = -1, saida_ = -1, erro_ = -1;
    std::size_t enchimento_ = 0; // bytes the test put into the error pipe
    std::string lido_;           // standard output read past the last line handed out
};

// The processes holding an flock on `arquivo` (by its device and inode, as /proc/locks lists them).
std::vector<pid_t> donos_de_flock(const std::filesystem::path& arquivo);

// True when the main thread of `pid` is inside a write(2) to its standard error.
bool escrevendo_erro(pid_t pid);

// Polls `pronto` every 5 ms until it is true or `prazo` passes; its last answer.
template <class F>
bool esperar_ate(F pronto, std::chrono::milliseconds prazo);

} // namespace vellamor::teste

#include <thread>

template <class F>
bool vellamor::teste::esperar_ate(F pronto, std::chrono::milliseconds prazo) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
        if (pronto())
            return true;
        if (std::chrono::steady_clock::now() >= fim)
            return pronto();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
