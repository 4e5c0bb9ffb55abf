// Policy processor module: the process-wide map of named instances, created at start-up after the
// capture auto-configuration has been expanded. Each instance owns its worker threads (one ring
// each), their response buffers and deny transmit handles, and its two deny transmitters.
#include "policyprocessor.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <thread>

#include "config.h"
#include "packet_thread.h"
#include "nptransmit.h"
#include "policy.h"
#include "policy_cookie.h"
#include "protocol_info.h"
#include "protocol_parse.h"
#include "qxlog.h"
#include "ringbuffer.h"

// Auto-configuration expansions of the capture modules.
int capturemodule_cmautoconfig_explode(configuration *config);
int capturemodule_qxqueue_explode(configuration *config);

namespace {

// Start-up only; read by the threads started afterwards.
size_t policyprocessor_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;

// Written at start-up and shutdown by the loading thread; looked up by the packet path after.
std::map<std::string, policyprocessor *> *policyprocessor_list = nullptr;

std::string formatf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatf(const char *format, ...)
{
    std::string out(1024, '\0');
    for (;;) {
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(out.data(), out.size(), format, ap);
        va_end(ap);
        if (n < 0)
            return std::string();
        if (static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        out.resize(out.size() * 2);
    }
}

std::string server_prefix(const char *name)
{
    return formatf("policyprocessor[%s]->nptransmit_deny_server_", name);
}

std::string client_prefix(const char *name)
{
    return formatf("policyprocessor[%s]->nptransmit_deny_client_", name);
}

void thread_data_terminate(policyprocessor_thread_data *td)
{
    if (td == nullptr)
        return;
    ringbuffer_free(td->ring);
    nptransmit_thread_data_destroy(td->nptransmit_deny_client);
    nptransmit_thread_data_destroy(td->nptransmit_deny_server);
    free(td->responsebuffer);
    delete td;
}

policyprocessor_thread_data *thread_data_create(policyprocessor *pp, int threadno)
{
    auto *td = new (std::nothrow) policyprocessor_thread_data;
    if (td == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    td->threadno = threadno;
    td->pp = pp;
    td->responsebuffer_size = pp->responsebuffer_size > 0 ? pp->responsebuffer_size : 1;
    td->responsebuffer = static_cast<char *>(calloc(1, static_cast<size_t>(td->responsebuffer_size)));
    if (td->responsebuffer == nullptr) {
        qxlog_memory_error();
        delete td;
        return nullptr;
    }
    if (pp->nptransmit_deny_server &&
        nptransmit_thread_data_create(pp->nptransmit_deny_server, &td->nptransmit_deny_server) != 0) {
        qxlog_send(QXLOG_ERROR,
                   "WARNING: Policy processor %s has no nptransmit_deny_server.  You can not deny! Are you running "
                   "as root?\n",
                   pp->name);
        thread_data_terminate(td);
        return nullptr;
    }
    if (pp->nptransmit_deny_client &&
        nptransmit_thread_data_create(pp->nptransmit_deny_client, &td->nptransmit_deny_client) != 0) {
        qxlog_send(QXLOG_ERROR,
                   "WARNING: Policy processor %s has no nptransmit_deny_client.  You can not deny! Are you running "
                   "as root?\n",
                   pp->name);
        thread_data_terminate(td);
        return nullptr;
    }
    // ringbuffer_create refuses a bucket count that is not a power of two.
    if (pp->policyprocessor_ringbuffer_buckets > 0 && pp->policyprocessor_ringbuffer_size >= 0)
        td->ring = ringbuffer_create(static_cast<uint64_t>(pp->policyprocessor_ringbuffer_buckets),
                                     sizeof(policyprocessor_request) +
                                         static_cast<size_t>(pp->policyprocessor_ringbuffer_size),
                                     1);
    if (td->ring == nullptr) {
        thread_data_terminate(td);
        return nullptr;
    }
    return td;
}

void *policyprocessor_thread(void *arg)
{
    auto *td = static_cast<policyprocessor_thread_data *>(arg);
    policyprocessor *pp = td->pp;
    qxlog_send(QXLOG_DEBUG, "policyprocessor %s thread %d started\n", pp->name, td->threadno);
    // Before the configured placement, which may choose a real-time policy instead.
    qxcpuinfo_short_slice();
    if (qxcpuinfo_set(pthread_self(), &pp->cpuinfo) != 0)
        qxlog_send(QXLOG_ERROR, "Could not set cpu info for network processor %s thread %d\n", pp->name,
                   td->threadno);
    packet_thread_running(&pp->policyprocessor_threads_lock, &td->startlock);
    packet_thread_drain<policyprocessor_request>(
        pp->policyprocessor_running, td->ring,
        [td](policyprocessor_request *req) { policyprocessor_process_request(td, req); });
    rwl_readunlock(&pp->policyprocessor_threads_lock);
    return nullptr;
}

int start_thread(policyprocessor_thread_data *td)
{
    return packet_thread_start(&td->startlock, &td->threadHandle, policyprocessor_thread_stacksize,
                               policyprocessor_thread, td);
}

int policyprocessor_initialize(policyprocessor *pp)
{
    pp->policyprocessor_running.store(1, std::memory_order_release);
    pp->policyprocessor_thread_data =
        new (std::nothrow) policyprocessor_thread_data *[static_cast<size_t>(pp->policyprocessor_threads)]();
    if (pp->policyprocessor_thread_data == nullptr) {
        qxlog_memory_error();
        policyprocessor_terminate(pp);
        return 1;
    }
    if (pp->policyprocessor_inline) {
        pp->threadData = thread_data_create(pp, 1);
        if (pp->threadData == nullptr) {
            qxlog_send(QXLOG_ERROR, "policyprocessor %s could not create thread data for inline processing\n",
                       pp->name);
            policyprocessor_terminate(pp);
            return 1;
        }
        qxlog_send(QXLOG_MESSAGE, "Policy Request Processor Started (processing packets inline)\n");
        return 0;
    }
    int started = 0;
    for (int t = 1; t <= pp->policyprocessor_threads; t++) {
        policyprocessor_thread_data *td = thread_data_create(pp, t);
        if (td == nullptr) {
            qxlog_send(QXLOG_ERROR, "policyprocessor %s could not create thread data for thread %d\n", pp->name, t);
            policyprocessor_terminate(pp);
            return 1;
        }
        pp->policyprocessor_thread_data[t - 1] = td;
        if (start_thread(td) != 0) {
            qxlog_send(QXLOG_ERROR, "policyprocessor could not create thread %d\n", t);
            // A record without a running thread must not be waited for.
            pp->policyprocessor_thread_data[t - 1] = nullptr;
            thread_data_terminate(td);
            policyprocessor_terminate(pp);
            return 1;
        }
        started++;
    }
    qxlog_send(QXLOG_MESSAGE, "Policy Request Processor Started %d threads\n", started);
    return 0;
}

void read_settings(policyprocessor *pp, const char *module, configuration *config, const char *prefix_pp)
{
    long long v;
    config_module_parse_int(config, module, formatf("%sthreads", prefix_pp).c_str(), &pp->policyprocessor_threads);
    config_module_parse_boolean(config, module, formatf("%sinline", prefix_pp).c_str(), &pp->policyprocessor_inline);
    if (config_module_parse_size(config, module, formatf("%sringbuffer_buckets", prefix_pp).c_str(), &v) == 0)
        pp->policyprocessor_ringbuffer_buckets = v;
    if (config_module_parse_size(config, module, formatf("%sringbuffer_size", prefix_pp).c_str(), &v) == 0)
        pp->policyprocessor_ringbuffer_size = v;
    config_module_parse_boolean(config, module, formatf("%sringbuffer_signal", prefix_pp).c_str(),
                                &pp->policyprocessor_ringbuffer_signal);
    if (config_module_parse_size(config, module, "responsebuffer_size", &v) == 0)
        pp->responsebuffer_size = v;
    // One worker at least: a count below 1 would leave nobody to decide.
    if (pp->policyprocessor_threads < 1)
        pp->policyprocessor_threads = 1;
}

// Copies at most `room` - 1 bytes of the text up to its first zero byte and terminates it.
char *put_text(unsigned char *at, const char *text, int64_t room)
{
    size_t n = strnlen(text, static_cast<size_t>(room - 1));
    memcpy(at, text, n);
    at[n] = '\0';
    return reinterpret_cast<char *>(at);
}

int64_t size_of(const char *text, long long size) { return text != nullptr && size > 0 ? size : 0; }

}  // namespace

// ---- Module operations ----

int32_t policyprocessor_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    capturemodule_cmautoconfig_explode(config);
    capturemodule_qxqueue_explode(config);
    config_parse_thread_stacksize(config, "policyprocessor", &policyprocessor_thread_stacksize);
    policyprocessor_list = new (std::nothrow) std::map<std::string, policyprocessor *>;
    if (policyprocessor_list == nullptr) {
        qxlog_send(QXLOG_ERROR, "Could not create policy processor lookup structure\n");
        return 1;
    }
    for (int i = 0;; i++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "policyprocessor", &count, i);
        if (tokens == nullptr)
            break;
        if (count < 2)
            continue;
        policyprocessor *pp = policyprocessor_create(tokens[1], config);
        if (pp == nullptr) {
            qxlog_send(QXLOG_ERROR, "Could not create new policy processor name %s\n", tokens[1]);
            return 1;
        }
        try {
            policyprocessor *&slot = (*policyprocessor_list)[tokens[1]];
            policyprocessor_terminate(slot);
            slot = pp;
        } catch (...) {
            qxlog_send(QXLOG_ERROR, "Failed to add policy processing %s to the processing list\n", tokens[1]);
            policyprocessor_terminate(pp);
            return 1;
        }
    }
    return 0;
}

