// The one process-wide record of the library's state.
//
// Lock order, outermost first. A thread may take a later lock while holding an earlier one,
// never the reverse:
//
//   engineLock  ->  connectLock  ->  linkLock  ->  portMutex
//   waveformLock and portMutex are leaves: nothing else is taken while holding them.
//
// - engineLock (recursive): applying settings against building blocks. Guards the synthesis state
//   and the configuration-word memory. Held by every setter while it checks, stores and applies,
//   and by the block builder for a whole block, so the host's TimeAmp, SyncFreq and SyncMainFunc
//   callbacks run under it (and may call setters: the lock is recursive).
// - connectLock (recursive): one connection attempt at a time (InitVESK from the host and from the
//   hot-plug monitor, the drop of CloseVESK and of a device change). Guards the identity
//   bookkeeping and `candidatePort`. Nothing that holds it takes engineLock: CloseVESK resets the
//   settings before it takes connectLock.
// - waveformLock: the loaded waveform. The block builder holds it only to take a reference to the
//   samples at the start of a block; a loader only while it installs its result.
// - linkLock (recursive): every write to the instrument, and the write-slot table.
// - portMutex: the pointer to the open port; held only to copy or replace it.
//
// ConnectCallback is never called while the calling thread holds one of these locks: a drop or a
// connection noted under a lock is delivered when the thread leaves its outermost library lock
// (see LibraryLock), so a callback may call every export.
//
// Fields that threads read without a lock (getters, the receive thread's tests) are atomics with
// relaxed order: each is one value by itself, and the locks order everything that must be seen
// together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "vesk_sdk.h"
#include "waveforms/generator.h"
#include "waveforms/output_settings.h"

namespace vesk {

// A manual-reset event: set stays set until cleared; wait returns while it is set.
struct ManualResetEvent {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
};
void setEvent(ManualResetEvent& event);
void clearEvent(ManualResetEvent& event);
void waitEvent(ManualResetEvent& event);

// Handler of one monitor message: message id, word parameter, long parameter.
using MessageHandler = void (*)(uint32_t message, uintptr_t wordParam, intptr_t longParam);

// The loaded user waveform, samples in microvolts. Guarded by waveformLock. The samples are
// shared so that a block being built keeps the array it started with alive across a load.
struct WaveformBuffer {
    std::shared_ptr<const double[]> samples;  // null until the first load that allocates
    int32_t sampleCount = 0;
    double sampleRate = 0.0;
};

constexpr int kWriteSlotTableSize = 256;
constexpr int kRxBufferSize = 4096;
constexpr size_t kPortNameCapacity = 256;

// The synthesis state's generator part (GeneratorState) is the base, so the generator is handed
// that part alone.
struct DeviceContext : GeneratorState {
    // ---- Link and identity ----------------------------------------------------------------
    std::recursive_mutex connectLock;
    std::recursive_mutex linkLock;
    std::mutex portMutex;
    // The open port: the one being probed, or the connection's; null when closed. Guarded by
    // portMutex: readers copy the reference and use the port after releasing the mutex, so a
    // close never pulls the port from under a read.
    std::shared_ptr<PlatformPort> port;
    uint64_t portGeneration = 0;  // portMutex; counts the ports installed: names a connection
    // Connected: `port` has finished its handshake. Written under portMutex; read without it.
    std::atomic<bool> portValid{false};
    ManualResetEvent linkUpEvent;

    std::atomic<VeskConnectCallback> connectCallback{nullptr};
    std::atomic<VeskTimeAmpCallback> timeAmpCallback{nullptr};
    std::atomic<VeskSyncFreqCallback> syncFreqCallback{nullptr};
    std::atomic<VeskSyncMainFuncCallback> syncMainFuncCallback{nullptr};
    std::atomic<VeskBlockCallback> blockCallback{nullptr};
    std::atomic<int32_t> monitorStarted{0};
    std::atomic<int32_t> monitorPortNumber{0};

