// Category mapping library: translates category sets of the newest category version into an
// older one with the per-version rules of the category mapping file, composes those rules into
// one cascade map per destination version on first use, and builds custom mappings (version
// translation followed by an installation's own renumbering). It never logs: a failure stores
// a copy of its message as the library's error text, fetched with catmapping_lib_error.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "category.h"

// ---- Maps -------------------------------------------------------------------------------------

// Key order of every map: signed comparison; 0 as well when either key is missing.
inline int catmapping_lib_compare(const int *a, const int *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    return (*a > *b) - (*a < *b);
}

struct catmapping_key_order {
    bool operator()(int a, int b) const { return catmapping_lib_compare(&a, &b) < 0; }
};

// Source category -> destination category, one destination per source, ascending by source.
using catmapping_map = std::map<int, int, catmapping_key_order>;

// ---- Records ----------------------------------------------------------------------------------

// A composed map and the set of its sources (intersected with a request's set before mapping).
// Both are owned by the record; it is never changed once published.
struct cascademapping_object {
    cat_t *srccats;
    catmapping_map *mappings;
};
typedef cascademapping_object Cascademapping_Object;

// One entry of the cascade map store.
struct catmapping_cascade_node {
    int version;
    cascademapping_object *cascade;
    std::atomic<catmapping_cascade_node *> next;
};

// Cascade maps by destination version, ascending. Insert-only: request threads search it
// without a lock while the one thread that holds the object's cascade_lock inserts.
struct catmapping_cascade_store {
    std::atomic<catmapping_cascade_node *> head{nullptr};
};

// The rules of one mapping file and the cascade maps made from them so far. Made by
// catmapping_lib_load, freed by catmapping_lib_terminate_catmappingobj.
struct catmapping_object {
    int maxversion = 0;               // highest version of the file
    int minversion = 0;               // lowest version of the file
    cat_t *removingcats = nullptr;    // withdrawn categories: a rule leading here drops its source
    std::map<int, catmapping_map> versionmappings;  // version V: numbers of V + 1 -> numbers of V
    catmapping_cascade_store cascademappings;       // destination version -> cascade map
    std::mutex cascade_lock;                        // serialises the making of cascade maps
};
typedef catmapping_object Catmapping_Object;

// A custom mapping: newest version -> custom version -> installation's own numbers. Read-only
// once built. Freed by catmapping_lib_terminate_custommappingobj.
struct custommapping_object {
    int srcversion;           // the mapping file's newest version, 0 without one
    int dstversion;           // the custom version
    cat_t *srccats;           // every source of mappings
    cat_t *removingcats;      // withdrawn categories
    catmapping_map *mappings; // the composed map
};
typedef custommapping_object Custommapping_Object;

// ---- Library state ----------------------------------------------------------------------------

// Sets the keep-new-URL flag (0: category 254 leaves mapped sets that hold anything else than
// a new-URL marker set) and creates the fixed comparison sets still missing. 0, or -1 when a
// set cannot be made (every fixed set is then missing again).
int catmapping_lib_initialize(int catmapping_keep_newurl_cat);
// Sets the append-general flag (1: a mapped set of exactly {301} or {302} also gets 45);
// returns the value.
int catmapping_lib_append_general(int append);
// Frees the fixed sets and the error text; the flags keep their values.
void catmapping_lib_terminate(void);

// A new heap copy (free()) of the last error message, or null when none is held (or memory runs
// out). The copy is the caller's, so it stays valid whatever other threads do afterwards.
char *catmapping_lib_error(void);
// 1 when an error text is held, else 0.
int catmapping_lib_has_error(void);

// ---- Version mappings -------------------------------------------------------------------------

// Clears the error text and loads the mapping file; `removingcats` is a text such as "30,31"
// (may be null). Null on failure, with the error text set.
catmapping_object *catmapping_lib_load(const char *filename, const char *removingcats);
// Translates `cats` in place from the newest version into `version`; always 0. A missing object
// or set, or a version without a cascade map (error text set), leaves the set unchanged.
int catmapping_lib_mapcats(catmapping_object *obj, int version, cat_t *cats);
// A new set of every source of the map (empty for a missing map), or null when memory runs out.
cat_t *catmapping_lib_srccats(const catmapping_map *map);

// Writes every version rule and every cascade rule made so far. 0; 1 when the object or the
// stream is missing.
int catmapping_lib_dump_mappings(catmapping_object *obj, FILE *out);
// Gets or makes the cascade map of *version and writes its rules. 0; 1 (after writing
// "No mapping rules for the category version %d\n") without a map; -1 when the object, the
// stream or the version is missing.
int catmapping_lib_dump_mapping(catmapping_object *obj, FILE *out, const int *version);
// Writes "version source destination" per rule. 0; 1 when the map, stream or version is missing.
int catmapping_lib_dump_single_mapping(const catmapping_map *map, FILE *out, const int *version);

// Frees the object with its maps and sets; null is ignored. No thread may use it any more.
void catmapping_lib_terminate_catmappingobj(catmapping_object *obj);

// ---- Custom mappings --------------------------------------------------------------------------

// Clears the error text and builds a custom mapping from `obj`'s newest version (0 without an
// object) down to `customversion`, followed by the rules of `rules` (lines "version source
// [destination]"; only those of the text's lowest version count). The texts stay the
// caller's. Null on failure.
custommapping_object *catmapping_lib_custom_create_buffer(catmapping_object *obj,
                                                          int customversion, const char *rules,
                                                          const char *removingcats);
// The same with the rules read from a file; an unreadable file counts as no rules.
custommapping_object *catmapping_lib_custom_create(catmapping_object *obj, int customversion,
                                                   const char *rulesfile,
                                                   const char *removingcats);
// Clears the error text and builds a custom mapping from `srcversion` down to `dstversion` with
// the version rules of `mappingfile` (when it loads) and the rules of `rulesfile`. Null on failure.
custommapping_object *catmapping_lib_custom_load(int srcversion, int dstversion,
                                                 const char *mappingfile, const char *rulesfile,
                                                 const char *removingcats);
// Translates `cats` in place with the custom map, with the same clean-up rules as
// catmapping_lib_mapcats; always 0. A missing object, map or set leaves the set unchanged.
int catmapping_lib_custom_mapcats(const custommapping_object *obj, cat_t *cats);
// Writes "custom-version source destination" per rule. 0; 1 without a map; -1 when the object
// or the stream is missing.
int catmapping_lib_custom_dump_mapping(const custommapping_object *obj, FILE *out);
// Frees the object with its map and sets; null is ignored.
void catmapping_lib_terminate_custommappingobj(custommapping_object *obj);
