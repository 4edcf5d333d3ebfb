// The command dispatcher over arbitrary calls: a command name (one of the real names, or bytes
// that may be close to one) and arguments that are either the input's JSON text or a JSON object
// built from the input with the commands' own keys and values of every JSON type (NaN and
// infinities included, which the JSON text cannot carry). The state is one real index in a
// temporary folder and an engine handle whose commands are read and dropped.
//
// Beyond not crashing: a known name is answered exactly once, an unknown one never, and every
// answer can be written as JSON.
//
// The two commands that touch the file system beyond the index (adicionar_fonte, varrer) are left
// out: a random path would register and walk arbitrary folders of this machine.
#include "comandos.h"
#include "estado.h"
#include "eventos.h"
#include "json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace {

using vellamor::Json;

constexpr std::array<std::string_view, 35> kNomes{
    "fontes",
    "remover_fonte",
    "pastas",
    "consultar",
    "recentes",
    "artistas",
    "albuns",
    "resumo",
    "tocar",
    "alternar",
    "parar",
    "proximo",
    "anterior",
    "posicionar",
    "volume",
    "velocidade",
    "aleatorio",
    "repeticao",
    "definir_repeticao",
    "afinar",
    "afinar_faixa",
    "eq_ligado",
    "eq_banda",
    "eq_preamp",
    "eq_plano",
    "playlists",
    "criar_playlist",
    "renomear_playlist",
    "apagar_playlist",
    "playlist_faixas",
    "adicionar_a_playlist",
    "remover_da_playlist",
    "estado_player",
    "verificar_atualizacao",
    "instalar_atualizacao",
};

constexpr std::array<std::string_view, 17> kChaves{
    "faixaId", "fila", "segundos", "valor",   "ligado", "modo",     "cents",   "indice", "db",
    "id",      "nome", "faixas",   "fonteId", "limite", "consulta", "caminho", "tipo",
};

void verificar(bool ok) {
    if (!ok)
        std::abort();
}

// Reads the input front to back; past its end every read gives zeros.
struct Leitor {
    const std::uint8_t* dados;
    std::size_t tamanho;
    std::size_t pos = 0;

    bool fim() const { return pos >= tamanho; }
    std::uint8_t byte() { return fim() ? 0 : dados[pos++]; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | byte();
        return v;
    }
    std::string texto() {
        const std::size_t n = byte() % 24;
        std::string s;
        for (std::size_t i = 0; i < n && !fim(); ++i)
            s.push_back(static_cast<char>(byte()));
        return s;
    }
};

Json valor(Leitor& l, int profundidade) {
    switch (l.byte() % 12) {
    case 0:
        return nullptr;
    case 1:
        return l.byte() % 2 == 1;
    case 2:
        return static_cast<std::int64_t>(static_cast<std::int8_t>(l.byte()));
    case 3:
        return static_cast<std::int64_t>(l.u64());
    case 4:
        return l.u64();
    case 5:
        return std::bit_cast<double>(l.u64()); // any double, NaN and infinities too
    case 6:
        return static_cast<double>(static_cast<std::int8_t>(l.byte())) / 4.0;
    case 7:
        return l.texto();
    case 8:
        return std::string(kNomes[l.byte() % kNomes.size()]);
    case 9:
    case 10: {
        Json lista = Json::array();
        const std::size_t n = l.byte() % 6;
        for (std::size_t i = 0; i < n && !l.fim(); ++i)
            lista.push_back(profundidade < 4 ? valor(l, profundidade + 1)
                                             : Json(static_cast<std::int64_t>(l.byte())));
        return lista;
    }
    default: {
        Json objeto = Json::object();
        const std::size_t n = l.byte() % 6;
        for (std::size_t i = 0; i < n && !l.fim(); ++i)
            objeto[std::string(kChaves[l.byte() % kChaves.size()])] =
                profundidade < 4 ? valor(l, profundidade + 1) : Json(nullptr);
        return objeto;
    }
    }
}

