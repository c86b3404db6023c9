/*
 * Pins down the byte-level text helpers with literal inputs: the value of a hex digit, comparison
 * and search that fold ASCII letters only, and trimming.
 */
#include "net/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, HexDigitsOfEitherCaseAndNothingElse)
{
    const std::string_view lower = "0123456789abcdef";
    const std::string_view upper = "0123456789ABCDEF";
    for (int byte = 0; byte < 256; ++byte) {
        // Where char is signed, bytes from 128 on become negative here; they too must give -1 and
        // not index outside a table.
        const char c = static_cast<char>(byte);
        int expected = -1;
        if (const auto at = lower.find(c); at != std::string_view::npos)
            expected = static_cast<int>(at);
        if (const auto at = upper.find(c); at != std::string_view::npos)
            expected = static_cast<int>(at);
        EXPECT_EQ(HexDigitValue(c), expected) << byte;
    }
}

TEST(Text, CaseIsIgnoredForAsciiLettersOnly)
{
    EXPECT_TRUE(EqualsIgnoringCase("Content-LENGTH", "content-length"));
    EXPECT_FALSE(EqualsIgnoringCase("close", "close "));
    // Bytes of other code pages never fold, whatever the C locale says about them.
    EXPECT_FALSE(EqualsIgnoringCase("\xC0", "\xE0"));
    // '@' (0x40) and '`' (0x60) differ only in bit 0x20, as 'A' and 'a' do, so folding by that bit
    // without a letter check would match them.
    EXPECT_FALSE(EqualsIgnoringCase("@", "`"));
    EXPECT_TRUE(ContainsIgnoringCase("gzip, CHUNKED", "chunked"));
    EXPECT_FALSE(ContainsIgnoringCase("chunk", "chunked"));
}

TEST(Text, TrimTakesOffSpacesAndTabsOnly)
{
    EXPECT_EQ(Trim("\t a b \t"), "a b");
    EXPECT_EQ(Trim("\r x\n"), "\r x\n");
    EXPECT_EQ(Trim(" \t "), "");
}

} // namespace