char *policyprocessor_config_dump(configuration *, QuorvexPolicy *)
{
    std::string out;
    if (policyprocessor_list != nullptr) {
        for (const auto &[key, pp] : *policyprocessor_list) {
            const char *n = pp->name;
            std::string block = formatf(
                "policyprocessor %s\npolicyprocessor[%s]->threads %d\npolicyprocessor[%s]->inline %d\n"
                "policyprocessor[%s]->ringbuffer_buckets %lld\npolicyprocessor[%s]->ringbuffer_size %lld\n"
                "policyprocessor[%s]->ringbuffer_signal %d\npolicyprocessor[%s]->responsebuffer_size %lld\n",
                n, n, pp->policyprocessor_threads, n, pp->policyprocessor_inline, n,
                static_cast<long long>(pp->policyprocessor_ringbuffer_buckets), n,
                static_cast<long long>(pp->policyprocessor_ringbuffer_size), n, pp->policyprocessor_ringbuffer_signal,
                n, static_cast<long long>(pp->responsebuffer_size));
            std::string prefix = formatf("policyprocessor[%s]->", n);
            if (char *cpu = config_dump_cpuinfo(prefix.c_str(), &pp->cpuinfo)) {
                block += cpu;
                free(cpu);
            }
            if (pp->request_context_ipaddr) {
                if (char *t = config_dump_ipaddr((prefix + "request_context_ipaddr").c_str(),
                                                 pp->request_context_ipaddr)) {
                    block += t;
                    free(t);
                }
            }
            for (int v = 0; v < POLICYPROCESSOR_VLAN_MAX; v++) {
                if (pp->request_context_ipaddr_vlan[v] == nullptr)
                    continue;
                std::string key_v = formatf("%srequest_context_ipaddr_vlan[%i]", prefix.c_str(), v);
                if (char *t = config_dump_ipaddr(key_v.c_str(), pp->request_context_ipaddr_vlan[v])) {
                    block += t;
                    free(t);
                }
            }
            out += block;
            if (char *t = nptransmit_dump(server_prefix(n).c_str(), pp->nptransmit_deny_server)) {
                out += t;
                free(t);
            }
            if (char *t = nptransmit_dump(client_prefix(n).c_str(), pp->nptransmit_deny_client)) {
                out += t;
                free(t);
            }
        }
    }
    out += formatf("policyprocessor_thread_stacksize %u\n", static_cast<unsigned>(policyprocessor_thread_stacksize));
    return strdup(out.c_str());
}

