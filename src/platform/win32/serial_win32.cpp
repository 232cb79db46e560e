// Windows serial port: the instrument's virtual COM port opened for overlapped I/O.
//
// Time-outs set at open: read interval MAXDWORD with both read totals 0, so a read returns at once
// with what has arrived; write total constant 1000 ms, so a write that the device does not take up
// within a second completes with fewer bytes.
//
// A write is an overlapped WriteFile with its own record and manual-reset event. The system may
// write into the record (status, byte count) until the request completes, so a record given up
// by its holder while still under way goes on the port's list of orphans and is freed only once
// it has completed; at close every request still under way is cancelled and waited for.
//
// Who frees a record: the close owns every record of its port from the moment it takes the list
// (marked `settling` under the record mutex) until it has settled them, because it waits on
// their events and then reads and writes them outside the mutex. A release in that time, from
// any thread (a probe on another port empties the write slots, which still hold this port's
// records), only marks the record released; the close frees it once settled. The holder frees a
// record the close settled and left to it.
//
// Device loss: a port whose USB device went away refuses new requests (ERROR_DEVICE_REMOVED,
// ERROR_ACCESS_DENIED, ERROR_BAD_COMMAND, ... depending on the driver; under Wine ERROR_NOT_READY,
// ERROR_BROKEN_PIPE or ERROR_FILE_NOT_FOUND). Any refusal other than ERROR_IO_PENDING counts as
// the loss; no particular code is looked for.
#include "platform/win32/serial_win32.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vesk {

namespace {

constexpr DWORD kWriteTimeoutMs = 1000;
constexpr DWORD kQueueSize = 4096;
// Cancelled requests complete at once; this only bounds a driver that never completes them.
constexpr DWORD kCancelWaitMs = 5000;

}  // namespace

struct PlatformWrite {
    OVERLAPPED overlapped{};
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> data;  // the system reads from it until the request completes
    // The fields below are guarded by recordMutex.
    PlatformPort* port = nullptr;  // null once the port has closed and settled the record
    bool released = false;         // the holder gave it up: an orphan until complete
    bool abandoned = false;        // still under way after the close's wait: never freed
    bool settling = false;         // the close owns it: nobody else frees it
    WriteState settledState = WriteState::Pending;
    int32_t settledTransferred = 0;
};

struct PlatformPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::vector<PlatformWrite*> records;  // recordMutex; every record not yet settled by close
    bool closing = false;                 // recordMutex; a close has taken the records
};

namespace {

// Guards the records' bookkeeping across ports: a record may be released on one thread while its
// port closes on another.
std::mutex recordMutex;
size_t orphanCount = 0;  // recordMutex
size_t liveRecords = 0;  // recordMutex
void (*closeSettleHook)() = nullptr;

// recordMutex is held.
void freeRecord(PlatformWrite* write) {
    CloseHandle(write->overlapped.hEvent);
    delete write;
    --liveRecords;
}

bool isComplete(const PlatformWrite& write) {
    return HasOverlappedIoCompleted(&write.overlapped);
}

// The outcome of a completed request. A request that hit the write time-out completes with fewer
// bytes: with success on Windows, with ERROR_TIMEOUT (and possibly 0 bytes) under Wine. Both are a
// completed, short write.
WriteState outcome(BOOL ok, DWORD error) {
    if (ok || error == ERROR_TIMEOUT) return WriteState::Done;
    if (error == ERROR_IO_INCOMPLETE) return WriteState::Pending;
    return WriteState::Failed;
}

// Frees the orphans of `port` that have completed. recordMutex is held.
void reapOrphansLocked(PlatformPort& port) {
    auto& records = port.records;
    for (size_t i = 0; i < records.size();) {
        PlatformWrite* write = records[i];
        if (write->released && !write->settling && isComplete(*write)) {
            records[i] = records.back();
            records.pop_back();
            --orphanCount;
            freeRecord(write);
        } else {
            ++i;
        }
    }
}

}  // namespace

size_t win32OrphanedWriteCount() {
    std::lock_guard<std::mutex> guard(recordMutex);
    return orphanCount;
}

size_t win32LiveWriteRecordCount() {
    std::lock_guard<std::mutex> guard(recordMutex);
    return liveRecords;
}

void win32SetCloseSettleHook(void (*hook)()) {
    std::lock_guard<std::mutex> guard(recordMutex);
    closeSettleHook = hook;
}

PlatformPort* platformOpenPort(const char* name) {
    if (name == nullptr) return nullptr;
    std::wstring path = L"\\\\.\\";
    for (const char* at = name; *at != '\0'; ++at) {
        path.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*at)));
    }
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A port whose line settings cannot be read is not a serial port. What was read is not
    // changed: the instrument's USB port ignores rate and framing.
    DCB lineSettings{};
    lineSettings.DCBlength = sizeof lineSettings;
    if (!GetCommState(handle, &lineSettings)) {
        CloseHandle(handle);
        return nullptr;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    SetCommTimeouts(handle, &timeouts);
    SetupComm(handle, kQueueSize, kQueueSize);

    auto* port = new PlatformPort;
    port->handle = handle;
    return port;
}

