// Speaker positions, and the mixing of a track's channels onto the device's speakers.
//
// A speaker layout is a WAVE channel mask: bit 0 front left, 1 front right, 2 front centre,
// 3 low frequency, 4 and 5 back left and right, 6 and 7 front left and right of centre, 8 back
// centre, 9 and 10 side left and right, and so on; the channels of a frame come in the order of
// their bits. FFmpeg's channel bits and cubeb's are the same.
//
// A `ChannelMix` is built when a track loads (it allocates then) and applied to every block on
// the engine thread; applying it allocates nothing once the output buffer has room.
#pragma once

#include <cstdint>
#include <vector>

namespace vellamor {

// The layout of a device stream, and of a track that does not say where its channels go, for a
// channel count: mono, stereo, 3.0, quad, 5.0, 5.1, 6.1 and 7.1 (back speakers before side
// ones, as WAVE orders them). 0 for a count without a layout of its own (0, or more than 8).
std::uint64_t default_speakers(std::uint64_t channels);

class ChannelMix {
public:
    // The mix from a source of `source_channels` channels at `source_speakers` (0 when the
    // track does not say; it then counts as `default_speakers` of its count) to a device of
    // `device_channels` channels at `default_speakers(device_channels)`, the first rule that
    // applies:
    // - the same positions, or a matrix that leaves every channel where it is (side speakers
    //   taken for back ones on a device without sides): frames pass unchanged;
    // - a mono source: its sample in every device channel;
    // - a mono device: the mean of the source frame;
    // - both layouts known: each source channel on the device channel of its position, and the
    //   channels the device lacks mixed in by libswresample's standard matrix (centre into the
    //   front pair at -3 dB, sides and backs onto each other or into the fronts, LFE dropped),
    //   not normalised, as libswresample mixes float samples;
    // - else by index: device channel i takes source channel i, silence beyond the source's.
    ChannelMix(std::uint64_t source_channels, std::uint64_t source_speakers,
               std::uint64_t device_channels);

    // Mixes the interleaved frames of `in` into `out`. When frames pass unchanged the two
    // buffers trade places instead.
    void apply(std::vector<float>& in, std::vector<float>& out) const;

private:
    enum class Kind { Pass, Spread, Mean, Matrix };
    struct Term {
        std::uint32_t source;
        float gain;
    };
    struct Row {
        int copy = -1;           // the one source channel taken unchanged, or -1
        std::uint32_t first = 0; // the row's terms in `terms_`
        std::uint32_t count = 0; // none (and no copy): silence
    };

    Kind kind_ = Kind::Pass;
    std::size_t source_ = 1;
    std::size_t device_ = 1;
    std::vector<Row> rows_;
    std::vector<Term> terms_;
};

} // namespace vellamor
