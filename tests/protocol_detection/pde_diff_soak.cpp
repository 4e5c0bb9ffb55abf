// pde_diff_soak: the product machine against the lock-step runner over a long stream of flows.
// Each flow's bytes are drawn from the shipped definitions' literals, line ends, small TLS, DNS and
// QUIC headers and random bytes, cut into calls at random, with flag flips between calls and inside
// them; rows all, the tracker's or at random. Any disagreement is printed and fails the run.
// Usage: pde_diff_soak [--bytes N] [--seed S]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "pde_diff.h"
#include "pdec.h"

namespace {

std::vector<std::string> definition_literals()
{
    static const char *const names[] = {
#define QX_SOAK_NAME(name) #name,
        QX_PDE_SIGNATURE_MACHINES(QX_SOAK_NAME)
#undef QX_SOAK_NAME
    };
    std::set<std::string> words;
    for (const char *n : names) {
        FILE *f = fopen((std::string(QX_PDE_SIG_DIR) + "/" + n + ".sig").c_str(), "rb");
        if (f == nullptr)
            continue;  // a signature not shipped yet
        std::string text;
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, k);
        fclose(f);
        pdec::literals(text, &words);
    }
    return std::vector<std::string>(words.begin(), words.end());
}

struct Source {
    std::mt19937 rng;
    std::vector<std::string> words;

    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

    std::string random_bytes(int n)
    {
        std::string s;
        for (int i = 0; i < n; i++)
            s += static_cast<char>(rng());
        return s;
    }

    static void u16(std::string *s, int v)
    {
        *s += static_cast<char>(v >> 8);
        *s += static_cast<char>(v);
    }

    std::string tls_hello()
    {
        std::string name = random_bytes(0);
        for (int i = below(20) + 1; i > 0; i--)
            name += static_cast<char>('a' + below(26));
        std::string ext;
        u16(&ext, 0);
        u16(&ext, static_cast<int>(name.size()) + 5);
        u16(&ext, static_cast<int>(name.size()) + 3);
        ext += '\0';
        u16(&ext, static_cast<int>(name.size()));
        ext += name;
        if (below(2) == 0)
            ext = std::string("\x00\x0b\x00\x02\x01\x00", 6) + ext;
        std::string body = std::string("\x03\x03", 2) + random_bytes(32);
        const int sid = below(3) == 0 ? 32 : 0;
        body += static_cast<char>(sid);
        body += random_bytes(sid);
        u16(&body, 4);
        body += std::string("\x13\x01\x13\x02\x01\x00", 6);
        u16(&body, static_cast<int>(ext.size()));
        body += ext;
        std::string hs = "\x01";
        hs += '\0';
        u16(&hs, static_cast<int>(body.size()));
        hs += body;
        std::string rec = std::string("\x16\x03", 2) + static_cast<char>(below(4));
        u16(&rec, static_cast<int>(hs.size()));
        return rec + hs;
    }

    std::string dns()
    {
        std::string q = random_bytes(2) + std::string(below(2) ? "\x01\x00" : "\x81\x80", 2) +
                        std::string("\x00\x01", 2) + std::string(below(2) ? "\x00\x00" : "\x00\x01", 2) +
                        std::string(4, '\0');
        for (int labels = below(3) + 1; labels > 0; labels--) {
            const int n = below(10) + 1;
            q += static_cast<char>(n);
            for (int i = 0; i < n; i++)
                q += static_cast<char>('a' + below(26));
        }
        q += '\0';
        q += std::string(below(2) ? "\x00\x01" : "\x00\x1c", 2) + std::string("\x00\x01", 2);
        if (below(2) == 0)
            q += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12) + random_bytes(4);
        return q;
    }

    std::string quic()
    {
        std::string s(1, "\x08\x09\x0c\x0d"[below(4)]);
        s += random_bytes(8) + "Q04" + static_cast<char>('0' + below(10)) + random_bytes(below(4));
        s += std::string("\xa0\x01\x00\x00", 4) + "CHLO";
        s += static_cast<char>(below(4));
        s += std::string("\x00\x00\x00", 3) + "SNI" + '\0' + std::string("\x05\x00\x00\x00", 4) + "hosta";
        return s;
    }

    std::string piece()
    {
        switch (below(10)) {
        case 0:
        case 1:
        case 2:
            return words[static_cast<size_t>(below(static_cast<int>(words.size())))];
        case 3:
            return " ";
        case 4:
            return "\r\n";
        case 5:
            return random_bytes(below(40) + 1);
        case 6:
            return tls_hello();
        case 7:
            return dns();
        case 8:
            return quic();
        default:
            return words[static_cast<size_t>(below(static_cast<int>(words.size())))] + " " + random_bytes(below(6));
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    unsigned long long bytes = 1000000;
    unsigned long seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--bytes"))
            bytes = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--seed"))
            seed = strtoul(argv[i + 1], nullptr, 10);
        else {
            fprintf(stderr, "usage: pde_diff_soak [--bytes N] [--seed S]\n");
            return 2;
        }
    }
    Source src{std::mt19937(static_cast<std::mt19937::result_type>(seed)), definition_literals()};
    if (src.words.empty()) {
        fprintf(stderr, "pde_diff_soak: no definition literals under %s\n", QX_PDE_SIG_DIR);
        return 2;
    }
    unsigned long long fed = 0, examined[2] = {0, 0}, flows = 0, calls = 0;
    while (fed < bytes) {
        const int protocol = src.below(10) < 7 ? 6 : 17;
        pdediff::set_rows(src.below(3), static_cast<uint32_t>(src.rng()));
        std::string stream;
        for (int k = src.below(8) + 1; k > 0; k--)
            stream += src.piece();
        pdediff::Pair pair;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min(stream.size() - at, static_cast<size_t>(src.below(src.below(4) == 0 ? 8 : 600) + 1));
            for (int k = src.below(4) == 0 ? src.below(3) + 1 : 0; k > 0; k--) {
                const int row = src.below(QX_PDE_MAX_ID);
                pde_info[row].disabled.store(pde_info[row].disabled.load() ^ 1);
            }
            const int flip_index = src.below(3) == 0 ? src.below(static_cast<int>(n)) : -1;
            const int flip_row = src.below(QX_PDE_MAX_ID);
            // An exact-size copy, so that a read past the payload is caught.
            char *copy = static_cast<char *>(malloc(n == 0 ? 1 : n));
            memcpy(copy, stream.data() + at, n);
            const std::string mismatch = pair.call(protocol, copy, static_cast<int>(n), flip_index, flip_row);
            free(copy);
            calls++;
            if (!mismatch.empty()) {
                fprintf(stderr, "pde_diff_soak: seed %lu, flow %llu, call %llu at %zu of %zu bytes: %s\n", seed, flows,
                        calls, at, stream.size(), mismatch.c_str());
                return 1;
            }
            at += n;
            if (src.below(16) == 0)
                pair.reset();
        }
        fed += stream.size();
        examined[0] += pair.examined[0];
        examined[1] += pair.examined[1];
        flows++;
    }
    printf("pde_diff_soak: seed %lu, %llu flows, %llu calls, %llu bytes fed, examined %llu (product) %llu (lock-step), "
           "0 mismatches\n",
           seed, flows, calls, fed, examined[0], examined[1]);
    return 0;
}
