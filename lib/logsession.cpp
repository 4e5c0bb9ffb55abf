// Live log sessions and session sets: rings of recent lines per session, text filters built from
// "filter=" query tokens, expiry of unsampled sessions. Owns no threads; a locked set serialises
// every operation on its own mutex.
#include "logsession.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qxlog.h"
#include "qxtime.h"

namespace {

time_t logsession_now()
{
    return current_time;
}

// Allocation failures met while a set lock is held are reported once the lock is released:
// the report is itself a log line that may be offered to that very set.
thread_local int logsession_lock_depth = 0;
thread_local const char *logsession_failed_file = nullptr;
thread_local int logsession_failed_line = 0;

void logsession_memory_error__(const char *file, int line)
{
    if (logsession_lock_depth > 0) {
        logsession_failed_file = file;
        logsession_failed_line = line;
        return;
    }
    qxlog_memory_error__(file, line);
}
#define logsession_memory_error() logsession_memory_error__(__FILE__, __LINE__)

// Holds the set's mutex for the scope when the set was created locked.
class logsession_set_guard {
public:
    explicit logsession_set_guard(logsession_set_t *set) : lock_(set->lock, std::defer_lock)
    {
        if (set->locked_set)
            lock_.lock();
        logsession_lock_depth++;
    }
    ~logsession_set_guard()
    {
        if (lock_.owns_lock())
            lock_.unlock();
        if (--logsession_lock_depth == 0 && logsession_failed_file) {
            const char *file = logsession_failed_file;
            logsession_failed_file = nullptr;
            qxlog_memory_error__(file, logsession_failed_line);
        }
    }
    logsession_set_guard(const logsession_set_guard &) = delete;
    logsession_set_guard &operator=(const logsession_set_guard &) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// The values of the query's tokens that begin with key, in order; tokens are separated by single
// blanks and tokens with an empty value are ignored.
std::vector<std::string> logsession_query_values(const char *query, const char *key)
{
    std::vector<std::string> values;
    size_t keylen = strlen(key);
    const char *p = query;
    while (true) {
        const char *end = strchr(p, ' ');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len > keylen && strncmp(p, key, keylen) == 0)
            values.emplace_back(p + keylen, len - keylen);
        if (!end)
            break;
        p = end + 1;
    }
    return values;
}

std::string logsession_join(const std::vector<std::string> &parts, const char *delimiter)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i)
            out += delimiter;
        out += parts[i];
    }
    return out;
}

// Bound of logsession_expression_size: some ten megabytes of compiled expression.
constexpr uint64_t LOGSESSION_MAX_EXPRESSION_NODES = 1 << 16;

// Parses an interval "{m}", "{m,}" or "{m,n}" at expr[i]; its largest count (m + 1 for "{m,}")
// and the index after it, or 0 when it is not an interval.
uint64_t logsession_interval(const std::string &expr, size_t &i)
{
    size_t j = i + 1;
    uint64_t numbers[2] = {0, 0};
    int count = 0;
    bool open_end = false;
    for (; count < 2; count++) {
        size_t start = j;
        while (j < expr.size() && expr[j] >= '0' && expr[j] <= '9') {
            numbers[count] = std::min<uint64_t>(numbers[count] * 10 + static_cast<uint64_t>(expr[j] - '0'), 1 << 20);
            j++;
        }
        if (count == 1 && j == start)
            open_end = true;
        else if (j == start)
            return 0;
        if (j < expr.size() && expr[j] == ',' && count == 0) {
            j++;
            continue;
        }
        break;
    }
    if (j >= expr.size() || expr[j] != '}')
        return 0;
    i = j;
    if (open_end)
        return numbers[0] + 1;
    return std::max(numbers[0], numbers[1]) + 1;
}

