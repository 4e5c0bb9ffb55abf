// Recording fakes of the calls the categorisation walk makes: the policy lists (through the
// walk's call table) and the category read plug-in. One FakeNeighbours at a time is installed;
// it answers from its tables and records every call in order.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "category_sets.h"
#include "lookup.h"
#include "read.h"
#include "traceurl.h"
#include "url.h"

namespace qxtest {

enum class List { Ext, Tld, Suggest, Geoip, ProtoBvn, Proto, CatUrl, Preempt, Master, Keywords };

// One list that matches: the numbers it adds; the entry the diagnostic twin hands back.
struct ListHit {
    List list;
    CategoryNumbers cats;
    std::string entry = "entry";
};

// The category service's answer for one key URL: added to the key's set (or replacing it) with
// the ttl.
struct ServiceAnswer {
    std::string url;
    CategoryNumbers cats;
    int64_t ttl;
    bool replace = true;
};

// What the service was asked: the key's URL and its categories at the time.
struct ServiceAsk {
    std::string url;
    CategoryNumbers cats;
};

class FakeNeighbours {
public:
    std::vector<ListHit> hits;
    std::vector<List> loaded;  // lists whose not_empty answers yes
    std::vector<ServiceAnswer> answers;

    std::vector<std::string> calls;  // list lookups in call order ("ext", "tld", ...)
    std::vector<ServiceAsk> asked;
    std::vector<ServiceAsk> added;   // read_add_url

    FakeNeighbours()
    {
        current() = this;
        lookup_set_calls(&table());
        read_select_plugin(&plugin());
    }
    ~FakeNeighbours()
    {
        read_select_plugin(nullptr);
        lookup_set_calls(nullptr);
        current() = nullptr;
    }
    FakeNeighbours(const FakeNeighbours &) = delete;
    FakeNeighbours &operator=(const FakeNeighbours &) = delete;

    bool called(const std::string &name) const
    {
        for (const std::string &c : calls)
            if (c == name)
                return true;
        return false;
    }

private:
    static FakeNeighbours *&current()
    {
        static FakeNeighbours *fake = nullptr;
        return fake;
    }

    static const char *name_of(List list)
    {
        static const char *const names[] = {"ext",   "tld",    "suggest", "geoip",  "protocolbvn",
                                            "protocol", "categoryurl", "preemptive", "master", "keywords"};
        return names[static_cast<int>(list)];
    }

    // The ttl marker a matching list leaves, or none.
    static bool marker_of(List list, int64_t *ttl)
    {
        switch (list) {
        case List::Ext: *ttl = -300; return true;
        case List::Tld: *ttl = -400; return true;
        case List::Suggest: *ttl = -100; return true;
        case List::CatUrl: *ttl = -100; return true;
        case List::Preempt: *ttl = -250; return true;
        case List::Master: *ttl = -200; return true;
        case List::Geoip:
        case List::ProtoBvn:
        case List::Proto: *ttl = 0; return true;
        case List::Keywords: return false;
        }
        return false;
    }

    static int lookup(List list, policy_request *request, char **entry)
    {
        FakeNeighbours *fake = current();
        fake->calls.push_back(name_of(list));
        for (const ListHit &hit : fake->hits) {
            if (hit.list != list)
                continue;
            for (uint32_t n : hit.cats)
                category_add_number(request->log_cats, n);
            // Lists that give no categories leave the key's ttl alone.
            int64_t ttl = 0;
            if (!hit.cats.empty() && marker_of(list, &ttl) && request->bvn_url != nullptr)
                request->bvn_url->ttl = ttl;
            if (entry != nullptr)
                *entry = strdup(hit.entry.c_str());
            return 0;
        }
        return 1;
    }

    static int not_empty(List list)
    {
        for (List l : current()->loaded)
            if (l == list)
                return 1;
        return 0;
    }

    template <List L>
    static int plain(policy_request *request, QuorvexPolicy *)
    {
        return lookup(L, request, nullptr);
    }
    template <List L>
    static int diag(policy_request *request, QuorvexPolicy *, char **entry)
    {
        return lookup(L, request, entry);
    }
    template <List L>
    static int diag_self(policy_request *request, QuorvexPolicy *)
    {
        return lookup(L, request, nullptr);
    }
    template <List L>
    static int loaded_list(QuorvexPolicy *)
    {
        return not_empty(L);
    }
    // Keys are normalised by the engine's own function, as in the daemon.
    static int format(URL *key) { return policy_url_bvn_format(key); }

    static const lookup_calls &table()
    {
        static const lookup_calls calls = {
            plain<List::Ext>,       diag<List::Ext>,         plain<List::Tld>,          diag<List::Tld>,
            plain<List::Suggest>,   diag_self<List::Suggest>, plain<List::Geoip>,       diag<List::Geoip>,
            loaded_list<List::Geoip>, plain<List::ProtoBvn>, diag<List::ProtoBvn>,      loaded_list<List::ProtoBvn>,
            plain<List::Proto>,     diag<List::Proto>,       plain<List::CatUrl>,       diag_self<List::CatUrl>,
            plain<List::Preempt>,   diag<List::Preempt>,     loaded_list<List::Preempt>, plain<List::Master>,
            diag<List::Master>,     loaded_list<List::Master>, plain<List::Keywords>,   diag<List::Keywords>,
            format,
        };
        return calls;
    }

    static int service_lookup(policy_request *request, int)
    {
        FakeNeighbours *fake = current();
        URL *key = request->bvn_url;
        fake->asked.push_back({key->url, category_numbers(key->cat)});
        for (const ServiceAnswer &answer : fake->answers) {
            if (answer.url != key->url)
                continue;
            if (answer.replace)
                key->cat->num = 0;
            for (uint32_t n : answer.cats)
                category_add_number(key->cat, n);
            key->ttl = answer.ttl;
            return READ_LOOKUP_FOUND;
        }
        return READ_LOOKUP_NOTFOUND;
    }
    static int service_add(URL *key)
    {
        current()->added.push_back({key->url, category_numbers(key->cat)});
        return 0;
    }
    static const read_plugin &plugin()
    {
        static const read_plugin p = {0, nullptr, nullptr, nullptr, service_lookup, service_add};
        return p;
    }
};

// The lookup module's dump with no lookup keys in the configuration.
inline constexpr const char *kLookupDefaultDump =
    "lookup_hostname_trigger_enabled 1\n"
    "lookup_hostname_trigger_categories 253\n"
    "lookup_hostname_merge_categories 23,32\n"
    "lookup_hostname_merge_categories_ttl 3600\n"
    "lookup_hostname_bvn_image_enabled 1\n"
    "lookup_hostname_bvn_image_merge_categories 23,32\n"
    "lookup_hostname_bvn_image_ttl 3600\n"
    "lookup_segmentedurl_trigger_enabled 0\n"
    "lookup_segmentedurl_trigger_categories 253\n"
    "lookup_segmentedurl_merge_categories 23,32\n"
    "lookup_segmentedurl_merge_categories_ttl 3600\n"
    "lookup_newurl_hostname_enabled 1\n"
    "lookup_newurl_hostname_ttl 0\n"
    "lookup_fast_bvn_update_enabled 0\n"
    "lookup_fast_bvn_update_categories 23,32\n"
    "lookup_fast_bvn_update_categories_ttl 3600\n"
    "lookup_preemptivelist_override_categories 45,248,245,250\n"
    "lookup_urlque_priority_preemptivelist_modifier -5\n";

}  // namespace qxtest
