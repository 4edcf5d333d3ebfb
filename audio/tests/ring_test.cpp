#include "output.h"
#include "ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

// The ring's block is over-aligned, so it is the only thing here that comes from the aligned
// forms of operator new; counting those shows when (and how often) the block is freed.
namespace {
std::atomic<int> g_aligned_news{0};
std::atomic<int> g_aligned_deletes{0};
} // namespace

void* operator new(std::size_t size, std::align_val_t align) {
    g_aligned_news.fetch_add(1);
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept {
    if (p)
        g_aligned_deletes.fetch_add(1);
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept {
    operator delete(p, align);
}

namespace vellamor {
namespace {

TEST(RingCapacity, SixHundredMillisecondsOfDeviceAudioAndAtLeast4096) {
    struct Case {
        std::uint64_t channels;
        std::uint32_t rate;
        std::uint64_t capacity;
    };
    for (const Case c : {Case{2, 48000, 57600}, Case{2, 44100, 52920}, Case{1, 4000, 4096},
                         Case{6, 48000, 172800}, Case{1, 1, 4096}}) {
        EXPECT_EQ(ring_capacity_for(c.channels, c.rate), c.capacity)
            << c.channels << " channels at " << c.rate << " Hz";
    }
}

TEST(SampleRing, IndicesRunOverTwiceTheCapacity) {
    auto [producer, consumer] = SampleRing::create(4);
    const std::vector<float> four = {1, 2, 3, 4};
    ASSERT_EQ(producer.push(four), 4u);
    EXPECT_EQ(producer.free_room(), 0u);
    EXPECT_EQ(producer.write_position(), 4u);
    EXPECT_EQ(consumer.read_position(), 0u);

    for (float expected : four)
        EXPECT_EQ(consumer.pop(), expected);
    EXPECT_EQ(consumer.pop(), std::nullopt);
    EXPECT_EQ(producer.write_position(), 4u);
    EXPECT_EQ(consumer.read_position(), 4u);
    EXPECT_EQ(producer.free_room(), 4u);

    // Positions 4..6 are slots 0..2.
    ASSERT_EQ(producer.push(std::vector<float>{5, 6, 7}), 3u);
    EXPECT_EQ(producer.write_position(), 7u);
    EXPECT_EQ(producer.free_room(), 1u);
    for (float expected : {5.0f, 6.0f, 7.0f})
        EXPECT_EQ(consumer.pop(), expected);
    EXPECT_EQ(consumer.read_position(), 7u);

    // After position 7 both indices return to 0.
    ASSERT_EQ(producer.push(std::vector<float>{8}), 1u);
    EXPECT_EQ(producer.write_position(), 0u);
    EXPECT_EQ(consumer.pop(), 8.0f);
    EXPECT_EQ(consumer.read_position(), 0u);
    EXPECT_EQ(producer.free_room(), 4u);
}

TEST(SampleRing, PushWritesOnlyTheFreeRoom) {
    auto [producer, consumer] = SampleRing::create(4);
    ASSERT_EQ(producer.push(std::vector<float>{1, 2, 3}), 3u);
    EXPECT_EQ(producer.push(std::vector<float>{4, 5, 6}), 1u);
    EXPECT_EQ(producer.free_room(), 0u);
    EXPECT_EQ(producer.push(std::vector<float>{7}), 0u);
    EXPECT_EQ(producer.write_position(), 4u);
    for (float expected : {1.0f, 2.0f, 3.0f, 4.0f})
        EXPECT_EQ(consumer.pop(), expected);
    EXPECT_EQ(consumer.pop(), std::nullopt);
}

TEST(SampleRing, PushWrapsAcrossTheEndOfTheStorage) {
    auto [producer, consumer] = SampleRing::create(5);
    ASSERT_EQ(producer.push(std::vector<float>{1, 2, 3}), 3u);
    for (int i = 0; i < 3; ++i)
        consumer.pop();
    // Slots 3, 4, then 0, 1, 2.
    ASSERT_EQ(producer.push(std::vector<float>{10, 11, 12, 13, 14}), 5u);
    EXPECT_EQ(producer.write_position(), 8u);
    for (float expected : {10.0f, 11.0f, 12.0f, 13.0f, 14.0f})
        EXPECT_EQ(consumer.pop(), expected);
}

TEST(SampleRing, PopOnAnEmptyRingChangesNothing) {
    auto [producer, consumer] = SampleRing::create(8);
    EXPECT_EQ(consumer.pop(), std::nullopt);
    EXPECT_EQ(consumer.read_position(), 0u);
    EXPECT_EQ(producer.write_position(), 0u);
    EXPECT_EQ(producer.free_room(), 8u);
}

TEST(SampleRing, ZeroCapacityIsOneSlot) {
    auto [producer, consumer] = SampleRing::create(0);
    EXPECT_EQ(producer.capacity(), 1u);
    EXPECT_EQ(producer.push(std::vector<float>{1, 2}), 1u);
    EXPECT_EQ(consumer.pop(), 1.0f);
}

TEST(SampleRing, TheBlockIsFreedOnceByTheLastEndReleased) {
    for (bool consumer_first : {true, false}) {
        const int news = g_aligned_news.load();
        const int deletes = g_aligned_deletes.load();
        {
            auto ends = SampleRing::create(16);
            EXPECT_EQ(g_aligned_news.load(), news + 1);
            SampleProducer producer = std::move(ends.first);
            SampleConsumer consumer = std::move(ends.second);
            if (consumer_first) {
                consumer = SampleConsumer();
                EXPECT_EQ(g_aligned_deletes.load(), deletes) << "freed on the first release";
                // The producer goes on without its consumer: the ring fills and stays full.
                EXPECT_EQ(producer.push(std::vector<float>(20, 1.0f)), 16u);
                EXPECT_EQ(producer.free_room(), 0u);
                producer = SampleProducer();
            } else {
                producer = SampleProducer();
                EXPECT_EQ(g_aligned_deletes.load(), deletes) << "freed on the first release";
                EXPECT_EQ(consumer.pop(), std::nullopt);
                consumer = SampleConsumer();
            }
            EXPECT_EQ(g_aligned_deletes.load(), deletes + 1);
        }
        EXPECT_EQ(g_aligned_deletes.load(), deletes + 1) << "moved-from ends free nothing";
    }
}

// One thread pushes a counter in random chunk sizes, another pops it and checks the order. Run
// under ThreadSanitizer (scripts/tsan-tests) this also checks the indices' memory ordering.
TEST(SampleRing, TwoThreadsKeepEverySampleInOrder) {
    constexpr std::uint32_t kTotal = 10'000'000; // below 2^24: every count is exact in f32
    auto [producer, consumer] = SampleRing::create(4099);

    std::thread writer([&producer = producer] {
        std::mt19937 random(12345);
        std::uniform_int_distribution<std::size_t> chunk_size(1, 5000);
        std::vector<float> chunk;
        std::uint32_t next = 0;
        while (next < kTotal) {
            chunk.clear();
            const std::size_t n = std::min<std::size_t>(chunk_size(random), kTotal - next);
            for (std::size_t i = 0; i < n; ++i)
                chunk.push_back(static_cast<float>(next + i));
            std::size_t written = 0;
            while (written < n) {
                const std::size_t w = producer.push(std::span<const float>(chunk).subspan(written));
                if (w == 0)
                    std::this_thread::yield();
                written += w;
            }
            next += static_cast<std::uint32_t>(n);
        }
    });

    std::uint32_t expected = 0;
    std::uint32_t mismatches = 0;
    while (expected < kTotal) {
        const std::optional<float> sample = consumer.pop();
        if (!sample) {
            std::this_thread::yield();
            continue;
        }
        if (*sample != static_cast<float>(expected) && mismatches++ == 0)
            ADD_FAILURE() << "sample " << expected << " arrived as " << *sample;
        ++expected;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(consumer.pop(), std::nullopt);
}

TEST(FillOutput, TakesWhatTheRingHoldsThenSilence) {
    auto [producer, consumer] = SampleRing::create(4096);
    std::vector<float> held(500);
    for (std::size_t i = 0; i < held.size(); ++i)
        held[i] = static_cast<float>(i % 7) - 3.0f;
    ASSERT_EQ(producer.push(held), 500u);
    VolumeCell volume;
    volume.store(0.5f);

    std::vector<float> buffer(960, 99.0f);
    fill_output(buffer, consumer, volume, 1);
    for (std::size_t i = 0; i < 500; ++i)
        ASSERT_EQ(buffer[i], held[i] * 0.5f) << "slot " << i;
    for (std::size_t i = 500; i < 960; ++i)
        ASSERT_EQ(buffer[i], 0.0f) << "slot " << i;
}

TEST(FillOutput, VolumeScalesWithoutClamping) {
    struct Case {
        float volume;
        float sample;
        float expected;
    };
    for (const Case c : {Case{0.0f, 0.75f, 0.0f}, Case{1.0f, 0.75f, 0.75f}, Case{1.0f, 1.5f, 1.5f},
                         Case{1.0f, -2.0f, -2.0f}, Case{0.25f, 2.0f, 0.5f}}) {
        auto [producer, consumer] = SampleRing::create(16);
        producer.push(std::vector<float>(4, c.sample));
        VolumeCell volume;
        volume.store(c.volume);
        std::vector<float> buffer(4);
        fill_output(buffer, consumer, volume, 1);
        for (float slot : buffer)
            EXPECT_EQ(slot, c.expected) << c.volume << " x " << c.sample;
    }
}

TEST(FillOutput, SamplesArrivingMidBufferFillTheRemainingSlots) {
    auto [producer, consumer] = SampleRing::create(16);
    VolumeCell volume;
    volume.store(1.0f);
    std::vector<float> buffer(4, 99.0f);
    fill_output(std::span<float>(buffer).first(2), consumer, volume, 1);
    producer.push(std::vector<float>{0.25f, 0.5f});
    fill_output(std::span<float>(buffer).subspan(2), consumer, volume, 1);
    EXPECT_EQ(buffer, (std::vector<float>{0.0f, 0.0f, 0.25f, 0.5f}));
}

// The engine publishes whole frames, and may publish while a buffer is being filled: once the
// ring is found empty the callback waits for the next frame, so a left sample never lands in a
// right slot. The callback is driven directly, buffers asked back to back while another thread
// publishes one frame at a time, so that the ring runs empty in the middle of many buffers.
TEST(FillOutput, AnUnderrunNeverShiftsTheChannels) {
    for (const std::size_t channels : {2u, 6u, 8u}) {
        SCOPED_TRACE(channels);
        auto [producer, consumer] = SampleRing::create(4096);
        VolumeCell volume;
        volume.store(1.0f);
        // Sample value = channel index + 1, so a shifted channel shows at once.
        std::vector<float> frame(channels);
        for (std::size_t ch = 0; ch < channels; ++ch)
            frame[ch] = static_cast<float>(ch + 1);
        std::atomic<bool> stop{false};
        std::thread engine([&, &p = producer] {
            // A frame whenever the ring is empty: the callback keeps catching up with it.
            while (!stop.load())
                if (p.free_room() == p.capacity())
                    p.push(frame);
        });
        std::vector<float> buffer(channels * 16);
        std::size_t shifted = 0;
        for (int round = 0; round < 2000; ++round) {
            fill_output(buffer, consumer, volume, channels);
            for (std::size_t i = 0; i < buffer.size(); ++i)
                if (buffer[i] != 0.0f && buffer[i] != static_cast<float>(i % channels + 1))
                    ++shifted;
        }
        stop.store(true);
        engine.join();
        EXPECT_EQ(shifted, 0u) << "samples in another channel's slot";
    }
}

// A discard mark skips what the ring held when it was set, at the callback's next buffer, and
// what is pushed after it plays; a mark is honoured once.
TEST(FillOutput, ADiscardMarkSkipsTheOldSamples) {
    auto [producer, consumer] = SampleRing::create(64);
    VolumeCell volume;
    volume.store(1.0f);
    producer.push(std::vector<float>(40, 1.0f));
    std::vector<float> buffer(8);
    fill_output(buffer, consumer, volume, 2); // 8 of the old samples play
    EXPECT_EQ(buffer, std::vector<float>(8, 1.0f));
    producer.discard();
    producer.push(std::vector<float>(16, 2.0f));
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, std::vector<float>(8, 2.0f)) << "old samples after the discard";
    EXPECT_EQ(producer.free_room(), 64u - 8u);
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, std::vector<float>(8, 2.0f)) << "the mark was honoured twice";
    // A mark set when the ring was empty, or already read past, skips nothing new.
    producer.discard();
    fill_output(buffer, consumer, volume, 2);
    producer.push(std::vector<float>(8, 3.0f));
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, std::vector<float>(8, 3.0f));
    // Marks across the wrap of the indices.
    for (int round = 0; round < 40; ++round) {
        producer.push(std::vector<float>(30, 4.0f));
        producer.discard();
        producer.push(std::vector<float>(6, 5.0f));
        fill_output(buffer, consumer, volume, 2);
        EXPECT_EQ(buffer, (std::vector<float>{5, 5, 5, 5, 5, 5, 0, 0})) << "round " << round;
    }
}

// While paused the callback plays silence and takes nothing; unpaused it goes on with the next
// sample.
TEST(FillOutput, PauseSilencesAndResumesWhereItStopped) {
    auto [producer, consumer] = SampleRing::create(64);
    VolumeCell volume;
    volume.store(1.0f);
    producer.push(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<float> buffer(4);
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, (std::vector<float>{1, 2, 3, 4}));
    producer.set_paused(true);
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, std::vector<float>(4, 0.0f));
    EXPECT_EQ(producer.free_room(), 64u - 4u);
    producer.set_paused(false);
    fill_output(buffer, consumer, volume, 2);
    EXPECT_EQ(buffer, (std::vector<float>{5, 6, 7, 8}));
}

TEST(VolumeCell, StartsAtTheFloatNearestToPointEight) {
    VolumeCell volume;
    EXPECT_EQ(static_cast<double>(volume.load()), 0.800000011920929);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(volume.load()), 0x3F4CCCCDu);
    volume.store(0.25f);
    EXPECT_EQ(volume.load(), 0.25f);
}

} // namespace
} // namespace vellamor
