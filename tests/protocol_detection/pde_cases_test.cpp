// The corpus of cases: tests/pde_cases/<what they cover>.cases, one block a case, each run by one
// parameterised test that names the block's file and line when it fails. A block waits (skipped,
// counted per file) while a signature it needs is not in the shipped set.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pde_engine.h"
#include "pde_lockstep.h"
#include "pde_text.h"
#include "pde_toys.h"

namespace {

struct Step {
    enum Kind { Call, Expect, Flip, Reset } kind;
    int line;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> keys;  // expectations or flips
};

struct Block {
    std::string file;
    int line = 0;
    std::string name;
    int tier = 0;
    std::string target = "union";
    std::vector<std::string> needs;
    std::vector<std::string> toys;  // set=toy:<names>; empty: the shipped set
    std::string xfail;
    std::string dup_of;
    int protocol = 0;
    std::string rows = "all";
    std::vector<std::pair<std::string, std::string>> flips;  // of the transport line
    std::vector<Step> steps;
    std::string error;  // a malformed block: file:line: message
};

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a])))
        a++;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1])))
        b--;
    return s.substr(a, b - a);
}

// key=value words; a value may be a quoted C-escaped text.
bool words(const std::string &text, std::vector<std::pair<std::string, std::string>> *out, std::string *error)
{
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            i++;
        if (i >= text.size())
            break;
        const size_t eq = text.find('=', i);
        const size_t sp = text.find_first_of(" \t", i);
        if (eq == std::string::npos || (sp != std::string::npos && sp < eq)) {
            *error = "key=value expected at '" + text.substr(i, sp == std::string::npos ? std::string::npos : sp - i) + "'";
            return false;
        }
        const std::string key = text.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) {
                *error = "unterminated text of " + key;
                return false;
            }
            if (!pdetext::unescape(text.substr(i + 1, j - i - 1), &value)) {
                *error = "bad escape in " + key;
                return false;
            }
            value = "\"" + value;  // marks a text
            i = j + 1;
        } else {
            const size_t end = text.find_first_of(" \t", i);
            value = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? text.size() : end;
        }
        out->emplace_back(key, value);
    }
    return true;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty())
            out.push_back(item);
    return out;
}

const char *const kExpectKeys[] = {"r", "id", "sub", "mc", "st", "n", "cmd", "host", "path", "rtsp", "dns", "sni", "quic", "qtc", "tw"};

bool check_block(Block *b, std::string *error)
{
    if (b->tier < 1 || b->tier > 3) {
        *error = "a block needs tier=1..3";
        return false;
    }
    if (b->target != "union" && b->target.rfind("sig:", 0) != 0) {
        *error = "target is union or sig:<short>";
        return false;
    }
    if (b->protocol < 0) {
        *error = "the block's first line names its transport";
        return false;
    }
    return true;
}

