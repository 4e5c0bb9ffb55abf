// Answer caches for benchmarks that load a policy through the module registry with downloads
// off: the administration server's record format with its MD5 trailer, written as
// var/lib/qxd/config/<api>.cache of a runtime root.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qxbench {

using CacheRow = std::vector<std::optional<std::string>>;

inline std::string cache_length_prefix(size_t n)
{
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    std::string raw;
    for (size_t v = n; v != 0; v >>= 8)
        raw.insert(raw.begin(), static_cast<char>(v & 0xff));
    return std::string(1, static_cast<char>(0x80 | raw.size())) + raw;
}

inline std::string cache_record(const std::string &content) { return cache_length_prefix(content.size()) + content; }

inline std::string cache_md5_hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The answer holding these rows; a field of nullopt is NULL.
inline std::string cache_answer(const std::vector<CacheRow> &rows)
{
    std::string body = cache_record("\x01");
    for (const CacheRow &row : rows) {
        std::string content;
        for (const auto &field : row)
            content += field ? cache_record(*field) : std::string("\x01\x17", 2);
        body += cache_record(content);
    }
    return body + cache_record(cache_record("\x04" + cache_md5_hex(body)));
}

inline bool cache_write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace qxbench
