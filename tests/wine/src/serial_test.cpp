// The Windows serial port under Wine, through the platform interface, against the peer's pty.
#include <chrono>
#include <future>
#include <vector>

#include "peer_client.h"
#include "platform/platform.h"
#include "platform/win32/serial_win32.h"

namespace {

using namespace std::chrono_literals;
using winetest::PeerTest;
using winetest::waitUntil;

constexpr int32_t kBlockBytes = 3200;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0x80 | (i % 0x3F));
    return bytes;
}

class SerialTest : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        port = vesk::platformOpenPort("COM5");
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        if (port != nullptr) vesk::platformClosePort(port);
    }
    // Writes blocks while the peer is stalled until one stays under way; returns it, still held.
    vesk::PlatformWrite* fillUntilPending() {
        const std::vector<uint8_t> block = pattern(kBlockBytes);
        for (int i = 0; i < 200; ++i) {
            vesk::PlatformWrite* write = vesk::platformStartWrite(port, block.data(), kBlockBytes);
            if (write == nullptr) return nullptr;
            int32_t n = 0;
            if (vesk::platformPollWrite(write, false, &n) == vesk::WriteState::Pending) {
                return write;
            }
            vesk::platformReleaseWrite(write);
        }
        return nullptr;
    }
    vesk::PlatformPort* port = nullptr;
};

// (Windows refuses a second open of a port opened without sharing; Wine does not enforce sharing
// on devices, so that is not tested here.)
TEST_F(SerialTest, MissingPortDoesNotOpen) {
    EXPECT_EQ(vesk::platformOpenPort("COM9"), nullptr);  // nothing behind it
    EXPECT_EQ(vesk::platformOpenPort(""), nullptr);
    // The fixture's open reached the pty (the peer learns of opens asynchronously).
    EXPECT_TRUE(waitUntil([&] { return peer.number("hostopens") == 1; }, 2000ms));
}

TEST_F(SerialTest, BlockWriteIsAcceptedAtOnceAndArrivesWhole) {
    const std::vector<uint8_t> block = pattern(kBlockBytes);
    const auto start = std::chrono::steady_clock::now();
    vesk::PlatformWrite* write = vesk::platformStartWrite(port, block.data(), kBlockBytes);
    const auto issued = std::chrono::steady_clock::now() - start;
    ASSERT_NE(write, nullptr);
    // Accepted without waiting for the transfer (generous: the machine is shared).
    EXPECT_LT(issued, 500ms);
    int32_t transferred = -1;
    EXPECT_EQ(vesk::platformPollWrite(write, true, &transferred), vesk::WriteState::Done);
    EXPECT_EQ(transferred, kBlockBytes);
    vesk::platformReleaseWrite(write);
    ASSERT_EQ(peer.ask("waitbytes 3200 5000"), "ok");
    EXPECT_EQ(peer.number("bytes"), kBlockBytes);
    EXPECT_EQ(peer.ask("head 4"), "80818283");
}

TEST_F(SerialTest, StalledWriteCompletesShortAfterTheWriteTimeout) {
    ASSERT_EQ(peer.ask("stall 1"), "ok");
    const std::vector<uint8_t> block = pattern(kBlockBytes);
    bool sawShort = false;
    for (int i = 0; i < 200 && !sawShort; ++i) {
        const auto start = std::chrono::steady_clock::now();
        vesk::PlatformWrite* write = vesk::platformStartWrite(port, block.data(), kBlockBytes);
        ASSERT_NE(write, nullptr);
        int32_t transferred = -1;
        ASSERT_EQ(vesk::platformPollWrite(write, true, &transferred), vesk::WriteState::Done);
        const auto took = std::chrono::steady_clock::now() - start;
        vesk::platformReleaseWrite(write);
        if (transferred < kBlockBytes) {
            sawShort = true;
            EXPECT_GE(transferred, 0);
            EXPECT_GE(took, 900ms);
            EXPECT_LT(took, 5000ms);
        }
    }
    EXPECT_TRUE(sawShort) << "the pty never filled";
}

TEST_F(SerialTest, ReadReturnsAtOnceWithNothingAndOnlyWhatIsAskedFor) {
    uint8_t buffer[64] = {};
    // Nothing queued: the read must not wait for a byte.
    auto empty =
        std::async(std::launch::async, [&] { return vesk::platformReadPort(port, buffer, 36); });
    ASSERT_EQ(empty.wait_for(2s), std::future_status::ready) << "a read with nothing queued hung";
    EXPECT_EQ(empty.get(), 0);

    ASSERT_EQ(peer.ask("send 4B4F4C54313233343536"), "ok");  // "KOLT123456"
    std::vector<uint8_t> got;
    int32_t first = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            int32_t n = vesk::platformReadPort(port, buffer, 4);
            if (n > 0 && first == 0) first = n;
            got.insert(got.end(), buffer, buffer + n);
            return got.size() >= 10;
        },
        3000ms));
    EXPECT_LE(first, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "KOLT123456");
    EXPECT_EQ(vesk::platformReadPort(port, buffer, 36), 0);
}

