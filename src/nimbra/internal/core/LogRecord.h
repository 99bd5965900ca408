#pragma once
// One structured log line: tag, function, key-value list and message, formatted as
// "[tag] function(k:v, ...) | message". Built on the stack; while no sink could receive the
// line the builder skips all formatting.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbra/internal/core/Logger.h"

namespace nimbra {
class Code;
class UInt32tSet;
class ZuPBrocastGroups;
struct EndPoint;
enum State : int;

namespace log {

// Value printers shared by every record.
std::string toText(const Code& code);
std::string toText(State state);
std::string toText(const UInt32tSet& set);
std::string toText(const ZuPBrocastGroups& groups);
// "{type,address:port}", led by the word "EndPoint" when `named`.
std::string toText(const EndPoint& endpoint, bool named = false);
std::string pointerText(const void* p);
// A u32 IPv4 address, lowest byte first.
std::string ipv4Text(uint32_t address);
// Two successive rand() values as "%08x-%08x".
std::string randomId();

inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string toText(char* s) { return toText(static_cast<const char*>(s)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>>
std::string toText(T v) {
    return std::to_string(v);
}
inline std::string toText(bool v) { return v ? "1" : "0"; }

// A record is written as one chain that ends in its level, log::Record(tag, f).kv(...).msg(...)
// .info(), and nothing of it is built until that level is known: the chain keeps each value by
// reference (a value and its temporaries live until the end of the statement) and turns the
// values into text only when the level reaches someone. A record kept in a variable and added
// to in later statements builds each value as it is added, since a temporary would be gone by
// the time the level is known; so does a chain of more than kDeferred values, from there on, and
// a copy of a record. The tag and function texts given as pointers must outlive the record
// (literals and static names do). One thread.
class Record {
public:
    explicit Record(const char* tag, const char* function = nullptr);
    Record(const std::string& tag, const char* function = nullptr);
    // A copy builds whatever the original still held by reference.
    Record(const Record& other);
    Record(Record&& other);
    Record& operator=(const Record&) = delete;
    Record& operator=(Record&&) = delete;

    Record& func(const char* function) & {
        if (m_active) m_function = function;
        return *this;
    }
    Record&& func(const char* function) && { return std::move(func(function)); }

    template <typename T> Record& kv(const char* key, const T& value) & {
        if (m_active) {
            _build();
            m_keyValues.emplace_back(key ? key : "", toText(value));
        }
        return *this;
    }
    template <typename T> Record&& kv(const char* key, const T& value) && {
        if (m_active) _defer(Piece::kKeyValue, key, &value, &appendText<T>);
        return std::move(*this);
    }
    template <typename T> Record& msg(const T& text) & {
        if (m_active) {
            _build();
            m_message += toText(text);
        }
        return *this;
    }
    template <typename T> Record&& msg(const T& text) && {
        if (m_active) _defer(Piece::kMessage, nullptr, &text, &appendText<T>);
        return std::move(*this);
    }
    // Appends the whole key-value list to the message as "{k:v, ...}" and clears the list.
    Record& keyValuesIntoMessage() &;
    Record&& keyValuesIntoMessage() && {
        if (m_active) _defer(Piece::kIntoMessage, nullptr, nullptr, nullptr);
        return std::move(*this);
    }

    std::string format() const;
    bool active() const { return m_active; }

    void verbose() const { emit(kVerbose); }
    void debug() const { emit(kDebug); }
    void info() const { emit(kInfo); }
    void warning() const { emit(kWarning); }
    void error() const { emit(kError); }
    // Builds and hands on the line only when a line of `level` reaches someone.
    void emit(int level) const;

    // Values a chain may keep by reference before it builds the rest as they come.
    static constexpr int kDeferred = 16;

private:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;
    // One value of a chain, not yet text.
    struct Piece {
        enum Kind : unsigned char { kKeyValue, kMessage, kIntoMessage };
        Kind kind;
        const char* key;
        const void* value;
        void (*append)(std::string& out, const void* value);
    };
    template <typename T> static void appendText(std::string& out, const void* value) {
        out += toText(*static_cast<const T*>(value));
    }
    void _defer(Piece::Kind kind, const char* key, const void* value, void (*append)(std::string&, const void*));
    // Builds the pieces kept by reference into the lists.
    void _build();
    // Builds `pieces` onto the lists given, in their order.
    static void _buildInto(const Piece* pieces, int count, KeyValues& keyValues, std::string& message);

    bool m_active;
    const char* m_tag = nullptr;  // null: the tag is m_tagText
    std::string m_tagText;
    const char* m_function = nullptr;
    KeyValues m_keyValues;
    std::string m_message;
    Piece m_pieces[kDeferred];
    int m_pending = 0;
};

}  // namespace log
}  // namespace nimbra
