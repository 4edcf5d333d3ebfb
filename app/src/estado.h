// The application state: one `Estado`, built once at start-up and shared by reference counting
// (std::shared_ptr<Estado>) between the window shell's commands, which run on the main thread,
// and the player event thread (eventos.h).
//
// Every mutable part sits behind its own mutex and is held only for the step that needs it.
// The only nested acquisitions, and so the lock order:
//   reproducao -> posicao_compartilhada    (a reported position; the position a start leaves)
//   reproducao -> banco                    (recording a play; reading the track a start loads)
//   reproducao -> fila                     (a start that picks its entry from the queue)
//   reproducao -> motor                    (a start or a stop sends its commands)
//   raizes     -> the write lock of cofre  (publicar_raizes)
// No code takes them the other way round. `motor` is held across sends, which never block.
// Every start and stop runs whole under `reproducao`, so the queue's advance after an end and a
// command of the user never interleave: whichever comes second sees what the first did.
#pragma once

#include "dto.h"
#include "engine.h"
#include "index.h"
#include "invocacao.h"
#include "lib.h"
#include "vault_fs.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellamor {

// A value reachable only while its mutex is held: `travar()` answers a guard through which the
// value is read and written; the mutex is released when the guard goes.
template <class T>
class Protegido {
public:
    class Guarda {
    public:
        T& operator*() const { return *valor_; }
        T* operator->() const { return valor_; }

    private:
        friend class Protegido;
        Guarda(std::mutex& m, T& v) : trava_(m), valor_(&v) {}
        std::unique_lock<std::mutex> trava_;
        T* valor_;
    };

    Protegido() = default;
    explicit Protegido(T valor) : valor_(std::move(valor)) {}

    Guarda travar() { return Guarda(mutex_, valor_); }

private:
    std::mutex mutex_;
    T valor_{};
};

// The repeat mode; its wire names are "nenhuma", "fila" and "faixa".
enum class Repeticao : std::uint8_t {
    Nenhuma = 0, // stop after the last entry
    Fila = 1,    // go on from the first entry
    Faixa = 2,   // play the same entry again
};

std::string_view nome_repeticao(Repeticao modo);
// Nenhuma -> Fila -> Faixa -> Nenhuma.
Repeticao proxima_repeticao(Repeticao modo);
// Exactly "faixa" or "fila"; any other text is Nenhuma.
Repeticao repeticao_de_nome(std::string_view nome);

inline constexpr std::size_t kBandasEq = 10;

// The player state, and the payload of "player". The field names are the JSON keys.
struct EstadoPlayer {
    std::optional<std::int64_t> faixaId;
    bool tocando = false;
    double posicao = 0.0; // seconds
    std::optional<double> duracao;
    double cents = 0.0;
    double velocidade = 1.0;
    float volume = 0.8f;
    bool eqLigado = false;
    float eqPreamp = 0.0f;
    std::array<float, kBandasEq> eqBandas{}; // dB; 31 Hz .. 16 kHz
    bool aleatorio = false;
    std::string repeticao = "nenhuma";
    std::uint32_t filaTotal = 0;
    std::uint32_t filaPosicao = 0;
    std::optional<FaixaDto> faixa;
};

// The JSON object of a snapshot, keys in the order of the fields. Non-finite numbers are null;
// f32 values are written in their shortest form (0.8).
Json para_json(const EstadoPlayer& estado);

// The play queue. The current track is ids[sequencia[atual]]; every reader checks both indices
// (`entrada_atual`) and treats a failed check as no entry.
struct Fila {
    std::vector<std::int64_t> ids;      // in the caller's order; duplicates kept
    std::vector<std::size_t> sequencia; // play order: a permutation of 0 .. ids.size() - 1
    std::size_t atual = 0;              // index into sequencia
    bool aleatorio = false;

    // Rebuilds the play order around `atual_id` (-1 for none). Shuffle off: the list's own
    // order with `atual` on the first entry holding `atual_id` (0 when none). Shuffle on with two
    // or more ids: a xorshift permutation seeded from the wall clock, the first entry holding
    // `atual_id` moved to the front, `atual` 0. The caller holds the `fila` lock.
    void reordenar(std::int64_t atual_id);
    // Same, with the generator's seed given (the wall clock reading `reordenar` uses).
    void reordenar_com_semente(std::int64_t atual_id, std::uint64_t semente);

    // Drops every entry whose id `fora` answers true for, keeping the play order of the rest.
    // `atual` stays on its entry; when that one goes, on the entry before it in the play order
    // (so the next is the one that followed), or 0.
    void retirar(const std::function<bool(std::int64_t)>& fora);

    // ids[sequencia[i]] when both indices hold.
    std::optional<std::int64_t> entrada(std::size_t i) const;
    std::optional<std::int64_t> entrada_atual() const { return entrada(atual); }
};

// The seed `reordenar` takes from the clock: nanoseconds since the Unix epoch (low 64 bits) with
// the lowest bit set; 0x9e3779b9 when the clock reads before the epoch.
std::uint64_t semente_do_relogio();

// How a start came about.
enum class Partida : std::uint8_t {
    Direta, // the user picked the track (tocar, or the play button once playback has stopped)
    Passo,  // the user moved along the queue (proximo, anterior)
    Avanco, // the queue moved on by itself after the previous start ended
};