TEST_F(SerialTest, ReleasedPendingRecordIsFreedOnlyOnceComplete) {
    ASSERT_EQ(peer.ask("stall 1"), "ok");
    vesk::PlatformWrite* pending = fillUntilPending();
    ASSERT_NE(pending, nullptr);
    vesk::platformReleaseWrite(pending);
    EXPECT_EQ(vesk::win32OrphanedWriteCount(), 1u);

    ASSERT_EQ(peer.ask("stall 0"), "ok");
    // Orphans are collected at the next request; keep writing until the old one is gone.
    const uint8_t byte = 0x08;
    EXPECT_TRUE(waitUntil(
        [&] {
            vesk::PlatformWrite* write = vesk::platformStartWrite(port, &byte, 1);
            if (write == nullptr) return false;
            vesk::platformPollWrite(write, true, nullptr);
            vesk::platformReleaseWrite(write);
            return vesk::win32OrphanedWriteCount() == 0;
        },
        5000ms));
}

TEST_F(SerialTest, CloseSettlesRequestsStillUnderWay) {
    ASSERT_EQ(peer.ask("stall 1"), "ok");
    vesk::PlatformWrite* held = fillUntilPending();
    ASSERT_NE(held, nullptr);
    vesk::PlatformWrite* orphan = fillUntilPending();
    ASSERT_NE(orphan, nullptr);
    vesk::platformReleaseWrite(orphan);

    vesk::platformClosePort(port);
    port = nullptr;
    EXPECT_EQ(vesk::win32OrphanedWriteCount(), 0u);
    // The held record outlives its port and tells how its request ended.
    int32_t transferred = -1;
    vesk::WriteState state = vesk::platformPollWrite(held, false, &transferred);
    EXPECT_NE(state, vesk::WriteState::Pending);
    if (state == vesk::WriteState::Done) {
        EXPECT_LT(transferred, kBlockBytes);
    }
    vesk::platformReleaseWrite(held);
}

// A release while the close is settling the port's records (as a probe on another port does when
// it empties the write slots) leaves the records to the close, which frees them once settled.
std::vector<vesk::PlatformWrite*> releasedDuringClose;
size_t liveAfterReleasesDuringClose = 0;

void releaseWhileTheCloseSettles() {
    for (vesk::PlatformWrite* write : releasedDuringClose) vesk::platformReleaseWrite(write);
    liveAfterReleasesDuringClose = vesk::win32LiveWriteRecordCount();
}

TEST_F(SerialTest, CloseOwnsTheRecordsItSettles) {
    const size_t before = vesk::win32LiveWriteRecordCount();
    const uint8_t byte = 0x08;
    vesk::PlatformWrite* completed = vesk::platformStartWrite(port, &byte, 1);
    ASSERT_NE(completed, nullptr);
    ASSERT_EQ(vesk::platformPollWrite(completed, true, nullptr), vesk::WriteState::Done);
    ASSERT_EQ(peer.ask("stall 1"), "ok");
    vesk::PlatformWrite* pending = fillUntilPending();
    ASSERT_NE(pending, nullptr);
    ASSERT_EQ(vesk::win32LiveWriteRecordCount(), before + 2);

    releasedDuringClose = {completed, pending};
    vesk::win32SetCloseSettleHook(releaseWhileTheCloseSettles);
    vesk::platformClosePort(port);
    vesk::win32SetCloseSettleHook(nullptr);
    port = nullptr;
    // Neither record was freed under the close, both were once it had settled them.
    EXPECT_EQ(liveAfterReleasesDuringClose, before + 2);
    EXPECT_EQ(vesk::win32LiveWriteRecordCount(), before);
    EXPECT_EQ(vesk::win32OrphanedWriteCount(), 0u);
}

TEST_F(SerialTest, UnpluggedPortRefusesWrites) {
    ASSERT_EQ(peer.ask("unplug"), "ok");
    const uint8_t byte = 0x08;
    // The hang-up reaches the port asynchronously; the first refused request is the loss.
    EXPECT_TRUE(waitUntil(
        [&] {
            vesk::PlatformWrite* write = vesk::platformStartWrite(port, &byte, 1);
            if (write == nullptr) return true;
            vesk::platformPollWrite(write, true, nullptr);
            vesk::platformReleaseWrite(write);
            return false;
        },
        3000ms));
}

TEST(DeviceList, ListsWithoutTheInstrumentUnderWine) {
    // Wine's device setup lists no pty-mapped port: the walk succeeds and finds no instrument.
    std::vector<vesk::PlatformDevice> devices;
    ASSERT_TRUE(vesk::platformListDevices(devices));
    for (const auto& device : devices) {
        EXPECT_EQ(device.hardwareId.find("VID_04D8&PID_000A"), std::string::npos);
    }
}

}  // namespace
