/* msvc_host.c - a host of nimbra_c.dll built for the MSVC ABI: the sample host's run, start to end.
 *
 *     nimbra_msvc_host.exe (--lbs HOST:PORT | --ap HOST:PORT) [--uid N] [--listen S] [--timeout S]
 *
 * Built with stdcall as its default calling convention (MSVC's /Gz, clang's -mrtd) and linked
 * against an import library made from nimbra_c.def: the NIMBRA_CALL (__cdecl) on every function
 * and callback type of the header is what keeps the calls right. Every callback here is declared
 * NIMBRA_CALL; without it the compiler refuses to store it in the callbacks struct.
 *
 * Starts a session against the test LBS server or access point given, logs a user in,
 * subscribes, sends a raw packet that the fleet simulator echoes back, listens until a push of
 * every kind has arrived, logs out and ends the session; then prints each check and exits 0 when
 * all passed, 1 otherwise, 2 for a bad command line. It imports kernel32 and nimbra_c.dll only.
 */
#include "nimbra/nimbra_c.h"
#include "tinyrt.h"

#define RAW_URI 0x00ABCD58u /* a uri the library does not know: it comes back raw */

static const char kBody[] = "hello from the msvc host";
static unsigned char g_packet[10 + sizeof kBody - 1];

/* What the callbacks told. They come on the library's threads; the counters are written with
   interlocked increments and read with rt_load. */
static struct {
    uint32_t main_thread;
    uint64_t uid;
    int32_t volatile tokens_asked, completions, releases, log_lines, records;
    int32_t volatile complete_code;
    uint64_t volatile complete_id;
    int32_t volatile raw_echoes, uid_pushes, group_pushes, rpc_pushes;
    int32_t volatile on_main_thread;
    int32_t volatile reentrant_tried;
    nimbra_status volatile reentrant[3];
    int32_t volatile state_in_callback;
    nimbra_listener* listener;
} g;

static void noteThread(void) {
    if (GetCurrentThreadId() == g.main_thread) InterlockedIncrement(&g.on_main_thread);
}

/* ---- callbacks: every one NIMBRA_CALL ---------------------------------------------------- */

static void NIMBRA_CALL onLog(void* user, int32_t level, const char* text) {
    (void)user, (void)level, (void)text;
    InterlockedIncrement(&g.log_lines); /* log lines come on any thread, also the caller's */
}

static void NIMBRA_CALL onStateChanged(void* user, int32_t from, int32_t to) {
    (void)user, (void)from, (void)to;
    noteThread();
}

static int32_t NIMBRA_CALL getToken(void* user, nimbra_token* token) {
    (void)user;
    noteThread();
    nimbra_token_set_uid(token, g.uid);
    nimbra_token_set_text(token, NIMBRA_TOKEN_TICKET, "msvc-ticket", -1);
    InterlockedIncrement(&g.tokens_asked);
    return 0;
}

static void NIMBRA_CALL onLoginComplete(void* user, const uint64_t* request_id, const nimbra_code* code) {
    (void)user;
    noteThread();
    g.complete_id = *request_id;
    g.complete_code = (int32_t)code->value;
    InterlockedIncrement(&g.completions);
}

static void NIMBRA_CALL onRelease(void* user) {
    (void)user;
    noteThread();
    InterlockedIncrement(&g.releases);
}

static void NIMBRA_CALL onRecvRaw(void* user, uint32_t uri, const void* packet, uint32_t length) {
    (void)user;
    noteThread();
    if (uri == RAW_URI && length == sizeof g_packet && rt_memeq(packet, g_packet, length))
        InterlockedIncrement(&g.raw_echoes);
}

static void onAnyMessage(const nimbra_message* message, int32_t volatile* counter) {
    const void* data = 0;
    uint32_t size = 0;
    noteThread();
    nimbra_message_body(message, &data, &size);
    if (InterlockedCompareExchange(&g.reentrant_tried, 1, 0) == 0) {
        /* The waiting functions refuse to run on the library's thread, from inside its call. */
        g.reentrant[0] = nimbra_logout(0);
        g.reentrant[1] = nimbra_remove_listener(g.listener);
        g.reentrant[2] = nimbra_listener_destroy(g.listener);
        g.state_in_callback = nimbra_state();
    }
    InterlockedIncrement(counter);
}

static void NIMBRA_CALL onUidMessage(void* user, uint32_t service_type, const nimbra_message* message) {
    (void)user, (void)service_type;
    onAnyMessage(message, &g.uid_pushes);
}

