// Embedded SNMP agent: net-snmp as a master agent in a thread of its own, read-only scalars over
// variables owned by other modules, and the rate and average jobs run by one cron task.
// The agent library is not thread-safe, so every call into it (request processing, registration,
// shutdown) happens under snmp_lib_agent_lock; only the wait for requests runs unlocked.
#include "snmp_lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "config.h"
#include "qxlog.h"
#include "qxtime.h"
#include "rwlock.h"

// Initialisers of the agent library's MIB modules (their headers are not installed).
extern "C" {
void init_system_mib(void);
void init_vacm_vars(void);
void init_usmUser(void);
}

// Longest wait for a request before the agent thread looks at its exit flag again, so that a
// stop datagram that cannot reach the agent's address never leaves shutdown hanging.
#define SNMP_LIB_WAIT_SECONDS 1

// ---- Module state ----

static char *snmp_lib_agent = nullptr;
static size_t snmp_lib_thread_stacksize = SNMP_LIB_DEFAULT_STACKSIZE;
static std::atomic<int32_t> snmp_lib_exit{0};
static rwlock_t snmp_lib_thread_rwl = RWL_INITIALIZER;
static std::atomic<int32_t> debug_enabled{1};

static std::mutex snmp_lib_agent_lock;
static bool snmp_lib_agent_initialized = false;  // under snmp_lib_agent_lock
static std::atomic<int> snmp_lib_thread_active{0};

// The rate table: capacity is rate_args_table.size(); the entry after the last job has
// interval 0 and the last slot always stays free as the end mark.
static std::mutex rate_args_lock;
static std::vector<rate_calc_args> rate_args_table;
static std::mutex rate_task_lock;  // guards rate_cron_task; never taken inside a cron pass
static CronTaskPtr rate_cron_task = nullptr;

// ---- Module operations ----

int32_t snmp_lib_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *policy, void *db) {
    (void)policy;
    (void)db;
    if (!onstartup) {
        return 0;
    }
    size_t stacksize = SNMP_LIB_DEFAULT_STACKSIZE;
    config_parse_thread_stacksize(config, "snmp", &stacksize);
    snmp_lib_thread_stacksize = stacksize;

    char *agent = nullptr;
    if (config_parse_string(config, "snmp_agent", &agent) != 0) {
        char *program = nullptr;
        if (config_parse_string(config, "program_name", &program) != 0) {
            qxlog_send(QXLOG_ERROR, "SNMP: Could not parse snmp_agent or program_name from configuration\n");
            return 1;
        }
        if (asprintf(&agent, "%s-snmp", program) < 0) {
            agent = nullptr;
        }
        free(program);
        if (agent == nullptr) {
            qxlog_send(QXLOG_ERROR, "SNMP: Could not allocate snmp_agent\n");
            return 1;
        }
    }
    free(snmp_lib_agent);
    snmp_lib_agent = agent;
    return snmp_lib_init(snmp_lib_agent);
}

char *snmp_lib_config_dump(configuration *config, QuorvexPolicy *policy) {
    (void)config;
    (void)policy;
    char *text = nullptr;
    if (asprintf(&text,
                 "snmp_thread_stacksize %zu\n"
                 "# snmp_agent can be generated from program_name in format program_name-snmp\n"
                 "snmp_agent %s\n",
                 snmp_lib_thread_stacksize, snmp_lib_agent != nullptr ? snmp_lib_agent : "") < 0) {
        qxlog_memory_error();
        return nullptr;
    }
    return text;
}

void snmp_lib_config_terminate(int32_t onshutdown, QuorvexPolicy *policy) {
    (void)policy;
    if (onshutdown) {
        snmp_lib_terminate();
    }
}

int snmp_lib_set_debug(int value) {
    debug_enabled = value;
    return value;
}

int snmp_lib_get_debug(void) { return debug_enabled; }

// ---- Agent ----

