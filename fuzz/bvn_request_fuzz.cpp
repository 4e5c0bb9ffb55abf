// Bytes from any peer of the bvn listener: the framer must stay inside the bytes, frame each
// request of a stream exactly once, and the parser must give fields inside the framed request in
// every version; text commands split into at most five words inside their line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "bvn_codec.h"
#include "exact_copy.h"

namespace {

void inside(const char *p, size_t n, const char *begin, size_t size)
{
    if (p == nullptr)
        return;
    if (p < begin || p + n > begin + size)
        abort();
}

void parse_one(const char *framed, size_t size)
{
    std::vector<char> copy(framed, framed + size);
    const char *begin = copy.data();
    int kind = bvn_request_kind(begin, size);
    if (kind == BVN_KIND_TEXT) {
        char *words[5];
        int count = 0;
        if (bvn_split_text(copy.data(), size, words, &count) != 0)
            return;
        if (count < 0 || count > 4)
            abort();
        for (char *word : words) {
            if (word == nullptr)
                continue;
            size_t n = strlen(word);
            inside(word, n + 1, begin, size);
            if (n == 0 || memchr(word, ' ', n) || memchr(word, '\n', n) || memchr(word, '\r', n))
                abort();
        }
        return;
    }
    bvn_request request;
    if (bvn_parse_request(copy.data(), size, &request) != 0)
        abort();  // every framed version request parses
    if (request.version != kind)
        abort();
    inside(request.id, request.id_len, begin, size);
    inside(request.url, strlen(request.url) + 1, begin, size);
    if (request.referrer)
        inside(request.referrer, strlen(request.referrer) + 1, begin, size);
    if (request.method < 0 || request.method > 255)
        abort();
    if (request.dest.family != 0 && request.version != BVN_VERSION_104)
        abort();
    // Answers to it stay inside their buffers.
    std::vector<char> answer(request.id_len + 11 + 64);
    cat_t *cats = category_new();
    if (cats == nullptr)
        return;
    category_add_number(cats, 5);
    category_add_number(cats, 300);
    size_t n = bvn_answer1034(&request, 1, 60, cats, answer.data(), answer.size());
    if (n == 0 || n > answer.size() || answer[n - 1] != '\n' || answer[n - 2] != '\n')
        abort();
    category_free(cats);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    const char *text = copy.text();
    size_t at = 0;
    while (at < size) {
        ssize_t taken = bvn_frame_request(text + at, size - at);
        if (taken == BVN_FRAME_INVALID || taken == BVN_FRAME_INCOMPLETE)
            break;
        if (taken < 3 || (size_t)taken > size - at)
            abort();
        // A prefix of the frame is never complete.
        if (bvn_frame_request(text + at, (size_t)taken - 1) > 0)
            abort();
        parse_one(text + at, (size_t)taken);
        at += (size_t)taken;
    }
    return 0;
}