// Parses a case file into blocks; a malformed block keeps its error and runs as a failure.
std::vector<Block> parse(const std::string &file, const std::string &text)
{
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string raw;
    int line = 0;
    Block *b = nullptr;
    bool transport = false;
    auto fail = [&](const std::string &message) {
        if (b != nullptr && b->error.empty())
            b->error = file + ":" + std::to_string(line) + ": " + message;
    };
    while (std::getline(in, raw)) {
        line++;
        const std::string l = trim(raw);
        if (l.empty() || l[0] == '#')
            continue;
        if (l[0] == '[') {
            blocks.emplace_back();
            b = &blocks.back();
            b->file = file;
            b->line = line;
            b->protocol = -1;
            transport = false;
            const size_t close = l.find(']');
            if (close == std::string::npos) {
                fail("']' expected after the block's name");
                continue;
            }
            b->name = l.substr(1, close - 1);
            std::vector<std::pair<std::string, std::string>> kv;
            std::string error;
            if (!words(l.substr(close + 1), &kv, &error)) {
                fail(error);
                continue;
            }
            for (auto &[k, v] : kv) {
                const std::string value = !v.empty() && v[0] == '"' ? v.substr(1) : v;
                if (k == "tier")
                    b->tier = atoi(value.c_str());
                else if (k == "target")
                    b->target = value;
                else if (k == "needs")
                    b->needs = split(value, ',');
                else if (k == "set" && value.rfind("toy:", 0) == 0)
                    b->toys = split(value.substr(4), ',');
                else if (k == "xfail")
                    b->xfail = value;
                else if (k == "dup-of")
                    b->dup_of = value;
                else
                    fail("unknown key '" + k + "'");
            }
            continue;
        }
        if (b == nullptr) {
            Block orphan;
            orphan.file = file;
            orphan.line = line;
            orphan.name = "outside-a-block";
            orphan.error = file + ":" + std::to_string(line) + ": a line outside a block";
            blocks.push_back(orphan);
            b = nullptr;
            continue;
        }
        if (!transport) {
            transport = true;
            const std::string first = l.substr(0, l.find_first_of(" \t"));
            if (first == "tcp") {
                b->protocol = 6;
            } else if (first == "udp") {
                b->protocol = 17;
            } else if (first.rfind("ip", 0) == 0 && first.size() > 2 &&
                       std::all_of(first.begin() + 2, first.end(), ::isdigit)) {
                b->protocol = atoi(first.c_str() + 2);
            } else {
                fail("tcp, udp or ipN expected");
                continue;
            }
            std::vector<std::pair<std::string, std::string>> kv;
            std::string error;
            if (!words(l.substr(first.size()), &kv, &error)) {
                fail(error);
                continue;
            }
            for (auto &[k, v] : kv) {
                if (k == "rows" && (v == "all" || v == "none" || v == "tracker"))
                    b->rows = v;
                else if (k == "enable" || k == "disable")
                    b->flips.emplace_back(k, v);
                else
                    fail("rows=, enable= or disable= expected");
            }
            continue;
        }
        Step s;
        s.line = line;
        std::string error;
        if (l[0] == '>') {
            s.kind = Step::Call;
            if (!pdetext::payload(l.substr(1), &s.payload, &error))
                fail(error);
        } else if (l[0] == '=') {
            s.kind = Step::Expect;
            if (!words(l.substr(1), &s.keys, &error)) {
                fail(error);
            } else if (s.keys.empty() || (b->steps.empty() || b->steps.back().kind != Step::Call)) {
                fail("'=' follows a call");
            } else {
                for (auto &[k, v] : s.keys)
                    if (std::find_if(std::begin(kExpectKeys), std::end(kExpectKeys),
                                     [&](const char *e) { return k == e; }) == std::end(kExpectKeys))
                        fail("unknown key '" + k + "'");
                    else if (v == "TODO")
                        fail("an outcome still to write");
            }
        } else if (l[0] == '!') {
            s.kind = Step::Flip;
            if (!words(l.substr(1), &s.keys, &error))
                fail(error);
            for (auto &[k, v] : s.keys)
                if (k != "enable" && k != "disable")
                    fail("enable= or disable= expected");
        } else if (l == "reset") {
            s.kind = Step::Reset;
        } else {
            fail("'>', '=', '!' or reset expected");
        }
        b->steps.push_back(s);
    }
    for (Block &blk : blocks) {
        std::string error;
        if (blk.error.empty() && !check_block(&blk, &error))
            blk.error = file + ":" + std::to_string(blk.line) + ": " + error;
    }
    return blocks;
}

// The stand-alone a `sig:` target names: its transport follows the block's unless the target spells
// it, so that a TCP signature can be fed another protocol's payload.
std::string standalone_name(const Block &b)
{
    const std::string name = b.target.substr(4);
    const auto ends = [&](const char *suffix) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, suffix) == 0;
    };
    if (ends("_tcp") || ends("_udp"))
        return name;
    return name + (b.protocol == 17 ? "_udp" : "_tcp");
}

// The signatures a block needs but the shipped set lacks.
std::string unmet(const Block &b)
{
    std::string missing;
    for (const std::string &n : b.needs) {
        bool found = false;
        const pde_sig_set &s = pde_set_shipped;
        // An id is met by a signature of the block's own transport: WeChat has one of each.
        for (int i = 0; i < s.tcp_count; i++)
            found |= n == "tcp" || (b.protocol != 17 && n == std::to_string(s.tcp[i]->id));
        for (int i = 0; i < s.udp_count; i++)
            found |= n == "udp" || (b.protocol != 6 && n == std::to_string(s.udp[i]->id));
        if (!found)
            missing += (missing.empty() ? "" : ",") + n;
    }
    if (b.target.rfind("sig:", 0) == 0) {
        const std::string name = standalone_name(b);
        const pde_sig_def *d = pde_lockstep_find(b.toys.empty() ? &pde_set_shipped : &pde_set_toy, name.c_str());
        if (d == nullptr || d->standalone == nullptr)
            missing += (missing.empty() ? "" : ",") + b.target;
    }
    return missing;
}

