// The daemon's log graph node types and the forwarders' and disk queues' SNMP sums. Nodes run in
// the logger thread (packets) and in the generic nodes' own threads (signals); the sums run in
// the cron thread over node lists that the factories fill while the graph is built.
#include "lm5_daemon_nodes.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "config.h"
#include "nodes/lm5_devnull.h"
#include "nodes/lm5_failover.h"
#include "nodes/lm5_loadbalance.h"
#include "qxlog.h"
#include "qxtime.h"
#include "snmp_lib.h"

// The cron tasks write these two blocks and the SNMP agent is given the addresses of their fields,
// so they are globals that live as long as the process.
qxd_lm5_nodes_log_tcp_send_snmp_type qxd_lm5_nodes_log_tcp_send_snmp;
qxd_lm5_nodes_log_disk_queue_snmp_type qxd_lm5_nodes_log_disk_queue_snmp;

// The entries are matched to the struct's members by position, so a member added or moved there
// needs the same change here.
const qxd_lm5_nodes_writer_calls_type qxd_lm5_nodes_writer_calls_default = {
    logger_local_ng_config_initialize, logger_local_ng_process_ext, logger_local_ng_files_flush,
    logger_local_ng_process,           logger_local_ng_config_dump, logger_local_ng_config_terminate};
// Also positional. There is one process call here, and syslog_flush reuses it with no entries and
// null result pointers.
const qxd_lm5_nodes_syslog_calls_type qxd_lm5_nodes_syslog_calls_default = {
    logger_syslog_config_initialize, logger_syslog_process, logger_syslog_config_dump, logger_syslog_config_terminate};
// Writable copies of the defaults, so another set of calls can be put in place. Nodes look a call
// up at the moment of use, so change a table only while no node created through it exists;
// otherwise its terminate would meet state that another init built.
qxd_lm5_nodes_writer_calls_type qxd_lm5_nodes_writer_calls = qxd_lm5_nodes_writer_calls_default;
qxd_lm5_nodes_syslog_calls_type qxd_lm5_nodes_syslog_calls = qxd_lm5_nodes_syslog_calls_default;
// Used once per forwarder, in log_tcp_send_create, so a new value affects only forwarders created
// later.
qxd_lm5_nodes_tcpclient_create_func qxd_lm5_nodes_tcpclient_create = lm5_tcpclient_create;

namespace {

// Refused batches are reported at the first one, then at most once per this many seconds.
const time_t kRefusedReportInterval = 60;
// Both the cron period in seconds and the divisor of the per-second rates. The two uses must stay
// the same number or the rates come out scaled.
const int kSnmpInterval = 5;

// Only the first disk writer of the process registers the local-log SNMP objects.
bool first_disk_writer_done = false;

// A statistics list: the factory stores the node, then publishes the count (release), so the
// cron thread never reads a slot that is being filled.
struct snmp_node_list {
    // Borrowed pointers: the list does not own its nodes. Slots at or above count may hold
    // leftovers from an earlier graph and must not be read.
    std::atomic<lm5_node_type *> nodes[QXD_LM5_NODES_SNMP_MAX_NODES];
    std::atomic<int> count{0};
    // The cron task that sums this list; null while statistics are not active.
    CronTaskPtr task = nullptr;
};
snmp_node_list tcp_list;
snmp_node_list disk_queue_list;
// Stays true across deactivate and reset, so a rebuilt graph reuses the registrations the agent
// already has.
bool snmp_registered = false;

// Any nonzero value counts as yes.
const char *yes_no(int value)
{
    return value ? "yes" : "no";
}

// Dump slots hand back a heap text and its length, or -1.
int dump_result(const std::string &text, char **out)
{
    *out = strdup(text.c_str());
    // strdup gives null when memory runs out, and that becomes the -1. An empty text is still a
    // success with length 0.
    return *out == nullptr ? -1 : static_cast<int>(text.size());
}

// The attribute lets the compiler check arguments against the format string. It sits on a separate
// declaration because GCC does not accept it there on a definition.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    // After a failed vasprintf the pointer's content is undefined, so it is neither read nor freed
    // here; callers get an empty text.
    if (n < 0)
        return std::string();
    std::string out(text, static_cast<size_t>(n));
    free(text);
    return out;
}

// Walks the channels attached at the time of the call. The node must already know its graph, which
// output_add stores before output_start or output_packet can signal.
void send_sig_to_every_up_channel(lm5_graph_type *graph, lm5_node_type *node, int signal)
{
    for (int channel = 0; channel < node->upcount; channel++)
        lm5_graph_send_sig_upstream(graph, node, channel, signal);
}

// Arguments are in the struct's own order: both minimums first, then both maximums, each as down
// then up. All are plain ints, so a swapped pair would compile silently. For example limits(1, 0,
// 1, 0) asks for exactly one channel below and none above.
lm5_node_config_type limits(int min_down, int min_up, int max_down, int max_up)
{
    return lm5_node_config_type{min_down, min_up, max_down, max_up, 0};
}

// The serializer options of a forwarder or queue: a plain "logger_fields" line of the whole
// configuration chooses the fields every serialising node encodes.
qxd_lm5_serializer_config *serializer_config_create(configuration *config, const char *name)
{
    // Taken with malloc because the release functions give it back with free. The memory starts
    // unset, so a field added to the struct needs its default here.
    auto *s = static_cast<qxd_lm5_serializer_config *>(malloc(sizeof(qxd_lm5_serializer_config)));
    if (s == nullptr)
        return nullptr;
    // Defaults go in before the lookup, whose result is ignored, so they hold when the setting is
    // absent.
    s->unlimited_cats = 1;
    s->ignore_mask = 0;
    config_module_parse_boolean(config, name, "unlimited_cats", &s->unlimited_cats);
    char *fields = nullptr;
    // The key has no node name in front, unlike the other settings, so one line applies to all
    // forwarders and disk queues.
    if (config_parse_line(config, "logger_fields", &fields) == 0 && fields != nullptr) {
        char *codes = nullptr;
        // A mask is computed only when at least one field code was parsed; otherwise ignore_mask
        // stays 0.
        if (logger_parse_fields(fields, &codes) > 0)
            s->ignore_mask = logger_protocol_fields_mask(codes);
        free(codes);
    }
    // Outside the if, so text is released on each path; free accepts null.
    free(fields);
    return s;
}

// ---- Entry node ----

int log_sender_create(lm5_node_type *node, void *settings, void **private_data)
{
    auto *priv = new (std::nothrow) qxd_lm5_nodes_log_sender_type();
    if (priv == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_sender_create: memory error\n");
        return -1;
    }
    // The node pointer is kept for its name, which the dump prints later.
    priv->node = node;
    config_module_parse_boolean(static_cast<configuration *>(settings), node->name, "log_downstream_failures",
                                &priv->log_downstream_failures);
    *private_data = priv;
    return 0;
}

// Leaves the list in its empty state: head and tail null, count 0. It does not count the entries
// as refused, so callers that are giving entries up must call log_sender_note_refusal first, while
// held_count is still right.
void log_sender_free_held(qxd_lm5_nodes_log_sender_type *priv)
{
    for (logger_entry *entry = priv->held_head; entry != nullptr;) {
        // The link has to be read before the entry that contains it is freed.
        logger_entry *next = entry->next;
        logger_logger_entry_free(entry);
        entry = next;
    }
    priv->held_head = nullptr;
    priv->held_tail = nullptr;
    priv->held_count = 0;
}

