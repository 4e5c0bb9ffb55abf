// Network processor module: the process-wide map of named instances, created at start-up after
// the policy processors, and the packet path from a capture front-end through the worker rings
// and flow trackers to the policy processors. Owns every instance, its worker threads, rings,
// trackers and heartbeat handles, and the process-wide packet counters.
#include "networkprocessor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "packet_thread.h"
#include "npheartbeat.h"
#include "patterns.h"
#include "policyprocessor.h"
#include "protocol_parse.h"
#include "qxlog.h"
#include "qxstring.h"
#include "qxtime.h"
#include "ringbuffer.h"
#include "snmp_lib.h"
#include "tracker.h"

// Takes frames from capture front-ends, picks a worker by a hash of the flow's headers, copies the
// frame into that worker's ring and lets the worker run it through its own flow tracker. The
// tracker drops or allows the frame at once, or yields a report or bandwidth event that goes to a
// policy processor, whose decision returns through a callback. An inline instance does the same
// work on the calling thread with one record and no ring hand-over. Verdicts are 1 to let a frame
// pass and 2 to drop it. Instances are built from the configuration at start-up, and at shutdown
// each one waits for its workers and for decisions still owed before it is freed.
std::atomic<uint64_t> total_networkprocessor_bytes{0};
std::atomic<uint64_t> total_networkprocessor_packets{0};
std::atomic<uint64_t> total_networkprocessor_drops{0};
// The 32-bit counters are views of the 64-bit ones: kilobytes are bytes >> 10 cut to 32 bits, and
// the matching rollover counts how often that view has wrapped. Both must change together with the
// 64-bit total, in networkprocessor_stats and networkprocessor_stats_set alike.
std::atomic<uint32_t> total_networkprocessor_kbytes_32{0};
std::atomic<uint32_t> total_networkprocessor_packets_32{0};
std::atomic<uint32_t> total_networkprocessor_drops_32{0};
std::atomic<uint32_t> rollover_networkprocessor_kbytes_32{0};
std::atomic<uint32_t> rollover_networkprocessor_packets_32{0};
std::atomic<uint64_t> total_policyprocessor_drops{0};
std::atomic<uint32_t> total_policyprocessor_drops_32{0};

