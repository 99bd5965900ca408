/* nimbra_c.h - the flat C interface of nimbra.
 *
 * For hosts that cannot use the C++ interface: programs built with another compiler or runtime
 * (MSVC), .NET through P/Invoke, Python through ctypes, Rust, Go, plain C. It offers everything
 * the C++ interface offers: the session (init, login, logout), the observers, the service
 * facade (raw packets, subscriptions, pushes), analytics and logging.
 *
 * The library: libnimbra_c.so.1 on Linux, nimbra_c.dll (import library libnimbra_c.dll.a) on
 * Windows. nimbra_c.dll carries its own copy of the compiler's runtime and imports only system
 * DLLs: ship it alone. It is a second build of the same library as the C++ one, with its own
 * process-wide state: a host loads either nimbra_c or nimbra, never both.
 *
 * This header is C89 and C++ alike and needs only <stdint.h>.
 *
 * Calling convention. Every function and every callback type is NIMBRA_CALL (__cdecl on
 * Windows), whatever the host's default convention is: a host compiled with stdcall as its
 * default links and calls these functions correctly, and its callbacks must be declared with
 * NIMBRA_CALL (Cdecl in .NET, CFUNCTYPE in Python ctypes).
 *
 * ABI. Only fixed-size integers, pointers and structs passed by pointer cross the boundary: no
 * bool, enum, long, size_t, varargs or struct by value. Callbacks receive 64-bit values by
 * pointer. Constants are #define'd. Status values and constants never change and are never
 * reused. Structs that the host fills begin with struct_size (set it to sizeof the struct): the
 * library reads min(struct_size, the size it knows), refuses a struct_size below the first
 * version of the struct (NIMBRA_E_INVALID_ARG) and accepts a larger one (a newer host), whose
 * extra fields it ignores. Fields are only ever appended. nimbra_abi_version() tells which ABI
 * the loaded library has; a host that finds another value than the NIMBRA_C_ABI_VERSION it was
 * built with decides what to do (the library never ends the process).
 *
 * Memory. Everything a host passes in (texts, buffers, structs) is borrowed for the call only:
 * the library copies what it keeps. Everything the library passes to a callback (texts, codes,
 * messages, dictionaries, the token) is valid until that callback returns. The library never
 * hands the host memory to free, keeps no thread-local "last error" (every function returns its
 * status), and every text a function returns is static, valid for the life of the process.
 *
 * Threads (as in the C++ interface). The functions may be called from any host thread. Library
 * callbacks (delegates, login callbacks, listeners, analytics) are made on the library's SDK
 * thread, one at a time, with no library lock held; log callbacks come on any thread of the
 * library, possibly several at once. The WAITING functions hand their work to the SDK thread and
 * wait for it:
 *     nimbra_init, nimbra_init_with_test, nimbra_deinit, nimbra_change_network_state,
 *     nimbra_login, nimbra_logout, nimbra_add_delegate, nimbra_remove_delegate,
 *     nimbra_add_listener, nimbra_remove_listener, nimbra_set_analytics,
 *     nimbra_send_raw, nimbra_subscribe, nimbra_unsubscribe.
 * Called from inside any library callback, a waiting function returns NIMBRA_E_REENTRANT and
 * does nothing. So does every *_destroy of a callback object (delegate, listener, analytics,
 * logger), and, from inside a log callback, nimbra_set_logger, nimbra_add_logger and
 * nimbra_remove_logger. Everything else (states, ids, the AP endpoint, the token setters, the
 * group builders, the views, the texts) may be called from inside callbacks.
 *
 * Errors. Every function is noexcept: no C++ exception ever crosses this interface, in either
 * direction. A wrong-thread or re-entrant call inside the library is NIMBRA_E_REENTRANT, a bad
 * argument or an index out of range NIMBRA_E_INVALID_ARG, an allocation failure
 * NIMBRA_E_NO_MEMORY, anything else NIMBRA_E_INTERNAL (with an error line in the log). A C
 * callback cannot throw; a C++ host that passes a function which throws has the exception
 * caught and logged, and the library goes on.
 */
#ifndef NIMBRA_C_H
#define NIMBRA_C_H

#include <stdint.h>

