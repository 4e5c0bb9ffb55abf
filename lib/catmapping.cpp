// Category mapping library: the mapping file parser, rule composition, the cascade map store,
// set translation with its clean-up rules, dumps and custom mappings. Owns no thread and no
// open file; its only shared state is the library's flags, fixed sets and error text.
#include "catmapping.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "file_buffer.h"
#include "qxstring.h"

namespace {

// ---- Library-wide state ------------------------------------------------------------------------

// Written by the configuration thread, read by request threads.
std::atomic<int> g_keep_newurl{1};
std::atomic<int> g_append_general{1};

enum fixed_set_index {
    FIXED_NEWURL,
    FIXED_NEWURL_UNAVAILABLE,
    FIXED_NEWURL_HOSTISIP,
    FIXED_NEWURL_TIMEOUT,
    FIXED_HTTP,
    FIXED_HTTPS,
    FIXED_SET_COUNT
};

struct fixed_set_numbers {
    uint32_t numbers[2];
    int count;
};

// In the order the sets are made.
constexpr fixed_set_numbers fixed_set_table[FIXED_SET_COUNT] = {
    {{CATEGORY_NEWURL, 0}, 1},
    {{CATEGORY_NETWORK_UNAVAILABLE, CATEGORY_NEWURL}, 2},
    {{CATEGORY_HOSTISIP, CATEGORY_NEWURL}, 2},
    {{CATEGORY_NETWORK_TIMEOUT, CATEGORY_NEWURL}, 2},
    {{CATEGORY_HTTP_PROTOCOL, 0}, 1},
    {{CATEGORY_HTTPS_PROTOCOL, 0}, 1},
};

std::atomic<cat_t *> g_fixed_sets[FIXED_SET_COUNT];

// Request threads set it while making cascade maps, the configuration thread while loading.
std::mutex g_error_lock;
char *g_error_text = nullptr;

// ---- Messages ----------------------------------------------------------------------------------

constexpr const char MSG_OBJECT_ALLOC[] =
    "Failed to allocate memory for category mapping object.\n";
constexpr const char MSG_FILE_OPEN[] = "Could not open category mapping file.\n";
constexpr const char MSG_STORE_ALLOC[] = "Category mappings allocation failed\n";
constexpr const char MSG_VERSION_INSERT[] = "Failed to insert version mapping tree.\n";
constexpr const char MSG_SOURCE_ALLOC[] =
    "Failed to allocate source category for a new mapping rule.\n";
constexpr const char MSG_RULE_INSERT[] = "Failed to insert into version mapping tree.\n";
constexpr const char MSG_NO_RULES[] = "No valid mapping rules in the category mapping file.\n";
constexpr const char MSG_CASCADE_RANGE[] =
    "The destination cascade version exceeds ranges provided in catmapping file\n";
constexpr const char MSG_CASCADE_VERSION[] =
    "Failed to allocate version for new cascade category mapping\n";
constexpr const char MSG_CASCADE_ALLOC[] = "Failed to allocate new cascade category mapping\n";
constexpr const char MSG_CASCADE_INSERT[] = "Failed to insert new cascade category mapping\n";
constexpr const char MSG_CUSTOM_ALLOC[] = "Failed to allocate new custom category mapping object\n";
constexpr const char MSG_CUSTOM_SOURCE[] =
    "Source cat version given is greater than max cat version provided in catmapping file";
constexpr const char MSG_CUSTOM_DESTINATION[] =
    "Destination cat version given is lower than min cat version provided in catmapping file\n";

// Traversal state of a dump.
struct dumpdata {
    FILE *dumpfd;
    const int *version;
};
typedef dumpdata Dumpdata;

// Traversal state of a composition.
struct mapping_data {
    catmapping_map *dstmappings;
    cat_t *delcats;
};

enum parse_result { PARSE_OK, PARSE_NO_RULES, PARSE_FAILED };

// ---- Error text --------------------------------------------------------------------------------

void catmapping_lib_set_error(const char *message)
{
    // Copied before taking the lock; when the copy fails the old text goes all the same, so
    // a stale message is never reported for this failure.
    char *copy = message != nullptr ? strdup(message) : nullptr;
    std::lock_guard<std::mutex> guard(g_error_lock);
    free(g_error_text);
    g_error_text = copy;
}

void catmapping_lib_clear_error()
{
    catmapping_lib_set_error(nullptr);
}

// ---- Maps --------------------------------------------------------------------------------------

// The newest version of a file: one above its highest, computed wide so INT_MAX cannot overflow.
long long catmapping_lib_newest(const catmapping_object *obj)
{
    return static_cast<long long>(obj->maxversion) + 1;
}

catmapping_map *catmapping_lib_init_mapping()
{
    return new (std::nothrow) catmapping_map;
}

// A copy, or null for a missing map or when memory runs out.
catmapping_map *catmapping_lib_duplicate(const catmapping_map *map)
{
    if (map == nullptr)
        return nullptr;
    std::unique_ptr<catmapping_map> copy(catmapping_lib_init_mapping());
    if (copy == nullptr)
        return nullptr;
    try {
        *copy = *map;
    } catch (...) {
        return nullptr;
    }
    return copy.release();
}

bool catmapping_lib_is_exactly(const cat_t *cats, fixed_set_index which)
{
    const cat_t *fixed = g_fixed_sets[which].load(std::memory_order_acquire);
    return fixed != nullptr && category_match_exact(cats, fixed) == CATEGORY_MATCH;
}

// One rule of `first`, composed with the second map of the composition.
//
// The destination is looked up in the second map as it was given, not in the result being
// built: the result already holds rewritten entries for smaller sources, and following those
// would apply the first map twice (first {1->5, 3->1}, second {1->7, 5->8} must give 3->7).
// A rule that leads back to its own source is an identity and only its source is dropped; the
// second map's rule for the destination still holds for that destination.
bool catmapping_lib_compose_rule(mapping_data &data, const catmapping_map &second, int source,
                                 int destination)
{
    auto found = second.find(destination);
    if (found != second.end() && found->second == source)
        return category_add_number(data.delcats, static_cast<uint32_t>(source)) >= 0;
    (*data.dstmappings)[source] = found == second.end() ? destination : found->second;
    return true;
}

// `first` followed by `second`: a new map, null when both are missing or memory runs out.
catmapping_map *catmapping_lib_accumulate_mappings(const catmapping_map *first,
                                                   const catmapping_map *second)
{
    if (first == nullptr)
        return catmapping_lib_duplicate(second);
    if (second == nullptr)
        return catmapping_lib_duplicate(first);
    std::unique_ptr<catmapping_map> result(catmapping_lib_duplicate(second));
    cat_t *delcats = category_new();
    if (result == nullptr || delcats == nullptr) {
        category_free(delcats);
        return nullptr;
    }
    mapping_data data{result.get(), delcats};
    bool complete = true;
    try {
        for (const auto &[source, destination] : *first) {
            if (!catmapping_lib_compose_rule(data, *second, source, destination)) {
                complete = false;
                break;
            }
        }
    } catch (...) {
        complete = false;
    }
    if (complete) {
        for (uint32_t i = 0; i < delcats->num; i++)
            result->erase(static_cast<int>(delcats->catnums[i]));
    }
    category_free(delcats);
    // A half-composed map would translate wrongly for as long as it is kept.
    return complete ? result.release() : nullptr;
}

// The composed map from `srcversion` down to `dstversion`, or null. Versions without a map add
// nothing, so only the maps that exist in the range are visited (a file may name versions far
// apart).
catmapping_map *catmapping_lib_cascade(const catmapping_object *obj, long long srcversion,
                                       long long dstversion)
{
    if (obj == nullptr || obj->versionmappings.empty())
        return nullptr;
    long long lowest = obj->minversion;
    long long newest = catmapping_lib_newest(obj);
    if (srcversion < lowest || srcversion > newest || dstversion < lowest || dstversion > newest ||
        dstversion >= srcversion)
        return nullptr;
    std::unique_ptr<catmapping_map> result;
    auto it = obj->versionmappings.upper_bound(static_cast<int>(srcversion - 1));
    while (it != obj->versionmappings.begin()) {
        --it;
        if (it->first < dstversion)
            break;
        std::unique_ptr<catmapping_map> next(
            result == nullptr ? catmapping_lib_duplicate(&it->second)
                              : catmapping_lib_accumulate_mappings(result.get(), &it->second));
        if (next == nullptr)
            return nullptr;
        result = std::move(next);
    }
    return result.release();
}

// ---- Cascade map store -------------------------------------------------------------------------

int catmapping_lib_create_cascademappings(catmapping_object *obj)
{
    obj->cascademappings.head.store(nullptr, std::memory_order_release);
    return 0;
}

cascademapping_object *catmapping_lib_find_cascade(const catmapping_object *obj, int version)
{
    for (catmapping_cascade_node *node = obj->cascademappings.head.load(std::memory_order_acquire);
         node != nullptr; node = node->next.load(std::memory_order_acquire)) {
        if (node->version == version)
            return node->cascade;
        if (node->version > version)
            break;
    }
    return nullptr;
}

void catmapping_lib_free_cascademapping(cascademapping_object *cascade)
{
    if (cascade == nullptr)
        return;
    category_free(cascade->srccats);
    delete cascade->mappings;
    delete cascade;
}

// Makes and publishes the cascade map of `version`; the caller holds cascade_lock. 0 or -1
// with the error text set.
int catmapping_lib_create_cascademappings_dynamic(catmapping_object *obj, int version)
{
    if (version > obj->maxversion || version < obj->minversion) {
        catmapping_lib_set_error(MSG_CASCADE_RANGE);
        return -1;
    }
    catmapping_map *map = catmapping_lib_cascade(obj, catmapping_lib_newest(obj), version);
    if (map == nullptr) {
        catmapping_lib_set_error(MSG_CASCADE_VERSION);
        return -1;
    }
    auto *cascade = new (std::nothrow) cascademapping_object{nullptr, map};
    if (cascade == nullptr) {
        delete map;
        catmapping_lib_set_error(MSG_CASCADE_ALLOC);
        return -1;
    }
    cascade->srccats = catmapping_lib_srccats(map);
    if (cascade->srccats == nullptr) {
        catmapping_lib_free_cascademapping(cascade);
        catmapping_lib_set_error(MSG_CASCADE_ALLOC);
        return -1;
    }
    auto *node = new (std::nothrow) catmapping_cascade_node{version, cascade, {nullptr}};
    if (node == nullptr) {
        catmapping_lib_free_cascademapping(cascade);
        catmapping_lib_set_error(MSG_CASCADE_INSERT);
        return -1;
    }
    // The node is complete before the release store makes it reachable for readers.
    std::atomic<catmapping_cascade_node *> *link = &obj->cascademappings.head;
    for (catmapping_cascade_node *at = link->load(std::memory_order_acquire);
         at != nullptr && at->version < version; at = link->load(std::memory_order_acquire))
        link = &at->next;
    node->next.store(link->load(std::memory_order_acquire), std::memory_order_relaxed);
    link->store(node, std::memory_order_release);
    return 0;
}

cascademapping_object *catmapping_lib_get_cascade(catmapping_object *obj, int version)
{
    cascademapping_object *cascade = catmapping_lib_find_cascade(obj, version);
    if (cascade != nullptr)
        return cascade;
    try {
        std::lock_guard<std::mutex> guard(obj->cascade_lock);
        if (catmapping_lib_find_cascade(obj, version) == nullptr)
            catmapping_lib_create_cascademappings_dynamic(obj, version);
    } catch (...) {
        return nullptr;
    }
    return catmapping_lib_find_cascade(obj, version);
}

// ---- Mapping file ------------------------------------------------------------------------------

// A field a rule can be read from: blanks end fields, so an empty field comes from a doubled
// or trailing blank, and any other white space means another separator was used.
bool catmapping_lib_usable_field(const char *field)
{
    if (*field == '\0')
        return false;
    for (const char *p = field; *p != '\0'; p++) {
        if (isspace(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

// Parses the rules of `text` (changed in place, never freed) into `obj`. The object is only
// changed when rules were found.
parse_result catmapping_lib_create_versionmappings_buffer(catmapping_object *obj, char *text)
{
    int maxversion = 0;
    int minversion = 0;
    std::map<int, catmapping_map> versions;
    char *cursor = text;
    char *line;
    while ((line = file_read_all_string(&cursor)) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        while (isspace(static_cast<unsigned char>(*line)))
            line++;
        if (*line == '\0' || *line == '#')
            continue;
        char **fields = string_explode(line, ' ');
        if (fields == nullptr) {
            catmapping_lib_set_error(MSG_SOURCE_ALLOC);
            return PARSE_FAILED;
        }
        int count = 0;
        bool usable = true;
        for (; fields[count] != nullptr; count++)
            usable = usable && catmapping_lib_usable_field(fields[count]);
        if (!usable || (count != 2 && count != 3)) {
            free(fields);
            continue;
        }
        int version = atoi(fields[0]);
        int source = atoi(fields[1]);
        int destination = count == 3 ? atoi(fields[2]) : 0;
        free(fields);
        if (maxversion == 0 || maxversion < version)
            maxversion = version;
        if (minversion == 0 || minversion > version)
            minversion = version;
        catmapping_map *map;
        try {
            map = &versions[version];
        } catch (...) {
            catmapping_lib_set_error(MSG_VERSION_INSERT);
            return PARSE_FAILED;
        }
        try {
            (*map)[source] = destination;
        } catch (...) {
            catmapping_lib_set_error(MSG_RULE_INSERT);
            return PARSE_FAILED;
        }
    }
    if (versions.empty()) {
        catmapping_lib_set_error(MSG_NO_RULES);
        return PARSE_NO_RULES;
    }
    obj->maxversion = maxversion;
    obj->minversion = minversion;
    obj->versionmappings.swap(versions);
    return PARSE_OK;
}

int catmapping_lib_create_versionmappings(catmapping_object *obj, const char *filename)
{
    char *text = filename != nullptr ? file_read_all(filename) : nullptr;
    if (text == nullptr) {
        catmapping_lib_set_error(MSG_FILE_OPEN);
        return -1;
    }
    parse_result result = catmapping_lib_create_versionmappings_buffer(obj, text);
    free(text);
    return result == PARSE_OK ? 0 : -1;
}

// ---- Mapping a set -----------------------------------------------------------------------------

// Replaces every source of the map in `cats` by its destination (or drops it when the
// destination is withdrawn), then applies the clean-up rules. Always 0.
//
// All translated numbers are taken from the set as it was: a destination that happens to be
// another source of the same map is a category of the destination version and is not
// translated again ({5, 7} with 5->7 and 7->9 gives {7, 9}, just as {5} gives {7}).
int catmapping_lib_mapcats_mappings(const catmapping_map *map, const cat_t *srccats, cat_t *cats,
                                    const cat_t *removingcats)
{
    cat_t *collected = nullptr;
    if (map != nullptr &&
        category_intersect_dup(&collected, cats, srccats) == CATEGORY_INTERSECTED) {
        cat_t *mapped = category_build_filtered(cats, collected, false);
        bool complete = mapped != nullptr;
        for (uint32_t i = 0; complete && i < collected->num; i++) {
            auto rule = map->find(static_cast<int>(collected->catnums[i]));
            if (rule == map->end())
                continue;
            uint32_t destination = static_cast<uint32_t>(rule->second);
            if (category_has_number(removingcats, destination) == CATEGORY_PRESENT)
                continue;
            complete = category_add_number(mapped, destination) >= 0;
        }
        // Out of memory the set stays as it was rather than half translated.
        if (complete)
            category_move_into(cats, mapped);
        else
            category_free(mapped);
        category_free(collected);
    }

    if (cats->num == 0) {
        category_add_number(cats, CATEGORY_GENERAL);
        return 0;
    }
    if (g_append_general.load(std::memory_order_relaxed) != 0 &&
        (catmapping_lib_is_exactly(cats, FIXED_HTTP) ||
         catmapping_lib_is_exactly(cats, FIXED_HTTPS))) {
        category_add_number(cats, CATEGORY_GENERAL);
        return 0;
    }
    if (g_keep_newurl.load(std::memory_order_relaxed) == 0) {
        // Without the marker sets (library not initialised) a lone {254} could not be told
        // apart and would be emptied, so 254 is then left alone.
        for (int which = FIXED_NEWURL; which <= FIXED_NEWURL_TIMEOUT; which++) {
            const cat_t *markers = g_fixed_sets[which].load(std::memory_order_acquire);
            if (markers == nullptr || category_match_exact(cats, markers) == CATEGORY_MATCH)
                return 0;
        }
        category_reset_number(cats, CATEGORY_NEWURL);
    }
    return 0;
}

// ---- Dumps -------------------------------------------------------------------------------------

void catmapping_lib_dump_rules(const catmapping_map &map, const dumpdata &data)
{
    for (const auto &[source, destination] : map)
        fprintf(data.dumpfd, "%d %d %d\n", *data.version, source, destination);
}

// ---- Custom mappings ---------------------------------------------------------------------------

void catmapping_lib_free_object(catmapping_object *obj)
{
    if (obj == nullptr)
        return;
    catmapping_cascade_node *node = obj->cascademappings.head.load(std::memory_order_acquire);
    while (node != nullptr) {
        catmapping_cascade_node *next = node->next.load(std::memory_order_relaxed);
        catmapping_lib_free_cascademapping(node->cascade);
        delete node;
        node = next;
    }
    category_free(obj->removingcats);
    delete obj;
}

// The custom rules of `rules` (the caller's text) as one map: those of the text's lowest
// version. *failed is set when the build must fail (memory); null with *failed clear means
// the text held no rule.
catmapping_map *catmapping_lib_custom_rules(const char *rules, bool *failed)
{
    *failed = false;
    std::unique_ptr<catmapping_object> parsed(new (std::nothrow) catmapping_object);
    char *text = strdup(rules);
    if (parsed == nullptr || text == nullptr) {
        free(text);
        catmapping_lib_set_error(MSG_CUSTOM_ALLOC);
        *failed = true;
        return nullptr;
    }
    parse_result result = catmapping_lib_create_versionmappings_buffer(parsed.get(), text);
    free(text);
    if (result != PARSE_OK) {
        *failed = result == PARSE_FAILED;
        return nullptr;
    }
    auto lowest = parsed->versionmappings.find(parsed->minversion);
    if (lowest == parsed->versionmappings.end())
        return nullptr;
    catmapping_map *map = catmapping_lib_duplicate(&lowest->second);
    if (map == nullptr) {
        catmapping_lib_set_error(MSG_CUSTOM_ALLOC);
        *failed = true;
    }
    return map;
}

custommapping_object *catmapping_lib_custom_build_buffer(catmapping_object *obj,
                                                         long long srcversion, int dstversion,
                                                         const char *rules,
                                                         const char *removingcats)
{
    std::unique_ptr<catmapping_map> cascade;
    if (obj != nullptr && dstversion < srcversion) {
        // No error text: the caller learns only that the custom version cannot be reached.
        cascade.reset(catmapping_lib_cascade(obj, srcversion, dstversion));
        if (cascade == nullptr)
            return nullptr;
    }

    std::unique_ptr<catmapping_map> map;
    if (rules != nullptr) {
        bool failed = false;
        std::unique_ptr<catmapping_map> custom(catmapping_lib_custom_rules(rules, &failed));
        if (failed)
            return nullptr;
        if (custom != nullptr) {
            map.reset(catmapping_lib_accumulate_mappings(cascade.get(), custom.get()));
            if (map == nullptr) {
                catmapping_lib_set_error(MSG_CUSTOM_ALLOC);
                return nullptr;
            }
        }
    }
    if (map == nullptr)
        map = std::move(cascade);
    if (map == nullptr)
        return nullptr;

    auto *custom = new (std::nothrow) custommapping_object{
        static_cast<int>(srcversion > INT_MAX ? INT_MAX : srcversion), dstversion, nullptr,
        nullptr, nullptr};
    if (custom == nullptr) {
        catmapping_lib_set_error(MSG_CUSTOM_ALLOC);
        return nullptr;
    }
    custom->srccats = catmapping_lib_srccats(map.get());
    custom->removingcats = category_new();
    if (custom->srccats == nullptr || custom->removingcats == nullptr) {
        catmapping_lib_terminate_custommappingobj(custom);
        catmapping_lib_set_error(MSG_CUSTOM_ALLOC);
        return nullptr;
    }
    category_atob(custom->removingcats, removingcats);
    custom->mappings = map.release();
    return custom;
}

custommapping_object *catmapping_lib_custom_build(catmapping_object *obj, long long srcversion,
                                                  int dstversion, const char *rulesfile,
                                                  const char *removingcats)
{
    // An unreadable rule file counts as no rules.
    char *rules = rulesfile != nullptr ? file_read_all(rulesfile) : nullptr;
    custommapping_object *custom =
        catmapping_lib_custom_build_buffer(obj, srcversion, dstversion, rules, removingcats);
    free(rules);
    return custom;
}

}  // namespace

// ---- Library state -----------------------------------------------------------------------------

int catmapping_lib_initialize(int catmapping_keep_newurl_cat)
{
    g_keep_newurl.store(catmapping_keep_newurl_cat, std::memory_order_relaxed);
    for (int which = 0; which < FIXED_SET_COUNT; which++) {
        if (g_fixed_sets[which].load(std::memory_order_acquire) != nullptr)
            continue;
        cat_t *set = category_new();
        bool made = set != nullptr;
        for (int i = 0; made && i < fixed_set_table[which].count; i++)
            made = category_add_number(set, fixed_set_table[which].numbers[i]) >= 0;
        if (!made) {
            category_free(set);
            for (auto &fixed : g_fixed_sets)
                category_free(fixed.exchange(nullptr, std::memory_order_acq_rel));
            return -1;
        }
        g_fixed_sets[which].store(set, std::memory_order_release);
    }
    return 0;
}

int catmapping_lib_append_general(int append)
{
    g_append_general.store(append, std::memory_order_relaxed);
    return append;
}

void catmapping_lib_terminate(void)
{
    for (auto &fixed : g_fixed_sets)
        category_free(fixed.exchange(nullptr, std::memory_order_acq_rel));
    catmapping_lib_clear_error();
}

char *catmapping_lib_error(void)
{
    std::lock_guard<std::mutex> guard(g_error_lock);
    return g_error_text != nullptr ? strdup(g_error_text) : nullptr;
}

int catmapping_lib_has_error(void)
{
    std::lock_guard<std::mutex> guard(g_error_lock);
    return g_error_text != nullptr ? 1 : 0;
}

// ---- Version mappings --------------------------------------------------------------------------

catmapping_object *catmapping_lib_load(const char *filename, const char *removingcats)
{
    catmapping_lib_clear_error();
    auto *obj = new (std::nothrow) catmapping_object;
    if (obj == nullptr) {
        catmapping_lib_set_error(MSG_OBJECT_ALLOC);
        return nullptr;
    }
    obj->removingcats = category_new();
    if (obj->removingcats == nullptr) {
        catmapping_lib_set_error(MSG_OBJECT_ALLOC);
        catmapping_lib_free_object(obj);
        return nullptr;
    }
    category_atob(obj->removingcats, removingcats);
    if (catmapping_lib_create_versionmappings(obj, filename) != 0) {
        catmapping_lib_free_object(obj);
        return nullptr;
    }
    if (catmapping_lib_create_cascademappings(obj) != 0) {
        catmapping_lib_set_error(MSG_STORE_ALLOC);
        catmapping_lib_free_object(obj);
        return nullptr;
    }
    return obj;
}

int catmapping_lib_mapcats(catmapping_object *obj, int version, cat_t *cats)
{
    if (obj == nullptr || cats == nullptr)
        return 0;
    cascademapping_object *cascade = catmapping_lib_get_cascade(obj, version);
    if (cascade == nullptr)
        return 0;
    return catmapping_lib_mapcats_mappings(cascade->mappings, cascade->srccats, cats,
                                           obj->removingcats);
}

cat_t *catmapping_lib_srccats(const catmapping_map *map)
{
    cat_t *set = category_new();
    if (set == nullptr || map == nullptr)
        return set;
    for (const auto &rule : *map) {
        if (category_add_number(set, static_cast<uint32_t>(rule.first)) < 0) {
            category_free(set);
            return nullptr;
        }
    }
    return set;
}

int catmapping_lib_dump_mappings(catmapping_object *obj, FILE *out)
{
    if (obj == nullptr || out == nullptr)
        return 1;
    fputs("Category Mappings for Versions\n#VERSION FROMCAT TOCAT\n", out);
    for (const auto &[version, map] : obj->versionmappings)
        catmapping_lib_dump_rules(map, dumpdata{out, &version});
    fputs("Cascade Mappings for Versions\n#VERSION FROMCAT TOCAT\n", out);
    for (catmapping_cascade_node *node = obj->cascademappings.head.load(std::memory_order_acquire);
         node != nullptr; node = node->next.load(std::memory_order_acquire))
        catmapping_lib_dump_rules(*node->cascade->mappings, dumpdata{out, &node->version});
    return 0;
}

int catmapping_lib_dump_mapping(catmapping_object *obj, FILE *out, const int *version)
{
    if (obj == nullptr || out == nullptr || version == nullptr)
        return -1;
    cascademapping_object *cascade = catmapping_lib_get_cascade(obj, *version);
    if (cascade == nullptr) {
        fprintf(out, "No mapping rules for the category version %d\n", *version);
        return 1;
    }
    catmapping_lib_dump_rules(*cascade->mappings, dumpdata{out, version});
    return 0;
}

int catmapping_lib_dump_single_mapping(const catmapping_map *map, FILE *out, const int *version)
{
    if (map == nullptr || out == nullptr || version == nullptr)
        return 1;
    catmapping_lib_dump_rules(*map, dumpdata{out, version});
    return 0;
}

void catmapping_lib_terminate_catmappingobj(catmapping_object *obj)
{
    catmapping_lib_free_object(obj);
}

// ---- Custom mappings ---------------------------------------------------------------------------

custommapping_object *catmapping_lib_custom_create_buffer(catmapping_object *obj,
                                                          int customversion, const char *rules,
                                                          const char *removingcats)
{
    catmapping_lib_clear_error();
    long long srcversion = obj != nullptr ? catmapping_lib_newest(obj) : 0;
    return catmapping_lib_custom_build_buffer(obj, srcversion, customversion, rules, removingcats);
}

custommapping_object *catmapping_lib_custom_create(catmapping_object *obj, int customversion,
                                                   const char *rulesfile,
                                                   const char *removingcats)
{
    catmapping_lib_clear_error();
    long long srcversion = obj != nullptr ? catmapping_lib_newest(obj) : 0;
    return catmapping_lib_custom_build(obj, srcversion, customversion, rulesfile, removingcats);
}

custommapping_object *catmapping_lib_custom_load(int srcversion, int dstversion,
                                                 const char *mappingfile, const char *rulesfile,
                                                 const char *removingcats)
{
    catmapping_lib_clear_error();
    // Without a usable mapping file only the custom rules apply.
    catmapping_object *versions = catmapping_lib_load(mappingfile, removingcats);
    if (versions != nullptr) {
        const char *refused = nullptr;
        if (srcversion > catmapping_lib_newest(versions))
            refused = MSG_CUSTOM_SOURCE;
        else if (dstversion < versions->minversion)
            refused = MSG_CUSTOM_DESTINATION;
        if (refused != nullptr) {
            catmapping_lib_set_error(refused);
            catmapping_lib_free_object(versions);
            return nullptr;
        }
    }
    custommapping_object *custom =
        catmapping_lib_custom_build(versions, srcversion, dstversion, rulesfile, removingcats);
    catmapping_lib_free_object(versions);
    return custom;
}

int catmapping_lib_custom_mapcats(const custommapping_object *obj, cat_t *cats)
{
    if (obj == nullptr || obj->mappings == nullptr || cats == nullptr)
        return 0;
    return catmapping_lib_mapcats_mappings(obj->mappings, obj->srccats, cats, obj->removingcats);
}

int catmapping_lib_custom_dump_mapping(const custommapping_object *obj, FILE *out)
{
    if (obj == nullptr || out == nullptr)
        return -1;
    if (obj->mappings == nullptr)
        return 1;
    catmapping_lib_dump_rules(*obj->mappings, dumpdata{out, &obj->dstversion});
    return 0;
}

void catmapping_lib_terminate_custommappingobj(custommapping_object *obj)
{
    if (obj == nullptr)
        return;
    category_free(obj->srccats);
    category_free(obj->removingcats);
    delete obj->mappings;
    delete obj;
}
