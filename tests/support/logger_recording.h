// Observing request-log entries in-process: a recording pair of output rows for the logger
// (per batch its row, count and a copy of every entry; scripted results; a batch can be held
// until released) and an in-process start and stop of the logger module. Header-only: only
// tests that link the daemon's library include it.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "logger.h"
#include "qxpolicy.h"

namespace qxtest {

// A copy of one entry; absent texts read "<null>".
struct RecordedEntry {
    time_t time = 0;
    qx_ipaddr ip{}, peer_address{}, dstip{};
    std::string user, group, policy, tag, catstr, all_catstr, url, logger_identifier, user_agent, referrer, data;
    int64_t clientid = 0;
    int client_enable_ext_stats = 0, gid = 0, group_enable_ext_stats = 0, status = 0, http_method = 0, type = 0;
    int time_source_address = 0;
    bool has_cats = false;
    std::vector<uint32_t> cats;
    // What only a close look at how the entry was made shows.
    std::string module, workstation, screenshot;
    int pid = 0, cat = 0, protected_fields = 0;
    uint32_t cats_size = 0;           // the set's capacity
    bool texts_in_block = false;      // every present text lies in the entry's own block
    size_t block_size = 0;
};

struct RecordedBatch {
    int row = 0;
    int count = 0;
    long pass = 0;  // the row's pass that carried it (see passes())
    std::vector<RecordedEntry> entries;
};

class LoggerRecorder {
public:
    static LoggerRecorder &get()
    {
        static LoggerRecorder recorder;
        return recorder;
    }
    // Forgets everything recorded and scripted.
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock_);
        batches_.clear();
        flushes_.clear();
        for (int row = 0; row < LOGGER_HANDLER_COUNT; row++) {
            script_[row].clear();
            empty_result_[row] = 0;
            passes_[row] = 0;
        }
        hold_next_ = false;
        holding_ = false;
    }
    // Results of the next non-empty batches of a row (afterwards: the batch's count).
    void script(int row, std::vector<int> results)
    {
        std::lock_guard<std::mutex> guard(lock_);
        script_[row].insert(script_[row].end(), results.begin(), results.end());
    }
    // The result of the row's empty batches (0 unless set).
    void set_empty_result(int row, int result)
    {
        std::lock_guard<std::mutex> guard(lock_);
        empty_result_[row] = result;
    }
    // The next non-empty batch stays in its output until release().
    void hold_next()
    {
        std::lock_guard<std::mutex> guard(lock_);
        hold_next_ = true;
    }
    // Lets the held batch go on (a hold_next() set meanwhile stays set).
    void release()
    {
        std::lock_guard<std::mutex> guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }
    // Lets every batch go on and holds none later.
    void release_all()
    {
        std::lock_guard<std::mutex> guard(lock_);
        hold_next_ = false;
        holding_ = false;
        changed_.notify_all();
    }
    bool wait_holding(int seconds) { return wait(seconds, [this] { return holding_; }); }
    // Waits until the row's batches carried at least n entries.
    bool wait_entries(int row, size_t n, int seconds)
    {
        return wait(seconds, [this, row, n] { return entries_locked(row).size() >= n; });
    }
    // Waits until the row's output ran n more times than `since`.
    bool wait_passes(int row, long since, long n, int seconds)
    {
        return wait(seconds, [this, row, since, n] { return passes_[row] >= since + n; });
    }
    long passes(int row)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return passes_[row];
    }
    std::vector<RecordedBatch> batches()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return batches_;
    }
    std::vector<RecordedEntry> entries(int row)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_locked(row);
    }
    // Every flush call: its argument and the policy queue's size at that moment.
    std::vector<std::pair<int, int>> flushes()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return flushes_;
    }
    // The rows to install with logger_set_loggers.
    static const logger_def *rows()
    {
        static const logger_def table[LOGGER_HANDLER_COUNT] = {
            {"record", nullptr, nullptr, nullptr, nullptr, process_policy, flush_policy},
            {"record_remote", nullptr, nullptr, nullptr, nullptr, process_remote, nullptr},
        };
        return table;
    }

