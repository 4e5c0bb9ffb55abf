// What the packet-path threads (capture, network and policy processors) share: the start
// handshake and the worker loop over an instance's ring.
#ifndef QXD_NETPROC_PACKET_THREAD_H
#define QXD_NETPROC_PACKET_THREAD_H

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "ringbuffer.h"
#include "rwlock.h"

// Starts a detached thread that must call packet_thread_running first: the starter holds a
// read hold on a lock of its own, which the new thread releases once it holds its instance's
// threads lock, so the starter knows the thread runs before going on. 0, or 1 when the thread
// could not be created (nothing is left held then).
inline int packet_thread_start(rwlock_t **startlock, pthread_t *handle, size_t stacksize, void *(*body)(void *),
                               void *arg)
{
    rwlock_t start;
    rwl_init(&start);
    rwl_readlock(&start);
    *startlock = &start;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stacksize);
    int rc = pthread_create(handle, &attr, body, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *startlock = nullptr;
        rwl_readunlock(&start);
        rwl_destroy(&start);
        return 1;
    }
    rwl_writelock(&start);
    rwl_writeunlock(&start);
    rwl_destroy(&start);
    return 0;
}

// In the new thread: takes the instance's threads lock (held until the thread ends; terminate
// waits for it) and lets the starter go on.
inline void packet_thread_running(rwlock_t *threads_lock, rwlock_t **startlock)
{
    rwl_readlock(threads_lock);
    rwlock_t *start = *startlock;
    *startlock = nullptr;
    rwl_readunlock(start);
}

// True while a capture thread hands on one of the first few frames after a wait, which have
// nothing, or next to nothing, queued behind them. Waking a sleeping thread on another CPU costs
// tens of microseconds, more than most frames take: such a frame's next steps are done on the
// capture thread while the worker that would do them sleeps with nothing in hand. A frame with
// more behind it goes through the rings as before, so that a burst is still spread over the
// threads.
inline thread_local bool packet_thread_alone = false;
// How many frames after a wait count as alone: a request's frames come a few at a time (the
// close of one connection with the opening of the next, a segment right behind the handshake's
// last), and at four the deny path's workers were still woken a few times a second between
// requests. A longer run is a burst.
constexpr unsigned packet_thread_alone_after_wait = 16;

// Hands each item of the ring to handle until the instance stops running.
template <typename Item, typename Handle>
void packet_thread_drain(const std::atomic<int> &running, ringbuffer *ring, Handle handle)
{
    while (running.load(std::memory_order_acquire)) {
        auto *item = static_cast<Item *>(ringbuffer_read_address(ring));
        if (item == nullptr)
            continue;
        handle(item);
        ringbuffer_read_advance(ring);
    }
}

#endif
