// String helpers: splitting and joining, in-place case and escape conversion, search and
// replace, trimming, quoted text, number and address extraction, HTML and shell escaping,
// hexadecimal decoding and the growable text buffer STRING. Everything works on bytes with the
// character classes of the POSIX locale (bytes 0x80-0xFF are neither letters nor spaces).
//
// Ownership, as noted per call:
//  - in place: the caller's text is changed, nothing is allocated;
//  - new text: a heap string (malloc) that the caller releases with free();
//  - token array: one heap array of pointers into the caller's text, ended by a null pointer,
//    released with one free(); the delimiters in the caller's text are overwritten with NUL.
// No call logs; a failed allocation gives a null result (or the failure value given below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Growable text buffer; `data` is always NUL-terminated. Record and data are malloc'ed.
struct STRING {
    int length;     // characters stored, without the NUL
    int allocated;  // bytes allocated for data
    char *data;
};

// ---- Splitting and joining ----

// Token array: text cut at every delimiter; empty tokens count ("" gives one empty token).
// Null for a null text.
char **string_explode(char *text, char delimiter);
// Token array of at most `limit` tokens (at least one): cut at the first limit-1 delimiters,
// the last token keeps the rest. `num` (may be null) receives the token count. Null for a null text.
char **string_explode_limit(char *text, char delimiter, int limit, int *num);
// Token array: cut at every blank outside double quotes; quotes stay in the tokens, a
// backslash inside quotes makes the next character ordinary, an unclosed quote runs to the end.
char **string_explode_quotes(char *text);
// New text: every token followed by the delimiter, the last one too. "" for an empty array,
// null for a null array.
char *string_implode(char **tokens, const char *delimiter);
// string_implode over the first `num` tokens (fewer when the array ends first).
char *string_nimplode(char **tokens, const char *delimiter, int num);

// ---- Case, characters and trimming (in place) ----

int string_tolower(char *text);  // null allowed; returns 0
char *string_lcase(char *text);  // returns text
// Case-insensitive form of a URL: "%XX" decoded and lower-cased, blanks (literal or decoded)
// written as "+", everything else lower-cased.
void string_lowercase_url(char *text);
char *string_replace(char *text, char c, char replacement);  // null allowed; returns text
// First character that is not white space; the text is not changed.
char *string_ltrim(char *text);
const char *string_ltrim(const char *text);
char *string_rtrim(char *text);  // cuts trailing white space; returns text
// Decodes \b \f \n \r \t, \ooo (octal, modulo 256), \xHH and \<any> in place.
void string_unescape_string(char *text);

// ---- Growing, searching and replacing ----

// `heap` (malloc'ed, may be null for empty) grown by `length` bytes copied after it plus a NUL.
// Returns the (possibly moved) text; null when growing fails, and `heap` is then unchanged.
char *string_append(char *heap, const char *bytes, size_t length);
char *string_add(char *heap, const char *text);
// Non-overlapping occurrences counted from the left; 0 for null arguments or an empty pattern.
int string_count_string_occurences_l(const char *text, const char *pattern, size_t pattern_length);
int string_count_string_occurences(const char *text, const char *pattern);
// New text with every (global) or the first occurrence replaced; a copy when there is none or
// the pattern is empty; null when an argument is null.
char *string_replace_string_global(const char *text, const char *pattern, const char *replacement);
char *string_replace_string(const char *text, const char *pattern, const char *replacement);
// New text: a copy when shorter than `shortsize` characters, else the first shortsize-4
// characters and "...". A shortsize below 4 counts as 4.
char *string_truncate_withdots(const char *text, int shortsize);

// ---- Extraction ----

// New text without double quotes, with \" \' \\ \a \b \f \n \r \t \v decoded; exact size.
char *string_extract_from_quotes(const char *text);
// New heap numbers (free()); null on a null text or failed allocation.
uint64_t *string_extract_number(const char *text);       // as strtoull base 10
uint64_t *string_extract_long_number(const char *text);  // same as string_extract_number
int64_t *string_extract_number_signed(const char *text); // as strtol base 10
// New heap a.b.c.d as a*2^24+b*2^16+c*2^8+d. The text's dots become NULs. Null unless there
// are exactly four parts each reading (as a decimal prefix) 0 to 255.
uint32_t *string_extract_ip(char *text);

// ---- Encoding ----

// New text with " & < > and the Latin-1 bytes 0xA0-0xFE written as HTML 4.01 entities.
char *string_html_entities(const char *text);
// New text quoted for a POSIX shell: '...' with each ' written as '\''. A null text gives "".
char *string_escapeshellarg(const char *text);
// Hex digit pairs into `buf` (at most `size` bytes). 0 on success; 1 on a null argument, a size
// of 0 or a non-hex character (bytes before it are already written).
int string_hex_to_bin(const char *hex, unsigned char *buf, size_t size);
// New text of 20 characters from [a-zA-Z1-90], drawn from the kernel's random source.
// Null when no random bytes can be had or memory runs out.
char *string_security_key(void);

// ---- Growable buffer ----

// New STRING with 1000 bytes allocated and the empty text; null when memory runs out.
STRING *str_new(void);
// Appends the formatted text. Returns -1 when appended and 0 when the buffer could not grow
// (the old text is kept). Note: -1, not 0, means success.
int str_add(STRING *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Frees the data and the record (null allowed).
void str_free(STRING *s);

// The formatted text as a std::string; empty on an encoding error. Like any std::string it may
// throw std::bad_alloc.
std::string string_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Value of one hexadecimal digit (either case), or -1 for any other character.
int string_hex_value(int c);

// ---- Short copies ----

// Copies exactly n bytes between buffers that do not overlap. The texts of entries and answers
// are nearly all short: up to 32 bytes they go in two fixed-size moves that overlap as needed,
// shortest class first, without a call; only longer ones call memcpy.
__attribute__((always_inline)) inline void string_copy_short(char *to, const char *from, size_t n)
{
    if (n < 4) {
        if (n == 0)
            return;
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else if (n < 8) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 16) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n <= 32) {
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else {
        memcpy(to, from, n);
    }
}
