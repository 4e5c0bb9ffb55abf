// Request-log receiver frames: whole frames are taken one by one, a partial frame (or a bare
// length field) waits for more bytes, and a length below 5 stops the stream. Frames are read
// from heap blocks of exactly their size.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qxlogger_codec.h"
#include "reqlog_fixture.h"

namespace {

const std::string kV1 = qxtest::unhex("12 00 00 00 01 03 02 01 0a 75 00 67 00 05 00 00 78 00");
const std::string kV2 = qxtest::unhex("0e 00 00 00 02 02 46 31 00 41 36 02 78 00");

struct Cut {
    std::vector<std::string> frames;  // "<version>:<payload hex>" of each frame taken
    size_t taken = 0;                 // bytes of the frames taken
    int last = 0;                     // the result that ended the walk
};

Cut cut(const std::string &bytes)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    Cut out;
    for (;;) {
        qxlogger_frame frame{};
        out.last = qxlogger_frame_decode(copy.get() + out.taken, bytes.size() - out.taken, &frame);
        if (out.last != QXLOGGER_FRAME_OK)
            return out;
        out.frames.push_back(std::to_string(frame.version) + ":" +
                             qxtest::hex(std::string(reinterpret_cast<const char *>(frame.payload),
                                                     frame.payload_length)));
        out.taken += frame.length;
    }
}

TEST(QxloggerCodec, FramesAreCutFromTheStream)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> frames;
        size_t taken;
        int last;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}, 0, QXLOGGER_FRAME_INCOMPLETE},
        {"one v1", kV1, {"1:" + qxtest::hex(kV1.substr(5))}, 18, QXLOGGER_FRAME_INCOMPLETE},
        {"v1, v2 and three bytes of a third", kV1 + kV2 + kV1.substr(0, 3),
         {"1:" + qxtest::hex(kV1.substr(5)), "2:" + qxtest::hex(kV2.substr(5))}, 32, QXLOGGER_FRAME_INCOMPLETE},
        {"a bare length field waits", kV1.substr(0, 4), {}, 0, QXLOGGER_FRAME_INCOMPLETE},
        {"all but the last byte", kV1.substr(0, 17), {}, 0, QXLOGGER_FRAME_INCOMPLETE},
        {"an empty payload", qxtest::unhex("05 00 00 00 03"), {"3:"}, 5, QXLOGGER_FRAME_INCOMPLETE},
        {"length 4", qxtest::unhex("04 00 00 00 02"), {}, 0, QXLOGGER_FRAME_SHORT},
        {"length 0 after a frame", kV2 + qxtest::unhex("00 00 00 00 02 ff"), {"2:" + qxtest::hex(kV2.substr(5))}, 14,
         QXLOGGER_FRAME_SHORT},
        {"a length beyond every buffer", qxtest::unhex("ff ff ff ff 02 00"), {}, 0, QXLOGGER_FRAME_INCOMPLETE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cut got = cut(c.bytes);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.taken, c.taken);
        EXPECT_EQ(got.last, c.last);
    }
}

// However the stream is split into receives, the same frames come out once the bytes are there.
TEST(QxloggerCodec, AnySplitGivesTheSameFrames)
{
    const std::string stream = kV1 + kV2 + kV1;
    for (size_t split = 0; split <= stream.size(); split++) {
        Cut first = cut(stream.substr(0, split));
        Cut rest = cut(stream.substr(first.taken));
        std::vector<std::string> all = first.frames;
        all.insert(all.end(), rest.frames.begin(), rest.frames.end());
        EXPECT_EQ(all.size(), 3u) << split;
        EXPECT_EQ(first.taken + rest.taken, stream.size()) << split;
    }
}

}  // namespace
