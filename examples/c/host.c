/* A host application in C99 on the flat C interface (nimbra/nimbra_c.h and libnimbra_c alone):
 * it starts a session against the servers given, logs a user in, listens to the service pushes,
 * sends a raw packet and subscribes, then logs out and ends the session, and checks each step.
 * Exit status 0 when every check passed, 1 when one failed, 2 for a bad command line.
 *
 *   host --ap HOST:PORT | --lbs HOST:PORT | --fleet-stdin   [--uid N] [--timeout S] [--log]
 *
 * --fleet-stdin reads the fleet simulator's ready line from standard input and connects its
 * first AP on 127.0.0.1 (nimbra-fleet ... | host --fleet-stdin). Against a fleet that pushes every
 * kind (nimbra-fleet --push-each MS --echo-unknown) it also checks that a push of each kind and
 * the echo of its raw packet arrive.
 *
 * C99 has no threads: host_system.h has the few calls that lock, sleep and count threads. */
#include "host_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nimbra/nimbra_c.h"

/* ---- what the callbacks are told (they come on the library's threads) --------------------- */

#define RAW_URI 0x00ABCD58u /* a uri the library does not know, so it comes back raw */
/* Travels without its terminating NUL: the packet holds sizeof kEcho - 1 bytes, and on_recv_raw
   compares against strlen(kEcho). */
static const char kEcho[] = "hello from the C host";

/* Counters rather than flags, so the run can tell a callback that came once from one that came
   twice. The callbacks write them under lock(), and the main thread reads them through snapshot(). */
struct seen {
    int tokens, completions, releases, kicks;
    uint32_t completion_code;
    int state_changes, logged_in_changes;
    int uid_pushes, rpc_pushes, sid_pushes, user_group_pushes, raw_pushes, echoes;
    int header_index_refused; /* a push's empty headers refuse index 0 */
    int records, log_lines;
};
static struct seen g_seen;

/* Runs on a thread of the library. The lock covers only the counter and is let go before the calls
   back into the library. */
static int32_t NIMBRA_CALL get_token(void* user, nimbra_token* token) {
    (void)user;
    lock();
    ++g_seen.tokens;
    unlock();
    nimbra_token_set_text(token, NIMBRA_TOKEN_TICKET, "c-host-ticket", -1);
    nimbra_token_set_text(token, NIMBRA_TOKEN_ACCOUNT, "c-host", -1);
    return 0;
}

/* The code is stored under the same lock as the count, so a snapshot that shows a completion also
   shows its code. */
static void NIMBRA_CALL on_complete(void* user, const uint64_t* request_id, const nimbra_code* code) {
    (void)user;
    (void)request_id;
    lock();
    ++g_seen.completions;
    g_seen.completion_code = code->value;
    unlock();
}

/* main() waits for this after logout and later checks that the count is still exactly 1. */
static void NIMBRA_CALL on_release(void* user) {
    (void)user;
    lock();
    ++g_seen.releases;
    unlock();
}

static void NIMBRA_CALL on_state_changed(void* user, int32_t from, int32_t to) {
    (void)user;
    (void)from;
    lock();
    ++g_seen.state_changes;
    /* Entries into LOGGED_IN are counted apart from other changes. A session that dropped and
       logged in again would show 2, which the later check for exactly 1 catches. */
    if (to == NIMBRA_STATE_LOGGED_IN) ++g_seen.logged_in_changes;
    unlock();
}

static void NIMBRA_CALL on_kicked(void* user, const nimbra_code* code) {
    (void)user;
    (void)code;
    lock();
    ++g_seen.kicks;
    unlock();
}

/* The size is compared before the bytes, so memcmp never reads past the end of a shorter body. */
static int body_is(const nimbra_message* m, const char* text) {
    const void* data = NULL;
    uint32_t size = 0;
    return nimbra_message_body(m, &data, &size) == NIMBRA_OK && size == strlen(text) && memcmp(data, text, size) == 0;
}