// Frees held entries without offering or counting them. qxd_lm5_nodes_log_sender_shutdown has to
// run earlier for a last delivery attempt and a report.
void log_sender_destroy(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(private_data);
    log_sender_free_held(priv);
    delete priv;
}

int log_sender_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(private_data);
    return dump_result(format("%s->log_downstream_failures %s\n", priv->node->name, yes_no(priv->log_downstream_failures)),
                       text);
}

// One handler serves all three signal slots. It only sets atomics, because signals can arrive on
// another thread than the one sending packets. START clears stopped but leaves error alone: once
// set, error stays for the life of the node.
void log_sender_sig_handler(void *private_data, int channel, int signal)
{
    (void)channel;
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(private_data);
    if (signal == LM5_SIG_START)
        priv->stopped.store(0);
    else if (signal == LM5_SIG_STOP) {
        priv->stopped.store(1);
        // A running count rather than a flag, so that log_sender_send_list can notice a STOP that
        // a START has already cancelled by the time the send returns.
        priv->stops_seen.fetch_add(1);
    }
    else if (signal == LM5_SIG_ERROR)
        priv->error.store(1);
}

// Entries refused below the entry node are not in any output: say so in the error log whatever
// log_downstream_failures says, at the first refusal and then at most once a minute.
void log_sender_report_refusals(qxd_lm5_nodes_log_sender_type *priv)
{
    time_t now = current_time.load();
    qxlog_send(QXLOG_ERROR,
               "qxd_lm5_nodes_log_sender_send: %lu batches with %lu entries refused downstream since the last report\n",
               priv->refused_batches, priv->refused_entries);
    // Totals restart with each report, so a line covers only what was refused since the line
    // before it.
    priv->refused_batches = 0;
    priv->refused_entries = 0;
    // Zero means nothing was reported yet, so a clock that reads 0 is stored as 1 to keep the two
    // apart.
    priv->refused_reported = now > 0 ? now : 1;
}

// Adds to the totals first and then decides whether to report, so a suppressed refusal shows up in
// a later line. With a first refusal at time 1000 it is reported at once; one at 1030 is only
// counted; one at 1060 is reported together with it, since 60 is no longer below the interval.
void log_sender_note_refusal(qxd_lm5_nodes_log_sender_type *priv, size_t log_entries_cnt)
{
    priv->refused_batches++;
    priv->refused_entries += static_cast<unsigned long>(log_entries_cnt);
    time_t now = current_time.load();
    if (priv->refused_reported != 0 && now - priv->refused_reported < kRefusedReportInterval)
        return;
    log_sender_report_refusals(priv);
}

// A copy of one entry that the node owns; none when memory runs out.
logger_entry *log_sender_copy_entry(const logger_entry *from)
{
    // A shallow copy used only as the model for the new block. Its categories are cleared because
    // they are duplicated separately below, and its link because the copy must not point into the
    // logger's batch.
    logger_entry shape = *from;
    shape.cats = nullptr;
    shape.next = nullptr;
    logger_entry *copy = logger_logger_entry_block(&shape);
    if (copy == nullptr)
        return nullptr;
    if (from->cats != nullptr) {
        category_dup(&copy->cats, from->cats);
        // A null result for an entry that had categories is taken as a failed copy. The entry is
        // dropped whole rather than kept without its categories.
        if (copy->cats == nullptr) {
            qxlog_memory_error();
            logger_logger_entry_free(copy);
            return nullptr;
        }
    }
    return copy;
}

// Keeps copies of up to count entries from `from` on, behind those already held: the logger
// frees its batch when the call returns. Entries that cannot be copied are counted as refused.
void log_sender_hold(qxd_lm5_nodes_log_sender_type *priv, const logger_entry *from, size_t count)
{
    size_t lost = 0;
    // Stops at whichever comes first, the end of the list or the count, so a count larger than the
    // list is harmless.
    for (; from != nullptr && count > 0; from = from->next, count--) {
        logger_entry *copy = log_sender_copy_entry(from);
        if (copy == nullptr) {
            // A failed copy does not end the loop: later entries are still kept, in order, without
            // the lost one.
            lost++;
            continue;
        }
        // Head and tail are null together. An empty list gets its head set; otherwise the copy is
        // linked behind the tail. Either way the copy becomes the tail, and its own link is null
        // from log_sender_copy_entry.
        if (priv->held_tail != nullptr)
            priv->held_tail->next = copy;
        else
            priv->held_head = copy;
        priv->held_tail = copy;
        priv->held_count++;
    }
    // All copies lost in this call are noted as one batch: 3 failures out of 10 add one batch and
    // 3 entries.
    if (lost > 0)
        log_sender_note_refusal(priv, lost);
}

// What one send of a list came to.
struct log_sender_outcome {
    // Used for the log message and for choosing whether progress must be looked at; the fate of
    // entries is decided by rest and rest_count.
    int rc;                  // the send's result; 0 when the whole list was taken
    // Points into the list that was sent, not to a copy, so it is valid only as long as the caller
    // keeps that list.
    logger_entry *rest;      // the first entry not taken (none when all were)
    size_t rest_count;
    bool flow_control;       // refused while downstream said STOP, or saying it during the send
};

// One blocking send of a packet over the list; false when the packet could not be built.
bool log_sender_send_list(lm5_node_type *node, qxd_lm5_nodes_log_sender_type *priv, logger_entry *list, size_t count,
                          log_sender_outcome *out)
{
    // The packet lives on the stack and the send blocks, so it is finished with before this
    // function returns. A null list with count 0 is accepted as well; that is the idle packet that
    // carries signals.
    lm5_packet_type packet{};
    if (qxd_lm5_pkt_f_log_entries(&packet, list, count, 0) != 0) {
        lm5_graph_log(node->graph, node, LM5_GRAPH_ERROR, "qxd_lm5_nodes_log_sender_send: error building packet\n");
        return false;
    }
    // Both values must be read before the send. Reading them afterwards could not tell a STOP
    // raised by this packet from an older one.
    const bool was_stopped = priv->stopped.load() != 0;
    const unsigned long stops = priv->stops_seen.load();
    *out = log_sender_outcome{lm5_graph_send_packet_blocking(node->graph, node, &packet, 0), nullptr, 0, false};
    if (out->rc != 0) {
        if (priv->log_downstream_failures)
            lm5_graph_log(node->graph, node, LM5_GRAPH_ERROR, "qxd_lm5_nodes_log_sender_send: failure (%d)\n", out->rc);
        // The packet's progress says where downstream stopped taking entries.
        qxd_lm5_pkt_f_log_entries_extract(&packet, &out->rest, &out->rest_count);
        if (out->rest == nullptr)
            out->rest_count = 0;
        // Three ways count as flow control: stopped before the send, stopped now, or a STOP seen
        // in between. If stops_seen goes from 4 to 5 while stopped is back to 0, a START has
        // already followed and the entries are worth offering again. An error overrides all three,
        // since no START will end it.
        out->flow_control = !priv->error.load() && (was_stopped || priv->stopped.load() != 0 ||
                                                    priv->stops_seen.load() != stops);
    }
    // Callers go on using out->rest after this, so the entries must outlive the packet that
    // carried them.
    lm5_graph_free_packet(node->graph, node, &packet);
    return true;
}