#if defined(_WIN32)
#define NIMBRA_CALL __cdecl
/* The .def file is the DLL's one export list, so building it marks nothing. */
#if defined(NIMBRA_C_BUILDING) || defined(NIMBRA_C_STATIC)
#define NIMBRA_C_API
#else
#define NIMBRA_C_API __declspec(dllimport)
#endif
#else
#define NIMBRA_CALL
#if defined(NIMBRA_C_BUILDING) && defined(__GNUC__)
#define NIMBRA_C_API __attribute__((visibility("default")))
#else
#define NIMBRA_C_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- values ---------------------------------------------------------------------------- */

#define NIMBRA_C_ABI_VERSION 1

/* The result of every function that can fail. */
typedef int32_t nimbra_status;
#define NIMBRA_OK 0
#define NIMBRA_E_INVALID_ARG (-1)     /* a null or malformed argument, an index out of range */
#define NIMBRA_E_NOT_INITIALIZED (-2) /* needs nimbra_init first */
#define NIMBRA_E_REENTRANT (-3)       /* not allowed from inside a library callback */
#define NIMBRA_E_INIT_FAILED (-4)     /* the SDK thread did not start, or another app name */
#define NIMBRA_E_BUFFER_TOO_SMALL (-5)
#define NIMBRA_E_NO_MEMORY (-6)
#define NIMBRA_E_INTERNAL (-7) /* a fault of the library; see the log */

/* A result code: a value (NIMBRA_CODE_* and the server's own) and its text, never NULL. */
typedef struct nimbra_code {
    uint32_t value;
    const char* desc;
} nimbra_code;

/* Session states (nimbra_state, on_state_changed). */
#define NIMBRA_STATE_UNAVAILABLE 0 /* not initialised, or de-initialised */
#define NIMBRA_STATE_CONNECTING 1  /* initialised; no access point link is up */
#define NIMBRA_STATE_ANONYMOUS 2   /* link up, no user logged in */
#define NIMBRA_STATE_LOGGING_IN 3  /* a login request is under way */
#define NIMBRA_STATE_LOGGED_IN 4   /* a user session is established */

/* Link status (on_connection_changed). */
#define NIMBRA_CONN_DISCONNECTED 0
#define NIMBRA_CONN_CONNECTING 1
#define NIMBRA_CONN_CONNECTED 2

/* Network status (nimbra_change_network_state): only NONE is told apart from the others. */
#define NIMBRA_NET_NONE 0
#define NIMBRA_NET_WIFI 1
#define NIMBRA_NET_WWAN 2
#define NIMBRA_NET_ETHERNET 3

/* Kinds of subscription request (nimbra_groups_create). */
#define NIMBRA_GROUPS_APP_ID 1    /* sets of application ids */
#define NIMBRA_GROUPS_GROUP 2     /* user groups: (group type, group id) pairs */
#define NIMBRA_GROUPS_APP_GROUP 3 /* user groups, each with a set of application ids */

/* Log levels (nimbra_log_fn). */
#define NIMBRA_LOG_VERBOSE 0
#define NIMBRA_LOG_DEBUG 1
#define NIMBRA_LOG_INFO 2
#define NIMBRA_LOG_WARNING 3
#define NIMBRA_LOG_ERROR 4
#define NIMBRA_LOG_NONE 5 /* nimbra_set_log_level only: no line at all */

/* Texts of the login token (nimbra_token_set_text). */
#define NIMBRA_TOKEN_TICKET 0 /* a secret: only its length is ever logged */
#define NIMBRA_TOKEN_STR2 1
#define NIMBRA_TOKEN_ACCOUNT 2
#define NIMBRA_TOKEN_STR4 3
#define NIMBRA_TOKEN_CLI_INFO 4

