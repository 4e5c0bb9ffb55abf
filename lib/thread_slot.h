// Small numbers that tell the live threads apart, for the structures that spread per-thread
// counts over padded slots (striped counters, the readers-writer lock's reader slots): a thread
// takes the lowest free slot when it first asks and gives it back when it ends, so threads alive
// at one time hold different slots however many threads came and went before them.
#pragma once

#define THREAD_SLOTS 32

// A free slot for the calling thread, given back when it ends; with THREAD_SLOTS threads alive
// already, one of theirs, round robin.
unsigned thread_slot_take(void);
// The calling thread's slot, taken on its first call.
inline unsigned thread_slot(void)
{
    static thread_local unsigned mine = 0;  // slot + 1; 0 until the thread first asks
    if (mine == 0)
        mine = thread_slot_take() + 1;
    return mine - 1;
}