static int snmp_lib_log_callback(int majorID, int minorID, void *serverarg, void *clientarg) {
    (void)majorID;
    (void)minorID;
    (void)clientarg;
    const struct snmp_log_message *message = static_cast<const struct snmp_log_message *>(serverarg);
    if (message == nullptr || message->msg == nullptr) {
        return 0;
    }
    if (message->priority == LOG_EMERG) {
        qxlog_send(QXLOG_ERROR, "SNMP: %s", message->msg);
    } else if (debug_enabled) {
        qxlog_send(QXLOG_DEBUG, "SNMP: %s", message->msg);
    }
    return 0;
}

static void *snmp_lib_main(void *arg) {
    rwlock_t *handshake = static_cast<rwlock_t *>(arg);
    rwl_readlock(&snmp_lib_thread_rwl);
    snmp_lib_thread_active = 1;
    rwl_readunlock(handshake);
    qxlog_send(QXLOG_MESSAGE, "SNMP: Main Thread Active\n");

    while (!snmp_lib_exit) {
        int numfds = 0;
        fd_set readfds;
        FD_ZERO(&readfds);
        struct timeval timeout = {0, 0};
        int block = 1;
        {
            std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
            snmp_select_info(&numfds, &readfds, &timeout, &block);
        }
        if (block || timeout.tv_sec >= SNMP_LIB_WAIT_SECONDS) {
            timeout.tv_sec = SNMP_LIB_WAIT_SECONDS;
            timeout.tv_usec = 0;
        }
        int count = select(numfds, &readfds, nullptr, nullptr, &timeout);
        if (snmp_lib_exit) {
            break;
        }
        std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
        if (count > 0) {
            snmp_read(&readfds);
        } else if (count == 0) {
            snmp_timeout();
        }
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    }
    snmp_lib_thread_active = 0;
    rwl_readunlock(&snmp_lib_thread_rwl);
    return nullptr;
}

// Starts snmp_lib_main detached with the configured stack, waiting until it holds its lock.
static int snmp_lib_start_thread(void) {
    rwlock_t handshake = RWL_INITIALIZER;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return 1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (snmp_lib_thread_stacksize >= static_cast<size_t>(PTHREAD_STACK_MIN)) {
        pthread_attr_setstacksize(&attr, snmp_lib_thread_stacksize);
    }
    rwl_readlock(&handshake);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, snmp_lib_main, &handshake);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rwl_readunlock(&handshake);
        return 1;
    }
    // The thread gives up the starter's read hold once it runs; the write hold waits for that.
    rwl_writelock(&handshake);
    rwl_writeunlock(&handshake);
    rwl_destroy(&handshake);
    return 0;
}

int snmp_lib_init(const char *agent) {
    if (agent == nullptr) {
        qxlog_send(QXLOG_ERROR, "SNMP: Failed to Init Agent\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, snmp_lib_log_callback, nullptr);
        snmp_enable_calllog();
        snmp_disable_stderrlog();

        if (netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1) !=
            SNMPERR_SUCCESS) {
            qxlog_send(QXLOG_ERROR, "SNMP: Failed to NETSNMP_DS_APPLICATION_ID, to NETSNMP_DS_AGENT_NO_ROOT_ACCESS\n");
        }
        if (init_agent(agent) != 0) {
            qxlog_send(QXLOG_ERROR, "SNMP: Failed to Init Agent\n");
            return 1;
        }
        snmp_lib_agent_initialized = true;
        init_system_mib();
        init_vacm_vars();
        init_usmUser();
        init_snmp(agent);

        if (init_master_agent() != 0) {
            qxlog_send(QXLOG_ERROR, "SNMP: Failed to bind to port, SNMP service disabled\n");
            return 0;
        }
    }
    if (snmp_lib_start_thread() != 0) {
        qxlog_send(QXLOG_ERROR, "SNMP: Service failed to create thread.\n");
        return 1;
    }
    qxlog_send(QXLOG_MESSAGE, "SNMP: Service Started for agent %s.\n", agent);
    return 0;
}

int snmp_lib_running(void) { return snmp_lib_thread_active; }

