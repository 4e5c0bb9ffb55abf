// Byte strings for the gateway codec tests: frames written as hex with text pieces between them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gateway_test {

using Bytes = std::vector<uint8_t>;

// "00 2f 0a" -> its bytes; blanks are ignored.
inline Bytes hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string show(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (i)
            out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string show(const Bytes &b)
{
    return show(b.data(), b.size());
}

// A websense v4A request from client 10.0.0.1 for 93.184.216.34 (IPv4 mapped into IPv6) with
// the given method and URL.
inline Bytes websense_v4a(const std::string &method, const std::string &url)
{
    auto field = [](const std::string &s) { return cat({Bytes{(uint8_t)(s.size() >> 8), (uint8_t)s.size()}, text(s)}); };
    const Bytes client = cat({Bytes(10, 0), hex("ff ff 0a 00 00 01")});
    const Bytes dest = cat({Bytes(10, 0), hex("ff ff 5d b8 d8 22")});
    Bytes b = cat({hex("00 00 00 00 01 ac 00 00 00 00 00 07"), Bytes(8, 0), client, dest, field(method),
                   field("HTTP/1.1"), field(url), hex("00")});
    b[0] = (uint8_t)(b.size() >> 8);
    b[1] = (uint8_t)b.size();
    return b;
}

// An IFP request (type 02 00) from client 10.0.0.1 for the URL, without a user.
inline Bytes ifp_request(const std::string &url)
{
    const size_t n = url.size() + 1;
    return cat({hex("02 00 01 02 03 04 0a 00 00 01 00 00 00 00"), Bytes{(uint8_t)(n >> 8), (uint8_t)n}, hex("00 00"),
                text(url), hex("00")});
}

}  // namespace gateway_test
