// Log graph signals: the queue every thread may append to, drained one record at a time by
// the thread that holds the graph's send token.
#include "lm5_signal.h"

#include "lm5_node.h"

namespace {

// Keeps a mutex-guarded queue of node signals and drains it in order. A running flag under a
// second lock makes a nested call return at once. Each record is copied out and the queue lock
// released before the node's handler runs, so a handler may queue further signals without
// deadlock.
const char *const lm5_signal_names[] = {"LM5_SIG_START", "LM5_SIG_STOP", "LM5_SIG_DATA", "LM5_SIG_DONE",
                                        "LM5_SIG_ERROR"};

}  // namespace

const char *lm5_signal_name(int signal)
{
    // The code itself indexes the table, so the names must keep the enum's order; -1 and 5 are
    // turned away first.
    if (signal < LM5_SIG_START || signal > LM5_SIG_ERROR)
        return nullptr;
    return lm5_signal_names[signal];
}

int lm5_signal_init_queue(lm5_signal_queue_type *queue)
{
    std::lock_guard<std::mutex> hold(queue->sig_queue_lock);
    queue->queue.clear();
    queue->sig_handler_running = 0;
    return 0;
}

void lm5_signal_destroy_queue(lm5_signal_queue_type *queue)
{
    std::lock_guard<std::mutex> hold(queue->sig_queue_lock);
    // Swapping with an empty deque also gives its memory back.
    std::deque<lm5_signal_signal_type>().swap(queue->queue);
}

int lm5_signal_queue_add(lm5_signal_queue_type *queue, struct lm5_node_s *node, int signal, int channel)
{
    std::lock_guard<std::mutex> hold(queue->sig_queue_lock);
    try {
        queue->queue.push_back(lm5_signal_signal_type{node, channel, signal});
    } catch (...) {
        return -1;
    }
    return 0;
}

int lm5_signal_queue_empty(lm5_signal_queue_type *queue)
{
    std::lock_guard<std::mutex> hold(queue->sig_queue_lock);
    return queue->queue.empty() ? 1 : 0;
}

void lm5_signal_process_queue(lm5_signal_queue_type *queue)
{
    {
        std::lock_guard<std::mutex> hold(queue->sig_running_lock);
        // An outer call is draining: it delivers the new records too.
        if (queue->sig_handler_running)
            return;
        queue->sig_handler_running = 1;
    }
    for (;;) {
        std::unique_lock<std::mutex> take(queue->sig_queue_lock);
        if (queue->queue.empty()) {
            // The flag drops while the queue lock is still held. A thread adding a record after
            // this finds the flag at 0, so its own call drains it and no record is left behind.
            std::lock_guard<std::mutex> hold(queue->sig_running_lock);
            queue->sig_handler_running = 0;
            return;
        }
        lm5_signal_signal_type record = queue->queue.front();
        queue->queue.pop_front();
        take.unlock();
        lm5_node_run_signal_handler(record.node, record.channel, record.sigcode);
    }
}
