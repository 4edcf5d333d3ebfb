#include "comandos.h"

#include "atualizacao.h"
#include "comandos_biblioteca.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace vellamor {

namespace {

// ---- Value descriptions in the JSON reader's words ----------------------------------------------

// A float as the reader prints it: the shortest decimal that reads back, never in exponent form,
// an integral value with ".0".
std::string texto_flutuante(double v) {
    char buf[400]; // 309 integral digits at most, plus sign and fraction
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s = r.ec == std::errc{} ? std::string(buf, r.ptr) : fmt::format("{}", v);
    if (std::isfinite(v) && s.find('.') == std::string::npos)
        s += ".0";
    return s;
}

bool escapar_como_codigo(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// A text quoted and escaped the way the reader shows strings: \" \\ \t \r \n \0, other control
// and invisible characters as \u{hex}.
std::string texto_citado(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80             ? 1
                        : (b & 0xE0) == 0xC0 ? 2
                        : (b & 0xF0) == 0xE0 ? 3
                        : (b & 0xF8) == 0xF0 ? 4
                                             : 1;
        if (i + n > s.size())
            n = 1;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool valido = n > 1 || b < 0x80;
        for (std::size_t k = 1; k < n && valido; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            valido = (cont & 0xC0) == 0x80;
            c = (c << 6) | (cont & 0x3F);
        }
        if (!valido) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (escapar_como_codigo(c))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string tipo_invalido(const Json& v, std::string_view esperado) {
    return fmt::format("invalid type: {}, expected {}", descrever_valor(v), esperado);
}

std::string valor_invalido(const Json& v, std::string_view esperado) {
    return fmt::format("invalid value: {}, expected {}", descrever_valor(v), esperado);
}

// ---- Reading one value --------------------------------------------------------------------------

template <class T>
using Lido = std::expected<T, std::string>; // the error is the detail text

Lido<std::int64_t> ler_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(valor_invalido(v, "i64"));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(tipo_invalido(v, "i64"));
}

Lido<std::uint64_t> ler_u64(const Json& v, std::uint64_t maximo, std::string_view nome) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > maximo)
            return std::unexpected(valor_invalido(v, nome));
        return u;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > maximo)
            return std::unexpected(valor_invalido(v, nome));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(tipo_invalido(v, nome));
}

Lido<std::uint32_t> ler_u32(const Json& v) {
    auto u = ler_u64(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!u)
        return std::unexpected(std::move(u.error()));
    return static_cast<std::uint32_t>(*u);
}

Lido<double> ler_f64(const Json& v) {
    if (v.is_number())
        return v.get<double>();
    return std::unexpected(tipo_invalido(v, "f64"));
}

