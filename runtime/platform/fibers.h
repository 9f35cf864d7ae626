// Linux stand-in for the Win32 fiber functions: a thread becomes a fiber, and
// fibers on their own guarded stacks switch among themselves cooperatively.
// Only HostContext calls these.
#pragma once

#include <cstddef>
#include <cstdint>

using FiberStartRoutine = void (*)(void* parameter);

// Null when the thread already is a fiber.
void* ConvertThreadToFiber(void* parameter);
// False when the thread is not a fiber.
bool ConvertFiberToThread();
// The calling thread's fiber, null when it is not one. Inline: a guest thread
// switch asks for it every time.
extern thread_local constinit void* t_currentFiber;
inline void* GetCurrentFiber() { return t_currentFiber; }
// Stack size 0 means 1 MiB. Null when the stack cannot be mapped.
void* CreateFiber(size_t stackSize, FiberStartRoutine routine, void* parameter);
void DeleteFiber(void* fiber);
// Returns, once some fiber switches back, the MXCSR then in force.
uint32_t SwitchToFiber(void* fiber);