void policyprocessor_config_terminate(int32_t onshutdown, QuorvexPolicy *)
{
    if (!onshutdown || policyprocessor_list == nullptr)
        return;
    for (auto &[key, pp] : *policyprocessor_list)
        policyprocessor_terminate(pp);
    delete policyprocessor_list;
    policyprocessor_list = nullptr;
}

// ---- Calls of the packet path ----

policyprocessor *policyprocessor_find(const char *name)
{
    if (name == nullptr || policyprocessor_list == nullptr)
        return nullptr;
    auto it = policyprocessor_list->find(name);
    return it == policyprocessor_list->end() ? nullptr : it->second;
}

const char *policyprocessor_name(const policyprocessor *pp) { return pp ? pp->name : nullptr; }

int policyprocessor_attach(policyprocessor *pp)
{
    std::lock_guard<std::mutex> guard(pp->attach_lock);
    if (pp->attach_count.fetch_add(1) + 1 == 2) {
        qxlog_send(QXLOG_MESSAGE, "policyprocessor %s has %d threads attached.  performance issue may be noticed\n",
                   pp->name, 2);
        // The first caller may be in an unlocked hand-over that began before it had company.
        while (pp->unlocked_calls.load() != 0)
            std::this_thread::yield();
    }
    return 0;
}