    // Identity texts. Each points to a text that stays valid for the life of the process: a
    // probe that replaces one keeps the old text in `retiredTexts` (connectLock).
    std::atomic<const char*> portName;  // never null; "" before the first identification
    std::atomic<const char*> serialNo{nullptr};
    std::atomic<const char*> hwInfo{nullptr};
    std::atomic<const char*> fwVersion{nullptr};
    std::atomic<const char*> hwVersion{nullptr};
    std::atomic<bool> lynx2Variant{false};
    std::atomic<bool> firmwareLevelFlag{false};
    std::vector<std::unique_ptr<char[]>> retiredTexts;  // connectLock
    std::vector<const char*> replacedSerialNumbers;     // connectLock; task-allocator blocks

    // ---- Write slots (linkLock) -------------------------------------------------------------
    PlatformWrite* writeSlots[kWriteSlotTableSize] = {};
    int32_t writeSlotCount = 0;

    // ---- Discovery (connectLock) --------------------------------------------------------------
    char candidatePort[kPortNameCapacity] = {};

    // ---- Hot-plug monitor -------------------------------------------------------------------
    // Written by startMonitor before the monitor thread starts, only read afterwards.
    std::map<uint32_t, MessageHandler> handlerMap;

    // ---- Receiver (receive thread only, except variableModeRange) ----------------------------
    uint8_t rxBuffer[kRxBufferSize] = {};
    int32_t rxRead = 0;
    int32_t rxWrite = 0;
    std::atomic<double> variableModeRange{4.0};
    std::atomic<bool> receiverStarted{false};

    // ---- Synthesis state (engineLock unless atomic) ----------------------------------------
    std::recursive_mutex engineLock;
    std::atomic<bool> streaming{false};
    std::atomic<uint32_t> streamNumber{0};  // counts the starts from off: which stream is running
    std::atomic<bool> applyPending{false};
    bool applying = false;
    bool reapplyRequested = false;  // an apply was asked for while one was in progress
    uint8_t frameSequence = 0;
    int64_t streamSamples = 0;  // samples written since the output started from off
    double callbackTime = 0.0;
    double outputRange = 5.0;
    std::atomic<bool> sweepRunning{false};
    double sweepStep = 0.0;

    // ---- Configuration-word memory (engineLock) -----------------------------------------------
    int32_t configWord = 0;
    bool dcOffsetSent = false;
    double lastDcOffsetSent = 0.0;

    // ---- Output settings: written by setters under engineLock, read anywhere ----------------
    std::atomic<int32_t> outputFunc{kDefaultOutputFunc};  // internal numbering
    std::atomic<double> amplitude{kDefaultAmplitude};     // millivolts peak to peak
    std::atomic<double> frequency{kDefaultFrequency};
    std::atomic<double> pulseWidth{kDefaultPulseWidth};
    std::atomic<int32_t> dcOffset{kDefaultDcOffset};
    std::atomic<uint8_t> dcOffsetVariableMode{kDefaultDcOffsetVariableMode};
    std::atomic<uint8_t> inputImpedanceMode{kDefaultInputImpedanceMode};
    std::atomic<uint32_t> outputLeads{kDefaultOutputLeads};
    std::atomic<int32_t> baselineResetTest{kDefaultBaselineResetTest};
    std::atomic<double> freqScanStartFreq{kDefaultScanStart};
    std::atomic<double> freqScanStopFreq{kDefaultScanStop};
    std::atomic<int32_t> freqScanDuration{kDefaultScanDuration};

    // ---- Loaded waveform ----------------------------------------------------------------------
    std::mutex waveformLock;
    WaveformBuffer waveform;  // waveformLock
};

// The context lives from first use to the end of the process and is never destroyed, so threads
// that outlive static destruction still find their locks.
DeviceContext& ctx();

// Takes one of the context's recursive locks and counts how deep this thread is in library locks.
// When the outermost one is released, connection notices queued on this thread are delivered.
class LibraryLock {
  public:
    explicit LibraryLock(std::recursive_mutex& lock);
    ~LibraryLock();
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

  private:
    std::recursive_mutex& lock_;
};

// Queues ConnectCallback(connected) for this thread; delivered at once when the thread holds no
// library lock, otherwise when it leaves the outermost one. One call at a time in the whole
// process, in the order the notices were made: a notice made while a call is running is
// delivered by that call's thread afterwards, and one older than a notice already delivered is
// dropped. A caller that reports a change makes the notice while holding the lock that orders
// the change against the other changes (connectLock, or linkLock for a refused write).
void notifyConnection(bool connected);

}  // namespace vesk