// Offers the held entries again, all in one packet. What is taken is freed; what is refused
// stays held when downstream said STOP (and keep_on_stop), otherwise it is counted and freed.
void log_sender_resend_held(lm5_node_type *node, qxd_lm5_nodes_log_sender_type *priv, bool keep_on_stop)
{
    log_sender_outcome out{};
    // If no packet could be built, nothing was offered and the held list stays as it was.
    if (!log_sender_send_list(node, priv, priv->held_head, priv->held_count, &out))
        return;
    // Frees from the head up to the first entry not taken. With five held and rest at the third,
    // two are freed and held_count drops to 3. When rest is null the loop runs to the end and the
    // list is empty.
    while (priv->held_head != nullptr && priv->held_head != out.rest) {
        logger_entry *next = priv->held_head->next;
        logger_logger_entry_free(priv->held_head);
        priv->held_head = next;
        priv->held_count--;
    }
    // The loop moves only the head, so the tail would still point at a freed entry;
    // log_sender_hold would then link a new entry to it.
    if (priv->held_head == nullptr) {
        priv->held_tail = nullptr;
        priv->held_count = 0;
        return;
    }
    if (keep_on_stop && out.flow_control)
        return;
    // The count is passed on before the list is freed, because freeing sets it to 0.
    log_sender_note_refusal(priv, priv->held_count);
    log_sender_free_held(priv);
}

// ---- Disk writer and syslog nodes ----

int log_writer_init(lm5_node_type *node, void *settings, void **private_data)
{
    auto *priv = new (std::nothrow) qxd_lm5_nodes_log_writer_type();
    if (priv == nullptr)
        return -1;
    priv->node = node;
    // The flag is set only after a successful init, so if the first writer fails, the next one
    // still asks for the SNMP objects.
    int snmp_enabled = first_disk_writer_done ? 0 : 1;
    if (qxd_lm5_nodes_writer_calls.init(&priv->logger_local, snmp_enabled, node->name, 1,
                                        static_cast<configuration *>(settings), nullptr, nullptr) != 0) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_writer_init: can't init logger_local_ng submodule\n");
        // Only the block is deleted: terminate belongs to a successful init, and private_data has
        // not been set.
        delete priv;
        return -1;
    }
    first_disk_writer_done = true;
    *private_data = priv;
    return 0;
}

void log_writer_free(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_writer_type *>(private_data);
    // The writer is shut down before the block that contains its state goes away.
    qxd_lm5_nodes_writer_calls.terminate(&priv->logger_local, 1, nullptr);
    delete priv;
}

// The disk writer and syslog nodes hook into the graph alike and hand a batch to their writer
// alike; only the writer call differs.
template <typename Priv>
int output_add(void *private_data, lm5_graph_type *graph)
{
    // output_start and output_packet signal through this pointer, so the add step must come before
    // either of them.
    static_cast<Priv *>(private_data)->graph = graph;
    return 0;
}

template <typename Priv>
int output_start(void *private_data)
{
    auto *priv = static_cast<Priv *>(private_data);
    // Tells the nodes above that this output is ready. An entry node above reacts by clearing its
    // stopped flag.
    send_sig_to_every_up_channel(priv->graph, priv->node, LM5_SIG_START);
    return 0;
}

// write(entries, count, written out, bytes out) returns the writer's result.
template <typename Priv, typename Write>
int output_packet(Priv *priv, lm5_packet_type *packet, Write write)
{
    // After the first failure later packets are refused here without calling the writer and
    // without adding progress.
    if (priv->error)
        return -1;
    logger_entry *entries = nullptr;
    size_t count = 0;
    qxd_lm5_pkt_f_log_entries_extract(packet, &entries, &count);
    // Start at zero so that a writer that fails before reporting anything still leaves valid
    // progress numbers.
    int written = 0;
    long long bytes = 0;
    int rc = write(entries, static_cast<int>(count), &written, &bytes);
    // Recorded before the result is looked at, because a failing writer may have written part of
    // the batch. If 30 of 100 entries were written before the failure, the progress says 30 and
    // the sender treats only the remaining 70 as refused.
    qxd_lm5_pkt_f_log_entries_addprogress(packet, static_cast<size_t>(written), static_cast<size_t>(bytes));
    if (rc < 0) {
        // A writer failure is final: the logger turns the ERROR into its logging-failure mode.
        priv->error = 1;
        send_sig_to_every_up_channel(priv->graph, priv->node, LM5_SIG_ERROR);
        return -1;
    }
    return 0;
}

int log_writer_packet(void *private_data, lm5_packet_type *packet)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_writer_type *>(private_data);
    return output_packet(priv, packet, [priv](logger_entry *entries, int count, int *written, long long *bytes) {
        return qxd_lm5_nodes_writer_calls.process_ext(&priv->logger_local, entries, count, written, bytes);
    });
}

int log_writer_config_dump(void *private_data, char **text)
{
    // The text comes from the writer's own dump and ownership passes to the caller, so it is not
    // duplicated as in dump_result.
    auto *priv = static_cast<qxd_lm5_nodes_log_writer_type *>(private_data);
    *text = qxd_lm5_nodes_writer_calls.dump(&priv->logger_local, nullptr, nullptr);
    return *text == nullptr ? -1 : static_cast<int>(strlen(*text));
}

void log_writer_flush(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_writer_type *>(private_data);
    // Asks for a file flush first, then calls process with no entries, so the writer gets a turn
    // even when no batch is due.
    qxd_lm5_nodes_writer_calls.files_flush(&priv->logger_local, 1);
    qxd_lm5_nodes_writer_calls.process(&priv->logger_local, nullptr, 0);
}

int syslog_init(lm5_node_type *node, void *settings, void **private_data)
{
    auto *priv = new (std::nothrow) qxd_lm5_nodes_syslog_type();
    if (priv == nullptr)
        return -1;
    priv->node = node;
    if (qxd_lm5_nodes_syslog_calls.init(&priv->logger_syslog, node->name, 1, static_cast<configuration *>(settings),
                                        nullptr, nullptr) != 0) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_syslog_init: can't init logger_syslog submodule\n");
        // As with the disk writer, a failed init is not followed by terminate.
        delete priv;
        return -1;
    }
    *private_data = priv;
    return 0;
}

void syslog_free(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_syslog_type *>(private_data);
    qxd_lm5_nodes_syslog_calls.terminate(&priv->logger_syslog, 1, nullptr);
    delete priv;
}

int syslog_packet(void *private_data, lm5_packet_type *packet)
{
    auto *priv = static_cast<qxd_lm5_nodes_syslog_type *>(private_data);
    // The lambda only binds this node's syslog state; progress, the sticky error and the ERROR
    // signal are handled in output_packet.
    return output_packet(priv, packet, [priv](logger_entry *entries, int count, int *written, long long *bytes) {
        return qxd_lm5_nodes_syslog_calls.process(&priv->logger_syslog, entries, count, written, bytes);
    });
}

int syslog_config_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_syslog_type *>(private_data);
    *text = qxd_lm5_nodes_syslog_calls.dump(&priv->logger_syslog, nullptr, nullptr);
    return *text == nullptr ? -1 : static_cast<int>(strlen(*text));
}

void syslog_flush(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_syslog_type *>(private_data);
    // There are no files to flush here, so an empty process call is the whole flush. It has no use
    // for counts and passes null for both.
    qxd_lm5_nodes_syslog_calls.process(&priv->logger_syslog, nullptr, 0, nullptr, nullptr);
}

// ---- TCP forwarder ----