int policyprocessor_detach(policyprocessor *pp)
{
    std::lock_guard<std::mutex> guard(pp->attach_lock);
    pp->attach_count.fetch_sub(1);
    return 0;
}

int policyprocessor_slot_pack(policyprocessor_request *slot, int64_t size, const unsigned char *frame, int len,
                              pattern_protocol_info *info, packet_callback cb, void *cb_ctx)
{
    if (len < 0 || size < 0)
        return -1;
    const size_t name_len = strnlen(info->protocolName, sizeof(info->protocolName) - 1);
    // 64-bit sums: no text size can wrap them.
    const int64_t fixed = size_of(info->aocookie, info->aocookie_size) + static_cast<int64_t>(name_len) + len + 3;
    int64_t url_size = size_of(info->urlbuf, info->urlbuffer_size);
    int64_t need = url_size + fixed + size_of(info->refbuf, info->refbuffer_size) +
                   size_of(info->agentbuf, info->agentbuffer_size);
    if (need > size) {
        info->refbuf = nullptr;
        info->refbuffer_size = 0;
        info->agentbuf = nullptr;
        info->agentbuffer_size = 0;
        need = url_size + fixed;
    }
    if (need > size) {
        if (info->urlbuf == nullptr || need - size > url_size + 1)
            return -1;
        int64_t keep = size - fixed;
        if (keep < 0)
            return -1;
        info->urlbuf[keep] = '\0';
        info->urlbuffer_size = keep + 1;
        url_size = keep + 1;
    }

    memset(slot, 0, sizeof(*slot));
    if (len > 0)
        memcpy(slot->buffer, frame, static_cast<size_t>(len));
    slot->cb = cb;
    slot->cb_ctx = cb_ctx;
    slot->method = info->method;
    slot->packet = slot->buffer;
    slot->packet_len = len;
    slot->type = info->type;
    slot->deny_again = info->deny_again;
    slot->input_bytes = info->input_bytes;
    slot->output_bytes = info->output_bytes;
    // Each text gets its own room and its own terminator, so none runs into the next.
    unsigned char *at = slot->buffer + len;
    if (info->aocookie) {
        int64_t room = size_of(info->aocookie, info->aocookie_size) + 1;
        slot->ao_cookie = put_text(at, info->aocookie, room);
        slot->ao_cookie_len = static_cast<int>(strlen(slot->ao_cookie));
        at += room;
    }
    if (info->urlbuf) {
        int64_t room = url_size > 0 ? url_size : 1;
        slot->url = put_text(at, info->urlbuf, room);
        slot->url_len = static_cast<int>(url_size);
        at += room;
        slot->protocolName = put_text(at, info->protocolName, static_cast<int64_t>(name_len) + 1);
        at += name_len + 1;
    }
    if (int64_t room = size_of(info->refbuf, info->refbuffer_size)) {
        slot->referer = put_text(at, info->refbuf, room);
        slot->referer_len = static_cast<int>(room);
        at += room;
    }
    if (int64_t room = size_of(info->agentbuf, info->agentbuffer_size)) {
        slot->agent = put_text(at, info->agentbuf, room);
        slot->agent_len = static_cast<int>(room);
    }
    return 0;
}

