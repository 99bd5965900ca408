// What the flat C interface accepts and refuses: struct sizes older and newer than the library
// knows, malformed arguments of every kind, indexes out of range in the views, and its texts.
#include <cstring>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CLayer.h"

namespace nimbra {
namespace capi_test {
namespace {

using namespace std::chrono_literals;

// A struct followed by fields of a newer version that this library does not know, all set.
template <typename T> struct Newer {
    T known;
    unsigned char unknown[24];
};
template <typename T> Newer<T> newer(const T& known) {
    Newer<T> n;
    std::memset(&n, 0xA5, sizeof n);
    n.known = known;
    n.known.struct_size = sizeof n;
    return n;
}

struct SizeCase {
    const char* name;
    // Tries the call with the struct's size set to `size`; the status, and whether the struct
    // was used (its callbacks called, its parameters in effect) when the call succeeded.
    std::function<nimbra_status(uint32_t size, bool* used)> tryWith;
    uint32_t firstVersionSize;
};

TEST_F(CLayer, AStructSizeBelowTheFirstVersionIsRefusedAndOneAboveWhatTheLibraryKnowsIsAccepted) {
    startFleet();
    const std::vector<SizeCase> cases = {
        {"nimbra_init_params",
         [this](uint32_t size, bool* used) {
             nimbra_init_params p = m_params;
             p.struct_size = size;
             Newer<nimbra_init_params> n = newer(p);
             const nimbra_status s = size > sizeof p ? nimbra_init_with_test("c-layer", "1.0", &n.known, nullptr)
                                                     : nimbra_init_with_test("c-layer", "1.0", &p, nullptr);
             // Used: the test AP of the params is the one the link comes up to.
             *used = s == NIMBRA_OK && waitState(NIMBRA_STATE_ANONYMOUS);
             deinitAll();
             return s;
         },
         static_cast<uint32_t>(sizeof(nimbra_init_params))},
        {"nimbra_login_callbacks",
         [this](uint32_t size, bool* used) {
             EXPECT_EQ(nimbra_init_with_test("c-layer", "1.0", &m_params, nullptr), NIMBRA_OK);
             m_login.clear();
             nimbra_login_callbacks cb = Journal::loginCallbacks();
             cb.struct_size = size;
             Newer<nimbra_login_callbacks> n = newer(cb);
             const nimbra_status s = nimbra_login(kUid, size > sizeof cb ? &n.known : &cb, &m_login, nullptr);
             *used = s == NIMBRA_OK && m_login.waitFor("complete 200");
             deinitAll();
             if (s != NIMBRA_OK) {
                 EXPECT_EQ(m_login.events().size(), 0u) << "a struct too small to hold release";
             }
             return s;
         },
         static_cast<uint32_t>(sizeof(nimbra_login_callbacks))},
        {"nimbra_delegate_callbacks",
         [this](uint32_t size, bool* used) {
             m_session.clear();
             nimbra_delegate_callbacks cb = Journal::delegateCallbacks();
             cb.struct_size = size;
             Newer<nimbra_delegate_callbacks> n = newer(cb);
             nimbra_delegate* d = reinterpret_cast<nimbra_delegate*>(1);
             const nimbra_status s = nimbra_delegate_create(size > sizeof cb ? &n.known : &cb, &m_session, &d);
             if (s != NIMBRA_OK) {
                 EXPECT_EQ(d, nullptr);
                 return s;
             }
             EXPECT_EQ(nimbra_add_delegate(d), NIMBRA_OK);
             EXPECT_EQ(nimbra_init_with_test("c-layer", "1.0", &m_params, nullptr), NIMBRA_OK);
             *used = m_session.waitFor("state 0->1");
             deinitAll();
             EXPECT_EQ(nimbra_delegate_destroy(d), NIMBRA_OK);
             return s;
         },
         static_cast<uint32_t>(sizeof(nimbra_delegate_callbacks))},
        {"nimbra_listener_callbacks",
         [this](uint32_t size, bool* used) {
             m_session.clear();
             nimbra_listener_callbacks cb = Journal::listenerCallbacks();
             cb.struct_size = size;
             Newer<nimbra_listener_callbacks> n = newer(cb);
             nimbra_listener* l = nullptr;
             const nimbra_status s = nimbra_listener_create(size > sizeof cb ? &n.known : &cb, &m_session, &l);
             if (s != NIMBRA_OK) return s;
             EXPECT_EQ(nimbra_init_with_test("c-layer", "1.0", &m_params, nullptr), NIMBRA_OK);
             EXPECT_EQ(nimbra_add_listener(l), NIMBRA_OK);
             EXPECT_EQ(login(m_login), NIMBRA_OK);
             fleet::Push push;
             push.body = "sized";
             push.svcType = 5;
             if (waitState(NIMBRA_STATE_LOGGED_IN)) m_fleet->push(0, push);
             *used = m_session.waitFor("uid 5 sized");
             deinitAll();
             EXPECT_EQ(nimbra_listener_destroy(l), NIMBRA_OK);
             return s;
         },
         static_cast<uint32_t>(sizeof(nimbra_listener_callbacks))},
        {"nimbra_analytics_callbacks",
         [](uint32_t size, bool* used) {
             nimbra_analytics_callbacks cb{};
             cb.struct_size = size;
             Newer<nimbra_analytics_callbacks> n = newer(cb);
             nimbra_analytics* a = nullptr;
             const nimbra_status s = nimbra_analytics_create(size > sizeof cb ? &n.known : &cb, nullptr, &a);
             *used = s == NIMBRA_OK;
             if (a) {
                 EXPECT_EQ(nimbra_analytics_destroy(a), NIMBRA_OK);
             }
             return s;
         },
         static_cast<uint32_t>(sizeof(nimbra_analytics_callbacks))},
    };
    for (const SizeCase& c : cases) {
        bool used = false;
        EXPECT_EQ(c.tryWith(c.firstVersionSize - 1, &used), NIMBRA_E_INVALID_ARG) << c.name << " one byte short";
        EXPECT_EQ(c.tryWith(0, &used), NIMBRA_E_INVALID_ARG) << c.name << " size 0";
        used = false;
        EXPECT_EQ(c.tryWith(c.firstVersionSize, &used), NIMBRA_OK) << c.name << " as known";
        EXPECT_TRUE(used) << c.name << " as known";
        used = false;
        EXPECT_EQ(c.tryWith(sizeof(Newer<char[1]>) + c.firstVersionSize, &used), NIMBRA_OK) << c.name << " newer";
        EXPECT_TRUE(used) << c.name << " newer";
    }
}

// ---- malformed arguments -----------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    std::function<nimbra_status()> call;
    nimbra_status expected;
};

TEST_F(CLayer, MalformedArgumentsAreRefusedWithTheirStatusAndSendNothing) {
    startFleet();
    const std::string good = rawPacket(0x00ABCD58, "hello");
    std::string longer = good;
    longer[0] = static_cast<char>(longer[0] + 1);  // the header says one byte more than given
    nimbra_groups* apps = nullptr;
    nimbra_groups* groups = nullptr;
    nimbra_groups* appGroups = nullptr;
    ASSERT_EQ(nimbra_groups_create(NIMBRA_GROUPS_APP_ID, &apps), NIMBRA_OK);
    ASSERT_EQ(nimbra_groups_create(NIMBRA_GROUPS_GROUP, &groups), NIMBRA_OK);
    ASSERT_EQ(nimbra_groups_create(NIMBRA_GROUPS_APP_GROUP, &appGroups), NIMBRA_OK);
    const uint32_t ids[] = {1, 2};
    nimbra_groups* out = reinterpret_cast<nimbra_groups*>(1);
    char address[NIMBRA_AP_ADDRESS_SIZE];
    uint16_t port = 0;

    const std::vector<ArgumentCase> beforeInit = {
        {"send_raw before init", [&] { return nimbra_send_raw(good.data(), uint32_t(good.size()), 0x00ABCD58, "t"); },
         NIMBRA_E_NOT_INITIALIZED},
        {"subscribe before init", [&] { return nimbra_subscribe(groups, nullptr); }, NIMBRA_E_NOT_INITIALIZED},
        {"logout before init", [] { return nimbra_logout(nullptr); }, NIMBRA_E_NOT_INITIALIZED},
        {"deinit before init", [] { return nimbra_deinit(nullptr); }, NIMBRA_E_NOT_INITIALIZED},
        {"set_analytics before init", [] { return nimbra_set_analytics(nullptr); }, NIMBRA_E_NOT_INITIALIZED},
    };
    for (const ArgumentCase& c : beforeInit) EXPECT_EQ(c.call(), c.expected) << c.name;

    ASSERT_TRUE(initAndLink());
    const std::vector<ArgumentCase> cases = {
        {"send_raw: header longer than len",
         [&] { return nimbra_send_raw(longer.data(), uint32_t(longer.size()), 0x00ABCD58, "t"); },
         NIMBRA_E_INVALID_ARG},
        {"send_raw: len below a header", [&] { return nimbra_send_raw(good.data(), 9, 0x00ABCD58, "t"); },
         NIMBRA_E_INVALID_ARG},
        {"send_raw: null packet", [] { return nimbra_send_raw(nullptr, 10, 0x00ABCD58, "t"); }, NIMBRA_E_INVALID_ARG},
        {"groups_create: kind 0", [&] { return nimbra_groups_create(0, &out); }, NIMBRA_E_INVALID_ARG},
        {"groups_create: kind 4", [&] { return nimbra_groups_create(4, &out); }, NIMBRA_E_INVALID_ARG},
        {"groups_create: null out", [] { return nimbra_groups_create(NIMBRA_GROUPS_GROUP, nullptr); },
         NIMBRA_E_INVALID_ARG},
        {"join on app ids", [&] { return nimbra_groups_join(apps, 1, 1); }, NIMBRA_E_INVALID_ARG},
        {"join on app groups", [&] { return nimbra_groups_join(appGroups, 1, 1); }, NIMBRA_E_INVALID_ARG},
        {"app ids on groups", [&] { return nimbra_groups_add_app_ids(groups, ids, 2); }, NIMBRA_E_INVALID_ARG},
        {"app ids on app groups", [&] { return nimbra_groups_add_app_ids(appGroups, ids, 2); }, NIMBRA_E_INVALID_ARG},
        {"app group on groups", [&] { return nimbra_groups_add_app_group(groups, 1, 1, ids, 2); },
         NIMBRA_E_INVALID_ARG},
        {"app group on app ids", [&] { return nimbra_groups_add_app_group(apps, 1, 1, ids, 2); }, NIMBRA_E_INVALID_ARG},
        {"app ids: null ids with a count", [&] { return nimbra_groups_add_app_ids(apps, nullptr, 2); },
         NIMBRA_E_INVALID_ARG},
        {"subscribe: null groups", [] { return nimbra_subscribe(nullptr, nullptr); }, NIMBRA_E_INVALID_ARG},
        {"ap_endpoint: a 4-byte buffer", [&] { return nimbra_ap_endpoint(address, 4, &port, nullptr); },
         NIMBRA_E_BUFFER_TOO_SMALL},
        {"ap_endpoint: null buffer with a size", [&] { return nimbra_ap_endpoint(nullptr, 8, &port, nullptr); },
         NIMBRA_E_INVALID_ARG},
        {"login: no callbacks", [] { return nimbra_login(kUid, nullptr, nullptr, nullptr); }, NIMBRA_E_INVALID_ARG},
        {"delegate_create: null out",
         [] {
             const nimbra_delegate_callbacks cb = Journal::delegateCallbacks();
             return nimbra_delegate_create(&cb, nullptr, nullptr);
         },
         NIMBRA_E_INVALID_ARG},
        {"logger_create: no function",
         [] {
             nimbra_logger* l = nullptr;
             return nimbra_logger_create(nullptr, nullptr, &l);
         },
         NIMBRA_E_INVALID_ARG},
        {"add_delegate: null", [] { return nimbra_add_delegate(nullptr); }, NIMBRA_E_INVALID_ARG},
        {"add_listener: null", [] { return nimbra_add_listener(nullptr); }, NIMBRA_E_INVALID_ARG},
        {"add_logger: null", [] { return nimbra_add_logger(nullptr); }, NIMBRA_E_INVALID_ARG},
        {"delegate_destroy: null", [] { return nimbra_delegate_destroy(nullptr); }, NIMBRA_E_INVALID_ARG},
        {"groups_destroy: null", [] { return nimbra_groups_destroy(nullptr); }, NIMBRA_E_INVALID_ARG},
        {"message_body: null message",
         [] {
             const void* d = nullptr;
             uint32_t n = 0;
             return nimbra_message_body(nullptr, &d, &n);
         },
         NIMBRA_E_INVALID_ARG},
        {"dict_count: null dict",
         [] {
             uint32_t n = 0;
             return nimbra_dict_count(nullptr, &n);
         },
         NIMBRA_E_INVALID_ARG},
    };
    for (const ArgumentCase& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << "a refused create leaves no handle";
    EXPECT_STREQ(address, "") << "a buffer too small holds an empty text";
    EXPECT_EQ(port, m_fleet->apPorts().at(0)) << "and the port is still given";
    EXPECT_EQ(nimbra_ap_endpoint(address, sizeof address, &port, nullptr), NIMBRA_OK);
    EXPECT_STREQ(address, "127.0.0.2");

    // The refused packets never reached the AP; a good one does.
    ASSERT_EQ(nimbra_send_raw(good.data(), uint32_t(good.size()), 0x00ABCD58, "t"), NIMBRA_OK);
    const std::optional<fleet::FleetEvent> got = m_fleet->waitEvent("unknown");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->length, good.size());
    EXPECT_EQ(m_fleet->count("unknown"), 1u);
    uint64_t id = 7;
    EXPECT_EQ(nimbra_subscribe(apps, &id), NIMBRA_OK);
    EXPECT_EQ(id, 0u) << "an empty request sends nothing and has no id";
    for (nimbra_groups* g : {apps, groups, appGroups}) EXPECT_EQ(nimbra_groups_destroy(g), NIMBRA_OK);
}

// ---- views and tokens lent to callbacks --------------------------------------------------

struct Lent {
    std::mutex mutex;
    std::vector<std::string> seen;
    void note(const std::string& s) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(s);
    }
};

int32_t NIMBRA_CALL checkToken(void* user, nimbra_token* token) {
    Lent& l = *static_cast<Lent*>(user);
    l.note("field 5: " + std::to_string(nimbra_token_set_text(token, 5, "x", 1)));
    l.note("field -1: " + std::to_string(nimbra_token_set_text(token, -1, "x", 1)));
    l.note("null bytes: " + std::to_string(nimbra_token_set_text(token, NIMBRA_TOKEN_STR2, nullptr, 3)));
    l.note("null token: " + std::to_string(nimbra_token_set_uid(nullptr, 1)));
    nimbra_token_set_text(token, NIMBRA_TOKEN_TICKET, "ticket-with-more", 6);
    return 0;
}

void NIMBRA_CALL checkHeaders(void* user, uint32_t, const nimbra_message* m) {
    Lent& l = *static_cast<Lent*>(user);
    const nimbra_dict* headers = nullptr;
    uint32_t count = 99;
    const char* proto = nullptr;
    const char* value = "unset";
    nimbra_message_headers(m, &headers);
    nimbra_dict_count(headers, &count);
    nimbra_message_proto(m, &proto);
    l.note("headers " + std::to_string(count) + ", proto \"" + proto + "\"");
    l.note("item at count: " + std::to_string(nimbra_dict_item(headers, count, nullptr, nullptr)));
    const nimbra_status missing = nimbra_dict_value(headers, "missing", &value);
    l.note("value for a missing key: " + std::to_string(missing) + (value == nullptr ? " null" : " not null"));
}

void NIMBRA_CALL checkEvent(void* user, const char* id, const nimbra_dict* fields) {
    Lent& l = *static_cast<Lent*>(user);
    uint32_t count = 0;
    nimbra_dict_count(fields, &count);
    const char* key = nullptr;
    const char* value = nullptr;
    const nimbra_status first = nimbra_dict_item(fields, 0, &key, &value);
    const char* again = nullptr;
    nimbra_dict_value(fields, key ? key : "", &again);
    l.note(std::string("event ") + id + ": first " + std::to_string(first) + (again == value ? " found" : " lost") +
           ", item at count " + std::to_string(nimbra_dict_item(fields, count, &key, &value)) + ", huge index " +
           std::to_string(nimbra_dict_item(fields, 0x80000000u, &key, &value)));
}

TEST_F(CLayer, TheLentViewsAndTokenRefuseAnIndexOutOfRangeAndBadFieldsWithAStatus) {
    startFleet();
    ASSERT_TRUE(initAndLink());
    Lent lent;
    const nimbra_listener_callbacks lc = {sizeof lc, nullptr, checkHeaders, nullptr, nullptr};
    const nimbra_analytics_callbacks ac = {sizeof ac, nullptr, nullptr, checkEvent};
    nimbra_listener* listener = nullptr;
    nimbra_analytics* analytics = nullptr;
    ASSERT_EQ(nimbra_listener_create(&lc, &lent, &listener), NIMBRA_OK);
    ASSERT_EQ(nimbra_analytics_create(&ac, &lent, &analytics), NIMBRA_OK);
    ASSERT_EQ(nimbra_add_listener(listener), NIMBRA_OK);
    ASSERT_EQ(nimbra_set_analytics(analytics), NIMBRA_OK);
    const nimbra_login_callbacks cb = {sizeof cb, checkToken, nullptr, nullptr};
    ASSERT_EQ(nimbra_login(kUid, &cb, &lent, nullptr), NIMBRA_OK);
    ASSERT_TRUE(waitState(NIMBRA_STATE_LOGGED_IN));
    fleet::Push push;
    m_fleet->push(0, push);
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(lent.mutex);
        return lent.seen.size() >= 8;
    }));
    deinitAll();
    EXPECT_EQ(nimbra_listener_destroy(listener), NIMBRA_OK);
    EXPECT_EQ(nimbra_analytics_destroy(analytics), NIMBRA_OK);

    const std::string invalid = std::to_string(NIMBRA_E_INVALID_ARG);
    std::lock_guard<std::mutex> g(lent.mutex);
    const std::vector<std::string> expected = {
        "field 5: " + invalid,
        "field -1: " + invalid,
        "null bytes: " + invalid,
        "null token: " + invalid,
        "event qvtapfsucc: first 0 found, item at count " + invalid + ", huge index " + invalid,
        "headers 0, proto \"\"",
        "item at count: " + invalid,
        "value for a missing key: 0 null",
    };
    EXPECT_EQ(std::vector<std::string>(lent.seen.begin(), lent.seen.begin() + 8), expected);
    // The token went out as set: only the ticket's first six bytes (its length is logged).
    EXPECT_TRUE(m_log.contains("ticketLen:6"));
}

