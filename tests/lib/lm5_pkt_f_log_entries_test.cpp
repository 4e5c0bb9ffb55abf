// Log-entries packets: serializing whole entries into caller buffers with resume and undo,
// progress reports, encoder failure, and the bounded reader of stored records.
#include "lm5_pkt_f_log_entries.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger_protocol.h"
#include "qxtest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every field left out but status and URL.
const int STATUS_AND_URL = 0x1FFF9F;
// The first four bytes are the record's length, low byte first, and it counts them too: 14 for
// this whole record. The sizes in the tests below follow from it, such as 28 for two records and
// 42 for three.
const Bytes GOLDEN_X = {0x0E, 0x00, 0x00, 0x00, 0x02, 0x02, 0x46, 0x31, 0x00, 0x41, 0x36, 0x02, 0x78, 0x00};

// A chain of entries the test owns (packets borrow it).
struct Entries {
    // Owns the entries and frees them one by one, so a packet built over them must keep
    // free_entries at 0 or they would be freed twice. Declare it before its Packet, which is then
    // destroyed first and never holds freed entries.
    std::vector<logger_entry *> list;
    explicit Entries(int count, const char *url = "x")
    {
        for (int i = 0; i < count; i++) {
            logger_entry *e = logger_logger_entry_new();
            e->url = strdup(url);
            push(e);
        }
    }
    // Takes ownership of e and links it behind the current last entry, so the next pointers follow
    // the order of the list.
    void push(logger_entry *e)
    {
        if (!list.empty())
            list.back()->next = e;
        list.push_back(e);
    }
    ~Entries()
    {
        for (logger_entry *e : list)
            logger_logger_entry_free(e);
    }
    // Null for Entries(0), which matches what a packet with a count of 0 takes.
    logger_entry *head() { return list.empty() ? nullptr : list.front(); }
    logger_entry *at(size_t i) { return list[i]; }
};

// Owns one packet in either of two states: built over a borrowed chain, or zeroed by the default
// constructor so that deserialize() can fill it.
struct Packet {
    lm5_packet_type packet{};
    Packet(logger_entry *head, size_t count, int free_entries = 0)
    {
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries(&packet, head, count, free_entries));
    }
    Packet() = default;
    ~Packet()
    {
        // A packet that was never filled, or whose deserialize failed, has null data and is not
        // passed to the free function.
        if (packet.data != nullptr)
            lm5_packet_free(&packet);
    }
    qxd_lm5_pkt_f_log_entries_priv_type *priv()
    {
        return static_cast<qxd_lm5_pkt_f_log_entries_priv_type *>(packet.data);
    }
    // Serializes into a buffer of exactly room bytes and replaces *out with what was written. The
    // result is the packet's own: 0 when no entry is left, -1 when the buffer filled up first, -2
    // when an entry could not be encoded.
    int serialize(size_t room, Bytes *out, int ignore = STATUS_AND_URL)
    {
        qxd_lm5_serializer_config config{ignore, 1};
        // One byte more than the packet is told about. It must still hold 0x55 afterwards, which
        // shows a write of even one byte past room.
        std::vector<char> buffer(room + 1, '\x55');
        // Starts above most rooms used here, so a call that leaves the count unset fails the check
        // against room.
        size_t written = 12345;
        int rc = lm5_packet_serialize(&config, &packet, buffer.data(), room, &written);
        EXPECT_LE(written, room);
        EXPECT_EQ('\x55', buffer[room]) << "wrote past the buffer";
        out->assign(buffer.begin(), buffer.begin() + static_cast<long>(written));
        return rc;
    }
    // Returns the first pending entry and the number still pending. The count starts at 99, so an
    // empty packet has to store its 0 explicitly.
    std::pair<logger_entry *, size_t> extract()
    {
        logger_entry *entries = nullptr;
        size_t count = 99;
        EXPECT_EQ(0, qxd_lm5_pkt_f_log_entries_extract(&packet, &entries, &count));
        return {entries, count};
    }
};