bool flip(const std::vector<std::pair<std::string, std::string>> &keys, std::vector<std::string> *out)
{
    for (auto &[k, v] : keys) {
        std::vector<int> rows;
        if (!pdetext::rows(v, &rows)) {
            out->push_back("bad row list " + v);
            return false;
        }
        for (int r : rows)
            pde_info[r].disabled.store(k == "disable" ? 1 : 0);
    }
    return true;
}

std::string value_of(const struct pde &s, const std::string &key, int r, int cls, int n)
{
    const qx_growable_string *g = key == "cmd" ? &s.http_cmd : key == "host" ? &s.http_host : key == "path" ? &s.http_path
                                  : key == "rtsp" ? &s.rtsp_url : key == "dns" ? &s.dns_name : nullptr;
    if (g != nullptr)
        return g->chars == nullptr ? "-" : "\"" + std::string(g->chars, g->index);
    if (key == "sni" || key == "quic") {
        const char *t = key == "sni" ? s.tls_server_name : s.quic_server_name;
        return t == nullptr ? "-" : "\"" + std::string(t);
    }
    if (key == "r")
        return std::to_string(r);
    if (key == "id")
        return std::to_string(s.pde_id);
    if (key == "sub")
        return std::to_string(s.pde_http_sub_id);
    if (key == "mc")
        return std::to_string(s.match_count);
    if (key == "st")
        return pdetext::class_name(cls);
    if (key == "n")
        return std::to_string(n);
    if (key == "tw")
        return pde_tls_walk_pending(&s) ? "1" : "0";
    return std::to_string(s.quic_tag_count);
}

