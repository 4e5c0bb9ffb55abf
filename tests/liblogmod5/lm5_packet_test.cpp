// Log graph packets: metadata ownership and the defaults of a type without operations.
#include "lm5_packet.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(Lm5Packet, MetadataKeepsOneTypePerNameAndOwnsItsTexts)
{
    lm5_packet_type packet;
    ASSERT_EQ(0, lm5_packet_init(&packet, nullptr, nullptr));
    EXPECT_EQ(0, lm5_packet_meta_set_longint(&packet, "n", 42));
    EXPECT_EQ(-1, lm5_packet_meta_set_str(&packet, "n", nullptr));
    int64_t value = 0;
    EXPECT_EQ(0, lm5_packet_meta_get_longint(&packet, "n", &value));
    EXPECT_EQ(42, value);
    EXPECT_EQ(nullptr, lm5_packet_meta_create(&packet, "n", LM5_PKT_META_CSTR));

    // The first owned text is released when replaced, the second with the packet (ASan).
    EXPECT_EQ(0, lm5_packet_meta_set_str(&packet, "s", strdup("first")));
    EXPECT_EQ(0, lm5_packet_meta_set_str(&packet, "s", strdup("second")));
    const char *text = nullptr;
    EXPECT_EQ(0, lm5_packet_meta_get_str(&packet, "s", &text));
    EXPECT_STREQ("second", text);
    static const char borrowed[] = "borrowed";
    EXPECT_EQ(0, lm5_packet_meta_set_cstr(&packet, "c", borrowed));
    EXPECT_EQ(0, lm5_packet_meta_get_str(&packet, "c", &text));
    EXPECT_EQ(borrowed, text);

    EXPECT_EQ(-1, lm5_packet_meta_get_str(&packet, "missing", &text));
    EXPECT_EQ(-1, lm5_packet_meta_get_longint(&packet, "missing", &value));
    EXPECT_EQ(3u, packet.metadata->size());
    lm5_packet_free(&packet);
    EXPECT_EQ(nullptr, packet.metadata);
}

TEST(Lm5Packet, TypeWithoutOperations)
{
    lm5_packet_type packet;
    ASSERT_EQ(0, lm5_packet_init(&packet, &lm5_packet_functions_default, malloc(16)));
    char buffer[8];
    size_t written = 99;
    EXPECT_EQ(-1, lm5_packet_serialize(nullptr, &packet, buffer, sizeof buffer, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(-1, lm5_packet_get_bytes_serialized(&packet));
    EXPECT_EQ(0, lm5_packet_getsize(&packet));
    lm5_packet_reset(&packet, 1);
    // Without free_data the payload is released as one block (ASan).
    lm5_packet_free(&packet);
}

}  // namespace