/* Code values. General results: */
#define NIMBRA_CODE_OK 200
#define NIMBRA_CODE_ONEWAY_SUCCESS 208
#define NIMBRA_CODE_BAD_REQUEST 400
#define NIMBRA_CODE_UNAUTHORIZED 401
#define NIMBRA_CODE_PAYMENT_REQUIRED 402
#define NIMBRA_CODE_FORBIDDEN 403
#define NIMBRA_CODE_NOT_FOUND 404
#define NIMBRA_CODE_REQUEST_TIMEOUT 408
#define NIMBRA_CODE_EXCEEDED_LIMIT 453
#define NIMBRA_CODE_INTERNAL_SERVER_ERROR 500
#define NIMBRA_CODE_BAD_GATEWAY 502
#define NIMBRA_CODE_SERVICE_UNAVAILABLE 503
#define NIMBRA_CODE_GATEWAY_TIMEOUT 504
/* What an access point answers a login with: */
#define NIMBRA_LOGIN_CODE_RETRY_LATER 300
#define NIMBRA_LOGIN_CODE_OTP_INVALID 403
#define NIMBRA_LOGIN_CODE_OVERLOADED 406
#define NIMBRA_LOGIN_CODE_RESOURCE_CONFLICT 409
/* Why a user was forced out (on_kicked): */
#define NIMBRA_KICK_CODE_REJECTED 100
#define NIMBRA_KICK_CODE_PASSWORD_CHANGED 1001
#define NIMBRA_KICK_CODE_ACCOUNT_LOCKED 1002
#define NIMBRA_KICK_CODE_ACCOUNT_SEALED 1003
#define NIMBRA_KICK_CODE_TOKEN_EXPIRED 1004
#define NIMBRA_KICK_CODE_DEVICE_SEALED 1005
#define NIMBRA_KICK_CODE_RECOVER_FAILED 1006
/* Token verification: */
#define NIMBRA_TOKEN_CODE_PARAMETER_INVALID 2001
#define NIMBRA_TOKEN_CODE_VERIFY_FAILED 2002
#define NIMBRA_TOKEN_CODE_EXPIRED 2003
#define NIMBRA_TOKEN_CODE_APPID_INVALID 2018
#define NIMBRA_TOKEN_CODE_WILL_EXPIRE 2999

/* A buffer of this many bytes always holds the AP address text of nimbra_ap_endpoint. */
#define NIMBRA_AP_ADDRESS_SIZE 64

/* Opaque handles. The host creates and destroys the callback objects and the groups; the views
   (token, message, dictionary) are lent to callbacks and valid until the callback returns. */
typedef struct nimbra_token nimbra_token;
typedef struct nimbra_delegate nimbra_delegate;
typedef struct nimbra_listener nimbra_listener;
typedef struct nimbra_analytics nimbra_analytics;
typedef struct nimbra_logger nimbra_logger;
typedef struct nimbra_groups nimbra_groups;
typedef struct nimbra_message nimbra_message;
typedef struct nimbra_dict nimbra_dict;

/* ---- version ---------------------------------------------------------------------------- */

/* The ABI of the loaded library; compare it with NIMBRA_C_ABI_VERSION. */
NIMBRA_C_API uint32_t NIMBRA_CALL nimbra_abi_version(void);
/* The library's version: major << 16 | minor << 8 | patch. */
NIMBRA_C_API uint32_t NIMBRA_CALL nimbra_version(void);
/* The library's version text, as its log lines show it. Static. */
NIMBRA_C_API const char* NIMBRA_CALL nimbra_version_text(void);
/* A short text for a status; "unknown status" for a value that is none. Static. */
NIMBRA_C_API const char* NIMBRA_CALL nimbra_status_text(nimbra_status status);

/* ---- session ---------------------------------------------------------------------------- */

/* The extra parameters of nimbra_init and nimbra_init_with_test. Laid out alike by every
   compiler of a platform: on i686 no field needs padding before it and 64-bit fields sit on
   8-byte offsets (mingw and MSVC align them to 8, other i686 ABIs to 4). */
typedef struct nimbra_init_params {
    uint32_t struct_size;
    uint32_t app_faction;    /* sent as appFaction in the login request */
    uint64_t terminal_type;  /* high 32 bits go out as appKey, low 32 bits as terminalTypeLow */
    int32_t use_ipv6;        /* non-zero: prefer IPv6 access points */
    uint16_t lbs_test_port;  /* nimbra_init_with_test: the test LBS server's port */
    uint16_t ap_test_port;   /* nimbra_init_with_test: a fixed test access point's port */
    const char* lbs_test_ip; /* nimbra_init_with_test: the test LBS server, or NULL */
    const char* ap_test_ip;  /* nimbra_init_with_test: a fixed test access point, or NULL */
} nimbra_init_params;