void log_tcp_send_release(qxd_lm5_nodes_log_tcp_send_type *priv)
{
    // Also used on half-built nodes from log_tcp_send_create, where fields not yet filled must be
    // null, which free ignores. The client itself is not touched here.
    free(const_cast<char *>(priv->lm5_tcp_client_config.hostname));
    free(priv->lm5_tcp_client_config.serializer_config);
    delete priv;
}

// Builds the complete configuration first, then creates the client from it, and wraps the client
// into the graph node last. The node's private_data is set only on success; earlier failures
// release what was gathered so far and return -1.
int log_tcp_send_create(lm5_node_type *node, void *settings, void **private_data)
{
    auto *config = static_cast<configuration *>(settings);
    const char *name = node->name;
    auto *priv = new (std::nothrow) qxd_lm5_nodes_log_tcp_send_type();
    if (priv == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_create: memory error\n");
        return -1;
    }
    priv->node = node;
    lm5_tcpclient_config_type &c = priv->lm5_tcp_client_config;
    // The library defaults come first, so optional settings that are absent keep them.
    c = lm5_tcpclient_config_default;
    // The hostname getter falls back to $HOSTNAME for a missing key: the setting is required.
    char *host = nullptr;
    if (config_module_parse_string_index(config, name, "remote_logger_host", 0) == nullptr ||
        config_module_parse_string_hostname(config, name, "remote_logger_host", &host) != 0 || host == nullptr) {
        // The host is not in the configuration yet, so log_tcp_send_release would not free it.
        free(host);
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_init: %s->remote_logger_host config not found. required.\n",
                   name);
        log_tcp_send_release(priv);
        return -1;
    }
    // From here on the release function owns the string, and later failures must not free it
    // separately.
    c.hostname = host;
    long long port = 0;
    // The range is checked on the wide value, before the cast to 16 bits. Port 65536 would
    // otherwise turn into 0 without notice.
    if (config_module_parse_longlong(config, name, "remote_logger_port", &port) != 0 || port < 1 || port > 65535) {
        qxlog_send(QXLOG_ERROR,
                   "qxd_lm5_nodes_log_tcp_send_init: %s->remote_logger_port config not found or is invalid. valid port "
                   "required.\n",
                   name);
        log_tcp_send_release(priv);
        return -1;
    }
    c.hostport = static_cast<uint16_t>(port);
    long long size = 0;
    if (config_module_parse_size(config, name, "send_buffer_len", &size) == 0) {
        // Accepts 1 byte up to and including 1 GiB; an absent setting skips the check and keeps
        // the default.
        if (size < 1 || size > 1073741824LL) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_init: %s->send_buffer_len config value %lld invalid\n",
                       name, size);
            log_tcp_send_release(priv);
            return -1;
        }
        c.send_buffer_len = static_cast<size_t>(size);
    }
    qxd_lm5_serializer_config *serializer = serializer_config_create(config, name);
    if (serializer == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_init: memory allocation error.\n");
        log_tcp_send_release(priv);
        return -1;
    }
    // Stored before anything else can fail, so the release function frees it on later errors and
    // log_tcp_send_dump can read it.
    c.serializer_config = serializer;
    // Results of these lookups are ignored on purpose of their being optional: each writes
    // straight into the configuration over its default.
    config_module_parse_sec(config, name, "reconnect_delay_sec", &c.reconnect_delay_sec);
    config_module_parse_boolean(config, name, "block_on_full_buffer", &c.block_on_full_buffer);
    config_module_parse_boolean(config, name, "use_keepalive", &c.use_keepalive);
    config_module_parse_int(config, name, "keepalive_count", &c.keep_cnt);
    config_module_parse_int(config, name, "keepalive_idle", &c.keep_idle);
    config_module_parse_int(config, name, "keepalive_interval", &c.keep_intvl);
    config_module_parse_sec(config, name, "peer_stall_timeout", &c.max_stall_time);
    config_module_parse_int(config, name, "peer_stall_count", &c.max_stall_cnt);
    long long block_timeout = 0;
    if (config_module_parse_msec(config, name, "block_timeout_msec", &block_timeout) == 0) {
        // The upper bound is one hour in milliseconds, which also fits the 32-bit field it is cast
        // to.
        if (block_timeout < 0 || block_timeout > 3600000LL) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_init: %s->block_timeout_msec config value %lld invalid\n",
                       name, block_timeout);
            log_tcp_send_release(priv);
            return -1;
        }
        c.block_timeout = static_cast<int32_t>(block_timeout);
    }
    config_module_parse_int(config, name, "block_timeout_attempts", &c.block_attempts);
    // The client did not come into being if this fails, so only the configuration is released and
    // lm5_node_free is not called.
    if (qxd_lm5_nodes_tcpclient_create(&priv->lm5_tcp_client, name, &c) != 0) {
        log_tcp_send_release(priv);
        return -1;
    }
    // Connects the outer graph node to the client it contains. Both sit in one private block, so
    // the client's address stays fixed until log_tcp_send_destroy.
    lm5_node_wrapper(node, &priv->lm5_tcp_client);
    *private_data = priv;
    return 0;
}

void log_tcp_send_destroy(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_tcp_send_type *>(private_data);
    // The client goes first, while the host name and serializer options it was configured with
    // still exist.
    lm5_node_free(&priv->lm5_tcp_client);
    log_tcp_send_release(priv);
}

int log_tcp_send_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_tcp_send_type *>(private_data);
    const lm5_tcpclient_config_type &c = priv->lm5_tcp_client_config;
    auto *s = static_cast<qxd_lm5_serializer_config *>(c.serializer_config);
    // The prefix is built once and repeated before each key, so the output has the form of
    // configuration lines, such as name->remote_logger_port 514. The string must stay alive while
    // n is used.
    std::string p = std::string(priv->node->name) + "->";
    const char *n = p.c_str();
    return dump_result(
        format("%sremote_logger_host %s\n%sremote_logger_port %u\n%ssend_buffer_len %zd\n%sreconnect_delay_sec %d\n"
               "%sblock_on_full_buffer %s\n%suse_keepalive %s\n%skeepalive_count %d\n%skeepalive_idle %d\n"
               "%skeepalive_interval %d\n%speer_stall_timeout %d\n%speer_stall_count %d\n%sblock_timeout_msec %d\n"
               "%sblock_timeout_attempts %d\n%sunlimited_cats %d\n",
               n, c.hostname, n, static_cast<unsigned>(c.hostport), n, static_cast<ssize_t>(c.send_buffer_len), n,
               c.reconnect_delay_sec, n, yes_no(c.block_on_full_buffer), n, yes_no(c.use_keepalive), n, c.keep_cnt, n,
               c.keep_idle, n, c.keep_intvl, n, c.max_stall_time, n, c.max_stall_cnt, n, c.block_timeout, n,
               c.block_attempts, n, s->unlimited_cats),
        text);
}

// ---- Disk queue ----

void log_disk_queue_release(qxd_lm5_nodes_log_disk_queue_type *priv)
{
    // Safe for a partly filled configuration as long as unset pointers are null. The queue itself
    // must already be freed or never created.
    free(const_cast<char *>(priv->lm5_disk_queue_config.file_path));
    free(const_cast<char *>(priv->lm5_disk_queue_config.file_prefix));
    free(priv->lm5_disk_queue_config.serializer_config);
    delete priv;
}

