// The process-wide context, its events and the per-thread delivery of connection notices.
#include <vector>

#include "api/device_context.h"

namespace vesk {

DeviceContext& ctx() {
    // Never destroyed: the receive and monitor threads run until the process ends.
    static DeviceContext* const context = [] {
        auto* created = new DeviceContext;
        created->portName.store("", std::memory_order_relaxed);
        return created;
    }();
    return *context;
}

void setEvent(ManualResetEvent& event) {
    {
        std::lock_guard<std::mutex> guard(event.mutex);
        event.signalled = true;
    }
    event.changed.notify_all();
}

void clearEvent(ManualResetEvent& event) {
    std::lock_guard<std::mutex> guard(event.mutex);
    event.signalled = false;
}

void waitEvent(ManualResetEvent& event) {
    std::unique_lock<std::mutex> guard(event.mutex);
    event.changed.wait(guard, [&] { return event.signalled; });
}

namespace {

thread_local int libraryLockDepth = 0;
thread_local std::vector<bool> pendingNotices;

void deliverPendingNotices() {
    // A callback may itself connect or drop; take the queue first so its notices queue anew.
    while (!pendingNotices.empty()) {
        std::vector<bool> notices;
        notices.swap(pendingNotices);
        for (bool connected : notices) {
            VeskConnectCallback callback = ctx().connectCallback.load(std::memory_order_acquire);
            if (callback != nullptr) callback(connected);
        }
    }
}

}  // namespace

LibraryLock::LibraryLock(std::recursive_mutex& lock) : lock_(lock) {
    lock_.lock();
    ++libraryLockDepth;
}

LibraryLock::~LibraryLock() {
    --libraryLockDepth;
    lock_.unlock();
    if (libraryLockDepth == 0) deliverPendingNotices();
}

void notifyConnection(bool connected) {
    pendingNotices.push_back(connected);
    if (libraryLockDepth == 0) deliverPendingNotices();
}

}  // namespace vesk
