// The receive buffer step: splitting, holding incomplete messages back, passing over noise, the
// reports, the version comparison, and the buffer's compaction and overflow.
#include "engine/receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/device_context.h"
#include "engine/block_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte marks a request. The second can vary: the compaction and overflow tests put other
// values there to tell requests apart, and a pass still consumes both bytes.
const Bytes kRequest = {0x4E, 0x00};

// The filler 0x11 is none of the first bytes these tests use to open a message, so a report cut
// short or misread cannot pass for a request. `length` must be at least 1.
Bytes report(uint8_t first, size_t length) {
    Bytes bytes(length, 0x11);
    bytes[0] = first;
    return bytes;
}

// Reads exactly seven characters, so `seven` must hold that many; the appended eighth byte
// completes the message.
Bytes versionReport(const char* seven) {
    Bytes bytes(seven, seven + 7);
    bytes.push_back(0x00);
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An empty `read` still runs a step, which is how the tests drain messages left buffered by
// earlier passes.
void pass(const Bytes& read) {
    vesk::receiveStep(read.data(), static_cast<int32_t>(read.size()));
}

// Blocks built so far, counted by the frame numbers they used.
int blocksAnswered(uint8_t frameSequenceBefore) {
    // The cast keeps the difference right when the 8-bit counter wraps: from 250 to 4 gives 10
    // frames, not -246.
    return static_cast<uint8_t>(vesk::ctx().frameSequence - frameSequenceBefore) /
           vesk::kFramesPerBlock;
}

// Both vectors need the same length, and the counts are cumulative: {1, 2, 2} means one block, a
// second, then none.
struct PassCase {
    const char* what;
    std::vector<Bytes> reads;      // one per pass; empty: nothing arrived
    std::vector<int> blocksAfter;  // requests answered after each pass
};

// A pass handles at most one message, hence the trailing empty reads. In the incomplete S case, 10
// bytes arrive, then 5 more with a request behind them: the third pass consumes the report and the
// fourth answers the request.
const PassCase kPassCases[] = {
    {"request split over two reads is answered once, after the second",
     {{0x4E}, {0x00}, {}},
     {0, 1, 1}},
    {"two requests in one read take two passes", {join({kRequest, kRequest}), {}, {}}, {1, 2, 2}},
    {"an S report is consumed before the request behind it",
     {join({report(0x53, 15), kRequest}), {}},
     {0, 1}},
    {"a 2 report likewise", {join({report(0x32, 7), kRequest}), {}}, {0, 1}},
    {"an incomplete S report holds everything back until complete",
     {report(0x53, 10), {}, join({Bytes(5, 0x11), kRequest}), {}},
     {0, 0, 0, 1}},
    {"noise before a request is passed over in the same pass",
     {join({{0xFF, 0x00, 0x7F, 0x4D}, kRequest})},
     {1}},
    {"noise between requests", {join({kRequest, {0xFF, 0xFE}, kRequest}), {}, {}}, {1, 2, 2}},
    {"a report's bytes are not taken for messages",
     {join({Bytes{0x53, 0x4E, 0x00, 0x4E, 0x00, 0x4E, 0x00, 0x4E, 0x00, 0x4E, 0x00, 0x4E, 0x00,
                  0x4E, 0x00},
            kRequest}),
      {}},
     {0, 1}},
};

TEST(ReceiveStep, AnswersEachRequestOnceInTheRightPass) {
    vesk::DeviceContext& c = vesk::ctx();
    c.streaming = true;  // no port: the blocks are built and their writes go nowhere
    for (const PassCase& p : kPassCases) {
        // Empties the buffer for each row. The frame counter runs on, so blocks are counted from
        // `before`.
        c.rxRead = c.rxWrite = 0;
        const uint8_t before = c.frameSequence;
        ASSERT_EQ(p.reads.size(), p.blocksAfter.size()) << p.what;
        for (size_t i = 0; i < p.reads.size(); ++i) {
            pass(p.reads[i]);
            EXPECT_EQ(blocksAnswered(before), p.blocksAfter[i]) << p.what << ", pass " << i;
        }
        EXPECT_EQ(c.rxRead, c.rxWrite) << p.what << ": everything consumed";
    }
}

// Two requests take two passes even when stopped; an unchanged frame counter shows that neither
// built a block.
TEST(ReceiveStep, RequestWhileStoppedIsConsumedWithoutABlock) {
    vesk::DeviceContext& c = vesk::ctx();
    c.streaming = false;
    const uint8_t before = c.frameSequence;
    pass(join({kRequest, kRequest}));
    pass({});
    EXPECT_EQ(c.frameSequence, before);
    EXPECT_EQ(c.rxRead, c.rxWrite);
}

TEST(ReceiveStep, VersionFromFirmware4000002ScalesVariableModeBy5) {
    struct VersionCase {
        const char* version;
        double range;
    };
    // The leftmost differing byte decides: "4000010" ranks above "4000002" although its last digit
    // is lower. Bytes compare as unsigned, so 0xB0 (176) ranks above '2' (50), where a signed char
    // would rank below it.
    const VersionCase cases[] = {
        {"4000002", 5.0}, {"4000003", 5.0}, {"4000010", 5.0},    {"4100000", 5.0},
        {"4000001", 4.0}, {"3999999", 4.0}, {"400000\x01", 4.0}, {"400000\xB0", 5.0},
    };
    vesk::DeviceContext& c = vesk::ctx();
    for (const VersionCase& v : cases) {
        // Needed for every case, since an older version leaves an earlier 5.0 in place.
        c.variableModeRange = 4.0;
        pass(versionReport(v.version));
        EXPECT_EQ(c.variableModeRange.load(), v.range) << v.version;
        EXPECT_EQ(c.rxRead, c.rxWrite) << v.version;
    }
}

TEST(ReceiveStep, VersionWaitsForItsEighthByteAndIsNeverSetBack) {
    vesk::DeviceContext& c = vesk::ctx();
    c.variableModeRange = 4.0;
    const Bytes full = versionReport("4000002");
    pass(Bytes(full.begin(), full.begin() + 7));
    EXPECT_EQ(c.variableModeRange.load(), 4.0);
    EXPECT_EQ(c.rxWrite - c.rxRead, 7);
    pass({full.back()});
    EXPECT_EQ(c.variableModeRange.load(), 5.0);
    pass(versionReport("4000001"));
    EXPECT_EQ(c.variableModeRange.load(), 5.0);
}

TEST(ReceiveStep, FillsToTheEndBeforeCompacting) {
    vesk::DeviceContext& c = vesk::ctx();
    c.streaming = false;
    // Equal indexes mean nothing is unread, yet only 96 bytes remain before the end.
    c.rxRead = c.rxWrite = 4000;
    Bytes requests;
    for (int i = 0; i < 48; ++i) requests.insert(requests.end(), {0x4E, static_cast<uint8_t>(i)});
    pass(requests);  // exactly the 96 bytes that fit behind rxWrite
    EXPECT_EQ(c.rxWrite, vesk::kRxBufferSize);
    EXPECT_EQ(c.rxRead, 4002);
    EXPECT_EQ(c.rxBuffer[4095], 47);

    pass({0x4E, 0x30});  // no room left: the 94 unread bytes move to the front first
    EXPECT_EQ(c.rxRead, 2);
    EXPECT_EQ(c.rxWrite, 96);
    // Handling a request only advances `rxRead`, so request 1 is still readable at index 0. The
    // new 0x30 is 48, which continues the numbering.
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(c.rxBuffer[2 * i], 0x4E) << i;
        ASSERT_EQ(c.rxBuffer[2 * i + 1], i < 47 ? i + 1 : 0x30) << i;
    }
}

