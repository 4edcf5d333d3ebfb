// The sample ring between the engine thread and the output callback, and the volume cell.
//
// `SampleRing` is a lock-free, wait-free ring of f32 samples with exactly one producer (the
// engine thread `vellamor-audio`, through `SampleProducer`) and one consumer (the output
// callback, through `SampleConsumer`). It knows nothing of frames: the engine writes whole
// interleaved frames in the device's channel order.
//
// Positions run over [0, 2 x capacity) so that a full ring and an empty ring differ while every
// slot holds a sample; the slot of position p is p, or p - capacity from capacity on. Each index
// has one writer: the producer publishes the write index with a release store after copying
// samples, the consumer publishes the read index with a release store after reading a slot;
// each side loads the other's index with an acquire load. The two indices sit on separate
// 128-byte lines.
//
// Two controls travel with the samples, both written by the producer alone and read by the
// consumer at the start of each device buffer: a pause flag (the consumer then plays silence and
// takes nothing, so playback resumes where it stopped) and a discard mark (the write position at
// the moment the producer gave up what the ring holds; the consumer skips its read index forward
// to it, so the samples published before the mark are never heard). The consumer moves only its
// own index, so each index keeps its single writer.
//
// The block is shared by the two ends without reference counting: releasing an end sets bit 7
// of a flag with one atomic read-modify-write, and the end that finds the bit already set frees
// the block. A producer whose consumer is gone sees the ring fill up and stay full; a consumer
// whose producer is gone sees it empty.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace vellamor {

class SampleProducer;
class SampleConsumer;

// The shared block: both indices, the storage, the capacity and the ends-released flag. Only
// its two ends touch it; whichever is released last frees it.
class SampleRing {
public:
    // Makes a ring of `capacity` slots (at least 1; 0 is taken as 1) and answers its two ends,
    // both indices at 0.
    static std::pair<SampleProducer, SampleConsumer> create(std::uint64_t capacity);

private:
    friend class SampleProducer;
    friend class SampleConsumer;
    explicit SampleRing(std::uint64_t capacity);
    // Sets the released bit; frees the block when the other end had already set it.
    static void release_end(SampleRing* ring);

    alignas(128) std::atomic<std::uint64_t> read_{0};
    alignas(128) std::atomic<std::uint64_t> write_{0};
    // Written by the producer only: the latest discard mark and its generation (bumped after the
    // mark is stored, with release), and the pause flag.
    alignas(128) std::atomic<std::uint64_t> discard_to_{0};
    std::atomic<std::uint64_t> discard_generation_{0};
    std::atomic<bool> paused_{false};
    alignas(128) std::atomic<std::uint8_t> ends_released_{0}; // 0x80 once the first end is gone
    std::uint64_t capacity_;
    std::unique_ptr<float[]> storage_;
};

// The producing end, owned by the engine thread. Move-only.
class SampleProducer {
public:
    SampleProducer() = default;
    SampleProducer(SampleProducer&& other) noexcept { swap(other); }
    SampleProducer& operator=(SampleProducer&& other) noexcept {
        SampleProducer(std::move(other)).swap(*this);
        return *this;
    }
    ~SampleProducer() {
        if (block_)
            SampleRing::release_end(block_);
    }

    // How many samples `push` can write now: capacity less the samples held, with the read
    // index loaded afresh.
    std::uint64_t free_room() const;

    // Writes min(free_room(), samples.size()) samples from the front of `samples` and answers
    // how many it wrote (0 when the ring is full). Never waits.
    std::size_t push(std::span<const float> samples);

    // Gives up every sample published so far: the consumer skips them at its next buffer, and
    // what is pushed from now on is heard next. Never waits.
    void discard();

    // While paused the consumer plays silence and takes no sample; unpausing resumes with the
    // sample where it stopped.
    void set_paused(bool paused);

    std::uint64_t capacity() const { return block_->capacity_; }
    // The producer's write position, in [0, 2 x capacity).
    std::uint64_t write_position() const { return write_; }

private:
    friend class SampleRing;
    explicit SampleProducer(SampleRing* block) : block_(block) {}
    void swap(SampleProducer& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(write_, other.write_);
        std::swap(discard_generation_, other.discard_generation_);
    }