private:
    template <typename Pred>
    bool wait(int seconds, Pred pred)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(seconds), pred);
    }
    std::vector<RecordedEntry> entries_locked(int row)
    {
        std::vector<RecordedEntry> out;
        for (const RecordedBatch &batch : batches_) {
            if (batch.row == row)
                out.insert(out.end(), batch.entries.begin(), batch.entries.end());
        }
        return out;
    }
    static std::string text(const char *value) { return value != nullptr ? value : "<null>"; }
    static RecordedEntry copy(const logger_entry *e)
    {
        RecordedEntry r;
        r.time = e->time;
        r.ip = e->ip;
        r.peer_address = e->peer_address;
        r.dstip = e->dstip;
        r.user = text(e->user);
        r.group = text(e->group);
        r.policy = text(e->policy);
        r.tag = text(e->tag);
        r.catstr = text(e->catstr);
        r.all_catstr = text(e->all_catstr);
        r.url = text(e->url);
        r.logger_identifier = text(e->logger_identifier);
        r.user_agent = text(e->user_agent);
        r.referrer = text(e->referrer);
        r.data = text(e->data);
        r.clientid = e->clientid;
        r.client_enable_ext_stats = e->client_enable_ext_stats;
        r.gid = e->gid;
        r.group_enable_ext_stats = e->group_enable_ext_stats;
        r.status = e->status;
        r.http_method = e->http_method;
        r.type = e->type;
        r.time_source_address = e->time_source_address;
        r.has_cats = e->cats != nullptr;
        if (e->cats != nullptr) {
            r.cats.assign(e->cats->catnums, e->cats->catnums + e->cats->num);
            r.cats_size = e->cats->size;
        }
        r.module = text(e->module);
        r.workstation = text(e->workstation);
        r.screenshot = text(e->screenshot);
        r.pid = e->pid;
        r.cat = e->cat;
        r.protected_fields = e->protected_fields;
        r.block_size = e->block_size;
        r.texts_in_block = e->block_size > 0;
        for (const char *t : {e->user, e->group, e->policy, e->tag, e->catstr, e->all_catstr, e->url,
                              e->logger_identifier, e->user_agent, e->referrer, e->data}) {
            const char *start = reinterpret_cast<const char *>(e);
            if (t != nullptr && !(t >= start + sizeof *e && t < start + e->block_size))
                r.texts_in_block = false;
        }
        return r;
    }
    int process(int row, logger_entry *entries, int count)
    {
        std::unique_lock<std::mutex> guard(lock_);
        passes_[row]++;
        int result = empty_result_[row];
        if (count > 0) {
            RecordedBatch batch;
            batch.row = row;
            batch.count = count;
            batch.pass = passes_[row];
            for (logger_entry *e = entries; e != nullptr && static_cast<int>(batch.entries.size()) < count;
                 e = e->next)
                batch.entries.push_back(copy(e));
            batches_.push_back(batch);
            result = count;
            if (!script_[row].empty()) {
                result = script_[row].front();
                script_[row].pop_front();
            }
            if (hold_next_) {
                hold_next_ = false;
                holding_ = true;
                changed_.notify_all();
                changed_.wait(guard, [this] { return !holding_; });
            }
        }
        changed_.notify_all();
        return result;
    }
    static int process_policy(logger_entry *entries, int count)
    {
        return get().process(LOGGER_POLICY_HANDLER, entries, count);
    }
    static int process_remote(logger_entry *entries, int count)
    {
        return get().process(LOGGER_QXLOGGER_HANDLER, entries, count);
    }
    static void flush_policy(int flush)
    {
        LoggerRecorder &self = get();
        std::lock_guard<std::mutex> guard(self.lock_);
        // The logger thread holds the queue lock while it flushes.
        self.flushes_.emplace_back(flush, logger_policy_queue.size);
        self.changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RecordedBatch> batches_;
    std::vector<std::pair<int, int>> flushes_;
    std::deque<int> script_[LOGGER_HANDLER_COUNT];
    int empty_result_[LOGGER_HANDLER_COUNT] = {};
    long passes_[LOGGER_HANDLER_COUNT] = {};
    bool hold_next_ = false;
    bool holding_ = false;
};

// Starts the logger module in this process with the recording rows and the given settings
// lines, as the daemon's first load does: its initialize result. A new start leaves the
// deny-page state.
inline int logger_test_start(const std::vector<std::string> &lines, int onstartup = 1)
{
    configuration *conf = config_configuration_create();
    if (conf == nullptr)
        return -100;
    for (const std::string &line : lines)
        config_configuration_add_line(conf, "%s", line.c_str());
    if (onstartup)
        logger_set_loggers(LoggerRecorder::rows());
    int rc = logger_config_initialize(onstartup, conf, nullptr, nullptr);
    config_configuration_free(conf);
    return rc;
}

// A reload as the configuration manager runs it, with a policy object of its own: the module's
// initialize, then either the install (the policy in service goes out of service: its terminate)
// or the failure (the load's own policy is discarded: its terminate). The initialize's result.
inline int logger_test_reload(const std::vector<std::string> &lines, bool installed)
{
    configuration *conf = config_configuration_create();
    if (conf == nullptr)
        return -100;
    for (const std::string &line : lines)
        config_configuration_add_line(conf, "%s", line.c_str());
    QuorvexPolicy in_service{};
    in_service.active = 1;
    QuorvexPolicy load{};
    int rc = logger_config_initialize(0, conf, &load, nullptr);
    config_configuration_free(conf);
    if (installed) {
        load.active = 1;
        logger_config_terminate(0, &in_service);
    } else {
        logger_config_terminate(0, &load);
    }
    return rc;
}

// Stops the logger as shutdown does and puts the default rows back. The recorder is emptied too:
// a scripted failure left in it would fail the next start's outputs (a stopped queue then holds
// every adder of a later test).
inline void logger_test_stop()
{
    LoggerRecorder::get().release_all();
    logger_config_terminate(1, nullptr);
    logger_set_loggers(nullptr);
    LoggerRecorder::get().reset();
}

}  // namespace qxtest
