// The fuzz input as a heap block of exactly its size, without a NUL behind it, so a read past the
// end is caught; the reader under test must leave it unchanged.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

class fuzz_exact_copy {
public:
    fuzz_exact_copy(const uint8_t *data, size_t size) : data_(data), size_(size)
    {
        // Zeroed: an empty input still hands the reader one defined byte.
        bytes_ = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
        if (bytes_ != nullptr && size != 0)
            memcpy(bytes_, data, size);
    }
    // Aborts when the reader wrote into its input.
    ~fuzz_exact_copy()
    {
        if (bytes_ != nullptr && size_ != 0 && memcmp(bytes_, data_, size_) != 0)
            abort();
        free(bytes_);
    }
    fuzz_exact_copy(const fuzz_exact_copy &) = delete;
    fuzz_exact_copy &operator=(const fuzz_exact_copy &) = delete;

    bool ok() const { return bytes_ != nullptr; }
    uint8_t *bytes() const { return bytes_; }
    char *text() const { return reinterpret_cast<char *>(bytes_); }

private:
    const uint8_t *data_;
    size_t size_;
    uint8_t *bytes_;
};