int log_disk_queue_create(lm5_node_type *node, void *settings, void **private_data)
{
    auto *config = static_cast<configuration *>(settings);
    const char *name = node->name;
    auto *priv = new (std::nothrow) qxd_lm5_nodes_log_disk_queue_type();
    if (priv == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_disk_queue_create: memory error\n");
        return -1;
    }
    priv->node = node;
    disk_queue_config_type &c = priv->lm5_disk_queue_config;
    // Defaults first, then this node's own threshold and the decoder for log entry packets; the
    // settings read below can replace the threshold but not the decoder.
    c = disk_queue_config_defaults;
    c.max_disk_size_thresh = 102400;
    c.deserializer = qxd_lm5_pkt_f_log_entries_deserialize;
    // Logs, releases the block and yields -1 in one step. It passes only the node name, so it
    // suits messages with a single %s. After it runs, priv and c are gone and the caller must
    // return at once.
    auto fail = [&](const char *fmt) {
        qxlog_send(QXLOG_ERROR, fmt, name);
        log_disk_queue_release(priv);
        return -1;
    };
    char *text = nullptr;
    if (config_module_parse_string(config, name, "file_path", &text) != 0 || text == nullptr) {
        // The text is not in the configuration yet, so the release inside fail would miss it.
        free(text);
        return fail("qxd_lm5_nodes_log_disk_queue_create: %s->file_path config not found. required.\n");
    }
    c.file_path = text;
    // Ownership of the path has moved to the configuration. Without this reset, a failed lookup of
    // the prefix would free the path here and again in the release.
    text = nullptr;
    if (config_module_parse_string(config, name, "file_prefix", &text) != 0 || text == nullptr) {
        free(text);
        return fail("qxd_lm5_nodes_log_disk_queue_create: %s->file_prefix config not found. required.\n");
    }
    c.file_prefix = text;
    // Shared by the size settings below; it is read only after a lookup returned 0, so a value
    // left from the previous setting is not picked up.
    long long value = 0;
    if (config_module_parse_size(config, name, "disk_write_buffer", &value) == 0) {
        // The limit is one byte less than 1 GiB, unlike the forwarder's send buffer, which may be
        // exactly 1 GiB.
        if (value < 1 || value > 1073741823LL)
            return fail("qxd_lm5_nodes_log_disk_queue_create: %s->disk_write_buffer config is invalid value.\n");
        c.disk_write_buffer = static_cast<size_t>(value);
    }
    if (config_module_parse_size(config, name, "disk_read_buffer", &value) == 0) {
        if (value < 1 || value > 1073741823LL)
            return fail("qxd_lm5_nodes_log_disk_queue_create: %s->disk_read_buffer config is invalid value.\n");
        c.disk_read_buffer = static_cast<size_t>(value);
    }
    if (config_module_parse_size(config, name, "max_disk_size", &value) == 0) {
        if (value <= 0)
            return fail("qxd_lm5_nodes_log_disk_queue_create: %s->max_disk_size config is invalid value.\n");
        c.max_disk_size = value;
    }
    if (config_module_parse_size(config, name, "max_disk_size_thresh", &value) == 0) {
        // Both ends are inclusive: 10240 is refused and 10241 accepted. The default of 102400 set
        // above lies within the range.
        if (value < 10241 || value > 41943039LL) {
            // The printed bounds are the historical text, not the accepted range.
            qxlog_send(QXLOG_ERROR,
                       "qxd_lm5_nodes_log_disk_queue_create: %s->max_disk_size_thresh config is invalid value [%d,%d].\n",
                       name, 10240, 2097152);
            // Does by hand what fail does, because this message needs two more arguments than the
            // lambda can pass.
            log_disk_queue_release(priv);
            return -1;
        }
        c.max_disk_size_thresh = value;
    }
    int files = 0;
    if (config_module_parse_int(config, name, "num_files", &files) == 0) {
        // A queue needs at least two files, and the number may have at most three digits.
        if (files < 2 || files > 999)
            return fail("qxd_lm5_nodes_log_disk_queue_create: %s->num_files config is invalid value.\n");
        c.num_files = files;
    }
    qxd_lm5_serializer_config *serializer = serializer_config_create(config, name);
    if (serializer == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_disk_queue_create: memory allocation error\n");
        log_disk_queue_release(priv);
        return -1;
    }
    c.serializer_config = serializer;
    // Runs after all settings are in place. On failure there is no queue to free, only the
    // configuration.
    if (disk_queue_create(&priv->lm5_disk_queue, name, &c) != 0) {
        log_disk_queue_release(priv);
        return -1;
    }
    lm5_node_wrapper(node, &priv->lm5_disk_queue);
    *private_data = priv;
    return 0;
}

void log_disk_queue_destroy(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_disk_queue_type *>(private_data);
    // Same order as for the forwarder: the queue is freed while its path, prefix and serializer
    // options are still there.
    lm5_node_free(&priv->lm5_disk_queue);
    log_disk_queue_release(priv);
}

int log_disk_queue_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_disk_queue_type *>(private_data);
    const disk_queue_config_type &c = priv->lm5_disk_queue_config;
    auto *s = static_cast<qxd_lm5_serializer_config *>(c.serializer_config);
    std::string p = std::string(priv->node->name) + "->";
    const char *n = p.c_str();
    // Sizes are cast to the signed types that %zd and %jd expect, so the text is right whatever
    // the width of the fields.
    return dump_result(format("%sfile_path %s\n%sfile_prefix %s\n%sdisk_write_buffer %zd\n%sdisk_read_buffer %zd\n"
                              "%smax_disk_size %jd\n%smax_disk_size_thresh %jd\n%snum_files %d\n%sunlimited_cats %d\n",
                              n, c.file_path, n, c.file_prefix, n, static_cast<ssize_t>(c.disk_write_buffer), n,
                              static_cast<ssize_t>(c.disk_read_buffer), n, static_cast<intmax_t>(c.max_disk_size), n,
                              static_cast<intmax_t>(c.max_disk_size_thresh), n, c.num_files, n, s->unlimited_cats),
                       text);
}

// ---- Mirror and timer ----

int mirror_create(lm5_node_type *node, void *settings, void **private_data)
{
    auto *config = static_cast<configuration *>(settings);
    auto *priv = new (std::nothrow) qxd_lm5_nodes_mirror_type();
    if (priv == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_mirror_create: memory error\n");
        return -1;
    }
    priv->node = node;
    // The mode used when the setting is absent; an unknown text is an error and does not fall back
    // to it.
    priv->lm5_mirror_config.failmode = LM5_MIRROR_ERR_FAIL;
    char *mode = nullptr;
    if (config_module_parse_string(config, node->name, "failure_mode", &mode) == 0 && mode != nullptr) {
        int m = lm5_mirror_failmode_from_str(mode);
        // The text is needed only for the conversion, so it is freed before the result is checked
        // and no path can leak it.
        free(mode);
        // A negative number marks a text that is not a known mode, and must be caught before the
        // cast to the enum.
        if (m < 0) {
            qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_mirror_create: %s->failure_mode config invalid value.\n", node->name);
            delete priv;
            return -1;
        }
        priv->lm5_mirror_config.failmode = static_cast<lm5_mirror_failmodes_enum>(m);
    }
    if (lm5_mirror_create(&priv->lm5_mirror, node->name, &priv->lm5_mirror_config) != 0) {
        delete priv;
        return -1;
    }
    lm5_node_wrapper(node, &priv->lm5_mirror);
    *private_data = priv;
    return 0;
}

void mirror_destroy(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_mirror_type *>(private_data);
    // The mirror and its configuration share the private block, so the mirror is freed before the
    // block is deleted.
    lm5_node_free(&priv->lm5_mirror);
    delete priv;
}