int snmp_lib_connect_port(const char *agent_addresses) {
    if (agent_addresses == nullptr) {
        return SNMP_LIB_DEFAULT_PORT;
    }
    std::string first(agent_addresses);
    size_t comma = first.find(',');
    if (comma != std::string::npos) {
        first.resize(comma);
    }
    // The port is what follows the last colon: "udp:127.0.0.1:1161" names port 1161, not 127.
    size_t colon = first.rfind(':');
    std::string port = colon == std::string::npos ? first : first.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return SNMP_LIB_DEFAULT_PORT;
    }
    long value = strtol(port.c_str(), nullptr, 10);
    if (value <= 0 || value > 65535) {
        return SNMP_LIB_DEFAULT_PORT;
    }
    return static_cast<int>(value);
}

// Wakes the agent thread out of its wait with one datagram to its port on the loopback address.
static void snmp_lib_connect(void) {
    std::string addresses;
    {
        std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
        const char *ports = netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS);
        if (ports != nullptr) {
            addresses = ports;
        }
    }
    int port = snmp_lib_connect_port(addresses.empty() ? nullptr : addresses.c_str());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        qxlog_send(QXLOG_ERROR, "Could not create socket to shutdown SNMP service\n");
        return;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1) {
        qxlog_send(QXLOG_ERROR, "Could convert 127.0.0.1 to numeric entry\n");
        close(fd);
        return;
    }
    const char zero = 0;
    if (sendto(fd, &zero, 1, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 1) {
        qxlog_send(QXLOG_ERROR, "Failed to send UDP packet to shutdown SNMP service\n");
    }
    close(fd);
}

void snmp_lib_terminate(void) {
    qxlog_send(QXLOG_MESSAGE, "SNMP: service stopping...\n");
    snmp_lib_exit = 1;
    if (snmp_lib_thread_active) {
        snmp_lib_connect();
    }
    rwl_writelock(&snmp_lib_thread_rwl);
    rwl_writeunlock(&snmp_lib_thread_rwl);
    {
        std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
        if (snmp_lib_agent != nullptr) {
            if (snmp_lib_agent_initialized) {
                snmp_shutdown(snmp_lib_agent);
            }
            free(snmp_lib_agent);
            snmp_lib_agent = nullptr;
        }
        if (snmp_lib_agent_initialized) {
            shutdown_agent();
            snmp_lib_agent_initialized = false;
        }
    }
    qxlog_send(QXLOG_MESSAGE, "SNMP: service stopped successfully.\n");
    snmp_lib_exit = 0;

    // The task goes first so that no pass walks the table after it is freed; del_cron_task waits
    // for a running pass, which takes rate_args_lock, so that lock is not held here.
    {
        std::lock_guard<std::mutex> guard(rate_task_lock);
        if (rate_cron_task != nullptr) {
            del_cron_task(rate_cron_task);
            rate_cron_task = nullptr;
        }
    }
    std::lock_guard<std::mutex> guard(rate_args_lock);
    std::vector<rate_calc_args>().swap(rate_args_table);
}

// ---- Registration ----

namespace {

enum class snmp_lib_var_kind { i32, atomic_i32, u32, atomic_u32, ulong, atomic_ulong, u64, atomic_u64, striped };

// What a registered object reads; owned by its handler (freed with it).
struct snmp_lib_var {
    snmp_lib_var_kind kind;
    void *ptr;
    u_char asn_type;
    striped_counter striped{nullptr, 0};  // kind striped: the counter (ptr is its block)
};

uint64_t snmp_lib_var_read(const snmp_lib_var *var) {
    // Owners update their variables without locks; reads go through atomic loads.
    switch (var->kind) {
    case snmp_lib_var_kind::i32:
        return static_cast<uint64_t>(static_cast<int64_t>(
            std::atomic_ref<int32_t>(*static_cast<int32_t *>(var->ptr)).load(std::memory_order_relaxed)));
    case snmp_lib_var_kind::atomic_i32:
        return static_cast<uint64_t>(static_cast<int64_t>(
            static_cast<std::atomic<int32_t> *>(var->ptr)->load(std::memory_order_relaxed)));
    case snmp_lib_var_kind::u32:
        return std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(var->ptr)).load(std::memory_order_relaxed);
    case snmp_lib_var_kind::atomic_u32:
        return static_cast<std::atomic<uint32_t> *>(var->ptr)->load(std::memory_order_relaxed);
    case snmp_lib_var_kind::ulong:
        return std::atomic_ref<unsigned long>(*static_cast<unsigned long *>(var->ptr))
            .load(std::memory_order_relaxed);
    case snmp_lib_var_kind::atomic_ulong:
        return static_cast<std::atomic<unsigned long> *>(var->ptr)->load(std::memory_order_relaxed);
    case snmp_lib_var_kind::u64:
        return std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(var->ptr)).load(std::memory_order_relaxed);
    case snmp_lib_var_kind::atomic_u64:
        return static_cast<std::atomic<uint64_t> *>(var->ptr)->load(std::memory_order_relaxed);
    case snmp_lib_var_kind::striped:
        return var->striped.load();
    }
    return 0;
}

