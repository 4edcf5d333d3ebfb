// The release manifest, versions and the written form of its date.
#include "atualizacao/interno.h"

#include <fmt/format.h>

#include <optional>
#include <tuple>

namespace vellamor {

namespace {

// Reads exactly `n` decimal digits at `p`.
bool digitos(std::string_view s, std::size_t& p, std::size_t n, int& valor) {
    // The length is checked before the loop so that s[p + i] stays inside the text. On failure `p`
    // does not move, though `valor` may already hold the digits read before the bad one.
    if (p + n > s.size())
        return false;
    valor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[p + i];
        if (c < '0' || c > '9')
            return false;
        valor = valor * 10 + (c - '0');
    }
    p += n;
    return true;
}

// Steps over `c` only when it is the next character. At the end of the text or on another
// character `p` stays put, so calls can be chained with || and stop at the first mismatch.
bool caractere(std::string_view s, std::size_t& p, char c) {
    if (p >= s.size() || s[p] != c)
        return false;
    ++p;
    return true;
}

// `mes` must already be 1 to 12, because it indexes the table. A century year is leap only when
// 400 divides it: February has 29 days in 2000 but 28 in 1900.
int dias_do_mes(int ano, int mes) {
    static constexpr int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
    return mes == 2 && bissexto ? 29 : kDias[mes - 1];
}

// An optional text of the manifest: absent or null gives nullopt; anything but a string fails.
std::expected<std::optional<std::string>, std::string> texto_opcional(const Json& objeto,
                                                                      const char* chave) {
    auto it = objeto.find(chave);
    if (it == objeto.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(fmt::format("The release manifest's \"{}\" is not a text", chave));
    return it->get<std::string>();
}
} // namespace

namespace atualizacao {

std::expected<VersaoSemantica, std::string> ler_versao_de(std::string_view texto,
                                                          std::string_view qual) {
    auto v = ler_versao(texto);
    if (!v)
        return std::unexpected(fmt::format("{} is not a version: {}", qual, texto));
    return v;
}

bool mais_nova(const VersaoSemantica& a, const VersaoSemantica& b) {
    // The tuples compare field by field from the left, so 1.10.0 is above 1.9.9 because 10 > 9
    // decides at the second field. Equal versions give false.
    return std::tie(a.maior, a.menor, a.correcao) > std::tie(b.maior, b.menor, b.correcao);
}

std::expected<Atualizacao, std::string> ler_manifesto(std::string_view corpo,
                                                      const std::string& plataforma) {
    // With exceptions turned off, a malformed body comes back as a discarded value, which the next
    // test turns into an error text instead of a throw.
    Json m = Json::parse(corpo, nullptr, false);
    if (m.is_discarded() || !m.is_object())
        return std::unexpected("The release manifest is not a JSON object");
    Atualizacao a;
    auto versao = m.find("version");
    if (versao == m.end() || !versao->is_string())
        return std::unexpected("The release manifest has no \"version\"");
    a.versao = versao->get<std::string>();
    auto notas = texto_opcional(m, "notes");
    if (!notas)
        return std::unexpected(notas.error());
    a.notas = *notas;
    auto data = texto_opcional(m, "pub_date");
    if (!data)
        return std::unexpected(data.error());
    // Only an absent or null date skips this step. An empty string counts as present and is
    // refused by escrever_data, which fails the whole manifest.
    if (*data) {
        auto escrita = escrever_data(**data);
        if (!escrita)
            return std::unexpected(
                fmt::format("The release manifest's \"pub_date\" is invalid: {}", escrita.error()));
        a.data = *escrita;
    }

    // Either a map of entries per platform or one entry at the top level.
    const Json* entrada = &m;
    // Once "platforms" is present the entry must come from it: a top-level "url" is no fallback
    // for a platform that is not listed. A null "platforms" is an error too, unlike a null in the
    // optional texts.
    if (auto plataformas = m.find("platforms"); plataformas != m.end()) {
        if (!plataformas->is_object())
            return std::unexpected("The release manifest's \"platforms\" is not an object");
        auto e = plataformas->find(plataforma);
        if (e == plataformas->end() || !e->is_object())
            return std::unexpected(
                fmt::format("The release manifest has no package for the platform {}", plataforma));
        // The pointer leads into `m`, so `m` must stay alive and unchanged until the last field
        // has been copied out.
        entrada = &*e;
    }
    auto url = entrada->find("url");
    if (url == entrada->end() || !url->is_string())
        return std::unexpected("The release manifest gives no package \"url\"");
    a.url = url->get<std::string>();
    auto assinatura = texto_opcional(*entrada, "signature");
    if (!assinatura)
        return std::unexpected(assinatura.error());
    // An absent or null signature becomes an empty text, so the caller cannot tell it from one
    // written as "".
    a.assinatura = assinatura->value_or("");
    return a;
}

} // namespace atualizacao

// Walks `p` through the text once, then checks the ranges, and writes the date with its own
// offset, not converted to UTC. For example, 2024-05-01T12:30:00.1200Z becomes 2024-05-01
// 12:30:00.12 +00:00:00.
std::expected<std::string, std::string> escrever_data(std::string_view s) {
    auto invalida = [&] {
        return std::unexpected(fmt::format("not an RFC 3339 date-time: {}", s));
    };
    std::size_t p = 0;
    // These can start unset because the || chains below return at the first failed read, so each
    // one is written before it is used.
    int ano, mes, dia, hora, minuto, segundo;
    if (!digitos(s, p, 4, ano) || !caractere(s, p, '-') || !digitos(s, p, 2, mes) ||
        !caractere(s, p, '-') || !digitos(s, p, 2, dia))
        return invalida();
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't'))
        return invalida();
    ++p;
    if (!digitos(s, p, 2, hora) || !caractere(s, p, ':') || !digitos(s, p, 2, minuto) ||
        !caractere(s, p, ':') || !digitos(s, p, 2, segundo))
        return invalida();
    // Nanoseconds: digits past the ninth are below the precision kept.
    std::string fracao;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t inicio = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        if (p == inicio)
            return invalida();
        // The loop above has stepped over every digit, but at most nine are kept, cut and not
        // rounded: .1234567899 keeps 123456789.
        fracao = std::string(s.substr(inicio, std::min<std::size_t>(p - inicio, 9)));
    }
    // Equal fractions get one written form: 500 becomes 5, while 000 or no fraction at all ends up
    // empty and is written as 0.
    while (!fracao.empty() && fracao.back() == '0')
        fracao.pop_back();
    if (fracao.empty())
        fracao = "0";

    char sinal = '+';
    int horas_offset = 0, minutos_offset = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        sinal = s[p++];
        if (!digitos(s, p, 2, horas_offset) || !caractere(s, p, ':') ||
            !digitos(s, p, 2, minutos_offset))
            return invalida();
    } else {
        return invalida();
    }
    if (p != s.size())
        return invalida();
    // The month test must come before dias_do_mes, which would otherwise index outside its table.
    // A leap second, written as 60, is refused.
    if (mes < 1 || mes > 12 || dia < 1 || dia > dias_do_mes(ano, mes) || hora > 23 || minuto > 59 ||
        segundo > 59 || horas_offset > 23 || minutos_offset > 59)
        return invalida();
    // An offset of -00:00 is written as +00:00, so a zero offset has a single form.
    if (horas_offset == 0 && minutos_offset == 0)
        sinal = '+';
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", ano, mes, dia, hora,
                       minuto, segundo, fracao, sinal, horas_offset, minutos_offset);
}

} // namespace vellamor
