#include "CLayer.h"

#include <algorithm>

#include "support/Bounded.h"

namespace nimbra {
namespace capi_test {
namespace {

using namespace std::chrono_literals;

// A loopback address the library never connects from (as in the link fault tests): a connect to
// a stopped AP's port can never be answered by the connecting socket itself.
constexpr const char* kHost = "127.0.0.2";

Journal& journalOf(void* user) { return *static_cast<Journal*>(user); }

std::string bodyOf(const nimbra_message* m) {
    const void* data = nullptr;
    uint32_t size = 0;
    if (nimbra_message_body(m, &data, &size) != NIMBRA_OK) return "<no body>";
    return std::string(static_cast<const char*>(data), size);
}

int32_t NIMBRA_CALL getToken(void* user, nimbra_token* token) {
    Journal& j = journalOf(user);
    j.note("token");
    if (j.tokensRefused > 0) {
        --j.tokensRefused;
        return 1;
    }
    nimbra_token_set_text(token, NIMBRA_TOKEN_TICKET, "c-layer-ticket", -1);
    nimbra_token_set_text(token, NIMBRA_TOKEN_ACCOUNT, "c-layer", -1);
    return 0;
}
void NIMBRA_CALL onComplete(void* user, const uint64_t*, const nimbra_code* code) {
    journalOf(user).note("complete " + std::to_string(code->value));
}
void NIMBRA_CALL onRelease(void* user) { journalOf(user).note("release"); }

void NIMBRA_CALL onState(void* user, int32_t from, int32_t to) {
    journalOf(user).note("state " + std::to_string(from) + "->" + std::to_string(to));
}
void NIMBRA_CALL onConn(void* user, int32_t status) { journalOf(user).note("conn " + std::to_string(status)); }
void NIMBRA_CALL onKicked(void* user, const nimbra_code* code) {
    journalOf(user).note("kicked " + std::to_string(code->value));
}
void NIMBRA_CALL onReauth(void* user) { journalOf(user).note("reauth"); }

void NIMBRA_CALL onRaw(void* user, uint32_t uri, const void*, uint32_t) {
    journalOf(user).note("raw " + std::to_string(uri));
}
void NIMBRA_CALL onUid(void* user, uint32_t type, const nimbra_message* m) {
    journalOf(user).note("uid " + std::to_string(type) + " " + bodyOf(m));
}
void NIMBRA_CALL onGroup(void* user, uint32_t sid, uint32_t gid, uint32_t type, const nimbra_message* m) {
    journalOf(user).note("group " + std::to_string(sid) + " " + std::to_string(gid) + " " + std::to_string(type) + " " +
                         bodyOf(m));
}
void NIMBRA_CALL onRpc(void* user, uint32_t type, const nimbra_message* m) {
    journalOf(user).note("rpc " + std::to_string(type) + " " + bodyOf(m));
}

}  // namespace

void Journal::note(const std::string& entry) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(entry);
    m_cv.notify_all();
}

std::vector<std::string> Journal::events() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

size_t Journal::count(const std::string& entry) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), entry));
}

size_t Journal::countPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_events.begin(), m_events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

bool Journal::waitFor(const std::string& entry, size_t times, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, test::scaled(limit), [&] {
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), entry)) >= times;
    });
}

void Journal::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.clear();
}

nimbra_login_callbacks Journal::loginCallbacks() {
    nimbra_login_callbacks c{};
    c.struct_size = sizeof c;
    c.get_token = getToken;
    c.on_complete = onComplete;
    c.release = onRelease;
    return c;
}

nimbra_delegate_callbacks Journal::delegateCallbacks() {
    nimbra_delegate_callbacks c{};
    c.struct_size = sizeof c;
    c.on_state_changed = onState;
    c.on_connection_changed = onConn;
    c.on_kicked = onKicked;
    c.on_reauth = onReauth;
    return c;
}

nimbra_listener_callbacks Journal::listenerCallbacks() {
    nimbra_listener_callbacks c{};
    c.struct_size = sizeof c;
    c.on_recv_raw = onRaw;
    c.on_uid_message = onUid;
    c.on_group_message = onGroup;
    c.on_rpc_message = onRpc;
    return c;
}

void CLayer::SetUp() {
    // The first session creates the process-wide objects, which stay: what is left behind is
    // counted against the state after one whole session.
    startFleet();
    ASSERT_TRUE(initAndLink());
    ASSERT_EQ(login(m_login), NIMBRA_OK);
    ASSERT_TRUE(m_login.waitFor("complete 200"));
    deinitAll();
    m_fleet->stop();
    m_fleet.reset();
    m_before.emplace();
    m_log.clear();
    m_session.clear();
    m_login.clear();
}

void CLayer::TearDown() {
    deinitAll();
    if (m_delegate) {
        EXPECT_EQ(nimbra_delegate_destroy(m_delegate), NIMBRA_OK);
    }
    m_delegate = nullptr;
    if (m_fleet) m_fleet->stop();
    m_fleet.reset();
    if (m_before) {
        EXPECT_TRUE(m_before->threadsBack()) << "a thread of the library was left running";
        EXPECT_TRUE(m_before->handlesBack()) << "a socket or handle was left open";
    }
}

void CLayer::deinitAll() {
    test::endsWithin(10000ms, "deinit", [] {
        int32_t count = 1;
        while (nimbra_deinit(&count) == NIMBRA_OK && count > 0) {
        }
    });
}

void CLayer::startFleet(fleet::FleetConfig config) {
    config.host = kHost;
    if (config.ap.empty()) config.ap.emplace_back();
    m_fleet.reset(new fleet::Fleet(config));
    ASSERT_TRUE(m_fleet->start());
    m_params = nimbra_init_params{};
    m_params.struct_size = sizeof m_params;
    m_params.ap_test_ip = kHost;
    m_params.ap_test_port = m_fleet->apPorts().at(0);
}

bool CLayer::initAndLink() {
    if (m_delegate == nullptr) {
        const nimbra_delegate_callbacks cb = Journal::delegateCallbacks();
        if (nimbra_delegate_create(&cb, &m_session, &m_delegate) != NIMBRA_OK) return false;
    }
    if (nimbra_add_delegate(m_delegate) != NIMBRA_OK) return false;
    int32_t count = 0;
    if (nimbra_init_with_test("c-layer", "1.0", &m_params, &count) != NIMBRA_OK || count != 1) return false;
    return waitState(NIMBRA_STATE_ANONYMOUS);
}

nimbra_status CLayer::login(Journal& journal, uint64_t uid, uint64_t* id) {
    const nimbra_login_callbacks cb = Journal::loginCallbacks();
    uint64_t ignored = 0;
    return nimbra_login(uid, &cb, &journal, id ? id : &ignored);
}

bool CLayer::waitState(int32_t state, std::chrono::milliseconds limit) {
    return test::waitUntil([state] { return nimbra_state() == state; }, limit);
}

std::string rawPacket(uint32_t uri, const std::string& body) {
    std::string p;
    const uint32_t length = static_cast<uint32_t>(10 + body.size());
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((uri >> (8 * i)) & 0xFF));
    p.push_back(static_cast<char>(200));
    p.push_back(0);
    return p + body;
}

}  // namespace capi_test
}  // namespace nimbra
