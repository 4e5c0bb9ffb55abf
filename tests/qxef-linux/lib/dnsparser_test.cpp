// DNS messages as report text, on exact-size buffers so that a read past the message shows under
// the address sanitizer.
#include "dnsparser.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the low 16 bits of v, high byte first, as DNS messages store their numbers: 300 becomes
// 1, 44.
void push16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// Writes each label as a length byte and its characters, then a closing zero byte: {"a", "b"}
// gives 1 'a' 1 'b' 0. An empty list gives just the zero, which the "empty first label" case uses.
void push_name(Bytes &b, const std::vector<std::string> &labels)
{
    for (const std::string &label : labels) {
        b.push_back(static_cast<unsigned char>(label.size()));
        b.insert(b.end(), label.begin(), label.end());
    }
    b.push_back(0);
}

// The header takes 12 bytes, so the question name starts at offset 12, which the pointers in these
// tests rely on. The flags mark a response in every message, so a query differs here only by its
// answer count of 0.
Bytes header(unsigned questions, unsigned answers)
{
    Bytes b = {0x12, 0x34, 0x81, 0x80};
    push16(b, questions);
    push16(b, answers);
    push16(b, 0);
    push16(b, 0);
    return b;
}

// The answers argument sets only the count in the header. The caller appends the records itself,
// or leaves them out to build a broken message.
Bytes query(const std::vector<std::string> &labels, unsigned type, unsigned answers = 0)
{
    Bytes b = header(1, answers);
    push_name(b, labels);
    push16(b, type);
    push16(b, 1);
    return b;
}

// An answer whose owner is a pointer to the question name.
void push_answer(Bytes &b, unsigned type, uint32_t ttl, const Bytes &data)
{
    // The top two bits of 0xc0 mark a compression pointer, and 12 is the offset of the question
    // name.
    b.insert(b.end(), {0xc0, 12});
    push16(b, type);
    push16(b, 1);
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<unsigned char>(ttl >> shift));
    push16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}

const Bytes kV4 = {192, 0, 2, 1};
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Returns the result of dnsparse and sets text only on 0, so a refused message leaves the caller's
// string as it was. The buffer starts full of 'Z', so the end of the string has to come from
// dnsparse.
int parse(const Bytes &b, int istcp, std::string *text, size_t room = 512)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size() + 1]);
    memcpy(exact.get(), b.data(), b.size());
    std::vector<char> parsed(room, 'Z');
    const int result = dnsparse(exact.get(), b.size(), istcp, parsed.data(), room);
    if (result == 0)
        *text = parsed.data();
    return result;
}

// The length is passed separately from the bytes so that a test can write a prefix that does not
// match the message.
Bytes with_tcp_prefix(const Bytes &b, size_t length)
{
    Bytes t;
    push16(t, static_cast<unsigned>(length));
    t.insert(t.end(), b.begin(), b.end());
    return t;
}