// What the back-end keeps beside the live player state, under the same mutex.
struct Reproducao {
    EstadoPlayer player; // its last five fields keep their initial values here
    // The play of the current start of the current track has been recorded, or is never to be
    // (its load failed, or its row left the index): nothing records it again.
    bool registrada = false;
    // The node id of the file the current start loaded: a play is recorded only while the row
    // under the current id still names it.
    std::string no_iniciado;
    Partida partida = Partida::Direta;
    // The engine holds the current start, or will once it reads the load sent: false once the
    // track has ended or its load has failed.
    bool no_motor = false;
    // Engine events name no track. Every load sent and every answer to one (EngineEvent::Loaded
    // or a load failure) is counted; while an answer is outstanding, positions and ends still
    // belong to a track that was already left.
    std::uint64_t cargas_enviadas = 0;
    std::uint64_t cargas_respondidas = 0;
    // The event-thread pass in which the current track reported a playback error, if any: its
    // end then counts as a failure, not as a full play.
    std::optional<std::uint64_t> erro_no_passo;
    std::uint64_t passo = 0; // event-thread passes that applied at least one event
    // Where the engine last reported the current start to be (seconds; 0 until it does). A seek
    // the engine refuses brings the position back here.
    double posicao_relatada = 0.0;
    // The engine reported a position above 0 for the current start: it produced audio.
    bool com_som = false;
    // Failed starts in a row (see kInicioFalho); a start of the user's, or a track that plays,
    // begins the count again.
    std::size_t falhas_seguidas = 0;
};

// A start failed when it produced no audio at all (an empty or unreadable file), when a
// decoding error ended it before this much audio (by the engine's position, seconds), or when
// the queue reached it and it could not be loaded. It is recorded as skipped (a load failure not
// at all) and never repeated on its own. A track that plays to its decoded end is a full play,
// however short.
inline constexpr double kInicioFalho = 0.5;

class Estado {
public:
    Estado(std::shared_ptr<CompositeFs> cofre, IndexConnection banco, Raizes raizes,
           std::optional<EngineHandle> motor);
    // Closes the index, releases the roots, then stops the engine: EngineCommand::Shutdown and a
    // wait for its thread.
    ~Estado();
    Estado(const Estado&) = delete;
    Estado& operator=(const Estado&) = delete;

    // Sends one command to the engine; never blocks, nothing waits for an answer. A volume goes
    // into the VolumeCell (clamped to 0..1) instead. Without an engine, or when its thread has
    // ended, the command is dropped silently.
    void enviar(EngineCommand comando);

    // Starts track `id`: reads it from the index ("faixa nao esta no indice" when missing, or the
    // index's error text; nothing changes then), records the play of the track it leaves
    // (skipped below 20 s) unless that start was already recorded, loads it with its own tuning
    // (else the cents in force), plays it and resets the position.
    std::expected<void, std::string> tocar_faixa(std::int64_t id);

    // Picks the track for a start under the `reproducao` lock (it may lock `fila` inside) and
    // starts it as tocar_faixa does, all under that lock. Picking none starts nothing and
    // answers false. A start the user made (Direta, Passo) begins the count of failed starts
    // again; one that moved along the queue (Passo, Avanco) passes over a load failure.
    using Escolha = std::function<std::optional<std::int64_t>(Reproducao&)>;
    std::expected<bool, std::string> iniciar(const Escolha& escolher, Partida partida);

    // Play and pause. With a current track that the engine no longer holds (playback stopped on
    // its own: the queue's end, a failed start, a load failure) it starts that track again from
    // the beginning, keeping the queue; otherwise it sends EngineCommand::Toggle.
    std::expected<void, std::string> alternar();

    // Sends EngineCommand::Stop and leaves no current track, in one step under `reproducao`.
    void parar();

    // After rows were deleted from the index (a removed source, a scan's prune): every id whose
    // row is gone leaves the queue and its play order; when the current track's row is gone, or
    // names another file, playback stops with no current track and nothing is recorded for it.
    void esquecer_faixas_apagadas();

    // Records the play of the current start, once, unless the row under the current id no longer
    // names the file that was started. Seconds are clamped to the known length. The caller holds
    // `reproducao` (passed in as `r`); this takes `banco`.
    void registrar_reproducao(Reproducao& r, double segundos, bool pulada);

    // A snapshot: the live state plus the queue, the repeat mode and the current track re-read
    // from the index (null when gone or on an index error). Never fails.
    EstadoPlayer montar_estado_player();

    // Pushes every root in `raizes` into `cofre`, replacing its list.
    void publicar_raizes();

    std::shared_ptr<CompositeFs> cofre;
    Protegido<IndexConnection> banco;
    Protegido<Raizes> raizes;
    Protegido<std::optional<EngineHandle>> motor;
    Protegido<Reproducao> reproducao;
    Protegido<Fila> fila;
    Protegido<double> posicao_compartilhada; // seconds, as the commands see it
    Protegido<Repeticao> modo_repeticao;
};

// Seconds for a play record: clamped to 0..4294967295, and to the track's duration when it is
// known, then truncated toward zero (NaN is 0).
std::uint32_t segundos_de_reproducao(double segundos, std::optional<double> duracao = std::nullopt);

} // namespace vellamor
