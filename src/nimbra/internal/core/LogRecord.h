#pragma once
// One structured log line: tag, function, key-value list and message, formatted as
// "[tag] function(k:v, ...) | message". Built on the stack; while no sink could receive the
// line the builder skips all formatting.
#include <charconv>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string toText(char* s) { return toText(static_cast<const char*>(s)); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>>
std::string toText(T v) {
    return std::to_string(v);
}
inline std::string toText(bool v) { return v ? "1" : "0"; }

// One line's text as it is written: in a fixed buffer where the line is built (on the writer's
// stack), moving to the heap only once the line outgrows it, so a line is never cut and the usual
// one costs no allocation. One thread.
class LineText {
public:
    // Bytes a line may take, its terminating NUL included, before it moves to the heap.
    static constexpr std::size_t kInline = 2048;

    LineText() = default;
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    void append(const char* text, std::size_t length) {
        if (!m_onHeap && m_size + length < kInline) {
            if (length != 0) std::memcpy(m_inline + m_size, text, length);
            m_size += length;
            return;
        }
        _appendOnHeap(text, length);
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
    // A short text (a key, a separator) whose length is known: in place with a few word moves
    // instead of a copy call, reading nothing outside the text.
    void appendShort(const char* text, std::size_t length) {
        if (length <= 16 && !m_onHeap && m_size + 16 < kInline) {
            _copyShort(m_inline + m_size, text, length);
            m_size += length;
            return;
        }
        append(text, length);
    }
    void append(char c) {
        if (!m_onHeap && m_size + 1 < kInline) {
            m_inline[m_size++] = c;
            return;
        }
        _appendOnHeap(&c, 1);
    }
    // A null text appends nothing. Copied as it is read: most are a few bytes long, for which a
    // scan and a copy call would cost more than the bytes. (The loop works on locals: a store
    // through a char may alias any member.)
    void appendText(const char* text) {
        if (text == nullptr) return;
        if (!m_onHeap) {
            std::size_t size = m_size;
            char* const line = m_inline;
            while (size + 1 < kInline) {
                const char c = *text;
                if (c == '\0') {
                    m_size = size;
                    return;
                }
                line[size++] = c;
                ++text;
            }
            m_size = size;
        }
        append(text, std::strlen(text));
    }
    // Decimal, as std::to_string writes it.
    template <typename T> void appendInteger(T value) {
        constexpr std::size_t kDigits = 24;  // a 64-bit number and its sign
        if (!m_onHeap && m_size + kDigits < kInline) {
            char* const at = m_inline + m_size;
            const std::to_chars_result end = std::to_chars(at, at + kDigits, value);
            m_size += static_cast<std::size_t>(end.ptr - at);
            return;
        }
        char digits[kDigits];
        const std::to_chars_result end = std::to_chars(digits, digits + kDigits, value);
        append(digits, static_cast<std::size_t>(end.ptr - digits));
    }
    // "%f", as std::to_string writes it.
    void appendFloating(double value);
    void appendFloating(long double value);

    std::size_t size() const { return m_onHeap ? m_heap.size() : m_size; }
    // Room to write in place: [*begin, returned end) while the line is in its fixed buffer (the
    // terminating NUL's byte kept); both null once it is on the heap. commitRaw takes the end
    // of what was written.
    char* rawEnd(char** begin) {
        if (m_onHeap) {
            *begin = nullptr;
            return nullptr;
        }
        *begin = m_inline + m_size;
        return m_inline + kInline - 1;
    }
    void commitRaw(const char* at) { m_size = static_cast<std::size_t>(at - m_inline); }
    // Drops what was appended after the first `size` bytes.
    void truncate(std::size_t size);
    // The line so far, NUL-terminated.
    const char* c_str();
    std::string str() const;

private:
    void _appendOnHeap(const char* text, std::size_t length);
    // Up to 16 bytes, as two overlapping moves of the widest size that fits.
    static void _copyShort(char* to, const char* from, std::size_t length) {
        if (length >= 8) {
            uint64_t head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + length - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + length - 8, &tail, 8);
        } else if (length >= 4) {
            uint32_t head, tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + length - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + length - 4, &tail, 4);
        } else {
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
    }

