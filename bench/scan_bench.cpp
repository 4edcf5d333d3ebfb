// The library scan over generated trees of 10k and 100k WAVE files (about 100 files per artist,
// 10 per album folder): the first pass into an empty index, an unchanged rescan, a rescan with
// 1% of the files touched, and a rescan that prunes 10% of the tracks while playlists and plays
// point at them. Beside them, in the same run and over the same tree, the two floors a scan
// cannot go below: `find -printf '%s %T@\n'` (one listing and one stat per file, what an
// unchanged rescan must at least do) and a bare loop of TagLib FileRef over every file (what a
// first pass must at least read). Then an unchanged rescan with a broken cover link in every album
// folder, and last `consultar` with a text chip over the 100k library.
//
// The trees are generated into a temporary folder at start and removed at exit.
// VELLAMOR_BENCH_SIZES=10000 limits the sizes.
#include "comandos_biblioteca.h"
#include "estado.h"
#include "query.h"
#include "testsupport.h"
#include "varredura.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <taglib/fileref.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vellamor;
namespace fs = std::filesystem;

std::vector<int> tamanhos() {
    std::vector<int> out;
    const char* env = std::getenv("VELLAMOR_BENCH_SIZES");
    std::string s = env ? env : "10000,100000";
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t fim = s.find(',', pos);
        if (fim == std::string::npos)
            fim = s.size();
        if (fim > pos)
            out.push_back(std::stoi(s.substr(pos, fim - pos)));
        pos = fim + 1;
    }
    return out;
}

void falhar(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    std::exit(1);
}

// One generated tree with its own index (scanned once), shared by the benchmarks of one size.
struct Arvore {
    testsupport::TempDir tmp;
    fs::path raiz;
    std::vector<std::string> arquivos; // canonical paths, in creation order
    std::shared_ptr<Estado> estado;
    std::int64_t fonte = 0;
    int playlists = 0;

    explicit Arvore(int n) {
        raiz = fs::canonical(tmp.path()) / "Musica";
        // A tenth of a second of 8 kHz mono: 1.6 kB per file, written from one buffer.
        const fs::path modelo = tmp / "modelo.wav";
        testsupport::write_wav(modelo, testsupport::sine(440, 0.1, 1, 8000), 1, 8000);
        const std::string bytes = testsupport::read_file(modelo);
        fs::remove(modelo);
        arquivos.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int artista = i / 100, album = (i / 10) % 10, faixa = i % 10 + 1;
            fs::path p = raiz / fmt::format("Artista {:04}", artista) /
                         fmt::format("Album {:02}", album) /
                         fmt::format("{:02} - Artista {:04} - Faixa {}.wav", faixa, artista, i);
            if (faixa == 1)
                fs::create_directories(p.parent_path());
            testsupport::write_file(p, bytes);
            arquivos.push_back(p.string());
        }
        estado = novo_estado(tmp / "index.db");
        auto f = adicionar_fonte(*estado, raiz.string());
        if (!f)
            falhar(f.error());
        fonte = (*f)["id"].get<std::int64_t>();
        varrer_ok(*estado, fonte);
    }

    static std::shared_ptr<Estado> novo_estado(const fs::path& indice) {
        fs::remove(indice);
        fs::remove(indice.string() + "-wal");
        fs::remove(indice.string() + "-shm");
        auto banco = open_index(indice);
        if (!banco)
            falhar(banco.error().display());
        return std::make_shared<Estado>(std::make_shared<CompositeFs>(), std::move(*banco),
                                        Raizes{}, std::nullopt);
    }

    static RelatorioVarredura varrer_ok(Estado& e, std::int64_t id) {
        auto r = varrer_fonte(e, id);
        if (!r)
            falhar(r.error());
        if (!r->erros.empty())
            falhar("scan reported: " + r->erros.front());
        return *r;
    }

    // Ten playlists holding every fifth track (in path order) between them, and a play of each.
    void povoar_playlists() {
        auto banco = estado->banco.travar();
        TrackQuery todas;
        todas.sort = SortKey::Path;
        auto faixas = query_tracks(*banco, todas);
        if (!faixas)
            falhar(faixas.error().display());
        for (std::size_t p = 0; p < 10; ++p) {
            auto id = create_playlist(*banco, fmt::format("Playlist {}", p));
            if (!id)
                falhar(id.error().display());
            std::vector<std::int64_t> ids;
            for (std::size_t i = p * 5; i < faixas->size(); i += 50)
                ids.push_back((*faixas)[i].id);
            if (auto r = add_to_playlist(*banco, *id, ids); !r)
                falhar(r.error().display());
            for (std::int64_t t : ids)
                (void)record_play(*banco, t, 60, false);
        }
    }
};