/* Counted: *out_count (may be NULL) gets the number of inits not yet matched by a deinit.
   params NULL: all defaults. NIMBRA_E_INIT_FAILED when the SDK thread did not start or the
   library is initialised under another app name. NULL texts are taken as "". Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_init(const char* app, const char* version,
                                                   const nimbra_init_params* params, int32_t* out_count);
/* As nimbra_init, but asks the test LBS server and/or connects the test access point of
   params; with neither, only marks test mode. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_init_with_test(const char* app, const char* version,
                                                             const nimbra_init_params* params, int32_t* out_count);
/* *out_count (may be NULL) gets the count left. The deinit that brings it to 0 ends the session
   (ending every login, see nimbra_login), forgets every delegate, listener and the analytics
   object, and joins every thread of the library before it returns, so the library may be
   unloaded right after. NIMBRA_E_NOT_INITIALIZED when not initialised. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_deinit(int32_t* out_count);
/* The host's network changed (NIMBRA_NET_*). Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_change_network_state(int32_t from, int32_t to);
/* Never wait: the values last stored by the SDK thread. */
NIMBRA_C_API int32_t NIMBRA_CALL nimbra_state(void);    /* NIMBRA_STATE_* */
NIMBRA_C_API uint64_t NIMBRA_CALL nimbra_user_id(void); /* 0 when nobody is logged in */
NIMBRA_C_API uint64_t NIMBRA_CALL nimbra_ferno_id(void);

/* ---- login ------------------------------------------------------------------------------ */

/* Asked on the SDK thread before every login request (the first, every retry, every resend
   after a time-out or a reconnect). Fill the token with nimbra_token_set_uid and
   nimbra_token_set_text (it starts with the login's uid and empty texts) and return 0; return
   non-zero for "no token now": no request is sent, and the login's time-out (15 s) asks again. */
typedef int32_t(NIMBRA_CALL* nimbra_get_token_fn)(void* user, nimbra_token* token);
/* The login's one result: NIMBRA_CODE_OK, or the code that ended it. */
typedef void(NIMBRA_CALL* nimbra_login_complete_fn)(void* user, const uint64_t* request_id, const nimbra_code* code);
/* The login has ended for good: user may be freed. */
typedef void(NIMBRA_CALL* nimbra_release_fn)(void* user);

typedef struct nimbra_login_callbacks {
    uint32_t struct_size;
    nimbra_get_token_fn get_token;        /* required */
    nimbra_login_complete_fn on_complete; /* NULL: not interested */
    nimbra_release_fn release;            /* NULL: not interested */
} nimbra_login_callbacks;

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_token_set_uid(nimbra_token* token, uint64_t uid);
/* field: NIMBRA_TOKEN_*; len < 0: bytes is NUL-terminated. The bytes are copied. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_token_set_text(nimbra_token* token, int32_t field, const char* bytes,
                                                             int32_t len);

/* Logs user uid in. NIMBRA_OK: *out_id (may be NULL) gets the request id, and on_complete runs
   exactly once with it, on the SDK thread, possibly before this function returns (a refused
   login, e.g. uid 0 or a second login while one is under way, completes with a 400 code). A
   negative status: on_complete never runs, and release has already run (unless callbacks is
   NULL or its struct_size is too small to hold release). release runs exactly once, when the
   login has ended for good: after on_complete with a code other than NIMBRA_CODE_OK, or, after
   a successful one, when the user logs out, is forced out (on_kicked) or the library is
   de-initialised. A session that survives link losses keeps its login: the token is asked
   again, and on_complete does not run again. callbacks is copied; user must stay valid until
   release. NIMBRA_E_NOT_INITIALIZED before nimbra_init. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_login(uint64_t uid, const nimbra_login_callbacks* callbacks, void* user,
                                                    uint64_t* out_id);
/* *out_id (may be NULL) gets a fresh request id. Ends the current login: a pending one
   completes with "Terminated by logout". NIMBRA_E_NOT_INITIALIZED before nimbra_init. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_logout(uint64_t* out_id);

/* ---- callback objects --------------------------------------------------------------------

   Made from a struct of function pointers (copied; a NULL member means "not interested") and a
   user pointer handed back to every call. *_destroy unregisters the object wherever it is
   registered and frees it once no call to it can still be running (waiting for a call that
   runs on another thread); called from inside any library callback it returns
   NIMBRA_E_REENTRANT and frees nothing. Destroying NULL is NIMBRA_E_INVALID_ARG. */

