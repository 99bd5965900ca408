/*
 * Gives callers a thin front over Engine: each Fleet method passes its arguments straight on, so
 * state, locking and threading are the engine's concern. The code of its own is the rendering of a
 * FleetEvent as one line of JSON, built by hand from two small helpers.
 */
#include "fleet/Fleet.h"

#include "fleet/FleetEngine.h"

namespace nimbra {
namespace fleet {

namespace {

std::string jsonEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    static const char* hex = "0123456789abcdef";
    // The unsigned type matters: as a negative char, a byte from 0x80 up would index hex out of
    // bounds below.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    out += "\\u00";
                    // High digit first: 0x1B gives 1, then b.
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Ports 80 and 81 give [80,81]; an empty list gives [], which is still valid JSON.
std::string portList(const std::vector<uint16_t>& ports) {
    std::string s = "[";
    for (size_t i = 0; i < ports.size(); ++i) s += (i ? "," : "") + std::to_string(ports[i]);
    return s + "]";
}

}  // namespace

std::string FleetEvent::json() const {
    std::string s = "{\"event\":\"" + jsonEscape(event) + "\"";
    // The ready line has a fixed shape: its keys appear even when there is nothing to list, and
    // the general fields below are skipped.
    if (event == "ready") {
        s += ",\"lbs\":" + portList(lbsPorts) + ",\"ap\":" + portList(apPorts) + ",\"collector\":";
        s += collectorPort ? std::to_string(collectorPort) : std::string("null");
        return s + "}";
    }
    // Role and transport are written unescaped, unlike event and text, so they must stay plain
    // words without quotes or backslashes.
    if (!role.empty()) s += ",\"role\":\"" + role + "\"";
    // Zero is a real server index, so absence is -1 here. For the numbers below, zero means
    // absent: a code of 0 leaves no key in the line.
    if (server >= 0) s += ",\"server\":" + std::to_string(server);
    if (conn) s += ",\"conn\":" + std::to_string(conn);
    if (!transport.empty()) s += ",\"transport\":\"" + transport + "\"";
    if (uri) s += ",\"uri\":" + std::to_string(uri);
    if (length) s += ",\"length\":" + std::to_string(length);
    if (hash) s += ",\"hash\":" + std::to_string(hash);
    if (seq) s += ",\"seq\":" + std::to_string(seq);
    if (code) s += ",\"code\":" + std::to_string(code);
    if (uid) s += ",\"uid\":" + std::to_string(uid);
    if (!text.empty()) s += ",\"text\":\"" + jsonEscape(text) + "\"";
    return s + "}";
}

Fleet::Fleet(FleetConfig config) : m_engine(new Engine(std::move(config))) {}
// Stops the engine before m_engine is destroyed, also when the caller has already called stop().
Fleet::~Fleet() { m_engine->stop(); }
bool Fleet::start() { return m_engine->start(); }
void Fleet::stop() { m_engine->stop(); }
bool Fleet::running() const { return m_engine->running(); }
const std::string& Fleet::host() const { return m_engine->host(); }
std::vector<uint16_t> Fleet::lbsPorts() const { return m_engine->lbsPorts(); }
std::vector<uint16_t> Fleet::apPorts() const { return m_engine->apPorts(); }
uint16_t Fleet::collectorPort() const { return m_engine->collectorPort(); }
test::HttpCollector* Fleet::collector() { return m_engine->collector(); }
void Fleet::setLbs(size_t index, const LbsConfig& config) { m_engine->setLbs(index, config); }
void Fleet::setAp(size_t index, const ApConfig& config) { m_engine->setAp(index, config); }
LbsConfig Fleet::lbsConfig(size_t index) const { return m_engine->lbsConfig(index); }
ApConfig Fleet::apConfig(size_t index) const { return m_engine->apConfig(index); }
void Fleet::push(size_t ap, const Push& push, uint64_t conn, uint32_t count) { m_engine->push(ap, push, conn, count); }
void Fleet::forceOut(size_t ap, uint64_t conn, uint32_t code, const std::string& desc) {
    m_engine->forceOut(ap, conn, code, desc);
}
void Fleet::misbehave(size_t ap, Misbehaviour what, uint64_t conn, const Push& push) {
    m_engine->misbehave(ap, what, conn, push);
}
void Fleet::sendKeyExchange(size_t ap, uint64_t conn) { m_engine->sendKeyExchange(ap, conn); }
void Fleet::sendRaw(size_t ap, const std::string& bytes, uint64_t conn) { m_engine->sendRaw(ap, bytes, conn); }
void Fleet::stopAp(size_t index) { m_engine->stopAp(index); }
bool Fleet::restartAp(size_t index) { return m_engine->restartAp(index); }
std::vector<FleetEvent> Fleet::events() const { return m_engine->events(); }
size_t Fleet::count(const std::string& event) const { return m_engine->count(event); }
std::optional<FleetEvent> Fleet::waitEvent(const std::function<bool(const FleetEvent&)>& match,
                                           std::chrono::milliseconds limit) {
    return m_engine->waitEvent(match, limit);
}
std::optional<FleetEvent> Fleet::waitEvent(const std::string& event, std::chrono::milliseconds limit) {
    // Capturing the name by reference is fine because the call blocks until the wait ends. Both
    // overloads use the same engine wait, so an event returned by one is not returned again by the
    // other.
    return m_engine->waitEvent([&](const FleetEvent& e) { return e.event == event; }, limit);
}

}  // namespace fleet
}  // namespace nimbra