Bytes repeat(const Bytes &record, int times)
{
    Bytes out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST(Lm5PktLogEntries, SerializesWholeEntriesIntoOneBuffer)
{
    Entries e(3);
    Packet p(e.head(), 3);
    Bytes out;
    EXPECT_EQ(0, p.serialize(64, &out));
    EXPECT_EQ(repeat(GOLDEN_X, 3), out);
    // Three records of 14 bytes fit into the 64 offered. The reported size is 0 even now, so it
    // cannot be used as the count of bytes written.
    EXPECT_EQ(42, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(0, lm5_packet_getsize(&p.packet));
}

TEST(Lm5PktLogEntries, FullBufferResumesAndResetUndoes)
{
    Entries e(3);
    Packet p(e.head(), 3);
    Bytes out;
    // 28 bytes hold exactly two records, so the third stays pending. Here -1 means "call again
    // with more room", not a failure, and the two written records are valid output.
    EXPECT_EQ(-1, p.serialize(28, &out));
    EXPECT_EQ(repeat(GOLDEN_X, 2), out);
    EXPECT_EQ(28, lm5_packet_get_bytes_serialized(&p.packet));
    // The second call goes on at the third entry and writes 14 bytes, while the running total
    // rises from 28 to 42.
    EXPECT_EQ(0, p.serialize(28, &out));
    EXPECT_EQ(GOLDEN_X, out);
    EXPECT_EQ(42, lm5_packet_get_bytes_serialized(&p.packet));

    // Undo of the last call: the third entry is pending again.
    lm5_packet_reset(&p.packet, 0);
    EXPECT_EQ(28, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(e.at(2), p.extract().first);
    EXPECT_EQ(1u, p.extract().second);
    // With 1 as the second argument the reset goes back to the very start, however many calls were
    // made, and not just one step.
    lm5_packet_reset(&p.packet, 1);
    EXPECT_EQ(0, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(std::make_pair(e.head(), size_t{3}), p.extract());

    // Not even one entry fits: nothing written, the next call starts at entry 1.
    EXPECT_EQ(-1, p.serialize(13, &out));
    // 13 is one byte short of a record. A record is never split, so the output stays empty instead
    // of holding a partial one.
    EXPECT_TRUE(out.empty());
    // The resume point is set to the first entry although no bytes were counted, so the position
    // and the byte total have to be read separately.
    EXPECT_EQ(e.at(0), p.priv()->resume_point);
    EXPECT_EQ(0, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(0, p.serialize(64, &out));
    EXPECT_EQ(repeat(GOLDEN_X, 3), out);

    // Fully written: nothing more.
    EXPECT_EQ(0, p.serialize(64, &out));
    EXPECT_TRUE(out.empty());
    // Two undos in a row leave the packet fresh.
    lm5_packet_reset(&p.packet, 0);
    lm5_packet_reset(&p.packet, 0);
    // The first undo takes back the empty call and returns to 42 bytes. The second has no earlier
    // step to return to and therefore goes to 0.
    EXPECT_EQ(0, lm5_packet_get_bytes_serialized(&p.packet));
}

TEST(Lm5PktLogEntries, EmptyPacketsAndProgressReports)
{
    Packet empty(nullptr, 0);
    EXPECT_EQ(std::make_pair(static_cast<logger_entry *>(nullptr), size_t{0}), empty.extract());
    Bytes out;
    // Having nothing to write counts as finished, so the result is 0 and not -1.
    EXPECT_EQ(0, empty.serialize(64, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, lm5_packet_get_bytes_serialized(&empty.packet));

    Entries e(3);
    Packet p(e.head(), 3);
    // Entries without bytes leave a fresh packet fresh.
    qxd_lm5_pkt_f_log_entries_addprogress(&p.packet, 0, 0);
    EXPECT_EQ(std::make_pair(e.head(), size_t{3}), p.extract());
    // Progress can also be reported from outside the serializer: one entry of 14 bytes moves the
    // pending chain to the second entry and leaves two.
    qxd_lm5_pkt_f_log_entries_addprogress(&p.packet, 1, 14);
    EXPECT_EQ(std::make_pair(e.at(1), size_t{2}), p.extract());
    // Five entries are reported while two are left. The position stops at the end of the chain
    // with a count of 0 instead of wrapping below it, but the bytes are added as given: 14 + 28 =
    // 42.
    qxd_lm5_pkt_f_log_entries_addprogress(&p.packet, 5, 28);
    EXPECT_EQ(std::make_pair(static_cast<logger_entry *>(nullptr), size_t{0}), p.extract());
    EXPECT_EQ(42, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(0, p.serialize(64, &out));
    EXPECT_TRUE(out.empty());
    // An undo takes back the last step only (here the empty serializer call).
    lm5_packet_reset(&p.packet, 0);
    EXPECT_EQ(std::make_pair(static_cast<logger_entry *>(nullptr), size_t{0}), p.extract());
    qxd_lm5_pkt_f_log_entries_addprogress(&p.packet, 0, 0);
    lm5_packet_reset(&p.packet, 0);
    // The empty report made the current state the one to return to, so this undo stays at 42.
    // Without it, a second undo in a row would have gone back to 0.
    EXPECT_EQ(42, lm5_packet_get_bytes_serialized(&p.packet));
}

// Encoder with the signature of the packet's encode hook. It refuses an entry whose status is 7
// and passes the others to the real encoder, so a test picks the failing entry by its status.
int64_t fail_second_entry(unsigned char *buffer, size_t room, logger_entry *entry, int ignore, int unlimited)
{
    if (entry->status == 7)
        return -1;
    return logger_protocol_encode_v2_into(buffer, room, entry, ignore, unlimited);
}

TEST(Lm5PktLogEntries, EncoderFailureResetsTheProgress)
{
    Entries e(3);
    // The middle entry fails, so one record has already been encoded in the same call when the
    // error comes. That is what makes the reset of the progress visible.
    e.at(1)->status = 7;
    Packet p(e.head(), 3);
    Bytes out;
    // The hook is a global pointer shared by the packets. It is put back before the checks, so
    // later tests run with the real encoder.
    auto saved = qxd_lm5_pkt_f_log_entries_encode;
    qxd_lm5_pkt_f_log_entries_encode = fail_second_entry;
    qxtest::StderrCapture capture;
    int rc = p.serialize(64, &out);
    std::string log = capture.text();
    qxd_lm5_pkt_f_log_entries_encode = saved;
    EXPECT_EQ(-2, rc);
    EXPECT_NE(std::string::npos, log.find("qxd_lm5_pkt_f_log_entries_serialize: cant encode\n")) << log;
    // The 14 bytes of the first entry are not kept in the total. Together with the cleared resume
    // points this leaves the packet as if nothing had been serialized, with no earlier step to
    // undo.
    EXPECT_EQ(0, lm5_packet_get_bytes_serialized(&p.packet));
    EXPECT_EQ(nullptr, p.priv()->resume_point);
    EXPECT_EQ(nullptr, p.priv()->prev_resume_point);
    EXPECT_EQ(0u, p.priv()->prev_bytes_serialized);
}

// Takes 64 bits so that both negative lengths and lengths above 2^31 can be passed. The value is
// reduced modulo 2^32: -14 becomes F2 FF FF FF.
Bytes le32(int64_t value)
{
    uint32_t v = static_cast<uint32_t>(value);
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// Returns the number of bytes consumed, or a negative code. Messages on stderr are captured for
// the length of the call.
ssize_t deserialize(Packet &p, const Bytes &bytes)
{
    qxtest::StderrCapture capture;
    return qxd_lm5_pkt_f_log_entries_deserialize(&p.packet, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

TEST(Lm5PktLogEntries, DeserializeReadsAtMostAHundredEntries)
{
    Bytes stored = repeat(GOLDEN_X, 150);
    Packet first;
    // 150 records are 2100 bytes. The reader stops after 100 entries and returns 1400, which is
    // the offset where the caller goes on; the remaining 700 bytes give 50 more.
    ASSERT_EQ(1400, deserialize(first, stored));
    EXPECT_EQ(100u, first.extract().second);
    EXPECT_STREQ("x", first.extract().first->url);
    Packet second;
    ASSERT_EQ(700, deserialize(second, Bytes(stored.begin() + 1400, stored.end())));
    EXPECT_EQ(50u, second.extract().second);
    // Walks the links as well, because the count and the chain are separate results: the chain
    // must end in null after exactly the counted entries.
    size_t walked = 0;
    for (logger_entry *e = second.extract().first; e != nullptr; e = e->next)
        walked++;
    EXPECT_EQ(50u, walked);
    // What was read serializes back to the same bytes.
    Bytes out;
    EXPECT_EQ(0, second.serialize(1000, &out));
    EXPECT_EQ(repeat(GOLDEN_X, 50), out);
}

TEST(Lm5PktLogEntries, DeserializeDamagedInput)
{
    Bytes two = repeat(GOLDEN_X, 2);
    Bytes truncated = two;
    // Leaves 11 of the third record's 14 bytes, so its length reaches past the end of the input.
    truncated.insert(truncated.end(), GOLDEN_X.begin(), GOLDEN_X.end() - 3);
    Bytes bad_after = two;
    Bytes bad = GOLDEN_X;
    // Replaces the byte of a field tag. The length stays right, so the record is refused for its
    // contents alone.
    bad[6] = 0x5A;
    bad_after.insert(bad_after.end(), bad.begin(), bad.end());
    // Builds the golden record with another length in its first four bytes and leaves the rest
    // alone, so only the length can cause the result.
    auto with_length = [](int64_t length) {
        Bytes b = GOLDEN_X;
        Bytes l = le32(length);
        std::copy(l.begin(), l.end(), b.begin());
        return b;
    };
    struct Case {
        const char *name;
        Bytes input;
        ssize_t result;
        size_t entries;
    };
    // -2 means the input ends before the record does: 15 is claimed but 14 bytes are there. -1
    // means the record itself is bad. Lengths are judged as signed, so 2^32 - 1 counts as negative
    // and gives -1, while 2^31 - 1 is merely too long and gives -2. Damage behind good records is
    // no error: the result is the 28 bytes of the two good ones.
    const Case cases[] = {
        {"empty", {}, -2, 0},
        {"5 bytes", Bytes(GOLDEN_X.begin(), GOLDEN_X.begin() + 5), -2, 0},
        {"first length above the buffer", with_length(15), -2, 0},
        {"first length 2^31 - 1", with_length(0x7FFFFFFF), -2, 0},
        {"first length 4", with_length(4), -1, 0},
        {"first length 5", with_length(5), -1, 0},
        {"first length 0", with_length(0), -1, 0},
        {"negative first length", with_length(-14), -1, 0},
        {"first length 2^32 - 1", with_length(0xFFFFFFFF), -1, 0},
        {"unknown tag first", bad, -1, 0},
        {"two good then one truncated", truncated, 28, 2},
        {"two good then one malformed", bad_after, 28, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet p;
        EXPECT_EQ(c.result, deserialize(p, c.input));
        if (c.result > 0) {
            EXPECT_EQ(c.entries, p.extract().second);
        } else {
            // A failed read must leave no packet data behind, neither for the caller to use nor
            // for the destructor to free.
            EXPECT_EQ(nullptr, p.packet.data);
        }
    }
}

qx_ipaddr address(int family, const char *text)
{
    qx_ipaddr ip{};
    ip.family = static_cast<uint16_t>(family);
    // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6, so the target member has to match
    // the family.
    inet_pton(family, text, family == AF_INET ? static_cast<void *>(&ip.addr.ip) : static_cast<void *>(ip.addr.ip6));
    return ip;
}

// Null and empty texts are both written as "-", so they cannot be told apart after reading back.
void expect_text(const char *want, const char *got, const char *field)
{
    const char *expected = want == nullptr || want[0] == '\0' ? "-" : want;
    EXPECT_STREQ(expected, got) << field;
}

// Compares an entry with its read-back copy, allowing for what the record does not keep: time is
// compared in its low 32 bits, and absent texts and addresses come back in a fixed form.
void expect_same_entry(const logger_entry *want, const logger_entry *got)
{
    EXPECT_EQ(static_cast<uint32_t>(want->time), static_cast<uint32_t>(got->time));
    for (auto pair : {std::make_pair(&want->ip, &got->ip), std::make_pair(&want->peer_address, &got->peer_address),
                      std::make_pair(&want->dstip, &got->dstip)}) {
        // An address with no family set comes back as AF_INET6. Its bytes are compared only when
        // the original had a family, since otherwise there is nothing to compare with.
        int family = pair.first->family == AF_INET ? AF_INET : AF_INET6;
        EXPECT_EQ(family, pair.second->family);
        if (pair.first->family == AF_INET || pair.first->family == AF_INET6) {
            EXPECT_EQ(0, memcmp(&pair.first->addr, &pair.second->addr, family == AF_INET ? 4 : 16));
        }
    }
    struct Text {
        const char *name;
        const char *want;
        const char *got;
    };
    for (const Text &t : {Text{"user", want->user, got->user}, Text{"group", want->group, got->group},
                          Text{"catstr", want->catstr, got->catstr}, Text{"all_catstr", want->all_catstr, got->all_catstr},
                          Text{"url", want->url, got->url}, Text{"logger_identifier", want->logger_identifier, got->logger_identifier},
                          Text{"user_agent", want->user_agent, got->user_agent},
                          Text{"referrer", want->referrer, got->referrer}, Text{"policy", want->policy, got->policy},
                          Text{"tag", want->tag, got->tag}, Text{"data", want->data, got->data},
                          Text{"module", want->module, got->module}, Text{"workstation", want->workstation, got->workstation},
                          Text{"screenshot", want->screenshot, got->screenshot}})
        expect_text(t.want, t.got, t.name);
    EXPECT_EQ(want->status, got->status);
    EXPECT_EQ(want->http_method, got->http_method);
    EXPECT_EQ(want->type, got->type);
}

// Fills the addresses, numbers and text fields, with the same text in each text field. Every field
// gets a strdup copy of its own, because the entry's free function releases them separately. The
// caller owns the result.
logger_entry *full_entry(int family, const char *text)
{
    logger_entry *e = logger_logger_entry_new();
    const bool v4 = family == AF_INET;
    e->time = 1893456000;
    e->ip = address(family, v4 ? "10.1.2.3" : "2001:db8::1");
    e->peer_address = address(family, v4 ? "127.0.0.1" : "2001:db8::2");
    e->dstip = address(family, v4 ? "192.168.1.9" : "2001:db8::3");
    for (char **field : {&e->user, &e->group, &e->catstr, &e->all_catstr, &e->url, &e->logger_identifier,
                         &e->user_agent, &e->referrer, &e->policy, &e->tag, &e->data, &e->module, &e->workstation,
                         &e->screenshot})
        *field = strdup(text);
    e->status = 1;
    e->http_method = 3;
    e->type = 9;
    return e;
}

TEST(Lm5PktLogEntries, RoundTripOfEveryField)
{
    Entries e(0);
    e.push(full_entry(AF_INET, "5,17"));
    e.push(full_entry(AF_INET6, "a text"));
    e.push(full_entry(AF_INET, ""));
    logger_entry *sparse = logger_logger_entry_new();
    // The other texts stay null and the addresses keep no family, which exercises the "-" and
    // AF_INET6 cases of expect_same_entry.
    sparse->url = strdup("http://sparse.test/");
    e.push(sparse);
    Packet p(e.head(), e.list.size());
    Bytes out;
    // A mask of 0 leaves no field out, unlike the default of serialize().
    ASSERT_EQ(0, p.serialize(4096, &out, 0));
    Packet back;
    ASSERT_EQ(static_cast<ssize_t>(out.size()), deserialize(back, out));
    logger_entry *got = back.extract().first;
    EXPECT_EQ(e.list.size(), back.extract().second);
    for (logger_entry *want : e.list) {
        ASSERT_NE(nullptr, got);
        SCOPED_TRACE(want->url);
        expect_same_entry(want, got);
        got = got->next;
    }
    // The chain must end together with the expected list, or the reader has produced an extra
    // entry.
    EXPECT_EQ(nullptr, got);
}

TEST(Lm5PktLogEntries, ReadBackEntriesFreedWithTheirPacketLeaveNothingInTheNextOnes)
{
    // A packet read back hands its entry blocks on for reuse: the next packets, decoded into
    // those blocks, hold only what their own records say.
    Entries full(0);
    for (int i = 0; i < 50; i++)
        full.push(full_entry(i % 2 == 0 ? AF_INET : AF_INET6, "a longer text of the first records"));
    Packet first(full.head(), full.list.size());
    Bytes stored;
    ASSERT_EQ(0, first.serialize(65536, &stored, 0));
    Entries sparse(0);
    for (int i = 0; i < 50; i++) {
        logger_entry *e = logger_logger_entry_new();
        // A number in each URL makes a swapped or repeated entry show up in the comparison.
        e->url = strdup(("http://s.test/" + std::to_string(i)).c_str());
        sparse.push(e);
    }
    Packet second(sparse.head(), sparse.list.size());
    Bytes later;
    ASSERT_EQ(0, second.serialize(65536, &later, STATUS_AND_URL));
    // Repeated so that blocks used for sparse entries are filled with full ones again and then
    // reused once more.
    for (int round = 0; round < 3; round++) {
        {
            // The inner scope matters: this packet has to be destroyed before the next is decoded,
            // or its entry blocks would not be available for reuse.
            Packet back;
            ASSERT_EQ(static_cast<ssize_t>(stored.size()), deserialize(back, stored));
        }
        Packet back;
        ASSERT_EQ(static_cast<ssize_t>(later.size()), deserialize(back, later));
        logger_entry *got = back.extract().first;
        for (logger_entry *want : sparse.list) {
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(want->url, got->url);
            // Exactly the two fields present in the record are marked. A bit left from the full
            // entry that used the block before would show here.
            EXPECT_EQ(LOGGER_ENTRY_STATUS | LOGGER_ENTRY_URL, got->protected_fields);
            for (char *text : {got->user, got->group, got->catstr, got->user_agent, got->referrer, got->policy,
                               got->tag, got->logger_identifier})
                EXPECT_EQ(nullptr, text);
            // A field missing from the record stays unset: family 0 and null texts. This differs
            // from a field written without a value, which reads back as AF_INET6 or "-".
            EXPECT_EQ(0, got->ip.family);
            got = got->next;
        }
        EXPECT_EQ(nullptr, got);
    }
}

}  // namespace