std::map<int, std::unique_ptr<Arvore>>& arvores() {
    static std::map<int, std::unique_ptr<Arvore>> m;
    return m;
}

Arvore& arvore(int n) {
    auto& a = arvores()[n];
    if (!a)
        a = std::make_unique<Arvore>(n);
    return *a;
}

void contar(benchmark::State& state, const RelatorioVarredura& r) {
    state.counters["encontrados"] = static_cast<double>(r.encontrados);
    state.counters["lidos"] = static_cast<double>(r.lidos);
    state.counters["removidos"] = static_cast<double>(r.removidos);
}

void BM_PrimeiraVarredura(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    RelatorioVarredura r;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = Arvore::novo_estado(a.tmp / "primeira.db");
        auto f = adicionar_fonte(*e, a.raiz.string());
        if (!f)
            falhar(f.error());
        state.ResumeTiming();
        r = Arvore::varrer_ok(*e, (*f)["id"].get<std::int64_t>());
    }
    contar(state, r);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TagLibFileRef(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::int64_t ms = 0;
        for (const std::string& p : a.arquivos) {
            TagLib::FileRef f(p.c_str(), true, TagLib::AudioProperties::Average);
            if (!f.isNull() && f.tag())
                benchmark::DoNotOptimize(f.tag()->title());
            if (!f.isNull() && f.audioProperties())
                ms += f.audioProperties()->lengthInMilliseconds();
        }
        benchmark::DoNotOptimize(ms);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReleituraSemMudancas(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    RelatorioVarredura r;
    for (auto _ : state)
        r = Arvore::varrer_ok(*a.estado, a.fonte);
    contar(state, r);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An unchanged rescan of a tree with a broken link named capa.jpg in every album folder (a cover
// picture on a drive that is not there): nothing a track could be, so nothing to spare.
void BM_ReleituraCapasQuebradas(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    std::vector<fs::path> links;
    for (std::size_t i = 0; i < a.arquivos.size(); i += 10) {
        links.push_back(fs::path(a.arquivos[i]).parent_path() / "capa.jpg");
        fs::create_symlink(a.tmp / "sem-disco" / "capa.jpg", links.back());
    }
    RelatorioVarredura r;
    for (auto _ : state) {
        r = varrer_fonte(*a.estado, a.fonte).value_or(RelatorioVarredura{});
        if (r.intocados != a.arquivos.size())
            falhar("the rescan did not find every track unchanged");
    }
    for (const fs::path& l : links)
        fs::remove(l);
    contar(state, r);
    state.counters["links"] = static_cast<double>(links.size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FindPrintf(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    const std::string comando =
        fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", a.raiz.string());
    for (auto _ : state)
        if (std::system(comando.c_str()) != 0)
            falhar("find failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReleituraUmPorCento(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    RelatorioVarredura r;
    std::int64_t instante = 1600000000;
    for (auto _ : state) {
        state.PauseTiming();
        ++instante;
        for (std::size_t i = 0; i < a.arquivos.size(); i += 100) {
            timespec t[2] = {{instante, 0}, {instante, 0}};
            ::utimensat(AT_FDCWD, a.arquivos[i].c_str(), t, 0);
        }
        state.ResumeTiming();
        r = Arvore::varrer_ok(*a.estado, a.fonte);
    }
    contar(state, r);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PodaDezPorCento(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    const fs::path fora = a.tmp / "fora";
    fs::create_directories(fora);
    RelatorioVarredura r;
    for (auto _ : state) {
        state.PauseTiming();
        // The playlists and plays point at tracks that are about to go (every tenth file's).
        a.povoar_playlists();
        for (std::size_t i = 0; i < a.arquivos.size(); i += 10)
            fs::rename(a.arquivos[i], fora / std::to_string(i));
        state.ResumeTiming();
        r = Arvore::varrer_ok(*a.estado, a.fonte);
        state.PauseTiming();
        for (std::size_t i = 0; i < a.arquivos.size(); i += 10)
            fs::rename(fora / std::to_string(i), a.arquivos[i]);
        Arvore::varrer_ok(*a.estado, a.fonte);
        {
            auto banco = a.estado->banco.travar();
            auto lista = list_playlists(*banco);
            for (const auto& p : lista ? *lista : std::vector<PlaylistRow>{})
                (void)delete_playlist(*banco, p.id);
        }
        state.ResumeTiming();
    }
    contar(state, r);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ConsultarTexto(benchmark::State& state) {
    Arvore& a = arvore(static_cast<int>(state.range(0)));
    ConsultaDto c;
    c.fichas.push_back(FichaDto{FichaDto::Texto{"faixa 7", false}});
    c.limite = 300;
    std::uint32_t total = 0;
    for (auto _ : state) {
        auto r = consultar(*a.estado, c);
        if (!r)
            falhar(r.error());
        total = (*r)["total"].get<std::uint32_t>();
        benchmark::DoNotOptimize(r);
    }
    state.counters["total"] = total;
}

void registrar() {
    for (int n : tamanhos()) {
        const int vezes = n >= 100000 ? 1 : 3;
        auto ms = benchmark::kMillisecond;
        benchmark::RegisterBenchmark("PrimeiraVarredura", BM_PrimeiraVarredura)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("TagLibFileRef", BM_TagLibFileRef)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ReleituraSemMudancas", BM_ReleituraSemMudancas)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ReleituraCapasQuebradas", BM_ReleituraCapasQuebradas)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("FindPrintf", BM_FindPrintf)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("ReleituraUmPorCento", BM_ReleituraUmPorCento)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        benchmark::RegisterBenchmark("PodaDezPorCento", BM_PodaDezPorCento)
            ->Arg(n)
            ->Unit(ms)
            ->Iterations(vezes)
            ->UseRealTime();
        if (n >= 100000)
            benchmark::RegisterBenchmark("ConsultarTexto", BM_ConsultarTexto)
                ->Arg(n)
                ->Unit(ms)
                ->UseRealTime();
    }
}

// Collects each run's time per item so that main can print the side-by-side ratios.
class Relator : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> tempos; // "name/size" -> real time of one iteration, ms

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            tempos[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registrar();
    Relator relator;
    benchmark::RunSpecifiedBenchmarks(&relator);
    std::printf("\n");
    for (int n : tamanhos()) {
        auto razao = [&](const char* a, const char* b, double meta) {
            auto ta = relator.tempos.find(
                fmt::format("{}/{}/iterations:{}/real_time", a, n, n >= 100000 ? 1 : 3));
            auto tb = relator.tempos.find(
                fmt::format("{}/{}/iterations:{}/real_time", b, n, n >= 100000 ? 1 : 3));
            if (ta == relator.tempos.end() || tb == relator.tempos.end() || tb->second <= 0)
                return;
            std::printf("%d files: %s / %s = %.2f (goal <= %.1f)\n", n, a, b,
                        ta->second / tb->second, meta);
        };
        razao("ReleituraSemMudancas", "FindPrintf", 3.0);
        razao("PrimeiraVarredura", "TagLibFileRef", 1.5);
    }
    arvores().clear();
    benchmark::Shutdown();
    return 0;
}
