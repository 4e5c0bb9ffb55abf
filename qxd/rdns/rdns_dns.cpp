// Background resolution of the reverse-DNS service (see rdns_dns.h). Every adns call is made
// under adns_lock; the receive thread drops it while it waits on the resolver's descriptors.
// Only address and CNAME queries are made: the reverse map is built from forward answers.
#include "rdns_dns.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#define ADNS_FEATURE_MANYAF
#include <adns.h>

#include "qxlog.h"
#include "rdns.h"
#include "snmp_lib.h"

namespace {

// Each address query that ends at a CNAME uses up one step. Ten are followed; the eleventh in a
// row ends the name as unresolved with the permanent ttl.
constexpr int rdns_cname_steps = 10;
// Addresses beyond the 64th are dropped: an answer with 70 usable records stores the first 64.
constexpr int rdns_max_answer_addresses = 64;

// The counters are unsigned, so a decrement at zero would wrap to a huge value. The test and the
// subtraction share the lock, so two threads cannot both see 1 and both subtract. A negative
// delta_requests takes off exactly one whatever its size; positive deltas are added in full.
void rdns_count_add(request_count *c, long delta_requests, long delta_total)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (delta_requests < 0) {
        if (c->requests.load() > 0)
            c->requests.fetch_sub(1);
    } else if (delta_requests > 0) {
        c->requests.fetch_add(static_cast<unsigned long>(delta_requests));
    }
    if (delta_total > 0)
        c->total.fetch_add(static_cast<unsigned long>(delta_total));
}

void rdns_sleep_ms(int ms)
{
    qxusleep(static_cast<unsigned long>(ms));
}

// The context chosen here fixes the cache part that receives the answer and the counter that
// rdns_finish lowers. The pointer aims into dns and is only borrowed by a request, so
// rdns_free_context leaves it alone.
rdns_dns_context *rdns_context_for(dns_type *dns, int cache_type, rdns_virtual_queue_id vq)
{
    if (cache_type == RDNS_CACHESET_ELASTIC)
        return vq == RDNS_EXPIRED_ENTRIES_VQ ? &dns->elastic_expired : &dns->elastic_load;
    if (cache_type == RDNS_CACHESET_LONG)
        return vq == RDNS_EXPIRED_ENTRIES_VQ ? &dns->long_expired : &dns->long_load;
    // The dynamic part has a single context, so the virtual queue makes no difference here.
    return &dns->dynamic_load;
}

request_count *rdns_vqueue_for(dns_type *dns, int vq)
{
    switch (vq) {
        case RDNS_LIST_LOAD_VQ:
            return &dns->list_load_count;
        case RDNS_EXPIRED_ENTRIES_VQ:
            return &dns->expired_entries_count;
        default:
            return &dns->request_hosts_count;
    }
}

// Submits an address (or CNAME) query under the resolver mutex. 0 or an errno.
int rdns_submit(dns_type *dns, const char *name, adns_rrtype type, request_context *ctx)
{
    // The mutex is not recursive, so the caller must not hold adns_lock. On 0 the resolver keeps
    // ctx and hands it back with the answer; on an error ctx still belongs to the caller. The
    // query handle is not kept because rdns_adns_poll_wait takes whichever query completes.
    adns_query query = nullptr;
    std::lock_guard<std::mutex> g(dns->adns_lock);
    return adns_submit(dns->dns_state, name, type, static_cast<adns_queryflags>(dns->query_flags), ctx, &query);
}

void rdns_outstanding_add(dns_type *dns)
{
    {
        // The receive thread tests this count under the same lock before it sleeps, so the change
        // cannot slip in between its test and its wait.
        std::lock_guard<std::mutex> g(dns->total_requests.lock);
        dns->total_requests.requests.fetch_add(1);
    }
    dns->total_requests.cond.notify_all();
}

void rdns_outstanding_sub(dns_type *dns)
{
    std::lock_guard<std::mutex> g(dns->total_requests.lock);
    if (dns->total_requests.requests.load() > 0)
        dns->total_requests.requests.fetch_sub(1);
}

void rdns_free_context(request_context *ctx)
{
    if (ctx == nullptr)
        return;
    // The host comes from strdup and the context from new, so each needs its own way of being
    // released.
    free(ctx->host);
    delete ctx;
}