int snmp_lib_value_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                           netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    (void)reginfo;
    if (reqinfo->mode != MODE_GET) {
        return SNMP_ERR_NOERROR;
    }
    const snmp_lib_var *var = static_cast<const snmp_lib_var *>(handler->myvoid);
    for (netsnmp_request_info *request = requests; request != nullptr; request = request->next) {
        uint64_t value = snmp_lib_var_read(var);
        switch (var->asn_type) {
        case ASN_INTEGER: {
            int v = static_cast<int32_t>(static_cast<uint32_t>(value));
            snmp_set_var_typed_value(request->requestvb, ASN_INTEGER, &v, sizeof(v));
            break;
        }
        case ASN_COUNTER: {
            u_int v = static_cast<u_int>(value & 0xffffffffu);
            snmp_set_var_typed_value(request->requestvb, ASN_COUNTER, &v, sizeof(v));
            break;
        }
        default: {
            struct counter64 v;
            v.high = static_cast<u_long>(value >> 32);
            v.low = static_cast<u_long>(value & 0xffffffffu);
            snmp_set_var_typed_value(request->requestvb, ASN_COUNTER64, &v, sizeof(v));
            break;
        }
        }
    }
    return SNMP_ERR_NOERROR;
}

void snmp_lib_var_free(void *data) { delete static_cast<snmp_lib_var *>(data); }

}  // namespace

// Counter64 objects: the variable's current value, high and low halves.
int snmp_lib_u64_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reginfo,
                         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    return snmp_lib_value_handler(handler, reginfo, reqinfo, requests);
}

static int snmp_lib_register(const char *name, snmp_lib_var_kind kind, void *ptr, u_char asn_type,
                             va_list ap, const striped_counter *striped = nullptr) {
    oid arcs[SNMP_LIB_MAX_ARCS];
    size_t count = 0;
    while (count < SNMP_LIB_MAX_ARCS) {
        int arc = va_arg(ap, int);
        if (arc == 0) {
            break;
        }
        arcs[count++] = static_cast<oid>(static_cast<unsigned int>(arc));
    }
    const char *label = name != nullptr ? name : "";
    if (ptr == nullptr || count == 0 || name == nullptr) {
        qxlog_send(QXLOG_ERROR, "SNMP: Failed to Register %s\n", label);
        return MIB_REGISTRATION_FAILED;
    }

    snmp_lib_var *var = new (std::nothrow)
        snmp_lib_var{kind, ptr, asn_type, striped != nullptr ? *striped : striped_counter(nullptr, 0)};
    if (var == nullptr) {
        qxlog_memory_error();
        return 1;
    }
    std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
    netsnmp_mib_handler *handler = netsnmp_create_handler(
        label, asn_type == ASN_COUNTER64 ? snmp_lib_u64_handler : snmp_lib_value_handler);
    if (handler == nullptr) {
        delete var;
        return 1;
    }
    handler->myvoid = var;
    handler->data_free = snmp_lib_var_free;
    netsnmp_handler_registration *reginfo =
        netsnmp_handler_registration_create(label, handler, arcs, count, HANDLER_CAN_RONLY);
    if (reginfo == nullptr) {
        netsnmp_handler_free(handler);
        return 1;
    }
    int rc = netsnmp_register_read_only_instance(reginfo);
    if (rc == MIB_REGISTRATION_FAILED) {
        qxlog_send(QXLOG_ERROR, "SNMP: Failed to Register %s\n", label);
    } else if (rc != MIB_REGISTERED_OK) {
        qxlog_send(QXLOG_ERROR, "SNMP: Duplicate Bind %s\n", label);
    } else if (debug_enabled) {
        qxlog_send(QXLOG_DEBUG, "SNMP: Registered %s\n", label);
    }
    return rc;
}