int mirror_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_mirror_type *>(private_data);
    return dump_result(format("%s->failure_mode %s\n", priv->node->name,
                              lm5_mirror_failmode_to_str(priv->lm5_mirror_config.failmode)),
                       text);
}

int timer_create(lm5_node_type *node, void *settings, void **private_data)
{
    auto *config = static_cast<configuration *>(settings);
    auto *priv = new (std::nothrow) qxd_lm5_nodes_timer_type();
    if (priv == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_timer_create: memory error\n");
        return -1;
    }
    priv->node = node;
    priv->lm5_timer_config = lm5_timer_config_defaults;
    char *schedule = nullptr;
    // The schedule is read as a whole line, unlike the single-value settings of the other nodes.
    // It is required: without it the node is not created.
    if (config_module_parse_line(config, node->name, "schedule", &schedule) != 0 || schedule == nullptr) {
        free(schedule);
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_timer_create: missing required param %s\n", "schedule");
        delete priv;
        return -1;
    }
    // The configuration now holds the heap text, which must last as long as the timer and is also
    // what timer_dump prints. On success timer_destroy frees it.
    priv->lm5_timer_config.schedule = schedule;
    if (lm5_timer_create(&priv->lm5_timer, node->name, &priv->lm5_timer_config) != 0) {
        free(schedule);
        delete priv;
        return -1;
    }
    lm5_node_wrapper(node, &priv->lm5_timer);
    *private_data = priv;
    return 0;
}

void timer_destroy(void *private_data)
{
    auto *priv = static_cast<qxd_lm5_nodes_timer_type *>(private_data);
    // The timer stops using its schedule before the text is freed.
    lm5_node_free(&priv->lm5_timer);
    free(const_cast<char *>(priv->lm5_timer_config.schedule));
    delete priv;
}

int timer_dump(void *private_data, char **text)
{
    auto *priv = static_cast<qxd_lm5_nodes_timer_type *>(private_data);
    return dump_result(format("%s->schedule %s\n", priv->node->name, priv->lm5_timer_config.schedule), text);
}

// Common setup for node types that wrap a library node. Only create, destroy and dump are filled
// in; the create functions connect the rest with lm5_node_wrapper. The function table and the
// limits are locals, so the node must keep copies of them.
int wrapper_factory(lm5_node_type *node, const char *name, configuration *config,
                    int (*create)(lm5_node_type *, void *, void **), void (*destroy)(void *),
                    int (*dump)(void *, char **), lm5_node_config_type policy)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = create;
    f.destroy_func = destroy;
    f.config_dump_func = dump;
    return lm5_node_init(node, config, name, &f, &policy) == 0 ? 0 : -1;
}

// Failover and load balancing hand each entry to one forwarder, and what a forwarder took stays
// taken: when it dies, the entries it held reach it when it returns, never the live one, and are
// lost if this server stops first. The dump says so.
int spreader_dump(void *, char **text)
{
    return dump_result("# Node contains no configuration details\n# entries a forwarder below took stay with it when it "
                       "dies: each forwarder needs its own disk queue to be loss-free\n",
                       text);
}

// Reading the count and storing it again are separate steps, so only one thread may add nodes at a
// time. A full list logs an error and returns -1 without changing anything.
int snmp_list_add(snmp_node_list &list, lm5_node_type *node, const char *caller)
{
    int count = list.count.load(std::memory_order_relaxed);
    if (count >= QXD_LM5_NODES_SNMP_MAX_NODES) {
        qxlog_send(QXLOG_ERROR, "%s: can't add node.  too many nodes!\n", caller);
        return -1;
    }
    // A relaxed store is enough for the slot, because the release store of the count that follows
    // makes it visible to a reader that loads the count with acquire. Swapping the two lines would
    // break that.
    list.nodes[count].store(node, std::memory_order_relaxed);
    list.count.store(count + 1, std::memory_order_release);
    return 0;
}

}  // namespace

// ---- Factories ----

int qxd_lm5_nodes_log_sender_factory(lm5_node_type *node, const char *name, configuration *config)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = log_sender_create;
    f.destroy_func = log_sender_destroy;
    f.config_dump_func = log_sender_dump;
    f.sig_start_func = log_sender_sig_handler;
    f.sig_stop_func = log_sender_sig_handler;
    f.sig_error_func = log_sender_sig_handler;
    lm5_node_config_type policy = limits(1, 0, 1, 0);
    return lm5_node_init(node, config, name, &f, &policy) == 0 ? 0 : -1;
}

// Makes a disk writer flush after every batch. Nodes of other types are recognised by their
// destroy function and left alone, because casting their private data to a disk writer would
// corrupt them. A node whose private data is not set is ignored too.
void qxd_lm5_nodes_log_writer_mark_remote(lm5_node_type *node)
{
    if (node == nullptr || node->functions.destroy_func != log_writer_free || node->private_data == nullptr)
        return;
    static_cast<qxd_lm5_nodes_log_writer_type *>(node->private_data)->logger_local.flush_every_batch = true;
}

// A writer ends a path through the graph: it takes no channel below and needs at least one above.
// START goes up from start_func, and packets come in through log_writer_packet.
int qxd_lm5_nodes_log_writer_factory(lm5_node_type *node, const char *name, configuration *config)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = log_writer_init;
    f.destroy_func = log_writer_free;
    f.add_func = output_add<qxd_lm5_nodes_log_writer_type>;
    f.start_func = output_start<qxd_lm5_nodes_log_writer_type>;
    f.packet_handler_func = log_writer_packet;
    f.config_dump_func = log_writer_config_dump;
    f.flush_func = log_writer_flush;
    lm5_node_config_type policy = limits(0, 1, 0, -1);
    return lm5_node_init(node, config, name, &f, &policy) == 0 ? 0 : -1;
}

int qxd_lm5_nodes_syslog_factory(lm5_node_type *node, const char *name, configuration *config)
{
    lm5_node_functions_type f = lm5_node_functions_initializer;
    f.create_func = syslog_init;
    f.destroy_func = syslog_free;
    f.add_func = output_add<qxd_lm5_nodes_syslog_type>;
    f.start_func = output_start<qxd_lm5_nodes_syslog_type>;
    f.packet_handler_func = syslog_packet;
    f.config_dump_func = syslog_config_dump;
    f.flush_func = syslog_flush;
    lm5_node_config_type policy = limits(0, 1, 0, -1);
    return lm5_node_init(node, config, name, &f, &policy) == 0 ? 0 : -1;
}

int qxd_lm5_nodes_log_tcp_send_factory(lm5_node_type *node, const char *name, configuration *config)
{
    if (wrapper_factory(node, name, config, log_tcp_send_create, log_tcp_send_destroy, log_tcp_send_dump,
                        limits(0, 1, 0, -1)) != 0)
        return -1;
    // The result is ignored: a forwarder that no longer fits in the list still works and is merely
    // left out of the SNMP sums.
    qxd_lm5_nodes_log_tcp_snmp_add_node(node);
    return 0;
}

// Unlike the forwarder, a queue sits in the middle of a path and must have one node below it. It
// joins the statistics list only after it was created, so the list holds no failed nodes.
int qxd_lm5_nodes_log_disk_queue_factory(lm5_node_type *node, const char *name, configuration *config)
{
    if (wrapper_factory(node, name, config, log_disk_queue_create, log_disk_queue_destroy, log_disk_queue_dump,
                        limits(1, 1, 1, -1)) != 0)
        return -1;
    qxd_lm5_nodes_log_disk_queue_snmp_add_node(node);
    return 0;
}