static void NIMBRA_CALL onGroupMessage(void* user, uint32_t session_id, uint32_t user_group_id, uint32_t service_type,
                                       const nimbra_message* message) {
    (void)user, (void)session_id, (void)user_group_id, (void)service_type;
    onAnyMessage(message, &g.group_pushes);
}

static void NIMBRA_CALL onRpcMessage(void* user, uint32_t service_type, const nimbra_message* message) {
    (void)user, (void)service_type;
    onAnyMessage(message, &g.rpc_pushes);
}

static void NIMBRA_CALL onStat(void* user, const uint64_t* id, const char* uri, const char* name, uint32_t value) {
    (void)user, (void)id, (void)uri, (void)name, (void)value;
    InterlockedIncrement(&g.records);
}

static void NIMBRA_CALL onUriStat(void* user, const uint64_t* id, const char* name, const uint64_t* value,
                                  const char* code) {
    (void)user, (void)id, (void)name, (void)value, (void)code;
    InterlockedIncrement(&g.records);
}

static void NIMBRA_CALL onEvent(void* user, const char* event_id, const nimbra_dict* fields) {
    (void)user, (void)event_id, (void)fields;
    InterlockedIncrement(&g.records);
}

/* ---- the run ------------------------------------------------------------------------------ */

static int g_failed;

static void check(int ok, const char* what) {
    rt_puts(ok ? "  [ ok ] " : "  [FAIL] ");
    rt_puts(what);
    rt_puts("\n");
    if (!ok) ++g_failed;
}

static int32_t linkUp(void) {
    const int32_t s = nimbra_state();
    return s == NIMBRA_STATE_ANONYMOUS || s == NIMBRA_STATE_LOGGED_IN;
}
static int32_t loginCompleted(void) { return rt_load(&g.completions) > 0; }
static int32_t loggedIn(void) { return nimbra_state() == NIMBRA_STATE_LOGGED_IN; }
static int32_t rawEchoed(void) { return rt_load(&g.raw_echoes) > 0; }
static int32_t everyPushKind(void) {
    return rt_load(&g.uid_pushes) > 0 && rt_load(&g.group_pushes) > 0 && rt_load(&g.rpc_pushes) > 0;
}
static int32_t userIdSet(void) { return nimbra_user_id() == g.uid; }
static int32_t released(void) { return rt_load(&g.releases) > 0; }

/* Polls until done() or seconds have passed. */
static int waitUntil(int32_t (*done)(void), uint32_t seconds) {
    const uint32_t start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > seconds * 1000u) return 0;
        Sleep(10);
    }
    return 1;
}

/* HOST:PORT into host (NUL-terminated in place) and port. */
static int hostPort(char* text, const char** host, uint16_t* port) {
    uint32_t i = rt_strlen(text);
    while (i > 0 && text[i - 1] != ':') --i;
    if (i < 2) return 0;
    text[i - 1] = '\0';
    *host = text;
    *port = (uint16_t)rt_parse_u32(text + i, 65535);
    return *port != 0;
}

static int usage(const char* what) {
    rt_puts("msvc host: ");
    rt_puts(what);
    rt_puts("\nusage: nimbra_msvc_host.exe (--lbs HOST:PORT | --ap HOST:PORT) [--uid N] [--listen S] [--timeout S]\n");
    return 2;
}

