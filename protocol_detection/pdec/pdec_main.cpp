// pdec: compiles the signature definitions of one set into the C++ tables of its machines.
// Usage: pdec --set NAME [--shipped] --out FILE DEFINITION...
// A shipped set names its stand-alone operations pde_<short>_<tcp|udp>_execute over the machine
// member of that name; another set prefixes them with its name and writes them only for
// definitions that name a member.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>

#include "pde.h"
#include "pdec.h"

int main(int argc, char **argv)
{
    std::string set, out;
    bool shipped = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--set") && i + 1 < argc)
            set = argv[++i];
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            out = argv[++i];
        else if (!strcmp(argv[i], "--shipped"))
            shipped = true;
        else
            files.push_back(argv[i]);
    }
    if (set.empty() || out.empty()) {
        fprintf(stderr, "usage: pdec --set NAME [--shipped] --out FILE DEFINITION...\n");
        return 2;
    }
    std::set<std::string> members;
#define QX_PDEC_MEMBER(name) members.insert(#name);
    QX_PDE_SIGNATURE_MACHINES(QX_PDEC_MEMBER)
#undef QX_PDEC_MEMBER
    std::vector<pdec::Signature> sigs;
    std::set<std::string> names;
    int tcp = 0, udp = 0;
    for (const std::string &f : files) {
        std::ifstream in(f);
        std::stringstream text;
        text << in.rdbuf();
        if (!in) {
            fprintf(stderr, "%s: cannot read\n", f.c_str());
            return 1;
        }
        pdec::Signature sig;
        std::string error;
        if (!pdec::compile(f, text.str(), &sig, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string base = f.substr(f.find_last_of('/') + 1);
        if (base != sig.name() + ".sig") {
            fprintf(stderr, "%s: the file of signature %s is %s.sig\n", f.c_str(), sig.name().c_str(), sig.name().c_str());
            return 1;
        }
        if (shipped && sig.member.empty())
            sig.member = sig.name();
        if (!sig.member.empty() && !members.count(sig.member)) {
            fprintf(stderr, "%s: no machine member %s\n", f.c_str(), sig.member.c_str());
            return 1;
        }
        if (!names.insert(sig.name()).second) {
            fprintf(stderr, "%s: signature %s defined twice\n", f.c_str(), sig.name().c_str());
            return 1;
        }
        (sig.transport == 6 ? tcp : udp)++;
        sigs.push_back(std::move(sig));
    }
    // The flow record holds the positions of 37 TCP and 6 UDP signatures.
    if (tcp > 37 || udp > 6) {
        fprintf(stderr, "set %s: %d TCP and %d UDP signatures, at most 37 and 6\n", set.c_str(), tcp, udp);
        return 1;
    }
    const std::string code = pdec::emit(set, shipped ? "" : set + "_", sigs);
    const std::string tmp = out + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "w");
    if (fp == nullptr || fwrite(code.data(), 1, code.size(), fp) != code.size() || fclose(fp) != 0 ||
        rename(tmp.c_str(), out.c_str()) != 0) {
        fprintf(stderr, "%s: cannot write\n", out.c_str());
        return 1;
    }
    return 0;
}
