// Module "eventtype": the event table. Filled once by the start-up load from the "policy_event"
// lines and read by every request thread without a lock afterwards; reloads leave it alone.
#include "eventtype.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "qxlog.h"

// Bandwidth samples, interim records and virus reports are allowed unlogged at once; every
// other event type goes through the full decision.
#define EVENTTYPE_DEFAULTS                                                                          \
    {                                                                                               \
        {0, -1, EVENTTYPE_DEFAULT_CAT}, {0, 1, EVENTTYPE_DEFAULT_CAT}, {0, 1, EVENTTYPE_DEFAULT_CAT},  \
            {0, 1, EVENTTYPE_DEFAULT_CAT}, {0, -1, EVENTTYPE_DEFAULT_CAT},                          \
            {0, -1, EVENTTYPE_DEFAULT_CAT}, {0, -1, EVENTTYPE_DEFAULT_CAT},                         \
            {0, -1, EVENTTYPE_DEFAULT_CAT}, {0, -1, EVENTTYPE_DEFAULT_CAT},                         \
    }

// The defaults hold before the first load too, for requests decided without one.
eventtype events[PREQ_NUM] = EVENTTYPE_DEFAULTS;

namespace {

constexpr eventtype eventtype_defaults[PREQ_NUM] = EVENTTYPE_DEFAULTS;

// A token made only of decimal digits that fits an int.
bool eventtype_category_token(const char *token, int *cat)
{
    if (!isdigit(static_cast<unsigned char>(token[0])))
        return false;
    for (const char *c = token; *c; c++)
        if (!isdigit(static_cast<unsigned char>(*c)))
            return false;
    errno = 0;
    long value = strtol(token, nullptr, 10);
    if (errno == ERANGE || value > INT32_MAX)
        return false;
    *cat = static_cast<int>(value);
    return true;
}

// One line's tokens, the key first. Later lines change the row further, field by field.
void eventtype_apply_line(char **tokens, int count)
{
    if (count < 3) {
        qxlog_send(QXLOG_ERROR, "Event type: no event type and/or action specified\n");
        return;
    }
    int event = policyevent_aton(tokens[1]);
    if (event < 0) {
        qxlog_send(QXLOG_ERROR, "Event type: unknown event '%s'\n", tokens[1]);
        return;
    }
    eventtype &row = events[event];
    bool log = false;
    int result = 0;  // none given
    for (int i = 2; i < count; i++) {
        const char *token = tokens[i];
        int cat = 0;
        if (strcmp(token, "process") == 0) {
            // Ends the line: what it said before is dropped, except a category already set.
            row.result = -1;
            return;
        }
        if (strcmp(token, "log") == 0)
            log = true;
        else if (strcmp(token, "allow") == 0)
            result = 1;
        else if (strcmp(token, "deny") == 0)
            result = 2;
        else if (eventtype_category_token(token, &cat))
            row.cat = cat;
    }
    if (log) {
        row.logging = 1;
        if (result == 0)
            result = 1;
    }
    if (result != 0)
        row.result = result;
}

const char *eventtype_action(const eventtype &row)
{
    switch (row.result) {
    case 1:
        return row.logging ? "log" : "allow";
    case 2:
        return row.logging ? "deny log" : "deny";
    default:
        return "process";
    }
}

}  // namespace

int32_t eventtype_config_initialize(int32_t onstartup, configuration *config, QuorvexPolicy *, void *)
{
    if (!onstartup)
        return 0;
    memcpy(events, eventtype_defaults, sizeof(events));
    for (int index = 0;; index++) {
        int count = 0;
        char **tokens = config_parse_tokens_index(config, "policy_event", &count, index);
        if (!tokens)
            break;
        eventtype_apply_line(tokens, count);
    }
    return 0;
}

char *eventtype_config_dump(configuration *, QuorvexPolicy *)
{
    // Nine short lines: names of at most 9 characters, actions of at most 8, an int.
    char out[PREQ_NUM * 64];
    size_t used = 0;
    for (int event = 0; event < PREQ_NUM; event++) {
        const eventtype &row = events[event];
        int n;
        if (row.result == -1 || row.cat == EVENTTYPE_DEFAULT_CAT)
            n = snprintf(out + used, sizeof(out) - used, "policy_event %s %s\n", policyevent_names[event],
                         eventtype_action(row));
        else
            n = snprintf(out + used, sizeof(out) - used, "policy_event %s %s %d\n", policyevent_names[event],
                         eventtype_action(row), row.cat);
        if (n > 0 && used + static_cast<size_t>(n) < sizeof(out))
            used += static_cast<size_t>(n);
    }
    char *text = strdup(out);
    if (!text)
        qxlog_memory_error();
    return text;
}

void eventtype_config_terminate(int32_t, QuorvexPolicy *) {}

int eventtype_checkurl(policy_request *request, QuorvexPolicy *)
{
    if (!request || request->type < 0 || request->type > PREQ_MAX_NUMBER)
        return POLICY_REQUEST_CONTINUE;
    const eventtype &row = events[request->type];
    if (row.result == -1)
        return POLICY_REQUEST_CONTINUE;
    category_add_number(request->log_cats, static_cast<uint32_t>(row.cat));
    if (!row.logging)
        request->logmode = GROUP_LOG_NONE;
    return row.result;
}

int eventtype_need_process(policy_request *request)
{
    if (!request || request->type < 0 || request->type > PREQ_MAX_NUMBER)
        return 1;
    return events[request->type].result == -1 ? 1 : 0;
}