// Stores a finished result, through the callback of a direct lookup or into the cache part.
void rdns_deliver(dns_type *dns, request_context *ctx, const char *name, int n, qx_ipaddr *ips, time_t expires)
{
    // A direct lookup takes its result here and nothing goes into the cache. The callback wants a
    // writable name, so it gets a copy that lives only until it returns, and a null address
    // pointer when n is 0. It runs on the receive thread with adns_lock free, and a slow callback
    // holds up the answers behind it.
    if (ctx->callback != nullptr) {
        std::string copy = name != nullptr ? name : "";
        ctx->callback(ctx->callback_data, copy.data(), n, n > 0 ? ips : nullptr, expires);
        return;
    }
    rdns_save_dns_answer(dns->rdns, name, n, ips, expires, ctx->counter->cache);
}

void rdns_deliver_unresolved(dns_type *dns, request_context *ctx, const char *name, bool for_good)
{
    const rdns_config_type &cfg = dns->rdns->config;
    // The stored time is absolute: with a temporary ttl of 600 seconds, a failure at time 10000 is
    // kept with expiry 10600.
    time_t ttl = time(nullptr) + (for_good ? cfg.rdns_permanently_unresolved_ttl : cfg.rdns_temporary_unresolved_ttl);
    rdns_deliver(dns, ctx, name, 0, nullptr, ttl);
}

void rdns_finish(dns_type *dns, request_context *ctx, bool found)
{
    // Closes the books for one request and must be its last step: the outstanding count and the
    // virtual queue each drop by one, and the context with its host string is gone afterwards. A
    // query submitted again must not come here, because it still counts as the same request.
    rdns_outstanding_sub(dns);
    request_count *vq = ctx->counter->vqueue;
    {
        std::lock_guard<std::mutex> g(vq->lock);
        if (vq->requests.load() > 0)
            vq->requests.fetch_sub(1);
        if (found)
            vq->found.fetch_add(1);
    }
    rdns_free_context(ctx);
}

// Keeps the name asked for while a CNAME is followed. False when it cannot be copied.
bool rdns_keep_name(request_context *ctx, const char *owner)
{
    // Only the first owner is kept. In a chain from a to b to c the host stays a, so the final
    // addresses are filed under the name that was asked for.
    if (ctx->host != nullptr)
        return true;
    ctx->host = strdup(owner != nullptr ? owner : "");
    if (ctx->host == nullptr) {
        qxlog_send(QXLOG_ERROR, "rdns: memory allocation error\n");
        return false;
    }
    return true;
}

// Waits for the next completed query: 0 with it, ESRCH without queries, -1 when the wait ended
// (interrupted, shut down or nothing completed within the second), or another error number.
int rdns_adns_poll_wait(dns_type *dns, adns_query *query, adns_answer **answer, void **context)
{
    // The lock is held for every adns call and released around poll alone, so other threads can
    // submit queries while this one sleeps.
    std::unique_lock<std::mutex> g(dns->adns_lock);
    for (;;) {
        *query = nullptr;
        // A null query asks adns_check for any completed one, which is why it is reset before each
        // call. EAGAIN means that queries exist but none has finished.
        int r = adns_check(dns->dns_state, query, answer, context);
        if (r != EAGAIN)
            return r;
        struct pollfd fds[3];
        int nfds = 3;
        int timeout = 1000;
        // The resolver fills in its descriptors and may shorten the timeout. When it reports an
        // error the array cannot be used, so poll runs with no descriptors and serves only as a
        // timed wait.
        r = adns_beforepoll(dns->dns_state, fds, &nfds, &timeout, nullptr);
        if (r != 0)
            nfds = 0;
        // The cap of one second also bounds how long a shutdown can go unnoticed, since nothing
        // else interrupts the poll.
        if (timeout < 0 || timeout > 1000)
            timeout = 1000;
        g.unlock();
        int pr = poll(fds, static_cast<nfds_t>(nfds), timeout);
        // Taken before the mutex is locked again, because errno may be changed by later calls.
        int perr = errno;
        g.lock();
        if (pr < 0) {
            if (perr == EINTR)
                return -1;
            // A poll failure other than an interruption is passed to the resolver, which fails its
            // outstanding queries; the next adns_check can then return them.
            adns_globalsystemfailure(dns->dns_state);
        } else {
            adns_afterpoll(dns->dns_state, fds, nfds, nullptr);
        }
        if (dns->shutdown.load())
            return -1;
        if (pr == 0) {
            // Let timeouts be processed, then report the ended wait.
            *query = nullptr;
            r = adns_check(dns->dns_state, query, answer, context);
            return r == EAGAIN ? -1 : r;
        }
    }
}