int policyprocessor_process(policyprocessor *pp, const unsigned char *frame, int len, pattern_protocol_info *info,
                            packet_callback cb, void *cb_ctx)
{
    // Announce the unlocked call before looking at the count, so an attach either sees it and
    // waits, or has already raised the count and this call takes the lock.
    std::unique_lock<std::mutex> guard(pp->attach_lock, std::defer_lock);
    pp->unlocked_calls.fetch_add(1);
    struct Unlocked {
        std::atomic<int> *calls;
        ~Unlocked()
        {
            if (calls)
                calls->fetch_sub(1);
        }
    } unlocked{&pp->unlocked_calls};
    if (pp->attach_count.load() > 1) {
        pp->unlocked_calls.fetch_sub(1);
        unlocked.calls = nullptr;
        guard.lock();
    }
    if (pp->policyprocessor_inline) {
        policyprocessor_request req{};
        req.cb = cb;
        req.cb_ctx = cb_ctx;
        req.method = info->method;
        req.url = info->urlbuf;
        req.url_len = static_cast<int>(info->urlbuffer_size);
        req.protocolName = info->protocolName;
        req.packet = frame;
        req.packet_len = len;
        req.ao_cookie = info->aocookie;
        req.ao_cookie_len = info->aocookie ? static_cast<int>(info->aocookie_size) : 0;
        req.referer = info->refbuf;
        req.referer_len = static_cast<int>(info->refbuffer_size);
        req.agent = info->agentbuf;
        req.agent_len = static_cast<int>(info->agentbuffer_size);
        req.type = info->type;
        req.deny_again = info->deny_again;
        req.input_bytes = info->input_bytes;
        req.output_bytes = info->output_bytes;
        policyprocessor_process_request(pp->threadData, &req);
        return 0;
    }
    if (++pp->thread >= pp->policyprocessor_threads)
        pp->thread = 0;
    policyprocessor_thread_data *td = pp->policyprocessor_thread_data[pp->thread];
    auto *slot = static_cast<policyprocessor_request *>(ringbuffer_write_address(td->ring));
    if (policyprocessor_slot_pack(slot, pp->policyprocessor_ringbuffer_size, frame, len, info, cb, cb_ctx) != 0)
        return -1;
    // A request with nothing behind it for a worker asleep with nothing in hand: decided here from
    // the unpublished slot, with that worker's buffers and transmitters, instead of waking it.
    if (packet_thread_alone && ringbuffer_consumer_idle(td->ring)) {
        policyprocessor_process_request(td, slot);
        return 0;
    }
    return ringbuffer_write_advance(td->ring) == 0 ? 0 : 1;
}

qx_ipaddr policyprocessor_request_context_lookup(const policyprocessor *pp, const unsigned char *frame, int len)
{
    if (len >= 16 && frame[12] == 0x81 && frame[13] == 0x00) {
        int id = qx_read16(frame + 14) & 0x0fff;
        if (id < POLICYPROCESSOR_VLAN_MAX && pp->request_context_ipaddr_vlan[id] != nullptr)
            return *pp->request_context_ipaddr_vlan[id];
    }
    if (pp->request_context_ipaddr != nullptr)
        return *pp->request_context_ipaddr;
    return policy_request_context_ipaddr_lookup();
}