namespace {

// Start-up only; read by the threads started afterwards.
size_t networkprocessor_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;

// Written at start-up and shutdown by the loading thread; looked up by the capture modules after.
std::map<std::string, networkprocessor *> *networkprocessor_list = nullptr;

// Instances stopped while verdicts were still owed to their trackers: kept, never freed, so a
// late policy decision finds its tracker. Reachable, so leak checkers do not count them.
std::mutex orphans_lock;
std::vector<networkprocessor *> *orphans = nullptr;

// The counters are served from their own variables; registered once per process.
std::atomic<bool> snmp_registered{false};

// Marks a log time that has not been set yet. It has to be compared before any subtraction,
// because now minus INT64_MIN overflows a signed 64-bit value.
const int64_t kNeverLogged = INT64_MIN;

// The in-progress wrapper's context: the front-end's callback and the handing thread's record;
// mark: the frame is a report whose decision is recorded on the flow (a bandwidth event is not);
// hold: the frame carries a further request not yet decided, so an allowing verdict drops it (its
// sender sends it again).
struct networkprocessor_policy_inprogress_mark_ctx {
    // The front-end's callback may be null: a held frame gets a wrapper even when its capture
    // takes no verdicts.
    packet_callback cm_cb;
    void *cm_cb_ctx;
    // The decision may arrive long after the frame was handed on, so this record and its tracker
    // must outlive the wrapper. The instance's wrapper_outstanding count is what keeps them from
    // being freed.
    networkprocessor_thread_data *threadData;
    bool mark;
    bool hold;
};

// For arguments of a %s conversion, where a null pointer would be undefined behaviour.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Answers the front-end directly, for frames whose fate is settled without the policy processor. A
// capture without a callback only watches, so nothing is done for it.
void give_verdict(const networkprocessor_packet *pkt, int verdict)
{
    if (pkt->cb)
        pkt->cb(pkt->cb_ctx, verdict, pkt->packet, static_cast<int>(pkt->fake_pcap_header.caplen));
}

// The verdict of a frame that could not be handed on. Passing frames unfiltered is worth an
// operator's notice: one line a minute at most, with the instance's count so far.
int fail_open_verdict(networkprocessor *np)
{
    // Fail-closed instances answer 2 straight away, and neither the count nor the log line below
    // applies to them.
    if (!np->networkprocessor_fail_open)
        return 2;
    // fetch_add returns the value before the addition, so the added 1 makes the logged number
    // include this frame.
    const uint64_t passed = np->fail_open_passed.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = static_cast<int64_t>(current_time.load(std::memory_order_relaxed));
    int64_t last = np->fail_open_logged.load(std::memory_order_relaxed);
    // With last = 100, a frame at 159 is 59 seconds later and stays quiet, while one at 160 goes
    // on to log. The sentinel is tested first so that the very first event logs at once.
    if (last != kNeverLogged && now - last < 60)
        return 1;
    // Several threads may find the minute over together. Only the one that swaps in its own time
    // writes the line; the others find last changed and just return their verdict.
    if (np->fail_open_logged.compare_exchange_strong(last, now, std::memory_order_relaxed))
        qxlog_send(QXLOG_ERROR, "networkprocessor %s: %llu frames passed without a decision (fail_open)\n",
                   text_or_empty(np->name), static_cast<unsigned long long>(passed));
    return 1;
}

// Counts one frame lost at a full ring, in the instance and in both widths of the process-wide
// total.
void ring_drop_stats(networkprocessor *np)
{
    np->networkprocessor_dropped.fetch_add(1, std::memory_order_relaxed);
    total_networkprocessor_drops.fetch_add(1, std::memory_order_relaxed);
    total_networkprocessor_drops_32.fetch_add(1, std::memory_order_relaxed);
}

// Serialises producers while more than one capture module feeds the instance. A producer that
// goes on without the lock is counted, and an attach that makes a second producer waits for it,
// so an unlocked write never overlaps a locked one.
class ProducerGuard {
public:
    // Counts itself before it reads attach_count, while networkprocessor_attach raises
    // attach_count before it reads the producer count. With the default sequentially consistent
    // order at least one side sees the other: either this producer takes the lock, or the attach
    // waits for it. Reversing the two steps here would open a gap in which neither notices.
    explicit ProducerGuard(networkprocessor *np) : np_(np), lock_(np->attach_lock, std::defer_lock)
    {
        np->unlocked_producers.fetch_add(1);
        if (np->attach_count.load() > 1) {
            // The count must be given back before the lock is requested. An attach holds
            // attach_lock while it waits for the count to reach 0, so a producer still counted and
            // blocked on that lock would stall both for good.
            np->unlocked_producers.fetch_sub(1);
            counted_ = false;
            lock_.lock();
        }
    }
    // Only an uncounted guard holds the lock; that one is released when lock_ is destroyed, after
    // this body has run.
    ~ProducerGuard()
    {
        if (counted_)
            np_->unlocked_producers.fetch_sub(1);
    }
    // A copy would give the same count back twice.
    ProducerGuard(const ProducerGuard &) = delete;
    ProducerGuard &operator=(const ProducerGuard &) = delete;

private:
    networkprocessor *np_;
    std::unique_lock<std::mutex> lock_;
    // True while this producer is included in unlocked_producers, which is exactly when it does
    // not hold the lock.
    bool counted_ = true;
};

// Releases a worker's record in any state of construction, which is why thread_data_create can
// call it from each of its failure paths. The worker must have ended first, since its ring and
// tracker go here.
void thread_data_terminate(networkprocessor_thread_data *td)
{
    if (td == nullptr)
        return;
    // The pointer is stored only after a successful attach, so a detach here is always matched by
    // one.
    if (td->policyprocessor != nullptr)
        policyprocessor_detach(td->policyprocessor);
    ringbuffer_free(td->ring);
    nptracker_free(td->nptracker);
    npheartbeat_threadData_terminate(td->npheartbeat_threadData);
    // The record was built by placement new in calloc memory, so its destructor is called by hand
    // and the memory goes back with free; delete would not match the allocation.
    td->~networkprocessor_thread_data();
    free(td);
}

// Translates the instance's settings into the flag word its trackers are created with. It is read
// once for each tracker, so changing a setting later does not reach trackers that already exist.
uint32_t tracker_flags(const networkprocessor *np)
{
    uint32_t flags = 0;
    if (np->https_mangling)
        flags |= TRACKER_HTTPS_MANGLING;
    if (np->pde_enabled)
        flags |= TRACKER_USE_PDE;
    if (np->bandwidth_events_enabled)
        flags |= TRACKER_BANDWIDTH_TRACKING;
    if (np->bandwidth_with_url)
        flags |= TRACKER_BANDWIDTH_URL;
    if (np->policy_inprogress_mark)
        flags |= TRACKER_POLICY_INPROGRESS_MARK;
    // Every report's decision is recorded on its flow, with the mark or without it.
    return flags | TRACKER_POLICY_DECISIONS;
}

// Builds everything one worker, or the inline path, needs: ring, tracker, heartbeat record and
// policy processor. Returns null on any failure with the parts made so far already released, so
// the caller has nothing to clean up. It starts no thread.
networkprocessor_thread_data *thread_data_create(networkprocessor *np, int threadno)
{
    // The sizes are signed settings that are cast to unsigned below, where a negative value would
    // turn into an enormous allocation. A ring without buckets could hold no frame.
    if (np->urlbuffer_size < 0 || np->networkprocessor_ringbuffer_size < 0 ||
        np->networkprocessor_ringbuffer_buckets <= 0)
        return nullptr;
    // One block holds the record and urlbuffer_size extra bytes behind it, so a single free
    // releases both.
    void *mem = calloc(1, sizeof(networkprocessor_thread_data) + static_cast<size_t>(np->urlbuffer_size));
    if (mem == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    auto *td = new (mem) networkprocessor_thread_data();
    td->proto_info.buf_size = np->urlbuffer_size;
    td->threadno = threadno;
    td->np = np;
    // Worker rings always wake their reader; the setting is only recorded.
    td->ring = ringbuffer_create(static_cast<uint64_t>(np->networkprocessor_ringbuffer_buckets),
                                 sizeof(networkprocessor_packet) + static_cast<size_t>(np->networkprocessor_ringbuffer_size),
                                 1);
    if (td->ring == nullptr) {
        thread_data_terminate(td);
        return nullptr;
    }
    td->nptracker = nptracker_init(static_cast<uint32_t>(np->max_capture_len), static_cast<uint32_t>(np->hash_buckets),
                                   static_cast<uint32_t>(np->max_hash_entries), tracker_flags(np));
    if (td->nptracker == nullptr) {
        thread_data_terminate(td);
        return nullptr;
    }
    // Each tracker gets its own load of the patterns, from the policy the instance holds at this
    // moment; create stores that policy before any record is built.
    if (np->networkprocessor_protocol_detection_enabled)
        nptracker_nppatterns_load(np->policy.load(), td->nptracker);
    if (np->npheartbeat != nullptr) {
        td->npheartbeat_threadData = npheartbeat_threadData_init(np->npheartbeat);
        if (td->npheartbeat_threadData == nullptr) {
            thread_data_terminate(td);
            return nullptr;
        }
    }
    if (np->networkprocessor_policy_enabled) {
        // A policy processor dedicated to this worker is preferred over the shared one. With the
        // name "pp" and thread 3, "pp@3" is looked up first and "pp" serves as the fallback.
        const std::string numbered = string_printf("%s@%d", np->policyprocessor_name, threadno);
        policyprocessor *pp = policyprocessor_find(numbered.c_str());
        if (pp == nullptr)
            pp = policyprocessor_find(np->policyprocessor_name);
        if (pp == nullptr) {
            qxlog_send(QXLOG_ERROR, "networkprocessor thread %d could not find policyprocessor %s or %s\n", threadno,
                       numbered.c_str(), np->policyprocessor_name);
            thread_data_terminate(td);
            return nullptr;
        }
        // The attach comes before the pointer is stored in the record. In the other order a
        // refused attach would be followed by a detach in thread_data_terminate.
        if (policyprocessor_attach(pp) != 0) {
            qxlog_send(QXLOG_ERROR, "network processor thread %d could not attach to policy processor %s\n", threadno,
                       policyprocessor_name(pp));
            thread_data_terminate(td);
            return nullptr;
        }
        td->policyprocessor = pp;
    }
    qxlog_send(QXLOG_MESSAGE, "networkprocessor %s created thread %d policy processor %s\n", np->name, threadno,
               text_or_empty(policyprocessor_name(td->policyprocessor)));
    return td;
}

// Body of a worker thread. It drains its ring until the instance stops, handing each slot to
// networkprocessor_track_packet, which sees to the verdict itself; its return value is therefore
// not needed here.
void *networkprocessor_thread(void *arg)
{
    auto *td = static_cast<networkprocessor_thread_data *>(arg);
    networkprocessor *np = td->np;
    qxlog_send(QXLOG_DEBUG, "networkprocessor %s thread %d started\n", np->name, td->threadno);
    // Before the configured placement, which may choose a real-time policy instead.
    qxcpuinfo_short_slice();
    // A failed placement is logged and the worker carries on, since it can process packets on any
    // CPU.
    if (qxcpuinfo_set(pthread_self(), &np->cpuinfo) != 0)
        qxlog_send(QXLOG_ERROR, "Could not set cpu info for network processor %s thread %d\n", np->name,
                   td->threadno);
    packet_thread_running(&np->networkprocessor_threads_lock, &td->startlock);
    packet_thread_drain<networkprocessor_packet>(
        np->networkprocessor_running, td->ring,
        [td](networkprocessor_packet *pkt) { networkprocessor_track_packet(td, pkt); });
    // Released as the very last step. networkprocessor_terminate takes the write side of this lock
    // to learn that the workers are done, so nothing of the instance or the record may be touched
    // after it.
    rwl_readunlock(&np->networkprocessor_threads_lock);
    return nullptr;
}

// Returns 0 once the worker is started; any other value means there is no thread, and the record
// still belongs to the caller.
int start_thread(networkprocessor_thread_data *td)
{
    return packet_thread_start(&td->startlock, &td->threadHandle, networkprocessor_thread_stacksize,
                               networkprocessor_thread, td);
}

// Creates the records and starts the workers. On failure it terminates the instance itself before
// returning 1, so the caller must neither use nor free np afterwards.
int networkprocessor_initialize(networkprocessor *np)
{
    // The trailing parentheses set every slot to null. Terminate and reload walk the whole array
    // and skip null slots, which lets a half-finished start-up be undone. An inline instance has
    // the array too, with all slots left null.
    np->networkprocessor_thread_data =
        new (std::nothrow) networkprocessor_thread_data *[static_cast<size_t>(np->networkprocessor_threads)]();
    if (np->networkprocessor_thread_data == nullptr) {
        qxlog_memory_error();
        networkprocessor_terminate(np);
        return 1;
    }
    if (np->networkprocessor_inline) {
        // The inline record takes number 1, so it looks for the same "name@1" policy processor as
        // the first worker of a threaded instance.
        np->threadData = thread_data_create(np, 1);
        if (np->threadData == nullptr) {
            qxlog_send(QXLOG_ERROR, "networkprocessor %s could inline thread data\n", np->name);
            networkprocessor_terminate(np);
            return 1;
        }
        qxlog_send(QXLOG_MESSAGE, "networkprocessor %s Started (processing packets inline)\n", np->name);
    } else {
        int started = 0;
        // Thread numbers start at 1, as in the log lines and the "name@number" lookup, while array
        // slots start at 0: thread 1 is in slot 0.
        for (int t = 1; t <= np->networkprocessor_threads; t++) {
            networkprocessor_thread_data *td = thread_data_create(np, t);
            if (td == nullptr) {
                qxlog_send(QXLOG_ERROR, "networkprocessor %s could not create thread data for thread %d\n", np->name,
                           t);
                networkprocessor_terminate(np);
                return 1;
            }
            // Filed before the thread is started, so that from its first moment a running worker
            // can be found by a terminate.
            np->networkprocessor_thread_data[t - 1] = td;
            if (start_thread(td) != 0) {
                qxlog_send(QXLOG_ERROR, "networkprocessor %s could not create thread %d\n", np->name, t);
                // A record without a running thread must not be waited for.
                np->networkprocessor_thread_data[t - 1] = nullptr;
                thread_data_terminate(td);
                networkprocessor_terminate(np);
                return 1;
            }
            started++;
        }
        qxlog_send(QXLOG_MESSAGE, "networkprocessor %s Started %d threads\n", np->name, started);
    }
    np->networkprocessor_running.store(1, std::memory_order_release);
    return 0;
}

// The settings of an instance (prefix "") or of an auto-configuration template ("np_" where the
// template keys carry it).
struct SettingKeys {
    // Holds just the keys whose spelling differs between an instance and a template; read_settings
    // names the shared ones directly. The initialisers below are positional, so both must follow
    // this order.
    const char *threads, *inline_, *fail_open, *buckets, *size, *signal, *urlbuffer, *hash_buckets, *max_entries;
};
const SettingKeys kInstanceKeys = {"threads",        "inline",          "fail_open",          "ringbuffer_buckets",
                                   "ringbuffer_size", "ringbuffer_signal", "urlbuffer_size", "hash_buckets",
                                   "max_hash_entries"};
const SettingKeys kTemplateKeys = {"np_threads",        "np_inline",          "np_fail_open",
                                   "np_ringbuffer_buckets", "np_ringbuffer_size", "np_ringbuffer_signal",
                                   "np_urlbuffer_size", "np_hash_buckets",    "np_max_hash_entries"};

// Fills an instance or a template from the configuration, using the key spellings in k. A new
// setting has to be read here and also be written by networkprocessor_config_dump and
// networkprocessor_cmauto_explode, or it would be missing from the dump and from auto-configured
// instances.
void read_settings(networkprocessor *np, const char *module, configuration *config, const SettingKeys &k)
{
    long long v;
    config_module_parse_int(config, module, k.threads, &np->networkprocessor_threads);
    config_module_parse_boolean(config, module, k.inline_, &np->networkprocessor_inline);
    config_module_parse_boolean(config, module, k.fail_open, &np->networkprocessor_fail_open);
    // Sizes are parsed into a local and taken over only when the parser returns 0, so the value
    // already in the field stands otherwise.
    if (config_module_parse_size(config, module, k.buckets, &v) == 0)
        np->networkprocessor_ringbuffer_buckets = v;
    // A configured size replaces the one networkprocessor_new derived from the interfaces, even if
    // it is smaller; longer frames are then cut.
    if (config_module_parse_size(config, module, k.size, &v) == 0)
        np->networkprocessor_ringbuffer_size = v;
    config_module_parse_boolean(config, module, k.signal, &np->networkprocessor_ringbuffer_signal);
    config_module_parse_boolean(config, module, "nptracker_enabled", &np->networkprocessor_nptracker_enabled);
    config_module_parse_boolean(config, module, "policy_enabled", &np->networkprocessor_policy_enabled);
    if (config_module_parse_size(config, module, k.urlbuffer, &v) == 0)
        np->urlbuffer_size = v;
    config_module_parse_int(config, module, "max_capture_len", &np->max_capture_len);
    config_module_parse_int(config, module, k.hash_buckets, &np->hash_buckets);
    config_module_parse_int(config, module, k.max_entries, &np->max_hash_entries);
    config_module_parse_boolean(config, module, "sandvine_udp_encap", &np->sandvine_udp_encap);
    config_module_parse_boolean(config, module, "pde_enabled", &np->pde_enabled);
    config_module_parse_boolean(config, module, "protocol_detection_enabled",
                                &np->networkprocessor_protocol_detection_enabled);
    config_module_parse_boolean(config, module, "bandwidth_events_enabled", &np->bandwidth_events_enabled);
    config_module_parse_boolean(config, module, "bandwidth_with_url", &np->bandwidth_with_url);
    config_module_parse_boolean(config, module, "policy_inprogress_mark", &np->policy_inprogress_mark);
    // One worker at least: a count below 1 would leave no ring to queue into.
    if (np->networkprocessor_threads < 1)
        np->networkprocessor_threads = 1;
}

// An instance with its locks and CPU list set up and nothing else; logs a memory error on failure.
networkprocessor *networkprocessor_new()
{
    auto *np = new (std::nothrow) networkprocessor;
    if (np == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    // A slot holds the longest packet the host's interfaces carry with its link header, so that
    // no head reaches the tracker cut short.
    const int64_t longest = static_cast<int64_t>(networkprocessor_largest_mtu()) + 14;
    np->networkprocessor_ringbuffer_size = std::max<int64_t>(np->networkprocessor_ringbuffer_size, longest);
    rwl_init(&np->networkprocessor_threads_lock);
    qxcpuinfo_init(&np->cpuinfo);
    // Lets the first frame passed undecided log at once, without waiting out a minute.
    np->fail_open_logged.store(kNeverLogged, std::memory_order_relaxed);
    return np;
}

// Publishes the process-wide counters by address, so each query reads the live variables and no
// update call is needed.
void register_snmp()
{
    // exchange returns the previous value, so the first caller goes on and later ones leave
    // without registering twice.
    if (snmp_registered.exchange(true))
        return;
#define NP_ARC 1, 3, 6, 1, 4, 1, SNMP_LIB_ENTERPRISE, 1, 8
    snmp_lib_add_counter64("cmNetworkprocessorCaptureBytes64", &total_networkprocessor_bytes, NP_ARC, 1, 1, 0);
    snmp_lib_add_counter64("cmNetworkprocessorCapturePackets64", &total_networkprocessor_packets, NP_ARC, 1, 2, 0);
    snmp_lib_add_counter64("cmNetworkprocessorDropPackets64", &total_networkprocessor_drops, NP_ARC, 1, 3, 0);
    snmp_lib_add_counter32("cmNetworkprocessorCaptureKBytes", &total_networkprocessor_kbytes_32, NP_ARC, 1, 4, 0);
    snmp_lib_add_counter32("cmNetworkprocessorCapturePackets", &total_networkprocessor_packets_32, NP_ARC, 1, 5, 0);
    snmp_lib_add_counter32("cmNetworkprocessorDropPackets", &total_networkprocessor_drops_32, NP_ARC, 1, 6, 0);
    snmp_lib_add_counter32("cmNetworkprocessorCaptureKByteRollovers", &rollover_networkprocessor_kbytes_32, NP_ARC,
                           1, 7, 0);
    snmp_lib_add_counter32("cmNetworkprocessorCapturePacketRollovers", &rollover_networkprocessor_packets_32, NP_ARC,
                           1, 8, 0);
    snmp_lib_add_counter64("cmPolicyprocessorDrops", &total_policyprocessor_drops, NP_ARC, 2, 1, 0);
    snmp_lib_add_counter32("cmPolicyprocessorDrops", &total_policyprocessor_drops_32, NP_ARC, 2, 2, 0);
#undef NP_ARC
}

// Gives an instance a newly loaded policy. The pointer is stored even where protocol detection is
// off; with detection on, each worker tracker present then takes over the new patterns.
void pattern_reload_np(networkprocessor *np, QuorvexPolicy *policy)
{
    np->policy.store(policy);
    if (!np->networkprocessor_protocol_detection_enabled || np->networkprocessor_inline ||
        np->networkprocessor_thread_data == nullptr)
        return;
    for (int t = 0; t < np->networkprocessor_threads; t++)
        if (networkprocessor_thread_data *td = np->networkprocessor_thread_data[t])
            nptracker_nppatterns_reload(policy, td->nptracker);
}

// Runs when the decision on a wrapped frame is known: records it on the flow if asked to, passes
// the verdict to the front-end and frees the wrapper. It must be called exactly once for each
// wrapper, since it deletes the context and lowers the outstanding count.
void networkprocess_networkprocessor_policy_inprogress_mark_cb(void *ctx, int verdict, const unsigned char *frame,
                                                               int len)
{
    auto *w = static_cast<networkprocessor_policy_inprogress_mark_ctx *>(ctx);
    // The decision is on the flow before the verdict lets the frame on: the flow's next packet
    // (an answer to an allowed query) may come back before this returns.
    pcap_pkthdr header{};
    // The tracker wants a capture header, which the callback does not receive, so one is rebuilt
    // from the length. A negative length becomes 0 and not a huge unsigned value.
    header.caplen = header.len = len > 0 ? static_cast<bpf_u_int32>(len) : 0;
    // The tracker takes a denied flag, not a verdict: 1 becomes 0 (allowed) and any other verdict
    // becomes 1 (denied).
    if (w->mark)
        nptracker_policy(w->threadData->nptracker, &header, frame, verdict != 1);
    // For a held frame an allowing verdict of 1 reaches the front-end as 2, although the flow was
    // recorded as allowed just above. Other verdicts go through unchanged.
    if (w->cm_cb)
        w->cm_cb(w->cm_cb_ctx, w->hold && verdict == 1 ? 2 : verdict, frame, len);
    // Read before the wrapper is deleted, because the count below still needs the instance.
    networkprocessor *np = w->threadData->np;
    delete w;
    // The last touch of the instance: its terminate may free it once the count is 0.
    np->wrapper_outstanding.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

// ---- Counters ----

void networkprocessor_stats(int len)
{
    // Each frame is charged 24 bytes on top of its length, so an empty one, or one with a negative
    // length, still adds 24.
    const uint64_t add = static_cast<uint64_t>(len > 0 ? len : 0) + 24;
    const uint64_t packets = total_networkprocessor_packets.fetch_add(1, std::memory_order_relaxed);
    total_networkprocessor_packets_32.fetch_add(1, std::memory_order_relaxed);
    // The upper halves differ only when this packet carries the count across a multiple of 2^32.
    // The atomic addition gives each caller a distinct earlier value, so exactly one of them sees
    // the crossing and counts it.
    if (((packets + 1) >> 32) != (packets >> 32))
        rollover_networkprocessor_packets_32.fetch_add(1, std::memory_order_relaxed);
    // The derived values grow by the difference of what they show before and after, so they add
    // up to exactly the 64-bit count's value whatever order concurrent updates land in.
    const uint64_t before = total_networkprocessor_bytes.fetch_add(add, std::memory_order_relaxed);
    const uint64_t after = before + add;
    // With 1000 bytes counted so far, a 100-byte frame adds 124 and makes 1124. The shifted values
    // go from 0 to 1, so one kilobyte is added; adding 124 >> 10 would have given 0 and lost the
    // remainder.
    if (uint32_t k = static_cast<uint32_t>((after >> 10) - (before >> 10)))
        total_networkprocessor_kbytes_32.fetch_add(k, std::memory_order_relaxed);
    // The kilobyte view wraps after 2^32 kilobytes, which is 2^42 bytes, hence the shift by 42.
    if (uint32_t r = static_cast<uint32_t>((after >> 42) - (before >> 42)))
        rollover_networkprocessor_kbytes_32.fetch_add(r, std::memory_order_relaxed);
}

// Counts one report or event that the policy processor did not take, in both widths.
void networkprocessor_ppdrop_stats(void)
{
    total_policyprocessor_drops.fetch_add(1, std::memory_order_relaxed);
    total_policyprocessor_drops_32.fetch_add(1, std::memory_order_relaxed);
}

// Sets the totals and derives the 32-bit views by the same shifts as networkprocessor_stats. A
// packet count of 4294967301 shows as 5 with one rollover. The stores are separate, so a
// concurrent reader or counter can meet a half-changed set.
void networkprocessor_stats_set(uint64_t packets, uint64_t bytes)
{
    total_networkprocessor_packets.store(packets, std::memory_order_relaxed);
    total_networkprocessor_packets_32.store(static_cast<uint32_t>(packets), std::memory_order_relaxed);
    rollover_networkprocessor_packets_32.store(static_cast<uint32_t>(packets >> 32), std::memory_order_relaxed);
    total_networkprocessor_bytes.store(bytes, std::memory_order_relaxed);
    total_networkprocessor_kbytes_32.store(static_cast<uint32_t>(bytes >> 10), std::memory_order_relaxed);
    rollover_networkprocessor_kbytes_32.store(static_cast<uint32_t>(bytes >> 42), std::memory_order_relaxed);
}

// ---- Module operations ----

int32_t networkprocessor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *)
{
    // A reload touches only policy and patterns: instances are neither created nor removed, and
    // their other settings stay as read at start-up.
    if (!onstartup) {
        if (networkprocessor_list != nullptr)
            for (auto &[key, np] : *networkprocessor_list)
                pattern_reload_np(np, policy);
        return 0;
    }
    // Has to come before the first instance is created, because creating one already starts its
    // threads with this stack size.
    config_parse_thread_stacksize(config, "networkprocessor", &networkprocessor_thread_stacksize);
    networkprocessor_list = new (std::nothrow) std::map<std::string, networkprocessor *>;
    if (networkprocessor_list == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not create network processor lookup structure\n");
        return 1;
    }
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "networkprocessor", &count, i);
        // Lines are fetched by index, and the first index without a line ends the search.
        if (tokens == nullptr)
            break;
        // A line with no name after the keyword is skipped and the search goes on.
        if (count < 2)
            continue;
        networkprocessor *np = networkprocessor_create(tokens[1], config, policy);
        if (np == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not create new network processor name %s\n", tokens[1]);
            return 1;
        }
        // Inserting into the map can throw, and until the assignment only np owns the new
        // instance, so the handler terminates it.
        try {
            networkprocessor *&slot = (*networkprocessor_list)[tokens[1]];
            // For a new name the slot is null and this does nothing. When a name is repeated, the
            // earlier instance is stopped here and the last line wins.
            networkprocessor_terminate(slot);
            slot = np;
        } catch (...) {
            qxlog_send(QXLOG_ERROR, "Failed to add network processing %s to the processing list\n", tokens[1]);
            networkprocessor_terminate(np);
            return 1;
        }
    }
    register_snmp();
    return 0;
}

// Renders the running settings in the syntax of configuration lines. The text comes from strdup,
// so the caller releases it with free; it is null when that allocation fails.
char *networkprocessor_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out;
    if (networkprocessor_list != nullptr) {
        for (const auto &[key, np] : *networkprocessor_list) {
            const char *n = np->name;
            // Every setting takes two arguments, the instance name and its value, after the lone
            // name of the first line. Format and arguments must be changed in step, as a shift
            // between them would print wrong values or read a number as a string.
            out += string_printf(
                "networkprocessor %s\nnetworkprocessor[%s]->inline %d\nnetworkprocessor[%s]->fail_open %d\n"
                "networkprocessor[%s]->threads %d\nnetworkprocessor[%s]->ringbuffer_buckets %lld\n"
                "networkprocessor[%s]->ringbuffer_size %lld\nnetworkprocessor[%s]->ringbuffer_signal %d\n"
                "networkprocessor[%s]->nptracker_enabled %d\nnetworkprocessor[%s]->policy_enabled %d\n"
                "networkprocessor[%s]->policyprocessor %s\nnetworkprocessor[%s]->urlbuffer_size %lld\n"
                "networkprocessor[%s]->max_capture_len %d\nnetworkprocessor[%s]->hash_buckets %d\n"
                "networkprocessor[%s]->max_hash_entries %d\nnetworkprocessor[%s]->sandvine_udp_encap %d\n"
                "networkprocessor[%s]->pde_enabled %d\nnetworkprocessor[%s]->protocol_detection_enabled %d\n"
                "networkprocessor[%s]->bandwidth_events_enabled %d\nnetworkprocessor[%s]->bandwidth_with_url %d\n"
                "networkprocessor[%s]->policy_inprogress_mark %d\n",
                n, n, np->networkprocessor_inline, n, np->networkprocessor_fail_open, n, np->networkprocessor_threads,
                n, static_cast<long long>(np->networkprocessor_ringbuffer_buckets), n,
                static_cast<long long>(np->networkprocessor_ringbuffer_size), n, np->networkprocessor_ringbuffer_signal,
                n, np->networkprocessor_nptracker_enabled, n, np->networkprocessor_policy_enabled, n,
                text_or_empty(np->policyprocessor_name), n, static_cast<long long>(np->urlbuffer_size), n,
                np->max_capture_len, n, np->hash_buckets, n, np->max_hash_entries, n, np->sandvine_udp_encap, n,
                np->pde_enabled, n, np->networkprocessor_protocol_detection_enabled, n, np->bandwidth_events_enabled,
                n, np->bandwidth_with_url, n, np->policy_inprogress_mark);
            // The returned text is heap memory owned by this function, and null when there is
            // nothing to add.
            if (char *cpu = config_dump_cpuinfo(string_printf("networkprocessor[%s]->", n).c_str(), &np->cpuinfo)) {
                out += cpu;
                free(cpu);
            }
            if (const npheartbeat_config *hb = np->npheartbeat)
                out += string_printf(
                    "networkprocessor[%s]->npheartbeat_device %s\nnetworkprocessor[%s]->npheartbeat_my_mac "
                    "%s\nnetworkprocessor[%s]->npheartbeat_my_ip %s\nnetworkprocessor[%s]->"
                    "npheartbeat_vlan_id %d\n",
                    n, text_or_empty(npheartbeat_get_device(hb)), n, text_or_empty(npheartbeat_get_mac(hb)), n,
                    text_or_empty(npheartbeat_get_ip(hb)), n, npheartbeat_get_vlan_id(hb));
        }
    }
    // A process-wide setting, so it is written once and also when there are no instances.
    out += string_printf("networkprocessor_thread_stacksize %zu\n", networkprocessor_thread_stacksize);
    return strdup(out.c_str());
}

