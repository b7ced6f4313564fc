// SPDX-License-Identifier: MIT
// The compiler runtime of krt.dll, made to give back what it takes, so that a host may load
// and unload the DLL any number of times. The DLL is linked with the Win32 thread runtime of
// mingw-w64 (no winpthreads, whose per-thread records, TLS slot and handles outlive an
// unload); what that runtime still keeps is returned here when FreeLibrary unloads the DLL:
//   - thread_local storage: this file is the runtime's emulated TLS (the compiler's
//     __emutls_get_address, taking precedence over libgcc's), one TLS slot and one block per
//     thread, freed when the thread ends and, for every thread, on unload. A thread_local
//     object of the library must have no destructor: the runtime would register one in a
//     TLS slot of its own that nothing frees.
//   - the semaphores of the runtime's locks (the unwinder's, the exception pool's, the
//     locale's), which it creates and never closes: the link routes the DLL's
//     CreateSemaphoreW and CloseHandle through this file (--wrap), which closes on unload
//     those still open.
//   - the emergency pool of exceptions, freed by the runtime's own __freeres.
// Part of krt.dll only: the test programs link the library's objects with the runtime of
// their own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dll_runtime.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the emergency exception pool
}

namespace {

// ---- a lock that needs no initialisation and no handle ----
volatile LONG g_lock = 0;

void Acquire() {
    while (InterlockedCompareExchange(&g_lock, 1, 0) != 0)
        if (!SwitchToThread()) Sleep(0);
}

void Release() {
    InterlockedExchange(&g_lock, 0);
}

// ---- emulated TLS ----
// The compiler's record of one thread_local variable.
struct TlsObject {
    std::uintptr_t size;
    std::uintptr_t align;
    std::uintptr_t index;  // 0 until the variable's first use, then its place in a block
    const void *initial;   // its initial bytes; null: zeros
};

// A thread's variables, in a list of all threads' blocks so that an unload frees them all.
struct Block {
    Block *next;
    Block *previous;
    std::uintptr_t count;
    void *items[1];  // count entries: each variable's storage, null until first use
};

DWORD g_slot = TLS_OUT_OF_INDEXES;
std::uintptr_t g_variables = 0;
Block *g_blocks = nullptr;

void *Allocate(std::size_t size) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void Free(void *p) {
    if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}

// Unlinks `block` from the list; the caller holds the lock.
void Unlink(Block *block) {
    if (block->previous != nullptr)
        block->previous->next = block->next;
    else
        g_blocks = block->next;
    if (block->next != nullptr) block->next->previous = block->previous;
}

// Frees `block` and its variables; it is no longer in the list.
void FreeBlock(Block *block) {
    for (std::uintptr_t i = 0; i < block->count; ++i)
        if (block->items[i] != nullptr) Free(static_cast<void **>(block->items[i])[-1]);
    Free(block);
}

// The calling thread's block, grown to hold `index`; null when memory ran out.
Block *BlockFor(std::uintptr_t index) {
    auto *block = static_cast<Block *>(TlsGetValue(g_slot));
    if (block != nullptr && block->count >= index) return block;
    const std::uintptr_t count = index + 8;
    auto *grown = static_cast<Block *>(Allocate(sizeof(Block) + count * sizeof(void *)));
    if (grown == nullptr) return nullptr;
    grown->count = count;
    Acquire();
    if (block != nullptr) {
        std::memcpy(grown->items, block->items, block->count * sizeof(void *));
        Unlink(block);
    }
    grown->next = g_blocks;
    grown->previous = nullptr;
    if (g_blocks != nullptr) g_blocks->previous = grown;
    g_blocks = grown;
    Release();
    Free(block);
    TlsSetValue(g_slot, grown);
    return grown;
}

// Storage for a variable of `object`, aligned as it asks, its original address kept just
// before it.
void *NewVariable(const TlsObject &object) {
    const std::uintptr_t align = object.align < sizeof(void *) ? sizeof(void *) : object.align;
    auto *raw = static_cast<char *>(Allocate(object.size + align + sizeof(void *)));
    if (raw == nullptr) return nullptr;
    const std::uintptr_t at =
        (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void *) + align - 1) & ~(align - 1);
    auto *variable = reinterpret_cast<void *>(at);
    static_cast<void **>(variable)[-1] = raw;
    if (object.initial != nullptr) std::memcpy(variable, object.initial, object.size);
    return variable;
}

// ---- the runtime's semaphores ----
constexpr int kSemaphores = 64;  // the runtime makes a handful; more are left to the system
HANDLE g_semaphores[kSemaphores] = {};
// Closed on unload: a later CloseHandle of the runtime on one of them does nothing, since
// the number may by then name another object.
HANDLE g_retired[kSemaphores] = {};

bool Remove(HANDLE *table, HANDLE handle) {
    for (int i = 0; i < kSemaphores; ++i)
        if (table[i] == handle) {
            table[i] = nullptr;
            return true;
        }
    return false;
}

void Add(HANDLE *table, HANDLE handle) {
    for (int i = 0; i < kSemaphores; ++i)
        if (table[i] == nullptr) {
            table[i] = handle;
            return;
        }
}

using CreateSemaphoreWFunction = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);
using CloseHandleFunction = BOOL(WINAPI *)(HANDLE);

}  // namespace

