// Group-client module "dbclientnamerdns": client names from the reverse name of the address.
// Owns the confirmed names kept per address and the threads that resolve them.
#include "dbclientnamerdns.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "dbclientname.h"
#include "groupclient_client.h"
#include "qxlog.h"
#include "qxtime.h"

namespace {

int dbclientnamerdns_system_name_of(const qx_ipaddr *ip, char *host, size_t size)
{
    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t length;
    if (ip->family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip->addr.ip;
        length = sizeof(*sin);
    } else {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, ip->addr.ip6, 16);
        length = sizeof(*sin6);
    }
    int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&storage), length, host, static_cast<socklen_t>(size),
                         nullptr, 0, NI_NAMEREQD);
    return rc == 0 ? 0 : 1;
}

int dbclientnamerdns_system_forward_has(const char *host, const qx_ipaddr *ip)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ip->family == AF_INET ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    int found = 0;
    for (struct addrinfo *ai = list; ai != nullptr && found == 0; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ip->family == AF_INET) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr);
            found = sin->sin_addr.s_addr == ip->addr.ip ? 1 : 0;
        } else if (ai->ai_family == AF_INET6 && ip->family != AF_INET) {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr);
            found = memcmp(&sin6->sin6_addr, ip->addr.ip6, 16) == 0 ? 1 : 0;
        }
    }
    freeaddrinfo(list);
    return found;
}

const dbclientnamerdns_resolver dbclientnamerdns_system_resolver = {dbclientnamerdns_system_name_of,
                                                                    dbclientnamerdns_system_forward_has};

// An address as a map key: its family, then its bytes.
struct dbclientnamerdns_key {
    int family = 0;
    unsigned char bytes[16] = {};
    bool operator<(const dbclientnamerdns_key &other) const
    {
        if (family != other.family)
            return family < other.family;
        return memcmp(bytes, other.bytes, sizeof bytes) < 0;
    }
};

dbclientnamerdns_key dbclientnamerdns_key_of(const qx_ipaddr *ip)
{
    dbclientnamerdns_key key;
    key.family = ip->family;
    if (ip->family == AF_INET)
        memcpy(key.bytes, &ip->addr.ip, sizeof ip->addr.ip);
    else
        memcpy(key.bytes, ip->addr.ip6, sizeof key.bytes);
    return key;
}

// One confirmation on a thread of its own: the request waits for it only so long, and the
// thread finishes it even when nobody waits any more, keeping a confirmed name for the next.
struct dbclientnamerdns_job {
    qx_ipaddr ip{};
    dbclientnamerdns_key key;
    dbclientnamerdns_resolver resolver{};
    unsigned resolver_generation = 0;
    // Under dbclientnamerdns_lock:
    bool done = false;
    bool confirmed = false;
    std::string host;
};

struct dbclientnamerdns_kept {
    std::string host;
    time_t until = 0;
};

// Resolutions may outlive a request and, with a hung resolver, the program's static
// destructors: the state is made once and never destroyed.
struct dbclientnamerdns_state {
    // Guards everything below; finished is signalled when any job ends.
    std::mutex lock;
    std::condition_variable finished;
    const dbclientnamerdns_resolver *resolver = &dbclientnamerdns_system_resolver;
    // A job of a replaced resolver keeps nothing.
    unsigned resolver_generation = 0;
    std::map<dbclientnamerdns_key, dbclientnamerdns_kept> answers;
    // At most one job per address: later requests for it wait for the same job.
    std::map<dbclientnamerdns_key, std::shared_ptr<dbclientnamerdns_job>> pending;
};

dbclientnamerdns_state &dbclientnamerdns_shared(void)
{
    static dbclientnamerdns_state *state = new dbclientnamerdns_state();
    return *state;
}

// Under the lock. A full store first drops what has expired, then the answer that ends first.
void dbclientnamerdns_keep(const dbclientnamerdns_key &key, const std::string &host, time_t now)
{
    dbclientnamerdns_state &st = dbclientnamerdns_shared();
    if (st.answers.size() >= DBCLIENTNAMERDNS_KEEP_MAX && st.answers.count(key) == 0) {
        std::erase_if(st.answers, [now](const auto &kept) { return kept.second.until <= now; });
        if (st.answers.size() >= DBCLIENTNAMERDNS_KEEP_MAX) {
            auto first = st.answers.begin();
            for (auto it = st.answers.begin(); it != st.answers.end(); ++it) {
                if (it->second.until < first->second.until)
                    first = it;
            }
            st.answers.erase(first);
        }
    }
    try {
        st.answers[key] = {host, now + DBCLIENTNAMERDNS_KEEP_SECONDS};
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
    }
}