int policyprocessor_request_build(const policyprocessor *pp, policyprocessor_thread_data *td,
                                  const policyprocessor_request *req, const network_headers *hdrs,
                                  policyprocessor_request_args *args)
{
    *args = policyprocessor_request_args{};
    if (hdrs->ipheader != nullptr) {
        const auto *ip = reinterpret_cast<const unsigned char *>(hdrs->ipheader);
        args->client.family = AF_INET;
        memcpy(&args->client.addr.ip, ip + 12, 4);
        args->destination.family = AF_INET;
        memcpy(&args->destination.addr.ip, ip + 16, 4);
        if (hdrs->tcphdr != nullptr)
            snprintf(args->port, sizeof(args->port), "%u",
                     qx_read16(reinterpret_cast<const unsigned char *>(hdrs->tcphdr) + 2));
    } else if (hdrs->ipv6hdr != nullptr) {
        const auto *ip6 = reinterpret_cast<const unsigned char *>(hdrs->ipv6hdr);
        args->client.family = AF_INET6;
        memcpy(args->client.addr.ip6, ip6 + 8, 16);
        args->destination.family = AF_INET6;
        memcpy(args->destination.addr.ip6, ip6 + 24, 16);
    } else {
        return 1;
    }
    if (td != nullptr && td->responsebuffer != nullptr)
        td->responsebuffer[0] = '\0';
    // The cookie names a user only through the portal's own decoder (on, and an acceptable name).
    if (req->ao_cookie != nullptr)
        args->username = policy_decode_cookie_username(req->ao_cookie, req->ao_cookie_len);
    args->context = policyprocessor_request_context_lookup(pp, req->packet, req->packet_len);
    args->protocolName = req->protocolName;
    if (req->type == 0) {
        args->type = 0;
        args->url = req->url;
        args->referer = req->referer;
        args->agent = req->agent;
        args->method = req->method;
        args->data_size = req->packet_len;
        args->response = req->method != HTTP_NONE ? DENYPAGE_RESPONSE_CONTENT : DENYPAGE_RESPONSE_NONE;
        if (td != nullptr) {
            args->response_buffer = td->responsebuffer;
            args->response_buffer_size = static_cast<int>(td->responsebuffer_size);
        }
        return 0;
    }
    args->type = 1;
    char dest[QXNET_IPV6_TEXT_SIZE] = "";
    qxnet_ntop(&args->destination, dest, sizeof(dest));
    if (req->url != nullptr) {
        args->url = req->url;
    } else {
        snprintf(args->url_text, sizeof(args->url_text), "http://%s/", dest);
        args->url = args->url_text;
    }
    snprintf(args->data, sizeof(args->data), "IB:%llu;OB:%llu", static_cast<unsigned long long>(req->input_bytes),
             static_cast<unsigned long long>(req->output_bytes));
    args->method = HTTP_NONE;
    args->data_size = -1;
    args->response = DENYPAGE_RESPONSE_NONE;
    return 0;
}

void policyprocessor_request_apply(policyprocessor_request_args *args, policy_request *request)
{
    policy_request_init_event(request, args->protocol, args->type, args->type ? args->data : nullptr, args->url,
                              args->referer, args->agent, args->method, args->data_size, 0, &args->client,
                              &args->context, args->username, static_cast<dpresponse>(args->response),
                              args->response_buffer, args->response_buffer_size);
    if (args->type == 0) {
        policy_request_authredirect_enabled(request, 1);
        if (args->username != nullptr) {
            policy_request_authredirect_username_source(request);
            policy_request_set_username_free(request);
        }
    } else if (args->username != nullptr) {
        policy_request_set_username_free(request);
    }
    args->username = nullptr;
    request->packet_path = 1;
    policy_request_init_connection_tcp_info(request, &args->destination, nullptr, args->port, args->protocolName);
}

