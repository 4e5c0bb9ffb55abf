// Test helpers over the toy signatures: a set made of some of them, a flow's record, one call
// through the lock-step runner on an exact-size copy of the payload with the checks every call
// must pass, and the protocol table's flags restored after a test.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_lockstep.h"

extern const pde_sig_set pde_set_toy;

namespace pdetoy {

struct Set {
    std::vector<const pde_sig_def *> tcp, udp;
    pde_sig_set set{};
    explicit Set(std::initializer_list<const char *> names)
    {
        for (const char *n : names) {
            const pde_sig_def *d = pde_lockstep_find(&pde_set_toy, n);
            EXPECT_NE(d, nullptr) << n;
            if (d != nullptr)
                (d->transport == 6 ? tcp : udp).push_back(d);
        }
        pde_lockstep_order(tcp.data(), static_cast<int>(tcp.size()));
        pde_lockstep_order(udp.data(), static_cast<int>(udp.size()));
        set = {"test", tcp.data(), static_cast<int>(tcp.size()), udp.data(), static_cast<int>(udp.size())};
    }
};

struct Flow {
    struct pde s;
    Flow() { pde_reset_fresh(&s); }
    ~Flow() { pde_reset(&s); }
    Flow(const Flow &) = delete;
    Flow &operator=(const Flow &) = delete;
};

struct Result {
    int r;
    int cls;  // the union's class member after the call
    int n;    // bytes the call got past
    bool operator==(const Result &o) const { return r == o.r && cls == o.cls && n == o.n; }
};

inline std::ostream &operator<<(std::ostream &o, const Result &r)
{
    return o << "r=" << r.r << " st=" << r.cls << " n=" << r.n;
}

// What every call keeps: the per-signature members at 1, texts terminated within their buffers.
inline void check_record(const struct pde &s)
{
#define QX_TOY_MEMBER(name) EXPECT_EQ(s.machine_state_##name##_cs, 1) << #name;
    QX_PDE_SIGNATURE_MACHINES(QX_TOY_MEMBER)
#undef QX_TOY_MEMBER
    for (const qx_growable_string *g : {&s.http_cmd, &s.http_host, &s.http_path, &s.rtsp_url, &s.dns_name})
        if (g->chars != nullptr) {
            ASSERT_LT(g->index, g->size);
            EXPECT_EQ(g->chars[g->index], '\0');
        }
}

inline Result run(const pde_sig_set &set, Flow &f, uint8_t protocol, const std::string &bytes,
                  pde_lockstep_hook *hook = nullptr, int len = -100)
{
    char *copy = static_cast<char *>(malloc(bytes.size() + 1));
    memcpy(copy, bytes.data(), bytes.size());
    pde_lockstep_hook own{};
    pde_lockstep_hook *h = hook != nullptr ? hook : &own;
    const int length = len == -100 ? static_cast<int>(bytes.size()) : len;
    const int r = pde_lockstep_execute_hooked(&set, &f.s, protocol, copy, length, h);
    free(copy);
    check_record(f.s);
    EXPECT_LE(h->examined, std::max(length, 0));
    return {r, protocol == 17 ? f.s.machine_state_udp_cs : f.s.machine_state_tcp_cs, h->examined};
}

inline std::string text(const qx_growable_string &g)
{
    return g.chars == nullptr ? "-" : std::string(g.chars, g.index);
}

// Restores every row's flag when the test ends.
struct Rows {
    int saved[QX_PDE_MAX_ID];
    Rows()
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            saved[i] = pde_info[i].disabled.load();
    }
    ~Rows()
    {
        for (int i = 0; i < QX_PDE_MAX_ID; i++)
            pde_info[i].disabled.store(saved[i]);
    }
    void disable(int id) { pde_info[id].disabled.store(1); }
    void enable(int id) { pde_info[id].disabled.store(0); }
};

enum { ERR = 0, START = 1, MID = 2, FINAL = 3 };

// The standard output and error of a shell command made of the tests' constants, with its exit
// status (-1 when it did not exit).
inline std::string command_output(const std::string &command, int *status)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int rc = p != nullptr ? pclose(p) : -1;
    *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace pdetoy