void platformClosePort(PlatformPort* port) {
    if (port == nullptr) return;
    std::vector<PlatformWrite*> records;
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> guard(recordMutex);
        port->closing = true;
        records = port->records;
        for (PlatformWrite* write : records) write->settling = true;
        hook = closeSettleHook;
    }
    if (hook != nullptr) hook();
    // Requests were issued by several threads: CancelIoEx with no record cancels them all, where
    // CancelIo would cancel only the calling thread's.
    CancelIoEx(port->handle, nullptr);
    std::vector<bool> settled(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        settled[i] =
            WaitForSingleObject(records[i]->overlapped.hEvent, kCancelWaitMs) == WAIT_OBJECT_0;
    }
    {
        std::lock_guard<std::mutex> guard(recordMutex);
        for (size_t i = 0; i < records.size(); ++i) {
            PlatformWrite* write = records[i];
            DWORD transferred = 0;
            BOOL ok = GetOverlappedResult(port->handle, &write->overlapped, &transferred, FALSE);
            WriteState state = settled[i] ? outcome(ok, GetLastError()) : WriteState::Failed;
            if (state == WriteState::Pending) state = WriteState::Failed;
            write->settledState = state;
            write->settledTransferred = static_cast<int32_t>(transferred);
            write->port = nullptr;
            write->abandoned = !settled[i];
            write->settling = false;
            if (write->released) {
                --orphanCount;
                // A request that never completed may still be written into: its record is
                // left allocated for the life of the process.
                if (settled[i]) freeRecord(write);
            }
        }
        port->records.clear();
    }
    CloseHandle(port->handle);
    delete port;
}

int32_t platformReadPort(PlatformPort* port, uint8_t* buffer, int32_t length) {
    if (port == nullptr || length <= 0) return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle, &errors, &status)) return 0;
    // With the read time-outs set at open, Windows completes a read at once with what has
    // arrived, even nothing. Wine keeps such a read pending until a byte arrives, so only the
    // bytes already queued are asked for; on Windows that is the same result.
    DWORD wanted = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(length));
    if (wanted == 0) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return 0;
    DWORD got = 0;
    if (!ReadFile(port->handle, buffer, wanted, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(overlapped.hEvent);
        return 0;
    }
    if (!GetOverlappedResult(port->handle, &overlapped, &got, TRUE)) got = 0;
    CloseHandle(overlapped.hEvent);
    return static_cast<int32_t>(got);
}

PlatformWrite* platformStartWrite(PlatformPort* port, const uint8_t* data, int32_t length) {
    if (port == nullptr) return nullptr;
    auto* write = new PlatformWrite;
    write->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (write->overlapped.hEvent == nullptr) {
        delete write;
        return nullptr;
    }
    write->file = port->handle;
    write->port = port;
    write->data.assign(data, data + std::max<int32_t>(length, 0));
    {
        std::lock_guard<std::mutex> guard(recordMutex);
        ++liveRecords;
        if (port->closing) {  // the close would not settle a record it did not take
            freeRecord(write);
            return nullptr;
        }
        reapOrphansLocked(*port);
        port->records.push_back(write);
    }
    if (!WriteFile(port->handle, write->data.data(), static_cast<DWORD>(write->data.size()),
                   nullptr, &write->overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        // Refused: nothing was queued, so nothing will write into the record.
        std::lock_guard<std::mutex> guard(recordMutex);
        if (write->settling) {  // a close took it meanwhile: it frees it
            write->released = true;
            ++orphanCount;
            return nullptr;
        }
        auto& records = port->records;
        records.erase(std::find(records.begin(), records.end(), write));
        freeRecord(write);
        return nullptr;
    }
    return write;
}

WriteState platformPollWrite(PlatformWrite* write, bool wait, int32_t* transferred) {
    bool open = false;
    {
        std::lock_guard<std::mutex> guard(recordMutex);
        open = write->port != nullptr;
    }
    if (wait && open) {
        // Waits on the record's own event (the handle is not used when the record has one), so
        // this is safe while the port closes on another thread: the close cancels the request,
        // which signals the event, and settles the record.
        DWORD ignored = 0;
        GetOverlappedResult(write->file, &write->overlapped, &ignored, TRUE);
    }
    std::lock_guard<std::mutex> guard(recordMutex);
    WriteState state = write->settledState;
    DWORD count = static_cast<DWORD>(write->settledTransferred);
    if (write->port != nullptr) {
        BOOL ok = GetOverlappedResult(write->file, &write->overlapped, &count, FALSE);
        state = outcome(ok, ok ? ERROR_SUCCESS : GetLastError());
    }
    if (state == WriteState::Done && transferred != nullptr) {
        *transferred = static_cast<int32_t>(count);
    }
    return state;
}

void platformReleaseWrite(PlatformWrite* write) {
    if (write == nullptr) return;
    std::lock_guard<std::mutex> guard(recordMutex);
    if (write->settling) {  // the close is settling it and frees it afterwards
        write->released = true;
        ++orphanCount;
        return;
    }
    PlatformPort* port = write->port;
    if (port == nullptr) {  // settled by the close
        if (!write->abandoned) freeRecord(write);
        return;
    }
    if (isComplete(*write)) {
        auto& records = port->records;
        records.erase(std::find(records.begin(), records.end(), write));
        freeRecord(write);
    } else {
        write->released = true;
        ++orphanCount;
    }
    reapOrphansLocked(*port);
}

}  // namespace vesk