struct Bancada {
    Bancada() {
        char modelo[] = "/tmp/vellamor-fuzz-XXXXXX";
        verificar(::mkdtemp(modelo) != nullptr);
        pasta = modelo;
        auto banco = vellamor::open_index(pasta / "index.db");
        verificar(banco.has_value());
        auto [cmd_tx, cmd_rx] = vellamor::make_channel<vellamor::EngineCommand>();
        auto [ev_tx, ev_rx] = vellamor::make_channel<vellamor::EngineEvent>();
        comandos = std::move(cmd_rx);
        eventos = std::move(ev_tx);
        std::optional<vellamor::EngineHandle> motor;
        motor.emplace(std::move(cmd_tx), std::move(ev_rx), std::make_shared<vellamor::VolumeCell>(),
                      std::thread{}, 2, 48000);
        estado = std::make_shared<vellamor::Estado>(std::make_shared<vellamor::CompositeFs>(),
                                                    std::move(*banco), vellamor::Raizes{},
                                                    std::move(motor));
        // A few tracks, so that playing and the queue reach the index's rows.
        auto b = estado->banco.travar();
        const auto fonte = vellamor::add_source(*b, pasta.string(), "fuzz");
        verificar(fonte.has_value());
        for (int i = 0; i < 4; ++i) {
            vellamor::ScannedTrack t;
            t.source_id = *fonte;
            t.node_id = (pasta / ("t" + std::to_string(i) + ".wav")).string();
            t.rel_path = t.file_name = "t" + std::to_string(i) + ".wav";
            t.ext = "wav";
            if (i % 2 == 0)
                t.duration_ms = 1000 * i;
            verificar(vellamor::upsert_track(*b, t, 1).has_value());
        }
    }
    ~Bancada() {
        estado.reset();
        std::error_code ec;
        std::filesystem::remove_all(pasta, ec);
    }

    std::filesystem::path pasta;
    std::shared_ptr<vellamor::Estado> estado;
    vellamor::Receiver<vellamor::EngineCommand> comandos;
    vellamor::Sender<vellamor::EngineEvent> eventos;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Bancada bancada;
    Leitor l{data, size};

    std::string nome;
    const std::uint8_t escolha = l.byte();
    if (escolha < 200) {
        nome = kNomes[escolha % kNomes.size()];
        // Now and then a near miss: one byte changed, added or taken away.
        if (escolha >= 175 && !nome.empty()) {
            const std::uint8_t b = l.byte();
            const std::size_t i = b % nome.size();
            switch (b % 3) {
            case 0:
                nome[i] = static_cast<char>(l.byte());
                break;
            case 1:
                nome.insert(nome.begin() + static_cast<std::ptrdiff_t>(i),
                            static_cast<char>(l.byte()));
                break;
            default:
                nome.erase(i, 1);
                break;
            }
        }
    } else {
        nome = l.texto();
    }

    // Found by the fuzzer's own string comparisons all the same.
    if (nome == "adicionar_fonte" || nome == "varrer")
        return 0;

    Json args;
    const std::uint8_t forma = l.byte();
    if (forma % 4 == 0) {
        // The rest as JSON text, as the window's bridge would hand it over.
        const auto texto = std::string_view(reinterpret_cast<const char*>(data) + l.pos,
                                            size - std::min(size, l.pos));
        args = Json::parse(texto, nullptr, false);
        if (args.is_discarded())
            args = Json::object();
    } else {
        args = Json::object();
        while (!l.fim())
            args[std::string(kChaves[l.byte() % kChaves.size()])] = valor(l, 0);
    }

    int respostas = 0;
    vellamor::Invocacao chamada{nome, args, forma % 8 == 7, [&](vellamor::Resultado r) {
                                    ++respostas;
                                    if (r)
                                        (void)vellamor::escrever_json(*r);
                                    else
                                        (void)vellamor::escrever_json(Json(r.error()));
                                }};
    const bool conhecido = vellamor::despachar_comando(*bancada.estado, chamada);
    verificar(conhecido ? respostas == 1 : respostas == 0);

    // The engine answers nothing here; what was sent is dropped, and the event thread's pass
    // has nothing to apply.
    while (bancada.comandos.try_recv()) {
    }
    verificar(!vellamor::passo_de_eventos(*bancada.estado, nullptr));
    (void)vellamor::escrever_json(vellamor::para_json(bancada.estado->montar_estado_player()));
    return 0;
}