// Runs a block; returns its mismatches, each naming the line.
std::vector<std::string> run_block(const Block &b, pdeengine::Engine engine = pdeengine::Engine::Lockstep)
{
    std::vector<std::string> out;
    pdetoy::Rows saved;
    std::vector<const pde_sig_def *> tcp, udp;
    const pde_sig_set *set = &pde_set_shipped;
    pde_sig_set toyset{};
    if (!b.toys.empty()) {
        for (const std::string &t : b.toys) {
            const pde_sig_def *d = pde_lockstep_find(&pde_set_toy, t.c_str());
            if (d == nullptr) {
                out.push_back(b.file + ":" + std::to_string(b.line) + ": no toy " + t);
                return out;
            }
            (d->transport == 6 ? tcp : udp).push_back(d);
        }
        pde_lockstep_order(tcp.data(), static_cast<int>(tcp.size()));
        pde_lockstep_order(udp.data(), static_cast<int>(udp.size()));
        toyset = {"toy", tcp.data(), static_cast<int>(tcp.size()), udp.data(), static_cast<int>(udp.size())};
        set = &toyset;
    }
    const pde_sig_def *alone = nullptr;
    if (b.target.rfind("sig:", 0) == 0)
        alone = pde_lockstep_find(set, standalone_name(b).c_str());
    pdetext::set_rows(b.rows);
    if (!flip(b.flips, &out))
        return out;
    pdetoy::Flow f;
    int r = 0, cls = 0, n = 0;
    for (const Step &s : b.steps) {
        const std::string where = b.file + ":" + std::to_string(s.line) + ": ";
        switch (s.kind) {
        case Step::Call: {
            char *copy = static_cast<char *>(malloc(s.payload.size() + 1));
            memcpy(copy, s.payload.data(), s.payload.size());
            const int len = static_cast<int>(s.payload.size());
            pde_lockstep_hook hook{};
            int *member = nullptr;
            if (alone != nullptr) {
                member = reinterpret_cast<int *>(reinterpret_cast<char *>(&f.s) + alone->member_offset);
                const pdeengine::Run run = pdeengine::call_alone(engine, alone, &f.s, member, b.protocol, copy, len, &hook);
                r = run.r;
                cls = run.cls;
            } else if (b.protocol == 6 || b.protocol == 17) {
                const pdeengine::Run run = pdeengine::call_union(engine, set, &f.s, b.protocol, copy, len, &hook);
                r = run.r;
                cls = run.cls;
            } else {
                r = pde_execute(&f.s, static_cast<uint8_t>(b.protocol), 0, 0, copy, len);
                cls = f.s.machine_state_tcp_cs;
            }
            free(copy);
            n = hook.examined;
            // What every call keeps.
#define QX_CASE_MEMBER(name)                                                                                    \
    if (&f.s.machine_state_##name##_cs != member && f.s.machine_state_##name##_cs != 1)                          \
        out.push_back(where + "machine_state_" #name "_cs moved");
            QX_PDE_SIGNATURE_MACHINES(QX_CASE_MEMBER)
#undef QX_CASE_MEMBER
            for (const qx_growable_string *g : {&f.s.http_cmd, &f.s.http_host, &f.s.http_path, &f.s.rtsp_url, &f.s.dns_name})
                if (g->chars != nullptr && (g->index >= g->size || g->chars[g->index] != '\0'))
                    out.push_back(where + "a text is not terminated within its buffer");
            if (n > len)
                out.push_back(where + "n past the payload");
            break;
        }
        case Step::Expect:
            for (auto &[k, v] : s.keys) {
                const std::string got = value_of(f.s, k, r, cls, n);
                if (got != v)
                    out.push_back(where + k + ": expected " + v + ", got " + got + " (" +
                                  pdetext::describe(f.s, r, cls, n) + ")");
            }
            break;
        case Step::Flip:
            flip(s.keys, &out);
            break;
        case Step::Reset:
            pde_reset(&f.s);
            break;
        }
    }
    return out;
}

std::vector<Block> load(const std::string &dir)
{
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 6 && n.compare(n.size() - 6, 6, ".cases") == 0)
                files.push_back(n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<Block> all;
    for (const std::string &n : files) {
        std::ifstream in(dir + "/" + n);
        std::stringstream text;
        text << in.rdbuf();
        for (Block &b : parse(n, text.str()))
            all.push_back(std::move(b));
    }
    return all;
}

// Per file: blocks run and blocks waiting, printed once at the end.
std::map<std::string, std::pair<int, int>> &tally()
{
    static std::map<std::string, std::pair<int, int>> counts;
    return counts;
}

class CaseTally : public ::testing::Environment {
  public:
    void TearDown() override
    {
        for (auto &[file, c] : tally())
            printf("pde cases %s: %d run, %d waiting\n", file.c_str(), c.first, c.second);
    }
};
[[maybe_unused]] ::testing::Environment *const kTally = ::testing::AddGlobalTestEnvironment(new CaseTally);

void PrintTo(const Block &b, std::ostream *o)
{
    *o << b.file << ":" << b.line << " [" << b.name << "]";
}

class PdeCase : public ::testing::TestWithParam<Block> {};

TEST_P(PdeCase, Runs)
{
    const Block &b = GetParam();
    ASSERT_TRUE(b.error.empty()) << b.error;
    const std::string missing = unmet(b);
    if (!missing.empty()) {
        tally()[b.file].second++;
        GTEST_SKIP() << "waiting for " << missing;
    }
    tally()[b.file].first++;
    // Every block runs on both engines, which must agree on whether it passes.
    const std::vector<std::string> oracle = run_block(b, pdeengine::Engine::Lockstep);
    const std::vector<std::string> product = run_block(b, pdeengine::Engine::Product);
    EXPECT_EQ(oracle.empty(), product.empty()) << "[" << b.name << "] at " << b.file << ":" << b.line
                                               << ": the engines disagree";
    std::vector<std::string> faults = oracle;
    for (const std::string &f : product)
        faults.push_back("product: " + f);
    std::string all;
    for (const std::string &f : faults)
        all += "\n  " + f;
    if (!b.xfail.empty()) {
        if (faults.empty())
            printf("passing xfail: %s (%s:%d)\n", b.name.c_str(), b.file.c_str(), b.line);
        else
            printf("xfail %s (%s:%d): %s%s\n", b.name.c_str(), b.file.c_str(), b.line, b.xfail.c_str(), all.c_str());
        return;
    }
    EXPECT_TRUE(faults.empty()) << "[" << b.name << "] at " << b.file << ":" << b.line << all;
}

std::string case_name(const ::testing::TestParamInfo<Block> &info)
{
    std::string n = info.param.file.substr(0, info.param.file.find(".cases")) + "_" + info.param.name;
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Corpus, PdeCase, ::testing::ValuesIn(load(QX_PDE_CASES_DIR)), case_name);

TEST(PdeCases, AMalformedBlockIsNamedByFileAndLine)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"[a] tier=1\ntcp\n> \"ab\n", "sample.cases:3: unterminated text"},
        {"[a] tier=1\ntcp\n> \"a\"\n= r=1 colour=red\n", "sample.cases:4: unknown key 'colour'"},
        {"[a] tier=1\ntcp\n= r=1\n", "sample.cases:3: '=' follows a call"},
        {"[a]\ntcp\n> \"a\"\n", "sample.cases:1: a block needs tier=1..3"},
        {"[a] tier=2\nsctp\n", "sample.cases:2: tcp, udp or ipN expected"},
        {"[a] tier=2\ntcp\n> \"a\"\n= TODO\n", "sample.cases:4: key=value expected at 'TODO'"},
        {"[a] tier=2\ntcp\n> \"a\"\n= r=TODO\n", "sample.cases:4: an outcome still to write"},
        {"\n> \"a\"\n", "sample.cases:2: a line outside a block"},
        {"[a] tier=1\ntcp\n> x 0g\n", "sample.cases:3: hex run expected after x"},
    };
    for (const Case &c : cases) {
        const std::vector<Block> blocks = parse("sample.cases", c.text);
        ASSERT_FALSE(blocks.empty()) << c.text;
        EXPECT_EQ(blocks[0].error, c.error) << c.text;
    }
    const std::vector<Block> good =
        parse("sample.cases", "# a comment\n[ok] tier=1 set=toy:nick_tcp\ntcp rows=none enable=10\n"
                          "> \"NI\"+{43}+x 4b\n= r=-1 st=mid n=4\n! disable=irc\nreset\n");
    ASSERT_EQ(good.size(), 1u);
    EXPECT_EQ(good[0].error, "");
    EXPECT_EQ(good[0].steps[0].payload, "NICK");
    EXPECT_EQ(good[0].steps.size(), 4u);
}