#define SNMP_LIB_ADD(func, type, kind, asn)                                \
    int func(const char *name, type *var, ...) {                         \
        va_list ap;                                                      \
        va_start(ap, var);                                               \
        int rc = snmp_lib_register(name, kind, static_cast<void *>(var), asn, ap); \
        va_end(ap);                                                      \
        return rc;                                                       \
    }

SNMP_LIB_ADD(snmp_lib_add_int, int32_t, snmp_lib_var_kind::i32, ASN_INTEGER)
SNMP_LIB_ADD(snmp_lib_add_int, std::atomic<int32_t>, snmp_lib_var_kind::atomic_i32, ASN_INTEGER)
SNMP_LIB_ADD(snmp_lib_add_counter32, unsigned long, snmp_lib_var_kind::ulong, ASN_COUNTER)
SNMP_LIB_ADD(snmp_lib_add_counter32, std::atomic<unsigned long>, snmp_lib_var_kind::atomic_ulong, ASN_COUNTER)
SNMP_LIB_ADD(snmp_lib_add_counter32, uint32_t, snmp_lib_var_kind::u32, ASN_COUNTER)
SNMP_LIB_ADD(snmp_lib_add_counter32, std::atomic<uint32_t>, snmp_lib_var_kind::atomic_u32, ASN_COUNTER)
SNMP_LIB_ADD(snmp_lib_add_counter64, uint64_t, snmp_lib_var_kind::u64, ASN_COUNTER64)
SNMP_LIB_ADD(snmp_lib_add_counter64, std::atomic<uint64_t>, snmp_lib_var_kind::atomic_u64, ASN_COUNTER64)

#define SNMP_LIB_ADD_STRIPED(func, asn)                                                      \
    int func(const char *name, const striped_counter *var, ...) {                          \
        va_list ap;                                                                        \
        va_start(ap, var);                                                                 \
        int rc = snmp_lib_register(name, snmp_lib_var_kind::striped, const_cast<striped_counter *>(var), asn, \
                                   ap, var);                                               \
        va_end(ap);                                                                        \
        return rc;                                                                         \
    }

SNMP_LIB_ADD_STRIPED(snmp_lib_add_counter32, ASN_COUNTER)
SNMP_LIB_ADD_STRIPED(snmp_lib_add_counter64, ASN_COUNTER64)

#undef SNMP_LIB_ADD

void snmp_lib_del_int(void) {}

int snmp_lib_agent_call(int (*fn)(void *arg), void *arg) {
    std::lock_guard<std::mutex> guard(snmp_lib_agent_lock);
    if (!snmp_lib_agent_initialized) {
        return SNMP_LIB_NO_AGENT;
    }
    return fn(arg);
}

// ---- Rates and averages ----

// The ring size actually used: a record left with an unset or impossible size gets the full
// ring instead of dividing by zero or writing past it.
static int32_t snmp_ring_size(int32_t max_size) {
    return max_size >= 1 && max_size <= SNMP_RATE_HISTORY ? max_size : SNMP_RATE_HISTORY;
}

static void snmp_publish(uint64_t *field, uint64_t value) {
    std::atomic_ref<uint64_t>(*field).store(value, std::memory_order_relaxed);
}

// Largest (want_max) or smallest value of slots 0 .. size-1; the first slot wins ties.
static void snmp_ring_scan(const uint64_t *history, int32_t size, bool want_max, uint64_t *value, int32_t *index) {
    int32_t best = 0;
    for (int32_t i = 1; i < size; i++) {
        if (want_max ? history[i] > history[best] : history[i] < history[best]) {
            best = i;
        }
    }
    *index = best;
    *value = history[best];
}