// Runs on the receive thread without adns_lock, since rdns_submit takes it. A request either goes
// back to the resolver with the same context or ends in rdns_finish. The answer stays owned by the
// caller, so strings inside it can be used until this function returns.
void rdns_handle_answer(dns_type *dns, adns_answer *ans, request_context *ctx)
{
    // After a CNAME step the owner in the answer is the alias target, so the kept host takes
    // precedence and the result is stored under the name first asked for.
    const char *name = ctx->host != nullptr ? ctx->host : ans->owner;
    const int status = ans->status;
    bool resubmitted = false;
    bool found = false;

    // This is the reply to the CNAME query made further down when a refused answer did not carry
    // the target. The target found here is asked for its addresses next.
    if (status == adns_s_ok && ans->type == adns_r_cname) {
        if (ans->nrrs > 0) {
            if (!rdns_keep_name(ctx, ans->owner)) {
                // The query ends unresolved for now; the thread goes on.
                rdns_deliver_unresolved(dns, ctx, ans->owner, false);
            } else if (rdns_submit(dns, ans->rrs.str[0], adns_r_addr, ctx) == 0) {
                resubmitted = true;
            } else {
                rdns_deliver_unresolved(dns, ctx, ctx->host, false);
            }
        }
    } else if (status == adns_s_ok) {
        // Records of other address families are skipped without leaving gaps: n counts the filled
        // slots, not the records read. IPv4 addresses are copied as they come, in network byte
        // order.
        qx_ipaddr ips[rdns_max_answer_addresses];
        int n = 0;
        for (int i = 0; i < ans->nrrs && n < rdns_max_answer_addresses; i++) {
            const adns_rr_addr *a = &ans->rrs.addr[i];
            if (a->addr.sa.sa_family == AF_INET) {
                ips[n].family = AF_INET;
                ips[n].addr.ip = a->addr.inet.sin_addr.s_addr;
                n++;
            } else if (a->addr.sa.sa_family == AF_INET6) {
                ips[n].family = AF_INET6;
                memcpy(ips[n].addr.ip6, &a->addr.inet6.sin6_addr, 16);
                n++;
            }
        }
        rdns_deliver(dns, ctx, name, n, ips, ans->expires);
        found = true;
    } else if (status == adns_s_prohibitedcname) {
        // The step is paid for before the resubmission, so a loop of aliases ends after a bounded
        // number of queries. If the answer names the target, its addresses are asked for directly;
        // otherwise one more query fetches the CNAME record.
        if (ctx->cnames > 0) {
            ctx->cnames--;
            const char *owner = ans->owner;
            if (!rdns_keep_name(ctx, owner)) {
                rdns_deliver_unresolved(dns, ctx, owner, false);
            } else if (ans->cname != nullptr) {
                resubmitted = rdns_submit(dns, ans->cname, adns_r_addr, ctx) == 0;
            } else {
                resubmitted = rdns_submit(dns, owner, adns_r_cname, ctx) == 0;
            }
            // A null host means that the name could not be kept, and that failure has already been
            // delivered above. Without this test the request would be delivered twice.
            if (!resubmitted && ctx->host != nullptr)
                rdns_deliver_unresolved(dns, ctx, ctx->host, false);
        } else {
            rdns_deliver_unresolved(dns, ctx, name, true);
        }
    } else {
        int cls = rdns_dns_error(status, nullptr);
        if (cls == 1 || cls == 2) {
            // With a repeat of 5 the first query and five more are sent, and the sixth temporary
            // failure is delivered as unresolved. A retry starts again from the name first asked
            // for, not from the alias reached, and the CNAME steps already used are not given
            // back.
            if (ctx->attempts > 0) {
                ctx->attempts--;
                resubmitted = rdns_submit(dns, name, adns_r_addr, ctx) == 0;
            }
            if (!resubmitted)
                rdns_deliver_unresolved(dns, ctx, name, false);
        } else if (cls == -1 || cls == 3) {
            rdns_deliver_unresolved(dns, ctx, name, true);
        }
    }
    // This has to follow the delivery, because name may point to the host string that rdns_finish
    // frees. After a successful resubmission the context must not be touched: it belongs to the
    // resolver again.
    if (!resubmitted)
        rdns_finish(dns, ctx, found);
}

