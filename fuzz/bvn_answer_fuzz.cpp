// Answers from any upstream name server: the answer framer stays inside the bytes and frames a
// length the decoders accept or refuse, and both decoders give fields inside the answer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "bvn_codec.h"
#include "exact_copy.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_exact_copy copy(data, size);
    if (!copy.ok())
        return 0;
    const unsigned char *bytes = copy.bytes();
    for (int version : {BVN_VERSION_102, BVN_VERSION_103, BVN_VERSION_104}) {
        size_t framed = bvn_answer_complete(version, bytes, size);
        if (framed > size)
            abort();
        if (framed != 0 && bvn_answer_complete(version, bytes, framed - 1) != 0)
            abort();
        size_t length = framed ? framed : size;
        bvn_answer answer;
        int rc = version == BVN_VERSION_102 ? bvn_decode_answer102(bytes, length, &answer)
                                            : bvn_decode_answer1034(bytes, length, version, &answer);
        if (rc != BVN_ANSWER_OK)
            continue;
        const char *begin = reinterpret_cast<const char *>(bytes);
        if (answer.cats != nullptr && (answer.cats < begin || answer.cats + answer.cats_len > begin + length))
            abort();
        cat_t *cats = category_new();
        if (cats == nullptr)
            return 0;
        if (answer.cats != nullptr)
            bvn_read_numbers(answer.cats, answer.cats_len, cats);
        category_free(cats);
    }
    return 0;
}