// The nearest f32; a double beyond the f32 range becomes an infinity of its sign (the
// conversion itself is undefined there), which the commands' clamps then bound.
Lido<float> ler_f32(const Json& v) {
    if (!v.is_number())
        return std::unexpected(tipo_invalido(v, "f32"));
    const double d = v.get<double>();
    constexpr double kMaximo = std::numeric_limits<float>::max();
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    if (d > kMaximo)
        return std::numeric_limits<float>::infinity();
    if (d < -kMaximo)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Lido<bool> ler_bool(const Json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    return std::unexpected(tipo_invalido(v, "a boolean"));
}

Lido<std::string> ler_texto(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    return std::unexpected(tipo_invalido(v, "a string"));
}

Lido<std::vector<std::int64_t>> ler_lista_i64(const Json& v) {
    if (!v.is_array())
        return std::unexpected(tipo_invalido(v, "a sequence"));
    std::vector<std::int64_t> ids;
    ids.reserve(v.size());
    for (const Json& e : v) {
        auto id = ler_i64(e);
        if (!id)
            return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

Lido<std::optional<double>> ler_f64_opcional(const Json& v) {
    if (v.is_null())
        return std::optional<double>{};
    auto d = ler_f64(v);
    if (!d)
        return std::unexpected(std::move(d.error()));
    return std::optional<double>(*d);
}

// ---- Reading the arguments of one call ----------------------------------------------------------

class Argumentos {
public:
    Argumentos(const Invocacao& chamada, std::string_view comando)
        : chamada_(chamada), comando_(comando) {}

    // The value under `chave` read by `leitor`; the error is the whole refusal text.
    template <class F>
    auto ler(std::string_view chave, F&& leitor) const
        -> Lido<typename decltype(leitor(Json()))::value_type> {
        if (chamada_.bytes)
            return recusa(chave, fmt::format("command {} expected a value for key {} but the IPC "
                                             "call used a bytes payload",
                                             comando_, chave));
        const Json* v = valor(chave);
        if (!v)
            return recusa(chave,
                          fmt::format("command {} missing required key {}", comando_, chave));
        auto lido = leitor(*v);
        if (!lido)
            return recusa(chave, lido.error());
        return std::move(*lido);
    }

    // Like `ler`, but a missing key gives none.
    Lido<std::optional<double>> ler_f64_opcional(std::string_view chave) const {
        if (!chamada_.bytes && !valor(chave))
            return std::optional<double>{};
        return ler(chave, vellamor::ler_f64_opcional);
    }

private:
    const Json* valor(std::string_view chave) const {
        const Json& args = chamada_.args;
        if (!args.is_object())
            return nullptr;
        const auto it = args.find(chave);
        return it == args.end() ? nullptr : &*it;
    }

    std::unexpected<std::string> recusa(std::string_view chave, std::string_view detalhe) const {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", chave, comando_, detalhe));
    }

    const Invocacao& chamada_;
    std::string_view comando_;
};

// ---- The command names --------------------------------------------------------------------------

enum class Comando {
    fontes,
    adicionar_fonte,
    remover_fonte,
    varrer,
    pastas,
    consultar,
    recentes,
    artistas,
    albuns,
    resumo,
    tocar,
    alternar,
    parar,
    proximo,
    anterior,
    posicionar,
    volume,
    velocidade,
    aleatorio,
    repeticao,
    definir_repeticao,
    afinar,
    afinar_faixa,
    eq_ligado,
    eq_banda,
    eq_preamp,
    eq_plano,
    playlists,
    criar_playlist,
    renomear_playlist,
    apagar_playlist,
    playlist_faixas,
    adicionar_a_playlist,
    remover_da_playlist,
    estado_player,
    verificar_atualizacao,
    instalar_atualizacao,
};

struct NomeComando {
    std::string_view nome;
    Comando comando;
};

constexpr std::array<NomeComando, 37> kComandos{{
    {"fontes", Comando::fontes},
    {"adicionar_fonte", Comando::adicionar_fonte},
    {"remover_fonte", Comando::remover_fonte},
    {"varrer", Comando::varrer},
    {"pastas", Comando::pastas},
    {"consultar", Comando::consultar},
    {"recentes", Comando::recentes},
    {"artistas", Comando::artistas},
    {"albuns", Comando::albuns},
    {"resumo", Comando::resumo},
    {"tocar", Comando::tocar},
    {"alternar", Comando::alternar},
    {"parar", Comando::parar},
    {"proximo", Comando::proximo},
    {"anterior", Comando::anterior},
    {"posicionar", Comando::posicionar},
    {"volume", Comando::volume},
    {"velocidade", Comando::velocidade},
    {"aleatorio", Comando::aleatorio},
    {"repeticao", Comando::repeticao},
    {"definir_repeticao", Comando::definir_repeticao},
    {"afinar", Comando::afinar},
    {"afinar_faixa", Comando::afinar_faixa},
    {"eq_ligado", Comando::eq_ligado},
    {"eq_banda", Comando::eq_banda},
    {"eq_preamp", Comando::eq_preamp},
    {"eq_plano", Comando::eq_plano},
    {"playlists", Comando::playlists},
    {"criar_playlist", Comando::criar_playlist},
    {"renomear_playlist", Comando::renomear_playlist},
    {"apagar_playlist", Comando::apagar_playlist},
    {"playlist_faixas", Comando::playlist_faixas},
    {"adicionar_a_playlist", Comando::adicionar_a_playlist},
    {"remover_da_playlist", Comando::remover_da_playlist},
    {"estado_player", Comando::estado_player},
    {"verificar_atualizacao", Comando::verificar_atualizacao},
    {"instalar_atualizacao", Comando::instalar_atualizacao},
}};

constexpr std::size_t kMenorNome = 5;
constexpr std::size_t kMaiorNome = 21;

// The names grouped by length, so a lookup compares the bytes of the few names of that length.
struct IndicePorTamanho {
    std::array<std::array<const NomeComando*, 8>, kMaiorNome + 1> nomes{};
    std::array<std::size_t, kMaiorNome + 1> quantos{};
};

constexpr IndicePorTamanho indexar() {
    IndicePorTamanho indice;
    for (const auto& c : kComandos) {
        const std::size_t n = c.nome.size();
        indice.nomes[n][indice.quantos[n]++] = &c;
    }
    return indice;
}

constexpr IndicePorTamanho kPorTamanho = indexar();

static_assert([] {
    for (const auto& c : kComandos)
        if (c.nome.size() < kMenorNome || c.nome.size() > kMaiorNome)
            return false;
    return true;
}());

std::optional<Comando> reconhecer(std::string_view nome) {
    if (nome.size() < kMenorNome || nome.size() > kMaiorNome)
        return std::nullopt;
    for (std::size_t i = 0; i < kPorTamanho.quantos[nome.size()]; ++i)
        if (kPorTamanho.nomes[nome.size()][i]->nome == nome)
            return kPorTamanho.nomes[nome.size()][i]->comando;
    return std::nullopt;
}

// ---- Running one command -----------------------------------------------------------------------

Resultado executar(Comando comando, Estado& e, const Argumentos& a) {
    // Reads the arguments in order; the first refusal is the answer.
#define LER(var, chave, leitor)                                                                    \
    auto var = a.ler(chave, leitor);                                                               \
    if (!var)                                                                                      \
        return std::unexpected(std::move(var.error()));

    const auto u64 = [](const Json& v) {
        return ler_u64(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    };

    switch (comando) {
    case Comando::fontes:
        return fontes(e);
    case Comando::adicionar_fonte: {
        LER(caminho, "caminho", ler_texto);
        return adicionar_fonte(e, *caminho);
    }
    case Comando::remover_fonte: {
        LER(id, "id", ler_i64);
        return remover_fonte(e, *id);
    }
    case Comando::varrer: {
        LER(id, "id", ler_i64);
        return varrer(e, *id);
    }
    case Comando::pastas: {
        LER(fonte, "fonteId", ler_i64);
        return pastas(e, *fonte);
    }
    case Comando::consultar: {
        LER(consulta, "consulta", ler_consulta);
        return consultar(e, *consulta);
    }
    case Comando::recentes: {
        LER(limite, "limite", ler_u32);
        return recentes(e, *limite);
    }
    case Comando::artistas: {
        LER(limite, "limite", ler_u32);
        return artistas(e, *limite);
    }
    case Comando::albuns: {
        LER(limite, "limite", ler_u32);
        return albuns(e, *limite);
    }
    case Comando::resumo:
        return resumo(e);
    case Comando::tocar: {
        LER(faixa, "faixaId", ler_i64);
        LER(fila, "fila", ler_lista_i64);
        return tocar(e, *faixa, *fila);
    }
    case Comando::alternar:
        return alternar(e);
    case Comando::parar:
        return parar(e);
    case Comando::proximo:
        return proximo(e);
    case Comando::anterior:
        return anterior(e);
    case Comando::posicionar: {
        LER(segundos, "segundos", ler_f64);
        return posicionar(e, *segundos);
    }
    case Comando::volume: {
        LER(valor, "valor", ler_f32);
        return volume(e, *valor);
    }
    case Comando::velocidade: {
        LER(valor, "valor", ler_f64);
        return velocidade(e, *valor);
    }
    case Comando::aleatorio: {
        LER(ligado, "ligado", ler_bool);
        return aleatorio(e, *ligado);
    }
    case Comando::repeticao:
        return repeticao(e);
    case Comando::definir_repeticao: {
        LER(modo, "modo", ler_texto);
        return definir_repeticao(e, *modo);
    }
    case Comando::afinar: {
        LER(cents, "cents", ler_f64);
        return afinar(e, *cents);
    }
    case Comando::afinar_faixa: {
        LER(faixa, "faixaId", ler_i64);
        auto cents = a.ler_f64_opcional("cents");
        if (!cents)
            return std::unexpected(std::move(cents.error()));
        return afinar_faixa(e, *faixa, *cents);
    }
    case Comando::eq_ligado: {
        LER(ligado, "ligado", ler_bool);
        return eq_ligado(e, *ligado);
    }
    case Comando::eq_banda: {
        LER(indice, "indice", u64);
        LER(db, "db", ler_f32);
        return eq_banda(e, *indice, *db);
    }
    case Comando::eq_preamp: {
        LER(db, "db", ler_f32);
        return eq_preamp(e, *db);
    }
    case Comando::eq_plano:
        return eq_plano(e);
    case Comando::playlists:
        return playlists(e);
    case Comando::criar_playlist: {
        LER(nome, "nome", ler_texto);
        return criar_playlist(e, *nome);
    }
    case Comando::renomear_playlist: {
        LER(id, "id", ler_i64);
        LER(nome, "nome", ler_texto);
        return renomear_playlist(e, *id, *nome);
    }
    case Comando::apagar_playlist: {
        LER(id, "id", ler_i64);
        return apagar_playlist(e, *id);
    }
    case Comando::playlist_faixas: {
        LER(id, "id", ler_i64);
        return playlist_faixas(e, *id);
    }
    case Comando::adicionar_a_playlist: {
        LER(id, "id", ler_i64);
        LER(faixas, "faixas", ler_lista_i64);
        return adicionar_a_playlist(e, *id, *faixas);
    }
    case Comando::remover_da_playlist: {
        LER(id, "id", ler_i64);
        LER(faixa, "faixaId", ler_i64);
        return remover_da_playlist(e, *id, *faixa);
    }
    case Comando::estado_player:
        return estado_player(e);
    case Comando::verificar_atualizacao:
    case Comando::instalar_atualizacao:
        break; // handed to the async runtime by the caller
    }
#undef LER
    return Json(nullptr);
}

} // namespace

std::string descrever_valor(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", texto_flutuante(v.get<double>()));
    case Json::value_t::string:
        return "string " + texto_citado(v.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    return "null";
}

bool despachar_comando(Estado& estado, Invocacao& chamada,
                       const std::shared_ptr<const Atualizacoes>& atualizacoes) {
    const auto comando = reconhecer(chamada.nome);
    if (!comando)
        return false;

    if (*comando == Comando::verificar_atualizacao || *comando == Comando::instalar_atualizacao) {
        if (!atualizacoes) {
            if (chamada.responder)
                chamada.responder(std::unexpected(std::string("atualizacoes indisponiveis")));
            return true;
        }
        if (*comando == Comando::verificar_atualizacao)
            verificar_atualizacao(atualizacoes, std::move(chamada));
        else
            instalar_atualizacao(atualizacoes, std::move(chamada));
        return true;
    }

    Resultado resposta = executar(*comando, estado, Argumentos(chamada, chamada.nome));
    if (chamada.responder)
        chamada.responder(std::move(resposta));
    return true;
}

} // namespace vellamor
