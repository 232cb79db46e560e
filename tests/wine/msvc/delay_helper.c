/* The delay-load helper a /DELAYLOAD link calls at the first call of each import (MSVC's
 * delayimp.lib provides one; this caller has no C library): loads the DLL once, looks the name up
 * and patches the import address table entry. Imports by name only, as VESK_SDK.lib has them. */
#include <stddef.h>
#include <stdint.h>

typedef void* HMODULE;
typedef void (*Procedure)(void);

__declspec(dllimport) HMODULE __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) Procedure __stdcall GetProcAddress(HMODULE module, const char* name);

typedef struct {
    uint32_t attributes;
    uint32_t dllNameRva;
    uint32_t moduleHandleRva;
    uint32_t importAddressTableRva;
    uint32_t importNameTableRva;
    uint32_t boundTableRva;
    uint32_t unloadTableRva;
    uint32_t timeStamp;
} DelayDescriptor;

extern char __ImageBase;

Procedure __stdcall __delayLoadHelper2(const DelayDescriptor* descriptor, Procedure* entry) {
    char* base = &__ImageBase;
    HMODULE* module = (HMODULE*)(base + descriptor->moduleHandleRva);
    if (*module == NULL) *module = LoadLibraryA(base + descriptor->dllNameRva);
    if (*module == NULL) return NULL;
    Procedure* table = (Procedure*)(base + descriptor->importAddressTableRva);
    /* One pointer-sized entry per import: the RVA of a 16-bit hint followed by the name. */
    const uintptr_t* names = (const uintptr_t*)(base + descriptor->importNameTableRva);
    const char* name = base + (uint32_t)names[entry - table] + 2;
    Procedure found = GetProcAddress(*module, name);
    *entry = found;
    return found;
}