// An upper estimate of the nodes the C library builds for an extended expression. It copies
// the operand of "+" and of an interval once per count, so that stacked or nested repetitions
// ("a++++...", "(a{1000}){1000}") grow exponentially: a short query could take all memory.
uint64_t logsession_expression_size(const std::string &expr)
{
    const uint64_t cap = LOGSESSION_MAX_EXPRESSION_NODES + 1;
    auto add = [cap](uint64_t a, uint64_t b) { return std::min(a + b, cap); };
    auto mul = [cap](uint64_t a, uint64_t b) { return a > cap / (b ? b : 1) ? cap : std::min(a * b, cap); };
    struct frame {
        uint64_t branches = 0;  // earlier alternatives
        uint64_t seq = 0;       // items before the last one
        uint64_t last = 0;      // the item a repetition applies to
    };
    std::vector<frame> frames(1);
    auto atom = [&](uint64_t size) {
        frame &f = frames.back();
        f.seq = add(f.seq, f.last);
        f.last = size;
    };
    auto close = [&]() {
        frame f = frames.back();
        frames.pop_back();
        atom(add(add(f.branches, add(f.seq, f.last)), 1));
    };
    for (size_t i = 0; i < expr.size(); i++) {
        char c = expr[i];
        frame &f = frames.back();
        if (c == '\\') {
            i++;
            atom(1);
        } else if (c == '[') {
            // A bracket expression is one node: skip to its end.
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^')
                j++;
            if (j < expr.size() && expr[j] == ']')
                j++;
            while (j < expr.size() && expr[j] != ']') {
                if (expr[j] == '[' && j + 1 < expr.size() && strchr(":.=", expr[j + 1])) {
                    size_t end = expr.find(std::string(1, expr[j + 1]) + "]", j + 2);
                    j = end == std::string::npos ? expr.size() : end + 2;
                } else {
                    j++;
                }
            }
            i = j;
            atom(1);
        } else if (c == '(') {
            frames.emplace_back();
        } else if (c == ')' && frames.size() > 1) {
            close();
        } else if (c == '|') {
            f.branches = add(f.branches, add(add(f.seq, f.last), 1));
            f.seq = 0;
            f.last = 0;
        } else if ((c == '*' || c == '?') && f.last > 0) {
            f.last = add(f.last, 1);
        } else if (c == '+' && f.last > 0) {
            f.last = add(mul(f.last, 2), 1);
        } else if (c == '{' && f.last > 0) {
            uint64_t times = logsession_interval(expr, i);
            if (times == 0)
                atom(1);
            else
                f.last = add(mul(f.last, times), 1);
        } else {
            atom(1);
        }
    }
    while (frames.size() > 1)
        close();
    const frame &f = frames.back();
    return add(f.branches, add(f.seq, f.last));
}

// Compiles "(a|b|...)"; none after logging the library's error text.
regex_t *logsession_compile(const std::string &expr, const char *failure_format)
{
    if (logsession_expression_size(expr) > LOGSESSION_MAX_EXPRESSION_NODES) {
        qxlog_send(QXLOG_ERROR, failure_format, expr.c_str(), "expression too large");
        return nullptr;
    }
    regex_t *re = new (std::nothrow) regex_t;
    if (!re) {
        logsession_memory_error();
        return nullptr;
    }
    int rc = regcomp(re, expr.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (rc != 0) {
        char err[256];
        regerror(rc, re, err, sizeof(err));
        qxlog_send(QXLOG_ERROR, failure_format, expr.c_str(), err);
        delete re;
        return nullptr;
    }
    qxlog_send(QXLOG_DEBUG, "Logsession: Created match regular expression for regular exp %s\n", expr.c_str());
    return re;
}

void logsession_remove_entry(logsession_set_t *set, std::list<logsession_t *>::iterator it)
{
    logsession_t *session = *it;
    set->session_index.erase(session->name);
    set->sessions.erase(it);
    set->size--;
    logsession_destroy(session);
}

}  // namespace

// ---- filters ----

char *logsession_filter_string(const char *query, const char *key, const char *delimiter)
{
    if (!query || !key)
        return nullptr;
    qxlog_send(QXLOG_DEBUG, "Logsession: Parsing for token %s from query %s\n", key, query);
    std::vector<std::string> values = logsession_query_values(query, key);
    if (values.empty())
        return nullptr;
    std::string joined = logsession_join(values, delimiter ? delimiter : "");
    char *out = strdup(joined.c_str());
    if (!out)
        logsession_memory_error();
    return out;
}

