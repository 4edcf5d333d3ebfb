// The tag reader over arbitrary bytes held in memory: the whole input, a prefix of it (a file cut
// off part way), and the whole input again with reads failing from its middle on. Seeded with
// small real files of every container (scripts/run-fuzzers writes them), so mutations start from
// valid structures. Beyond not crashing: a failing read must come back as an error or a result,
// and every text that comes back is trimmed and not empty.
#include "filename.h"
#include "tags.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A file in memory; reads fail once the position reaches `fail_at`.
class MemoryReader final : public vellamor::FileReader {
public:
    MemoryReader(std::span<const std::uint8_t> bytes, std::uint64_t fail_at)
        : bytes_(bytes), fail_at_(fail_at) {}

    vellamor::FsResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (pos_ >= fail_at_) return std::unexpected(vellamor::FsError::io("Input/output error"));
        if (pos_ >= bytes_.size()) return 0;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size(), bytes_.size() - pos_, fail_at_ - pos_}));
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    vellamor::FsResult<std::uint64_t> seek(std::int64_t offset,
                                           vellamor::SeekFrom whence) override {
        std::int64_t from = 0;
        if (whence == vellamor::SeekFrom::Current) from = static_cast<std::int64_t>(pos_);
        if (whence == vellamor::SeekFrom::End) from = static_cast<std::int64_t>(bytes_.size());
        std::int64_t target = 0;
        if (__builtin_add_overflow(from, offset, &target) || target < 0)
            return std::unexpected(vellamor::FsError::io("Invalid argument"));
        pos_ = static_cast<std::uint64_t>(target);
        return pos_;
    }

    vellamor::FsResult<std::uint64_t> size() override { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t fail_at_;
    std::uint64_t pos_ = 0;
};

void check_text(const std::optional<std::string>& text) {
    if (!text) return;
    check(!text->empty() && vellamor::trim_white_space(*text) == *text);
}

void read_and_check(std::span<const std::uint8_t> bytes, std::uint64_t fail_at) {
    MemoryReader reader(bytes, fail_at);
    const auto info = vellamor::read_tags(reader, "fuzz");
    if (!info) return;
    check_text(info->title);
    check_text(info->artist);
    check_text(info->album);
    check_text(info->genre);
    check(!info->album_artist);
    if (info->channels) check(*info->channels > 0);
    if (info->duration_ms) check(*info->duration_ms > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
    read_and_check(bytes, kNever);
    if (size > 1) {
        // The last byte says where to cut, so a valid seed is also read cut at every point.
        const std::size_t cut = size * data[size - 1] / 256;
        read_and_check(bytes.first(cut), kNever);
        read_and_check(bytes, size / 2);
    }
    return 0;
}
