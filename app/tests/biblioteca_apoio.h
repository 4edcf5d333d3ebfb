// What the library, playlist and scan tests share: an Estado over a real index in a temporary
// folder (no audio engine), small generated audio files, file times, and raw reads of the index
// to check what the commands stored.
#pragma once

#include "estado.h"
#include "index.h"
#include "json.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apoio {

namespace fs = std::filesystem;

inline std::shared_ptr<vellamor::Estado> novo_estado(const fs::path& indice) {
    auto banco = vellamor::open_index(indice);
    if (!banco)
        throw std::runtime_error(banco.error().display());
    return std::make_shared<vellamor::Estado>(std::make_shared<vellamor::CompositeFs>(),
                                              std::move(*banco), vellamor::Raizes{}, std::nullopt);
}

// The reply as the page gets it: the JSON text, or "erro: " and the error text.
inline std::string texto(const vellamor::Resultado& r) {
    return r ? vellamor::escrever_json(*r) : "erro: " + r.error();
}

// A mono 8 kHz WAVE file of `segundos`, parents created.
inline void wav(const fs::path& p, double segundos = 0.05, double freq = 440.0) {
    fs::create_directories(p.parent_path());
    testsupport::write_wav(p, testsupport::sine(freq, segundos, 1, 8000), 1, 8000);
}

// Sets the file's modification (and access) time to `segundos` since 1970.
inline void tempo(const fs::path& p, std::int64_t segundos) {
    timespec t[2] = {{segundos, 0}, {segundos, 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), t, 0) != 0)
        throw std::runtime_error("utimensat failed: " + p.string());
}

// Runs a statement that changes the index (tests only: the program never writes SQL of its own
// outside the index store).
inline void executar(const vellamor::IndexConnection& db, const std::string& sql) {
    char* erro = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &erro) != SQLITE_OK) {
        std::string m = erro ? erro : "?";
        sqlite3_free(erro);
        throw std::runtime_error(m + " in " + sql);
    }
}

// The rows of a query, each column as text ("NULL" for NULL), columns joined by "|".
inline std::vector<std::string> linhas(const vellamor::IndexConnection& db,
                                       const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(db.get())) + " in " + sql);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string linha;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c > 0)
                linha += '|';
            const unsigned char* v = sqlite3_column_text(st, c);
            linha += v ? reinterpret_cast<const char*>(v) : "NULL";
        }
        out.push_back(std::move(linha));
    }
    sqlite3_finalize(st);
    return out;
}

inline std::int64_t numero(const vellamor::IndexConnection& db, const std::string& sql) {
    auto l = linhas(db, sql);
    return l.empty() ? -1 : std::stoll(l.front());
}

// Everything the scan stores for one file, in a track-by-track order.
inline vellamor::ScannedTrack faixa(std::int64_t fonte, const std::string& raiz,
                                    const std::string& rel) {
    vellamor::ScannedTrack t;
    t.source_id = fonte;
    t.node_id = raiz + "/" + rel;
    t.rel_path = rel;
    auto barra = rel.rfind('/');
    t.parent_path = barra == std::string::npos ? "" : rel.substr(0, barra);
    t.file_name = barra == std::string::npos ? rel : rel.substr(barra + 1);
    auto ponto = t.file_name.rfind('.');
    t.ext = ponto == std::string::npos ? "" : t.file_name.substr(ponto + 1);
    t.size = 1000;
    t.modified = 1700000000;
    return t;
}

} // namespace apoio