void *rdns_dns_send(void *arg)
{
    auto *dns = static_cast<dns_type *>(arg);
    while (!dns->shutdown.load()) {
        request_item item;
        bool have = false;
        {
            // The predicate covers both new work and shutdown, and is checked under the lock that
            // rdns_start_lookup holds while it adds a name. The five seconds only bound one wait;
            // the loop then simply starts over.
            std::unique_lock<std::mutex> g(dns->queued_requests.lock);
            if (dns->request_queue.empty())
                dns->queued_requests.cond.wait_for(g, std::chrono::seconds(5), [dns] {
                    return !dns->request_queue.empty() || dns->shutdown.load();
                });
            if (!dns->request_queue.empty()) {
                item = std::move(dns->request_queue.front());
                dns->request_queue.pop_front();
                // The duplicate mark lives as long as the queue entry, so from here on the same
                // name can be queued again even though its query is not answered yet. The item was
                // moved out first, so its host is still there to erase by.
                dns->request_queue_dups.erase(item.host);
                have = true;
            }
        }
        if (have) {
            auto *ctx = new (std::nothrow) request_context{
                // The null callback sends the result to the cache part named by the context. The
                // two numbers are the retries and the CNAME steps left to this request.
                nullptr,
                rdns_context_for(dns, item.cache_type, static_cast<rdns_virtual_queue_id>(item.vqueue_id)),
                static_cast<short>(dns->repeat), static_cast<short>(rdns_cname_steps), nullptr, nullptr};
            if (ctx != nullptr) {
                // After a successful submit ctx is no longer used here, because the receive thread
                // may already have finished and freed it.
                if (rdns_submit(dns, item.host.c_str(), adns_r_addr, ctx) == 0) {
                    rdns_outstanding_add(dns);
                    dns->last_send_time.store(time(nullptr));
                    dns->rate_count.fetch_add(1);
                } else {
                    rdns_count_add(ctx->counter->vqueue, -1, 0);
                    rdns_free_context(ctx);
                }
            } else {
                // Takes back the increment that rdns_start_lookup made when it queued the name.
                rdns_count_add(rdns_vqueue_for(dns, item.vqueue_id), -1, 0);
            }
        }
        // Rate gate: at most rate_limit queries per clock second and outstanding.
        auto open = [dns] {
            return (dns->last_send_time.load() != time(nullptr) || dns->rate_count.load() < dns->rate_limit) &&
                   dns->total_requests.requests.load() <= static_cast<unsigned long>(dns->rate_limit);
        };
        // With a limit of 50, the gate shuts when the fiftieth query is counted within the current
        // second, or when 51 are outstanding. The loop then waits in steps of 200 ms until the
        // second has changed and at most 50 are outstanding, and starts a new count.
        if (!open()) {
            while (!dns->shutdown.load() &&
                   (dns->last_send_time.load() == time(nullptr) ||
                    dns->total_requests.requests.load() > static_cast<unsigned long>(dns->rate_limit)))
                rdns_sleep_ms(200);
            dns->rate_count.store(0);
        }
    }
    return nullptr;
}

void *rdns_dns_receive(void *arg)
{
    auto *dns = static_cast<dns_type *>(arg);
    while (!dns->shutdown.load()) {
        adns_query query = nullptr;
        adns_answer *ans = nullptr;
        void *context = nullptr;
        int r = rdns_adns_poll_wait(dns, &query, &ans, &context);
        if (r == -1)
            continue;
        // The resolver has no queries at all, so polling would be pointless. The thread sleeps
        // until rdns_outstanding_add or a shutdown wakes it, for five seconds at most.
        if (r == ESRCH) {
            std::unique_lock<std::mutex> g(dns->total_requests.lock);
            if (dns->total_requests.requests.load() == 0)
                dns->total_requests.cond.wait_for(g, std::chrono::seconds(5), [dns] {
                    return dns->total_requests.requests.load() > 0 || dns->shutdown.load();
                });
            continue;
        }
        if (r != 0) {
            qxlog_send(QXLOG_ERROR, "rdns: error at adns response receive: %d\n", r);
            continue;
        }
        rdns_handle_answer(dns, ans, static_cast<request_context *>(context));
        // An adns answer is one malloc block including its strings and records, so a single free
        // releases it.
        free(ans);
    }
    return nullptr;
}