logsession_filter *logsession_filter_create(const char *query, const char *key)
{
    if (!query || !key)
        return nullptr;
    qxlog_send(QXLOG_DEBUG, "Logsession: Parsing for token %s from query %s\n", key, query);
    std::vector<std::string> match, negate;
    for (std::string &value : logsession_query_values(query, key)) {
        if (value[0] == '!') {
            if (value.size() > 1)
                negate.push_back(value.substr(1));
        } else {
            match.push_back(std::move(value));
        }
    }
    if (match.empty() && negate.empty())
        return nullptr;

    logsession_filter *filter = new (std::nothrow) logsession_filter;
    if (!filter) {
        logsession_memory_error();
        return nullptr;
    }
    if (!match.empty()) {
        filter->regstr_match = "(" + logsession_join(match, "|") + ")";
        filter->regexp_match =
            logsession_compile(filter->regstr_match, "Logsession: Failed to compile match regular expression %s: %s\n");
        if (!filter->regexp_match) {
            logsession_filter_free(filter);
            return nullptr;
        }
    }
    if (!negate.empty()) {
        filter->regstr_negate = "(" + logsession_join(negate, "|") + ")";
        filter->regexp_negate = logsession_compile(filter->regstr_negate,
                                                   "Logsession: Failed to compile negate regular expression %s: %s\n");
        if (!filter->regexp_negate) {
            logsession_filter_free(filter);
            return nullptr;
        }
    }
    return filter;
}

int logsession_filter_run(const logsession_filter *filter, const char *text)
{
    if (!filter || !text)
        return 0;
    if (filter->regexp_match && regexec(filter->regexp_match, text, 0, nullptr, 0) != 0)
        return 1;
    if (filter->regexp_negate && regexec(filter->regexp_negate, text, 0, nullptr, 0) == 0)
        return 1;
    return 0;
}

void logsession_filter_free(logsession_filter *filter)
{
    if (!filter)
        return;
    for (regex_t *re : {filter->regexp_match, filter->regexp_negate}) {
        if (re) {
            regfree(re);
            delete re;
        }
    }
    delete filter;
}

// ---- sessions ----

logsession_t *logsession_create(logsession_set_t *set, const char *name, const char *query, void *query_data,
                                int max_entries, int buffer_size, int locked)
{
    // A ring without slots cannot hold a line, and a buffer under 4 cannot hold the "..." of a cut.
    if (!name || max_entries < 1 || buffer_size < 4)
        return nullptr;
    logsession_t *session = new (std::nothrow) logsession_t;
    if (!session) {
        logsession_memory_error();
        return nullptr;
    }
    try {
        session->name = name;
        session->entries.resize(static_cast<size_t>(max_entries));
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        delete session;
        return nullptr;
    }
    session->record_buff.reset(new (std::nothrow) char[LOGSESSION_MAX_LINE_SIZE]);
    if (!session->record_buff) {
        logsession_memory_error();
        delete session;
        return nullptr;
    }
    session->set = set;
    session->query_binary_data = query_data;
    session->max_entries = max_entries;
    session->buffer_size = buffer_size;
    session->locked_session = locked ? 1 : 0;
    if (query)
        session->filter = logsession_filter_create(query, "filter=");
    session->last_time = logsession_now();
    return session;
}

void logsession_insert(logsession_t *session, const char *text, int length)
{
    if (!session || !text || length < 0)
        return;
    size_t len = static_cast<size_t>(length);
    if (const void *nl = memchr(text, '\n', len))
        len = static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
    try {
        session->entries[static_cast<size_t>(session->pointer)].assign(text, len);
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        return;
    }
    session->pointer = (session->pointer + 1) % session->max_entries;
    session->count++;
    if (session->count > session->max_entries) {
        session->overflow++;
        session->count = session->max_entries;
    }
}