TEST(PdeCases, UnmetNeedsWaitAndAnExpectedFailureThatPassesIsReported)
{
    const std::vector<Block> blocks = parse(
        "sample.cases", "[w] tier=2 needs=6\ntcp\n> \"GET / HTTP/1.0\\r\\n\\r\\n\"\n= r=1 id=6\n"
                    "[x] tier=3 set=toy:nick_tcp xfail=\"kept for the test\"\ntcp\n> \"NICKUSER\"\n= r=1 id=10 mc=1\n"
                    "[f] tier=1 set=toy:nick_tcp\ntcp\n> \"NICKUSER\"\n= r=1 id=11 path=\"/\"\n");
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(unmet(blocks[0]), pde_lockstep_find(&pde_set_shipped, "http_tcp") ? "" : "6");
    EXPECT_EQ(unmet(blocks[1]), "");
    EXPECT_TRUE(run_block(blocks[1]).empty());
    const std::vector<std::string> faults = run_block(blocks[2]);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].rfind("sample.cases:12: id: expected 11, got 10", 0), 0u) << faults[0];
    EXPECT_EQ(faults[1].rfind("sample.cases:12: path: expected \"/, got -", 0), 0u) << faults[1];
}

TEST(PdeCases, TheExtractorDraftsBlocksThatTheCorpusReadsOrRefusesUntilWritten)
{
    char path[] = "/tmp/qx_pde_doc_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string doc = "# Section 3.1: Example\n\n**Edge cases**\n\n"
                              "- \"NICK\\x01\" completes IRC (10) on its last byte.\n"
                              "- A byte that nothing accepts ends the flow.\n\n**Notes**\n\n- x\n";
    ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    close(fd);
    int status = 0;
    const std::string out = pdetoy::command_output(
        std::string(QX_PYTHON3) + " " + QX_SOURCE_DIR + "/scripts/extract_cases.py " + path, &status);
    EXPECT_EQ(status, 0) << out;
    unlink(path);
    const std::vector<Block> blocks = parse("drafted.cases", out);
    ASSERT_EQ(blocks.size(), 2u) << out;
    EXPECT_EQ(blocks[0].error, "") << out;
    EXPECT_EQ(blocks[0].name, "e1");
    // Where the block was drafted from goes in a comment above it.
    EXPECT_NE(out.find(std::string("# drafted from ") + (path + strlen("/tmp/")) + ":5\n[e1]"), std::string::npos) << out;
    ASSERT_EQ(blocks[0].steps.size(), 2u);
    EXPECT_EQ(blocks[0].steps[0].payload, "NICK\x01");
    EXPECT_EQ(blocks[0].steps[1].keys[0], (std::pair<std::string, std::string>("id", "10")));
    EXPECT_NE(blocks[1].error.find("drafted.cases:"), std::string::npos) << blocks[1].error;
}

}  // namespace
