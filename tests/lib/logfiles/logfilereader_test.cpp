// Request-log file readers: testers, counts and searches by time and number over files the
// format writers wrote, older layouts, statistics fields, addresses, bounds and record sizes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logfilereader.h"
#include "reqfileutils.h"
#include "reqlog_fixture.h"
#include "reqlog_reader.h"

namespace {

using qxtest::Entry;
using qxtest::FormatFile;
using qxtest::unhex;

constexpr time_t kT = 1700000000;

using Reader = qxtest::LogReader;

class LogFileReaders : public ::testing::Test {
protected:
    qxtest::TempDir dir;
    // Goes up with each generated name, so several files of one format in the same test do not
    // overwrite each other.
    int seq = 0;

    // Takes the prefix from the writer table because LogFileTest looks at the name as well as the
    // content; a file of the right format under a foreign name gets no reader.
    std::string name(int row) { return dir.file(std::string(LogWritersNG[row].filename_prefix) + "r" + std::to_string(seq++) + ".log"); }

    // Writes entries at the given times (entry E otherwise) through a format row; the file is closed.
    std::string write(int row, const std::vector<time_t> &times, const std::vector<std::string> &config = {"ip_type 3"},
                      const std::string &url = "x")
    {
        std::string log = name(row);
        FormatFile f(row, log, config);
        for (time_t t : times) {
            Entry e;
            qxtest::make_entry_e(e, t);
            // Has to follow make_entry_e, which fills the entry, so that the url given by the
            // caller is the one written.
            Entry::set(&e->url, url);
            EXPECT_GT(f.process(e.e), 0);
        }
        return log;
    }
};

TEST_F(LogFileReaders, TestersPickTheFormat)
{
    std::string text = write(1, {kT});
    std::string ext = write(2, {kT});
    std::string bin = write(0, {kT});
    std::string old_ok = dir.file("qxlogger_requests_2019.log");
    qxtest::write_file(old_ok, unhex("00 f1 53 65 03 02 01 0a 75 00 67 00 05 00 01 78 00"));
    // Apart from the name, this file differs from the one before only in its first four bytes, the
    // record time. The refusal expected below therefore rests on the time and not on the layout.
    std::string old_bad = dir.file("qxlogger_requests_2020.log");
    qxtest::write_file(old_bad, unhex("cf 3c 6d 38 03 02 01 0a 75 00 67 00 05 00 01 78 00"));  // 946702799
    std::string empty_ext = dir.file(std::string(REQFILEUTILS_BINARY_EXT_PREFIX) + "empty.log");
    qxtest::write_file(empty_ext, "");
    // An exact copy of a good binary log, so only the name can be the reason for refusing it.
    std::string other = dir.file("other.log");
    qxtest::write_file(other, qxtest::read_file(bin));

    struct Case {
        std::string path;
        // With 0 an empty file is refused; with 1 it gets the reader its name calls for. The two
        // empty_ext cases below differ in nothing else.
        int load_zero;
        bool refuse_filter;
        int type;  // 0: no reader
    };
    const Case cases[] = {
        {text, 0, false, REQFILEUTILS_REQUEST_TYPE_TEXT},
        {ext, 0, false, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT},
        {bin, 0, false, REQFILEUTILS_REQUEST_TYPE_BINARY},
        {old_ok, 0, false, REQFILEUTILS_REQUEST_TYPE_BINARY},
        {old_bad, 0, false, 0},
        {empty_ext, 0, false, 0},
        {empty_ext, 1, false, REQFILEUTILS_REQUEST_TYPE_BINARY_EXT},
        {other, 0, false, 0},
        {bin, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.load_zero) + (c.refuse_filter ? " refused" : ""));
        // Returns 0 for every name, which must turn away even the binary log that is accepted
        // without a filter.
        ReqFileFilterFunc refuse = [](const char *, void *) { return 0; };
        Reader reader(LogFileTest(c.path.c_str(), c.load_zero, c.refuse_filter ? refuse : nullptr, nullptr));
        if (c.type == 0) {
            EXPECT_EQ(reader.r, nullptr);
            continue;
        }
        ASSERT_NE(reader.r, nullptr);
        EXPECT_EQ(reader.r->methods->GetFileType(reader.r), c.type);
    }
    Reader ext_reader(LogFileTest(ext.c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(ext_reader.r->prop.ext.data_begin, 146);
    // Loading a header again replaces the lists (LeakSanitizer checks the first ones went).
    EXPECT_EQ(EBGetHeader(ext_reader.r), 0);
    EXPECT_EQ(ext_reader.r->methods->GetFieldsNumber(ext_reader.r), 9);
    Reader text_reader(LogFileTest(text.c_str(), 0, nullptr, nullptr));
    // Loading the header twice more must leave data_begin where it was, not add the header length
    // to it again.
    EXPECT_EQ(TxtGetHeader(text_reader.r), 0);
    EXPECT_EQ(TxtGetHeader(text_reader.r), 0);
    EXPECT_EQ(text_reader.r->prop.txt.data_begin, 117);
    Reader empty(LogFileTest(empty_ext.c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(empty.r->prop.ext.data_begin, 0);
    struct stat st;
    ASSERT_EQ(stat(empty_ext.c_str(), &st), 0);
    // With no records to read, both bounds fall back to the modification time of the log.
    TimeBounds *bounds = empty.r->methods->GetTimeBounds(empty.r);
    EXPECT_EQ(bounds->start, st.st_mtime);
    EXPECT_EQ(bounds->end, st.st_mtime);
}

// Runs the same checks through the method table of each format, so callers can rely on the three
// readers behaving alike. The records sit one second apart, from kT + 1 to kT + 10.
TEST_F(LogFileReaders, CountsAndSearchesInEveryFormat)
{
    std::vector<time_t> times;
    for (int i = 1; i <= 10; i++)
        times.push_back(kT + i);
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        std::string log = write(row, times);
        Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
        ASSERT_NE(reader.r, nullptr);
        const LogFileReaderMethods *m = reader.r->methods;
        struct Count {
            time_t start, end;
            off_t expected;
        };
        // Both ends of a range are inclusive: up to kT + 5 there are 5 records, from kT + 5 on
        // there are 6, and the record at kT + 5 is in both counts.
        for (const Count &c : {Count{0, kT + 5, 5}, Count{kT + 5, kT + 100, 6}, Count{kT + 3, kT + 4, 2}}) {
            // Preset to a value no count can have, so a method that returns 0 without storing a
            // result is caught.
            off_t n = -1;
            EXPECT_EQ(m->GetReportRecordsNumber(reader.r, c.start, c.end, &n), 0);
            EXPECT_EQ(n, c.expected) << c.start << ".." << c.end;
        }
        ASSERT_EQ(m->GetRecByTime(reader.r, reader.rec, kT + 4), 0);
        EXPECT_EQ(reader.time(), kT + 4);
        // One second past the last record: the search fails and does not settle for the nearest
        // earlier one.
        EXPECT_EQ(m->GetRecByTime(reader.r, reader.rec, kT + 11), -1);
        // Record numbers start at 0, and -1 asks for the last record. With ten records, 9 is the
        // highest number and 10 is refused.
        ASSERT_EQ(m->GetRecByNumber(reader.r, reader.rec, -1), 0);
        EXPECT_EQ(reader.time(), kT + 10);
        EXPECT_EQ(m->GetRecByNumber(reader.r, reader.rec, 10), -1);

        std::string ndx = qxtest::read_file(qxtest::companion(log, NDXFILE_EXT));
        // The index holds one four-byte offset per record, so ten records make 40 bytes.
        ASSERT_EQ(ndx.size(), 40u);
        int rc = m->GetFirstRec(reader.r, reader.rec);
        for (int i = 0; i < 10; i++) {
            ASSERT_EQ(rc, 0) << i;
            EXPECT_EQ(reader.time(), kT + 1 + i);
            // Joins the two low bytes of the index entry, low byte first: 92 00 gives 146. Two
            // bytes are enough because ten such short records stay far below 65,536. The casts
            // keep a byte of 80 or more from turning negative.
            off_t expected = static_cast<unsigned char>(ndx[4 * i]) | static_cast<unsigned char>(ndx[4 * i + 1]) << 8;
            // RecordOffset reports on the record read last, so it has to be checked before
            // GetNextRec moves on.
            EXPECT_EQ(m->RecordOffset(reader.r), expected);
            EXPECT_EQ(reader.text(FIELD_URI), "x");
            EXPECT_EQ(reader.text(FIELD_USER), "u");
            rc = m->GetNextRec(reader.r, reader.rec);
        }
        // The tenth pass of the loop has already asked for an eleventh record, and this is the
        // answer to that call.
        EXPECT_EQ(rc, -1);
        TimeBounds *bounds = m->GetTimeBounds(reader.r);
        EXPECT_EQ(bounds->start, kT + 1);
        EXPECT_EQ(bounds->end, kT + 10);
    }
}

TEST_F(LogFileReaders, OlderLayouts)
{
    std::string text = dir.file(std::string(REQFILEUTILS_TEXT_PREFIX) + "old.log");
    // This line has no header before it, so the field list must come from the layout itself. It
    // holds eight words, but date and time form one field, which makes seven.
    qxtest::write_file(text, "2019-10-11 13:57:08 x 10.1.2.3 u g 0 5\n");
    // A single index entry of zero: the only record starts at the first byte of the log.
    qxtest::write_file(qxtest::companion(text, NDXFILE_EXT), std::string(4, '\0'));
    Reader t(LogFileTest(text.c_str(), 0, nullptr, nullptr));
    ASSERT_NE(t.r, nullptr);
    EXPECT_EQ(t.r->methods->GetFieldsNumber(t.r), 7);
    // The codes follow the order of the columns, starting with 7 for the date and 1 for the url.
    // The list ends in a zero byte, which lets it be compared as a string.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.r->methods->GetFieldsList(t.r))), "\x07\x01\x02\x03\x04\x06\x05");
    ASSERT_EQ(t.r->methods->GetFirstRec(t.r, t.rec), 0);
    struct tm tm = {};
    tm.tm_year = 119;
    tm.tm_mon = 9;
    tm.tm_mday = 11;
    tm.tm_hour = 13;
    tm.tm_min = 57;
    tm.tm_sec = 8;
    // Lets mktime work out daylight saving itself. The text holds local time, so the expected
    // value is computed in the zone of the machine and the test does not depend on where it runs.
    tm.tm_isdst = -1;
    EXPECT_EQ(t.time(), mktime(&tm));
    EXPECT_EQ(t.text(FIELD_CATS), "5");
    EXPECT_EQ(t.address(FIELD_IP)->addr.ip, 0x0a010203u);

    std::string bin = dir.file("qxlogger_requests_old.log");
    qxtest::write_file(bin, unhex("00 f1 53 65 03 02 01 0a 75 00 67 00 05 11 00 01 78 00"));
    qxtest::write_file(qxtest::companion(bin, NDXFILE_EXT), std::string(4, '\0'));
    Reader b(LogFileTest(bin.c_str(), 0, nullptr, nullptr));
    ASSERT_NE(b.r, nullptr);
    ASSERT_EQ(b.r->methods->GetFirstRec(b.r, b.rec), 0);
    EXPECT_EQ(b.rec[4].datatype, 0x36);
    // The category codes are a run of bytes closed by a zero, so 05 11 00 in the record reads back
    // as a string of two characters. The url after it still being right shows that the reader
    // skipped the whole run.
    EXPECT_EQ(std::string(static_cast<const char *>(b.rec[4].data)), "\x05\x11");
    EXPECT_EQ(b.text(FIELD_URI), "x");
}

// Builds a header by hand with two fields stored in each record and three whose values stand in
// the header itself. The reader must present them as one row of five slots, the regular fields
// first.
TEST_F(LogFileReaders, StatisticsFieldsOfTheHeader)
{
    ASNNodePtr root = asn1CreateNode(HEADER_TAG);
    ASNNodePtr regular = asn1CreateNode(FIELDS_TAG);
    ASNNodePtr stats = asn1CreateNode(STAT_FIELDS_TAG);
    // Makes one field node. A null value means the data comes from the records; otherwise the
    // value node becomes part of the header.
    auto field = [](int code, const char *name, int type, ASNNodePtr value) {
        ASNNodePtr f = asn1CreateNode(FIELD_TAG);
        asn1AttachToNode(asn1CreateNodeByte(CODE_TAG, static_cast<uint8_t>(code)), f);
        asn1AttachToNode(asn1CreateNodeString(NAME_TAG, name), f);
        asn1AttachToNode(asn1CreateNodeByte(TYPE_TAG, static_cast<uint8_t>(type)), f);
        if (value != nullptr)
            asn1AttachToNode(value, f);
        return f;
    };
    asn1AttachToNode(field(7, "DATE", 0x43, nullptr), regular);
    asn1AttachToNode(field(1, "URI", 0x16, nullptr), regular);
    asn1AttachToNode(field(90, "Count", 0x03, asn1CreateNodeInt(INTVALUE_TAG, 42)), stats);
    // Needs more than 32 bits, so a value cut to an int would read back as 0.
    asn1AttachToNode(field(91, "Bytes", 0x04, asn1CreateNodeLongLong(LNGVALUE_TAG, 1LL << 40)), stats);
    asn1AttachToNode(field(92, "Host", 0x16, asn1CreateNodeString(STRVALUE_TAG, "h1")), stats);
    asn1AttachToNode(regular, root);
    asn1AttachToNode(stats, root);
    std::string log = name(2);
    {
        FILE *f = fopen(log.c_str(), "w");
        fwrite("\1\0\0\0", 1, 4, f);
        // The tree is written through the descriptor, past the buffer of f. Without the flush the
        // four leading bytes would still be in that buffer and land after the tree when f is
        // closed.
        fflush(f);
        ASSERT_EQ(asn1SaveData(root, fileno(f)), 0);
        fclose(f);
    }
    asn1NodeFree(root);
    // At this point the file holds the header alone, so its size is the offset of the first record
    // and goes into the index below.
    off_t begin = filesize(log.c_str());
    // The record carries a time and a url, nothing for the statistics fields. 00 f1 53 65 is the
    // time with the low byte first, 1700000000, which is kT.
    qxtest::write_file(log, qxtest::read_file(log) + unhex("00 f1 53 65 78 00"));
    qxtest::write_file(qxtest::companion(log, NDXFILE_EXT), qxtest::le32(static_cast<uint32_t>(begin)));
    Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
    ASSERT_NE(reader.r, nullptr);
    EXPECT_EQ(reader.r->methods->GetFieldsNumber(reader.r), 5);
    ASSERT_EQ(reader.r->methods->GetFirstRec(reader.r, reader.rec), 0);
    EXPECT_EQ(reader.time(), kT);
    EXPECT_EQ(reader.text(FIELD_URI), "x");
    // Slots 0 and 1 are the date and the url; the statistics fields follow in header order from
    // slot 2. Each data pointer leads to a value of the native type, hence the different casts.
    EXPECT_EQ(*static_cast<const int *>(reader.rec[2].data), 42);
    EXPECT_EQ(*static_cast<const long long *>(reader.rec[3].data), 1LL << 40);
    EXPECT_STREQ(static_cast<const char *>(reader.rec[4].data), "h1");
    EXPECT_STREQ(reader.r->methods->GetFieldsNames(reader.r)[3], "Bytes");
}

TEST_F(LogFileReaders, AddressesReadBack)
{
    struct Case {
        int row;
        const char *ip_type;
        const char *client;
        int family;
        // Compared only for AF_INET; the IPv6 cases leave it 0 and compare all 16 address bytes
        // instead.
        uint32_t v4;
    };
    const Case cases[] = {
        {0, "ip_type 1", "10.1.2.3", AF_INET, 0x0a010203u}, {1, "ip_type 1", "10.1.2.3", AF_INET, 0x0a010203u},
        {2, "ip_type 1", "10.1.2.3", AF_INET, 0x0a010203u}, {2, "ip_type 2", "10.1.2.3", AF_INET, 0x0a010203u},
        {2, "ip_type 3", "10.1.2.3", AF_INET, 0x0a010203u}, {2, "ip_type 2", "2001:db8::1", AF_INET6, 0},
        {2, "ip_type 3", "2001:db8::1", AF_INET6, 0},       {1, "ip_type 1", "2001:db8::1", AF_INET6, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + c.ip_type + " " + c.client);
        std::string log = name(c.row);
        qx_ipaddr expected;
        qxnet_aton(c.client, &expected);
        {
            // The inner block ends the life of the writer before a reader opens the same log.
            FormatFile f(c.row, log, {c.ip_type});
            Entry e;
            qxtest::make_entry_e(e);
            // The family in the entry comes from parsing the client text, so the same code covers
            // both kinds of address.
            e->ip = expected;
            ASSERT_GT(f.process(e.e), 0);
        }
        Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
        ASSERT_NE(reader.r, nullptr);
        ASSERT_EQ(reader.r->methods->GetFirstRec(reader.r, reader.rec), 0);
        const qx_ipaddr *ip = reader.address(FIELD_IP);
        ASSERT_NE(ip, nullptr);
        EXPECT_EQ(ip->family, c.family);
        if (c.family == AF_INET)
            EXPECT_EQ(ip->addr.ip, c.v4);
        else
            EXPECT_EQ(memcmp(ip->addr.ip6, expected.addr.ip6, 16), 0);
        const qx_ipaddr *dst = reader.address(FIELD_DST_IP);
        // Not every layout has a destination field, so a null here is accepted. Where the field
        // exists, the destination this test leaves alone comes back as 255.255.255.255.
        if (dst != nullptr) {
            EXPECT_EQ(dst->family, AF_INET);
            EXPECT_EQ(dst->addr.ip, 0xFFFFFFFFu);
        }
    }
}

TEST_F(LogFileReaders, BoundsFromTheTimeBoundsFile)
{
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        std::string log = write(row, {kT + 1, kT + 2, kT + 3});
        std::string rep = qxtest::companion(log, REPFILE_EXT);
        // Three four-byte values: start time, end time and the size of the log they were taken
        // from. The replacements below rely on these positions, 0 for the start and 8 for the
        // size.
        ASSERT_EQ(qxtest::read_file(rep).size(), 12u);
        // A current ".rep" is used without the index.
        qxtest::write_file(rep, qxtest::read_file(rep).replace(0, 4, unhex("00 00 00 60")));
        std::string ndx = qxtest::companion(log, NDXFILE_EXT);
        std::string saved = qxtest::read_file(ndx);
        // Without the index the bounds cannot be worked out from the records, which shuts out a
        // recomputed answer.
        unlink(ndx.c_str());
        {
            Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
            TimeBounds *b = reader.r->methods->GetTimeBounds(reader.r);
            EXPECT_EQ(b->start, 0x60000000);
            EXPECT_EQ(b->end, kT + 3);
        }
        // A stale one is recomputed from the records and written again.
        qxtest::write_file(ndx, saved);
        // A recorded size of 1 no longer matches the log. The planted start time is still in
        // place, so getting kT + 1 below means the records were really read.
        qxtest::write_file(rep, qxtest::read_file(rep).replace(8, 4, unhex("01 00 00 00")));
        {
            Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
            TimeBounds *b = reader.r->methods->GetTimeBounds(reader.r);
            EXPECT_EQ(b->start, kT + 1);
            EXPECT_EQ(b->end, kT + 3);
        }
        time_t dates[2];
        off_t size = 0;
        // Reads the companion directly: the correct start time shows that the new bounds were
        // saved and not just returned.
        EXPECT_EQ(GetDatesFromREPFile(log.c_str(), dates, &size), 0);
        EXPECT_EQ(dates[0], kT + 1);
    }
}

TEST_F(LogFileReaders, RecordSizeLimit)
{
    // A fixed-binary record of 1,343,489 bytes ends reading; one of 600,000 bytes is read whole.
    for (size_t url_length : {static_cast<size_t>(INPUT_RECORD_MAXSIZE) + 1 - 14, static_cast<size_t>(600000)}) {
        SCOPED_TRACE(url_length);
        std::string log = name(0);
        // Sixteen bytes go before the url and one zero after it, so the record is 17 bytes longer
        // than the url: 600,017 for a url of 600,000.
        std::string record = unhex("00 f1 53 65 03 02 01 0a 75 00 67 00 ff 35 00 01") + std::string(url_length, 'u') +
                             std::string(1, '\0');
        // Two copies back to back put the second record at record.size(), which is also the second
        // index entry and the offset checked at the end.
        qxtest::write_file(log, record + record);
        qxtest::write_file(qxtest::companion(log, NDXFILE_EXT), qxtest::le32(0) + qxtest::le32(record.size()));
        Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
        ASSERT_NE(reader.r, nullptr);
        int rc = reader.r->methods->GetFirstRec(reader.r, reader.rec);
        // A record over the limit ends the reading with -1 at the first call, so there is nothing
        // further to check for it.
        if (record.size() > static_cast<size_t>(INPUT_RECORD_MAXSIZE)) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(reader.text(FIELD_URI).size(), url_length);
        ASSERT_EQ(reader.r->methods->GetNextRec(reader.r, reader.rec), 0);
        EXPECT_EQ(reader.text(FIELD_URI).size(), url_length);
        EXPECT_EQ(reader.r->methods->RecordOffset(reader.r), static_cast<off_t>(record.size()));
    }
    // A 600,000-byte url written by each format reads back whole.
    for (int row : {0, 1, 2}) {
        std::string url(600000, 'v');
        std::string log = write(row, {kT, kT + 1}, {"ip_type 3"}, url);
        Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
        ASSERT_NE(reader.r, nullptr);
        ASSERT_EQ(reader.r->methods->GetFirstRec(reader.r, reader.rec), 0) << row;
        EXPECT_EQ(reader.text(FIELD_URI), url);
        // The second record is found only if the first was consumed to its exact end; its time,
        // one second later, shows that it is not the first one read again.
        ASSERT_EQ(reader.r->methods->GetNextRec(reader.r, reader.rec), 0) << row;
        EXPECT_EQ(reader.time(), kT + 1);
    }
}

}  // namespace

namespace {

// The readers' view of a file in the form of tests/fixtures/reqlog_dump.py.
std::string reader_dump(const std::string &log)
{
    // Gives one line per record, the offset followed by type=value pairs, then a line for the time
    // bounds if that file exists. The text must match the output of the script character for
    // character, so a change to either side needs the same change in the other.
    Reader reader(LogFileTest(log.c_str(), 0, nullptr, nullptr));
    if (reader.r == nullptr)
        return "<no reader>";
    const LogFileReaderMethods *m = reader.r->methods;
    std::string out;
    int fields = m->GetFieldsNumber(reader.r);
    auto hex_of = [](const unsigned char *p, size_t n) {
        std::string text;
        char two[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(two, sizeof two, "%02x", p[i]);
            text += two;
        }
        return text;
    };
    // Stops at the first result other than 0, so a read error looks like the end of the log. It
    // still shows in the tests, as a dump with too few lines.
    for (int rc = m->GetFirstRec(reader.r, reader.rec); rc == 0; rc = m->GetNextRec(reader.r, reader.rec)) {
        out += std::to_string(m->RecordOffset(reader.r));
        for (int i = 0; i < fields; i++) {
            const Record &slot = reader.rec[i];
            std::string value;
            // The date goes through RecordTime and not through the slot data, so the output has
            // seconds whichever format the log is in.
            if (slot.type == FIELD_DATE) {
                value = std::to_string(m->RecordTime(reader.r, reader.rec));
            } else if (slot.datatype == (PTYPE_IP | STORT_IPADDR)) {
                const qx_ipaddr *ip = static_cast<const qx_ipaddr *>(slot.data);
                if (ip->family == AF_INET) {
                    // Takes the address apart from the highest byte down: 0x0a010203 becomes
                    // 4:10.1.2.3.
                    uint32_t v = ip->addr.ip;
                    value = "4:" + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                            std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
                } else {
                    value = "6:" + hex_of(ip->addr.ip6, 16);
                }
            } else if (StorageType(slot.datatype) == STORT_STR) {
                const char *text = static_cast<const char *>(slot.data);
                // Written as hex so that spaces and line breaks inside a value cannot upset the
                // line layout: "a", a line break and "b" give 610a62.
                value = hex_of(reinterpret_cast<const unsigned char *>(text), strlen(text));
            } else {
                static const size_t widths[] = {1, 1, 2, 4, 8, 16};
                // The storage type serves as the index into widths, so the order of the table must
                // follow those constants. Types beyond STORT_INT128 are read as one byte.
                size_t width = StorageType(slot.datatype) <= STORT_INT128 ? widths[StorageType(slot.datatype)] : 1;
                // Starts at zero because the copy may fill as little as one byte. On a
                // little-endian machine the copied bytes are the low ones, so a two-byte 5 gives
                // 5. For 16-byte values only the first 8 are taken.
                unsigned long long number = 0;
                memcpy(&number, slot.data, width > 8 ? 8 : width);
                value = std::to_string(number);
            }
            out += " " + std::to_string(slot.type) + "=" + value;
        }
        out += "\n";
    }
    time_t dates[2];
    off_t size = 0;
    // The existence check comes first, so a log without this companion simply has no such line.
    if (qxtest::file_exists(qxtest::companion(log, REPFILE_EXT)) && GetDatesFromREPFile(log.c_str(), dates, &size) == 0)
        out += "rep " + std::to_string(dates[0]) + " " + std::to_string(dates[1]) + " " + std::to_string(size) + "\n";
    return out;
}

// Runs the script through the shell, which splits args into words, and returns what it prints. On
// failure a marker is put in front, so the text cannot equal a good dump while the script's output
// still appears in the test message.
std::string script(const std::string &args)
{
    std::string command = std::string(QX_PYTHON3) + " " + QX_SOURCE_DIR + "/tests/fixtures/reqlog_dump.py " + args;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "<no script>";
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    // Waits for the script to finish; its exit status is known only from here on.
    int status = pclose(pipe);
    return status == 0 ? out : "<script failed>\n" + out;
}

// Compares two separate decoders, in both directions: logs from the writers here, then logs from
// the script. An error shared by the writer and reader of this library would pass the other tests
// but not this one.
TEST_F(LogFileReaders, AgreeWithTheIndependentDecoder)
{
    struct Row {
        const char *client;  // none: no family
        const char *user;
        const char *url;
        const char *agent;
        const char *dst;
    };
    // The values are picked for their edges: missing strings beside a real "-", control bytes, a
    // line break inside a value, IPv6 on either side, and an entry with no client address.
    const Row rows[] = {
        {"10.1.2.3", "u", "x", "agent", nullptr},
        {"2001:db8::1", nullptr, "http://a/b?c=%41", nullptr, "192.0.2.9"},
        {nullptr, "user\x01", "y\x7fz", "a\nb", "2001:db8::2"},
        {"255.255.255.254", "-", "-", "\x1f", nullptr},
    };
    struct Format {
        int row;
        const char *config;
    };
    const Format formats[] = {{0, "ip_type 1"},
                              {1, "logger_fields url ip user group denied cats dst agent"},
                              {2, "ip_type 1"},
                              {2, "ip_type 2"},
                              {2, "ip_type 3"}};
    for (const Format &format : formats) {
        SCOPED_TRACE(std::string("written here: ") + format.config);
        std::string log = name(format.row);
        {
            std::vector<std::string> config = {format.config};
            // The extended format already uses its first setting for ip_type, so the field list is
            // added as a second one.
            if (format.row == 2)
                config.push_back("logger_fields url ip user group denied cats dst agent");
            FormatFile f(format.row, log, config);
            time_t t = kT;
            for (const Row &row : rows) {
                Entry e;
                qxtest::make_entry_e(e, ++t);
                // Clears the address set by make_entry_e, so a row without a client really has
                // family 0 and not the default address.
                memset(&e->ip, 0, sizeof e->ip);
                if (row.client != nullptr)
                    qxnet_aton(row.client, &e->ip);
                if (row.dst != nullptr)
                    qxnet_aton(row.dst, &e->dstip);
                Entry::set(&e->user, row.user);
                Entry::set(&e->url, row.url);
                Entry::set(&e->user_agent, row.agent);
                ASSERT_GT(f.process(e.e), 0);
            }
        }
        std::string expected = script("dump " + log);
        // Four records and the line for the time bounds. The count matters because two empty dumps
        // would also be equal.
        EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5);
        EXPECT_EQ(reader_dump(log), expected);
    }
    struct Kind {
        const char *kind;
        const char *prefix;
    };
    for (const Kind &k : {Kind{"bin", REQFILEUTILS_BINARY_PREFIX}, Kind{"text", REQFILEUTILS_TEXT_PREFIX},
                          Kind{"ext1", REQFILEUTILS_BINARY_EXT_PREFIX}, Kind{"ext2", REQFILEUTILS_BINARY_EXT_PREFIX},
                          Kind{"ext3", REQFILEUTILS_BINARY_EXT_PREFIX}, Kind{"oldtext", REQFILEUTILS_TEXT_PREFIX},
                          Kind{"oldbin", "qxlogger_requests"}}) {
        SCOPED_TRACE(std::string("written by the script: ") + k.kind);
        std::string log = dir.file(std::string(k.prefix) + "py_" + k.kind + ".log");
        // A successful write prints nothing; a failure returns the marker text, which stops the
        // test before the log is read.
        ASSERT_EQ(script(std::string("write ") + k.kind + " " + log), "");
        std::string expected = script("dump " + log);
        EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 4);
        EXPECT_EQ(reader_dump(log), expected);
    }
}

}  // namespace
