// Protocol definition file: loading, rejection of bad files, lookups, deny packet pieces and
// the filled deny payload.
#include "protocols.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "intarray.h"
#include "qxtest.h"

using qxtest::StderrCapture;
using qxtest::TempDir;

namespace {

struct TableDeleter {
    void operator()(protocols_table *t) const { protocols_free(t); }
};
using TablePtr = std::unique_ptr<protocols_table, TableDeleter>;

std::string fixture(const std::string &name)
{
    return std::string(QX_SOURCE_DIR) + "/tests/data/protocols/" + name;
}

std::string sample_file()
{
    return std::string(QX_SOURCE_DIR) + "/runtime/etc/protocols/protocols.xml";
}

// Loads a file and hands back what was logged on the way.
TablePtr load(const std::string &path, std::string *log = nullptr)
{
    StderrCapture cap;
    TablePtr t(protocols_init(path.c_str()));
    std::string text = cap.text();
    if (log)
        *log = text;
    return t;
}

bool has_line(const std::string &log, const std::string &line)
{
    auto lines = qxtest::split_lines(log);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> names_in_order(protocols_table *t)
{
    std::vector<std::string> names;
    protocols_iterator(
        t,
        [](protocols_item *item, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(item->ProtocolName);
            return 0;
        },
        &names);
    return names;
}

std::string str(const char *s)
{
    return s ? s : "<none>";
}

}  // namespace

TEST(ProtocolsFile, RejectedFilesLogTheirReason)
{
    struct Case {
        std::string file;
        std::vector<std::string> lines;  // "@" stands for the file's path
    } cases[] = {
        {"only_disabled.xml", {"protocols: No valid Protocol definitions found in file '@'"}},
        {"wrong_root.xml", {"protocols: No valid Protocol definitions found in file '@'"}},
        {"not_well_formed.xml", {"protocols: Could not parse xml file '@'"}},
        {"no_such_file.xml", {"protocols: Could not parse xml file '@'"}},
        {"urlcontent_without_url.xml",
         {"protocols: Failed to parse DenyPacket for protocol 'http'", "protocols: Error parsing Protocols",
          "protocols: Could not parse xml file '@'"}},
        {"layer3id_300.xml",
         {"protocols: Failed to insert protocol 'far'", "protocols: Error parsing Protocols",
          "protocols: Could not parse xml file '@'"}},
        {"negative_layer3id.xml",
         {"protocols: Could not add protocol 'neg' with no ProtocolArrayLayer3ID.",
          "protocols: Failed to insert protocol 'neg'", "protocols: Could not parse xml file '@'"}},
        {"duplicate_name.xml",
         {"protocols: Could not add protocol 'x', name already exists.", "protocols: Failed to insert protocol 'x'",
          "protocols: Could not parse xml file '@'"}},
        {"duplicate_aliasname.xml",
         {"protocols: Could not add protocol 'y' to protocolaliasname lookup tree name 'a.g' already exists.",
          "protocols: Failed to insert protocol 'y'"}},
        {"second_default.xml",
         {"protocols: Denypacket 'second' could not be used as default 'first' already default.",
          "protocols: Failed to parse DenyPacket for protocol 'x'"}},
        {"alias_upper_http.xml", {"protocols: ProtocolAlias has not group attribute for protocol 'web'"}},
        {"leaf_child_element.xml",
         {"protocols: 'DenyPacket' has child XML element 'em', can not parse.", "protocols: Error parsing Protocols",
          "protocols: Could not parse xml file '@'"}},
        {"name_twice.xml", {"protocols: ProtocolName already set for protocol 'x'"}},
        {"alias_twice.xml", {"protocols: ProtocolAlias already set for protocol 'x'"}},
        {"regex_twice.xml", {"protocols: ProtocolRegex already set for protocol 'x'"}},
        {"missing_name.xml",
         {"protocols: Could not add protocol with no ProtocolName.",
          "protocols: Failed to insert protocol '(name not set)'"}},
        {"empty_name.xml", {"protocols: Could not add protocol with no ProtocolName."}},
        {"missing_alias.xml", {"protocols: Could not add protocol 'x' with no ProtocolAlias."}},
        {"missing_regex.xml", {"protocols: Could not add protocol 'x' with no ProtocolRegex."}},
        {"bad_protocol_after_good.xml",
         {"protocols: Could not add protocol 'bad' with no ProtocolRegex.", "protocols: Could not parse xml file '@'"}},
        {"layer3_id_mismatch.xml",
         {"protocols: Mismatch detected for ProtocolArray protocol 'tcp' found id '6' but we want to add id '7'",
          "protocols: ProtocolArray error adding name 'tcp' id 7 to id lookup tree",
          "protocols: Could not parse xml file '@'"}},
        {"layer3_id_taken.xml",
         {"protocols: ProtocolArray error adding name 'other' id 6 to id lookup tree",
          "protocols: Could not parse xml file '@'"}},
        {"denypacket_without_name.xml", {"protocols: Failed to parse DenyPacket for protocol 'x'"}},
        {"duplicate_denypacket_name.xml",
         {"protocols: Denypacket with name same already exists.",
          "protocols: Failed to parse DenyPacket for protocol 'x'"}},
    };
    for (const Case &c : cases) {
        std::string path = fixture(c.file);
        std::string log;
        TablePtr t = load(path, &log);
        EXPECT_EQ(t, nullptr) << c.file;
        for (std::string line : c.lines) {
            if (auto at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, path);
            EXPECT_TRUE(has_line(log, line)) << c.file << ": missing \"" << line << "\" in:\n" << log;
        }
    }
}

TEST(ProtocolsFile, NullFileNameIsNamedInTheMessage)
{
    StderrCapture cap;
    EXPECT_EQ(protocols_init(nullptr), nullptr);
    EXPECT_TRUE(has_line(cap.text(), "protocols: Could not parse xml file '(null file)'"));
}

TEST(ProtocolsFile, LayerIdTakenByAnotherNameNamesNameAndId)
{
    std::string log;
    EXPECT_EQ(load(fixture("layer3_id_taken.xml"), &log), nullptr);
    auto lines = qxtest::split_lines(log);
    // The registration logs its own reason before the walk's summary line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("'other'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" 6"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("protocols: ", 0), 0u) << lines[0];
}

TEST(ProtocolsFile, IdsRunAcrossArraysInDocumentOrder)
{
    std::string log;
    TablePtr t = load(fixture("ids_across_arrays.xml"), &log);
    ASSERT_NE(t, nullptr) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(t->idindex, 3);
    struct Case {
        const char *name;
        int layer3id;
        const char *layer3name;
        int id;
    } cases[] = {{"alpha", 6, "tcp", 1}, {"beta", 17, "udp", 2}, {"gamma", 6, "tcp", 3}};
    for (const Case &c : cases) {
        protocols_item *item = protocols_lookup_protocolname(t.get(), c.layer3id, c.name);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(item->ProtocolID, c.id) << c.name;
        EXPECT_EQ(item->ProtocolArrayLayer3ID, c.layer3id) << c.name;
        EXPECT_STREQ(item->ProtocolArrayLayer3Name, c.layer3name) << c.name;
        EXPECT_EQ(protocols_lookup_protocolid(t.get(), c.layer3id, c.id), item) << c.name;
        EXPECT_EQ(protocols_lookup_protocolid_all(t.get(), c.id), item) << c.name;
        // Another array does not answer for it.
        EXPECT_EQ(protocols_lookup_protocolid(t.get(), c.layer3id == 6 ? 17 : 6, c.id), nullptr) << c.name;
        EXPECT_EQ(item->stats, nullptr);
    }
    EXPECT_EQ(names_in_order(t.get()), (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST(ProtocolsFile, SameNameInTwoArraysIsAccepted)
{
    TablePtr t = load(fixture("same_name_across_arrays.xml"));
    ASSERT_NE(t, nullptr);
    protocols_item *tcp = protocols_lookup_protocolaliasname(t.get(), 6, "dns.misc");
    protocols_item *udp = protocols_lookup_protocolaliasname(t.get(), 17, "dns.misc");
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(udp, nullptr);
    EXPECT_NE(tcp, udp);
    EXPECT_EQ(tcp->ProtocolID, 1);
    EXPECT_EQ(udp->ProtocolID, 2);
}

TEST(ProtocolsFile, SkippedArraysProtocolsAndElements)
{
    std::string log;
    TablePtr t = load(fixture("skipped_parts.xml"), &log);
    ASSERT_NE(t, nullptr) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(names_in_order(t.get()), (std::vector<std::string>{"on_false", "on_0", "on_no", "web"}));
    protocols_item *web = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web->ProtocolName, "web");
    EXPECT_STREQ(web->ProtocolAlias, "http");
    EXPECT_EQ(web->ProtocolAliasGroup, nullptr);
    EXPECT_STREQ(web->ProtocolAliasName, "http");
    protocols_item *on = protocols_lookup_protocolname(t.get(), 6, "on_false");
    ASSERT_NE(on, nullptr);
    EXPECT_STREQ(on->ProtocolAliasGroup, "g");
    EXPECT_STREQ(on->ProtocolAliasName, "on_false.g");
    ASSERT_NE(on->denypackets, nullptr);
    EXPECT_TRUE(on->denypackets->list.empty());
    EXPECT_EQ(protocols_denypackets_getdefault(on->denypackets), nullptr);
    // The array without an id registered nothing.
    ASSERT_NE(protocols_layer3_lookupid(t.get(), "tcp"), nullptr);
    EXPECT_EQ(protocols_layer3_lookupid(t.get(), "tcp")->id, 6);
}

TEST(ProtocolsFile, BadRegexIsLoggedAndProtocolKept)
{
    std::string log;
    TablePtr t = load(fixture("bad_regex.xml"), &log);
    ASSERT_NE(t, nullptr) << log;
    protocols_item *broken = protocols_lookup_protocolname(t.get(), 6, "broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->ProtocolID, 2);
    EXPECT_STREQ(broken->ProtocolRegex, "(unclosed[");
    auto lines = qxtest::split_lines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    const std::string prefix = "protocols: Could not compile regex for protocol 'broken': ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the platform's error text is missing";
}

TEST(ProtocolsFile, RegexEscapesAndLineBreaks)
{
    std::string log;
    TablePtr t = load(fixture("regex_escapes.xml"), &log);
    ASSERT_NE(t, nullptr) << log;
    struct Case {
        const char *name;
        std::string regex;
    } cases[] = {
        // "\r\n" becomes CR LF, each written back as backslash, backslash and the hex code;
        // "\x41" is "A" and "\\." a backslash and a dot.
        {"crlf", "^A\\\\x0D\\\\x0AB" "A\\."},
        // Entities and CDATA are part of the text.
        {"entity", "^<x>"},
    };
    for (const Case &c : cases) {
        protocols_item *item = protocols_lookup_protocolname(t.get(), 6, c.name);
        ASSERT_NE(item, nullptr) << c.name;
        EXPECT_EQ(std::string(item->ProtocolRegex), c.regex) << c.name;
    }
}

TEST(ProtocolsLookup, LayerThreeAndOutOfRangeIds)
{
    TablePtr t = load(sample_file());
    ASSERT_NE(t, nullptr);
    struct L3 {
        const char *name;
        int id;
    } arrays[] = {{"tcp", 6}, {"udp", 17}};
    for (const L3 &a : arrays) {
        protocols_layer3 *by_name = protocols_layer3_lookupid(t.get(), a.name);
        ASSERT_NE(by_name, nullptr) << a.name;
        EXPECT_EQ(by_name->id, a.id);
        EXPECT_EQ(protocols_layer3_lookupname(t.get(), a.id), by_name) << a.name;
    }
    EXPECT_EQ(protocols_layer3_lookupid(t.get(), "TCP"), nullptr);
    EXPECT_EQ(protocols_layer3_lookupid(t.get(), nullptr), nullptr);
    EXPECT_EQ(protocols_layer3_lookupname(t.get(), 7), nullptr);
    for (int id : {-1, 255, 300, 100000}) {
        EXPECT_EQ(protocols_lookup_map(t.get(), id), nullptr) << id;
        EXPECT_EQ(protocols_lookup_protocolid(t.get(), id, 1), nullptr) << id;
        EXPECT_EQ(protocols_lookup_protocolname(t.get(), id, "http"), nullptr) << id;
        EXPECT_EQ(protocols_lookup_protocolaliasname(t.get(), id, "http"), nullptr) << id;
        EXPECT_EQ(protocols_layer3_lookupname(t.get(), id), nullptr) << id;
    }
    for (int id : {0, 254})
        EXPECT_NE(protocols_lookup_map(t.get(), id), nullptr) << id;
    EXPECT_EQ(protocols_lookup_protocolid_all(t.get(), 0), nullptr);
    EXPECT_EQ(protocols_lookup_protocolid_all(t.get(), -5), nullptr);
    EXPECT_EQ(protocols_lookup_protocolid_all(t.get(), t->idindex + 1), nullptr);
    // Names match exactly.
    EXPECT_NE(protocols_lookup_protocolaliasname(t.get(), 6, "ssl.misc"), nullptr);
    EXPECT_EQ(protocols_lookup_protocolaliasname(t.get(), 6, "SSL.misc"), nullptr);
    EXPECT_EQ(protocols_lookup_protocolaliasname(t.get(), 6, "ssl"), nullptr);
    EXPECT_EQ(protocols_lookup_protocolaliasname(t.get(), 17, "ssl.misc"), nullptr);
    EXPECT_EQ(protocols_lookup_protocolname(t.get(), 6, nullptr), nullptr);
    // Null tables answer none.
    EXPECT_EQ(protocols_lookup_map(nullptr, 6), nullptr);
    EXPECT_EQ(protocols_lookup_protocolid_all(nullptr, 1), nullptr);
    EXPECT_EQ(protocols_layer3_lookupid(nullptr, "tcp"), nullptr);
    protocols_free(nullptr);
}

TEST(ProtocolsLookup, IteratorsStopEarly)
{
    TablePtr t = load(fixture("ids_across_arrays.xml"));
    ASSERT_NE(t, nullptr);
    struct Case {
        int stop_at;  // id whose visit answers non-zero; 0 for none
        int result;
        int visits;
    } cases[] = {{0, 0, 3}, {1, 1, 1}, {2, 1, 2}, {3, 1, 3}};
    for (const Case &c : cases) {
        struct Ctx {
            int stop_at;
            int visits;
        } ctx{c.stop_at, 0};
        int rc = protocols_iterator(
            t.get(),
            [](protocols_item *item, void *arg) {
                auto *x = static_cast<Ctx *>(arg);
                x->visits++;
                return item->ProtocolID == x->stop_at ? 1 : 0;
            },
            &ctx);
        EXPECT_EQ(rc, c.result) << c.stop_at;
        EXPECT_EQ(ctx.visits, c.visits) << c.stop_at;
    }
    EXPECT_EQ(protocols_iterator(t.get(), nullptr, nullptr), 1);
    EXPECT_EQ(protocols_iterator(nullptr, [](protocols_item *, void *) { return 0; }, nullptr), 1);
}

TEST(ProtocolsLookup, CompareInt)
{
    struct Case {
        int a, b, expected;
    } cases[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {-2147483647 - 1, 2147483647, -1}, {2147483647, -1, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(protocols_compare_int(&c.a, &c.b), c.expected) << c.a << " " << c.b;
    // Records are compared by the id they begin with.
    protocols_item x{}, y{};
    x.ProtocolID = 3;
    y.ProtocolID = 9;
    EXPECT_EQ(protocols_compare_int(&x, &y), -1);
    protocols_layer3 l1{17, nullptr}, l2{6, nullptr};
    EXPECT_EQ(protocols_compare_int(&l1, &l2), 1);
}

TEST(ProtocolsDenyPacket, StoredPieces)
{
    std::string log;
    TablePtr t = load(fixture("deny_templates.xml"), &log);
    ASSERT_NE(t, nullptr) << log;
    protocols_item *http = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(http, nullptr);
    struct Case {
        const char *name;
        int id;
        int urlcontent;
        int include_length;
        int base_length;
        const char *head;
        const char *middle;
        const char *tail;
    } cases[] = {
        {"page", 1, 1, 1, 10, "HTTP/1.1 200 OK\r\nContent-Length: ", "\r\n\r\n<em>", "</em>\n"},
        {"redirect", 2, 1, 0, 0, "HTTP/1.1 302 Found\r\nLocation: ", nullptr, "\r\n\r\n"},
        {"plain", 3, 0, 0, 0, "HTTP/1.1 403 Forbidden\r\n\r\nno $URL here", nullptr, nullptr},
        {"nobody", 4, 1, 1, 0, "", ":", "!"},
        // A "$LENGTH" behind "$URL" is no placeholder: it stays in the tail, pieces in order.
        {"lengthlast", 5, 1, 0, 12, "head ", nullptr, "\r\n\r\nbody $LENGTH"},
        {"empty", 6, 0, 0, 0, "", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        protocols_denypacket *dp = protocols_denypackets_getbyname(http->denypackets, c.name);
        ASSERT_NE(dp, nullptr) << c.name;
        EXPECT_EQ(protocols_denypackets_getbyid(http->denypackets, c.id), dp) << c.name;
        EXPECT_EQ(dp->id, c.id) << c.name;
        EXPECT_EQ(dp->urlcontent, c.urlcontent) << c.name;
        EXPECT_EQ(protocols_generate_deny_payload_needs_url(dp), c.urlcontent ? 1 : 0) << c.name;
        EXPECT_EQ(dp->include_length, c.include_length) << c.name;
        EXPECT_EQ(protocols_generate_deny_payload_needs_length(dp), c.include_length) << c.name;
        EXPECT_EQ(dp->base_length, c.base_length) << c.name;
        EXPECT_EQ(str(dp->DenyPacketContents), str(c.head)) << c.name;
        EXPECT_EQ(dp->DenyPacketContentsLen, static_cast<int>(strlen(c.head))) << c.name;
        EXPECT_EQ(str(dp->DenyPacketContents2), str(c.middle)) << c.name;
        EXPECT_EQ(dp->DenyPacketContents2Len, c.middle ? static_cast<int>(strlen(c.middle)) : 0) << c.name;
        EXPECT_EQ(str(dp->DenyPacketContentsAppend), str(c.tail)) << c.name;
        EXPECT_EQ(dp->DenyPacketContentsAppendLen, c.tail ? static_cast<int>(strlen(c.tail)) : 0) << c.name;
    }
    protocols_denypacket *page = protocols_denypackets_getbyname(http->denypackets, "page");
    EXPECT_EQ(protocols_denypackets_getdefault(http->denypackets), page);
    // The raw text and its encoded form keep the escapes unprocessed.
    EXPECT_STREQ(page->content, "HTTP/1.1 200 OK\\r\\nContent-Length: $LENGTH\\r\\n\\r\\n<em>$URL</em>\\n");
    protocols_item *plain = protocols_lookup_protocolname(t.get(), 6, "plainproto");
    ASSERT_NE(plain, nullptr);
    protocols_denypacket *raw = protocols_denypackets_getbyname(plain->denypackets, "raw");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->id, 2);  // ids count per protocol
    EXPECT_STREQ(raw->content, "a\\tb & c");
    EXPECT_STREQ(raw->encodedcontent, "a%5ctb+%26+c");
    EXPECT_STREQ(raw->DenyPacketContents, "a\tb & c");
    EXPECT_EQ(protocols_denypackets_getbyname(http->denypackets, "PAGE"), nullptr);
    EXPECT_EQ(protocols_denypackets_getbyname(http->denypackets, nullptr), nullptr);
    EXPECT_EQ(protocols_denypackets_getbyid(http->denypackets, 0), nullptr);
    EXPECT_EQ(protocols_denypackets_getbyid(http->denypackets, 7), nullptr);
    EXPECT_EQ(protocols_denypackets_getbyname(nullptr, "page"), nullptr);
    EXPECT_EQ(protocols_denypackets_getdefault(nullptr), nullptr);
}

TEST(ProtocolsDenyPacket, IteratorVisitsInDocumentOrder)
{
    TablePtr t = load(fixture("deny_templates.xml"));
    ASSERT_NE(t, nullptr);
    protocols_item *http = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(http, nullptr);
    struct Case {
        std::string stop_at;
        int result;
        std::vector<std::string> visited;
    } cases[] = {
        {"", 0, {"page", "redirect", "plain", "nobody", "lengthlast", "empty"}},
        {"redirect", 1, {"page", "redirect"}},
    };
    for (const Case &c : cases) {
        struct Ctx {
            std::string stop_at;
            std::vector<std::string> visited;
        } ctx{c.stop_at, {}};
        int rc = protocols_denypackets_iterator(
            http->denypackets,
            [](protocols_denypacket *dp, void *arg) {
                auto *x = static_cast<Ctx *>(arg);
                x->visited.push_back(dp->name);
                return x->stop_at == dp->name ? 1 : 0;
            },
            &ctx);
        EXPECT_EQ(rc, c.result) << c.stop_at;
        EXPECT_EQ(ctx.visited, c.visited) << c.stop_at;
    }
    EXPECT_EQ(protocols_denypackets_iterator(http->denypackets, nullptr, nullptr), 1);
}

TEST(ProtocolsDenyPacket, InitGivesAnEmptyPacket)
{
    protocols_denypacket *dp = protocols_denypacket_init();
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->id, -1);
    EXPECT_EQ(dp->name, nullptr);
    EXPECT_EQ(dp->content, nullptr);
    EXPECT_EQ(dp->DenyPacketContents, nullptr);
    EXPECT_EQ(dp->urlcontent, 0);
    EXPECT_EQ(dp->base_length, 0);
    EXPECT_EQ(protocols_generate_deny_payload_needs_url(dp), 0);
    EXPECT_EQ(protocols_generate_deny_payload_needs_length(dp), 0);
    protocols_denypacket_free(dp);
    protocols_denypacket_free(nullptr);
    EXPECT_EQ(protocols_generate_deny_payload_needs_url(nullptr), 0);
}

TEST(ProtocolsPayload, FilledTemplates)
{
    TablePtr t = load(fixture("deny_templates.xml"));
    ASSERT_NE(t, nullptr);
    const std::string page_head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    struct Case {
        const char *protocol;
        const char *url;
        int size;
        std::string expected;  // empty: result 0
        bool touched = true;   // false: refused before anything was written
    } cases[] = {
        {"http", "http://bad.test/abcd", 200, page_head + "30\r\n\r\n<em>http://bad.test/abcd</em>\n"},
        {"http", "http://bad.test/abcd", 70, page_head + "30\r\n\r\n<em>http://bad.test/abcd</em>\n"},
        {"http", "http://bad.test/abcd", 69, ""},
        {"http", "http://bad.test/abcd", 1, ""},
        // The characters a URL may hold as they are stay as they are; the apostrophe does not.
        {"http", "https://u@h.test:8/a-b._~/c?d=e&f=%41#g[h]!$'x", 200,
         page_head + "58\r\n\r\n<em>https://u@h.test:8/a-b._~/c?d=e&f=%41#g[h]!$%27x</em>\n"},
        {"http", "https://u@h.test:8/a-b._~/c?d=e&f=%41#g!$&()*+,;=", 200,
         page_head + "59\r\n\r\n<em>https://u@h.test:8/a-b._~/c?d=e&f=%41#g!$&()*+,;=</em>\n"},
        // Markup, quotes, blanks, line breaks and high bytes go in encoded; the length counts them.
        {"http", "http://x.test/<script>", 200, page_head + "36\r\n\r\n<em>http://x.test/%3Cscript%3E</em>\n"},
        {"http", "http://x.test/a b\r\nSet-Cookie: x", 200,
         page_head + "50\r\n\r\n<em>http://x.test/a%20b%0D%0ASet-Cookie:%20x</em>\n"},
        {"http", "http://x.test/\"'`\\^{|}\xc3\xa9", 200,
         page_head + "54\r\n\r\n<em>http://x.test/%22%27%60%5C%5E%7B%7C%7D%C3%A9</em>\n"},
        {"http", "", 200, page_head + "10\r\n\r\n<em></em>\n"},
        {"http", nullptr, 200, "", false},
        {"plainproto", nullptr, 200, "BLOCKED\n"},
        {"plainproto", "http://ignored.test/", 200, "BLOCKED\n"},
        {"plainproto", nullptr, 8, ""},
        {"plainproto", nullptr, 9, "BLOCKED\n"},
        {"nolengthproto", "http://x.test/<", 200, "Location: http://x.test/%3C\r\n\r\n"},
        {"lengthlastproto", "u", 200, "head u\r\n\r\nbody $LENGTH"},
        {"nodefault", "http://x.test/", 200, "", false},
        {"http", "http://x.test/", 0, "", false},
        {"http", "http://x.test/", -1, "", false},
    };
    for (const Case &c : cases) {
        protocols_item *item = protocols_lookup_protocolname(t.get(), 6, c.protocol);
        ASSERT_NE(item, nullptr) << c.protocol;
        std::vector<char> buf(static_cast<size_t>(std::max(c.size, 1)) + 1, 'Z');
        int rc = protocols_generate_deny_payload(item, c.url, buf.data(), c.size);
        std::string label = std::string(c.protocol) + " " + str(c.url) + " size " + std::to_string(c.size);
        EXPECT_EQ(rc, static_cast<int>(c.expected.size())) << label;
        if (!c.expected.empty()) {
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(rc)), c.expected) << label;
        }
        if (c.touched) {
            EXPECT_EQ(buf[static_cast<size_t>(c.size) - 1], '\0') << label;
            EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'Z') << label << ": wrote past the buffer";
        } else {
            EXPECT_EQ(buf[0], 'Z') << label << ": wrote into the buffer";
        }
    }
}

TEST(ProtocolsPayload, LengthMatchesTheBody)
{
    TablePtr t = load(sample_file());
    ASSERT_NE(t, nullptr);
    protocols_item *http = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(http, nullptr);
    for (const char *url : {"http://deny.test/", "http://deny.test/page?u=a b&c=<x>", "http://x"}) {
        char buf[4096];
        int rc = protocols_generate_deny_payload(http, url, buf, sizeof(buf));
        ASSERT_GT(rc, 0) << url;
        std::string out(buf, static_cast<size_t>(rc));
        size_t blank = out.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos) << url;
        size_t at = out.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << url;
        size_t declared = std::stoul(out.substr(at + 16));
        EXPECT_EQ(declared, out.size() - blank - 4) << url;
    }
}

TEST(ProtocolsPayload, MissingArguments)
{
    TablePtr t = load(fixture("deny_templates.xml"));
    ASSERT_NE(t, nullptr);
    protocols_item *http = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(http, nullptr);
    char buf[64];
    EXPECT_EQ(protocols_generate_deny_payload(nullptr, "u", buf, sizeof(buf)), 0);
    EXPECT_EQ(protocols_generate_deny_payload(http, "u", nullptr, 64), 0);
    protocols_item bare{};
    EXPECT_EQ(protocols_generate_deny_payload(&bare, "u", buf, sizeof(buf)), 0);
}

TEST(ProtocolsSample, BundledFileIsValidXml)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    std::string cmd = "xmllint --noout '" + sample_file() + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(ProtocolsSample, BundledFileLoadsWithHttpDenyTemplate)
{
    std::string log;
    TablePtr t = load(sample_file(), &log);
    ASSERT_NE(t, nullptr) << log;
    EXPECT_EQ(log, "") << "the sample must load without complaint";
    protocols_item *http = protocols_lookup_protocolaliasname(t.get(), 6, "http");
    ASSERT_NE(http, nullptr);
    protocols_denypacket *dp = protocols_denypackets_getdefault(http->denypackets);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(protocols_generate_deny_payload_needs_url(dp), 1);
    EXPECT_EQ(protocols_generate_deny_payload_needs_length(dp), 1);
    EXPECT_GT(dp->base_length, 0);
    // Every enabled protocol resolves the way the network processor asks for it.
    for (protocols_item *item : t->list) {
        protocols_layer3 *l3 = protocols_layer3_lookupid(t.get(), item->ProtocolArrayLayer3Name);
        ASSERT_NE(l3, nullptr) << item->ProtocolName;
        EXPECT_EQ(protocols_lookup_protocolaliasname(t.get(), l3->id, item->ProtocolAliasName), item);
        EXPECT_EQ(std::string(item->ProtocolRegex).find_first_of("\r\n"), std::string::npos) << item->ProtocolName;
    }
    EXPECT_EQ(protocols_lookup_protocolname(t.get(), 6, "gopher"), nullptr) << "disabled in the sample";
}

TEST(ProtocolsFile, UnreadableFileIsRejected)
{
    TempDir dir;
    std::string path = dir.file("protocols.xml");
    qxtest::write_file(path, qxtest::read_file(fixture("ids_across_arrays.xml")));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (access(path.c_str(), R_OK) == 0)
        GTEST_SKIP() << "running with rights that read any file";
    std::string log;
    EXPECT_EQ(load(path, &log), nullptr);
    EXPECT_TRUE(has_line(log, "protocols: Could not parse xml file '" + path + "'")) << log;
}

TEST(ProtocolsThread, ConcurrentLoadsBuildEqualTables)
{
    constexpr int kThreads = 8;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<int> payload_len(kThreads, -1);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([i, &seen, &payload_len] {
                protocols_table *t = protocols_init(sample_file().c_str());
                if (t == nullptr)
                    return;
                seen[static_cast<size_t>(i)] = names_in_order(t);
                char buf[1024];
                payload_len[static_cast<size_t>(i)] = protocols_generate_deny_payload(
                    protocols_lookup_protocolaliasname(t, 6, "http"), "http://x.test/", buf, sizeof(buf));
                protocols_free(t);
            });
        }
        for (auto &th : threads)
            th.join();
    }
    TablePtr ref = load(sample_file());
    ASSERT_NE(ref, nullptr);
    char buf[1024];
    int expected_len =
        protocols_generate_deny_payload(protocols_lookup_protocolaliasname(ref.get(), 6, "http"), "http://x.test/",
                                        buf, sizeof(buf));
    ASSERT_GT(expected_len, 0);
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], names_in_order(ref.get())) << i;
        EXPECT_EQ(payload_len[static_cast<size_t>(i)], expected_len) << i;
    }
}
