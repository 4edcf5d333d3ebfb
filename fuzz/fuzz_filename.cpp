// The file-name cleaner over arbitrary bytes. The input is split at NUL bytes: the first piece is
// the file name, the others the folder names (nearest first; empty ones left out, as the scan
// never passes them). Beyond not crashing, the results must keep their promises: texts are
// space-normalised, numbers lie in their ranges.
#include "filename.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool normalized(const std::string& s) { return vellamor::normalize_spaces(s) == s; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t nul = input.find('\0', start);
        pieces.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    const std::string name = pieces.front();
    std::vector<std::string> folders;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (!pieces[i].empty()) folders.push_back(pieces[i]);
    }

    const vellamor::ParsedName p = vellamor::parse_file_name(name, folders);
    check(normalized(p.title));
    for (const std::string& v : p.versions) check(!v.empty() && normalized(v));
    if (p.artist) check(normalized(*p.artist));
    if (p.album) check(normalized(*p.album));
    if (p.track_no) check(*p.track_no >= 1 && *p.track_no <= 199);
    if (p.year) check(*p.year >= 1900 && *p.year <= 2099);
    check(p.speed_hint == vellamor::SpeedHint::Slowed ||
          p.speed_hint == vellamor::SpeedHint::SpedUp ||
          p.speed_hint == vellamor::SpeedHint::None);
    check(p.speed_hint == vellamor::SpeedHint::None || !p.versions.empty());

    const std::string label = folders.empty() ? std::string("remix") : folders.front();
    const std::string stripped = vellamor::strip_version_suffix(name, label);
    check(stripped.size() <= name.size());
    check(vellamor::trim_white_space(stripped) == stripped);
    vellamor::is_version_label(name);
    return 0;
}
