// pde_callgrind_driver ENGINE PASSES: the BM_Search inputs of pde_bench (64 KiB payloads that a
// search keeps alive: POP3 APOP, IRC USER, SMTP EHLO, FastTrack's GET), every row on, PASSES times
// each through the product machine (ENGINE "product") or the lock-step runner ("lockstep"), inside
// one function of each engine, so that bench/pde_callgrind.sh counts the instructions of that
// function alone. Prints the bytes examined (taken on a hooked pass outside that function).
// pde_callgrind_driver ENGINE PASSES tls HELLO ROWS: the TLS hello pdebench::tls_hello(HELLO)
// instead, PASSES calls, each after pde_reset, with the tracker's rows plus TLS (ROWS 0) or all (1).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pde_bench_inputs.h"
#include "pde_lockstep.h"
#include "pde_product.h"

namespace {

std::vector<std::string> inputs()
{
    std::vector<std::string> out;
    for (const char *head : {"APOP user ", "USER ", "EHLO ", "GET /"}) {
        std::string p = head;
        while (p.size() < 65536)
            p += static_cast<char>('a' + p.size() % 26);
        out.push_back(p);
    }
    return out;
}

}  // namespace

extern "C" __attribute__((noinline)) long pde_callgrind_product(struct pde *s, const std::vector<std::string> &in,
                                                                int passes)
{
    long results = 0;
    for (int i = 0; i < passes; i++)
        for (const std::string &p : in) {
            pde_reset(s);
            results += pde_product_execute(pde_products_shipped.tcp, s, &s->machine_state_tcp_cs, p.data(),
                                            static_cast<int>(p.size()));
        }
    return results;
}

extern "C" __attribute__((noinline)) long pde_callgrind_lockstep(struct pde *s, const std::vector<std::string> &in,
                                                                 int passes)
{
    long results = 0;
    for (int i = 0; i < passes; i++)
        for (const std::string &p : in) {
            pde_reset(s);
            results += pde_lockstep_execute(&pde_set_shipped, s, 6, p.data(), static_cast<int>(p.size()));
        }
    return results;
}

int main(int argc, char **argv)
{
    const bool tls = argc == 6 && strcmp(argv[3], "tls") == 0;
    if ((argc != 3 && !tls) || (strcmp(argv[1], "product") != 0 && strcmp(argv[1], "lockstep") != 0)) {
        fprintf(stderr, "usage: pde_callgrind_driver product|lockstep PASSES [tls HELLO ROWS]\n");
        return 2;
    }
    const int passes = atoi(argv[2]);
    pdebench::Rows rows(tls && atoi(argv[5]) == 0, QX_PDE_ID_SSL);
    const std::vector<std::string> in = tls ? std::vector<std::string>{pdebench::tls_hello(atoi(argv[4]))} : inputs();
    struct pde s;
    pde_reset_fresh(&s);
    // The bytes examined, from one hooked pass outside the counted function, and a lock-step call
    // that sets up the runner's block beside the record there too.
    long examined = 0;
    for (const std::string &p : in) {
        pde_reset(&s);
        pde_lockstep_hook hook{};
        pde_product_execute_hooked(pde_products_shipped.tcp, &s, &s.machine_state_tcp_cs, p.data(),
                                   static_cast<int>(p.size()), &hook);
        examined += hook.examined;
        pde_reset(&s);
        pde_lockstep_execute(&pde_set_shipped, &s, 6, p.data(), static_cast<int>(p.size()));
    }
    const long results = strcmp(argv[1], "product") == 0 ? pde_callgrind_product(&s, in, passes)
                                                          : pde_callgrind_lockstep(&s, in, passes);
    pde_reset(&s);
    printf("examined %ld\nresults %ld\n", examined * passes, results);
    return 0;
}
