#include "nimbra/internal/core/LogRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nimbra/Code.h"
#include "nimbra/State.h"
#include "nimbra/UInt32tSet.h"
#include "nimbra/ZuPBrocastGroups.h"
#include "nimbra/internal/core/EndPoint.h"

namespace nimbra {
namespace log {

// A null description leaves its place empty: value 400 without a text prints as "Code{400, }".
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
    // Reached only for a number that is none of the enumerators.
    return "?";
}

// Every value is followed by a comma, the last one too: {3, 7} prints as "{ appIds = 3, 7, }".
std::string toText(const UInt32tSet& set) {
    std::string s = "{ appIds = ";
    for (int i = 0; i < set.count(); ++i) {
        s += std::to_string(set.valueAt(i));
        s += ", ";
    }
    s += "}";
    return s;
}

// Prints the type as its number and then one id and type pair per entry; the app-id sets
// themselves are not printed.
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
    // 8 digits, a dash and 8 digits make 17 characters, plus the terminator.
    std::snprintf(buf, sizeof buf, "%08x-%08x", a, b);
    return buf;
}

// ---- LineText ---------------------------------------------------------------------------------

void LineText::_appendOnHeap(const char* text, std::size_t length) {
    if (!m_onHeap) {
        m_heap.reserve(2 * (m_size + length));
        m_heap.assign(m_inline, m_size);
        m_onHeap = true;
    }
    m_heap.append(text, length);
}

void LineText::appendFloating(double value) {
    char digits[64];
    const int n = std::snprintf(digits, sizeof digits, "%f", value);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof digits) {
        append(digits, static_cast<std::size_t>(n));
    } else {
        append(std::to_string(value));  // hundreds of digits before the point
    }
}

void LineText::appendFloating(long double value) {
    char digits[64];
    const int n = std::snprintf(digits, sizeof digits, "%Lf", value);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof digits) {
        append(digits, static_cast<std::size_t>(n));
    } else {
        append(std::to_string(value));
    }
}

void LineText::truncate(std::size_t size) {
    if (m_onHeap) {
        if (size < m_heap.size()) m_heap.resize(size);
    } else if (size < m_size) {
        m_size = size;
    }
}

const char* LineText::c_str() {
    if (m_onHeap) return m_heap.c_str();
    m_inline[m_size] = '\0';  // append keeps room for it
    return m_inline;
}

std::string LineText::str() const { return m_onHeap ? m_heap : std::string(m_inline, m_size); }

// ---- Record ------------------------------------------------------------------------------------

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

void Record::_defer(Piece::Kind kind, const char* key, const void* value, void (*append)(LineText&, const void*)) {
    if (m_pending == kDeferred) _build();
    // Only the key-values written by the kv chain are written in place: null here.
    m_pieces[m_pending++] = Piece{kind, key, key != nullptr ? std::strlen(key) : 0, value, append, nullptr};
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
                LineText value;
                piece.append(value, piece.value);
                keyValues.emplace_back(piece.key ? piece.key : "", value.str());
                break;
            }
            case Piece::kMessage: {
                LineText text;
                piece.append(text, piece.value);
                message += text.str();
                break;
            }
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
    LineText out;
    formatInto(out);
    return out.str();
}

