#include "ring.h"

#include <algorithm>
#include <cstring>

namespace vellamor {

SampleRing::SampleRing(std::uint64_t capacity)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      storage_(std::make_unique<float[]>(capacity_)) {}

std::pair<SampleProducer, SampleConsumer> SampleRing::create(std::uint64_t capacity) {
    // The block's lifetime is managed by its two ends (release_end), not by an owner.
    SampleRing* ring = std::unique_ptr<SampleRing>(new SampleRing(capacity)).release();
    return {SampleProducer(ring), SampleConsumer(ring)};
}

void SampleRing::release_end(SampleRing* ring) {
    const std::uint8_t before = ring->ends_released_.fetch_or(0x80, std::memory_order_seq_cst);
    if (before & 0x80) {
        std::unique_ptr<SampleRing> last_end(ring); // the other end is gone: free the block
    }
}

std::uint64_t SampleProducer::free_room() const {
    const std::uint64_t r = block_->read_.load(std::memory_order_acquire);
    const std::uint64_t w = write_;
    const std::uint64_t capacity = block_->capacity_;
    return w >= r ? capacity - (w - r) : r - w - capacity;
}

std::size_t SampleProducer::push(std::span<const float> samples) {
    const std::uint64_t n = std::min<std::uint64_t>(free_room(), samples.size());
    if (n == 0)
        return 0;
    const std::uint64_t capacity = block_->capacity_;
    const std::uint64_t w = write_;
    const std::uint64_t slot = w < capacity ? w : w - capacity;
    const std::uint64_t first = std::min(n, capacity - slot);
    float* storage = block_->storage_.get();
    std::memcpy(storage + slot, samples.data(), first * sizeof(float));
    if (first < n)
        std::memcpy(storage, samples.data() + first, (n - first) * sizeof(float));
    write_ = w < 2 * capacity - n ? w + n : w - (2 * capacity - n);
    block_->write_.store(write_, std::memory_order_release);
    return static_cast<std::size_t>(n);
}

void SampleProducer::discard() {
    // The mark first, then its generation with release: a consumer that sees the generation
    // sees the mark, and the write index it then loads is at or past the mark.
    block_->discard_to_.store(write_, std::memory_order_relaxed);
    block_->discard_generation_.store(++discard_generation_, std::memory_order_release);
}

void SampleProducer::set_paused(bool paused) {
    block_->paused_.store(paused, std::memory_order_release);
}

std::uint64_t ring_capacity_for(std::uint64_t channels, std::uint32_t sample_rate) {
    return std::max<std::uint64_t>(std::uint64_t{sample_rate} * 600 / 1000 * channels, 4096);
}

} // namespace vellamor
