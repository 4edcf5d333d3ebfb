#include "speakers.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <bit>
#include <climits>
#include <cmath>
#include <utility>

namespace vellamor {

namespace {

constexpr std::uint64_t kStereo = AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT;
constexpr std::uint64_t kBack = AV_CH_BACK_LEFT | AV_CH_BACK_RIGHT;
constexpr std::uint64_t kSide = AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT;

// libswresample's own matrix size: swr_build_matrix2 touches a whole square of this many rows
// and columns at the given stride, not only the layouts' channels.
constexpr std::size_t kMatrixStride = 64;

// The standard matrix from `source` to `device` positions: the weight of source channel k in
// device channel i at [i * kMatrixStride + k]; empty when libswresample cannot build one.
std::vector<double> standard_matrix(std::uint64_t source, std::uint64_t device) {
    AVChannelLayout in{}, out{};
    if (av_channel_layout_from_mask(&in, source) < 0 ||
        av_channel_layout_from_mask(&out, device) < 0)
        return {};
    std::vector<double> matrix(kMatrixStride * kMatrixStride, 0.0);
    // libswresample's own levels (centre and surround at -3 dB, no LFE in a mix without one);
    // a maximum it never reaches, so that the matrix is not scaled down, as for float samples.
    const int rc = swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, INT_MAX, 1.0,
                                     matrix.data(), static_cast<std::ptrdiff_t>(kMatrixStride),
                                     AV_MATRIX_ENCODING_NONE, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (rc < 0)
        return {};
    return matrix;
}

} // namespace

std::uint64_t default_speakers(std::uint64_t channels) {
    switch (channels) {
    case 1:
        return AV_CH_FRONT_CENTER;
    case 2:
        return kStereo;
    case 3:
        return kStereo | AV_CH_FRONT_CENTER;
    case 4:
        return kStereo | kBack;
    case 5:
        return kStereo | AV_CH_FRONT_CENTER | kBack;
    case 6:
        return kStereo | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | kBack;
    case 7:
        return kStereo | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | AV_CH_BACK_CENTER | kSide;
    case 8:
        return kStereo | AV_CH_FRONT_CENTER | AV_CH_LOW_FREQUENCY | kBack | kSide;
    default:
        return 0;
    }
}

ChannelMix::ChannelMix(std::uint64_t source_channels, std::uint64_t source_speakers,
                       std::uint64_t device_channels)
    : source_(static_cast<std::size_t>(std::max<std::uint64_t>(source_channels, 1))),
      device_(static_cast<std::size_t>(std::max<std::uint64_t>(device_channels, 1))) {
    const std::size_t s = source_, d = device_;
    if (source_speakers == 0 || static_cast<std::size_t>(std::popcount(source_speakers)) != s)
        source_speakers = default_speakers(s);
    const std::uint64_t device_speakers = default_speakers(d);
    if (s == d && (source_speakers == device_speakers || source_speakers == 0)) {
        kind_ = Kind::Pass;
        return;
    }
    if (s == 1) {
        kind_ = Kind::Spread;
        return;
    }
    if (d == 1) {
        kind_ = Kind::Mean;
        return;
    }
    kind_ = Kind::Matrix;
    rows_.resize(d);
    std::vector<double> matrix;
    if (source_speakers != 0 && device_speakers != 0 && s <= kMatrixStride)
        matrix = standard_matrix(source_speakers, device_speakers);
    if (matrix.empty()) { // by index
        for (std::size_t i = 0; i < d && i < s; ++i)
            rows_[i].copy = static_cast<int>(i);
        return;
    }
    bool identity = s == d;
    for (std::size_t i = 0; i < d; ++i) {
        Row& row = rows_[i];
        row.first = static_cast<std::uint32_t>(terms_.size());
        for (std::size_t k = 0; k < s; ++k) {
            const double w = matrix[i * kMatrixStride + k];
            if (w != 0.0)
                terms_.push_back({static_cast<std::uint32_t>(k), static_cast<float>(w)});
            identity = identity && w == (i == k ? 1.0 : 0.0);
        }
        row.count = static_cast<std::uint32_t>(terms_.size()) - row.first;
        // A channel on its own speaker is copied, so that it stays bit for bit what was decoded.
        if (row.count == 1 && terms_[row.first].gain == 1.0f)
            row.copy = static_cast<int>(terms_[row.first].source);
    }
    if (identity) {
        kind_ = Kind::Pass;
        rows_.clear();
        terms_.clear();
    }
}

void ChannelMix::apply(std::vector<float>& in, std::vector<float>& out) const {
    if (kind_ == Kind::Pass) {
        std::swap(in, out);
        return;
    }
    const std::size_t s = source_, d = device_;
    const std::size_t frames = in.size() / s;
    out.resize(frames * d);
    float* dst = out.data();
    const float* src = in.data();
    switch (kind_) {
    case Kind::Pass:
        break;
    case Kind::Spread:
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < d; ++c)
                dst[f * d + c] = src[f];
        break;
    case Kind::Mean: {
        const float count = static_cast<float>(s);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = -0.0f;
            for (std::size_t c = 0; c < s; ++c)
                sum += src[f * s + c];
            dst[f] = sum / count;
        }
        break;
    }
    case Kind::Matrix:
        for (std::size_t f = 0; f < frames; ++f) {
            const float* frame = src + f * s;
            float* o = dst + f * d;
            for (std::size_t c = 0; c < d; ++c) {
                const Row& row = rows_[c];
                if (row.copy >= 0) {
                    o[c] = frame[row.copy];
                    continue;
                }
                float sum = 0.0f;
                for (std::uint32_t t = row.first; t < row.first + row.count; ++t)
                    sum += terms_[t].gain * frame[terms_[t].source];
                o[c] = sum;
            }
        }
        break;
    }
}

} // namespace vellamor