void policyprocessor_process_request(policyprocessor_thread_data *td, policyprocessor_request *req)
{
    network_headers hdrs{};
    protocol_parse_network_headers(req->packet, req->packet_len > 0 ? static_cast<uint32_t>(req->packet_len) : 0,
                                   &hdrs, 0);
    if (hdrs.ethhdr == nullptr) {
        if (req->cb)
            req->cb(req->cb_ctx, 1, req->packet, req->packet_len);
        return;
    }
    if (req->deny_again) {
        // Decided before: no request again, only the resets (to the client from this frame's
        // acknowledgement, which is where the client is now).
        if (req->cb)
            req->cb(req->cb_ctx, 2, req->packet, req->packet_len);
        policyprocessor *pp = td->pp;
        nptransmit_send_client_deny(td->nptransmit_deny_client, pp->nptransmit_deny_client, nullptr, &hdrs);
        nptransmit_send_server_deny(td->nptransmit_deny_server, pp->nptransmit_deny_server, &hdrs);
        return;
    }
    policyprocessor_request_args args;
    if (policyprocessor_request_build(td->pp, td, req, &hdrs, &args) != 0) {
        if (req->cb)
            req->cb(req->cb_ctx, 1, req->packet, req->packet_len);
        qxlog_send(QXLOG_ERROR, "POLICYPROCESSOR ERROR: the packet had no ipheader, critical problem.\n");
        return;
    }
    policy_request request;
    policyprocessor_request_apply(&args, &request);
    int verdict = policy_request_process(&request) == POLICY_REQUEST_ALLOW ? 1 : 2;
    if (req->cb)
        req->cb(req->cb_ctx, verdict, req->packet, req->packet_len);
    if (verdict == 2) {
        policyprocessor *pp = td->pp;
        nptransmit_send_client_deny(td->nptransmit_deny_client, pp->nptransmit_deny_client, td->responsebuffer,
                                    &hdrs);
        nptransmit_send_server_deny(td->nptransmit_deny_server, pp->nptransmit_deny_server, &hdrs);
    }
    policy_request_free(&request);
}

// ---- Instances ----

