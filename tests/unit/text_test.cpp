// Dotted-quad parsing of the address texts.
#include <gtest/gtest.h>

#include <string>

#include "shared/text.h"

using namespace veltram;

namespace {

TEST(ParseDottedQuad, FewerTokensLeaveWhatWasWritten) {
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ParseDottedQuad(bytes, "1.2.3"), 0);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 0xEE);
    EXPECT_EQ(ParseDottedQuad(bytes, "neta"), 0);
    EXPECT_EQ(ParseDottedQuad(bytes, ""), 0);
    EXPECT_EQ(ParseDottedQuad(bytes, "...."), 0);
}

TEST(ParseDottedQuad, ReadsNoMoreThanThirtyNineCharacters) {
    // 36 dots and then the fourth number: past the work buffer, so unseen.
    std::string text = "1.2.3" + std::string(36, '.') + "4";
    ASSERT_EQ(text.size(), 42u);
    uint8_t bytes[4] = {};
    EXPECT_EQ(ParseDottedQuad(bytes, text.c_str()), 0);
    // A huge number stays defined: its value modulo 256.
    EXPECT_EQ(ParseDottedQuad(bytes, "99999999999999999999.1.1.1"), 1);
    EXPECT_EQ(bytes[0], 0xFF);   // 10^20 is a multiple of 256
}

}  // namespace
