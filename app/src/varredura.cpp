#include "varredura.h"

#include "comandos_biblioteca.h"
#include "estado.h"
#include "filename.h"
#include "glob.h"
#include "lib.h"
#include "query.h"
#include "tags.h"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vellamor {

namespace {

constexpr std::array<std::string_view, 12> kExtensoes = {
    "mp3", "ogg", "wav", "m4a", "aac", "wma", "aif", "mp4", "flac", "opus", "aiff", "alac",
};

// Full Unicode lower-case mapping of the root locale; the text itself if ICU refuses it.
std::string minusculas(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status))
        return std::string(s);
    return out;
}

bool tem_componente_vellamor(std::string_view rel) {
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t fim = rel.find('/', pos);
        if (fim == std::string_view::npos)
            fim = rel.size();
        if (rel.substr(pos, fim - pos) == ".vellamor")
            return true;
        pos = fim + 1;
    }
    return false;
}

// The text after the last "." of a name, when the name has an extension at all: none without a
// ".", with nothing after it, or with a space in what follows.
std::optional<std::string_view> extensao(std::string_view nome) {
    std::size_t ponto = nome.rfind('.');
    if (ponto == std::string_view::npos)
        return std::nullopt;
    std::string_view ext = nome.substr(ponto + 1);
    if (ext.empty() || ext.find(' ') != std::string_view::npos)
        return std::nullopt;
    return ext;
}

// The accepted extension of a file name, lower-cased; none for a name the scan passes over.
std::optional<std::string> extensao_aceita(std::string_view nome) {
    auto e = extensao(nome);
    if (!e)
        return std::nullopt;
    std::string ext(*e);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (std::ranges::find(kExtensoes, std::string_view(ext)) == kExtensoes.end())
        return std::nullopt;
    return ext;
}

// Whether a node of this name could be a track or a folder: its name has no extension, or an
// accepted one. A broken link named like a picture or a text is nothing the library misses.
bool pode_ser_faixa_ou_pasta(std::string_view nome) {
    return !extensao(nome) || extensao_aceita(nome);
}

// The name as text for a message: every byte that is not part of valid UTF-8 is written as
// \xNN (and a backslash as \\), so two different names never read the same.
std::string nome_legivel(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char b = byte(i);
        std::size_t n = 0; // length of the valid sequence starting here, 0 when there is none
        if (b < 0x80) {
            n = 1;
        } else if (b >= 0xC2 && b <= 0xF4) {
            const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            // The second byte's range excludes overlong forms, surrogates and values past
            // U+10FFFF; the others are plain continuation bytes.
            const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
            bool ok = i + len <= bytes.size() && byte(i + 1) >= lo && byte(i + 1) <= hi;
            for (std::size_t k = 2; ok && k < len; ++k)
                ok = (byte(i + k) & 0xC0) == 0x80;
            n = ok ? len : 0;
        }
        if (n == 0) {
            out += fmt::format("\\x{:02X}", b);
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Sizes and times come from the system's signed 64-bit fields; saturate rather than wrap.
std::int64_t com_sinal(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(v, kMax));
}

std::optional<std::int64_t> com_sinal(const std::optional<std::uint64_t>& v) {
    if (!v)
        return std::nullopt;
    return com_sinal(*v);
}

std::string juntar(std::string_view pasta, std::string_view nome) {
    std::string out(pasta);
    if (out.empty() || out.back() != '/')
        out += '/';
    out += nome;
    return out;
}

// ---- What the listing does not tell -------------------------------------------------------------
//
// A node id is the node's path here, so the walk asks the system directly for what the
// file-access listing leaves out: which folder a node really is (device and inode, to enter each
// folder once), what kind of node each child is (a link, a regular file, or a pipe, socket or
// device that only looks like a file), where a link really leads, and which children the listing
// dropped or renamed (a child whose metadata cannot be read is left out of it; a name that is not
// UTF-8 is listed under a replacement that leads elsewhere). The kinds come from the folder
// reading itself, so a child costs a system call of its own only when it is a link or when the
// file system does not tell kinds there.

struct Identidade {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const Identidade&) const = default;
};

// A node id holding NUL would name another node in a system call (the call reads up to the NUL);
// the listing refuses such ids, and so does this side.
bool tem_nul(const std::string& node) {
    return node.find('\0') != std::string::npos;
}

std::optional<Identidade> identidade(const std::string& node) {
    if (tem_nul(node))
        return std::nullopt;
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0)
        return std::nullopt;
    return Identidade{st.st_dev, st.st_ino};
}