    std::size_t m_size = 0;
    bool m_onHeap = false;
    std::string m_heap;
    char m_inline[kInline];
};

// Writes a value's text as toText() gives it; numbers and texts without building a string.
template <typename T> void writeText(LineText& out, const T& value) {
    if constexpr (std::is_same<T, bool>::value) {
        out.append(value ? '1' : '0');
    } else if constexpr (std::is_integral<T>::value) {
        out.appendInteger(value);
    } else if constexpr (std::is_floating_point<T>::value) {
        out.appendFloating(value);
    } else if constexpr (std::is_same<T, std::string>::value) {
        out.append(value);
    } else if constexpr (std::is_same<T, std::string_view>::value) {
        out.append(value.data(), value.size());
    } else if constexpr (std::is_convertible<const T&, const char*>::value) {
        out.appendText(static_cast<const char*>(value));
    } else {
        out.append(toText(value));
    }
}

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
        if (m_active) {
            // Inline, so that a literal key's length is known where the chain is written.
            if (m_pending == kDeferred) _build();
            m_pieces[m_pending++] = Piece{Piece::kKeyValue, key,         key != nullptr ? std::strlen(key) : 0, &value,
                                          &appendText<T>,   rawText<T>()};
        }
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
    // Appends the formatted line to `out`; what format() returns.
    void formatInto(LineText& out) const;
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
        std::size_t keyLength;  // of a key-value's key; a null key is an empty one
        const void* value;
        void (*append)(LineText& out, const void* value);
        // Writes the value's text as append would, into [at, end): past its end, or null when it
        // does not fit. Null for a type whose text only append writes.
        char* (*write)(char* at, char* end, const void* value);
    };
    template <typename T> static void appendText(LineText& out, const void* value) {
        writeText(out, *static_cast<const T*>(value));
    }
    template <typename T> static char* writeRaw(char* at, char* end, const void* value) {
        const T& v = *static_cast<const T*>(value);
        if constexpr (std::is_same<T, bool>::value) {
            if (at == end) return nullptr;
            *at = v ? '1' : '0';
            return at + 1;
        } else if constexpr (std::is_integral<T>::value) {
            const std::to_chars_result r = std::to_chars(at, end, v);
            return r.ec == std::errc() ? r.ptr : nullptr;
        } else {
            std::string_view text;
            if constexpr (std::is_same<T, std::string>::value || std::is_same<T, std::string_view>::value) {
                text = std::string_view(v.data(), v.size());
            } else {
                const char* p = static_cast<const char*>(v);
                if (p != nullptr) text = std::string_view(p);
            }
            if (text.size() > static_cast<std::size_t>(end - at)) return nullptr;
            if (!text.empty()) std::memcpy(at, text.data(), text.size());
            return at + text.size();
        }
    }
    template <typename T> static constexpr char* (*rawText())(char*, char*, const void*) {
        if constexpr (std::is_integral<T>::value || std::is_same<T, std::string>::value ||
                      std::is_same<T, std::string_view>::value || std::is_convertible<const T&, const char*>::value) {
            return &writeRaw<T>;
        } else {
            return nullptr;
        }
    }
    void _defer(Piece::Kind kind, const char* key, const void* value, void (*append)(LineText&, const void*));
    // Builds the pieces kept by reference into the lists.
    void _build();
    // formatInto for the usual chain: a function and key-values only, all still by reference.
    void _formatKeyValuesOnly(LineText& out, const char* tag) const;
    // The same straight into the line's buffer with one cursor, when every value can be written
    // so and the line fits; false (and nothing written) otherwise.
    bool _writeKeyValuesOnly(LineText& out, const char* tag) const;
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