static void NIMBRA_CALL on_recv_raw(void* user, uint32_t uri, const void* packet, uint32_t length) {
    /* The packet arrives with its 10-byte header, so the body starts behind it. For a packet
       shorter than that n is 0, which differs from the length of kEcho, so the body is not
       touched. */
    const char* body = (const char*)packet + 10;
    const uint32_t n = length >= 10 ? length - 10 : 0;
    (void)user;
    /* Anything under another uri is ignored. Under RAW_URI, a body equal to kEcho counts as the
       echo and any other body as a raw push from the server. */
    if (uri != RAW_URI) return;
    lock();
    if (n == strlen(kEcho) && memcmp(body, kEcho, n) == 0)
        ++g_seen.echoes;
    else
        ++g_seen.raw_pushes;
    unlock();
}

/* Asks for item 0 of the message's headers and expects a refusal, which holds only while the
   pushes carry no headers. The library is queried before the lock is taken, and both counters
   change under one lock, so main() can compare them within one snapshot. */
static void NIMBRA_CALL on_uid_message(void* user, uint32_t service_type, const nimbra_message* m) {
    const nimbra_dict* headers = NULL;
    const char* key = NULL;
    const int refused = nimbra_message_headers(m, &headers) == NIMBRA_OK &&
                        nimbra_dict_item(headers, 0, &key, NULL) == NIMBRA_E_INVALID_ARG;
    (void)user;
    (void)service_type;
    lock();
    ++g_seen.uid_pushes;
    if (refused) ++g_seen.header_index_refused;
    unlock();
}

static void NIMBRA_CALL on_group_message(void* user, uint32_t session_id, uint32_t user_group_id, uint32_t service_type,
                                         const nimbra_message* m) {
    (void)user;
    (void)service_type;
    lock();
    /* A session push needs a nonzero session id and the exact body; a user group push is
       recognised by both ids being 0. A push with session 0 and a nonzero group id counts as
       neither. */
    if (session_id != 0 && body_is(m, "each sid")) ++g_seen.sid_pushes;
    if (session_id == 0 && user_group_id == 0) ++g_seen.user_group_pushes;
    unlock();
}

static void NIMBRA_CALL on_rpc_message(void* user, uint32_t service_type, const nimbra_message* m) {
    (void)user;
    (void)service_type;
    (void)m;
    lock();
    ++g_seen.rpc_pushes;
    unlock();
}

static void NIMBRA_CALL report_event(void* user, const char* event_id, const nimbra_dict* fields) {
    (void)user;
    (void)event_id;
    (void)fields;
    lock();
    ++g_seen.records;
    unlock();
}

/* Set while the command line is read, before the logger exists, so the callback threads only ever
   read it. */
static int g_print_log = 0;
static void NIMBRA_CALL on_log(void* user, int32_t level, const char* text) {
    (void)user;
    /* Printing inside the lock keeps log lines from different threads from running at the same
       time. */
    lock();
    ++g_seen.log_lines;
    if (g_print_log) printf("  log %d %s\n", (int)level, text);
    unlock();
}

/* Copies the whole struct under one lock, so the counters in a copy belong to the same moment.
   Checks that relate two counters should use one copy and not call this twice. */
static struct seen snapshot(void) {
    struct seen s;
    lock();
    s = g_seen;
    unlock();
    return s;
}

/* ---- the run ---------------------------------------------------------------------------- */

static int g_failed = 0;
/* A failed check is counted and the run goes on, so later steps are still tried and cleaned up.
   The exit status is taken from g_failed at the end. */
static void check(int ok, const char* what) {
    printf("  [%s] %s\n", ok ? " ok " : "FAIL", what);
    if (!ok) ++g_failed;
}

/* Polls `done` every 10 ms for up to `seconds`. */
static int wait_until(int (*done)(void), int seconds) {
    /* Adds up the sleeps and does not read a clock, so the real wait can be somewhat longer. With
       2 seconds it sleeps at most 200 times. */
    int waited = 0;
    while (!done()) {
        /* Asks once more at the deadline, so a condition that came true just now still counts. */
        if (waited >= seconds * 1000) return done();
        sleep_ms(10);
        waited += 10;
    }
    return 1;
}
/* Either state shows that a link is up, with or without a user logged in. */
static int linked(void) {
    const int32_t s = nimbra_state();
    return s == NIMBRA_STATE_ANONYMOUS || s == NIMBRA_STATE_LOGGED_IN;
}
static int completed(void) { return snapshot().completions > 0; }
static int logged_in(void) { return nimbra_state() == NIMBRA_STATE_LOGGED_IN; }
/* Tests all six counters on one snapshot instead of taking the lock for each. */
static int every_kind(void) {
    const struct seen s = snapshot();
    return s.echoes > 0 && s.uid_pushes > 0 && s.rpc_pushes > 0 && s.sid_pushes > 0 && s.user_group_pushes > 0 &&
           s.raw_pushes > 0;
}
static int released(void) { return snapshot().releases > 0; }
static int g_threads_before = 0;
/* Compares with the count taken before the library was first called. At most, not equal, because a
   thread that was there at the start may have ended too. */