// What one listed child is on disk.
struct Natureza {
    bool nome_valido = true; // its name on disk is valid UTF-8
    std::string bruto;       // that name, kept only when it is not
    bool regular = true;     // a regular file, after following a link (folders: true)
    bool link_pasta = false; // a link to a folder
    // A link to a folder whose real path lies inside the source: that folder is reached under its
    // real path (`real`), so the link itself is not followed.
    bool link_interno = false;
    std::string real;
};

struct FilhoIlegivel {
    std::string nome;   // as the listing would have written it
    std::string bruto;  // the name on disk
    bool valido = true; // that name is valid UTF-8
    FsError erro;
    bool link = false;     // a link that could not be followed
    bool faltando = false; // ... because its target is not there
};

struct Sondagem {
    std::vector<Natureza> naturezas; // per listed entry, in listing order
    std::vector<FilhoIlegivel> ilegiveis;
};

struct DirFechador {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct LivreC {
    void operator()(char* p) const { std::free(p); }
};

enum class Tipo : unsigned char { Desconhecido, Pasta, Regular, Link, Outro };

Tipo tipo_do_dirent(unsigned char d_type) {
    switch (d_type) {
    case DT_UNKNOWN:
        return Tipo::Desconhecido;
    case DT_DIR:
        return Tipo::Pasta;
    case DT_REG:
        return Tipo::Regular;
    case DT_LNK:
        return Tipo::Link;
    default:
        return Tipo::Outro;
    }
}

Tipo tipo_do_modo(mode_t modo) {
    if (S_ISDIR(modo))
        return Tipo::Pasta;
    if (S_ISREG(modo))
        return Tipo::Regular;
    if (S_ISLNK(modo))
        return Tipo::Link;
    return Tipo::Outro;
}

// The child `bruto` of the folder open as `fd` (at `pasta`), of kind `tipo` as the reading told.
// `raiz` is the real path of the source's folder.
Natureza examinar(int fd, const std::string& pasta, const std::string& bruto, Tipo tipo,
                  const std::string& raiz) {
    Natureza n;
    if (tipo == Tipo::Desconhecido) {
        struct stat st {};
        if (::fstatat(fd, bruto.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return n; // gone meanwhile: the listing's word stands
        tipo = tipo_do_modo(st.st_mode);
    }
    if (tipo != Tipo::Link) {
        n.regular = tipo == Tipo::Regular || tipo == Tipo::Pasta;
        return n;
    }
    struct stat alvo {};
    if (::fstatat(fd, bruto.c_str(), &alvo, 0) != 0)
        return n; // gone meanwhile: the listing's word stands
    n.regular = S_ISREG(alvo.st_mode) || S_ISDIR(alvo.st_mode);
    // A link to a file is a track under the link's own path, wherever it leads: only where a
    // link to a folder leads matters.
    if (!S_ISDIR(alvo.st_mode))
        return n;
    n.link_pasta = true;
    const std::string caminho = juntar(pasta, bruto);
    if (std::unique_ptr<char, LivreC> real(::realpath(caminho.c_str(), nullptr));
        real && is_inside_root(raiz, real.get())) {
        n.link_interno = true;
        n.real = real.get();
    }
    return n;
}

Sondagem sondar(const std::string& pasta, const std::vector<NodeEntry>& listados,
                const std::string& raiz) {
    Sondagem s;
    s.naturezas.assign(listados.size(), Natureza{});
    if (tem_nul(pasta))
        return s;
    std::unique_ptr<DIR, DirFechador> dir(::opendir(pasta.c_str()));
    if (!dir)
        return s; // gone since it was listed: the listing stands as it is
    struct Bruto {
        std::string bruto; // the bytes on disk
        std::string nome;  // as the listing writes it
        bool valido;
        Tipo tipo;
    };
    std::vector<Bruto> brutos;
    bool todos_validos = true;
    while (const dirent* d = ::readdir(dir.get())) {
        std::string_view raw = d->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::string nome = utf8_lossy(raw);
        bool valido = nome == raw;
        todos_validos = todos_validos && valido;
        brutos.push_back(
            Bruto{std::string(raw), std::move(nome), valido, tipo_do_dirent(d->d_type)});
    }
    const int fd = ::dirfd(dir.get());

    // Which name on disk each listed entry is. With valid names, names are unique and equal; else
    // entries of equal names keep the system's enumeration order in the listing, so the k-th
    // listed entry of a name is the k-th name on disk that reads as it.
    std::vector<bool> usado(brutos.size(), false);
    const auto tomar = [&](std::size_t i, std::size_t b) {
        usado[b] = true;
        Natureza& n = s.naturezas[i];
        n = examinar(fd, pasta, brutos[b].bruto, brutos[b].tipo, raiz);
        n.nome_valido = brutos[b].valido;
        if (!n.nome_valido)
            n.bruto = brutos[b].bruto;
    };
    if (todos_validos) {
        std::unordered_map<std::string_view, std::size_t> por_nome;
        por_nome.reserve(brutos.size());
        for (std::size_t b = 0; b < brutos.size(); ++b)
            por_nome.emplace(brutos[b].nome, b);
        for (std::size_t i = 0; i < listados.size(); ++i)
            if (auto it = por_nome.find(listados[i].name); it != por_nome.end())
                tomar(i, it->second); // else it appeared since the listing
    } else {
        // A name on disk that the listing left out (it cannot be examined) is matched to none of
        // the listed entries, so it is told apart from a listed name that reads the same.
        std::unordered_map<std::string_view, std::vector<std::size_t>> por_nome;
        for (std::size_t b = 0; b < brutos.size(); ++b) {
            struct stat st {};
            if (!brutos[b].valido && ::fstatat(fd, brutos[b].bruto.c_str(), &st, 0) != 0)
                continue;
            por_nome[brutos[b].nome].push_back(b);
        }
        std::unordered_map<std::string_view, std::size_t> proximo;
        for (std::size_t i = 0; i < listados.size(); ++i) {
            auto it = por_nome.find(listados[i].name);
            if (it == por_nome.end())
                continue;
            std::size_t& k = proximo[listados[i].name];
            if (k < it->second.size())
                tomar(i, it->second[k++]);
        }
    }
    if (brutos.size() == listados.size())
        return s;

    // The names the listing left out: a child that vanished meanwhile is simply gone; one that
    // is still there but cannot be examined (a broken link, a denied or failing stat) is not.
    for (std::size_t b = 0; b < brutos.size(); ++b) {
        if (usado[b])
            continue;
        const char* nome = brutos[b].bruto.c_str();
        struct stat st {};
        if (::fstatat(fd, nome, &st, 0) == 0)
            continue; // appeared or came back since the listing
        const int erro = errno;
        if (::fstatat(fd, nome, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            st.st_mode = 0;
        }
        const bool link = S_ISLNK(st.st_mode);
        s.ilegiveis.push_back(FilhoIlegivel{brutos[b].nome, brutos[b].bruto, brutos[b].valido,
                                            FsError::from_errno(erro), link,
                                            link && (erro == ENOENT || erro == ENOTDIR)});
    }
    // Reported in listing order, not in the system's.
    std::ranges::stable_sort(s.ilegiveis, [](const FilhoIlegivel& a, const FilhoIlegivel& b) {
        return compare_entries(NodeEntry{.name = a.nome}, NodeEntry{.name = b.nome});
    });
    return s;
}

// ---- One pass
// -------------------------------------------------------------------------------------

class Passo {
public:
    Passo(const IndexConnection& banco, const VaultFs& raiz, const Source& fonte,
          std::int64_t geracao)
        : banco_(banco), raiz_(raiz), fonte_(fonte), geracao_(geracao) {}

    RelatorioVarredura executar() && {
        compilar_exclusoes();
        percorrer();
        podar();
        return std::move(r_);
    }

private:
    void compilar_exclusoes() {
        std::vector<Glob> globs;
        for (const std::string& texto : fonte_.exclude) {
            auto g = Glob::compile(texto);
            if (!g) {
                r_.erros.push_back(
                    fmt::format("padrao de exclusao invalido '{}': {}", texto, g.error()));
                continue;
            }
            globs.push_back(std::move(*g));
        }
        // Building the set from compiled globs cannot fail, so "falha ao montar exclusoes"
        // never arises here.
        exclusoes_ = GlobSet(std::move(globs));
    }

    // Whether the entry at `rel` is skipped before it is looked at: below a ".vellamor" folder
    // (silently) or excluded (counted).
    bool pular(std::string_view rel, bool contar) {
        if (tem_componente_vellamor(rel))
            return true;
        if (!exclusoes_.empty() && exclusoes_.matches(rel)) {
            if (contar)
                ++r_.ignorados;
            return true;
        }
        return false;
    }

    // Each folder is entered once per pass, by (device, inode), so link cycles end.
    //
    // A link to a folder whose real path lies inside the source is not followed at all: the walk
    // reaches that folder under its real path, and that is where its rows live, whichever of the
    // two is met first and whether or not the link is later deleted. Rows that an earlier version
    // stored under such a link's path are moved to the real path (adotar_linhas_do_link).
    //
    // A link to a folder outside the source is followed. When two paths reach one folder, the
    // folder is walked under the path whose rows are already in the index, so adding a second
    // link to it moves nothing: a path with rows below it takes the folder when the walk meets
    // it, in the walk's fixed order (a folder's listing in listing order, folders entered last
    // pushed first), while an outside link without rows waits until the walk has nothing else
    // left and then takes the folder only if no other path has. The paths that lose get the
    // line "pasta ja percorrida ignorada (link?)", and their rows go like any unseen rows.
    void percorrer() {
        std::vector<std::string> pilha{fonte_.node_id};
        if (auto id = identidade(fonte_.node_id))
            visitadas_.insert(*id);
        raiz_real_ = caminho_real(raiz_.root_id());
        std::size_t proxima_espera = 0;
        for (;;) {
            if (pilha.empty()) {
                if (proxima_espera == em_espera_.size())
                    break;
                Espera e = std::move(em_espera_[proxima_espera++]);
                if (!visitadas_.insert(e.id).second)
                    ja_percorrida(e.rel);
                else
                    pilha.push_back(std::move(e.node));
                continue;
            }
            std::string pasta = std::move(pilha.back());
            pilha.pop_back();
            auto entradas = raiz_.list(pasta);
            if (!entradas) {
                r_.erros.push_back(
                    fmt::format("pasta ilegivel {}: {}", pasta, entradas.error().display()));
                poupar_abaixo_de(pasta);
                continue;
            }
            Sondagem sondagem = sondar(pasta, *entradas, raiz_real_);
            for (const FilhoIlegivel& f : sondagem.ilegiveis)
                ilegivel(pasta, f);
            for (std::size_t i = 0; i < entradas->size(); ++i)
                entrada((*entradas)[i], sondagem.naturezas[i], pilha);
        }
        if (nao_arquivos_ > 1)
            r_.erros[linha_nao_arquivo_] += fmt::format(" (e mais {})", nao_arquivos_ - 1);
    }

    void ja_percorrida(const std::string& rel) {
        r_.erros.push_back(fmt::format("pasta ja percorrida ignorada (link?): {}", rel));
    }

    // A child the listing left out because it cannot be examined. A link that cannot be followed
    // is reported only when it could be a track or a folder, with the file-access text for a
    // target that is not there; a name that is not UTF-8 by its bytes. What the index holds of
    // the child is spared: its own row (only a name with an accepted extension can have one) and
    // the rows below it (looked up among the index's folders, so a broken link to a picture
    // costs nothing).
    void ilegivel(const std::string& pasta, const FilhoIlegivel& f) {
        std::string node = juntar(pasta, f.nome);
        auto rel = raiz_.relative_path(node);
        if (!rel || pular(*rel, false))
            return;
        if (!f.link || pode_ser_faixa_ou_pasta(f.nome)) {
            const std::string nome = f.valido ? node : juntar(pasta, nome_legivel(f.bruto));
            const FsError erro = f.faltando ? FsError::not_found(nome) : f.erro;
            r_.erros.push_back(fmt::format("item ilegivel {}: {}", nome, erro.display()));
        }
        if (!f.valido)
            return; // nothing is ever stored under a name that is not UTF-8
        if (extensao_aceita(f.nome))
            poupados_.push_back(std::move(node));
        prefixos_poupados_.push_back(std::move(*rel));
    }

    void poupar_abaixo_de(const std::string& pasta) {
        auto rel = raiz_.relative_path(pasta);
        if (!rel || rel->empty()) {
            raiz_ilegivel_ = true;
            return;
        }
        prefixos_poupados_.push_back(std::move(*rel));
    }

    // The entry's path for a message: its own name as it is on disk when that is not UTF-8 (the
    // folders above it always are: the walk never enters one that is not).
    static std::string rel_legivel(const std::string& rel, const Natureza& n) {
        if (n.nome_valido)
            return rel;
        const std::size_t barra = rel.rfind('/');
        std::string out = barra == std::string::npos ? std::string() : rel.substr(0, barra + 1);
        return out + nome_legivel(n.bruto);
    }

    void nome_invalido(const std::string& rel, const Natureza& n) {
        r_.erros.push_back(
            fmt::format("nome que nao e UTF-8 valido ignorado: {}", rel_legivel(rel, n)));
    }

    void entrada(const NodeEntry& e, const Natureza& n, std::vector<std::string>& pilha) {
        auto rel_lido = raiz_.relative_path(e.node_id);
        if (!rel_lido) {
            r_.erros.push_back(
                fmt::format("caminho invalido {}: {}", e.node_id, rel_lido.error().display()));
            return;
        }
        const std::string& rel = *rel_lido;
        if (pular(rel, true))
            return;

        if (e.is_dir) {
            if (n.link_interno) {
                if (n.nome_valido)
                    adotar_linhas_do_link(rel, n.real);
                return;
            }
            if (!n.nome_valido) {
                nome_invalido(rel, n);
                return;
            }
            if (auto id = identidade(e.node_id)) {
                if (visitadas_.contains(*id)) {
                    ja_percorrida(rel);
                    return;
                }
                if (n.link_pasta && !tem_linhas_abaixo(rel)) {
                    em_espera_.push_back(Espera{e.node_id, rel, *id});
                    return;
                }
                visitadas_.insert(*id);
            }
            pilha.push_back(e.node_id);
            return;
        }

        auto ext = extensao_aceita(e.name);
        if (!ext)
            return;
        if (!n.regular) {
            // A pipe, socket or device (or a link to one) is never opened: reading a pipe waits
            // for a writer, and a device such as /dev/zero never ends. One line per pass.
            if (nao_arquivos_++ == 0) {
                linha_nao_arquivo_ = r_.erros.size();
                r_.erros.push_back(
                    fmt::format("item que nao e arquivo ignorado: {}", rel_legivel(rel, n)));
            }
            return;
        }
        ++r_.encontrados;
        if (!n.nome_valido) {
            // Its node id names another file, or none: storing it would overwrite that file's
            // row or store a path that leads nowhere.
            nome_invalido(rel, n);
            return;
        }

        auto carimbo = track_stamp(banco_, e.node_id);
        if (!carimbo) {
            r_.erros.push_back(
                fmt::format("indice ilegivel para {}: {}", rel, carimbo.error().display()));
            poupados_.push_back(e.node_id);
            return;
        }
        if (*carimbo && (*carimbo)->size == com_sinal(e.size) &&
            (*carimbo)->modified == com_sinal(e.modified)) {
            if (auto marcado = mark_seen(banco_, e.node_id, geracao_); !marcado) {
                r_.erros.push_back(
                    fmt::format("falha ao marcar {}: {}", rel, marcado.error().display()));
                poupados_.push_back(e.node_id);
            }
            ++r_.intocados;
            return;
        }
        switch (ler_e_gravar(e, rel, std::move(*ext), !*carimbo)) {
        case Gravacao::Gravada:
            ++r_.lidos;
            break;
        case Gravacao::Curta:
            ++r_.ignorados;
            break;
        case Gravacao::Falhou:
            break;
        }
    }

    // Whether the index holds rows of this source in the folder `rel` or below it. The source's
    // folders are read from the index once per pass, the first time this is asked; when they
    // cannot be read, the answer is yes, which only costs the work it would have spared.
    bool tem_linhas_abaixo(const std::string& rel) {
        if (!pastas_indexadas_) {
            auto pastas = list_folders(banco_, fonte_.id);
            if (!pastas) {
                pastas_indexadas_.emplace();
                pastas_ilegiveis_ = true;
            } else {
                std::vector<std::string> nomes;
                nomes.reserve(pastas->size());
                for (NameCount& p : *pastas)
                    nomes.push_back(std::move(p.name));
                std::ranges::sort(nomes);
                pastas_indexadas_ = std::move(nomes);
            }
        }
        if (pastas_ilegiveis_)
            return true;
        const std::vector<std::string>& pastas = *pastas_indexadas_;
        if (std::ranges::binary_search(pastas, rel))
            return true;
        const std::string abaixo = rel + "/";
        auto it = std::ranges::lower_bound(pastas, abaixo);
        return it != pastas.end() && it->starts_with(abaixo);
    }

    // The path below the root of a real path inside the source's real folder; none for one
    // outside it or one that is not UTF-8.
    std::optional<std::string> rel_do_real(const std::string& real) const {
        if (!is_utf8(real) || !is_inside_root(raiz_real_, real))
            return std::nullopt;
        std::string_view resto = std::string_view(real).substr(raiz_real_.size());
        while (resto.starts_with('/'))
            resto.remove_prefix(1);
        return std::string(resto);
    }

    TrackQuery da_fonte() const {
        TrackQuery q;
        q.filters.push_back(TrackFilter{FilterKind::Source{fonte_.id}, false});
        q.sort = SortKey::Path;
        return q;
    }

    // An earlier version walked a folder of the source through a link inside it when it met the
    // link first, and stored the folder's tracks under the link's path. The walk now reaches them
    // under the folder's real path (`real`), so each row below the link whose file is the very
    // file at the real path is moved there, with its id and everything attached to it, rather
    // than pruned and stored anew. Where the real path has a row of its own from before this
    // pass, that one stays and the link's goes in the prune.
    void adotar_linhas_do_link(const std::string& rel_link, const std::string& real) {
        if (!tem_linhas_abaixo(rel_link))
            return;
        auto rel_real = rel_do_real(real);
        if (!rel_real)
            return;
        TrackQuery q = da_fonte();
        q.filters.push_back(TrackFilter{FilterKind::Folder{rel_link}, false});
        auto faixas = query_tracks(banco_, q);
        if (!faixas) {
            r_.erros.push_back(
                fmt::format("indice ilegivel para {}: {}", rel_link, faixas.error().display()));
            prefixos_poupados_.push_back(rel_link);
            return;
        }
        for (const Track& t : *faixas)
            adotar(t, rel_link, *rel_real);
    }

    void adotar(const Track& t, const std::string& rel_link, const std::string& rel_real) {
        if (t.rel_path.size() <= rel_link.size())
            return;
        const std::string resto = t.rel_path.substr(rel_link.size() + 1);
        const std::string rel = rel_real.empty() ? resto : rel_real + "/" + resto;
        auto node = raiz_.resolve(rel);
        if (!node)
            return;
        // The same file, not one that merely has the same path below another folder.
        auto antes = identidade(t.node_id);
        if (!antes || antes != identidade(*node))
            return;
        const auto falhou = [&](const IndexError& erro) {
            r_.erros.push_back(fmt::format("falha ao mover {} para {} no indice: {}", t.rel_path,
                                           rel, erro.display()));
            poupados_.push_back(t.node_id);
        };
        auto ocupante = track_id_by_node(banco_, *node);
        if (!ocupante)
            return falhou(ocupante.error());
        // A row that this pass stored at the real path (the walk met the folder before the link)
        // holds nothing of the user's: it makes way, and the file is read again into the moved
        // row. It was counted in `lidos` already.
        const bool desta_passada = *ocupante && novas_.contains(**ocupante);
        if (*ocupante && !desta_passada)
            return;
        if (desta_passada) {
            if (auto apagada = delete_track(banco_, **ocupante); !apagada)
                return falhou(apagada.error());
        }
        const std::size_t barra = rel.rfind('/');
        const std::string pai = barra == std::string::npos ? std::string() : rel.substr(0, barra);
        if (auto movida = move_track(banco_, t.id, *node, rel, pai); !movida)
            return falhou(movida.error());
        if (desta_passada)
            reler(*node, rel);
    }

    void reler(const std::string& node, const std::string& rel) {
        auto e = raiz_.stat(node);
        std::optional<std::string> ext = e ? extensao_aceita(e->name) : std::nullopt;
        if (!e || e->is_dir || !ext ||
            ler_e_gravar(*e, rel, std::move(*ext), false) == Gravacao::Falhou)
            poupados_.push_back(node);
    }

    enum class Gravacao { Gravada, Curta, Falhou };

    // Reads the file's tags and stores its row; `nova` when the index had no row of it.
    Gravacao ler_e_gravar(const NodeEntry& e, const std::string& rel, std::string ext, bool nova) {
        FsResult<TagInfo> tags = [&]() -> FsResult<TagInfo> {
            auto leitor = raiz_.open_read(e.node_id);
            if (!leitor)
                return std::unexpected(std::move(leitor.error()));
            return read_tags(**leitor, e.name);
        }();
        if (!tags) {
            // Not stored, so not stamped either: the next pass reads it again. An earlier row of
            // it stays.
            r_.erros.push_back(fmt::format("arquivo ilegivel {}: {}", rel, tags.error().display()));
            poupados_.push_back(e.node_id);
            return Gravacao::Falhou;
        }
        if (fonte_.min_duration && tags->duration_ms &&
            *tags->duration_ms < std::uint64_t{*fonte_.min_duration} * 1000)
            return Gravacao::Curta;

        const std::size_t barra = rel.rfind('/');
        std::string pai = barra == std::string::npos ? std::string() : rel.substr(0, barra);
        std::vector<std::string> pastas; // nearest first
        for (std::size_t fim = pai.size(); fim > 0;) {
            std::size_t inicio = pai.rfind('/', fim - 1);
            std::size_t de = inicio == std::string::npos ? 0 : inicio + 1;
            if (fim > de)
                pastas.emplace_back(pai.substr(de, fim - de));
            if (inicio == std::string::npos)
                break;
            fim = inicio;
        }
        ParsedName nome = parse_file_name(e.name, pastas);

        std::optional<std::string> artista = tags->artist ? tags->artist : nome.artist;
        std::vector<std::string> rotulos = rotulos_sem_artista(nome.versions, artista);

        ScannedTrack t;
        t.source_id = fonte_.id;
        t.node_id = e.node_id;
        t.rel_path = rel;
        t.parent_path = std::move(pai);
        t.file_name = e.name;
        t.ext = std::move(ext);
        t.size = com_sinal(e.size);
        t.modified = com_sinal(e.modified);
        if (tags->title) {
            std::string titulo = *tags->title;
            for (const std::string& r : rotulos)
                titulo = strip_version_suffix(titulo, r);
            t.title = std::move(titulo);
        } else {
            t.title = std::move(nome.title);
        }
        t.artist = std::move(artista);
        t.album = tags->album ? tags->album : nome.album;
        t.genre = tags->genre;
        t.year = tags->year ? tags->year : nome.year;
        t.track_no = tags->track_no ? tags->track_no : nome.track_no;
        t.disc_no = tags->disc_no;
        if (tags->duration_ms)
            t.duration_ms = com_sinal(*tags->duration_ms);
        t.bitrate = tags->bitrate;
        t.sample_rate = tags->sample_rate;
        t.channels = tags->channels;
        if (!rotulos.empty()) {
            std::string junto;
            for (std::size_t i = 0; i < rotulos.size(); ++i) {
                if (i > 0)
                    junto += " \u00B7 ";
                junto += rotulos[i];
            }
            t.version_tag = std::move(junto);
        }
        switch (nome.speed_hint) {
        case SpeedHint::Slowed:
            t.speed_hint = std::int8_t{-1};
            break;
        case SpeedHint::SpedUp:
            t.speed_hint = std::int8_t{1};
            break;
        case SpeedHint::None:
            break;
        }

        auto gravado = upsert_track(banco_, t, geracao_);
        if (!gravado) {
            r_.erros.push_back(
                fmt::format("falha ao gravar {} no indice: {}", rel, gravado.error().display()));
            poupados_.push_back(e.node_id);
            return Gravacao::Falhou;
        }
        if (nova)
            novas_.insert(*gravado);
        return Gravacao::Gravada;
    }

    void podar() {
        if (raiz_ilegivel_)
            return; // nothing of the source was seen: every row stays
        if (r_.encontrados == 0 && r_.ignorados == 0 && poupados_.empty() &&
            prefixos_poupados_.empty()) {
            // A root that lists fine but holds no audio file at all, and nothing that could not
            // be examined, although the index has tracks of it, is most likely the empty mount
            // point of a drive that is not there.
            auto n = count_tracks(banco_, da_fonte());
            if (!n) {
                r_.erros.push_back(
                    fmt::format("falha ao podar faixas ausentes: {}", n.error().display()));
                return;
            }
            if (*n > 0) {
                r_.erros.push_back(fmt::format(
                    "nenhum arquivo de audio em {} (HD desmontado?): nenhuma faixa foi removida",
                    fonte_.node_id));
                return;
            }
        }
        if (auto poupou = renovar_poupados(); !poupou) {
            r_.erros.push_back(
                fmt::format("falha ao podar faixas ausentes: {}", poupou.error().display()));
            return;
        }
        auto removidos = prune_unseen(banco_, fonte_.id, geracao_);
        if (!removidos) {
            r_.erros.push_back(
                fmt::format("falha ao podar faixas ausentes: {}", removidos.error().display()));
            return;
        }
        r_.removidos = static_cast<std::uint64_t>(std::max<std::int64_t>(*removidos, 0));
    }

    // The spared rows get this pass's generation, so the prune leaves them. When that fails, the
    // prune does not run at all: better a stale row than a lost one.
    IndexResult<void> renovar_poupados() {
        for (const std::string& node : poupados_)
            if (auto m = mark_seen(banco_, node, geracao_); !m)
                return m;
        for (const std::string& prefixo : prefixos_poupados_)
            if (tem_linhas_abaixo(prefixo))
                if (auto m = renovar_abaixo_de(prefixo); !m)
                    return m;
        return {};
    }

    // The rows below `prefixo` get this pass's generation.
    IndexResult<void> renovar_abaixo_de(const std::string& prefixo) {
        TrackQuery q = da_fonte();
        q.filters.push_back(TrackFilter{FilterKind::Folder{prefixo}, false});
        auto faixas = query_tracks(banco_, q);
        if (!faixas)
            return std::unexpected(faixas.error());
        for (const Track& t : *faixas)
            if (auto m = mark_seen(banco_, t.node_id, geracao_); !m)
                return m;
        return {};
    }

    const IndexConnection& banco_;
    const VaultFs& raiz_;
    const Source& fonte_;
    const std::int64_t geracao_;

    // An outside folder link without rows below it, waiting for the walk to end (percorrer).
    struct Espera {
        std::string node;
        std::string rel;
        Identidade id;
    };

    GlobSet exclusoes_;
    std::string raiz_real_; // where the root leads: links inside the source are told by it
    std::set<Identidade> visitadas_;
    std::vector<Espera> em_espera_;
    std::optional<std::vector<std::string>> pastas_indexadas_; // the index's folders, sorted
    bool pastas_ilegiveis_ = false;
    std::unordered_set<std::int64_t> novas_; // ids of the rows this pass inserted
    RelatorioVarredura r_;
    bool raiz_ilegivel_ = false;
    std::vector<std::string> poupados_;          // node ids of single rows to keep
    std::vector<std::string> prefixos_poupados_; // relative paths whose rows below are kept
    std::uint64_t nao_arquivos_ = 0;             // pipes, sockets and devices passed over
    std::size_t linha_nao_arquivo_ = 0;          // the message that names the first of them
};

} // namespace

std::vector<std::string> rotulos_sem_artista(std::span<const std::string> rotulos,
                                             const std::optional<std::string>& artista) {
    if (!artista)
        return {rotulos.begin(), rotulos.end()};
    const std::string alvo = minusculas(*artista);
    std::vector<std::string> out;
    for (const std::string& r : rotulos)
        if (minusculas(r) != alvo)
            out.push_back(r);
    return out;
}

Json para_json(const RelatorioVarredura& r) {
    Json j = Json::object();
    j["encontrados"] = r.encontrados;
    j["lidos"] = r.lidos;
    j["intocados"] = r.intocados;
    j["ignorados"] = r.ignorados;
    j["removidos"] = r.removidos;
    j["erros"] = r.erros;
    return j;
}

std::expected<RelatorioVarredura, std::string> varrer_raiz(const IndexConnection& banco,
                                                           const VaultFs& raiz, std::int64_t id) {
    auto fontes = list_sources(banco);
    if (!fontes)
        return std::unexpected(fontes.error().display());
    auto it = std::ranges::find(*fontes, id, &Source::id);
    if (it == fontes->end())
        return std::unexpected(std::string("fonte nao cadastrada"));
    const Source fonte = std::move(*it);

    auto geracao = next_generation(banco);
    if (!geracao) {
        RelatorioVarredura r;
        r.erros.push_back(fmt::format("indice indisponivel: {}", geracao.error().display()));
        return r;
    }
    return Passo(banco, raiz, fonte, *geracao).executar();
}

std::expected<RelatorioVarredura, std::string> varrer_fonte(Estado& estado, std::int64_t id) {
    std::shared_ptr<DesktopFs> raiz = raiz_da_fonte(estado, id);
    if (!raiz)
        return std::unexpected(std::string("fonte sem pasta acessivel (HD desconectado?)"));
    auto banco = estado.banco.travar();
    return varrer_raiz(*banco, *raiz, id);
}

Resultado varrer(Estado& estado, std::int64_t id) {
    auto r = varrer_fonte(estado, id);
    if (!r)
        return std::unexpected(std::move(r.error()));
    // The pruned rows' ids are handed out again by the index: the player lets go of them.
    if (r->removidos > 0)
        estado.esquecer_faixas_apagadas();
    return para_json(*r);
}

} // namespace vellamor