namespace {

// An instance with its lock and CPU list set up and nothing else; logs a memory error on failure.
policyprocessor *policyprocessor_new()
{
    auto *pp = new (std::nothrow) policyprocessor;
    if (pp == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    rwl_init(&pp->policyprocessor_threads_lock);
    qxcpuinfo_init(&pp->cpuinfo);
    return pp;
}

}  // namespace

policyprocessor *policyprocessor_create(const char *name, configuration *config)
{
    policyprocessor *pp = policyprocessor_new();
    if (pp == nullptr)
        return nullptr;
    pp->name = strdup(name);
    if (pp->name == nullptr) {
        qxlog_memory_error();
        policyprocessor_terminate(pp);
        return nullptr;
    }
    const std::string module = formatf("policyprocessor[%s]", name);
    read_settings(pp, module.c_str(), config, "");
    qx_ipaddr addr{};
    if (config_module_parse_ipaddr(config, module.c_str(), "request_context_ipaddr", &addr) == 0)
        pp->request_context_ipaddr = new (std::nothrow) qx_ipaddr(addr);
    for (int v = 0; v < POLICYPROCESSOR_VLAN_MAX; v++) {
        std::string key = formatf("policyprocessor[%s]->request_context_ipaddr_vlan[%d]", name, v);
        if (config_parse_string_index(config, key.c_str(), 0) != nullptr &&
            config_parse_ipaddr(config, key.c_str(), &addr) == 0)
            pp->request_context_ipaddr_vlan[v] = new (std::nothrow) qx_ipaddr(addr);
    }
    pp->nptransmit_deny_server = nptransmit_create(server_prefix(name).c_str(), config);
    if (pp->nptransmit_deny_server == nullptr)
        qxlog_send(QXLOG_ERROR, "WARNING: Policy processor %s has no nptransmit_deny_server.  You can not deny!\n",
                   name);
    pp->nptransmit_deny_client = nptransmit_create(client_prefix(name).c_str(), config);
    if (pp->nptransmit_deny_client == nullptr)
        qxlog_send(QXLOG_ERROR, "WARNING: Policy processor %s has no nptransmit_deny_client.  You can not deny!\n",
                   name);
    config_parse_cpuinfo(config, (module + "->").c_str(), &pp->cpuinfo);
    if (policyprocessor_initialize(pp) != 0)
        return nullptr;
    return pp;
}

void policyprocessor_terminate(policyprocessor *pp)
{
    if (pp == nullptr)
        return;
    free(pp->name);
    delete pp->request_context_ipaddr;
    for (auto *a : pp->request_context_ipaddr_vlan)
        delete a;
    if (pp->policyprocessor_thread_data != nullptr) {
        pp->policyprocessor_running.store(0, std::memory_order_release);
        for (int t = 0; t < pp->policyprocessor_threads; t++)
            if (pp->policyprocessor_thread_data[t] != nullptr)
                ringbuffer_broadcast(pp->policyprocessor_thread_data[t]->ring);
        rwl_writelock(&pp->policyprocessor_threads_lock);
        rwl_writeunlock(&pp->policyprocessor_threads_lock);
        for (int t = 0; t < pp->policyprocessor_threads; t++)
            thread_data_terminate(pp->policyprocessor_thread_data[t]);
        delete[] pp->policyprocessor_thread_data;
    }
    thread_data_terminate(pp->threadData);
    nptransmit_destroy(pp->nptransmit_deny_server);
    nptransmit_destroy(pp->nptransmit_deny_client);
    rwl_destroy(&pp->policyprocessor_threads_lock);
    delete pp;
}

// ---- Auto-configuration ----

policyprocessor *policyprocessor_config_cmauto_read(const char *prefix, configuration *config)
{
    policyprocessor *pp = policyprocessor_new();
    if (pp == nullptr)
        return nullptr;
    pp->policyprocessor_threads = 4;
    read_settings(pp, prefix, config, "pp_");
    pp->nptransmit_deny_server = nptransmit_create(formatf("%s->nptransmit_deny_server_", prefix).c_str(), config);
    pp->nptransmit_deny_client = nptransmit_create(formatf("%s->nptransmit_deny_client_", prefix).c_str(), config);
    config_parse_cpuinfo(config, formatf("%s->pp_", prefix).c_str(), &pp->cpuinfo);
    return pp;
}

int policyprocessor_cmauto_explode(const policyprocessor *templ, const char *interface, int index, int worker,
                                   configuration *config)
{
    if (templ == nullptr || config == nullptr)
        return 1;
    const std::string name = formatf("cmauto_%s_%d_pp@%d", interface, index, worker);
    const char *n = name.c_str();
    int rc = 0;
    rc |= config_configuration_add_line(config, "policyprocessor %s", n);
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->threads %d", n, templ->policyprocessor_threads);
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->inline %d", n, templ->policyprocessor_inline);
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->ringbuffer_buckets %lld", n,
                                        static_cast<long long>(templ->policyprocessor_ringbuffer_buckets));
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->ringbuffer_size %lld", n,
                                        static_cast<long long>(templ->policyprocessor_ringbuffer_size));
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->ringbuffer_signal %d", n,
                                        templ->policyprocessor_ringbuffer_signal);
    rc |= config_configuration_add_line(config, "policyprocessor[%s]->responsebuffer_size %lld", n,
                                        static_cast<long long>(templ->responsebuffer_size));
    if (char *cpu = config_dump_cpuinfo(formatf("policyprocessor[%s]->", n).c_str(), &templ->cpuinfo)) {
        rc |= config_configuration_add_lines(config, cpu);
        free(cpu);
    }
    rc |= nptransmit_cmauto_explode(config, server_prefix(n).c_str(), templ->nptransmit_deny_server);
    rc |= nptransmit_cmauto_explode(config, client_prefix(n).c_str(), templ->nptransmit_deny_client);
    return rc ? 1 : 0;
}