template <typename Stats>
static void snmp_ring_store(Stats *stats, uint64_t value, bool replace_on_equal) {
    int32_t ring = snmp_ring_size(stats->max_size);
    stats->max_size = ring;
    if (stats->cur_index < 0 || stats->cur_index >= ring) {
        stats->cur_index = 0;
    }
    int32_t slot = stats->cur_index;
    stats->history[slot] = value;
    snmp_publish(&stats->cur, value);
    if (stats->size < ring) {
        stats->size++;
    }
    uint64_t extreme;
    int32_t index;
    if (slot == stats->max_index) {
        snmp_ring_scan(stats->history, stats->size, true, &extreme, &index);
        stats->max_index = index;
        snmp_publish(&stats->max, extreme);
    } else if (replace_on_equal ? value >= stats->max : value > stats->max) {
        stats->max_index = slot;
        snmp_publish(&stats->max, value);
    }
    if (slot == stats->min_index) {
        snmp_ring_scan(stats->history, stats->size, false, &extreme, &index);
        stats->min_index = index;
        snmp_publish(&stats->min, extreme);
    } else if (replace_on_equal ? value <= stats->min : value < stats->min) {
        stats->min_index = slot;
        snmp_publish(&stats->min, value);
    }
}

static void snmp_ring_advance(int32_t *cur_index, int32_t max_size) {
    (*cur_index)++;
    if (*cur_index >= max_size) {
        *cur_index = 0;
    }
}

void snmp_calculate_rate(uint64_t counter, snmp_rate_stats *stats) {
    int32_t ring = snmp_ring_size(stats->max_size);
    if (stats->cur_index < 0 || stats->cur_index >= ring) {
        stats->cur_index = 0;
    }
    // Unsigned arithmetic: a sum kept as its two's complement and a wrapped counter both come out
    // right modulo 2^64.
    uint64_t sum = static_cast<uint64_t>(stats->history_sum) - stats->history[stats->cur_index];
    uint64_t increase = counter - stats->prev;
    stats->prev = counter;
    snmp_ring_store(stats, increase, true);
    sum += increase;
    stats->history_sum = static_cast<int64_t>(sum);
    snmp_publish(&stats->avg, sum / static_cast<uint64_t>(stats->size));
    snmp_ring_advance(&stats->cur_index, stats->max_size);
}

void snmp_calculate_avgs(uint64_t sum, uint32_t count, snmp_average_stats *stats) {
    uint64_t sum_increase = sum - stats->history_sum;
    uint32_t count_increase = count - stats->history_cnt;
    stats->history_sum = sum;
    stats->history_cnt = count;
    uint64_t average = count_increase != 0 ? static_cast<uint32_t>(sum_increase / count_increase) : 0;
    snmp_ring_store(stats, average, false);
    snmp_ring_advance(&stats->cur_index, stats->max_size);
}

// A job's variable; a plain count is a 32-bit word, every other variable 64 bits.
static uint64_t snmp_rate_var_read(void *var, uint8_t kind, bool count) {
    switch (kind) {
    case SNMP_RATE_VAR_ATOMIC:
        return static_cast<std::atomic<uint64_t> *>(var)->load(std::memory_order_relaxed);
    case SNMP_RATE_VAR_STRIPED:
        return static_cast<const striped_counter *>(var)->load();
    default:
        if (count) {
            return std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(var)).load(std::memory_order_relaxed);
        }
        return std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(var)).load(std::memory_order_relaxed);
    }
}

// Runs the due jobs; the caller holds rate_args_lock.
static void snmp_rate_run_locked(time_t now) {
    // Whole minutes, kept in 64 bits so that the schedule survives 2038.
    int64_t minute = (static_cast<int64_t>(now) / SNMP_RATE_TASK_INTERVAL) * SNMP_RATE_TASK_INTERVAL;
    for (const rate_calc_args &job : rate_args_table) {
        if (job.interval == 0) {
            break;
        }
        if (minute % job.interval != 0) {
            continue;
        }
        uint64_t var1 = snmp_rate_var_read(job.var1, job.var1_kind, false);
        if (job.var2 == nullptr) {
            snmp_calculate_rate(var1, static_cast<snmp_rate_stats *>(job.stats));
        } else {
            uint32_t var2 = static_cast<uint32_t>(snmp_rate_var_read(job.var2, job.var2_kind, true));
            snmp_calculate_avgs(var1, var2, static_cast<snmp_average_stats *>(job.stats));
        }
    }
}