void dbclientnamerdns_run(std::shared_ptr<dbclientnamerdns_job> job)
{
    dbclientnamerdns_state &st = dbclientnamerdns_shared();
    char host[DBCLIENTNAMERDNS_HOST_SIZE];
    host[0] = '\0';
    const bool confirmed = job->resolver.name_of(&job->ip, host, sizeof host) == 0 && host[0] != '\0' &&
                           job->resolver.forward_has(host, &job->ip) == 1;
    std::lock_guard<std::mutex> hold(st.lock);
    job->done = true;
    if (confirmed) {
        try {
            job->host = host;
            job->confirmed = true;
        } catch (const std::bad_alloc &) {
            qxlog_memory_error();
        }
    }
    auto pending = st.pending.find(job->key);
    if (pending != st.pending.end() && pending->second == job)
        st.pending.erase(pending);
    if (job->confirmed && job->resolver_generation == st.resolver_generation)
        dbclientnamerdns_keep(job->key, job->host, current_time.load());
    st.finished.notify_all();
}

// Under the lock: the job for ip, started when none runs; none when no job can be started.
std::shared_ptr<dbclientnamerdns_job> dbclientnamerdns_job_for(const qx_ipaddr *ip, const dbclientnamerdns_key &key)
{
    dbclientnamerdns_state &st = dbclientnamerdns_shared();
    auto pending = st.pending.find(key);
    if (pending != st.pending.end())
        return pending->second;
    if (st.pending.size() >= DBCLIENTNAMERDNS_PENDING_MAX)
        return nullptr;
    std::shared_ptr<dbclientnamerdns_job> job;
    try {
        job = std::make_shared<dbclientnamerdns_job>();
        job->ip = *ip;
        job->key = key;
        job->resolver = *st.resolver;
        job->resolver_generation = st.resolver_generation;
        st.pending.emplace(key, job);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
    try {
        std::thread(dbclientnamerdns_run, job).detach();
    } catch (const std::system_error &) {
        st.pending.erase(key);
        return nullptr;
    }
    return job;
}

int dbclientnamerdns_copy(const std::string &name, char *host, size_t size)
{
    if (name.size() >= size)
        return 1;
    memcpy(host, name.c_str(), name.size() + 1);
    return 0;
}

}  // namespace

void dbclientnamerdns_set_resolver(const dbclientnamerdns_resolver *resolver)
{
    dbclientnamerdns_state &st = dbclientnamerdns_shared();
    std::lock_guard<std::mutex> hold(st.lock);
    st.resolver = resolver != nullptr ? resolver : &dbclientnamerdns_system_resolver;
    st.resolver_generation++;
    st.answers.clear();
    st.pending.clear();
}

int dbclientnamerdns_confirmed_name(const qx_ipaddr *ip, char *host, size_t size)
{
    if (ip == nullptr || host == nullptr || size == 0)
        return 1;
    host[0] = '\0';
    const dbclientnamerdns_key key = dbclientnamerdns_key_of(ip);
    dbclientnamerdns_state &st = dbclientnamerdns_shared();
    std::unique_lock<std::mutex> hold(st.lock);
    auto kept = st.answers.find(key);
    if (kept != st.answers.end()) {
        if (current_time.load() < kept->second.until)
            return dbclientnamerdns_copy(kept->second.host, host, size);
        st.answers.erase(kept);
    }
    std::shared_ptr<dbclientnamerdns_job> job = dbclientnamerdns_job_for(ip, key);
    if (job == nullptr)
        return 1;
    // A slow resolver holds this request only so long; its answer is kept for the next one.
    if (!st.finished.wait_for(hold, std::chrono::milliseconds(DBCLIENTNAMERDNS_CONFIRM_MSEC),
                              [&job] { return job->done; }))
        return 1;
    return job->confirmed ? dbclientnamerdns_copy(job->host, host, size) : 1;
}

groupclient_module *dbclientnamerdns_module_init(void)
{
    return dbclientname_wrapper_init(DBCLIENTNAMERDNS_MODULE_NAME, dbclientnamerdns_lookup);
}

int dbclientnamerdns_lookup(groupclient_module *module, policy_request *request, QuorvexPolicy *policy)
{
    auto *inner = static_cast<groupclient_module *>(groupclient_module_privatedata_get(module));
    if (!inner)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    char host[DBCLIENTNAMERDNS_HOST_SIZE];
    if (dbclientnamerdns_confirmed_name(&request->request_ipaddr, host, sizeof(host)) != 0)
        return GROUPCLIENT_RETURN(request, GROUPCLIENT_CONTINUE);
    char *saved = request->request_username;
    request->request_username = host;
    int rc = dbclientname_lookup(inner, request, policy);
    request->request_username = saved;
    return rc;
}
