// pdec: compiles the signature definitions of one set into the C++ tables of its machines.
// Usage: pdec --set NAME [--shipped] [--stats] --out FILE DEFINITION...
// Beside FILE it writes FILE.bin, the tables of the product machines: the two unions and each
// stand-alone signature.
// --stats prints each product's state counts beside the reference's.
// pdec --dict FILE DEFINITION... writes the definitions' literals as a libFuzzer dictionary.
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

namespace {

std::string dictionary(const std::set<std::string> &words)
{
    std::string d = "# The signature definitions' literals, written by pdec.\n";
    for (const std::string &w : words) {
        d += '"';
        for (unsigned char c : w) {
            char hex[8];
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                snprintf(hex, sizeof hex, "\\x%02x", c);
                d += hex;
            } else {
                d += static_cast<char>(c);
            }
        }
        d += "\"\n";
    }
    // The line ends and the record headers the definitions spell as bytes.
    d += "\"\\x0d\\x0a\"\n\"\\x16\\x03\\x01\"\n\"\\x16\\x03\\x03\"\n\"\\x00\\x01\\x00\\x00\"\n";
    return d;
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    *out = text.str();
    return true;
}

bool write_file(const std::string &path, const std::string &data)
{
    const std::string tmp = path + ".tmp";
    FILE *fp = fopen(tmp.c_str(), "w");
    if (fp == nullptr || fwrite(data.data(), 1, data.size(), fp) != data.size() || fclose(fp) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "%s: cannot write\n", path.c_str());
        return false;
    }
    return true;
}

// The compiled reference's counts (states, first final) beside ours: a diagnostic only.
void print_stats(const std::string &set, const pdec::Product &p, const char *transport)
{
    const bool tcp = transport[0] == 't';
    const unsigned ref_states = tcp ? 14331 : 1213, ref_first = tcp ? 10618 : 659;
    const unsigned finals = p.state_count - p.first_final;
    printf("set %s %s: states %u (non-final %u, final %u, first final %u), reachable %d, class maps %d, "
           "tables %zu bytes, %.2f s; reference %u (non-final %u, final %u, first final %u)\n",
           set.c_str(), transport, p.state_count, p.first_final, finals, p.first_final, p.reachable, p.class_maps,
           p.blob.size(), p.seconds, ref_states, ref_first, ref_states - ref_first, ref_first);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string set, out, dict;
    bool shipped = false, stats = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--set") && i + 1 < argc)
            set = argv[++i];
        else if (!strcmp(argv[i], "--out") && i + 1 < argc)
            out = argv[++i];
        else if (!strcmp(argv[i], "--shipped"))
            shipped = true;
        else if (!strcmp(argv[i], "--dict") && i + 1 < argc)
            dict = argv[++i];
        else if (!strcmp(argv[i], "--stats"))
            stats = true;
        else
            files.push_back(argv[i]);
    }
    if (!dict.empty()) {
        std::set<std::string> words;
        for (const std::string &f : files) {
            std::string text;
            if (!read_file(f, &text))
                return 1;
            pdec::literals(text, &words);
        }
        return write_file(dict, dictionary(words)) ? 0 : 1;
    }
    if (set.empty() || out.empty()) {
        fprintf(stderr, "usage: pdec --set NAME [--shipped] [--stats] --out FILE DEFINITION...\n"
                        "       pdec --dict FILE DEFINITION...\n");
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
        std::string text;
        if (!read_file(f, &text))
            return 1;
        pdec::Signature sig;
        std::string error;
        if (!pdec::compile(f, text, &sig, &error)) {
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
    std::vector<pdec::NamedProduct> products;
    for (int i = 0; i < 2; i++) {
        const int transport = i == 0 ? 6 : 17;
        pdec::NamedProduct np;
        np.name = i == 0 ? "tcp" : "udp";
        np.comps = pdec::runner_order(sigs, transport);
        if (np.comps.empty())
            continue;
        std::string error;
        if (!pdec::build_product(np.comps, transport, &np.product, &error)) {
            fprintf(stderr, "set %s, %s product: %s\n", set.c_str(), i == 0 ? "TCP" : "UDP", error.c_str());
            return 1;
        }
        if (stats)
            print_stats(set, np.product, np.name.c_str());
        products.push_back(std::move(np));
    }
    // Each stand-alone operation runs the product of its signature alone.
    for (const pdec::Signature &sig : sigs) {
        if (sig.member.empty())
            continue;
        pdec::NamedProduct np;
        np.name = sig.name();
        np.comps = {&sig};
        std::string error;
        if (!pdec::build_product(np.comps, sig.transport, &np.product, &error)) {
            fprintf(stderr, "%s: %s\n", sig.file.c_str(), error.c_str());
            return 1;
        }
        products.push_back(std::move(np));
    }
    std::string bytes;
    for (const pdec::NamedProduct &np : products)
        bytes.append(np.product.blob.begin(), np.product.blob.end());
    const std::string blob_path = out + ".bin";
    if (!write_file(blob_path, bytes))
        return 1;
    const std::string code = pdec::emit(set, shipped ? "" : set + "_", sigs, &products, blob_path);
    return write_file(out, code) ? 0 : 1;
}