static int threads_back(void) { return thread_count() <= g_threads_before; }

/* The first AP port of the fleet's ready line: {"event":"ready",...,"ap":[PORT,...],...} */
static int port_from_ready_line(const char* line, unsigned* port) {
    const char* at = strstr(line, "\"ap\":[");
    /* The 6 skips the characters of "ap":[ so that sscanf starts at the first digit. From
       "ap":[4001,4002] it reads 4001 and stops at the comma. */
    return at != NULL && sscanf(at + 6, "%u", port) == 1 && *port > 0 && *port < 65536;
}

static int host_port(const char* text, char* host, size_t size, unsigned* port) {
    const char* colon = text ? strrchr(text, ':') : NULL;
    if (!colon || colon == text || (size_t)(colon - text) >= size) return 0;
    memcpy(host, text, (size_t)(colon - text));
    host[colon - text] = '\0';
    return sscanf(colon + 1, "%u", port) == 1 && *port > 0 && *port < 65536;
}

static int usage(const char* what) {
    fprintf(stderr,
            "host: %s\nusage: host --ap HOST:PORT | --lbs HOST:PORT | --fleet-stdin [--uid N] [--timeout S] [--log]\n",
            what);
    return 2;
}

int main(int argc, char** argv) {
    char host[128] = "127.0.0.1";
    unsigned port = 0;
    int use_lbs = 0, timeout = 20, i;
    unsigned long long uid = 1001;
    char line[4096];
    nimbra_init_params params;
    nimbra_login_callbacks login_cb;
    nimbra_delegate_callbacks delegate_cb;
    nimbra_listener_callbacks listener_cb;
    nimbra_analytics_callbacks analytics_cb;
    nimbra_delegate* delegate = NULL;
    nimbra_listener* listener = NULL;
    nimbra_analytics* analytics = NULL;
    nimbra_logger* logger = NULL;
    nimbra_groups* apps = NULL;
    nimbra_groups* group = NULL;
    /* Starts at -1 so that the later checks for 1 and 0 can pass only if the library wrote the
       count. */
    int32_t count = -1;
    uint64_t login_id = 0, subscribe_id = 0, join_id = 0, logout_id = 0;
    char ap[NIMBRA_AP_ADDRESS_SIZE];
    uint16_t ap_port = 0;
    /* 10 header bytes and the 21 characters of kEcho make 31; the - 1 leaves out the NUL. */
    unsigned char packet[10 + sizeof kEcho - 1];
    const uint32_t app_ids[] = {1, 2};
    struct seen s;
    int ok;

    for (i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--ap") == 0 || strcmp(argv[i], "--lbs") == 0) {
            use_lbs = strcmp(argv[i], "--lbs") == 0;
            /* When the option is the last argument next is NULL, which host_port() refuses, so the
               usage text is shown. */
            if (!host_port(next, host, sizeof host, &port)) return usage("--ap and --lbs want HOST:PORT");
            ++i;
        } else if (strcmp(argv[i], "--fleet-stdin") == 0) {
            if (!fgets(line, sizeof line, stdin) || !port_from_ready_line(line, &port))
                return usage("no ready line with an AP port on standard input");
        } else if (strcmp(argv[i], "--uid") == 0 && next) {
            /* Text without digits gives 0, which the check after the loop refuses. */
            uid = strtoull(next, NULL, 10);
            ++i;
        } else if (strcmp(argv[i], "--timeout") == 0 && next) {
            timeout = atoi(next);
            ++i;
        } else if (strcmp(argv[i], "--log") == 0) {
            g_print_log = 1;
        } else {
            return usage(argv[i]);
        }
    }
    /* A port still at 0 means that no server option was read. */
    if (port == 0 || uid == 0 || timeout <= 0) return usage("no server given");
    /* The callbacks take this lock on the library's threads, so it must exist before the first
       observer is registered. */
    lock_init();
    /* Taken before any call into the library, so threads it starts later show up as a difference. */
    g_threads_before = thread_count();
    printf("C host: nimbra %s (ABI %u) against %s %s:%u, user %llu\n", nimbra_version_text(),
           (unsigned)nimbra_abi_version(), use_lbs ? "the LBS" : "the access point", host, port, uid);
    /* Compared before any callback or parameter struct is handed over, since a library with
       another ABI could read those structs differently. */
    if (nimbra_abi_version() != NIMBRA_C_ABI_VERSION) {
        printf("C host: built for ABI %d, the library has %u\n", NIMBRA_C_ABI_VERSION, (unsigned)nimbra_abi_version());
        return 1;
    }

    /* 1. Observers, then the session. */
    nimbra_logger_create(on_log, NULL, &logger);
    nimbra_add_logger(logger);
    /* Zeroing leaves the callbacks this program does not set as NULL, and struct_size records the
       size of the struct as compiled here. The other callback and parameter structs are filled in
       the same order, because a memset after the size would wipe it. */
    memset(&delegate_cb, 0, sizeof delegate_cb);
    delegate_cb.struct_size = sizeof delegate_cb;
    delegate_cb.on_state_changed = on_state_changed;
    delegate_cb.on_kicked = on_kicked;
    nimbra_delegate_create(&delegate_cb, NULL, &delegate);
    nimbra_add_delegate(delegate);

    memset(&params, 0, sizeof params);
    params.struct_size = sizeof params;
    /* Only one pair is filled; the other stays zero from the memset. */
    if (use_lbs) {
        params.lbs_test_ip = host;
        params.lbs_test_port = (uint16_t)port;
    } else {
        params.ap_test_ip = host;
        params.ap_test_port = (uint16_t)port;
    }
    check(nimbra_init_with_test("nimbra-c-host", "1.0", &params, &count) == NIMBRA_OK && count == 1,
          "the library initialised (count 1)");
    memset(&analytics_cb, 0, sizeof analytics_cb);
    analytics_cb.struct_size = sizeof analytics_cb;
    analytics_cb.report_event = report_event;
    nimbra_analytics_create(&analytics_cb, NULL, &analytics);
    check(nimbra_set_analytics(analytics) == NIMBRA_OK, "the analytics sink is set");
    check(wait_until(linked, timeout), "a link to an access point came up");

    /* 2. The login. */
    memset(&login_cb, 0, sizeof login_cb);
    login_cb.struct_size = sizeof login_cb;
    login_cb.get_token = get_token;
    login_cb.on_complete = on_complete;
    login_cb.release = on_release;
    check(nimbra_login((uint64_t)uid, &login_cb, NULL, &login_id) == NIMBRA_OK && login_id != 0,
          "the login was accepted");
    /* The completion and the state are observed separately, so after the completion the state gets
       up to 2 more seconds to read LOGGED_IN. */
    ok = wait_until(completed, timeout) && wait_until(logged_in, 2);
    s = snapshot();
    /* Exactly one completion is required, so a second one that arrived by the time of the snapshot
       fails the check too. */
    check(ok && s.completions == 1 && s.completion_code == NIMBRA_CODE_OK, "the login completed once, with 200");
    check(nimbra_user_id() == (uint64_t)uid, "the user id is the one logged in");

    /* 3. The service: listener, subscriptions, a raw packet that comes back, the AP. */
    memset(&listener_cb, 0, sizeof listener_cb);
    listener_cb.struct_size = sizeof listener_cb;
    listener_cb.on_recv_raw = on_recv_raw;
    listener_cb.on_uid_message = on_uid_message;
    listener_cb.on_group_message = on_group_message;
    listener_cb.on_rpc_message = on_rpc_message;
    nimbra_listener_create(&listener_cb, NULL, &listener);
    check(nimbra_add_listener(listener) == NIMBRA_OK, "the listener is added");
    nimbra_groups_create(NIMBRA_GROUPS_APP_ID, &apps);
    /* The count passed here must match the number of entries in app_ids. */
    nimbra_groups_add_app_ids(apps, app_ids, 2);
    nimbra_groups_create(NIMBRA_GROUPS_GROUP, &group);
    nimbra_groups_join(group, 1, 1);
    /* The second subscription is sent only if the first was accepted. Both ids start at 0, so a
       nonzero value shows that the call filled them in. */
    check(nimbra_subscribe(apps, &subscribe_id) == NIMBRA_OK && nimbra_subscribe(group, &join_id) == NIMBRA_OK &&
              subscribe_id != 0 && join_id != 0,
          "the subscriptions were sent");
    nimbra_groups_destroy(apps);
    nimbra_groups_destroy(group);
    /* The 10-byte header, little-endian: length, uri, resCode 200; then the body. */
    packet[0] = (unsigned char)sizeof packet;
    /* The total of 31 fits in the first length byte, so the other three are 0. A kEcho of more
       than 245 characters would need the second byte as well. */
    packet[1] = packet[2] = packet[3] = 0;
    /* Written byte by byte, so the order does not depend on the host's endianness: 0x00ABCD58
       becomes 58 CD AB 00. */
    packet[4] = (unsigned char)(RAW_URI & 0xFF);
    packet[5] = (unsigned char)((RAW_URI >> 8) & 0xFF);
    packet[6] = (unsigned char)((RAW_URI >> 16) & 0xFF);
    packet[7] = (unsigned char)(RAW_URI >> 24);
    packet[8] = 200;
    packet[9] = 0;
    memcpy(packet + 10, kEcho, sizeof kEcho - 1);
    check(nimbra_send_raw(packet, (uint32_t)sizeof packet, RAW_URI, "c-host") == NIMBRA_OK, "the raw packet was sent");
    check(nimbra_ap_endpoint(ap, sizeof ap, &ap_port, NULL) == NIMBRA_OK && ap_port != 0,
          "the access point reads back");
    printf("  access point: %s:%u\n", ap, (unsigned)ap_port);

    ok = wait_until(every_kind, timeout);
    s = snapshot();
    printf("  pushes: %d by uid, %d rpc, %d by session, %d to a user group, %d raw; %d echo(es)\n", s.uid_pushes,
           s.rpc_pushes, s.sid_pushes, s.user_group_pushes, s.raw_pushes, s.echoes);
    check(ok, "a push of each kind and the echo of the raw packet arrived");
    check(s.header_index_refused == s.uid_pushes && s.uid_pushes > 0, "a header index out of range is refused");
    check(s.records > 0, "the analytics sink got the login's record");
    /* Taken again because time has passed since the wait; the counters are then judged beside the
       state as it is now. */
    s = snapshot();
    check(s.logged_in_changes == 1 && s.kicks == 0 && nimbra_state() == NIMBRA_STATE_LOGGED_IN,
          "the session stayed LOGGED_IN");

    /* 4. Log out and end the session. */
    check(nimbra_logout(&logout_id) == NIMBRA_OK && logout_id != 0, "logout was accepted");
    /* Waits for the release callback and not for a state, because the release is what shows that
       the library is done with the login's callbacks. */
    ok = wait_until(released, timeout);
    s = snapshot();
    check(ok && s.releases == 1 && s.completions == 1, "the logout ended the login: released once");
    nimbra_remove_listener(listener);
    check(nimbra_deinit(&count) == NIMBRA_OK && count == 0, "deinit ended the session (count 0)");
    /* The handles are destroyed only after deinit has joined the library's threads, so no callback
       can still be running through them. Moving these calls above the deinit would lose that
       guarantee. */
    nimbra_listener_destroy(listener);
    nimbra_analytics_destroy(analytics);
    nimbra_delegate_destroy(delegate);
    nimbra_logger_destroy(logger);
    /* A fresh copy taken after the teardown: a release or completion that came during it would
       raise a count above 1. */
    s = snapshot();
    check(s.releases == 1 && s.completions == 1, "nothing of the login came after the session's end");
    check(s.log_lines > 0, "the log sink got the library's lines");
    /* The threads of the library are joined by the deinit that ends the session. */
    check(wait_until(threads_back, 3), "no thread of the library is left");

    if (g_failed == 0) {
        printf("C host: everything worked\n");
        return 0;
    }
    printf("C host: FAILED (%d check(s))\n", g_failed);
    return 1;
}