/* The session's observer. */
typedef void(NIMBRA_CALL* nimbra_state_changed_fn)(void* user, int32_t from, int32_t to);
typedef void(NIMBRA_CALL* nimbra_connection_changed_fn)(void* user, int32_t status);
typedef void(NIMBRA_CALL* nimbra_kicked_fn)(void* user, const nimbra_code* code);
typedef void(NIMBRA_CALL* nimbra_server_timestamp_fn)(void* user, const uint64_t* timestamp);
typedef void(NIMBRA_CALL* nimbra_reauth_fn)(void* user);

typedef struct nimbra_delegate_callbacks {
    uint32_t struct_size;
    nimbra_state_changed_fn on_state_changed;           /* after every change, last of its calls */
    nimbra_connection_changed_fn on_connection_changed; /* NIMBRA_CONN_* */
    nimbra_kicked_fn on_kicked;                         /* a logged-in user was forced out */
    nimbra_server_timestamp_fn on_server_timestamp;     /* the access point's clock */
    nimbra_reauth_fn on_reauth;                         /* the access point refused the token (401) */
} nimbra_delegate_callbacks;

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_delegate_create(const nimbra_delegate_callbacks* callbacks, void* user,
                                                              nimbra_delegate** out);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_delegate_destroy(nimbra_delegate* delegate);
/* Allowed before nimbra_init; the deinit that ends the session forgets every delegate. Delegates
   are called in ascending handle order. Adding one twice keeps one. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_add_delegate(nimbra_delegate* delegate);
/* Once it returns, no call to the delegate is running or will be made. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_remove_delegate(nimbra_delegate* delegate);

/* The receiver of service pushes. */
typedef void(NIMBRA_CALL* nimbra_recv_raw_fn)(void* user, uint32_t uri, const void* packet, uint32_t length);
typedef void(NIMBRA_CALL* nimbra_message_fn)(void* user, uint32_t service_type, const nimbra_message* message);
typedef void(NIMBRA_CALL* nimbra_group_message_fn)(void* user, uint32_t session_id, uint32_t user_group_id,
                                                   uint32_t service_type, const nimbra_message* message);

typedef struct nimbra_listener_callbacks {
    uint32_t struct_size;
    nimbra_recv_raw_fn on_recv_raw;           /* a packet of unknown uri, whole (header included) */
    nimbra_message_fn on_uid_message;         /* a push addressed to the user */
    nimbra_group_message_fn on_group_message; /* to a session; both ids 0 for a user group */
    nimbra_message_fn on_rpc_message;         /* a push routed as an RPC answer */
} nimbra_listener_callbacks;

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_listener_create(const nimbra_listener_callbacks* callbacks, void* user,
                                                              nimbra_listener** out);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_listener_destroy(nimbra_listener* listener);
/* NIMBRA_E_NOT_INITIALIZED before nimbra_init; when the session ends every listener is
   forgotten. Adding one twice keeps one. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_add_listener(nimbra_listener* listener);
/* Once it returns, no call to the listener is running or will be made. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_remove_listener(nimbra_listener* listener);

/* The analytics sink: the connection-quality records. */
typedef void(NIMBRA_CALL* nimbra_report_stat_fn)(void* user, const uint64_t* id, const char* uri, const char* name,
                                                 uint32_t value);
typedef void(NIMBRA_CALL* nimbra_report_uri_stat_fn)(void* user, const uint64_t* id, const char* name,
                                                     const uint64_t* value, const char* code);
typedef void(NIMBRA_CALL* nimbra_report_event_fn)(void* user, const char* event_id, const nimbra_dict* fields);

typedef struct nimbra_analytics_callbacks {
    uint32_t struct_size;
    nimbra_report_stat_fn report_stat;
    nimbra_report_uri_stat_fn report_uri_stat;
    nimbra_report_event_fn report_event;
} nimbra_analytics_callbacks;

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_analytics_create(const nimbra_analytics_callbacks* callbacks, void* user,
                                                               nimbra_analytics** out);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_analytics_destroy(nimbra_analytics* analytics);
/* The one analytics object, or NULL for none. NIMBRA_E_NOT_INITIALIZED before nimbra_init; the
   session's end forgets it. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_set_analytics(nimbra_analytics* analytics);

/* Log sinks: every line of the library, once any of the three registrations has been called.
   Called on any thread of the library, possibly from several at once. */