    SampleRing* block_ = nullptr;
    std::uint64_t write_ = 0;
    std::uint64_t discard_generation_ = 0;
};

// The consuming end, owned by the output callback. Move-only. Nothing here allocates, locks or
// makes a system call.
class SampleConsumer {
public:
    SampleConsumer() = default;
    SampleConsumer(SampleConsumer&& other) noexcept { swap(other); }
    SampleConsumer& operator=(SampleConsumer&& other) noexcept {
        SampleConsumer(std::move(other)).swap(*this);
        return *this;
    }
    ~SampleConsumer() {
        if (block_)
            SampleRing::release_end(block_);
    }

    // The next sample, or nothing when the ring is empty. The shared write index is loaded only
    // when the cached copy says the ring is empty.
    std::optional<float> pop() {
        if (read_ == cached_write_) {
            cached_write_ = block_->write_.load(std::memory_order_acquire);
            if (read_ == cached_write_)
                return std::nullopt;
        }
        const std::uint64_t capacity = block_->capacity_;
        const float sample = block_->storage_[read_ < capacity ? read_ : read_ - capacity];
        read_ = read_ < 2 * capacity - 1 ? read_ + 1 : 0;
        block_->read_.store(read_, std::memory_order_release);
        return sample;
    }

    // Honours a discard mark the producer published since the last call: the read index skips
    // forward to it. Called once at the start of every device buffer; a mark is honoured once,
    // and only when it lies ahead of the read index (the consumer cannot have read past it by
    // more than the buffers taken since it was published).
    void honour_discard() {
        const std::uint64_t generation =
            block_->discard_generation_.load(std::memory_order_acquire);
        if (generation == discard_generation_)
            return;
        discard_generation_ = generation;
        const std::uint64_t mark = block_->discard_to_.load(std::memory_order_relaxed);
        cached_write_ = block_->write_.load(std::memory_order_acquire);
        const std::uint64_t span = 2 * block_->capacity_;
        const auto distance = [span](std::uint64_t from, std::uint64_t to) {
            return to >= from ? to - from : to + span - from;
        };
        if (distance(read_, mark) > distance(read_, cached_write_))
            return; // already read past the mark
        read_ = mark;
        block_->read_.store(read_, std::memory_order_release);
    }

    // True while the producer holds the ring paused.
    bool paused() const { return block_->paused_.load(std::memory_order_acquire); }

    std::uint64_t capacity() const { return block_->capacity_; }
    // The consumer's read position, in [0, 2 x capacity).
    std::uint64_t read_position() const { return read_; }

private:
    friend class SampleRing;
    explicit SampleConsumer(SampleRing* block) : block_(block) {}
    void swap(SampleConsumer& other) noexcept {
        std::swap(block_, other.block_);
        std::swap(read_, other.read_);
        std::swap(cached_write_, other.cached_write_);
        std::swap(discard_generation_, other.discard_generation_);
    }

    SampleRing* block_ = nullptr;
    std::uint64_t read_ = 0;
    std::uint64_t cached_write_ = 0;
    std::uint64_t discard_generation_ = 0; // the last mark honoured
};

// The ring's capacity for a device: rate x 600 / 1000 x channels samples (u64, the division
// truncating), at least 4096.
std::uint64_t ring_capacity_for(std::uint64_t channels, std::uint32_t sample_rate);

// The output volume: one 32-bit atomic cell holding an f32's bit pattern, shared (through a
// shared_ptr) by the engine handle and the output callback. Both sides use relaxed accesses: the
// cell orders no other data. Initially 0x3F4CCCCD, the f32 nearest to 0.8.
class VolumeCell {
public:
    static constexpr std::uint32_t kInitialBits = 0x3F4CCCCD;

    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    // The caller clamps to 0..1 beforehand.
    void store(float volume) {
        bits_.store(std::bit_cast<std::uint32_t>(volume), std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint32_t> bits_{kInitialBits};
};

} // namespace vellamor
