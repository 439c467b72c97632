// JSON built field by field, the one way this system writes it (the --json events, the fleet's
// report). Text from anywhere (a clock's version bytes, a port or file name, a system's cause)
// comes out as valid UTF-8: control characters (C0, DEL, C1) as \u escapes, bytes that are not
// UTF-8 as U+FFFD. Fields keep the order they were added in.
#pragma once
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A JSON string (with its quotes) holding text.
std::string jsonText(std::string_view utf8);
std::string jsonText(std::u16string_view text);
// A JSON number: with decimals >= 0 in fixed notation with that many decimals ("%.1f"), else
// the shortest text that reads back as value; null when value is not finite (JSON has no NaN).
std::string jsonNumber(double value, int decimals = -1);

class JsonArray;

class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view text) { return field(key, jsonText(text)); }
    JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonObject& add(std::string_view key, std::u16string_view text) { return field(key, jsonText(text)); }
    JsonObject& add(std::string_view key, bool value) { return field(key, value ? "true" : "false"); }
    template <std::integral N>
        requires(!std::same_as<N, bool>)
    JsonObject& add(std::string_view key, N value) {
        return field(key, std::to_string(value));
    }
    JsonObject& add(std::string_view key, double value, int decimals = -1) {
        return field(key, jsonNumber(value, decimals));
    }
    JsonObject& add(std::string_view key, std::nullptr_t) { return field(key, "null"); }
    JsonObject& add(std::string_view key, const JsonObject& object) { return field(key, object.text()); }
    JsonObject& add(std::string_view key, const JsonArray& array);
    // The value, or null without one.
    template <typename T>
    JsonObject& add(std::string_view key, const std::optional<T>& value) {
        return value ? add(key, *value) : add(key, nullptr);
    }

    // {"key":value,...}
    std::string text() const { return body_ + "}"; }

private:
    JsonObject& field(std::string_view key, std::string_view value);
    std::string body_ = "{";
};

class JsonArray {
public:
    JsonArray& add(std::string_view text) { return item(jsonText(text)); }
    JsonArray& add(const char* text) { return add(std::string_view(text)); }
    template <std::integral N>
        requires(!std::same_as<N, bool>)
    JsonArray& add(N value) {
        return item(std::to_string(value));
    }
    JsonArray& add(const JsonObject& object) { return item(object.text()); }
    bool empty() const { return items_.empty(); }

    // [value,...]
    std::string text() const;
    // One element a line, each indented by two spaces: "[\n  value,\n  value\n]".
    std::string lines() const;

private:
    JsonArray& item(std::string value) {
        items_.push_back(std::move(value));
        return *this;
    }
    std::vector<std::string> items_;
};
