#include "nimbra/internal/core/LogRecord.h"

#include <cstdio>
#include <cstdlib>

#include "nimbra/Code.h"
#include "nimbra/State.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {
namespace log {

std::string toText(const Code& code) {
    std::string s = "Code{";
    s += std::to_string(code.value());
    s += ", ";
    if (const char* d = code.desc()) s += d;
    s += "}";
    return s;
}

std::string toText(State state) {
    switch (state) {
        case NIMBRA_UNAVAILABLE: return "UNAVAILABLE";
        case NIMBRA_CONNECTING: return "CONNECTING";
        case NIMBRA_ANONYMOUS: return "ANONYMOUS";
        case NIMBRA_LOGGING_IN: return "LOGGING_IN";
        case NIMBRA_LOGGED_IN: return "LOGGED_IN";
    }
    return "?";
}

std::string toText(const UInt32tSet& set) {
    std::string s = "{ appIds = ";
    for (int i = 0; i < set.count(); ++i) {
        s += std::to_string(set.valueAt(i));
        s += ", ";
    }
    s += "}";
    return s;
}

std::string toText(const ZuPBrocastGroups& groups) {
    std::string s = "ZuPBrocastGroups { type = ";
    s += std::to_string(static_cast<int>(groups.type()));
    s += " ";
    for (int i = 0; i < groups.count(); ++i) {
        s += " groupid = ";
        s += std::to_string(groups.groupIdAt(i));
        s += ", groupType = ";
        s += std::to_string(groups.groupTypeAt(i));
        s += ";";
    }
    s += "}";
    return s;
}

std::string toText(const EndPoint& endpoint, bool named) {
    std::string s = named ? "EndPoint{" : "{";
    s += std::to_string(endpoint.type);
    s += ",";
    s += endpoint.ip;
    s += ":";
    s += std::to_string(endpoint.port);
    s += "}";
    return s;
}

std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string ipv4Text(uint32_t a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a & 0xFFu, (a >> 8) & 0xFFu, (a >> 16) & 0xFFu, (a >> 24) & 0xFFu);
    return buf;
}

std::string randomId() {
    const unsigned a = static_cast<unsigned>(std::rand());
    const unsigned b = static_cast<unsigned>(std::rand());
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x-%08x", a, b);
    return buf;
}

// The level is known only at emit(): a record is built while a line at any level could reach
// someone (asking about the lowest level would leave out a console that starts at debug).
Record::Record(const char* tag, const char* function) : m_active(wantedAtAnyLevel()) {
    if (!m_active) return;
    if (tag) m_tag = tag;
    if (function) m_function = function;
}

Record::Record(const std::string& tag, const char* function) : m_active(wantedAtAnyLevel()) {
    if (!m_active) return;
    m_tag = tag;
    if (function) m_function = function;
}

Record& Record::func(const char* function) {
    if (m_active) m_function = function ? function : "";
    return *this;
}

Record& Record::keyValuesIntoMessage() {
    if (!m_active) return *this;
    m_message += "{";
    for (size_t i = 0; i < m_keyValues.size(); ++i) {
        if (i) m_message += ", ";
        m_message += m_keyValues[i].first;
        m_message += ":";
        m_message += m_keyValues[i].second;
    }
    m_message += "}";
    m_keyValues.clear();
    return *this;
}

std::string Record::format() const {
    std::string s;
    if (!m_tag.empty()) {
        s += "[";
        s += m_tag;
        s += "]";
    }
    if (!m_function.empty()) {
        s += " ";
        s += m_function;
        if (!m_keyValues.empty()) {
            s += "(";
            for (size_t i = 0; i < m_keyValues.size(); ++i) {
                if (i) s += ", ";
                if (!m_keyValues[i].first.empty()) {
                    s += m_keyValues[i].first;
                    s += ":";
                }
                s += m_keyValues[i].second;
            }
            s += ")";
        }
    }
    if (!m_function.empty() && !m_message.empty()) s += " |";
    if (!m_message.empty()) {
        s += " ";
        s += m_message;
    }
    return s;
}

void Record::emit(int level) const {
    if (!m_active || !wanted(level)) return;
    logAt(level, format());
}

}  // namespace log
}  // namespace nimbra