logsession_sample_t *logsession_sample(logsession_t *session)
{
    if (!session)
        return nullptr;
    logsession_sample_t *sample = new (std::nothrow) logsession_sample_t;
    if (!sample) {
        logsession_memory_error();
        return nullptr;
    }
    try {
        sample->entries.reserve(static_cast<size_t>(session->count));
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        delete sample;
        return nullptr;
    }
    int slot = (session->pointer + session->max_entries - session->count) % session->max_entries;
    for (int i = 0; i < session->count; i++) {
        std::string &entry = session->entries[static_cast<size_t>(slot)];
        sample->entries.push_back(std::move(entry));
        entry.clear();
        entry.shrink_to_fit();
        slot = (slot + 1) % session->max_entries;
    }
    sample->size = static_cast<unsigned int>(session->count);
    sample->overflow = session->overflow;
    session->last_time = logsession_now();
    session->pointer = 0;
    session->count = 0;
    session->overflow = 0;
    return sample;
}

void logsession_sample_destroy(logsession_sample_t *sample)
{
    delete sample;
}

void logsession_destroy(logsession_t *session)
{
    if (!session)
        return;
    logsession_filter_free(session->filter);
    if (session->query_binary_data && session->set && session->set->query_binary_data_free_func)
        session->set->query_binary_data_free_func(session->query_binary_data);
    delete session;
}

// ---- sets ----

logsession_set_t *logsession_set_create(int locked, logsession_query_free_func free_func,
                                        logsession_query_match_func match_func,
                                        logsession_query_totext_func totext_func,
                                        logsession_query_cmp_output_func cmp_func)
{
    logsession_set_t *set = new (std::nothrow) logsession_set_t;
    if (!set) {
        logsession_memory_error();
        return nullptr;
    }
    set->query_binary_data_free_func = free_func;
    set->query_binary_data_match_func = match_func;
    set->query_binary_data2text_func = totext_func;
    set->query_binary_data_cmp_output_func = cmp_func;
    set->locked_set = locked ? LOGSESSION_SET_LOCKED : LOGSESSION_SET_UNLOCKED;
    return set;
}

void logsession_set_destroy(logsession_set_t *set)
{
    if (!set)
        return;
    for (logsession_t *session : set->sessions)
        logsession_destroy(session);
    delete set;
}

int logsession_set_add(logsession_set_t *set, const char *name, const char *query, void *query_data,
                       int max_entries, int buffer_size)
{
    if (!set)
        return -1;
    auto release_query_data = [&] {
        if (query_data && set->query_binary_data_free_func)
            set->query_binary_data_free_func(query_data);
    };
    if (!name) {
        release_query_data();
        return -1;
    }
    {
        logsession_set_guard guard(set);
        if (set->session_index.count(name)) {
            release_query_data();
            return -1;
        }
    }
    // Built outside the lock: compiling the filter logs, and logging may offer lines to this set.
    logsession_t *session = logsession_create(set, name, query, query_data, max_entries, buffer_size, 0);
    if (!session) {
        release_query_data();
        return -1;
    }
    logsession_set_guard guard(set);
    if (set->session_index.count(name)) {
        logsession_destroy(session);
        return -1;
    }
    try {
        auto it = set->sessions.insert(set->sessions.end(), session);
        try {
            set->session_index.emplace(session->name, it);
        } catch (const std::bad_alloc &) {
            set->sessions.erase(it);
            throw;
        }
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        logsession_destroy(session);
        return -1;
    }
    set->size++;
    return 0;
}

int logsession_set_remove(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return -1;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    if (found == set->session_index.end())
        return -1;
    logsession_remove_entry(set, found->second);
    return 0;
}

logsession_sample_t *logsession_set_sample(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return nullptr;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    if (found == set->session_index.end())
        return nullptr;
    return logsession_sample(*found->second);
}

void logsession_set_flush(logsession_set_t *set)
{
    if (!set)
        return;
    logsession_set_guard guard(set);
    time_t now = logsession_now();
    for (auto it = set->sessions.begin(); it != set->sessions.end();) {
        auto next = std::next(it);
        if (now - (*it)->last_time > LOGSESSION_TIMEOUT)
            logsession_remove_entry(set, it);
        it = next;
    }
}

logsession_t *logsession_set_find(logsession_set_t *set, const char *name)
{
    if (!set || !name)
        return nullptr;
    logsession_set_guard guard(set);
    auto found = set->session_index.find(name);
    return found == set->session_index.end() ? nullptr : *found->second;
}

