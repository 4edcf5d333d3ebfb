// Fills a data folder's index with generated tracks for the page's measurements (a test tool,
// not part of the product):
//
//   vellamor_gerar_indice <data-folder> <music-folder> <tracks> <real-files>
//
// Registers <music-folder> as a source and stores <tracks> tracks below it: ten per album,
// eight albums per artist, titles of one to three words. Only the first <real-files> of them in
// path order exist on disk (two-second WAVE tones), enough to play; the others are rows only.
// The inserts run in one transaction: that is the generator's choice, not how a scan writes.
#include "index.h"
#include "lib.h"

#include "testsupport.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace vellamor;
namespace fs = std::filesystem;

constexpr std::string_view kPalavras[] = {
    "amor",    "luz",     "noite",  "mar",   "vento",  "sol",   "lua",     "rio",
    "estrada", "saudade", "fogo",   "chuva", "cidade", "tempo", "sonho",   "janela",
    "verao",   "inverno", "azul",   "verde", "ouro",   "prata", "caminho", "ponte",
    "estrela", "neblina", "aurora", "brisa", "serra",  "praia", "deserto", "floresta",
};

std::string titulo(std::uint64_t i) {
    const std::size_t n = std::size(kPalavras);
    std::string t(kPalavras[(i * 7) % n]);
    if (i % 3 != 0)
        t += fmt::format(" {}", kPalavras[(i * 13 + 5) % n]);
    if (i % 5 == 0)
        t += fmt::format(" {}", kPalavras[(i * 29 + 11) % n]);
    t[0] = static_cast<char>(t[0] - 'a' + 'A');
    return t;
}

bool numero(const char* texto, std::uint64_t& saida) {
    std::string_view s(texto);
    auto [fim, erro] = std::from_chars(s.data(), s.data() + s.size(), saida);
    return erro == std::errc{} && fim == s.data() + s.size();
}

bool executar(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t total = 0, reais = 0;
    if (argc != 5 || !numero(argv[3], total) || !numero(argv[4], reais)) {
        std::fprintf(stderr, "uso: vellamor_gerar_indice <pasta-de-dados> <pasta-de-musica> "
                             "<faixas> <arquivos-reais>\n");
        return 2;
    }
    fs::create_directories(argv[1]);
    fs::create_directories(argv[2]);
    auto raiz = resolver_raiz(argv[2]);
    if (!raiz) {
        std::fprintf(stderr, "%s\n", raiz.error().display().c_str());
        return 1;
    }
    auto banco = open_index(fs::path(argv[1]) / "index.db");
    if (!banco) {
        std::fprintf(stderr, "%s\n", banco.error().display().c_str());
        return 1;
    }
    auto fonte = add_source(*banco, raiz->string(), raiz->filename().string());
    if (!fonte) {
        std::fprintf(stderr, "%s\n", fonte.error().display().c_str());
        return 1;
    }

    const auto tom = testsupport::sine(440.0, 2.0, 1, 22050, 0.3);
    if (!executar(banco->get(), "BEGIN"))
        return 1;
    for (std::uint64_t i = 0; i < total; ++i) {
        const std::uint64_t album = i / 10, artista = album / 8;
        ScannedTrack t;
        t.source_id = *fonte;
        t.title = titulo(i);
        t.artist = fmt::format("Artista {:05}", artista);
        t.album = fmt::format("Album {:06}", album);
        t.track_no = static_cast<std::uint32_t>(i % 10 + 1);
        t.parent_path = fmt::format("{}/{}", *t.artist, *t.album);
        t.file_name = fmt::format("{:02} {}.wav", *t.track_no, *t.title);
        t.ext = "wav";
        t.rel_path = fmt::format("{}/{}", t.parent_path, t.file_name);
        t.node_id = (*raiz / t.rel_path).string();
        t.duration_ms = i < reais ? 2000 : static_cast<std::int64_t>(120000 + (i * 7919) % 240000);
        t.sample_rate = 22050;
        t.channels = 1;
        t.size = 1;
        if (i < reais)
            testsupport::write_wav(t.node_id, tom, 1, 22050);
        if (auto r = upsert_track(*banco, t, 1); !r) {
            std::fprintf(stderr, "%s\n", r.error().display().c_str());
            return 1;
        }
    }
    if (!executar(banco->get(), "COMMIT"))
        return 1;
    std::printf("%llu faixas, %llu arquivos\n", static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(reais));
    return 0;
}