int qxd_lm5_nodes_mirror_factory(lm5_node_type *node, const char *name, configuration *config)
{
    return wrapper_factory(node, name, config, mirror_create, mirror_destroy, mirror_dump, limits(1, 1, -1, -1));
}

// The schedule is required, so this fails when the node has no such line.
int qxd_lm5_nodes_timer_factory(lm5_node_type *node, const char *name, configuration *config)
{
    return wrapper_factory(node, name, config, timer_create, timer_destroy, timer_dump, limits(1, 1, 1, -1));
}

int qxd_lm5_nodes_failover_factory(lm5_node_type *node, const char *name, configuration *)
{
    if (failover_create(node, name) != 0)
        return -1;
    // The library fills the function table while creating the node, so the dump can be replaced
    // only afterwards.
    node->functions.config_dump_func = spreader_dump;
    return 0;
}

int qxd_lm5_nodes_devnull_factory(lm5_node_type *node, const char *name, configuration *)
{
    return devnull_create(node, name) == 0 ? 0 : -1;
}

int qxd_lm5_nodes_lb_rr_factory(lm5_node_type *node, const char *name, configuration *)
{
    lm5_loadbalance_config_type c{1, LM5_LOADBALANCE_ROUNDROBIN};
    if (lm5_loadbalance_create(node, name, &c) != 0)
        return -1;
    // Set after creation for the same reason as in the failover factory.
    node->functions.config_dump_func = spreader_dump;
    return 0;
}

int qxd_lm5_nodes_lb_size_factory(lm5_node_type *node, const char *name, configuration *)
{
    lm5_loadbalance_config_type c{1, LM5_LOADBALANCE_BYSIZE};
    if (lm5_loadbalance_create(node, name, &c) != 0)
        return -1;
    node->functions.config_dump_func = spreader_dump;
    return 0;
}

// ---- Entry node send ----

int qxd_lm5_nodes_log_sender_send(lm5_node_type *node, logger_entry *log_entries, int log_entries_cnt)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(node->private_data);
    bool send = true;
    if (log_entries_cnt > 0) {
        // A real batch ends the idle period, so the next empty call starts the one-second pacing
        // over.
        priv->no_records_trigger = 0;
    } else {
        // While idle an empty packet carries queued signals through at most once a second.
        time_t now = current_time.load();
        if (!priv->no_records_trigger) {
            // The first idle call sends nothing and only sets the start. If it comes at time 100,
            // the mark is 101; a call at 101 still waits, the one at 102 sends and moves the mark
            // to 102, and the next may send at 103.
            priv->no_records_timestamp = now + 1;
            priv->no_records_trigger = 1;
            send = false;
        } else if (priv->no_records_timestamp > 0 && priv->no_records_timestamp < now) {
            priv->no_records_timestamp = now;
        } else {
            send = false;
        }
    }
    // A negative count is treated like an empty batch, which also keeps the cast to an unsigned
    // type from giving a huge number.
    const size_t count = static_cast<size_t>(log_entries_cnt > 0 ? log_entries_cnt : 0);
    if (priv->held_head != nullptr) {
        // Nothing overtakes held entries: a new batch queues behind them, and they go again
        // once downstream has said START.
        if (count > 0)
            log_sender_hold(priv, log_entries, count);
        if (priv->error.load()) {
            // The error is tested before stopped, because no START will follow it and waiting
            // would hold the entries for good. The batch just queued is in this count too.
            log_sender_note_refusal(priv, priv->held_count);
            log_sender_free_held(priv);
        } else if (!priv->stopped.load()) {
            // The new batch goes in the same packet as the older entries, behind them, so order is
            // kept.
            log_sender_resend_held(node, priv, true);
            // The resend already sent a packet down, so an empty one in the same call would add
            // nothing.
            send = false;
        }
        // Only the idle pacing's empty packet still goes, to carry queued signals.
        if (send && count == 0) {
            // The outcome is not used, since an empty packet has no entries that could be refused.
            log_sender_outcome out{};
            log_sender_send_list(node, priv, nullptr, 0, &out);
        }
    } else if (send) {
        log_sender_outcome out{};
        if (!log_sender_send_list(node, priv, log_entries, count, &out))
            return -1;
        // Looks at what is left and not at the result code, so a failed send that still took all
        // entries loses nothing. For an idle packet this is 0.
        if (out.rest_count > 0) {
            // A refusal that START ends keeps the entries; any other loses them, counted.
            if (out.flow_control)
                log_sender_hold(priv, out.rest, out.rest_count);
            else
                log_sender_note_refusal(priv, out.rest_count);
        }
    }
    // Checked after the send, so an error raised by this very batch is returned at once.
    if (priv->error.load())
        return -1;
    // Held entries alone are enough for -2, even when START has come meanwhile: they have to go
    // out before newer ones.
    if (priv->stopped.load() || priv->held_head != nullptr)
        return -2;
    return log_entries_cnt;
}

// Call it while the graph below can still take packets and before the node is destroyed. Held
// entries get one last blocking offer; with keep_on_stop false, those refused are counted and
// freed even if downstream says STOP.
void qxd_lm5_nodes_log_sender_shutdown(lm5_node_type *node)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(node->private_data);
    if (priv == nullptr)
        return;
    if (priv->held_head != nullptr) {
        if (priv->error.load()) {
            log_sender_note_refusal(priv, priv->held_count);
            log_sender_free_held(priv);
        } else {
            log_sender_resend_held(node, priv, false);
        }
    }
    // The last chance to say what was lost.
    if (priv->refused_batches > 0)
        log_sender_report_refusals(priv);
}

// A node without private data reports 0.
size_t qxd_lm5_nodes_log_sender_held(lm5_node_type *node)
{
    auto *priv = static_cast<qxd_lm5_nodes_log_sender_type *>(node->private_data);
    return priv != nullptr ? priv->held_count : 0;
}

// ---- Statistics ----

int qxd_lm5_nodes_log_tcp_snmp_add_node(lm5_node_type *node)
{
    return snmp_list_add(tcp_list, node, "qxd_lm5_nodes_log_tcp_snmp_add_node");
}

int qxd_lm5_nodes_log_disk_queue_snmp_add_node(lm5_node_type *node)
{
    return snmp_list_add(disk_queue_list, node, "qxd_lm5_nodes_log_disk_queue_snmp_add_node");
}

