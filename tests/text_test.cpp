#include <gtest/gtest.h>
#include "base/text.h"

TEST(TextConversion, NullEmptyAndRoundTrip) {
    EXPECT_FALSE(utf8ToUtf16(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(utf16ToUtf8(static_cast<const char16_t*>(nullptr)));
    EXPECT_EQ(*utf8ToUtf16(""), u"");
    EXPECT_EQ(*utf16ToUtf8(u""), "");
    const std::string text = "COM3 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € and an emoji
    const std::u16string wide = u"COM3 \u00E9\u20AC\U0001F600";
    EXPECT_EQ(utf8ToUtf16(text), wide);
    EXPECT_EQ(utf16ToUtf8(wide), text);
}

TEST(TextConversion, InvalidInputBecomesReplacementCharacter) {
    EXPECT_EQ(utf8ToUtf16(std::string_view("a\x80z")), u"a\uFFFDz");
    EXPECT_EQ(utf8ToUtf16(std::string_view("a\xFFz")), u"a\uFFFDz");
    EXPECT_EQ(utf16ToUtf8(std::u16string_view(u"x\xD800y", 3)), "x\xEF\xBF\xBDy");
}

TEST(VisibleText, ControlsAndBytesThatAreNotUtf8BecomeVisible) {
    const struct {
        std::string_view in;
        const char* shown;
    } cases[] = {
        {"F2.20", "F2.20"},
        {"\x1b" "c01", "\\x1bc01"},                 // ESC c: a terminal reset
        {"a\tb\r\nc\x7f", "a\\x09b\\x0d\\x0ac\\x7f"},  // C0 and DEL
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},          // U+009B, a CSI of its own to many terminals
        {"\xff\xfe", "\\xff\\xfe"},                 // not UTF-8
        {"\xe2\x82", "\\xe2\\x82"},                 // a sequence cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                 // an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},        // a surrogate
        {"Ger\xc3\xa4t \xe2\x82\xac", "Ger\xc3\xa4t \xe2\x82\xac"},  // real text stays as it is
        {"C:\\x", "C:\\x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(visibleText(c.in), c.shown);
        EXPECT_EQ(visibleText(visibleText(c.in)), c.shown);  // escaped text is left alone
    }
}