int logsession_set_get_count(logsession_set_t *set)
{
    if (!set)
        return 0;
    logsession_set_guard guard(set);
    return set->size;
}

std::vector<logsession_match> logsession_set_matches(logsession_set_t *set, const char *line, int length)
{
    std::vector<logsession_match> matches;
    if (!set || !line || length < 0)
        return matches;
    for (logsession_t *session : set->sessions) {
        if (logsession_filter_run(session->filter, line) == 0)
            matches.push_back({session, line, static_cast<size_t>(length)});
    }
    return matches;
}

void logsession_set_insert(logsession_set_t *set, const char *line, int length)
{
    if (!set || !line || length < 0)
        return;
    logsession_set_guard guard(set);
    if (set->sessions.empty())
        return;
    try {
        // The filters need a terminated text of exactly this length.
        std::string text(line, static_cast<size_t>(length));
        for (const logsession_match &m : logsession_set_matches(set, text.c_str(), length)) {
            logsession_t *session = m.session;
            if (m.length > static_cast<size_t>(session->buffer_size)) {
                std::string cut = text.substr(0, static_cast<size_t>(session->buffer_size) - 4) + "...";
                logsession_insert(session, cut.c_str(), static_cast<int>(cut.size()));
            } else {
                logsession_insert(session, m.text, static_cast<int>(m.length));
            }
        }
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
    }
}

std::vector<logsession_match> logsession_set_matches_binary(logsession_set_t *set, const void *record)
{
    std::vector<logsession_match> matches;
    if (!set || !record || !set->query_binary_data2text_func)
        return matches;
    logsession_t *rendered = nullptr;  // the session whose buffer holds the latest rendering
    size_t rendered_len = 0;
    for (logsession_t *session : set->sessions) {
        if (set->query_binary_data_match_func && session->query_binary_data &&
            set->query_binary_data_match_func(session->query_binary_data, record) != 0)
            continue;
        const char *text;
        size_t len;
        bool shared = rendered && (!set->query_binary_data_cmp_output_func ||
                                   set->query_binary_data_cmp_output_func(rendered->query_binary_data,
                                                                          session->query_binary_data) == 0);
        if (shared) {
            text = rendered->record_buff.get();
            len = rendered_len;
        } else {
            char *buf = session->record_buff.get();
            buf[0] = '\0';
            int rc = set->query_binary_data2text_func(buf, LOGSESSION_MAX_LINE_SIZE, record, session->query_binary_data);
            if (rc < 0)
                continue;
            buf[LOGSESSION_MAX_LINE_SIZE - 1] = '\0';
            len = strnlen(buf, LOGSESSION_MAX_LINE_SIZE);
            rendered = session;
            rendered_len = len;
            text = buf;
        }
        if (logsession_filter_run(session->filter, text) == 0)
            matches.push_back({session, text, len});
    }
    return matches;
}

void logsession_set_insert_binary(logsession_set_t *set, const void *record)
{
    if (!set || !record)
        return;
    logsession_set_guard guard(set);
    if (set->sessions.empty())
        return;
    std::vector<logsession_match> matches;
    try {
        matches = logsession_set_matches_binary(set, record);
    } catch (const std::bad_alloc &) {
        logsession_memory_error();
        return;
    }
    for (const logsession_match &m : matches) {
        logsession_t *session = m.session;
        if (m.length <= static_cast<size_t>(session->buffer_size)) {
            logsession_insert(session, m.text, static_cast<int>(m.length));
            continue;
        }
        std::unique_ptr<char[]> shorter(new (std::nothrow) char[static_cast<size_t>(session->buffer_size)]);
        if (!shorter) {
            logsession_memory_error();
            continue;
        }
        shorter[0] = '\0';
        int rc = set->query_binary_data2text_func(shorter.get(), static_cast<size_t>(session->buffer_size), record,
                                                  session->query_binary_data);
        if (rc < 0)
            continue;
        shorter[static_cast<size_t>(session->buffer_size) - 1] = '\0';
        size_t len = strnlen(shorter.get(), static_cast<size_t>(session->buffer_size));
        logsession_insert(session, shorter.get(), static_cast<int>(len));
    }
}
