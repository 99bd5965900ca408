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

class Record {
public:
    explicit Record(const char* tag, const char* function = nullptr);
    Record(const std::string& tag, const char* function = nullptr);

    Record& func(const char* function);
    template <typename T> Record& kv(const char* key, const T& value) {
        if (m_active) m_keyValues.emplace_back(key ? key : "", toText(value));
        return *this;
    }
    template <typename T> Record& msg(const T& text) {
        if (m_active) m_message += toText(text);
        return *this;
    }
    // Appends the whole key-value list to the message as "{k:v, ...}" and clears the list.
    Record& keyValuesIntoMessage();

    std::string format() const;
    bool active() const { return m_active; }

    void verbose() const { emit(kVerbose); }
    void debug() const { emit(kDebug); }
    void info() const { emit(kInfo); }
    void warning() const { emit(kWarning); }
    void error() const { emit(kError); }
    void emit(int level) const;

private:
    bool m_active;
    std::string m_tag;
    std::string m_function;
    std::vector<std::pair<std::string, std::string>> m_keyValues;
    std::string m_message;
};

}  // namespace log
}  // namespace nimbra
