// Keyword list: words live in 256 byte tries (one per first byte) and phrases are templates
// that each lookup copies for the phrases whose words it meets. The table owns words, phrase
// templates and, from a successful add on, their data.
#include "keywordlist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qxlog.h"
#include "qxstring.h"

// Results of keywordlist_add_word.
#define KWL_ADDWORD_OK 0
#define KWL_ADDWORD_MEM_ERR 1
#define KWL_ADDWORD_OK_FREE 2
#define KWL_ADDWORD_DUP_ERR 3
#define KWL_ADDWORD_INVALID_ERR 4

// A trie node: the word that ends here, and the next bytes in ascending order.
struct keywordlist_trie {
    // Null on a node that is only a prefix of longer words. A word used only inside phrases is
    // stored here too, with null data.
    KEYWORDLIST_WORD *word = nullptr;
    std::vector<std::pair<unsigned char, keywordlist_trie *>> children;

    // Binary search for the first child whose byte is not below the wanted one. With children a,
    // c, f and byte c, lo/hi go 0/3, 0/1, 1/1, and children[1] matches. It relies on the ascending
    // order that child_or_new keeps, and gives null when the byte is absent.
    keywordlist_trie *child(unsigned char byte) const
    {
        size_t lo = 0;
        size_t hi = children.size();
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (children[mid].first < byte)
                lo = mid + 1;
            else
                hi = mid;
        }
        return (lo < children.size() && children[lo].first == byte) ? children[lo].second : nullptr;
    }

    // Throws std::bad_alloc; caught by the public calls.
    keywordlist_trie *child_or_new(unsigned char byte)
    {
        auto pos = children.begin();
        // The scan stops at the first byte not below the new one, so inserting there keeps the
        // order that child() searches by.
        while (pos != children.end() && pos->first < byte)
            ++pos;
        if (pos != children.end() && pos->first == byte)
            return pos->second;
        auto *node = new keywordlist_trie;
        try {
            children.insert(pos, {byte, node});
        } catch (...) {
            // The node is not yet linked to its parent, so no other code could free it after a
            // failed insert.
            delete node;
            throw;
        }
        return node;
    }
};

