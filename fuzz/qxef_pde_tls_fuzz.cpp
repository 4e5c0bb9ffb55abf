// TLS hellos through the shipped TCP union and the TLS signature alone. The first byte picks the
// rows (all, the tracker's and TLS, TLS alone, TLS and Viber) and whether the rest is raw bytes or
// the recipe of a generated hello (versions, field lengths, an extension list with true or false
// lengths, the name, a tail, or a tag-table message); two more bytes cut it into 1-3 payloads,
// each an exact-size heap copy. Checks: the name is NUL-terminated within the message's size; with
// TLS alone the union and the stand-alone agree after every call; a one-call hello with true
// lengths and the name among its first 19 extensions gives back the generated name.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "exact_copy.h"
#include "pde_lockstep.h"
#include "pde_union_call.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

namespace {

// Reads the recipe's bytes; zeros once it runs out.
struct Recipe {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

void put16(std::string *s, size_t v)
{
    s->push_back(static_cast<char>((v >> 8) & 0xff));
    s->push_back(static_cast<char>(v & 0xff));
}

struct Hello {
    std::string bytes;
    std::string name;
    bool oracle = false;  // true lengths, name among the first 19, no NUL in it
};

Hello tag_table(Recipe *r)
{
    Hello h;
    const int k = r->next() % 5;
    std::string table, values;
    uint32_t end = 0;
    for (int i = 0; i < k; i++) {
        const bool sni = (r->next() & 3) == 0;
        const std::string tag = sni ? std::string("SNI\0", 4) : std::string("PAD\0", 4);
        const int n = r->next() % 24;
        for (int j = 0; j < n; j++)
            values.push_back(static_cast<char>('a' + r->next() % 26));
        end += static_cast<uint32_t>(n);
        uint32_t stored = (r->next() & 7) == 0 ? r->next() * 0x01010101u : end;
        table += tag;
        for (int b = 0; b < 4; b++)
            table.push_back(static_cast<char>((stored >> (8 * b)) & 0xff));
    }
    uint32_t count = (r->next() & 7) == 0 ? r->next() * 0x00010001u : static_cast<uint32_t>(k);
    h.bytes = std::string("1QTV0Q043CHLO");
    for (int b = 0; b < 4; b++)
        h.bytes.push_back(static_cast<char>((count >> (8 * b)) & 0xff));
    h.bytes += table + values;
    return h;
}

Hello record(Recipe *r)
{
    Hello h;
    static const uint8_t minors[] = {0, 1, 2, 3};
    const uint8_t rec_minor = minors[r->next() % 4];
    const uint8_t cli_minor = minors[r->next() % 4];
    const bool true_lengths = (r->next() & 3) != 0;
    std::string body;
    body.push_back(3);
    body.push_back(static_cast<char>(cli_minor));
    for (int i = 0; i < 32; i++)
        body.push_back(static_cast<char>(r->next()));
    const int sid = r->next() % 40;
    body.push_back(static_cast<char>(sid));
    body.append(static_cast<size_t>(sid), 's');
    const int ciphers = 2 * (r->next() % 40);
    put16(&body, ciphers);
    body.append(static_cast<size_t>(ciphers), '\x13');
    const int comp = r->next() % 3;
    body.push_back(static_cast<char>(comp));
    body.append(static_cast<size_t>(comp), '\0');
    std::string block;
    const int before = r->next() % 22;
    const int nlen = r->next() % 40;
    for (int i = 0; i < nlen; i++)
        h.name.push_back(static_cast<char>(r->next() % 3 == 0 ? 'a' + r->next() % 26 : r->next()));
    static const uint16_t types[] = {0x0023, 0x000b, 0x0017, 0x0010};
    bool false_length = false;
    for (int i = 0; i < before; i++) {
        const uint8_t pick = r->next();
        const uint16_t type = pick % 5 < 4 ? types[pick % 5] : static_cast<uint16_t>(0x0100 + r->next());
        const int n = r->next() % 12;
        put16(&block, type);
        const bool lie = !true_lengths && (r->next() & 3) == 0;
        false_length |= lie;
        put16(&block, lie ? r->next() : n);
        block.append(static_cast<size_t>(n), '\x01');
    }
    std::string sn;
    sn.push_back(0);
    put16(&sn, h.name.size());
    sn += h.name;
    std::string ext;
    put16(&ext, sn.size());
    ext += sn;
    put16(&block, 0);
    put16(&block, ext.size());
    block += ext;
    const int tail = r->next() % 8;
    block.append(static_cast<size_t>(tail), '\x02');
    put16(&body, block.size());
    body += block;
    std::string hs;
    hs.push_back(1);
    hs.push_back(0);
    put16(&hs, body.size());
    hs += body;
    h.bytes = std::string("\x16\x03", 2);
    h.bytes.push_back(static_cast<char>(rec_minor));
    const size_t reclen = true_lengths ? hs.size() : r->next() * 257u;
    put16(&h.bytes, reclen);
    h.bytes += hs;
    // An empty name is taken on the byte after its length: some byte has to follow it.
    h.oracle = true_lengths && !false_length && rec_minor != 2 && before < 19 && (nlen > 0 || tail > 0) &&
               h.name.find('\0') == std::string::npos && reclen != 2 && (reclen < 0x300 || reclen > 0x303) &&
               h.bytes[7] != 'T' && h.bytes[12] != 'A' && h.bytes[12] != 'I';
    return h;
}

std::string name_of(const struct pde &s)
{
    return s.tls_server_name == nullptr ? std::string("-") : std::string(s.tls_server_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int rows = data[0] & 3;
    const bool generated = (data[0] & 4) != 0;
    for (int id = 1; id < QX_PDE_MAX_ID; id++) {
        const bool on = rows == 0 || id == QX_PDE_ID_SSL || (rows == 1 && id == QX_PDE_ID_HTTP) ||
                        (rows == 3 && id == QX_PDE_ID_VIBER);
        pde_info[id].disabled.store(on ? 0 : 1);
    }
    Hello h;
    if (generated) {
        Recipe r{data + 3, size - 3};
        h = (data[0] & 8) != 0 ? tag_table(&r) : record(&r);
    } else {
        h.bytes.assign(reinterpret_cast<const char *>(data + 3), size - 3);
    }
    const std::string &m = h.bytes;
    std::vector<size_t> cuts;
    for (int c = 1; c <= 2; c++)
        if (data[c] != 0 && !m.empty())
            cuts.push_back(data[c] % (m.size() + 1));
    if (cuts.size() == 2 && cuts[0] > cuts[1])
        std::swap(cuts[0], cuts[1]);
    const bool differential = rows == 2 && !m.empty() && (m[0] == 0x16 || m[0] == '1') &&
                              (m.size() <= 7 || m[7] != 'T') && (m.size() <= 12 || (m[12] != 'A' && m[12] != 'I'));
    const pde_sig_def *ssl = pde_lockstep_find(&pde_set_shipped, "ssl_tcp");
    pde_fuzz_check(ssl != nullptr);
    struct pde u, a;
    pde_reset_fresh(&u);
    pde_reset_fresh(&a);
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : m.size();
        {
            fuzz_exact_copy piece(reinterpret_cast<const uint8_t *>(m.data()) + from, to - from);
            pde_fuzz_check(piece.ok());
            const int len = static_cast<int>(to - from);
            pde_lockstep_hook hu{}, ha{};
            const int ru = pde_lockstep_execute_hooked(&pde_set_shipped, &u, 6, piece.text(), len, &hu);
            const int ra = pde_lockstep_standalone_hooked(ssl, &a, &a.machine_state_ssl_tcp_cs, 6, piece.text(), len,
                                                          &ha);
            pde_fuzz_check(ru >= QX_PDE_RESET && ru <= QX_PDE_MATCH && hu.examined <= len && ha.examined <= len);
            for (const struct pde *s : {&u, &a})
                if (s->tls_server_name != nullptr)
                    pde_fuzz_check(strnlen(s->tls_server_name, m.size() + 1) <= m.size());
            if (differential) {
                pde_fuzz_check(u.pde_id == a.pde_id && u.match_count == a.match_count &&
                      pde_tls_walk_pending(&u) == pde_tls_walk_pending(&a) && name_of(u) == name_of(a));
                if (ra == QX_PDE_MATCH)
                    pde_fuzz_check(ru == ra && hu.examined == ha.examined);
            }
        }
        from = to;
    }
    if (differential && generated && h.oracle && cuts.empty())
        pde_fuzz_check(name_of(u) == h.name);
    pde_reset(&u);
    pde_reset(&a);
    return 0;
}
