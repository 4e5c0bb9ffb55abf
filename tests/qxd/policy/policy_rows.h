// Rows of the administration-server tables for the policy-engine tests: the "|"-separated
// text form, the counted row callback call as the download client makes it, and a policy
// object whose group trees are filled row by row.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "group.h"
#include "grouppolicy.h"
#include "qxpolicy.h"
#include "qxtest.h"
#include "timesegment.h"

namespace qxtest {

using Row = std::vector<std::optional<std::string>>;

// "a|b|\N": fields separated by "|", "\N" is NULL.
inline Row parse_row(const std::string &text)
{
    Row row;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        std::string field = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        row.push_back(field == "\\N" ? std::nullopt : std::optional<std::string>(field));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return row;
}

typedef int (*counted_callback)(void *data, int count, char **fields, const int *lengths);

// Calls the callback as the library does. The entries past the count hold stale texts of an
// earlier, longer row: a loader that read there would take them for fields.
inline int feed(counted_callback callback, void *data, const std::string &text)
{
    Row row = parse_row(text);
    std::vector<std::string> store;
    store.reserve(row.size() + 8);
    std::vector<char *> fields;
    std::vector<int> lengths;
    for (const auto &f : row) {
        if (f) {
            store.push_back(*f);
            fields.push_back(store.back().data());
            lengths.push_back(static_cast<int>(f->size()));
        } else {
            fields.push_back(nullptr);
            lengths.push_back(0);
        }
    }
    for (int i = 0; i < 8; i++) {
        store.push_back("1");
        fields.push_back(store.back().data());
        lengths.push_back(1);
    }
    return callback(data, static_cast<int>(row.size()), fields.data(), lengths.data());
}

// A policy object with empty group and group-policy trees, freed as a load's terminate does.
class PolicyObject {
public:
    PolicyObject()
    {
        policy.policyGroupsGroupIdTree = new group_id_map();
        policy.policyGroupsGroupNameTree = new group_name_map();
        policy.grouppolicy_globalid_tree = new grouppolicy_global_map();
    }
    ~PolicyObject()
    {
        timesegment_terminate(&policy);
        grouppolicy_terminate(&policy);
        group_terminate(&policy);
    }
    // Feeds group rows; returns the callback results.
    std::vector<int> groups(const std::vector<std::string> &rows, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        std::vector<int> out;
        for (const std::string &r : rows)
            out.push_back(feed(group_load_callback, &group_load, r));
        if (log)
            *log = err.text();
        return out;
    }
    std::vector<int> policies(const std::vector<std::string> &rows, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        std::vector<int> out;
        for (const std::string &r : rows)
            out.push_back(feed(grouppolicy_load_callback, &policy_load, r));
        if (log)
            *log = err.text();
        return out;
    }
    std::vector<int> restrictions(const std::vector<std::string> &rows, std::string *log = nullptr)
    {
        qxtest::StderrCapture err;
        std::vector<int> out;
        for (const std::string &r : rows)
            out.push_back(feed(group_restriction_load_callback, &restriction_load, r));
        if (log)
            *log = err.text();
        return out;
    }

    QuorvexPolicy policy{};
    group_load_data group_load{0, 0, 0, &policy};
    grouppolicy_load_data policy_load{0, 0, &policy};
    group_restriction_load_data restriction_load{0, 0, &policy};
    int segments_seen = 0;
    int segments_loaded = 0;
};

// Time segment rows into the policy object, built into the groups' lists as after a download.
inline std::vector<int> feed_segments(PolicyObject &p, const std::vector<std::string> &rows, std::string *log = nullptr)
{
    StderrCapture err;
    timesegment_load_data load;
    load.policy = &p.policy;
    std::vector<int> out;
    for (const std::string &r : rows)
        out.push_back(feed(timesegment_load_callback, &load, r));
    out.push_back(timesegment_load_build(&load));
    p.segments_seen += load.rows;
    p.segments_loaded += load.loaded;
    if (log)
        *log = err.text();
    return out;
}

}  // namespace qxtest
