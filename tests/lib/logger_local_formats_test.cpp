// Local request-log format writers: exact bytes of headers and records in the three formats,
// escaping of control bytes in text values, header validation and records too large to write.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reqlog_fixture.h"

namespace {

using qxtest::Entry;
using qxtest::FormatFile;
using qxtest::hex;
using qxtest::unhex;

const char kEHead[] = "00 f1 53 65 75 00 67 00 35 00 35 2c 31 37 00 01 78 00";

class LocalFormats : public ::testing::Test {
protected:
    qxtest::TempDir dir;
    int seq = 0;
    std::string path(const char *prefix) { return dir.file(std::string(prefix) + "t_" + std::to_string(seq++) + ".log"); }
};

TEST_F(LocalFormats, ExtendedBinaryHeader)
{
    struct Case {
        int ip_type;
        const char *address_type;
    };
    for (const Case &c : {Case{3, "57"}, Case{1, "53"}, Case{2, "55"}}) {
        SCOPED_TRACE(c.ip_type);
        std::string log = path(REQFILEUTILS_BINARY_EXT_PREFIX);
        {
            FormatFile f(2, log, {"ip_type " + std::to_string(c.ip_type)});
            ASSERT_TRUE(f.ready());
            Entry e;
            qxtest::make_entry_e(e);
            ASSERT_GT(f.process(e.e), 0);
        }
        std::string head = qxtest::read_file(log).substr(0, 146);
        EXPECT_EQ(hex(head.substr(0, 12)), "01 00 00 00 e1 81 8b e2 81 86 ea 0c");
        std::string tail = c.ip_type == 3 ? "01 57 c3 00" : std::string("01 ") + c.address_type + " c3 00";
        EXPECT_EQ(hex(head.substr(142)), tail);
        // IP and DstIP rows carry the address type.
        std::string ip_row = hex(unhex(std::string("d6 02 49 50 d7 01 ") + c.address_type));
        EXPECT_NE(hex(head).find(ip_row), std::string::npos);
    }
    // Field 7 alone.
    LogFieldDesc fields[2] = {};
    fields[0].code = FIELD_DATE;
    fields[0].ptype = 0x43;
    fields[0].name = "DATE";
    ASNNodePtr tree = makeHeader(fields, 1);
    std::string one = dir.file("one");
    int fd = ::open(one.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(write(fd, "\1\0\0\0", 4), 4);
    ASSERT_EQ(asn1SaveData(tree, fd), 0);
    ::close(fd);
    asn1NodeFree(tree);
    EXPECT_EQ(hex(qxtest::read_file(one)), "01 00 00 00 e1 12 e2 0e ea 0c d5 01 07 d6 04 44 41 54 45 d7 01 43 c3 00");
}

TEST_F(LocalFormats, ExtendedBinaryRecordByIpType)
{
    const std::string v6 = "20 01 0d b8 00*11 01";
    struct Case {
        int ip_type;
        bool client_v6;
        std::string addresses;  // hex of IP then DstIP
    };
    const Case cases[] = {
        {3, false, "02 03 02 01 0a 02 ff ff ff ff"},
        {1, false, "03 02 01 0a ff ff ff ff"},
        {2, false, "00*10 ff ff 0a 01 02 03 00*10 ff ff ff ff ff ff"},
        {1, true, "ff ff ff ff ff ff ff ff"},
        {2, true, v6 + " 00*10 ff ff ff ff ff ff"},
        {3, true, "0a " + v6 + " 02 ff ff ff ff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ip_type) + (c.client_v6 ? " v6" : " v4"));
        std::string log = path(REQFILEUTILS_BINARY_EXT_PREFIX);
        Entry e;
        qxtest::make_entry_e(e);
        if (c.client_v6)
            qxnet_aton("2001:db8::1", &e->ip);
        std::string expected = hex(unhex(std::string(kEHead) + " " + c.addresses));
        {
            FormatFile f(2, log, {"ip_type " + std::to_string(c.ip_type)});
            EXPECT_EQ(f.process(e.e), static_cast<int>(unhex(expected).size()));
        }
        EXPECT_EQ(hex(qxtest::read_file(log).substr(146)), expected);
        EXPECT_EQ(hex(qxtest::read_file(qxtest::companion(log, NDXFILE_EXT))), "92 00 00 00");
        EXPECT_EQ(e->dstip.family, AF_INET);
        EXPECT_EQ(e->dstip.addr.ip, 0xFFFFFFFFu);
    }
}

TEST_F(LocalFormats, TextHeaderAndLines)
{
    struct Case {
        const char *what;
        std::vector<std::string> config;
        std::string header;
        std::vector<std::string> agents;  // one entry each; "<none>" for no agent
        std::string lines;
    };
    const Case cases[] = {
        {"default fields", {},
         "1000000001 07:43 01:16 02:57 03:16 04:16 06:71 05:16 36:16\n"
         "1000000002 DATE URI IP USER GROUP DENIEDFLAG CATS AllCats\n",
         {"<none>"},
         "1700000000 x 10.1.2.3 u g 1 5 5,17\n"},
        {"url agent",
         {"logger_fields url agent"},
         "1000000001 07:43 01:16 38:16\n1000000002 DATE URI UserAgent\n",
         {"a\nb\x7f", "<none>", "tab\there 1700000001 %41"},
         "1700000000 x a%0Ab%7F\n1700000000 x -\n1700000000 x tab%09here 1700000001 %41\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = path(REQFILEUTILS_TEXT_PREFIX);
        std::vector<std::string> offsets;
        {
            FormatFile f(1, log, c.config);
            ASSERT_TRUE(f.ready());
            for (const std::string &agent : c.agents) {
                Entry e;
                qxtest::make_entry_e(e);
                if (agent != "<none>")
                    Entry::set(&e->user_agent, agent);
                EXPECT_GT(f.process(e.e), 0);
            }
        }
        std::string content = qxtest::read_file(log);
        EXPECT_EQ(content.substr(0, c.header.size()), c.header);
        EXPECT_EQ(content.substr(c.header.size()), c.lines);
        std::string ndx = qxtest::read_file(qxtest::companion(log, NDXFILE_EXT));
        ASSERT_EQ(ndx.size(), 4 * c.agents.size());
        EXPECT_EQ(static_cast<unsigned char>(ndx[0]), c.header.size());
    }
    EXPECT_EQ(std::string("1000000001 07:43 01:16 02:57 03:16 04:16 06:71 05:16 36:16\n"
                          "1000000002 DATE URI IP USER GROUP DENIEDFLAG CATS AllCats\n")
                  .size(),
              117u);
}

TEST_F(LocalFormats, FixedBinaryRecords)
{
    std::string log = path(REQFILEUTILS_BINARY_PREFIX);
    {
        FormatFile f(0, log, {});
        Entry e;
        qxtest::make_entry_e(e);
        EXPECT_EQ(f.process(e.e), 18);
        Entry second;
        qxtest::make_entry_e(second);
        Entry::set(&second->catstr, "5,7");
        EXPECT_EQ(f.process(second.e), 20);
        Entry v6;
        qxtest::make_entry_e(v6);
        qxnet_aton("2001:db8::1", &v6->ip);
        Entry::set(&v6->user, nullptr);
        EXPECT_EQ(f.process(v6.e), 18);
    }
    std::string content = qxtest::read_file(log);
    EXPECT_EQ(hex(content.substr(0, 18)), "00 f1 53 65 03 02 01 0a 75 00 67 00 ff 35 00 01 78 00");
    EXPECT_EQ(hex(content.substr(18, 20)), "00 f1 53 65 03 02 01 0a 75 00 67 00 ff 35 2c 37 00 01 78 00");
    EXPECT_EQ(hex(content.substr(38)), "00 f1 53 65 ff ff ff ff 2d 00 67 00 ff 35 00 01 78 00");
    EXPECT_EQ(hex(qxtest::read_file(qxtest::companion(log, NDXFILE_EXT))), "00 00 00 00 12 00 00 00 26 00 00 00");
}

TEST_F(LocalFormats, HeaderValidation)
{
    // Empty files may always be appended to.
    for (int row : {1, 2}) {
        std::string log = path(LogWritersNG[row].filename_prefix);
        qxtest::write_file(log, "");
        FormatFile f(row, log, {"ip_type 3"});
        EXPECT_EQ(f.validate(), 0) << row;
    }
    // A text header one byte off is refused, for checking and for appending.
    std::string text_log = path(REQFILEUTILS_TEXT_PREFIX);
    qxtest::write_file(text_log, "1000000001 07:43 01:16 02:57 03:16 04:16 06:71 05:16 36:16\n"
                                 "1000000002 DATE URI IP USER GROUP DENIEDFLAG CATS AllCatz\n");
    {
        FormatFile f(1, text_log, {});
        EXPECT_EQ(f.validate(), -1);
        Entry e;
        qxtest::make_entry_e(e);
        EXPECT_EQ(f.process(e.e), -1);
    }
    // Extended binary: another field list is refused, the same list accepted and appended to.
    std::string ext_log = path(REQFILEUTILS_BINARY_EXT_PREFIX);
    {
        FormatFile f(2, ext_log, {"ip_type 3", "logger_fields url user"});
        Entry e;
        qxtest::make_entry_e(e);
        ASSERT_GT(f.process(e.e), 0);
    }
    {
        FormatFile other(2, ext_log, {"ip_type 3"});
        EXPECT_EQ(other.validate(), -1);
        FormatFile other_type(2, ext_log, {"ip_type 1", "logger_fields url user"});
        EXPECT_EQ(other_type.validate(), 0);  // no address field: the same header
        FormatFile same(2, ext_log, {"ip_type 3", "logger_fields url user"});
        EXPECT_EQ(same.validate(), 0);
        Entry e;
        qxtest::make_entry_e(e);
        EXPECT_EQ(same.process(e.e), 4 + 2 + 2);
    }
}

TEST_F(LocalFormats, RecordsLargerThanTheBufferAreRefused)
{
    const std::string cats(700000, '7');
    const std::string url(600000, 'u');
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        std::string log = path(LogWritersNG[row].filename_prefix);
        FormatFile f(row, log, {"ip_type 3"});
        ASSERT_EQ(f.open(), 0);
        Entry big;
        qxtest::make_entry_e(big);
        Entry::set(&big->catstr, cats);
        Entry::set(&big->all_catstr, cats);
        int header = f.file()->filesize;
        int rc = f.process(big.e);
        if (row == 0) {
            EXPECT_GT(rc, 700000);  // the fixed binary format carries the denied categories only
        } else {
            EXPECT_EQ(rc, LOGGER_LOCAL_RECORD_TOO_LARGE);
            EXPECT_EQ(f.file()->bytes, 0);
            EXPECT_EQ(f.file()->index->bytes, 0);
            header = f.file()->filesize;
        }
        Entry long_url;
        qxtest::make_entry_e(long_url);
        Entry::set(&long_url->url, url);
        EXPECT_GT(f.process(long_url.e), 600000);
        f.close();
        std::string content = qxtest::read_file(log);
        EXPECT_NE(content.find(url), std::string::npos);
        EXPECT_EQ(content.find(cats) != std::string::npos, row == 0);
        EXPECT_EQ(f.file()->filesize, static_cast<int64_t>(content.size()));
        EXPECT_GE(f.file()->filesize, header);
    }
}

// A record that fits the buffer but not the buffer's rest writes the buffered records out first:
// every record reaches the file whole, in order, and the index holds where each begins.
TEST_F(LocalFormats, ARecordBeyondTheBufferRestFollowsTheBufferedOnes)
{
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        std::string log = path(LogWritersNG[row].filename_prefix);
        FormatFile f(row, log, {"ip_type 3"});
        ASSERT_EQ(f.open(), 0);
        int64_t header = 0;  // the file's header, written with its first record
        std::vector<std::string> urls;
        std::vector<int> sizes;
        for (char fill : {'a', 'b', 'c'}) {
            urls.emplace_back(500000, fill);
            Entry e;
            qxtest::make_entry_e(e);
            Entry::set(&e->url, urls.back());
            sizes.push_back(f.process(e.e));
            ASSERT_GT(sizes.back(), 500000);
            if (sizes.size() == 1)
                header = f.file()->filesize;
        }
        EXPECT_EQ(f.file()->filesize, header + sizes[0] + sizes[1]);  // the third did not fit behind them
        f.close();
        const std::string content = qxtest::read_file(log);
        ASSERT_EQ(content.size(), static_cast<size_t>(header + sizes[0] + sizes[1] + sizes[2]));
        std::string index;
        int64_t at = header;
        for (size_t i = 0; i < urls.size(); i++) {
            EXPECT_NE(content.find(urls[i], static_cast<size_t>(at)), std::string::npos);
            EXPECT_LT(content.find(urls[i], static_cast<size_t>(at)), static_cast<size_t>(at + sizes[i]));
            for (int octet = 0; octet < 4; octet++)
                index.push_back(static_cast<char>((at >> (8 * octet)) & 0xFF));
            at += sizes[i];
        }
        EXPECT_EQ(hex(qxtest::read_file(qxtest::companion(log, NDXFILE_EXT))), hex(index));
    }
}

// An extended binary record that meets the end of the buffer at any of its bytes (in a text, at
// a text's NUL, in a number or an address) goes behind the buffered records whole, the same
// bytes as the record written on its own.
TEST_F(LocalFormats, ExtendedRecordsMeetTheBufferEndAtAnyByte)
{
    auto second = [](Entry &e, const std::string &user) {
        qxtest::make_entry_e(e);
        Entry::set(&e->user, user);
        Entry::set(&e->group, "");
        Entry::set(&e->url, "http://b.test/0123456789");
    };
    for (const std::string user : {"", "abcdefghijklmnopq"}) {
        SCOPED_TRACE(user);
        std::string alone;
        int size = 0;
        {
            std::string log = path(REQFILEUTILS_BINARY_EXT_PREFIX);
            FormatFile f(2, log, {"ip_type 3"});
            Entry b;
            second(b, user);
            size = f.process(b.e);
            ASSERT_GT(size, 0);
            f.close();
            alone = qxtest::read_file(log);
            alone = alone.substr(alone.size() - static_cast<size_t>(size));
        }
        int empty_url = 0;  // the first record's size without its URL
        for (int rest = 0; rest <= size + 1; rest++) {
            SCOPED_TRACE(rest);
            std::string log = path(REQFILEUTILS_BINARY_EXT_PREFIX);
            FormatFile f(2, log, {"ip_type 3"});
            if (empty_url == 0) {
                Entry probe;
                qxtest::make_entry_e(probe);
                Entry::set(&probe->url, "");
                empty_url = f.process(probe.e);
                ASSERT_GT(empty_url, 0);
                ASSERT_EQ(f.flush(), 0);
            }
            const std::string run(LOG_WRITE_BUFFER - static_cast<size_t>(f.file()->bytes + rest + empty_url), 'u');
            Entry a;
            qxtest::make_entry_e(a);
            Entry::set(&a->url, run);
            ASSERT_GT(f.process(a.e), 0);
            ASSERT_EQ(f.file()->bytes, static_cast<int>(LOG_WRITE_BUFFER) - rest);
            Entry b;
            second(b, user);
            EXPECT_EQ(f.process(b.e), size);
            f.close();
            const std::string content = qxtest::read_file(log);
            EXPECT_EQ(static_cast<int64_t>(content.size()), f.file()->filesize);
            ASSERT_GT(content.size(), static_cast<size_t>(size));
            EXPECT_NE(content.find(run), std::string::npos);
            EXPECT_EQ(hex(content.substr(content.size() - static_cast<size_t>(size))), hex(alone));
        }
    }
}

}  // namespace