static void rate_task_func(void *data) {
    (void)data;
    std::lock_guard<std::mutex> guard(rate_args_lock);
    snmp_rate_run_locked(current_time.load());
}

void snmp_lib_rate_run(time_t now) {
    std::lock_guard<std::mutex> guard(rate_args_lock);
    snmp_rate_run_locked(now);
}

size_t snmp_lib_rate_table_capacity(void) {
    std::lock_guard<std::mutex> guard(rate_args_lock);
    return rate_args_table.size();
}

static int snmp_add_cron_job(int interval, void *var1, uint8_t var1_kind, void *var2, uint8_t var2_kind,
                             void *stats) {
    if (interval <= 0 || var1 == nullptr || stats == nullptr) {
        return 1;
    }
    // The task is created outside rate_args_lock: the cron thread holds its task list while a
    // pass runs rate_task_func, which takes rate_args_lock, so the two must never nest the
    // other way round.
    {
        std::lock_guard<std::mutex> guard(rate_task_lock);
        if (rate_cron_task == nullptr) {
            rate_cron_task = add_cron_task(SNMP_RATE_TASK_INTERVAL, rate_task_func, nullptr);
            if (rate_cron_task == nullptr) {
                qxlog_send(QXLOG_ERROR, "Failed to add rate calculation cron task\n");
                return 1;
            }
        }
    }
    std::lock_guard<std::mutex> guard(rate_args_lock);
    try {
        if (rate_args_table.empty()) {
            rate_args_table.resize(SNMP_RATE_TABLE_CHUNK, rate_calc_args{});
        }
        size_t slot = 0;
        while (slot + 1 < rate_args_table.size() && rate_args_table[slot].interval != 0) {
            slot++;
        }
        // The last slot always stays free as the end mark.
        if (slot + 1 >= rate_args_table.size()) {
            rate_args_table.resize(rate_args_table.size() + SNMP_RATE_TABLE_CHUNK, rate_calc_args{});
        }
        rate_args_table[slot] = rate_calc_args{interval, var1, var2, stats, var1_kind, var2_kind};
        rate_args_table[slot + 1].interval = 0;
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return 1;
    }
    return 0;
}

int snmp_add_rate_calc(int interval, uint64_t *counter, snmp_rate_stats *stats) {
    return snmp_add_cron_job(interval, counter, SNMP_RATE_VAR_PLAIN, nullptr, SNMP_RATE_VAR_PLAIN, stats);
}

int snmp_add_rate_calc(int interval, std::atomic<uint64_t> *counter, snmp_rate_stats *stats) {
    return snmp_add_cron_job(interval, counter, SNMP_RATE_VAR_ATOMIC, nullptr, SNMP_RATE_VAR_PLAIN, stats);
}

int snmp_add_rate_calc(int interval, const striped_counter *counter, snmp_rate_stats *stats) {
    return snmp_add_cron_job(interval, const_cast<striped_counter *>(counter), SNMP_RATE_VAR_STRIPED, nullptr,
                             SNMP_RATE_VAR_PLAIN, stats);
}

int snmp_add_avg_calc(int interval, uint64_t *sum, uint32_t *count, snmp_average_stats *stats) {
    return snmp_add_cron_job(interval, sum, SNMP_RATE_VAR_PLAIN, count, SNMP_RATE_VAR_PLAIN, stats);
}

int snmp_add_avg_calc(int interval, std::atomic<uint64_t> *sum, std::atomic<uint64_t> *count,
                      snmp_average_stats *stats) {
    return snmp_add_cron_job(interval, sum, SNMP_RATE_VAR_ATOMIC, count, SNMP_RATE_VAR_ATOMIC, stats);
}

int snmp_add_avg_calc(int interval, const striped_counter *sum, const striped_counter *count,
                      snmp_average_stats *stats) {
    return snmp_add_cron_job(interval, const_cast<striped_counter *>(sum), SNMP_RATE_VAR_STRIPED,
                             const_cast<striped_counter *>(count), SNMP_RATE_VAR_STRIPED, stats);
}