namespace {

// Changes ASCII letters only, whatever the locale; bytes above 0x7F pass through unchanged.
char keywordlist_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Printable ASCII other than letters and digits. The blank (0x20) lies below the range, so by
// default a blank is no boundary, and neither are control characters or bytes above 0x7E.
bool keywordlist_is_punct(unsigned char c)
{
    if (c < 0x21 || c > 0x7E)
        return false;
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// Picks the trie by first byte. The cast keeps bytes above 0x7F from becoming negative indexes,
// and the word must not be empty.
unsigned char keywordlist_generate_hash(const char *word)
{
    return static_cast<unsigned char>(word[0]);
}

// Boundary texts split at every single blank: a token array whose first token starts the
// owned copy, so freeing list[0] and then list releases both. Null text gives no list.
bool keywordlist_split_boundaries(const char *text, char **copy, char ***list, size_t **lens)
{
    *copy = nullptr;
    *list = nullptr;
    *lens = nullptr;
    if (text == nullptr)
        return true;
    *copy = strdup(text);
    char *pieces_text = strdup(text);
    // On failure whatever has already been stored through the out parameters stays there.
    // keywordlist_initialize then calls keywordlist_terminate, which releases it.
    if (*copy == nullptr || pieces_text == nullptr) {
        free(pieces_text);
        return false;
    }
    *list = string_explode(pieces_text, ' ');
    if (*list == nullptr) {
        free(pieces_text);
        return false;
    }
    size_t n = 0;
    while ((*list)[n] != nullptr)
        n++;
    *lens = static_cast<size_t *>(malloc((n + 1) * sizeof(size_t)));
    // Here the token array already owns pieces_text, so it must not be freed separately; the
    // caller's cleanup does it through list[0].
    if (*lens == nullptr)
        return false;
    for (size_t i = 0; i < n; i++)
        (*lens)[i] = strlen((*list)[i]);
    return true;
}

void keywordlist_free_boundaries(char *copy, char **list, size_t *lens)
{
    free(copy);
    if (list != nullptr) {
        free(list[0]);
        free(list);
    }
    free(lens);
}

// Whether one of the tokens ends right before pos. The length test comes first so that memcmp
// cannot start before the text. An empty token, as two adjacent blanks produce, has length 0 and
// therefore matches at every position.
bool keywordlist_preceded_by(char *const *list, const size_t *lens, const char *text, size_t pos)
{
    for (size_t i = 0; list[i] != nullptr; i++) {
        if (lens[i] == 0 || (lens[i] <= pos && memcmp(text + pos - lens[i], list[i], lens[i]) == 0))
            return true;
    }
    return false;
}

// Counterpart of keywordlist_preceded_by for the bytes from end on. The caller guarantees end <=
// text_len, so the unsigned subtraction cannot wrap.
bool keywordlist_followed_by(char *const *list, const size_t *lens, const char *text, size_t text_len, size_t end)
{
    for (size_t i = 0; list[i] != nullptr; i++) {
        if (lens[i] == 0 || (lens[i] <= text_len - end && memcmp(text + end, list[i], lens[i]) == 0))
            return true;
    }
    return false;
}

// Whether a match of `length` bytes at `pos` stands between boundaries.
bool keywordlist_check_restriction(const KEYWORDLIST_TABLE *table, const char *text, size_t text_len, size_t pos,
                                   size_t length)
{
    // The start and the end of the text count as boundaries by themselves. Elsewhere a configured
    // list replaces the punctuation test rather than adding to it. Without lists, "ads" in
    // "x.com/ads?id" has pos 6 and end 9, with '/' before and '?' after, so it passes; in "loads"
    // the 'o' before it fails.
    bool start = pos == 0;
    if (!start) {
        start = table->prefix_list != nullptr
                    ? keywordlist_preceded_by(table->prefix_list, table->prefix_list_len, text, pos)
                    : keywordlist_is_punct(static_cast<unsigned char>(text[pos - 1]));
    }
    if (!start)
        return false;
    size_t end = pos + length;
    if (end == text_len)
        return true;
    return table->postfix_list != nullptr
               ? keywordlist_followed_by(table->postfix_list, table->postfix_list_len, text, text_len, end)
               : keywordlist_is_punct(static_cast<unsigned char>(text[end]));
}

KEYWORDLIST_WORD *keywordlist_new_word(KEYWORDLIST_TABLE *table, const char *text, size_t length)
{
    auto *word = static_cast<KEYWORDLIST_WORD *>(calloc(1, sizeof(KEYWORDLIST_WORD)));
    if (word == nullptr)
        return nullptr;
    // The text may be a piece in the middle of a '+'-joined phrase with no terminator of its own,
    // so exactly length bytes are copied.
    word->item = strndup(text, length);
    if (word->item == nullptr) {
        free(word);
        return nullptr;
    }
    word->table = table;
    word->length = length;
    return word;
}

// Frees the word's registrations but not the phrases they point to, since several words share a
// phrase and the table frees it. A null free_func leaves the data alone.
void keywordlist_word_free(KEYWORDLIST_WORD *word, keywordlist_free_fn free_func)
{
    if (free_func != nullptr && word->data != nullptr)
        free_func(word->data);
    free(word->item);
    free(word->phrases);
    free(word);
}

// Registers one place of the word inside a phrase and counts it in the phrase.
bool keywordlist_register(KEYWORDLIST_WORD *word, char type, int offset, KEYWORDLIST_PHRASE *phrase)
{
    // The array grows by one chunk whenever the count is a multiple of the chunk size, zero
    // included. When a rollback has lowered the count to such a multiple, the realloc merely asks
    // for the size it already has.
    if (word->phrases_num % KEYWORDLIST_PHRASES_CHUNK_SIZE == 0) {
        size_t slots = static_cast<size_t>(word->phrases_num) + KEYWORDLIST_PHRASES_CHUNK_SIZE;
        auto *grown = static_cast<KWL_PHRASE_WORD *>(realloc(word->phrases, slots * sizeof(KWL_PHRASE_WORD)));
        if (grown == nullptr)
            return false;
        word->phrases = grown;
    }
    word->phrases[word->phrases_num++] = KWL_PHRASE_WORD{type, offset, phrase};
    // Only ordinary words count towards completion: length stays as the phrase's rank, while done
    // is counted down in each lookup's copy. An exclusion marks the phrase as cancelable, which
    // keeps a lookup from returning it before the whole text has been read.
    if (type == KWL_TYPE_REG) {
        phrase->length++;
        phrase->done++;
    } else if (type == KWL_TYPE_NEG) {
        phrase->cancelable = 1;
    }
    return true;
}

// Once two uses disagree the value becomes KWL_RESTR_BOTH and stays so, because it differs from
// either single setting. The lookup can then reject a word early only if every use of it is
// restricted.
void keywordlist_merge_restriction(KEYWORDLIST_WORD *word, int restricted)
{
    if (word->restricted != restricted)
        word->restricted = KWL_RESTR_BOTH;
}

// Stores a plain keyword (phrase null: `data` and `restricted` are the word's own) or one
// place of a word inside `phrase`.
int keywordlist_add_word(KEYWORDLIST_TABLE *table, const char *text, size_t length, void *data, int restricted,
                         char type, int offset, KEYWORDLIST_PHRASE *phrase)
{
    if (text == nullptr || length == 0)
        return KWL_ADDWORD_INVALID_ERR;
    try {
        unsigned char first = keywordlist_generate_hash(text);
        if (table->keywords[first] == nullptr)
            table->keywords[first] = new keywordlist_trie;
        keywordlist_trie *node = table->keywords[first];
        // Starts at 1 because the choice of the root has already consumed the first byte. Nodes
        // made here stay in the trie if a later step fails; they carry no word and are used again
        // by later adds.
        for (size_t i = 1; i < length; i++)
            node = node->child_or_new(static_cast<unsigned char>(text[i]));

        if (node->word != nullptr) {
            KEYWORDLIST_WORD *word = node->word;
            if (phrase == nullptr) {
                // Non-null data is what marks a word as a plain keyword, hence the ban on null
                // data in keywordlist_add_keyword. A duplicate returns before anything is changed,
                // so the first data stays and the caller keeps its own. A word so far used only by
                // phrases has no data and can still become a keyword.
                if (word->data != nullptr)
                    return KWL_ADDWORD_DUP_ERR;
                word->data = data;
                word->data_restricted = static_cast<char>(restricted);
            } else if (!keywordlist_register(word, type, offset, phrase)) {
                return KWL_ADDWORD_MEM_ERR;
            }
            keywordlist_merge_restriction(word, restricted);
            // Nothing new was allocated, so there is no record for the caller to free.
            return KWL_ADDWORD_OK;
        }

        KEYWORDLIST_WORD *word = keywordlist_new_word(table, text, length);
        if (word == nullptr)
            return KWL_ADDWORD_MEM_ERR;
        word->restricted = static_cast<short>(restricted);
        if (phrase == nullptr) {
            word->data = data;
            word->data_restricted = static_cast<char>(restricted);
        } else if (!keywordlist_register(word, type, offset, phrase)) {
            keywordlist_word_free(word, nullptr);
            return KWL_ADDWORD_MEM_ERR;
        }
        // The word is linked only once it is complete, so a failed add never leaves a half-filled
        // record in the trie. The count covers distinct words, those inside phrases included.
        node->word = word;
        table->count++;
        return KWL_ADDWORD_OK;
    } catch (const std::bad_alloc &) {
        return KWL_ADDWORD_MEM_ERR;
    }
}

int keywordlist_result_of(int addword)
{
    switch (addword) {
    case KWL_ADDWORD_OK:
    case KWL_ADDWORD_OK_FREE:
        return KEYWORDLIST_SUCCESS;
    case KWL_ADDWORD_MEM_ERR:
        return KEYWORDLIST_MEMORY_ERROR;
    case KWL_ADDWORD_DUP_ERR:
        return KEYWORDLIST_DUPLICATE_ENTRY;
    default:
        return KEYWORDLIST_INVALID_ARGS;
    }
}

// Walks the trie without creating nodes. The result is null for empty text, for a path that breaks
// off, and for a path that ends on a node without a word.
KEYWORDLIST_WORD *keywordlist_find_word(const KEYWORDLIST_TABLE *table, std::string_view text)
{
    if (text.empty())
        return nullptr;
    const keywordlist_trie *node = table->keywords[static_cast<unsigned char>(text[0])];
    for (size_t i = 1; node != nullptr && i < text.size(); i++)
        node = node->child(static_cast<unsigned char>(text[i]));
    return node != nullptr ? node->word : nullptr;
}

// A template block: the record followed by one flag byte per piece.
KEYWORDLIST_PHRASE *keywordlist_new_phrase(KEYWORDLIST_TABLE *table, const char *keyword, void *data,
                                           int restricted, size_t pieces)
{
    // Record and flags share one block, so a lookup can duplicate a phrase with a single memcpy of
    // size bytes. calloc leaves all flags, counters and skipto at zero, the state each copy starts
    // from.
    size_t size = sizeof(KEYWORDLIST_PHRASE) + pieces;
    auto *phrase = static_cast<KEYWORDLIST_PHRASE *>(calloc(1, size));
    if (phrase == nullptr)
        return nullptr;
    // The phrase keeps its whole text, with '+' and marks, as its item; only the pieces go into
    // the trie.
    phrase->item = strdup(keyword);
    if (phrase->item == nullptr) {
        free(phrase);
        return nullptr;
    }
    for (char *p = phrase->item; *p != '\0'; p++)
        *p = keywordlist_lower(*p);
    phrase->data = data;
    phrase->table = table;
    phrase->restricted = static_cast<char>(restricted);
    phrase->size = static_cast<int>(size);
    // Points to the template itself. Copies inherit the pointer unchanged, which is how a lookup
    // gets from a completed copy back to the template it must return.
    phrase->phrase = phrase;
    phrase->found_words = reinterpret_cast<unsigned char *>(phrase) + sizeof(KEYWORDLIST_PHRASE);
    return phrase;
}

bool keywordlist_append_phrase(KEYWORDLIST_TABLE *table, KEYWORDLIST_PHRASE *phrase)
{
    int count = table->phrases_count;
    // Capacity doubles: it is always the smallest power of two (at least 4) above the count.
    if (count == 0 || (count >= 4 && (count & (count - 1)) == 0)) {
        // The first four phrases fit in the initial array; the fifth finds count 4 and grows it to
        // 8, the ninth finds 8 and grows it to 16.
        size_t slots = count == 0 ? 4 : static_cast<size_t>(count) * 2;
        auto *grown = static_cast<KEYWORDLIST_PHRASE **>(realloc(table->phrases, slots * sizeof(KEYWORDLIST_PHRASE *)));
        if (grown == nullptr)
            return false;
        table->phrases = grown;
    }
    table->phrases[table->phrases_count++] = phrase;
    return true;
}

// The words of a phrase whose add ran out of memory lose their registrations of it and the
// template goes, so the caller keeps the data (a template left behind would free it again).
void keywordlist_phrase_rollback(KEYWORDLIST_TABLE *table, KEYWORDLIST_PHRASE *phrase,
                                 const std::vector<std::string_view> &words)
{
    for (std::string_view text : words) {
        KEYWORDLIST_WORD *word = keywordlist_find_word(table, text);
        // The failed phrase was the last one added, so its registrations are at the end of each
        // word's array and lowering the count removes them. A word that occurs twice in the phrase
        // loses both on the first visit, and the second visit finds nothing to do.
        while (word != nullptr && word->phrases_num > 0 && word->phrases[word->phrases_num - 1].phrase == phrase)
            word->phrases_num--;
    }
    // Dropping the last slot is enough because this template was the latest one appended.
    table->phrases_count--;
    free(phrase->item);
    free(phrase);
}

int keywordlist_add_phrase(KEYWORDLIST_TABLE *table, const char *keyword, const char *normalised, void *data,
                           int restricted)
{
    struct piece {
        std::string_view word;
        char type;
    };
    // The pieces are views into the normalised text, which must outlive this call; the trie makes
    // its own copies. "foo+!bar+^baz" yields foo as ordinary, bar as exclusion and baz as skip.
    std::vector<piece> pieces;
    for (const char *p = normalised; *p != '\0';) {
        const char *end = strchr(p, '+');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        // Empty pieces from leading, trailing or doubled '+' are dropped, so "a++b" is the same
        // phrase as "a+b".
        if (len > 0) {
            char type = p[0] == '!' ? KWL_TYPE_NEG : p[0] == '^' ? KWL_TYPE_SKIP : KWL_TYPE_REG;
            std::string_view word(p, len);
            if (type != KWL_TYPE_REG)
                word.remove_prefix(1);
            pieces.push_back({word, type});
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    if (pieces.empty())
        return KEYWORDLIST_INVALID_ARGS;
    if (pieces.size() == 1) {
        const piece &only = pieces.front();
        // The single piece is a plain word, mark and all.
        const char *start = only.type == KWL_TYPE_REG ? only.word.data() : only.word.data() - 1;
        size_t len = only.type == KWL_TYPE_REG ? only.word.size() : only.word.size() + 1;
        return keywordlist_result_of(
            keywordlist_add_word(table, start, len, data, restricted, KWL_TYPE_REG, 0, nullptr));
    }
    bool has_ordinary = false;
    for (const piece &one : pieces) {
        // A bare "!" or "^" names no word, and a phrase of exclusions and skips alone never completes.
        if (one.word.empty())
            return KEYWORDLIST_INVALID_ARGS;
        has_ordinary = has_ordinary || one.type == KWL_TYPE_REG;
    }
    if (!has_ordinary)
        return KEYWORDLIST_INVALID_ARGS;

    std::vector<std::string_view> added;
    // Reserving before the template exists means that push_back cannot throw later. An exception
    // after the template was appended would bypass the rollback and leave the table owning data
    // that the caller also keeps.
    added.reserve(pieces.size());
    KEYWORDLIST_PHRASE *phrase = keywordlist_new_phrase(table, keyword, data, restricted, pieces.size());
    if (phrase == nullptr)
        return KEYWORDLIST_MEMORY_ERROR;
    if (!keywordlist_append_phrase(table, phrase)) {
        // Only the template goes; the data still belongs to the caller because the add fails.
        free(phrase->item);
        free(phrase);
        return KEYWORDLIST_MEMORY_ERROR;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        // The index of the piece becomes its offset, the place of its flag in found_words. Data is
        // null since it belongs to the phrase and not to its words.
        int rc = keywordlist_add_word(table, pieces[i].word.data(), pieces[i].word.size(), nullptr, restricted,
                                      pieces[i].type, static_cast<int>(i), phrase);
        if (rc != KWL_ADDWORD_OK && rc != KWL_ADDWORD_OK_FREE) {
            keywordlist_phrase_rollback(table, phrase, added);
            return keywordlist_result_of(rc);
        }
        added.push_back(pieces[i].word);
    }
    return KEYWORDLIST_SUCCESS;
}

void keywordlist_tree_free(keywordlist_trie *root, keywordlist_free_fn free_func)
{
    // Iterative: a long keyword would make a deep trie.
    std::vector<keywordlist_trie *> pending;
    keywordlist_trie *node = root;
    for (;;) {
        // The word is freed and the children are queued before the node is deleted, as both are
        // reached through it.
        if (node->word != nullptr)
            keywordlist_word_free(node->word, free_func);
        for (auto &child : node->children) {
            try {
                pending.push_back(child.second);
            } catch (const std::bad_alloc &) {
                // Cannot queue it: free that branch depth-first instead.
                keywordlist_tree_free(child.second, free_func);
            }
        }
        delete node;
        if (pending.empty())
            break;
        node = pending.back();
        pending.pop_back();
    }
}

void keywordlist_phrases_free(KEYWORDLIST_TABLE *table)
{
    for (int i = 0; i < table->phrases_count; i++) {
        KEYWORDLIST_PHRASE *phrase = table->phrases[i];
        // Phrase data is freed here once per phrase, however many words refer to the phrase.
        if (table->free_func != nullptr && phrase->data != nullptr)
            table->free_func(phrase->data);
        free(phrase->item);
        free(phrase);
    }
    free(table->phrases);
}

// One lookup's phrase copies and completed list; the copies go with it.
struct keywordlist_scan {
    // Keyed by template, so that every word of a phrase met during the lookup updates the same
    // copy. The templates themselves are never written.
    std::unordered_map<const KEYWORDLIST_PHRASE *, KEYWORDLIST_PHRASE *> copies;
    KEYWORDLIST_PHRASE *completed = nullptr;
    // Largest number of ordinary words among the phrases met so far, not among all phrases of the
    // table.
    int max_length = 0;

    ~keywordlist_scan()
    {
        for (auto &entry : copies)
            free(entry.second);
    }

    // The copy and whether it was made just now. Throws std::bad_alloc.
    std::pair<KEYWORDLIST_PHRASE *, bool> copy_of(KEYWORDLIST_PHRASE *phrase)
    {
        // Finds an existing copy or reserves its slot in one step; the null placeholder is
        // replaced below, or erased if malloc fails.
        auto [it, made] = copies.try_emplace(phrase, nullptr);
        if (!made)
            return {it->second, false};
        auto *copy = static_cast<KEYWORDLIST_PHRASE *>(malloc(static_cast<size_t>(phrase->size)));
        if (copy == nullptr) {
            copies.erase(it);
            throw std::bad_alloc();
        }
        memcpy(copy, phrase, static_cast<size_t>(phrase->size));
        // The copied pointer still refers to the template's flags. Without this line the lookup
        // would mark words in the shared template and spoil later lookups.
        copy->found_words = reinterpret_cast<unsigned char *>(copy) + sizeof(KEYWORDLIST_PHRASE);
        copy->next = nullptr;
        it->second = copy;
        if (phrase->length > max_length)
            max_length = phrase->length;
        return {copy, true};
    }

    // Longest first; a copy completed later goes before earlier ones of the same length.
    void add_completed(KEYWORDLIST_PHRASE *copy)
    {
        KEYWORDLIST_PHRASE **link = &completed;
        while (*link != nullptr && (*link)->length > copy->length)
            link = &(*link)->next;
        copy->next = *link;
        *link = copy;
    }
};

// Without a check function every candidate is accepted; otherwise a zero result rejects it and the
// search goes on.
bool keywordlist_accepts(keywordlist_data_check_fn check, void *arg, void *data)
{
    return check == nullptr || check(arg, data) != 0;
}

// Tries every start position and returns a matching phrase in preference to a plain keyword. The
// result is a word or a template owned by the table, never one of the copies, which are freed when
// scan goes out of scope. The text is compared byte for byte and is not normalised here.
KEYWORDLIST_RESULT *keywordlist_run_lookup(const KEYWORDLIST_TABLE *table, const char *text,
                                           keywordlist_data_check_fn check, void *arg)
{
    const size_t text_len = strlen(text);
    const bool has_phrases = table->phrases_count > 0;
    keywordlist_scan scan;
    KEYWORDLIST_WORD *fallback = nullptr;
    std::vector<KEYWORDLIST_WORD *> starting;

    for (size_t pos = 0; pos < text_len; pos++) {
        const keywordlist_trie *node = table->keywords[static_cast<unsigned char>(text[pos])];
        if (node == nullptr)
            continue;
        starting.clear();
        if (node->word != nullptr)
            starting.push_back(node->word);
        // Collects all words that start at pos, shortest first, and stops where the trie has no
        // further byte.
        for (size_t i = pos + 1; i < text_len; i++) {
            node = node->child(static_cast<unsigned char>(text[i]));
            if (node == nullptr)
                break;
            if (node->word != nullptr)
                starting.push_back(node->word);
        }

        // Longest first, so a long skip word takes effect before the shorter words inside it. With
        // "^foobar+foo" and the text "foobar foo", foobar sets skipto to 6, foo at 0 is ignored,
        // and foo at 7 counts.
        for (auto w = starting.rbegin(); w != starting.rend(); ++w) {
            KEYWORDLIST_WORD *word = *w;
            // The boundary test depends only on the position and the word, so its result is kept
            // for the keyword and all phrase uses: -1 means not tested yet.
            int boundary = -1;
            auto between_boundaries = [&]() {
                if (boundary < 0)
                    boundary = keywordlist_check_restriction(table, text, text_len, pos, word->length) ? 1 : 0;
                return boundary == 1;
            };
            // Every use of this word requires boundaries, so a failed test rules out the keyword
            // and all its phrases at once.
            if (word->restricted == KWL_RESTR_SET && !between_boundaries())
                continue;
            // A word added restricted as a keyword keeps its boundaries even when phrases use
            // it unrestricted.
            bool plain = word->data != nullptr && (!word->data_restricted || between_boundaries());

            // With no phrases to wait for, the first accepted keyword ends the search: the
            // leftmost position wins, and the longest word there.
            if (!has_phrases) {
                if (plain && keywordlist_accepts(check, arg, word->data))
                    return word;
                continue;
            }
            // Only remembered, because a phrase completed further on takes precedence. Once one is
            // accepted, later keywords are no longer offered to the check function.
            if (plain && fallback == nullptr && keywordlist_accepts(check, arg, word->data))
                fallback = word;

            // Registrations of one phrase are adjacent in the word's array, so remembering the
            // last marked copy is enough. For "a+a" the first a marks place 0 and passes over
            // place 1, which needs a second a in the text.
            KEYWORDLIST_PHRASE *marked = nullptr;
            for (int r = 0; r < word->phrases_num; r++) {
                const KWL_PHRASE_WORD &reg = word->phrases[r];
                KEYWORDLIST_PHRASE *phrase = reg.phrase;
                if (phrase->restricted && !between_boundaries())
                    continue;
                auto [copy, made] = scan.copy_of(phrase);
                // Inside a skipped stretch ordinary words do not count and exclusions do not
                // cancel. A copy made just now has skipto 0 and needs no test.
                if (!made && pos < copy->skipto)
                    continue;
                if (reg.type == KWL_TYPE_NEG) {
                    copy->canceled = 1;
                } else if (reg.type == KWL_TYPE_SKIP) {
                    copy->skipto = pos + word->length;
                } else if (copy->done > 0 && marked != copy && !copy->found_words[reg.offset]) {
                    // One occurrence marks one place: the lowest unmarked, as places come in order.
                    copy->found_words[reg.offset] = 1;
                    copy->done--;
                    marked = copy;
                    // A phrase already canceled is not listed, since nothing later in the text can
                    // clear the mark.
                    if (copy->done == 0 && !copy->canceled) {
                        // Early return needs a phrase that cannot be canceled and is as long as
                        // any met so far. With "a+b" and "a+b+c", meeting a sets max_length to 3,
                        // so "a+b" is only listed while c may still come; completing "a+b+c"
                        // returns at once if the check accepts it.
                        if (!phrase->cancelable && phrase->length == scan.max_length) {
                            if (keywordlist_accepts(check, arg, phrase->data))
                                return phrase;
                        } else {
                            scan.add_completed(copy);
                        }
                    }
                }
            }
        }
    }

    for (KEYWORDLIST_PHRASE *copy = scan.completed; copy != nullptr; copy = copy->next) {
        // The exclusion may have come after completion: for "ads+!free" and the text "ads free",
        // the copy is listed at ads and canceled at free. Listed phrases are therefore tested
        // again once the whole text has been read.
        if (!copy->canceled && keywordlist_accepts(check, arg, copy->phrase->data))
            return copy->phrase;
    }
    return fallback;
}

}  // namespace

// Null prefixes or postfixes select the punctuation test for that side. The table starts zeroed,
// so keywordlist_terminate can also take down one that is only partly built.
KEYWORDLIST_TABLE *keywordlist_initialize(const char *prefixes, const char *postfixes, keywordlist_free_fn free_func)
{
    auto *table = static_cast<KEYWORDLIST_TABLE *>(calloc(1, sizeof(KEYWORDLIST_TABLE)));
    if (table == nullptr) {
        qxlog_memory_error();
        return nullptr;
    }
    table->free_func = free_func;
    if (!keywordlist_split_boundaries(prefixes, &table->prefixes, &table->prefix_list, &table->prefix_list_len) ||
        !keywordlist_split_boundaries(postfixes, &table->postfixes, &table->postfix_list,
                                      &table->postfix_list_len)) {
        qxlog_memory_error();
        keywordlist_terminate(table);
        return nullptr;
    }
    return table;
}

// On any result but KEYWORDLIST_SUCCESS the data remains the caller's. A nonzero restricted makes
// the entry match only between boundaries.
int keywordlist_add_keyword(KEYWORDLIST_TABLE *table, const char *keyword, void *data, int restricted, int multi)
{
    if (table == nullptr || keyword == nullptr || data == nullptr)
        return KEYWORDLIST_INVALID_ARGS;
    int restr = restricted != 0 ? KWL_RESTR_SET : KWL_RESTR_NO;
    char *normalised = strdup(keyword);
    if (normalised == nullptr) {
        qxlog_memory_error();
        return KEYWORDLIST_MEMORY_ERROR;
    }
    string_lowercase_url(normalised);

    int result;
    try {
        // Without multi, a '+' is an ordinary character of the keyword and the marks '!' and '^'
        // have no special meaning.
        if (multi && strchr(normalised, '+') != nullptr) {
            result = keywordlist_add_phrase(table, keyword, normalised, data, restr);
        } else {
            result = keywordlist_result_of(
                keywordlist_add_word(table, normalised, strlen(normalised), data, restr, KWL_TYPE_REG, 0, nullptr));
        }
    } catch (const std::bad_alloc &) {
        // Reached when the temporary lists of keywordlist_add_phrase cannot grow; at that point
        // the table has not been changed.
        result = KEYWORDLIST_MEMORY_ERROR;
    }
    free(normalised);
    if (result == KEYWORDLIST_MEMORY_ERROR)
        qxlog_memory_error();
    return result;
}

KEYWORDLIST_RESULT *keywordlist_lookup(const KEYWORDLIST_TABLE *table, const char *text,
                                       keywordlist_data_check_fn check, void *check_arg)
{
    // A null result stands for no match, for missing arguments, for an empty table and, after
    // logging, for exhausted memory; callers cannot tell these apart.
    if (table == nullptr || text == nullptr || table->count == 0)
        return nullptr;
    try {
        return keywordlist_run_lookup(table, text, check, check_arg);
    } catch (const std::bad_alloc &) {
        qxlog_memory_error();
        return nullptr;
    }
}

// Accepts null. Results of earlier lookups belong to the table and must not be used afterwards.
void keywordlist_terminate(KEYWORDLIST_TABLE *table)
{
    if (table == nullptr)
        return;
    for (keywordlist_trie *&root : table->keywords) {
        if (root != nullptr)
            keywordlist_tree_free(root, table->free_func);
        root = nullptr;
    }
    // Freeing the words did not look at the phrases they refer to, so the templates can go after
    // the tries.
    keywordlist_phrases_free(table);
    keywordlist_free_boundaries(table->prefixes, table->prefix_list, table->prefix_list_len);
    keywordlist_free_boundaries(table->postfixes, table->postfix_list, table->postfix_list_len);
    free(table);
}