// Acts only at shutdown. Each terminate waits for that instance's workers, so by the time the map
// is deleted they have ended.
void networkprocessor_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown || networkprocessor_list == nullptr)
        return;
    for (auto &[key, np] : *networkprocessor_list)
        networkprocessor_terminate(np);
    delete networkprocessor_list;
    // Makes later lookups return null and a repeated shutdown call do nothing.
    networkprocessor_list = nullptr;
}

// ---- Calls of the capture front-ends ----

networkprocessor *networkprocessor_find(const char *name)
{
    if (name == nullptr || networkprocessor_list == nullptr)
        return nullptr;
    auto it = networkprocessor_list->find(name);
    return it == networkprocessor_list->end() ? nullptr : it->second;
}

const char *networkprocessor_name(const networkprocessor *np) { return np ? np->name : nullptr; }

// Announces one more producer. Each front-end has to attach before it hands in frames, because the
// count decides whether ProducerGuard takes the lock.
int networkprocessor_attach(networkprocessor *np)
{
    std::lock_guard<std::mutex> guard(np->attach_lock);
    // Only the step from one producer to two needs the wait. A first producer has nobody to
    // collide with, and from the third on the others are already locking. The count is raised
    // before the wait, so any write begun from now on takes the lock.
    if (np->attach_count.fetch_add(1) + 1 == 2) {
        // The first producer may be in an unlocked write that began before it had company.
        while (np->unlocked_producers.load() != 0)
            std::this_thread::yield();
    }
    return 0;
}

