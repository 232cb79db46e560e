#include <gtest/gtest.h>

#include "api/device_context.h"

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

}  // namespace
