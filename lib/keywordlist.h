// Keyword list: finds keywords and keyword phrases inside a text (normally the lower-cased
// request URL). A keyword is a word found anywhere, or only between boundaries when restricted;
// a phrase is several words joined by "+" that match when all its ordinary words occur, with
// exclusion words ("!word") that cancel it and skip words ("^word") inside which its other
// words do not count.
//
// A table is filled by one thread while its owner loads it and is read-only afterwards: every
// lookup keeps its phrase state in its own copies, so any number of threads may look up at
// once without a lock.
#pragma once

#include <cstddef>

#define KEYWORDLIST_HASH_SIZE 256
#define KEYWORDLIST_PHRASES_CHUNK_SIZE 4

// Results of keywordlist_add_keyword.
#define KEYWORDLIST_SUCCESS 0
#define KEYWORDLIST_MEMORY_ERROR (-1)
#define KEYWORDLIST_DUPLICATE_ENTRY (-2)
#define KEYWORDLIST_INVALID_ARGS (-3)

// How a word was added: restricted, unrestricted, or both ways (as a keyword and as parts of
// phrases, where these disagree).
#define KWL_RESTR_NO 0
#define KWL_RESTR_SET 1
#define KWL_RESTR_BOTH 2

// Kinds of a word inside a phrase.
#define KWL_TYPE_REG 0   // ordinary word
#define KWL_TYPE_NEG 1   // exclusion word, written "!word"
#define KWL_TYPE_SKIP 2  // skip word, written "^word"

// Frees a keyword's or phrase's data when the table is freed.
typedef void (*keywordlist_free_fn)(void *data);
// Called with its argument and a hit's data; non-zero accepts the hit.
typedef int (*keywordlist_data_check_fn)(void *arg, void *data);

struct KEYWORDLIST_TABLE;
struct KEYWORDLIST_PHRASE;
struct keywordlist_trie;

// The view of a hit: the matched word, or the phrase's whole keyword text, and its data.
struct KEYWORDLIST_RESULT {
    char *item;
    void *data;
};

// One place of a word inside a phrase.
struct KWL_PHRASE_WORD {
    char type;                   // KWL_TYPE_*
    int offset;                  // ordinal among the phrase's non-empty pieces, from 0
    KEYWORDLIST_PHRASE *phrase;  // the phrase template
};

// One distinct word. `item` and `data` come first (through the base) so a word is its own
// result. `data` is null when the word exists only inside phrases.
struct KEYWORDLIST_WORD : KEYWORDLIST_RESULT {
    KEYWORDLIST_TABLE *table;
    size_t length;             // length of item
    short restricted;          // KWL_RESTR_*
    int phrases_num;           // phrase registrations
    KWL_PHRASE_WORD *phrases;  // registrations, grown in chunks of KEYWORDLIST_PHRASES_CHUNK_SIZE
    // Whether `data` was added as a restricted keyword. With `restricted` KWL_RESTR_BOTH the
    // word's own hit still needs its boundaries when this is set.
    char data_restricted;
};

// One phrase template (and, during a lookup, that lookup's copy of it). A template and its
// flag bytes are one heap block of `size` bytes.
struct KEYWORDLIST_PHRASE : KEYWORDLIST_RESULT {
    KEYWORDLIST_TABLE *table;
    char restricted;              // 0 or 1
    char cancelable;              // 1 when the phrase has an exclusion word
    int size;                     // bytes of the block, copied by a lookup
    int length;                   // number of ordinary words
    KEYWORDLIST_PHRASE *phrase;   // the template; copies keep pointing to it
    KEYWORDLIST_PHRASE *next;     // links completed copies during a lookup
    int done;                     // ordinary words still missing; the template holds the total
    char canceled;
    size_t skipto;                // text position before which registrations are ignored
    unsigned char *found_words;   // one flag byte per piece, inside the same block
};

struct KEYWORDLIST_TABLE {
    // One trie per first byte of a word, created on first use; each owns its words.
    keywordlist_trie *keywords[KEYWORDLIST_HASH_SIZE];
    int count;                  // distinct words, including those only inside phrases
    char *prefixes;             // copies of the configured boundary texts, or null
    char *postfixes;
    char **prefix_list;         // the texts split at every single blank (empty pieces kept),
    char **postfix_list;        // null-terminated; null when the text is null
    size_t *prefix_list_len;    // lengths of the pieces
    size_t *postfix_list_len;
    keywordlist_free_fn free_func;  // may be null
    // Every phrase template in the order added; null until the first phrase.
    KEYWORDLIST_PHRASE **phrases;
    int phrases_count;
};

// New empty table; either boundary text may be null. Null when memory runs out.
KEYWORDLIST_TABLE *keywordlist_initialize(const char *prefixes, const char *postfixes,
                                          keywordlist_free_fn free_func);

// Adds a keyword (multi: a "+"-joined phrase) with its data, which must not be null. The
// keyword is normalised like a case-insensitive URL (%xx decoded, blanks as "+", lower case).
// KEYWORDLIST_SUCCESS: the table owns the data from now on. Any other result leaves the data
// with the caller: KEYWORDLIST_MEMORY_ERROR, KEYWORDLIST_DUPLICATE_ENTRY (the word already has
// data, which is kept), KEYWORDLIST_INVALID_ARGS (null argument, empty keyword, a phrase piece
// that is only "!" or "^", a phrase without ordinary words).
int keywordlist_add_keyword(KEYWORDLIST_TABLE *table, const char *keyword, void *data, int restricted,
                            int multi);

// Best hit in `text`, owned by the table, or null. `check` (may be null) is offered every
// candidate's data and refuses it by returning 0.
KEYWORDLIST_RESULT *keywordlist_lookup(const KEYWORDLIST_TABLE *table, const char *text,
                                       keywordlist_data_check_fn check, void *check_arg);

// Frees every word and phrase (calling free_func on every data present) and the table.
// Null allowed.
void keywordlist_terminate(KEYWORDLIST_TABLE *table);