// Taking the lock lets a locked write finish before the count falls. Once it is back at 1, the
// remaining producer writes without the lock.
int networkprocessor_detach(networkprocessor *np)
{
    std::lock_guard<std::mutex> guard(np->attach_lock);
    np->attach_count.fetch_sub(1);
    return 0;
}

// Chooses the worker for a flow from source address, source port and VLAN bits, so frames sent
// from one endpoint reach the same tracker. Frames without a TCP or UDP header give 0 and go to
// the first worker.
uint32_t networkprocessor_hash(const network_headers *hdrs)
{
    // Little-endian reads of the raw bytes, as the dispatch has always spread flows.
    auto le32 = [](const void *at) {
        // The value is built byte by byte, which needs no alignment and gives the same result on
        // any host.
        const auto *b = static_cast<const unsigned char *>(at);
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    };
    auto le16 = [](const void *at) {
        const auto *b = static_cast<const unsigned char *>(at);
        return static_cast<uint32_t>(b[0] | b[1] << 8);
    };
    // Source and destination ports sit in the same place in TCP and UDP headers, source first, so
    // one pointer serves both.
    const void *sport = nullptr;
    if (hdrs->tcphdr != nullptr)
        sport = hdrs->tcphdr;
    else if (hdrs->udphdr != nullptr)
        sport = hdrs->udphdr;
    if (sport == nullptr)
        return 0;
    uint32_t vlan = 0;
    if (hdrs->evlanhdr != nullptr)
        vlan = le16(reinterpret_cast<const unsigned char *>(hdrs->evlanhdr) + 14) & 0x0fff;
    uint32_t h = 0;
    if (hdrs->ipheader != nullptr)
        h = le32(reinterpret_cast<const unsigned char *>(hdrs->ipheader) + 12) + le16(sport) + vlan;
    // Offset 8 is the start of the IPv6 source address, of which the first four bytes are used.
    // When both header pointers are set, this value replaces the IPv4 one.
    if (hdrs->ipv6hdr != nullptr)
        h = le32(reinterpret_cast<const unsigned char *>(hdrs->ipv6hdr) + 8) + le16(sport) + vlan;
    return h;
}