// Writes straight from the pieces still kept by reference: the key-value list is those after the
// last move into the message (with the built list when there is none), and the message is the
// built one followed by each piece's text and each moved list, in their order. Every piece is
// turned into text once.
void Record::formatInto(LineText& out) const {
    const char* tag = m_tag ? m_tag : m_tagText.c_str();
    const bool hasFunction = m_function != nullptr && *m_function != '\0';
    if (hasFunction && m_keyValues.empty() && m_message.empty()) {
        bool keyValuesOnly = true;
        for (int i = 0; i < m_pending && keyValuesOnly; ++i) keyValuesOnly = m_pieces[i].kind == Piece::kKeyValue;
        if (keyValuesOnly) {
            _formatKeyValuesOnly(out, tag);
            return;
        }
    }
    // The tag and the function are the line's longest names: scanned and copied in one go each.
    if (*tag != '\0') {
        out.append('[');
        out.append(tag, std::strlen(tag));
        out.append(']');
    }
    int listStart = 0;  // the first pending piece of the list the line shows
    for (int i = 0; i < m_pending; ++i)
        if (m_pieces[i].kind == Piece::kIntoMessage) listStart = i + 1;
    const bool builtListShown = listStart == 0;
    // Writes the built list (when `withBuilt`) and the pending key-values in [first, last),
    // `named` entries as key ":" value and, when `bareEmptyKeys`, an empty key's as its value.
    auto writeList = [&](bool withBuilt, int first, int last, bool bareEmptyKeys, const char* open) {
        bool any = false;
        // A null key is an empty one.
        auto entry = [&](const char* key) {
            if (any) {
                out.append(", ", 2);
            } else if (open != nullptr) {
                out.appendText(open);
            }
            any = true;
            if ((key != nullptr && *key != '\0') || !bareEmptyKeys) {
                out.appendText(key);
                out.append(':');
            }
        };
        if (withBuilt) {
            for (const auto& kv : m_keyValues) {
                entry(kv.first.c_str());
                out.append(kv.second);
            }
        }
        for (int i = first; i < last; ++i) {
            const Piece& piece = m_pieces[i];
            if (piece.kind != Piece::kKeyValue) continue;
            entry(piece.key);
            piece.append(out, piece.value);
        }
        return any;
    };
    if (hasFunction) {
        out.append(' ');
        out.append(m_function, std::strlen(m_function));
        if (writeList(builtListShown, listStart, m_pending, true, "(")) out.append(')');
    }
    // The separator goes in first and comes out again when the message turns out empty.
    const std::size_t beforeMessage = out.size();
    if (hasFunction) {
        out.append(" | ", 3);
    } else {
        out.append(' ');
    }
    const std::size_t messageStart = out.size();
    out.append(m_message);
    int segmentStart = 0;
    for (int i = 0; i < m_pending; ++i) {
        const Piece& piece = m_pieces[i];
        if (piece.kind == Piece::kMessage) {
            piece.append(out, piece.value);
        } else if (piece.kind == Piece::kIntoMessage) {
            out.append('{');
            writeList(segmentStart == 0, segmentStart, i, false, nullptr);
            out.append('}');
            segmentStart = i + 1;
        }
    }
    if (out.size() == messageStart) out.truncate(beforeMessage);
}

// "[tag] function(k:v, ...)", with no message: what the general path below writes for such a
// chain, without its list bookkeeping and with each key copied by its known length.
bool Record::_writeKeyValuesOnly(LineText& out, const char* tag) const {
    char* at = nullptr;
    char* const end = out.rawEnd(&at);
    if (end == nullptr) return false;
    for (int i = 0; i < m_pending; ++i)
        if (m_pieces[i].write == nullptr) return false;
    const std::size_t tagLength = std::strlen(tag);
    const std::size_t functionLength = std::strlen(m_function);
    // "[tag] function"; each entry checks its own room.
    if ((tagLength != 0 ? tagLength + 2 : 0) + 1 + functionLength > static_cast<std::size_t>(end - at)) return false;
    if (tagLength != 0) {
        *at++ = '[';
        std::memcpy(at, tag, tagLength);
        at += tagLength;
        *at++ = ']';
    }
    *at++ = ' ';
    std::memcpy(at, m_function, functionLength);
    at += functionLength;
    for (int i = 0; i < m_pending; ++i) {
        const Piece& piece = m_pieces[i];
        if (3 + piece.keyLength > static_cast<std::size_t>(end - at)) return false;
        if (i == 0) {
            *at++ = '(';
        } else {
            *at++ = ',';
            *at++ = ' ';
        }
        // An empty key shows its value alone.
        if (piece.keyLength != 0) {
            std::memcpy(at, piece.key, piece.keyLength);
            at += piece.keyLength;
            *at++ = ':';
        }
        at = piece.write(at, end, piece.value);
        if (at == nullptr) return false;
    }
    if (m_pending != 0) {
        if (at == end) return false;
        *at++ = ')';
    }
    out.commitRaw(at);
    return true;
}

void Record::_formatKeyValuesOnly(LineText& out, const char* tag) const {
    if (_writeKeyValuesOnly(out, tag)) return;
    if (*tag != '\0') {
        out.append('[');
        out.append(tag, std::strlen(tag));
        out.append(']');
    }
    out.append(' ');
    out.append(m_function, std::strlen(m_function));
    for (int i = 0; i < m_pending; ++i) {
        const Piece& piece = m_pieces[i];
        if (i == 0) {
            out.append('(');
        } else {
            out.appendShort(", ", 2);
        }
        // An empty key shows its value alone.
        if (piece.keyLength != 0) {
            out.appendShort(piece.key, piece.keyLength);
            out.append(':');
        }
        piece.append(out, piece.value);
    }
    if (m_pending != 0) out.append(')');
}

void Record::emit(int level) const {
    if (!m_active || !wanted(level)) return;
    LineText line;
    formatInto(line);
    logAt(level, line.c_str(), line.size());
}

}  // namespace log
}  // namespace nimbra