void qxd_lm5_nodes_log_tcp_snmp_task(void *)
{
    // Slots in order: packets sent, send errors, bytes sent, connect attempts, successes,
    // failures, and lost in the send buffer. The stores at the end use the same indexes.
    unsigned long sums[7] = {0, 0, 0, 0, 0, 0, 0};
    // The acquire load pairs with the release store in snmp_list_add, so the slots below this
    // count are filled and can be read relaxed.
    int count = tcp_list.count.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++) {
        auto *stats = static_cast<lm5_tcpclient_stats_type *>(lm5_node_get_stats(tcp_list.nodes[i].load(std::memory_order_relaxed)));
        // A node without statistics is skipped and the others are still summed.
        if (stats == nullptr)
            continue;
        sums[0] += stats->pktsSent;
        sums[1] += stats->pktSendErrors;
        sums[2] += stats->bytesSent;
        sums[3] += stats->connectAttempts;
        sums[4] += stats->connectSuccess;
        sums[5] += stats->connectFailures;
        sums[6] += stats->lostInSndBuf;
    }
    qxd_lm5_nodes_log_tcp_send_snmp_type &s = qxd_lm5_nodes_log_tcp_send_snmp;
    // Takes the distance between the totals in whichever direction is not negative, so a total
    // that shrank cannot wrap to a huge unsigned number. From 200 to 1200 gives 1000 / 5 = 200 per
    // second; the division drops fractions, so 4 packets in an interval show as 0.
    auto rate = [](unsigned long now, unsigned long before) {
        return (now > before ? now - before : before - now) / static_cast<unsigned long>(kSnmpInterval);
    };
    // The rates must be stored before the totals, because the published total still holds the
    // previous run's value. The other way round, both rates would be 0.
    s.qxdLoggerPktsSentPerSecond.store(rate(sums[0], s.qxdLoggerPktsSent.load()));
    s.qxdLoggerBytesSentPerSecond.store(rate(sums[2], s.qxdLoggerBytesSent.load()));
    s.qxdLoggerPktsSent.store(sums[0]);
    s.qxdLoggerPktsSendErrors.store(sums[1]);
    s.qxdLoggerBytesSent.store(sums[2]);
    s.qxdLoggerConnectAttempts.store(sums[3]);
    s.qxdLoggerConnectSuccess.store(sums[4]);
    s.qxdLoggerConnectFailed.store(sums[5]);
    s.qxdLoggerLostInSndBuf.store(sums[6]);
}

void qxd_lm5_nodes_log_disk_queue_snmp_task(void *)
{
    // Summed in 64 bits, matching the 64-bit counter it is published as; the file count uses a
    // 32-bit one.
    uint64_t lost_bytes = 0;
    unsigned long lost_files = 0;
    int count = disk_queue_list.count.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++) {
        auto *stats =
            static_cast<lm5_disk_queue_stats_type *>(lm5_node_get_stats(disk_queue_list.nodes[i].load(std::memory_order_relaxed)));
        if (stats == nullptr)
            continue;
        lost_bytes += static_cast<uint64_t>(stats->logLostBytes);
        lost_files += static_cast<unsigned long>(stats->logLostFiles);
    }
    // The sums are built in locals and stored once, so the agent does not see a half-added total.
    qxd_lm5_nodes_log_disk_queue_snmp.qxdLoggerDiskQueueLostBytes.store(lost_bytes);
    qxd_lm5_nodes_log_disk_queue_snmp.qxdLoggerDiskQueueLostFiles.store(lost_files);
}

int qxd_lm5_nodes_log_snmp_activate(void)
{
    // The list may still be empty at this point: the task reads the count anew on each run.
    tcp_list.task = add_cron_task(kSnmpInterval, qxd_lm5_nodes_log_tcp_snmp_task, nullptr);
    if (tcp_list.task == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_tcp_send_snmp_activate: error creating cron task\n");
        return -1;
    }
    disk_queue_list.task = add_cron_task(kSnmpInterval, qxd_lm5_nodes_log_disk_queue_snmp_task, nullptr);
    if (disk_queue_list.task == nullptr) {
        qxlog_send(QXLOG_ERROR, "qxd_lm5_nodes_log_disk_queue_snmp_activate: error creating cron task\n");
        return -1;
    }
    qxd_lm5_nodes_log_tcp_send_snmp_type &s = qxd_lm5_nodes_log_tcp_send_snmp;
    // Starts the forwarder values from 0, so the first rates after activation are not measured
    // against the totals of an earlier graph.
    for (auto *field : {&s.qxdLoggerPktsSent, &s.qxdLoggerPktsSendErrors, &s.qxdLoggerBytesSent,
                        &s.qxdLoggerConnectAttempts, &s.qxdLoggerConnectSuccess, &s.qxdLoggerConnectFailed,
                        &s.qxdLoggerLostInSndBuf, &s.qxdLoggerPktsSentPerSecond, &s.qxdLoggerBytesSentPerSecond})
        field->store(0);
    // The agent keeps registrations for the life of the process: register once.
    if (snmp_registered)
        return 0;
    // Set before the calls below, whose results are not checked, so a later activation does not
    // try them again.
    snmp_registered = true;
    qxd_lm5_nodes_log_disk_queue_snmp_type &d = qxd_lm5_nodes_log_disk_queue_snmp;
// Expands to ten arguments, the common front of all object identifiers below. 1.3.6.1.4.1 is the
// standard branch for private enterprises; the number after the macro picks the object.
#define QXD_LM5_E 1, 3, 6, 1, 4, 1, 47113, 1, 1, 2
    snmp_lib_add_counter32("qxdLoggerPktsSent", &s.qxdLoggerPktsSent, QXD_LM5_E, 50, 0);
    snmp_lib_add_counter32("qxdLoggerPktsSendErrors", &s.qxdLoggerPktsSendErrors, QXD_LM5_E, 51, 0);
    snmp_lib_add_counter32("qxdLoggerBytesSent", &s.qxdLoggerBytesSent, QXD_LM5_E, 73, 0);
    snmp_lib_add_counter32("qxdLoggerConnectAttempts", &s.qxdLoggerConnectAttempts, QXD_LM5_E, 74, 0);
    snmp_lib_add_counter32("qxdLoggerConnectSuccess", &s.qxdLoggerConnectSuccess, QXD_LM5_E, 75, 0);
    snmp_lib_add_counter32("qxdLoggerConnectFailed", &s.qxdLoggerConnectFailed, QXD_LM5_E, 76, 0);
    snmp_lib_add_counter32("qxdLoggerLostInSndBuf", &s.qxdLoggerLostInSndBuf, QXD_LM5_E, 77, 0);
    // The only 64-bit counter here; the field behind it must be as wide as the one registered.
    snmp_lib_add_counter64("qxdLoggerDiskQueueLostBytes", &d.qxdLoggerDiskQueueLostBytes, QXD_LM5_E, 78, 0);
    snmp_lib_add_counter32("qxdLoggerDiskQueueLostFiles", &d.qxdLoggerDiskQueueLostFiles, QXD_LM5_E, 79, 0);
    snmp_lib_add_counter32("qxdLoggerBytesSendPerSecond", &s.qxdLoggerBytesSentPerSecond, QXD_LM5_E, 90, 0);
    snmp_lib_add_counter32("qxdLoggerPktsSendPerSecond", &s.qxdLoggerPktsSentPerSecond, QXD_LM5_E, 91, 0);
#undef QXD_LM5_E
    return 0;
}

// Clears both lists as well as the tasks, so after it the factories have to add nodes again before
// there is anything to sum. Run it before the graph is freed, because the lists hold plain
// pointers to its nodes.
int qxd_lm5_nodes_log_snmp_deactivate(void)
{
    // The counts go to 0 before the tasks are removed, so a run that starts in between finds no
    // nodes to read.
    tcp_list.count.store(0);
    disk_queue_list.count.store(0);
    del_cron_task(tcp_list.task);
    del_cron_task(disk_queue_list.task);
    tcp_list.task = nullptr;
    disk_queue_list.task = nullptr;
    return 0;
}

// Prepares for building a new graph: empty lists, and the next disk writer asks for the local-log
// SNMP objects again. The cron tasks and snmp_registered are left as they are.
void qxd_lm5_nodes_reset(void)
{
    tcp_list.count.store(0);
    disk_queue_list.count.store(0);
    first_disk_writer_done = false;
}