// Moves the frame past its outer headers to the payload of the UDP datagram. Returns 0 when it did
// so; on 1 frame and len are untouched and the caller still has the whole frame. The headers must
// have been parsed from this same frame, since the distance is a pointer difference.
int networkprocessor_sandvine_strip(const network_headers *hdrs, const unsigned char **frame, int *len)
{
    if (hdrs->udphdr == nullptr)
        return 1;
    // The parser only sets a UDP header that lies whole inside the frame.
    const auto skip = reinterpret_cast<const unsigned char *>(hdrs->udphdr) + 8 - *frame;
    if (skip < 0 || skip > *len)
        return 1;
    *frame += skip;
    *len -= static_cast<int>(skip);
    return 0;
}

// Decides one frame, on a worker thread, inline, or on the producer's thread when the worker is
// idle. Returns 0 when the verdict was given or the policy processor has taken the frame and will
// answer, and 1 when the hand-over failed and the fallback verdict was used. Since it changes the
// record's tracker and proto_info, only one thread at a time may use a record.
int networkprocessor_track_packet(networkprocessor_thread_data *td, networkprocessor_packet *pkt)
{
    networkprocessor *np = td->np;
    const pcap_pkthdr *header = &pkt->fake_pcap_header;
    const int len = static_cast<int>(header->caplen);
    if (np->npheartbeat != nullptr &&
        npheartbeat_handle_packet(np->npheartbeat, pkt->packet, len, td->npheartbeat_threadData) == 0) {
        // A heartbeat is consumed here: it is dropped so that it neither travels on nor creates a
        // flow in the tracker.
        give_verdict(pkt, 2);
        return 0;
    }
    if (!np->networkprocessor_nptracker_enabled) {
        give_verdict(pkt, 1);
        return 0;
    }
    pattern_protocol_info *info = &td->proto_info;
    // The scratch record is reused for every packet, so results of the previous one must be
    // cleared. That also wipes the buffer size, which has to be set again before the tracker runs.
    memset(info, 0, sizeof(*info));
    info->buf_size = np->urlbuffer_size;
    flow_tracker_result r = nptracker_next_packet(td->nptracker, header, pkt->packet, info);
    if (r == TRACKER_DROP) {
        // A denied flow's segment sent again: dropped, and its ends reset again from it.
        if (info->deny_again && np->networkprocessor_policy_enabled && td->policyprocessor != nullptr &&
            policyprocessor_process(td->policyprocessor, pkt->packet, len, info, pkt->cb, pkt->cb_ctx) == 0)
            return 0;
        give_verdict(pkt, 2);
        return 0;
    }
    if (r == TRACKER_ALLOW) {
        give_verdict(pkt, 1);
        return 0;
    }
    // A report (not a bandwidth event) holds its flow until its decision is recorded wherever the
    // frame waits for a verdict, or the mark asks for it. A capture that only watches gives none:
    // its flow goes on classified at once, so that its next frames are still read.
    const bool report = info->type == 0;
    const bool mark = report && (np->policy_inprogress_mark || pkt->cb != nullptr);
    // Nobody waits for this decision, so the flow is recorded as allowed now. The report may still
    // go to the policy processor below.
    if (report && !mark)
        nptracker_policy(td->nptracker, header, pkt->packet, 0);
    // Nothing to decide: policy is off, there is no processor, or a report carries no URL. A
    // bandwidth event goes on even without a URL.
    if (!np->networkprocessor_policy_enabled || td->policyprocessor == nullptr ||
        (info->urlbuf == nullptr && info->type == 0)) {
        // The tracker holds a marked flow until a decision arrives. None will come on this path,
        // so allowed is recorded before the frame is let go.
        if (mark)
            nptracker_policy(td->nptracker, header, pkt->packet, 0);
        give_verdict(pkt, 1);
        return 0;
    }
    packet_callback cb = pkt->cb;
    void *cb_ctx = pkt->cb_ctx;
    const bool hold = info->hold_frame != 0;
    if (mark || hold) {
        auto *w = new (std::nothrow) networkprocessor_policy_inprogress_mark_ctx{pkt->cb, pkt->cb_ctx, td, mark, hold};
        if (w == nullptr) {
            // Without a context the decision could not reach the tracker: treat it as refused.
            qxlog_memory_error();
            np->policyprocessor_dropped.fetch_add(1, std::memory_order_relaxed);
            networkprocessor_ppdrop_stats();
            // A held frame is dropped even with fail_open, as it contains a request nobody has
            // decided; it is therefore not counted as passed either.
            const int verdict = hold ? 2 : fail_open_verdict(np);
            if (mark)
                nptracker_policy(td->nptracker, header, pkt->packet, verdict != 1);
            give_verdict(pkt, verdict);
            return 1;
        }
        // Must be counted before the hand-over. The decision can come back on another thread
        // before policyprocessor_process returns, and its decrement would otherwise run ahead of
        // the increment.
        np->wrapper_outstanding.fetch_add(1, std::memory_order_relaxed);
        cb = networkprocess_networkprocessor_policy_inprogress_mark_cb;
        cb_ctx = w;
    }
    // After a 0 the callback and its context belong to the policy processor. The wrapper may
    // already be deleted, so it must not be touched from here on.
    if (policyprocessor_process(td->policyprocessor, pkt->packet, len, info, cb, cb_ctx) == 0)
        return 0;
    np->policyprocessor_dropped.fetch_add(1, std::memory_order_relaxed);
    networkprocessor_ppdrop_stats();
    // Through the wrapper, always installed for a report: it records the verdict as the flow's
    // decision (a frame dropped undecided leaves its flow denied, never passed as classified) and
    // frees itself.
    const int verdict = fail_open_verdict(np);
    // The callback can be null only for a bandwidth event of a capture that takes no verdicts. For
    // a held frame the wrapper turns a fail-open 1 into 2.
    if (cb)
        cb(cb_ctx, verdict, pkt->packet, len);
    return 1;
}