// The system's functions, and the DLL's imports of them, as the linker's --wrap names them
// (on 32-bit Windows every C name has a leading underscore, and --wrap adds its prefix in
// front of that).
#if defined(__i386__)
#define KRT_WRAPPED(prefix, name, bytes) "_" prefix "_imp__" #name "@" #bytes
#else
#define KRT_WRAPPED(prefix, name, bytes) prefix "__imp_" #name
#endif
extern "C" {
extern CreateSemaphoreWFunction g_realCreateSemaphoreW __asm__(KRT_WRAPPED("__real_",
                                                                           CreateSemaphoreW, 16));
extern CloseHandleFunction g_realCloseHandle __asm__(KRT_WRAPPED("__real_", CloseHandle, 4));
extern CreateSemaphoreWFunction g_wrapCreateSemaphoreW __asm__(KRT_WRAPPED("__wrap_",
                                                                           CreateSemaphoreW, 16));
extern CloseHandleFunction g_wrapCloseHandle __asm__(KRT_WRAPPED("__wrap_", CloseHandle, 4));
}

namespace {

HANDLE WINAPI TrackedCreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial, LONG maximum,
                                      LPCWSTR name) {
    const HANDLE semaphore = g_realCreateSemaphoreW(security, initial, maximum, name);
    if (semaphore != nullptr) {
        Acquire();
        Remove(g_retired, semaphore);
        Add(g_semaphores, semaphore);
        Release();
    }
    return semaphore;
}

BOOL WINAPI TrackedCloseHandle(HANDLE handle) {
    Acquire();
    Remove(g_semaphores, handle);
    const bool retired = Remove(g_retired, handle);
    Release();
    return retired ? TRUE : g_realCloseHandle(handle);
}

// What an unload gives back.
void ReleaseEverything() {
    __gnu_cxx::__freeres();
    Acquire();
    Block *blocks = g_blocks;
    g_blocks = nullptr;
    const DWORD slot = g_slot;
    g_slot = TLS_OUT_OF_INDEXES;
    HANDLE semaphores[kSemaphores];
    std::memcpy(semaphores, g_semaphores, sizeof semaphores);
    for (int i = 0; i < kSemaphores; ++i) {
        if (semaphores[i] != nullptr) Add(g_retired, semaphores[i]);
        g_semaphores[i] = nullptr;
    }
    Release();
    while (blocks != nullptr) {
        Block *next = blocks->next;
        FreeBlock(blocks);
        blocks = next;
    }
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    for (HANDLE semaphore : semaphores)
        if (semaphore != nullptr) g_realCloseHandle(semaphore);
}

// What a thread's end gives back: its block.
void ReleaseThread() {
    if (g_slot == TLS_OUT_OF_INDEXES) return;
    auto *block = static_cast<Block *>(TlsGetValue(g_slot));
    if (block == nullptr) return;
    TlsSetValue(g_slot, nullptr);
    Acquire();
    Unlink(block);
    Release();
    FreeBlock(block);
}

void Notify(unsigned long reason) {
    if (reason == DLL_THREAD_DETACH)
        ReleaseThread();
    else if (reason == DLL_PROCESS_DETACH)
        ReleaseEverything();
}

// Set when the DLL's static objects are made, before DllMain runs.
[[maybe_unused]] const bool g_registered = (krt::library::g_runtimeNotification = &Notify, true);

}  // namespace

CreateSemaphoreWFunction g_wrapCreateSemaphoreW = &TrackedCreateSemaphoreW;
CloseHandleFunction g_wrapCloseHandle = &TrackedCloseHandle;

// The compiler's entry points of emulated TLS: the address of the calling thread's copy of a
// thread_local variable, and the registration of one defined as a common symbol.
extern "C" void *__emutls_get_address(void *record) {
    auto *object = static_cast<TlsObject *>(record);
    std::uintptr_t index = __atomic_load_n(&object->index, __ATOMIC_ACQUIRE);
    if (index == 0 || __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE) == TLS_OUT_OF_INDEXES) {
        Acquire();
        index = object->index;
        if (index == 0) __atomic_store_n(&object->index, index = ++g_variables, __ATOMIC_RELEASE);
        if (g_slot == TLS_OUT_OF_INDEXES) __atomic_store_n(&g_slot, TlsAlloc(), __ATOMIC_RELEASE);
        Release();
    }
    // A thread_local is read between system calls whose error code must survive it.
    const DWORD error = GetLastError();
    void *variable = nullptr;
    if (g_slot != TLS_OUT_OF_INDEXES) {
        Block *block = BlockFor(index);
        if (block != nullptr) {
            void *&item = block->items[index - 1];
            if (item == nullptr) item = NewVariable(*object);
            variable = item;
        }
    }
    SetLastError(error);
    // As the runtime does when it has no memory: there is no storage to give.
    if (variable == nullptr) __builtin_trap();
    return variable;
}

extern "C" void __emutls_register_common(void *record, std::uintptr_t size, std::uintptr_t align,
                                         void *initial) {
    auto *object = static_cast<TlsObject *>(record);
    if (object->size < size) {
        object->size = size;
        object->initial = nullptr;
    }
    if (object->align < align) object->align = align;
    if (initial != nullptr && size == object->size) object->initial = initial;
}
