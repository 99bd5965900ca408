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

// The level is known only at emit(): a record is started while a line at any level could reach
// someone (asking about the lowest level would leave out a console that starts at debug), and
// its chain keeps the values unbuilt until then.
Record::Record(const char* tag, const char* function) : m_active(wantedAtAnyLevel()) {
    if (!m_active) return;
    m_tag = tag ? tag : "";
    m_function = function;
}

Record::Record(const std::string& tag, const char* function) : m_active(wantedAtAnyLevel()) {
    if (!m_active) return;
    m_tagText = tag;
    m_function = function;
}

Record::Record(const Record& other)
    : m_active(other.m_active),
      m_tag(other.m_tag),
      m_tagText(other.m_tagText),
      m_function(other.m_function),
      m_keyValues(other.m_keyValues),
      m_message(other.m_message) {
    _buildInto(other.m_pieces, other.m_pending, m_keyValues, m_message);
}

Record::Record(Record&& other)
    : m_active(other.m_active),
      m_tag(other.m_tag),
      m_tagText(std::move(other.m_tagText)),
      m_function(other.m_function),
      m_keyValues(std::move(other.m_keyValues)),
      m_message(std::move(other.m_message)) {
    _buildInto(other.m_pieces, other.m_pending, m_keyValues, m_message);
    other.m_pending = 0;
}

void Record::_defer(Piece::Kind kind, const char* key, const void* value, void (*append)(std::string&, const void*)) {
    if (m_pending == kDeferred) _build();
    m_pieces[m_pending++] = Piece{kind, key, value, append};
}

void Record::_build() {
    _buildInto(m_pieces, m_pending, m_keyValues, m_message);
    m_pending = 0;
}

void Record::_buildInto(const Piece* pieces, int count, KeyValues& keyValues, std::string& message) {
    for (int i = 0; i < count; ++i) {
        const Piece& piece = pieces[i];
        switch (piece.kind) {
            case Piece::kKeyValue: {
                std::string value;
                piece.append(value, piece.value);
                keyValues.emplace_back(piece.key ? piece.key : "", std::move(value));
                break;
            }
            case Piece::kMessage: piece.append(message, piece.value); break;
            case Piece::kIntoMessage:
                message += "{";
                for (size_t k = 0; k < keyValues.size(); ++k) {
                    if (k) message += ", ";
                    message += keyValues[k].first;
                    message += ":";
                    message += keyValues[k].second;
                }
                message += "}";
                keyValues.clear();
                break;
        }
    }
}

Record& Record::keyValuesIntoMessage() & {
    if (!m_active) return *this;
    _defer(Piece::kIntoMessage, nullptr, nullptr, nullptr);
    _build();
    return *this;
}

std::string Record::format() const {
    KeyValues built;
    std::string builtMessage;
    const KeyValues* keyValues = &m_keyValues;
    const std::string* message = &m_message;
    if (m_pending > 0) {
        built = m_keyValues;
        builtMessage = m_message;
        _buildInto(m_pieces, m_pending, built, builtMessage);
        keyValues = &built;
        message = &builtMessage;
    }
    const char* tag = m_tag ? m_tag : m_tagText.c_str();
    const bool hasFunction = m_function != nullptr && *m_function != '\0';
    std::string s;
    if (*tag != '\0') {
        s += "[";
        s += tag;
        s += "]";
    }
    if (hasFunction) {
        s += " ";
        s += m_function;
        if (!keyValues->empty()) {
            s += "(";
            for (size_t i = 0; i < keyValues->size(); ++i) {
                if (i) s += ", ";
                if (!(*keyValues)[i].first.empty()) {
                    s += (*keyValues)[i].first;
                    s += ":";
                }
                s += (*keyValues)[i].second;
            }
            s += ")";
        }
    }
    if (hasFunction && !message->empty()) s += " |";
    if (!message->empty()) {
        s += " ";
        s += *message;
    }
    return s;
}

void Record::emit(int level) const {
    if (!m_active || !wanted(level)) return;
    logAt(level, format());
}

}  // namespace log
}  // namespace nimbra
