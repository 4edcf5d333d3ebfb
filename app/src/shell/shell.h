// The window shell: the one native window that shows the embedded page, the IPC bridge between
// the page and the back-end, events to the page, the native folder picker, the event loop, exit
// and restart. One backend: shell_gtk.cpp (GTK 3 + WebKitGTK 4.1).
//
// Threads. `Shell::criar`, `Shell::executar` and the destructor run on the main thread, the one
// that owns GTK; `criar` takes ownership of the default main context for the shell's life, so
// everything posted from other threads runs there. The command handler and the setup hook are
// called on the main thread, one call at a time; a handler that blocks holds the window too.
// `Aplicacao` (and the `Emissor` and `responder` it hands out) may be used from any thread:
// those calls only post work to the main thread (`g_main_context_invoke`, which keeps the order
// of the posts of one thread) and never block.
//
// The page's side of the bridge (injected before any script of the page runs, in the top-level
// document of the app's own scheme only):
//   window.__VELLAMOR__.invoke(name, args) -> Promise: resolves with the command's JSON reply,
//       rejects with its error text (a plain string).
//   window.__VELLAMOR__.listen(event, handler) -> Promise<unlisten>: handler({event, id, payload})
//       for every emission of `event`; calling unlisten() ends the subscription.
// The shell's own commands, checked against the grants of the configuration first:
//   "plugin:event|listen" {event, target, handler} -> event id; "plugin:event|unlisten"
//   {event, eventId}; "plugin:event|emit" {event, payload}; "plugin:event|emit_to" {target,
//   event, payload}; "plugin:dialog|open" {options: {directory, multiple}} -> path, list of
//   paths or null on cancel. A granted shell command of a component that does not exist here
//   answers "Command {} not found", an ungranted one "Command {} not allowed by ACL". Every other
//   name goes to the program's command handler; when it declines the name the shell answers
//   "Command {} not found".
#pragma once

#include "config.h"
#include "invocacao.h"

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellamor {

// Emits one event by name with its JSON payload to the page's listeners. Any thread; never
// blocks. Delivered on the main thread in the order of the calls made from one thread; an event
// that nobody listens to (yet) is dropped, and so is one emitted after the window has gone.
using Emissor = std::function<void(std::string_view evento, const Json& payload)>;

// The program's commands. Called on the main thread for every call whose name is not a shell
// command. True: the call has been answered, or will be through its `responder` (from any
// thread). False: the name is unknown; the call is released unanswered and the shell answers
// "Command {} not found".
using ManipuladorComandos = std::function<bool(Invocacao&)>;

class Shell;
struct NucleoShell;
struct JanelaShell;

// A handle on the running application; cheap to copy, usable from any thread, valid after the
// shell is gone (its calls then do nothing).
class Aplicacao {
public:
    void emitir(std::string_view evento, const Json& payload) const;
    Emissor emissor() const;

    // Ends the event loop; `Shell::executar` returns `codigo`.
    void sair(int codigo) const;

    // Ends the event loop and starts the program again from its executable file as it is on
    // disk now (the updater may have replaced it). Does not return.
    [[noreturn]] void reiniciar() const;

    // The managed state handed to the shell (`ConfigShell::estado`), when it holds a
    // std::shared_ptr<T>; otherwise null.
    template <class T>
    std::shared_ptr<T> estado() const {
        const std::any* a = estado_bruto();
        auto* p = a ? std::any_cast<std::shared_ptr<T>>(a) : nullptr;
        return p ? *p : nullptr;
    }

private:
    friend class Shell;
    explicit Aplicacao(std::shared_ptr<NucleoShell> nucleo) : nucleo_(std::move(nucleo)) {}
    const std::any* estado_bruto() const;
    std::shared_ptr<NucleoShell> nucleo_;
};

// The setup hook: called once on the main thread when the event loop has started, after the
// window has been opened. A failure is fatal: the loop ends and `executar` returns 1.
using GanchoPreparo = std::function<std::expected<void, std::string>(const Aplicacao&)>;

struct ConfigShell {
    Contexto contexto;            // the built-in configuration; the shell owns it from here
    std::any estado;              // managed state (e.g. std::shared_ptr<Estado>), held until
                                  // the shell is destroyed
    ManipuladorComandos comandos; // the program's command handler
    GanchoPreparo preparar;       // the setup hook; may be empty
};

class Shell {
public:
    // Opens the display, creates the window with the page and the bridge. Main thread. Fails
    // with the shell's error text, e.g. "cannot open display: :9" when there is no display.
    static std::expected<std::unique_ptr<Shell>, std::string> criar(ConfigShell config);

    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the event loop on the main thread until the window is closed (exit code 0) or
    // `Aplicacao::sair` is called (its code). Calls the setup hook first thing inside the loop.
    int executar();

    Aplicacao aplicacao() const;
    const Contexto& contexto() const;

private:
    Shell();
    std::shared_ptr<NucleoShell> nucleo_;
    std::unique_ptr<JanelaShell> janela_;
};

} // namespace vellamor