void *rdns_dns_renew_expired(void *arg)
{
    auto *dns = static_cast<dns_type *>(arg);
    rdns_type *rdns = dns->rdns;
    // The part is switched before each walk, so starting with the long one makes the elastic part
    // the first to be walked.
    int current = RDNS_CACHESET_LONG;
    const int pause = rdns->config.rdns_expired_interval;
    const int rate = rdns->config.rdns_expired_rate;
    std::list<std::string> names;
    auto wait_pause = [dns, pause] {
        std::unique_lock<std::mutex> g(dns->expired_requests.lock);
        dns->expired_requests.cond.wait_for(g, std::chrono::seconds(pause), [dns] { return dns->shutdown.load() != 0; });
    };
    while (!dns->shutdown.load()) {
        // Set by rdns_reset_dnsqueue: the names gathered so far are forgotten, and the thread
        // pauses before it looks at the caches again.
        if (dns->drop_expired_queue.load()) {
            names.clear();
            dns->drop_expired_queue.store(0);
            wait_pause();
            continue;
        }
        // Trying instead of blocking keeps the thread responsive to shutdown while a writer holds
        // the lock. The switch of parts comes after this test, so a failed try does not skip a
        // part.
        if (pthread_rwlock_tryrdlock(&rdns->lock) != 0) {
            rdns_sleep_ms(200);
            continue;
        }
        current = current == RDNS_CACHESET_LONG ? RDNS_CACHESET_ELASTIC : RDNS_CACHESET_LONG;
        if (rdns->caches != nullptr)
            rdns_cacheset_expired_host_walk(rdns->caches, current, rdns_renew_expired_cb, &names);
        // The names were copied into the list, so the lock can go before the lookups, which take
        // it themselves.
        pthread_rwlock_unlock(&rdns->lock);
        if (names.empty()) {
            wait_pause();
            continue;
        }
        // Names go out in batches, one per clock second: with a rate of 10, 25 names leave as 10,
        // 10 and 5. A drop request or a shutdown ends the batches early.
        while (!names.empty() && !dns->shutdown.load() && !dns->drop_expired_queue.load()) {
            const time_t second = time(nullptr);
            for (int i = 0; i < rate && !names.empty(); i++) {
                // The cache check is off because these names are still in the cache, and finding
                // them there would stop their renewal.
                rdns_start_lookup(rdns, names.front().c_str(), nullptr, current, RDNS_EXPIRED_ENTRIES_VQ, 0);
                names.pop_front();
            }
            while (time(nullptr) == second && !dns->shutdown.load() && !dns->drop_expired_queue.load())
                rdns_sleep_ms(200);
        }
    }
    return nullptr;
}

int rdns_start_thread(pthread_t *thread, void *(*proc)(void *), dns_type *dns, size_t stack)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setstacksize(&attr, stack);
    int rc = pthread_create(thread, &attr, proc, dns);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void rdns_reset_counts(request_count *c)
{
    c->requests.store(0);
    c->total.store(0);
    c->found.store(0);
}

}  // namespace

// The name is copied because the pointer belongs to a cache entry that is only protected during
// the walk. An exception must not leave this function: it would skip the unlock in
// rdns_dns_renew_expired. A name lost to a failed allocation stays expired and can be found by a
// later walk.
int rdns_renew_expired_cb(void *data, char *hostname, time_t)
{
    try {
        static_cast<std::list<std::string> *>(data)->emplace_back(hostname);
    } catch (const std::bad_alloc &) {
    }
    return 0;
}

// The tests rely on the numeric order of the adns status values. A missing domain or missing data
// matches none of the ranges and falls through to 3. A prohibited CNAME lies within the last range
// of class 2, but rdns_handle_answer deals with it before it asks for a class.
int rdns_dns_error(int error, const char **message)
{
    if (message != nullptr)
        *message = adns_strerror(static_cast<adns_status>(error));
    if (error == adns_s_ok || (error >= adns_s_querydomainwrong && error <= adns_s_querydomaintoolong))
        return 0;
    if (error >= adns_s_nomemory && error <= adns_s_systemfail)
        return -1;
    if ((error >= adns_s_timeout && error <= adns_s_unknownformat) ||
        (error >= adns_s_rcodeformaterror && error <= adns_s_rcodeunknown))
        return 1;
    if (error == adns_s_rcodeservfail || (error >= adns_s_inconsistent && error <= adns_s_invaliddata))
        return 2;
    return 3;
}

