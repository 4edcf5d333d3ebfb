// The scan of one source: brings the index up to date with the source's folder tree.
//
// The walk is depth-first over a stack of folders (a folder's files before its subfolders,
// subfolders entered in reverse listing order); it skips every path with a component named
// ".vellamor" and every path the source's exclusion globs match, keeps files by extension (12
// audio extensions, compared without ASCII case), passes over a file whose size and modification
// time equal the index's (only its seen generation is refreshed), reads tags and cleans the file
// name of the others (the tag wins, the name fills the gaps) and stores them. At the end it
// deletes the source's rows that the pass did not see, except the spared ones: the rows below a
// folder or an entry that could not be examined (all of them when the root could not be listed,
// or when the source shows no audio file at all although it has indexed tracks, as an empty
// mount point does) and the rows of files whose reading or index work failed.
//
// Links: a link to a file is a track under the link's own path, wherever it leads (a library of
// links into a store, as content-addressed annexes keep it, is a library like any other; two
// paths to one file are two tracks). A link to a folder whose real path lies inside the source
// is not followed, since the walk reaches that folder under its real path; rows an earlier
// version stored under such a link's path move to the real path with their ids and everything
// attached to them. A link to a folder outside the source is followed. Each folder is entered
// once per pass, by (device, inode), so link cycles end: a folder reached by two paths is walked
// under the one whose rows the index holds (else the first met), the other is reported and
// skipped, and the rows under it go like any unseen rows. A link that cannot be followed is
// spared like any child that cannot be examined, and reported only when it could be a track or
// a folder (its name has no extension, or an accepted one). Only regular files become tracks: a
// pipe, socket or device is never opened, with one line per pass. A name that is not valid UTF-8
// is reported (its bad bytes as \xNN) and skipped, since its node id would name another file (or
// none).
//
// The root is the source's stored folder path, wherever it leads now: links inside the source
// are told by where the root really lies.
//
// The scan runs on the calling thread (the main thread, inside the dispatcher), holds `banco`
// from the source lookup to the end and sends no progress events. Every statement commits on its
// own: a pass cut short leaves what it stored, and the next pass repairs the rest.
#pragma once

#include "index.h"
#include "invocacao.h"
#include "vault_fs.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellamor {

class Estado;

struct RelatorioVarredura {
    std::uint64_t encontrados = 0;  // audio files the walk reached (after the skip rules)
    std::uint64_t lidos = 0;        // files read and stored
    std::uint64_t intocados = 0;    // unchanged files, only marked as seen
    std::uint64_t ignorados = 0;    // excluded paths, plus files below the minimum duration
    std::uint64_t removidos = 0;    // rows deleted because the pass did not see their files
    std::vector<std::string> erros; // one message per problem, in the order met
};

// The report as one object with the keys in the order of the fields.
Json para_json(const RelatorioVarredura& relatorio);

// Scans source `id` through its root in `estado.raizes`. Fails only before the walk begins:
// "fonte sem pasta acessivel (HD desconectado?)" without a root, the index's error text when the
// sources cannot be read, "fonte nao cadastrada" for an unknown id. Every later problem is a
// message in a successful report.
std::expected<RelatorioVarredura, std::string> varrer_fonte(Estado& estado, std::int64_t id);

// The pass itself over `raiz` (the source's root folder; node ids are its text followed by the
// names below it), with the source looked up in the index on `banco`. The caller holds the
// connection's lock for the whole call. varrer_fonte is this after finding the root.
std::expected<RelatorioVarredura, std::string> varrer_raiz(const IndexConnection& banco,
                                                           const VaultFs& raiz, std::int64_t id);

// The labels whose lower-cased text (full Unicode mapping) differs from the lower-cased artist,
// in their order; all of them without an artist.
std::vector<std::string> rotulos_sem_artista(std::span<const std::string> rotulos,
                                             const std::optional<std::string>& artista);

} // namespace vellamor
