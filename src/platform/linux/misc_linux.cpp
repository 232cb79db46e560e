// Small Linux services: the task allocator, thread names, pinning.
#include <pthread.h>

#include <cstdlib>

#include "platform/platform.h"

namespace vesk {

char* platformAllocTaskText(size_t bytes) {
    return static_cast<char*>(std::malloc(bytes));
}

void platformNameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// The shared object is linked with -z nodelete: dlclose never unmaps it.
void platformPinLibrary() {}

}  // namespace vesk
