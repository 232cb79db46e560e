#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "api/device_context.h"
#include "api/test_hooks.h"
#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace {

int noticesSeen = 0;
bool lockHeldInCallback = true;

void VESK_CALL recordNotice(bool) {
    ++noticesSeen;
    // The engine lock must be free when the callback runs: try it from another thread.
    std::thread probe([] {
        lockHeldInCallback = !vesk::ctx().engineLock.try_lock();
        if (!lockHeldInCallback) vesk::ctx().engineLock.unlock();
    });
    probe.join();
}

TEST(ConnectionNotices, AreDeliveredOnlyAfterTheOutermostLibraryLockIsReleased) {
    vesk::ctx().connectCallback.store(recordNotice);
    {
        vesk::LibraryLock outer(vesk::ctx().engineLock);
        {
            vesk::LibraryLock inner(vesk::ctx().linkLock);
            vesk::notifyConnection(false);
        }
        EXPECT_EQ(noticesSeen, 0);
    }
    EXPECT_EQ(noticesSeen, 1);
    EXPECT_FALSE(lockHeldInCallback);
    vesk::notifyConnection(true);
    EXPECT_EQ(noticesSeen, 2);
}

// A host that retries InitVESK from ConnectCallback(0) with no instrument present: each retry's
// notice must come after the running callback has returned, not inside it, or every retry costs
// the host another level of stack.
std::atomic<int> callbackDepth{0};
std::atomic<int> deepestCallback{0};
std::atomic<int> retriesLeft{0};

void VESK_CALL retryFromCallback(bool connected) {
    const int depth = ++callbackDepth;
    if (depth > deepestCallback) deepestCallback = depth;
    if (!connected && retriesLeft.fetch_sub(1) > 0) InitVESK();
    --callbackDepth;
}

TEST(ConnectionNotices, ARetryFromTheCallbackIsDeliveredAfterItNotInsideIt) {
    vesksim::DeviceTree empty;
    vesk::testSetDeviceRoots(empty.sysRoot().c_str(), empty.devRoot().c_str());
    retriesLeft = 20;
    RegistConnectCB(retryFromCallback);
    EXPECT_FALSE(InitVESK());
    RegistConnectCB(nullptr);
    EXPECT_LT(retriesLeft.load(), 0);  // every retry ran and reported
    EXPECT_EQ(deepestCallback.load(), 1);
}

// Two threads each make a change; the older change's notice is held back by its thread's lock
// until the newer one has been delivered. The host must end up with the newer value.
std::mutex heardMutex;
std::vector<bool> heard;

void VESK_CALL recordValue(bool connected) {
    std::lock_guard<std::mutex> guard(heardMutex);
    heard.push_back(connected);
}

TEST(ConnectionNotices, AnOlderNoticeNeverArrivesAfterANewerOne) {
    vesk::ctx().connectCallback.store(recordValue);
    std::atomic<bool> olderMade{false};
    std::atomic<bool> newerDelivered{false};
    std::thread older([&] {
        vesk::LibraryLock guard(vesk::ctx().connectLock);
        vesk::notifyConnection(true);
        olderMade = true;
        while (!newerDelivered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!olderMade) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vesk::notifyConnection(false);
    newerDelivered = true;
    older.join();
    std::lock_guard<std::mutex> guard(heardMutex);
    ASSERT_FALSE(heard.empty());
    EXPECT_FALSE(heard.back()) << "the host was left with the older value";
}

}  // namespace