// A return of 0 does not mean that the name was queued: empty names, names found in the cache,
// duplicates, a full queue and a resolver that is not ready all end that way. Only a failed lock
// gives -1. Locks are taken in the order rdns, queue, counter.
int rdns_start_lookup(rdns_type *rdns, const char *hostname, const char *ehostname, int cache_type,
                      rdns_virtual_queue_id vqueue_id, int check_cache)
{
    if (hostname == nullptr || hostname == ehostname || hostname[0] == '\0')
        return 0;
    if (pthread_rwlock_rdlock(&rdns->lock) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: add.  lock error\n");
        return -1;
    }
    dns_type *dns = &rdns->dns;
    // The cache type may combine several parts. The check below searches them as given, while the
    // answer needs one destination: elastic comes before dynamic, and long is the fallback.
    int part = (cache_type & RDNS_CACHESET_ELASTIC)   ? RDNS_CACHESET_ELASTIC
               : (cache_type & RDNS_CACHESET_DYNAMIC) ? RDNS_CACHESET_DYNAMIC
                                                      : RDNS_CACHESET_LONG;
    bool current = check_cache && rdns->caches != nullptr &&
                   rdns_cacheset_have_host(rdns->caches, cache_type, hostname, ehostname) > 0;
    if (!current && dns->ready.load()) {
        // With an end pointer the name need not be terminated, so the queue gets its own copy of
        // exactly that range.
        std::string name = ehostname != nullptr ? std::string(hostname, ehostname) : std::string(hostname);
        bool wake = false;
        {
            std::lock_guard<std::mutex> g(dns->queued_requests.lock);
            if (dns->request_queue_dups.count(name) == 0 && dns->request_queue.size() < dns->max_queue) {
                // Counted while the queue lock is held, so the send thread cannot take the item
                // and lower the count before it was raised. The duplicate set gets its copy first,
                // because the name is moved into the queue afterwards.
                rdns_count_add(rdns_vqueue_for(dns, vqueue_id), 1, 1);
                dns->request_queue_dups.insert(name);
                dns->request_queue.push_back(
                    request_item{static_cast<short>(part), static_cast<short>(vqueue_id), std::move(name)});
                wake = true;
            }
        }
        if (wake)
            dns->queued_requests.cond.notify_all();
    }
    if (rdns->caches != nullptr)
        rdns_cacheset_update_stats(&rdns->stats, rdns->caches, part);
    pthread_rwlock_unlock(&rdns->lock);
    return 0;
}

// Goes straight to the resolver, past the queue, its duplicate check and its bound. After 0 the
// result arrives on the receive thread; after -1 the callback is not called. The query is still
// added to the rate and outstanding counts, so direct lookups slow down the send thread.
int rdns_dns_lookup(char *host, rdns_dns_result_callback result_cb, void *cb_data)
{
    dns_type *dns = &rdns_instance.dns;
    if (!rdns_initialized.load() || !dns->ready.load() || host == nullptr)
        return -1;
    auto *ctx = new (std::nothrow) request_context{nullptr, &dns->external, static_cast<short>(dns->repeat),
                                                   static_cast<short>(rdns_cname_steps), result_cb, cb_data};
    if (ctx == nullptr)
        return -1;
    if (rdns_submit(dns, host, adns_r_addr, ctx) != 0) {
        rdns_free_context(ctx);
        return -1;
    }
    rdns_count_add(&dns->request_hosts_count, 1, 1);
    rdns_outstanding_add(dns);
    dns->last_send_time.store(time(nullptr));
    dns->rate_count.fetch_add(1);
    return 0;
}

void rdns_save_dns_answer(rdns_type *rdns, const char *hostname, int n, qx_ipaddr *addr, time_t ttl,
                          int cache_select)
{
    // The receive thread does not wait for a writer here; if the lock is taken, the answer is not
    // stored.
    if (pthread_rwlock_tryrdlock(&rdns->lock) != 0)
        return;
    if (rdns->caches != nullptr) {
        time_t exp = rdns->config.rdns_renew_expired_hosts ? ttl : 0;
        // EFBIG is what rdnscache_add reports when every address already has its full number of
        // names. That is an expected outcome and is not logged.
        if (rdns_cacheset_add(rdns->caches, cache_select, n, addr, hostname, nullptr, exp) != 0 && errno != EFBIG)
            qxlog_send(QXLOG_ERROR, "rdns: error adding host '%s': %s\n", hostname, strerror(errno));
        rdns_cacheset_update_stats(&rdns->stats, rdns->caches, cache_select);
    }
    pthread_rwlock_unlock(&rdns->lock);
    std::lock_guard<std::mutex> g(rdns->dns.queued_requests.lock);
    rdns->dns.request_queue_dups.erase(hostname);
}

