/*
 * Tests the JSON writer against exact expected text and against a small independent parser, so
 * that a wrong expectation and a wrong writer are unlikely to agree. The parser walks the text
 * once by recursive descent, with one cursor shared by its methods, and a second scan looks for
 * control characters that a valid document could still hold raw, such as DEL. The parser is tried
 * on known good and bad text first; the later tests send hostile, random and typed values through
 * the writer and judge the result with both.
 */
#include <gtest/gtest.h>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <random>
#include "base/json.h"
#include "base/text.h"

namespace {

// A strict reader of RFC 8259 JSON text, only to tell whether text is valid: one value, nothing
// after it, strings without raw control characters and with valid escapes, all of it UTF-8.
class JsonChecker {
public:
    // Only a view is kept, so the text must outlive the checker.
    explicit JsonChecker(std::string_view text) : text_(text) {}
    bool valid() {
        // UTF-8 is settled for the whole text first, so the grammar can go byte by byte: string()
        // lets bytes from 0x80 up pass unexamined.
        for (size_t pos = 0; pos < text_.size();) {
            uint32_t cp = 0;
            const size_t n = utf8SequenceAt(text_, pos, cp);
            if (n == 0) return false;
            pos += n;
        }
        // The comma operator skips trailing blanks before the end is tested; anything left over,
        // like the 2 in "[1] 2", makes the text invalid.
        return value() && (skipSpace(), at_ == text_.size());
    }

private:
    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
            ++at_;
    }
    // On a mismatch the blanks are passed but the character is not, so the caller can still try
    // something else there.
    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Skips no blanks, as value() has done so. Near the end substr gives a shorter piece, so "nul"
    // simply compares unequal.
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool digits() {
        const size_t from = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > from;
    }
    bool number() {
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // A leading 0 stands alone: in "01" the number ends after the 0, and valid() refuses the 1
        // left behind.
        if (at_ < text_.size() && text_[at_] == '0') ++at_;
        else if (!digits()) return false;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (!take('"')) return false;
        while (at_ < text_.size() && text_[at_] != '"') {
            // The cursor moves on as the character is read, so a backslash takes the next
            // character with it and an escaped quote cannot end the loop.
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++at_)
                    if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_]))) return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        // The loop also ends when the text runs out; then there is no quote to take and the string
        // is refused.
        return take('"');
    }
    // The close may come at once, for an empty list, but after a comma another item must follow,
    // so "[1,]" fails at the bracket.
    template <typename Item>
    bool list(char close, Item item) {
        if (take(close)) return true;
        do {
            if (!item()) return false;
        } while (take(','));
        return take(close);
    }
    bool value() {
        skipSpace();
        if (at_ >= text_.size()) return false;
        // Opening brackets are stepped over here, since list() starts behind them; a quote is left
        // in place because string() takes it itself.
        switch (text_[at_]) {
            case '{': ++at_; return list('}', [&] { return string() && take(':') && value(); });
            case '[': ++at_; return list(']', [&] { return value(); });
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }
    std::string_view text_;
    size_t at_ = 0;
};

bool validJson(std::string_view text) { return JsonChecker(text).valid(); }

// What no JSON line of ours may hold raw: C0, DEL and C1 controls (a terminal acts on them).
bool holdsRawControls(std::string_view text) {
    // Compares code points, not bytes: C2 9B is U+009B and counts, while a 9B inside a longer
    // character does not. Broken UTF-8 counts as a hit too.
    for (size_t pos = 0; pos < text.size();) {
        uint32_t cp = 0;
        const size_t n = utf8SequenceAt(text, pos, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
        pos += n;
    }
    return false;
}

}  // namespace

// The checker itself refuses what it must, so that its "valid" below means something.
TEST(JsonChecker, RefusesInvalidText) {
    // The "\\x41" entry reaches the checker as a backslash and x41, an escape that C++ knows and
    // JSON does not.
    for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "\"a\nb\"", "\"\\x41\"", "01", "1.", "nul", "[1] 2",
                                 "{\"a\" 1}", "\"\xff\"", "\"\\u12\"", "{a:1}", "-", "1e"}) {
        EXPECT_FALSE(validJson(bad)) << bad;
    }
    for (std::string_view good : {"{}", "[]", "{\"a\":[1,-2.5e+3,true,false,null,\"\\u001b\"]}", "0", "\"\xc3\xa9\""})
        EXPECT_TRUE(validJson(good)) << good;
}

// Text from outside: whatever the bytes, a valid JSON string of valid UTF-8 with no raw controls.
TEST(JsonText, HostileTextBecomesValidJson) {
    // The input is a std::string so that the NUL case keeps its three bytes. Some literals are
    // split because a C++ hex escape takes in every hex digit behind it: unsplit, the c01 after
    // \x1b would become part of the escape.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"F2.20", "\"F2.20\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\x1b" "c01", "\"\\u001bc01\""},                                // ESC c: a terminal reset
        {"\x1b]0;owned\x07", "\"\\u001b]0;owned\\u0007\""},              // a retitle
        {"a\tb\r\nc\x7f", "\"a\\u0009b\\u000d\\u000ac\\u007f\""},        // C0 and DEL
        {std::string("a\0b", 3), "\"a\\u0000b\""},                      // a NUL inside
        {"\xc2\x9b" "2J", "\"\\u009b2J\""},                              // U+009B, a CSI of its own
        {"\xc2\x85", "\"\\u0085\""},                                     // U+0085, next line
        {"\x9b" "2J", "\"\xef\xbf\xbd" "2J\""},                          // a C1 byte alone is not UTF-8
        {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                    // not UTF-8
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                    // a sequence cut short
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                    // an overlong '/'
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},    // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
        {"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80", "\"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80\""},  // stays
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},                            // U+2028 is valid JSON as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(visibleText(c.in));
        const std::string json = jsonText(c.in);
        // Bytes that form no UTF-8 become one U+FFFD each (EF BF BD), so the cut sequence E2 82
        // gives two of them and the four bytes above U+10FFFF give four.
        EXPECT_EQ(json, c.out);
        EXPECT_TRUE(validJson(json));
        EXPECT_FALSE(holdsRawControls(json));
    }
    EXPECT_EQ(jsonText(std::u16string(u"x\xD800y\u001b")), "\"x\xef\xbf\xbdy\\u001b\"");  // a lone surrogate
}