namespace {

// A full ring drops a frame of a capture without a verdict path unseen but for the counters:
// one line a minute at most names the instance's count so far.
void ring_drop_line(networkprocessor *np)
{
    const uint64_t dropped = np->ring_drops_unanswered.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = static_cast<int64_t>(current_time.load(std::memory_order_relaxed));
    int64_t last = np->ring_drop_logged.load(std::memory_order_relaxed);
    if (last != kNeverLogged && now - last < 60)
        return;
    if (np->ring_drop_logged.compare_exchange_strong(last, now, std::memory_order_relaxed))
        qxlog_send(QXLOG_ERROR, "networkprocessor %s: %llu frames dropped at a full worker ring\n",
                   text_or_empty(np->name), static_cast<unsigned long long>(dropped));
}

// Common path of both entry points. With wait_while null, a full ring drops the frame at once;
// otherwise the caller is held back while the flag it points to is nonzero. The frame is copied
// for a worker, but an inline instance tracks it straight from the caller's memory.
int process_packet(networkprocessor *np, const unsigned char *data, int len, packet_callback cb, void *cb_ctx,
                   const std::atomic<int> *wait_while)
{
    // A missing frame is treated as an empty one and is still counted, so every call adds one
    // packet to the totals.
    if (len < 0 || data == nullptr)
        len = 0;
    networkprocessor_stats(len);
    const unsigned char *frame = data;
    // Also limits inline frames, so the tracker sees the same maximum length whichever way a frame
    // arrives.
    const int64_t room = np->networkprocessor_ringbuffer_size > 0 ? np->networkprocessor_ringbuffer_size : 0;
    if (np->networkprocessor_inline) {
        // Held until tracking is finished, because all producers of an inline instance share one
        // record and tracker.
        ProducerGuard guard(np);
        if (np->sandvine_udp_encap) {
            network_headers hdrs{};
            protocol_parse_network_headers(frame, static_cast<uint32_t>(len), &hdrs, 0);
            // The result is not needed: without a UDP header the frame stays as it was and is
            // tracked whole.
            networkprocessor_sandvine_strip(&hdrs, &frame, &len);
        }
        if (len > room)
            len = static_cast<int>(room);
        networkprocessor_packet pkt{};
        pkt.packet = frame;
        pkt.cb = cb;
        pkt.cb_ctx = cb_ctx;
        pkt.fake_pcap_header.caplen = pkt.fake_pcap_header.len = static_cast<bpf_u_int32>(len);
        if (np->npzsend != nullptr)
            npzsend_send(np->npzsend, frame, len);
        // A processed inline frame reports QUEUED as well, so front-ends need not know which mode
        // the instance runs in.
        return networkprocessor_track_packet(np->threadData, &pkt) == 0 ? NETWORKPROCESSOR_QUEUED
                                                                         : NETWORKPROCESSOR_REFUSED;
    }
    uint32_t index = 0;
    // With one worker and no encapsulation the index is 0 anyway, and the cost of parsing here is
    // saved.
    if (np->networkprocessor_threads > 1 || np->sandvine_udp_encap) {
        network_headers hdrs{};
        protocol_parse_network_headers(frame, static_cast<uint32_t>(len), &hdrs, 0);
        if (np->sandvine_udp_encap && networkprocessor_sandvine_strip(&hdrs, &frame, &len) == 0) {
            // The pointers found so far describe the outer packet. They are cleared before the
            // second parse so that none remains to influence the hash, which must follow the inner
            // flow and not the tunnel's endpoints.
            hdrs = network_headers{};
            if (protocol_parse_network_headers(frame, static_cast<uint32_t>(len), &hdrs, 0) != 0)
                return NETWORKPROCESSOR_NO_INNER;
        }
        if (np->networkprocessor_threads > 1)
            index = networkprocessor_hash(&hdrs) % static_cast<uint32_t>(np->networkprocessor_threads);
    }
    // Taken only after parsing and hashing, which use local data, so that producers sharing an
    // instance wait for one another just for the ring work.
    ProducerGuard guard(np);
    ringbuffer *ring = np->networkprocessor_thread_data[index]->ring;
    // The slot is free once the reader has moved past it: the write address is taken again.
    while (wait_while != nullptr && ringbuffer_full(ring) && wait_while->load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto *slot = static_cast<networkprocessor_packet *>(ringbuffer_write_address(ring));
    if (len > room)
        len = static_cast<int>(room);
    // The pointer may be null when the length is 0, and memcpy does not allow that even for zero
    // bytes.
    if (len > 0)
        memcpy(slot->buffer, frame, static_cast<size_t>(len));
    // Slots are reused, so every field is written again; a callback left from an earlier frame
    // would otherwise answer for this one.
    slot->packet = slot->buffer;
    slot->cb = cb;
    slot->cb_ctx = cb_ctx;
    slot->fake_pcap_header = pcap_pkthdr{};
    slot->fake_pcap_header.caplen = slot->fake_pcap_header.len = static_cast<bpf_u_int32>(len);
    // A frame with nothing behind it, for a worker asleep with nothing in hand: tracked here from
    // the unpublished slot, as the worker would, instead of waking the worker for it.
    if (packet_thread_alone && ringbuffer_consumer_idle(ring)) {
        // The result is ignored because the verdict, if one is wanted, has gone through the
        // callback. The producer guard is still held, and the write position does not move, so the
        // next frame uses this slot again.
        networkprocessor_track_packet(np->networkprocessor_thread_data[index], slot);
        slot->cb = nullptr;
        slot->cb_ctx = nullptr;
        return NETWORKPROCESSOR_QUEUED;
    }
    // A 0 publishes the slot to the worker, after which the producer must not touch it.
    if (ringbuffer_write_advance(ring) == 0)
        return NETWORKPROCESSOR_QUEUED;
    ring_drop_stats(np);
    // The slot was not published and is still the producer's, so its copy of the frame can serve
    // the callback, which runs here on the capture thread.
    if (cb)
        cb(cb_ctx, fail_open_verdict(np), slot->packet, len);
    else
        ring_drop_line(np);
    slot->cb = nullptr;
    slot->cb_ctx = nullptr;
    return NETWORKPROCESSOR_RING_FULL;
}

}  // namespace

// Finds the largest MTU among the interfaces other than loopback, or 0 when none can be read.
// networkprocessor_new sizes ring slots from it, so an MTU raised afterwards does not enlarge the
// slots of existing instances.
int networkprocessor_largest_mtu(void)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    // The socket carries no traffic; the MTU request merely needs a descriptor to be issued on. If
    // it cannot be opened, the loop below is skipped.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int largest = 0;
    for (const ifaddrs *i = list; fd >= 0 && i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        ifreq request{};
        snprintf(request.ifr_name, sizeof request.ifr_name, "%s", i->ifa_name);
        // An interface that refuses the request is passed over, and the others still count.
        if (ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > largest)
            largest = request.ifr_mtu;
    }
    if (fd >= 0)
        close(fd);
    freeifaddrs(list);
    return largest;
}

