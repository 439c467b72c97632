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