// Every byte, and runs of random bytes: the text is always a valid JSON string.
TEST(JsonText, AnyBytesGiveValidJson) {
    // Alone, 0x00 to 0x1F and 0x7F must come out escaped, and bytes from 0x80 up replaced, as none
    // of those is UTF-8 by itself.
    for (int b = 0; b < 256; ++b) {
        const std::string json = jsonText(std::string(1, static_cast<char>(b)));
        EXPECT_TRUE(validJson(json)) << b;
        EXPECT_FALSE(holdsRawControls(json)) << b;
    }
    // The fixed seed gives the same 2000 inputs every run, so a failure can be repeated.
    std::mt19937 random(20261217);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(random() % 24, '\0');
        // One draw in four is forced into 0x80 to 0xBF, the continuation bytes, so that multi-byte
        // sequences, whole and broken, turn up more often.
        for (char& c : bytes) c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x40 : random() % 256);
        // The bytes serve as key and as value, since a key needs the same escaping.
        const std::string json = JsonObject().add(bytes, bytes).text();
        ASSERT_TRUE(validJson(json)) << visibleText(bytes);
        ASSERT_FALSE(holdsRawControls(json)) << visibleText(bytes);
    }
}

TEST(JsonObject, FieldsInOrderWithTheirTypes) {
    JsonArray parts;
    parts.add("clock").add("GPS");
    const std::optional<std::string> none, start = "2026-12-17T01:02:03Z";
    // The integer widths matter: 4294967295 would turn negative as a 32-bit int, and the largest
    // uint64_t would lose digits through a double. The third argument is the number of decimals:
    // 12.34 with 1 gives 12.3, 5720.6 with 0 gives 5721. NaN and infinity, which JSON cannot
    // express, become null, as do empty optionals.
    const std::string json = JsonObject()
                                 .add("event", "port-query")
                                 .add("port", std::string("/dev/ttyUSB0"))
                                 .add("title", std::u16string(u"Upgrade \u00e9"))
                                 .add("exit", 130)
                                 .add("position", uint32_t{4294967295u})
                                 .add("bytes", std::numeric_limits<uint64_t>::max())
                                 .add("offset", int64_t{-5})
                                 .add("enabled", false)
                                 .add("seconds", 12.34, 1)
                                 .add("rate", 5720.6, 0)
                                 .add("ratio", 0.1)
                                 .add("huge", 1e21)
                                 .add("whole", 3.0)
                                 .add("nan", std::nan(""), 1)
                                 .add("inf", std::numeric_limits<double>::infinity())
                                 .add("cause", nullptr)
                                 .add("start", start)
                                 .add("end", none)
                                 .add("upgrade", parts)
                                 .add("none", std::optional<JsonArray>())
                                 .add("empty", JsonArray())
                                 .add("inner", JsonObject().add("k\"ey", 1))
                                 .text();
    EXPECT_EQ(json,
              "{\"event\":\"port-query\",\"port\":\"/dev/ttyUSB0\",\"title\":\"Upgrade \xc3\xa9\",\"exit\":130,"
              "\"position\":4294967295,\"bytes\":18446744073709551615,\"offset\":-5,\"enabled\":false,"
              "\"seconds\":12.3,\"rate\":5721,\"ratio\":0.1,\"huge\":1e+21,\"whole\":3,\"nan\":null,\"inf\":null,"
              "\"cause\":null,\"start\":\"2026-12-17T01:02:03Z\",\"end\":null,\"upgrade\":[\"clock\",\"GPS\"],"
              "\"none\":null,\"empty\":[],\"inner\":{\"k\\\"ey\":1}}");
    EXPECT_TRUE(validJson(json));
    EXPECT_EQ(JsonObject().text(), "{}");
    // The shortest text reads back as the same number.
    for (double x : {0.1, 1.0 / 3, -2.5e-300, 123456789.125, 5e-324})
        EXPECT_EQ(std::strtod(jsonNumber(x).c_str(), nullptr), x) << jsonNumber(x);
}

// The report's layout: one object a line inside the brackets.
TEST(JsonArray, OneElementALine) {
    JsonArray rows;
    EXPECT_EQ(rows.lines(), "[\n]");
    EXPECT_TRUE(validJson(rows.lines()));
    rows.add(JsonObject().add("port", "a"));
    EXPECT_EQ(rows.lines(), "[\n  {\"port\":\"a\"}\n]");
    rows.add(JsonObject().add("port", "b\x1b"));
    // The comma ends the earlier line, and the ESC is escaped, so a value cannot act on a terminal
    // that shows the report.
    EXPECT_EQ(rows.lines(), "[\n  {\"port\":\"a\"},\n  {\"port\":\"b\\u001b\"}\n]");
    EXPECT_EQ(rows.text(), "[{\"port\":\"a\"},{\"port\":\"b\\u001b\"}]");
    EXPECT_TRUE(validJson(rows.lines()));
    EXPECT_TRUE(validJson(rows.text()));
}
