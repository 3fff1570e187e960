// The benchmark's wire-time model: the line limits it gives for a chunk, an upload and a refresh.

#include "registers.h"
#include "wire_model.h"

#include <gtest/gtest.h>

namespace tonalit::bench {
namespace {

struct ChunkRate {
    int speed;
    double bytes_per_second;
};

class FullChunkWithOnePoll : public ::testing::TestWithParam<ChunkRate> {};

// A full chunk whose acknowledgement wait makes one read of reg_cmd (the device already idle):
// 257 + 16 + 16 + 15 bytes in four request/answer pairs.
TEST_P(FullChunkWithOnePoll, ReachesTheLineRate) {
    const Traffic chunk = chunk_traffic(chunk_max_bytes, 0);
    EXPECT_EQ(chunk.pairs, 4);
    EXPECT_EQ(chunk.bytes, 249 + 8 + 8 + 8 + 8 + 8 + 8 + 7);
    EXPECT_NEAR(chunk_max_bytes / wire_seconds(chunk, GetParam().speed), GetParam().bytes_per_second, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, FullChunkWithOnePoll,
                         ::testing::Values(ChunkRate{9600, 694}, ChunkRate{38400, 2576}, ChunkRate{115200, 5942}));

TEST(WireModel, SilenceScalesUpTo19200AndIsFixedAbove) {
    EXPECT_DOUBLE_EQ(silence_time(9600), 3.5 * 10.0 / 9600);
    EXPECT_DOUBLE_EQ(silence_time(19200), 3.5 * 10.0 / 19200);
    EXPECT_DOUBLE_EQ(silence_time(38400), 1.75e-3);
}

// Erase (5 writes, reads), one chunk per 240 bytes and one for the rest, commit (4 writes, reads).
TEST(WireModel, UploadCountsEveryRequestOfEraseChunksAndCommit) {
    const int busy = 2;
    const Traffic t = upload_traffic(481, busy);
    const int reads = busy + 1;
    EXPECT_EQ(t.pairs, (5 + reads) + 2 * (3 + reads) + (3 + reads) + (4 + reads));
    EXPECT_EQ(t.bytes, (5 + 4) * 16 + 5 * reads * 15 + 2 * (249 + 8 + 32) + (9 + 2 + 8 + 32));

    const Traffic empty = upload_traffic(0, 0);
    EXPECT_EQ(empty.pairs, 5 + 1 + 4 + 1);
}

TEST(WireModel, RefreshIsEightSlotsOfTwoWritesWaitAndReport) {
    const Traffic t = refresh_traffic(0);
    EXPECT_EQ(t.pairs, 8 * 4);
    EXPECT_EQ(t.bytes, 8 * (16 + 16 + 15 + 21));
}

TEST(AdapterModel, SequenceAddsUpToTheTrafficAndNoLatencyIsTheWireTime) {
    for (const std::uint32_t size : {0u, 481u, 65536u}) {
        Traffic summed;
        for (const Exchange &e : upload_exchanges(size, 1))
            summed.add(e);
        const Traffic counted = upload_traffic(size, 1);
        EXPECT_EQ(summed.pairs, counted.pairs) << size;
        EXPECT_EQ(summed.bytes, counted.bytes) << size;
        EXPECT_NEAR(adapter_seconds(upload_exchanges(size, 1), 9600, 0), wire_seconds(counted, 9600), 1e-9);
    }
}

TEST(AdapterModel, AnswersWaitForTheNextExpiryButNotTheLineLess) {
    // At 115200 a write's answer ends 16 x C + t3.5 = 3.14 ms after its request: a 16 ms timer holds it
    // to 16 ms, and the next request goes out then.
    const double c = char_time(115200), t35 = silence_time(115200);
    EXPECT_NEAR(adapter_seconds({write_single, write_single}, 115200, 0.016), 0.032, 1e-12);
    // A 1 ms timer costs nothing where the line's silence after the answer outlasts it: 3.14 ms is held to
    // 4 ms, but the next request waits for the quiet line at 4.89 ms anyway; a full chunk's 24.06 ms is held
    // to 25 ms, the line quiet at 25.81 ms.
    EXPECT_NEAR(adapter_seconds({write_single}, 115200, 0.001), 16 * c + 2 * t35, 1e-12);
    EXPECT_NEAR(adapter_seconds({write_multiple(120)}, 115200, 0.001), 257 * c + 2 * t35, 1e-12);
    // An answer that ends exactly on an expiry is passed on at it.
    EXPECT_NEAR(adapter_seconds({Exchange{8, 8}}, 10000, 16 * 1e-3 + 3.5e-3), 16 * 1e-3 + 2 * 3.5e-3, 1e-12);
}

} // namespace
} // namespace tonalit::bench