typedef void(NIMBRA_CALL* nimbra_log_fn)(void* user, int32_t level, const char* text);

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_logger_create(nimbra_log_fn fn, void* user, nimbra_logger** out);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_logger_destroy(nimbra_logger* logger);
/* The primary sink, or NULL for none. Once it returns, no call to the sink it replaced is
   running. Allowed at any time, also before nimbra_init. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_set_logger(nimbra_logger* logger);
/* A further sink; adding one twice keeps one. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_add_logger(nimbra_logger* logger);
/* Once it returns, no call to the sink is running. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_remove_logger(nimbra_logger* logger);
/* The lowest level the sinks get: NIMBRA_LOG_VERBOSE (the default) delivers every line, up to
   NIMBRA_LOG_ERROR the lines of that level and above, NIMBRA_LOG_NONE none; other values are
   taken as the nearest of these. A line below it is not even built. Allowed at any time, from
   any thread, also from inside a callback. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_set_log_level(int32_t min_level);
/* The level set last, NIMBRA_LOG_VERBOSE..NIMBRA_LOG_NONE. */
NIMBRA_C_API int32_t NIMBRA_CALL nimbra_log_level(void);

/* ---- service ---------------------------------------------------------------------------- */

/* Sends one complete packet exactly as given: the 10-byte header (length, uri, resCode; little
   endian) and the body. A packet whose header length is not len (or len below 10) is
   NIMBRA_E_INVALID_ARG. uri and callee (may be NULL) are only logged. Dropped, without a word,
   while no link is up. NIMBRA_E_NOT_INITIALIZED before nimbra_init. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_send_raw(const void* packet, uint32_t len, uint32_t uri,
                                                       const char* callee);
/* The current access point: its address text into buf (size bytes, NUL included;
   NIMBRA_AP_ADDRESS_SIZE always suffices), its port and its type (1 IPv6, 0 IPv4); "" and 0
   while none is connected. port and type may be NULL. NIMBRA_E_BUFFER_TOO_SMALL leaves buf
   holding "" (when size > 0) and still fills port and type. Never waits. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_ap_endpoint(char* buf, uint32_t size, uint16_t* port, uint32_t* type);

/* A subscription request, built by the host; a builder call that does not fit the request's
   kind is NIMBRA_E_INVALID_ARG. Not a callback object: usable and destroyable anywhere. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_groups_create(int32_t type, nimbra_groups** out);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_groups_destroy(nimbra_groups* groups);
/* NIMBRA_GROUPS_APP_ID: one more set of application ids (count ids; ids may be NULL when 0). */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_groups_add_app_ids(nimbra_groups* groups, const uint32_t* ids,
                                                                 uint32_t count);
/* NIMBRA_GROUPS_GROUP: one more user group. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_groups_join(nimbra_groups* groups, uint64_t group_type,
                                                          uint64_t group_id);
/* NIMBRA_GROUPS_APP_GROUP: one more user group with its application ids. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_groups_add_app_group(nimbra_groups* groups, uint64_t group_type,
                                                                   uint64_t group_id, const uint32_t* ids,
                                                                   uint32_t count);
/* *out_id (may be NULL) gets the request id; 0 when the request holds nothing (nothing is
   sent). Dropped while the session is connecting; not remembered across reconnects.
   NIMBRA_E_NOT_INITIALIZED before nimbra_init. Waiting. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_subscribe(const nimbra_groups* groups, uint64_t* out_id);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_unsubscribe(const nimbra_groups* groups, uint64_t* out_id);

/* ---- views lent to callbacks -------------------------------------------------------------

   Valid until the callback that received them returns, as is everything they return. */

NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_message_body(const nimbra_message* message, const void** data,
                                                           uint32_t* size);
/* The body's protocol tag; "" when none. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_message_proto(const nimbra_message* message, const char** proto);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_message_headers(const nimbra_message* message,
                                                              const nimbra_dict** headers);
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_dict_count(const nimbra_dict* dict, uint32_t* count);
/* The entry at index (key and value may each be NULL when not wanted); NIMBRA_E_INVALID_ARG
   when index is not below the count. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_dict_item(const nimbra_dict* dict, uint32_t index, const char** key,
                                                        const char** value);
/* The value of the first entry with key, or NULL when there is none. */
NIMBRA_C_API nimbra_status NIMBRA_CALL nimbra_dict_value(const nimbra_dict* dict, const char* key, const char** value);

#ifdef __cplusplus
}
#endif

#endif /* NIMBRA_C_H */