TEST(ReceiveStep, OverflowDropsTheOldestUnreadBytes) {
    vesk::DeviceContext& c = vesk::ctx();
    c.streaming = false;
    for (int i = 0; i < vesk::kRxBufferSize; i += 2) {
        c.rxBuffer[i] = 0x4E;
        c.rxBuffer[i + 1] = 0x01;
    }
    // With the whole buffer unread, compaction has no consumed bytes to reclaim, so room can come
    // only from dropping unread ones.
    c.rxRead = 0;
    c.rxWrite = vesk::kRxBufferSize;
    Bytes fresh;
    for (int i = 0; i < vesk::kReadChunk; i += 2) fresh.insert(fresh.end(), {0x4E, 0x77});
    pass(fresh);
    EXPECT_EQ(c.rxWrite, vesk::kRxBufferSize);
    EXPECT_EQ(c.rxRead, 2);  // one request of the kept ones handled
    EXPECT_EQ(std::memcmp(c.rxBuffer + vesk::kRxBufferSize - vesk::kReadChunk, fresh.data(),
                          fresh.size()),
              0);
    // The byte just before the fresh chunk belongs to an old request, so the newest old bytes were
    // kept, directly ahead of the new ones.
    EXPECT_EQ(c.rxBuffer[vesk::kRxBufferSize - vesk::kReadChunk - 1], 0x01);
}

}  // namespace
