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

} // namespace
} // namespace tonalit::bench
