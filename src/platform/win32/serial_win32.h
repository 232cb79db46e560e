// What the Windows serial port offers beyond the platform interface, for the library's own tests.
#pragma once

#include <cstddef>

namespace vesk {

// Write records given up while their request was still under way and not yet freed.
size_t win32OrphanedWriteCount();

// Write records allocated and not yet freed.
size_t win32LiveWriteRecordCount();

// Called by platformClosePort once it has taken its port's records, before it waits on them;
// null (the default) for none.
void win32SetCloseSettleHook(void (*hook)());

}  // namespace vesk