void rdns_reset_dnsqueue(dns_type *dns)
{
    // The flag is raised first so that the renewing thread also drops the names it still holds
    // outside the queue. Queries already sent are not affected.
    dns->drop_expired_queue.store(1);
    std::lock_guard<std::mutex> g(dns->queued_requests.lock);
    std::deque<request_item> keep;
    for (request_item &item : dns->request_queue) {
        // Requested hosts keep their order and their duplicate marks. For each dropped name both
        // the mark and the count are taken back, or the name could not be queued again.
        if (item.vqueue_id == RDNS_REQUEST_HOSTS_VQ) {
            keep.push_back(std::move(item));
        } else {
            dns->request_queue_dups.erase(item.host);
            rdns_count_add(rdns_vqueue_for(dns, item.vqueue_id), -1, 0);
        }
    }
    dns->request_queue.swap(keep);
}

int rdns_dns_setup(rdns_type *rdns, dns_type *dns, const rdns_config_type *config)
{
    dns->rdns = rdns;
    dns->shutdown.store(0);
    dns->drop_expired_queue.store(0);
    dns->request_queue.clear();
    dns->request_queue_dups.clear();
    for (request_count *c : {&dns->queued_requests, &dns->total_requests, &dns->expired_requests, &dns->list_load_count,
                             &dns->expired_entries_count, &dns->request_hosts_count})
        rdns_reset_counts(c);
    // These contexts point to counters inside the same dns_type, so the object has to stay where
    // it is while requests exist.
    dns->elastic_load = {RDNS_CACHESET_ELASTIC, &dns->list_load_count};
    dns->elastic_expired = {RDNS_CACHESET_ELASTIC, &dns->expired_entries_count};
    dns->long_load = {RDNS_CACHESET_LONG, &dns->list_load_count};
    dns->long_expired = {RDNS_CACHESET_LONG, &dns->expired_entries_count};
    dns->dynamic_load = {RDNS_CACHESET_DYNAMIC, &dns->request_hosts_count};
    dns->external = {0, &dns->request_hosts_count};
    // Limited before the cast because a large size_t may not fit an int: 5000000 becomes 1000000.
    dns->rate_limit = static_cast<int>(std::min<size_t>(config->rdns_dnslookup_max_rate, 1000000));
    dns->repeat = config->rdns_dnslookup_repeat;
    dns->dnslookup_ipv6 = config->rdns_dnslookup_ipv6;
    dns->max_queue = config->rdns_dnslookup_max_queue;
    dns->rate_count.store(0);
    dns->last_send_time.store(0);
    // The owner flag is required: without it the answers carry no owner name, and
    // rdns_handle_answer would have nothing to file a first answer under.
    dns->query_flags = adns_qf_owner | adns_qf_quoteok_query | (dns->dnslookup_ipv6 ? adns_qf_want_allaf : adns_qf_want_ipv4);
    adns_state state = nullptr;
    int r = adns_init(&state, adns_if_noerrprint, nullptr);
    if (r != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: can't initialize adns library, error code %d\n", r);
        return 1;
    }
    dns->dns_state = state;
    // Set last, because lookups test ready before they use the resolver state.
    dns->ready.store(true);
    return 0;
}

int rdns_dns_initialize(rdns_type *rdns, dns_type *dns, const rdns_config_type *config)
{
    if (rdns_dns_setup(rdns, dns, config) != 0)
        return 1;
    if (rdns_create_lookup_threads(dns, config) != 0) {
        qxlog_send(QXLOG_ERROR, "rdns: error creating lookup thread(s)\n");
        // Stops whichever threads did start and also finishes the resolver, so the call after it
        // only has the queue to clear and ready to reset.
        rdns_destroy_lookup_threads(dns);
        rdns_dns_terminate(dns);
        return 1;
    }
    return 0;
}

