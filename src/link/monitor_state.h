// The hot-plug monitor's state. A part of the process-wide context (api/device_context.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

namespace vesk {

// Handler of one monitor message: message id, word parameter, long parameter.
using MessageHandler = void (*)(uint32_t message, uintptr_t wordParam, intptr_t longParam);

struct MonitorState {
    std::atomic<int32_t> monitorStarted{0};
    // Written by startMonitor before the monitor thread starts, only read afterwards: the thread's
    // start orders the two, so no lock guards it.
    std::map<uint32_t, MessageHandler> handlerMap;
};

MonitorState& monitorState();

}  // namespace vesk
