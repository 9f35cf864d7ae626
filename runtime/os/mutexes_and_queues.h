// The SDK's recursive mutexes with priority inheritance and its message
// queues, over their records in guest memory. This game runs its own
// translated versions of these on the same records; the replacements are
// built for games that register them.
#pragma once

struct CpuContext;

// r3 = mutex.
void OSLockMutex_HLE_801a7ee4(CpuContext* ctx);
void OSUnlockMutex_HLE_801a7fc0(CpuContext* ctx);

// r3 queue, r4 message array, r5 capacity.
void OS__InitMessageQueue_HLE_801a72fc(CpuContext* ctx);
// r3 queue, r4 message, r5 flags (bit 0: block); r3 = 1 sent, 0 not.
void OS__SendMessage_HLE_801a735c(CpuContext* ctx);
// Puts the message in front of everything queued.
void OS__JamMessage_HLE_801a7500(CpuContext* ctx);
// r3 queue, r4 word for the message (0 for none), r5 flags; r3 = 1 received, 0 not.
void OS__ReceiveMessage_HLE_801a7424(CpuContext* ctx);