int rdns_create_lookup_threads(dns_type *dns, const rdns_config_type *config)
{
    const size_t stack = config->rdns_async_dns_stack_size;
    if (rdns_start_thread(&dns->dns_send_thread, rdns_dns_send, dns, stack) != 0) {
        qxlog_send(QXLOG_ERROR, "Can not start adns sending thread\n");
        return -1;
    }
    // Each flag is set only after its thread exists, so that rdns_destroy_lookup_threads joins
    // exactly those that were started, even after a failure halfway.
    dns->send_started = true;
    if (rdns_start_thread(&dns->dns_recv_thread, rdns_dns_receive, dns, stack) != 0) {
        qxlog_send(QXLOG_ERROR, "Can not start adns responce processing thread\n");
        return -1;
    }
    dns->recv_started = true;
    if (config->rdns_renew_expired_hosts) {
        if (rdns_start_thread(&dns->dns_exp_thread, rdns_dns_renew_expired, dns, stack) != 0) {
            qxlog_send(QXLOG_ERROR, "Can not start expired hosts check  thread\n");
            return -1;
        }
        dns->exp_started = true;
    }
    return 0;
}

void rdns_destroy_lookup_threads(dns_type *dns)
{
    dns->shutdown.store(1);
    for (request_count *c : {&dns->queued_requests, &dns->total_requests, &dns->expired_requests}) {
        { std::lock_guard<std::mutex> g(c->lock); }
        c->cond.notify_all();
    }
    // The resolver may only be finished once all threads are joined, since they call into it and
    // free contexts.
    if (dns->send_started)
        pthread_join(dns->dns_send_thread, nullptr);
    if (dns->recv_started)
        pthread_join(dns->dns_recv_thread, nullptr);
    if (dns->exp_started)
        pthread_join(dns->dns_exp_thread, nullptr);
    dns->send_started = dns->recv_started = dns->exp_started = false;
    if (dns->dns_state != nullptr) {
        std::lock_guard<std::mutex> g(dns->adns_lock);
        // adns_finish discards the outstanding queries and with them the only pointers to their
        // contexts, so these are collected first and freed afterwards. Callbacks of direct lookups
        // among them are not called.
        std::vector<request_context *> left;
        adns_forallqueries_begin(dns->dns_state);
        void *ctx = nullptr;
        while (adns_forallqueries_next(dns->dns_state, &ctx) != nullptr)
            left.push_back(static_cast<request_context *>(ctx));
        adns_finish(dns->dns_state);
        dns->dns_state = nullptr;
        for (request_context *c : left)
            rdns_free_context(c);
    }
}

void rdns_dns_terminate(dns_type *dns)
{
    // The state is already null after rdns_destroy_lookup_threads; this branch serves a resolver
    // that was set up without threads.
    if (dns->dns_state != nullptr) {
        std::lock_guard<std::mutex> g(dns->adns_lock);
        adns_finish(dns->dns_state);
        dns->dns_state = nullptr;
    }
    std::lock_guard<std::mutex> g(dns->queued_requests.lock);
    dns->request_queue.clear();
    dns->request_queue_dups.clear();
    dns->ready.store(false);
}

int rdns_register_snmp(rdns_type *rdns)
{
    dns_type *dns = &rdns->dns;
    struct row {
        const char *name;
        std::atomic<unsigned long> *var;
        int arc;
    };
    // Each virtual queue has three rows in the order total, queue, found. The arc becomes the
    // second-last number of the object id, so rdnsRequestHostsFound ends in 4, 18, 0. The rows
    // hold pointers to the live counters, not copies.
    const row rows[] = {
        {"rdnsListLoadTotal", &dns->list_load_count.total, 10},
        {"rdnsListLoadQueue", &dns->list_load_count.requests, 11},
        {"rdnsListLoadFound", &dns->list_load_count.found, 12},
        {"rdnsExpiredEntriesTotal", &dns->expired_entries_count.total, 13},
        {"rdnsExpiredEntriesQueue", &dns->expired_entries_count.requests, 14},
        {"rdnsExpiredEntriesFound", &dns->expired_entries_count.found, 15},
        {"rdnsRequestHostsTotal", &dns->request_hosts_count.total, 16},
        {"rdnsRequestHostsQueue", &dns->request_hosts_count.requests, 17},
        {"rdnsRequestHostsFound", &dns->request_hosts_count.found, 18},
    };
    for (const row &r : rows)
        snmp_lib_add_counter32(r.name, r.var, 1, 3, 6, 1, 4, 1, 47113, 1, 1, 1, 4, r.arc, 0);
    return 0;
}