// Entry for captures that must not block: a full ring is answered at once. The second argument is
// accepted but has no effect.
int networkprocessor_process_packet(networkprocessor *np, int, const unsigned char *data, int len, packet_callback cb,
                                    void *cb_ctx)
{
    return process_packet(np, data, len, cb, cb_ctx, nullptr);
}

// Entry for sources that can be slowed down, and that take no verdicts. It may block for as long
// as the ring is full and *running is nonzero, so the flag must be cleared to get a stopping
// caller out.
int networkprocessor_process_packet_waiting(networkprocessor *np, const unsigned char *data, int len,
                                            const std::atomic<int> *running)
{
    return process_packet(np, data, len, nullptr, nullptr, running);
}

// ---- Instances ----

networkprocessor *networkprocessor_create(const char *name, configuration *config, QuorvexPolicy *policy)
{
    networkprocessor *np = networkprocessor_new();
    if (np == nullptr)
        return nullptr;
    np->name = strdup(name);
    if (np->name == nullptr) {
        qxlog_memory_error();
        networkprocessor_terminate(np);
        return nullptr;
    }
    np->policy.store(policy);
    // For the name "np0" the keys are looked up under "networkprocessor[np0]".
    const std::string module = string_printf("networkprocessor[%s]", name);
    read_settings(np, module.c_str(), config, kInstanceKeys);
    config_module_parse_string(config, module.c_str(), "policyprocessor", &np->policyprocessor_name);
    config_parse_boolean(config, "policy_mangle_https", &np->https_mangling);
    if (npheartbeat_create(module.c_str(), config, &np->npheartbeat) != 0) {
        qxlog_send(QXLOG_ERROR, "Network processor %s could not init npheartbeat configuration\n", name);
        networkprocessor_terminate(np);
        return nullptr;
    }
    if (npzsend_create(module.c_str(), config, &np->npzsend) != 0) {
        qxlog_send(QXLOG_ERROR, "Network processor %s could not init npzsend configuration\n", name);
        networkprocessor_terminate(np);
        return nullptr;
    }
    config_parse_cpuinfo(config, (module + "->").c_str(), &np->cpuinfo);
    // Checked before any thread exists, because thread_data_create builds its lookup name from
    // this string and could not do so from null.
    if (np->networkprocessor_policy_enabled && np->policyprocessor_name == nullptr) {
        qxlog_send(QXLOG_ERROR, "networkprocessor %s has no policy processor defined\n", name);
        networkprocessor_terminate(np);
        return nullptr;
    }
    // The failed call has already terminated np; doing it again here would free it twice.
    if (networkprocessor_initialize(np) != 0)
        return nullptr;
    return np;
}