TEST_F(CLayer, TheVersionTextIsTheOneTheLibraryLogsAndTheVersionNumberMatchesIt) {
    startFleet();
    ASSERT_TRUE(initAndLink());
    EXPECT_TRUE(m_log.contains(std::string("sdkVersion:") + nimbra_version_text()));
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(nimbra_version_text(), "%u.%u.%u", &major, &minor, &patch), 3);
    EXPECT_EQ(nimbra_version(), major << 16 | minor << 8 | patch);
    EXPECT_EQ(nimbra_abi_version(), uint32_t{NIMBRA_C_ABI_VERSION});
    const std::vector<nimbra_status> statuses = {NIMBRA_OK,          NIMBRA_E_INVALID_ARG, NIMBRA_E_NOT_INITIALIZED,
                                                 NIMBRA_E_REENTRANT, NIMBRA_E_INIT_FAILED, NIMBRA_E_BUFFER_TOO_SMALL,
                                                 NIMBRA_E_NO_MEMORY, NIMBRA_E_INTERNAL};
    std::set<std::string> texts;
    for (nimbra_status s : statuses) texts.insert(nimbra_status_text(s));
    EXPECT_EQ(texts.size(), statuses.size()) << "one text per status";
    EXPECT_EQ(texts.count("unknown status"), 0u);
    EXPECT_STREQ(nimbra_status_text(-8), "unknown status");
    EXPECT_STREQ(nimbra_status_text(1), "unknown status");
}

}  // namespace
}  // namespace capi_test
}  // namespace nimbra