TEST(DnsParse, QueriesAndAnswersAsText)
{
    // The count of 3 includes the CNAME, although only the two address records appear in the text.
    Bytes response = query({"a", "example", "com"}, 1, 3);
    push_answer(response, 5, 100, {1, 'c', 0});  // a CNAME is passed over
    push_answer(response, 1, 300, kV4);
    push_answer(response, 28, 60, kV6);
    Bytes written_out = query({"a", "example", "com"}, 1, 1);
    push_name(written_out, {"a", "example", "com"});  // owner in labels, no pointer
    // After the owner name come type 1, class 1, a ttl of 7, the data length 4 and the address
    // 10.0.0.1.
    written_out.insert(written_out.end(), {0, 1, 0, 1, 0, 0, 0, 7, 0, 4, 10, 0, 0, 1});
    const Bytes plain = query({"example", "com"}, 1);
    struct Case {
        const char *what;
        Bytes message;
        int istcp;
        const char *text;
    } cases[] = {
        {"response", response, 0, "a.example.com/?a=192.0.2.1:300&a=[2001:db8:0:0:0:0:0:1]:60"},
        {"owner written out", written_out, 0, "a.example.com/?a=10.0.0.1:7"},
        {"query", plain, 0, "example.com/"},
        {"query type AAAA", query({"example", "com"}, 28), 0, "example.com/"},
        {"over TCP", with_tcp_prefix(plain, plain.size()), 1, "example.com/"},
    };
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(parse(c.message, c.istcp, &text), 0) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST(DnsParse, UnusableMessagesAreRefused)
{
    const Bytes plain = query({"example", "com"}, 1);
    Bytes two_questions = plain;
    // Bytes 4 and 5 hold the question count, high byte first, so this makes it 2 while only one
    // question follows.
    two_questions[5] = 2;
    Bytes wide_a = query({"a", "example", "com"}, 1, 1);
    push_answer(wide_a, 1, 300, kV6);
    // The second label is a pointer forward, or to itself.
    Bytes forward = header(1, 0);
    forward.insert(forward.end(), {1, 'a', 0xc0, 20, 0, 0, 1, 0, 1, 1, 'b', 0});
    Bytes itself = header(1, 0);
    // The pointer stands at offset 14, after the header and the two bytes of the first label, and
    // names 14, so following it would never end.
    itself.insert(itself.end(), {1, 'a', 0xc0, 14, 0, 1, 0, 1});
    // A pointer to a label of 64 bytes.
    Bytes pointing = header(1, 0);
    pointing.push_back(63);
    pointing.resize(pointing.size() + 63, 'x');
    pointing.insert(pointing.end(), {0xc0, 12, 0, 0, 1, 0, 1});
    // The first label grows from 63 to 64 bytes: its length byte is changed here and one more 'x'
    // goes in behind it. 63 is the longest label DNS allows.
    pointing[12] = 64;
    pointing.insert(pointing.begin() + 13, 'x');
    // An answer whose data runs past the message.
    Bytes long_data = query({"a", "b"}, 1, 1);
    push_answer(long_data, 1, 1, kV4);
    // The record still announces 4 bytes of data, but only 3 are left.
    long_data.resize(long_data.size() - 1);
    // An answer count with no answer behind.
    Bytes missing = query({"a", "b"}, 1, 1);
    struct Case {
        const char *what;
        Bytes message;
        int istcp;
    } cases[] = {
        {"MX query", query({"example", "com"}, 15), 0},
        {"two questions", two_questions, 0},
        {"A of data length 16", wide_a, 0},
        {"pointer forward", forward, 0},
        {"pointer to itself", itself, 0},
        {"pointed-to label of 64 bytes", pointing, 0},
        {"TCP length prefix wrong", with_tcp_prefix(plain, plain.size() + 1), 1},
        {"TCP without prefix", Bytes{0}, 1},
        {"header only", header(1, 0), 0},
        {"answer data past the end", long_data, 0},
        {"answer missing", missing, 0},
        {"empty first label", query({}, 1), 0},
    };
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(parse(c.message, c.istcp, &text), -1) << c.what;
    }
    std::string text;
    // "example.com/" has 12 characters and needs 13 bytes with its NUL, so 12 must fail and 13
    // must work.
    EXPECT_EQ(parse(plain, 0, &text, 12), -1) << "name beyond parsed_len";
    EXPECT_EQ(parse(plain, 0, &text, 13), 0);
    EXPECT_EQ(text, "example.com/");
}

TEST(DnsParse, AnswerTextNeedsItsRoom)
{
    Bytes response = query({"a", "b"}, 28, 1);
    push_answer(response, 28, 60, kV6);
    std::string text;
    // The finished text is only 32 characters long, yet 50 bytes are refused: the room asked for
    // an answer is more than this address fills.
    EXPECT_EQ(parse(response, 0, &text, 4 + 1 + 45), -1);
    ASSERT_EQ(parse(response, 0, &text, 64), 0);
    EXPECT_EQ(text, "a.b/?a=[2001:db8:0:0:0:0:0:1]:60");
}

}  // namespace