// Stops and frees an instance, including one that is only partly built; null is accepted. The
// order matters: first the workers end, then owed decisions are awaited, and only then do the
// trackers they write to go away. Front-ends must have stopped handing in frames before this.
void networkprocessor_terminate(networkprocessor *np)
{
    if (np == nullptr)
        return;
    if (np->networkprocessor_thread_data != nullptr) {
        np->networkprocessor_running.store(0, std::memory_order_release);
        // Workers may be asleep on an empty ring and would not look at the running flag until
        // woken.
        for (int t = 0; t < np->networkprocessor_threads; t++)
            if (np->networkprocessor_thread_data[t] != nullptr)
                ringbuffer_broadcast(np->networkprocessor_thread_data[t]->ring);
        // Each worker holds the read side until it is finished, so getting the write side means
        // all of them have left. Nothing needs protecting afterwards, hence the immediate unlock.
        rwl_writelock(&np->networkprocessor_threads_lock);
        rwl_writeunlock(&np->networkprocessor_threads_lock);
    }
    // Policy processors stop after this module: decisions already handed to them still reach the
    // wrapper, which records them on this instance's trackers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(NETWORKPROCESSOR_WRAPPER_WAIT_MS);
    // The acquire load pairs with the decrement at the end of the wrapper callback, so a count of
    // 0 also means the callbacks' work on the trackers is complete.
    while (np->wrapper_outstanding.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (int owed = np->wrapper_outstanding.load(std::memory_order_acquire)) {
        qxlog_send(QXLOG_ERROR, "networkprocessor %s stopped with %d policy decisions outstanding; its records are kept\n",
                   text_or_empty(np->name), owed);
        std::lock_guard<std::mutex> guard(orphans_lock);
        if (orphans == nullptr)
            orphans = new (std::nothrow) std::vector<networkprocessor *>;
        if (orphans != nullptr) {
            try {
                orphans->push_back(np);
            } catch (...) {
            }
        }
        // The instance is left allocated even if it could not be listed: a late decision would
        // otherwise write through freed memory.
        return;
    }
    if (np->networkprocessor_thread_data != nullptr) {
        for (int t = 0; t < np->networkprocessor_threads; t++)
            thread_data_terminate(np->networkprocessor_thread_data[t]);
        delete[] np->networkprocessor_thread_data;
    }
    // The inline record; null for a threaded instance, which the function accepts.
    thread_data_terminate(np->threadData);
    // Comes after the worker records, whose heartbeat data was created from this configuration.
    npheartbeat_destroy(np->npheartbeat);
    if (np->npzsend != nullptr)
        npzsend_terminate(np->npzsend);
    rwl_destroy(&np->networkprocessor_threads_lock);
    free(np->name);
    free(np->policyprocessor_name);
    delete np;
}

// ---- Auto-configuration ----

networkprocessor *networkprocessor_config_cmauto_read(const char *prefix, configuration *config)
{
    networkprocessor *np = networkprocessor_new();
    if (np == nullptr)
        return nullptr;
    read_settings(np, prefix, config, kTemplateKeys);
    config_parse_cpuinfo(config, string_printf("%s->np_", prefix).c_str(), &np->cpuinfo);
    // A heartbeat that cannot be set up is left out, and the template remains usable; in
    // networkprocessor_create the same failure rejects the instance.
    if (npheartbeat_create(prefix, config, &np->npheartbeat) != 0)
        np->npheartbeat = nullptr;
    return np;
}

// Writes one instance's worth of configuration lines from the template, using the plain key names
// that networkprocessor_create reads. Nothing is created here, so the lines take effect only if
// they are added before networkprocessor_config_initialize goes through the configuration. Returns
// 0 if all lines were added, otherwise 1.
int networkprocessor_cmauto_explode(const networkprocessor *templ, const char *interface, int index,
                                    configuration *config)
{
    if (templ == nullptr || config == nullptr)
        return 1;
    // Interface eth0 with index 3 gives "cmauto_eth0_3_np".
    const std::string name = string_printf("cmauto_%s_%d_np", interface, index);
    const char *n = name.c_str();
    int rc = 0;
    // Results are collected with |=, so one refused line does not stop the rest and still shows in
    // the return value.
    rc |= config_configuration_add_line(config, "networkprocessor %s", n);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->threads %d", n, templ->networkprocessor_threads);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->inline %d", n, templ->networkprocessor_inline);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->fail_open %d", n,
                                        templ->networkprocessor_fail_open);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->ringbuffer_buckets %lld", n,
                                        static_cast<long long>(templ->networkprocessor_ringbuffer_buckets));
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->ringbuffer_size %lld", n,
                                        static_cast<long long>(templ->networkprocessor_ringbuffer_size));
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->ringbuffer_signal %d", n,
                                        templ->networkprocessor_ringbuffer_signal);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->nptracker_enabled %d", n,
                                        templ->networkprocessor_nptracker_enabled);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->policy_enabled %d", n,
                                        templ->networkprocessor_policy_enabled);
    // The policy processor's name is derived from interface and index, not from the template: eth0
    // with index 3 refers to "cmauto_eth0_3_pp". An instance under that name, or its numbered
    // form, must exist when the workers are created.
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->policyprocessor cmauto_%s_%d_pp", n, interface,
                                        index);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->urlbuffer_size %lld", n,
                                        static_cast<long long>(templ->urlbuffer_size));
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->max_capture_len %d", n, templ->max_capture_len);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->hash_buckets %d", n, templ->hash_buckets);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->max_hash_entries %d", n,
                                        templ->max_hash_entries);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->sandvine_udp_encap %d", n,
                                        templ->sandvine_udp_encap);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->pde_enabled %d", n, templ->pde_enabled);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->protocol_detection_enabled %d", n,
                                        templ->networkprocessor_protocol_detection_enabled);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->bandwidth_events_enabled %d", n,
                                        templ->bandwidth_events_enabled);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->bandwidth_with_url %d", n,
                                        templ->bandwidth_with_url);
    rc |= config_configuration_add_line(config, "networkprocessor[%s]->policy_inprogress_mark %d", n,
                                        templ->policy_inprogress_mark);
    if (const npheartbeat_config *hb = templ->npheartbeat) {
        rc |= config_configuration_add_line(config, "networkprocessor[%s]->npheartbeat_device %s", n,
                                            text_or_empty(npheartbeat_get_device(hb)));
        rc |= config_configuration_add_line(config, "networkprocessor[%s]->npheartbeat_my_mac %s", n,
                                            text_or_empty(npheartbeat_get_mac(hb)));
        rc |= config_configuration_add_line(config, "networkprocessor[%s]->npheartbeat_my_ip %s", n,
                                            text_or_empty(npheartbeat_get_ip(hb)));
        rc |= config_configuration_add_line(config, "networkprocessor[%s]->npheartbeat_vlan_id %d", n,
                                            npheartbeat_get_vlan_id(hb));
    }
    // The CPU settings come as ready configuration text, possibly several lines, with the new
    // instance's prefix already in place.
    if (char *cpu = config_dump_cpuinfo(string_printf("networkprocessor[%s]->", n).c_str(), &templ->cpuinfo)) {
        rc |= config_configuration_add_lines(config, cpu);
        free(cpu);
    }
    return rc ? 1 : 0;
}

// Number of workers each instance made from this template will have; 1 without a template, the
// same minimum that read_settings enforces.
int networkprocessor_auto_config_threads(const networkprocessor *templ)
{
    return templ != nullptr ? templ->networkprocessor_threads : 1;
}