static int run(int argc, char** argv) {
    const char* host = 0;
    uint16_t port = 0;
    int viaLbs = 0, i;
    uint32_t listen = 10, timeout = 20;
    int32_t count = -1, threadsBefore, threadsDuring, threadsAfter;
    nimbra_status st, st2;
    nimbra_init_params params;
    nimbra_delegate_callbacks delegateCbs;
    nimbra_login_callbacks loginCbs;
    nimbra_listener_callbacks listenerCbs;
    nimbra_analytics_callbacks analyticsCbs;
    nimbra_logger* logger = 0;
    nimbra_delegate* observer = 0;
    nimbra_analytics* analytics = 0;
    nimbra_groups* apps = 0;
    nimbra_groups* group = 0;
    uint64_t loginId = 0, subId = 0, joinId = 0, logoutId = 0;
    const uint32_t appIds[2] = {1, 2};
    char address[NIMBRA_AP_ADDRESS_SIZE];
    uint16_t apPort = 0;
    uint32_t apType = 0;

    g.main_thread = GetCurrentThreadId();
    g.uid = 1001;
    for (i = 1; i < argc; i += 2) { /* every option has a value */
        char* next = i + 1 < argc ? argv[i + 1] : 0;
        if ((rt_streq(argv[i], "--lbs") || rt_streq(argv[i], "--ap")) && next) {
            viaLbs = rt_streq(argv[i], "--lbs");
            if (!hostPort(next, &host, &port)) return usage("--lbs and --ap want HOST:PORT");
        } else if (rt_streq(argv[i], "--uid") && next && (g.uid = rt_parse_u32(next, 0xFFFFFFFFu)) != 0) {
        } else if (rt_streq(argv[i], "--listen") && next && (listen = rt_parse_u32(next, 3600)) != 0) {
        } else if (rt_streq(argv[i], "--timeout") && next && (timeout = rt_parse_u32(next, 3600)) != 0) {
        } else {
            return usage("bad argument");
        }
    }
    if (!host) return usage("--lbs or --ap is needed");
    if (nimbra_abi_version() != NIMBRA_C_ABI_VERSION) {
        rt_puts("msvc host: the library has another C ABI than this host\n");
        return 1;
    }
    rt_puts("msvc host: nimbra ");
    rt_puts(nimbra_version_text());
    rt_puts(", user ");
    rt_put_u64(g.uid);
    rt_puts("\n");

    /* The raw packet: the 10-byte header (length, uri, resCode 200; little endian) and the body. */
    for (i = 0; i < 4; ++i) {
        g_packet[i] = (unsigned char)((sizeof g_packet >> (8 * i)) & 0xFF);
        g_packet[4 + i] = (unsigned char)((RAW_URI >> (8 * i)) & 0xFF);
    }
    g_packet[8] = 200;
    g_packet[9] = 0;
    for (i = 0; i < (int)sizeof kBody - 1; ++i) g_packet[10 + i] = (unsigned char)kBody[i];

    threadsBefore = rt_thread_count();
    nimbra_logger_create(onLog, 0, &logger);
    nimbra_add_logger(logger);
    memset(&delegateCbs, 0, sizeof delegateCbs);
    delegateCbs.struct_size = sizeof delegateCbs;
    delegateCbs.on_state_changed = onStateChanged;
    nimbra_delegate_create(&delegateCbs, 0, &observer);
    nimbra_add_delegate(observer);

    /* 1. Start the session. */
    memset(&params, 0, sizeof params);
    params.struct_size = sizeof params;
    if (viaLbs) {
        params.lbs_test_ip = host;
        params.lbs_test_port = port;
    } else {
        params.ap_test_ip = host;
        params.ap_test_port = port;
    }
    st = nimbra_init_with_test("nimbra-msvc", "1.0", &params, &count);
    check(st == NIMBRA_OK && count == 1, "the library initialised");
    memset(&analyticsCbs, 0, sizeof analyticsCbs);
    analyticsCbs.struct_size = sizeof analyticsCbs;
    analyticsCbs.report_stat = onStat;
    analyticsCbs.report_uri_stat = onUriStat;
    analyticsCbs.report_event = onEvent;
    nimbra_analytics_create(&analyticsCbs, 0, &analytics);
    nimbra_set_analytics(analytics);
    check(waitUntil(linkUp, timeout), "a link to an access point came up");

    /* 2. Log the user in. */
    memset(&loginCbs, 0, sizeof loginCbs);
    loginCbs.struct_size = sizeof loginCbs;
    loginCbs.get_token = getToken;
    loginCbs.on_complete = onLoginComplete;
    loginCbs.release = onRelease;
    st = nimbra_login(g.uid, &loginCbs, 0, &loginId);
    check(st == NIMBRA_OK && waitUntil(loginCompleted, timeout) && rt_load(&g.completions) == 1 &&
              g.complete_id == loginId,
          "the login completed exactly once, with its request id");
    check(g.complete_code == NIMBRA_CODE_OK && waitUntil(loggedIn, 2),
          "the login was accepted and the session is LOGGED_IN");
    /* The user id is stored on the library's thread just after on_complete returns. */
    check(rt_load(&g.tokens_asked) >= 1 && waitUntil(userIdSet, 2), "the token was asked and the user id is set");

    threadsDuring = rt_thread_count();

    /* 3. The service: listener, subscriptions, a raw packet; then the pushes of every kind. */
    memset(&listenerCbs, 0, sizeof listenerCbs);
    listenerCbs.struct_size = sizeof listenerCbs;
    listenerCbs.on_recv_raw = onRecvRaw;
    listenerCbs.on_uid_message = onUidMessage;
    listenerCbs.on_group_message = onGroupMessage;
    listenerCbs.on_rpc_message = onRpcMessage;
    nimbra_listener_create(&listenerCbs, 0, &g.listener);
    check(nimbra_add_listener(g.listener) == NIMBRA_OK, "the listener was added");
    nimbra_groups_create(NIMBRA_GROUPS_APP_ID, &apps);
    nimbra_groups_add_app_ids(apps, appIds, 2);
    nimbra_groups_create(NIMBRA_GROUPS_GROUP, &group);
    nimbra_groups_join(group, 1, 1);
    check(nimbra_groups_join(apps, 1, 1) == NIMBRA_E_INVALID_ARG, "a builder call of another kind is refused");
    st = nimbra_subscribe(apps, &subId);
    st2 = nimbra_subscribe(group, &joinId);
    check(st == NIMBRA_OK && st2 == NIMBRA_OK && subId != 0 && joinId != 0, "the subscriptions were sent");
    nimbra_groups_destroy(apps);
    nimbra_groups_destroy(group);
    st = nimbra_ap_endpoint(address, sizeof address, &apPort, &apType);
    check(st == NIMBRA_OK && rt_streq(address, host) && apPort != 0, "the access point is the one asked for");
    check(nimbra_send_raw(g_packet, sizeof g_packet - 1, RAW_URI, "msvc") == NIMBRA_E_INVALID_ARG,
          "a packet whose header length is not its length is refused");
    nimbra_send_raw(g_packet, sizeof g_packet, RAW_URI, "msvc");
    check(waitUntil(rawEchoed, listen), "the raw packet came back whole");
    check(waitUntil(everyPushKind, listen), "a push of every kind (uid, group, rpc) reached the listener");
    check(rt_load(&g.reentrant_tried) && g.reentrant[0] == NIMBRA_E_REENTRANT && g.reentrant[1] == NIMBRA_E_REENTRANT &&
              g.reentrant[2] == NIMBRA_E_REENTRANT && g.state_in_callback == NIMBRA_STATE_LOGGED_IN,
          "inside a callback the waiting calls return NIMBRA_E_REENTRANT, the others work");
    check(rt_load(&g.on_main_thread) == 0, "every callback came on a library thread, none on the host's");
    check(nimbra_state() == NIMBRA_STATE_LOGGED_IN, "the session stayed LOGGED_IN");

    /* 4. Log out and end the session. */
    st = nimbra_logout(&logoutId);
    check(st == NIMBRA_OK && logoutId != 0, "logout was accepted");
    check(waitUntil(released, timeout), "the login was released once it ended");
    check(nimbra_remove_listener(g.listener) == NIMBRA_OK && nimbra_listener_destroy(g.listener) == NIMBRA_OK,
          "the listener was removed and destroyed");
    nimbra_remove_delegate(observer);
    nimbra_delegate_destroy(observer);
    st = nimbra_deinit(&count);
    check(st == NIMBRA_OK && count == 0 && nimbra_state() == NIMBRA_STATE_UNAVAILABLE, "deinit ended the session");
    check(nimbra_logout(0) == NIMBRA_E_NOT_INITIALIZED, "after deinit, logout is NIMBRA_E_NOT_INITIALIZED");
    nimbra_analytics_destroy(analytics);
    nimbra_remove_logger(logger);
    nimbra_logger_destroy(logger);
    check(rt_load(&g.releases) == 1 && rt_load(&g.completions) == 1, "release ran once and on_complete once in all");
    check(rt_load(&g.log_lines) > 0, "the log callback got the library's lines");
    threadsAfter = rt_thread_count();
    check(threadsBefore > 0 && threadsDuring > threadsBefore && threadsAfter == threadsBefore,
          "no thread of the library is left");

    rt_puts("  pushes: uid ");
    rt_put_i32(rt_load(&g.uid_pushes));
    rt_puts(", group ");
    rt_put_i32(rt_load(&g.group_pushes));
    rt_puts(", rpc ");
    rt_put_i32(rt_load(&g.rpc_pushes));
    rt_puts("; log lines ");
    rt_put_i32(rt_load(&g.log_lines));
    rt_puts("; analytics records ");
    rt_put_i32(rt_load(&g.records));
    rt_puts("; threads ");
    rt_put_i32(threadsBefore);
    rt_puts(" before, ");
    rt_put_i32(threadsDuring);
    rt_puts(" logged in, ");
    rt_put_i32(threadsAfter);
    rt_puts(" after\n");
    rt_puts(g_failed == 0 ? "msvc host: everything worked\n" : "msvc host: FAILED\n");
    return g_failed == 0 ? 0 : 1;
}

/* The entry point (lld-link /entry:host_entry): there is no C runtime to call a main. */
void __stdcall host_entry(void) {
    char** argv = 0;
    const int argc = rt_args(&argv);
    ExitProcess((uint32_t)run(argc, argv));
}
