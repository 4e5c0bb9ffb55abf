// Expression and subject (split at the first NUL) through the regular-expression engine. For the
// syntax both engines read alike, the answer and the bounds of the match must be PCRE2's
// (unless a step budget or PCRE2's match limit ran out): a difference aborts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "regexp.h"

namespace {

// Printable bytes without backslash or "{", classes without "[:", "[.", "[=" and with at most one
// "-" (a "-" right after a range is read differently).
bool shared_syntax(const std::string &exp)
{
    bool in_class = false;
    size_t class_start = 0;
    int dashes = 0;
    for (size_t i = 0; i < exp.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(exp[i]);
        if (c == '\\' || c == '{' || ((c < 0x20 || c > 0x7e) && c != '\n'))
            return false;
        if (!in_class) {
            if (c == '[') {
                in_class = true;
                class_start = i + 1;
                dashes = 0;
                if (i + 1 < exp.size() && (exp[i + 1] == ':' || exp[i + 1] == '.' || exp[i + 1] == '='))
                    return false;
            }
            continue;
        }
        if (c == '[')
            return false;
        if (c == '-' && ++dashes > 1)
            return false;
        const bool literal_close = i == class_start || (i == class_start + 1 && exp[class_start] == '^');
        if (c == ']' && !literal_close)
            in_class = false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Refused expressions print their reason on standard output: not wanted once per input.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const size_t exp_len = strnlen(text, size);
    const std::string exp(text, exp_len);
    const std::string subject =
        exp_len < size ? std::string(text + exp_len + 1, strnlen(text + exp_len + 1, size - exp_len - 1)) : "";
    if (exp.size() > 256)
        return 0;
    qx_regexp *ours = qx_regcomp(exp.c_str(), nullptr);
    if (ours == nullptr)
        return 0;
    const int mine = qx_regexec(ours, subject.c_str());
    if (mine && (ours->startp[0] < subject.c_str() || ours->endp[0] > subject.c_str() + subject.size() ||
                 ours->endp[0] < ours->startp[0]))
        abort();
    if (shared_syntax(exp) && ours->exhausted == 0) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *theirs = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(exp.c_str()), exp.size(),
                                           PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (theirs != nullptr) {
            pcre2_match_data *md = pcre2_match_data_create_from_pattern(theirs, nullptr);
            // A low match limit: nested repetitions would otherwise take seconds per input there.
            pcre2_match_context *context = pcre2_match_context_create(nullptr);
            pcre2_set_match_limit(context, 200000);
            const int rc = pcre2_match(theirs, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0,
                                       md, context);
            pcre2_match_context_free(context);
            if (rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT && rc != PCRE2_ERROR_HEAPLIMIT) {
                if ((rc >= 0) != (mine == 1))
                    abort();
                const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(md);
                if (mine && (static_cast<PCRE2_SIZE>(ours->startp[0] - subject.c_str()) != ovector[0] ||
                             static_cast<PCRE2_SIZE>(ours->endp[0] - subject.c_str()) != ovector[1]))
                    abort();
            }
            pcre2_match_data_free(md);
            pcre2_code_free(theirs);
        }
    }
    free(ours);
    return 0;
}
