"""ctypes bindings of nimbra's flat C interface (nimbra/nimbra_c.h).

    import nimbra_c
    lib = nimbra_c.load()            # or load("/path/to/libnimbra_c.so.1")
    lib.nimbra_init(b"my-app", b"1.0", None, None)

Every function keeps its C name and signature; the structs and callback types below mirror the
header field by field. All callbacks are CFUNCTYPE (cdecl, as NIMBRA_CALL is on every platform);
the library calls them on its own threads, and ctypes takes the GIL for each call. Keep a
reference to every callback object (and every struct of callbacks) for as long as the library
may call it: ctypes frees the C thunk together with the Python object.
"""
import ctypes
import ctypes.util
import os
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int32, c_uint16, c_uint32, c_uint64,
                    c_void_p)

ABI_VERSION = 1

# Status values.
OK = 0
E_INVALID_ARG = -1
E_NOT_INITIALIZED = -2
E_REENTRANT = -3
E_INIT_FAILED = -4
E_BUFFER_TOO_SMALL = -5
E_NO_MEMORY = -6
E_INTERNAL = -7

STATE_UNAVAILABLE, STATE_CONNECTING, STATE_ANONYMOUS, STATE_LOGGING_IN, STATE_LOGGED_IN = range(5)
CONN_DISCONNECTED, CONN_CONNECTING, CONN_CONNECTED = range(3)
NET_NONE, NET_WIFI, NET_WWAN, NET_ETHERNET = range(4)
GROUPS_APP_ID, GROUPS_GROUP, GROUPS_APP_GROUP = 1, 2, 3
LOG_VERBOSE, LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERROR = range(5)
TOKEN_TICKET, TOKEN_STR2, TOKEN_ACCOUNT, TOKEN_STR4, TOKEN_CLI_INFO = range(5)
CODE_OK = 200
AP_ADDRESS_SIZE = 64

status = c_int32
handle = c_void_p  # every opaque handle: token, delegate, listener, analytics, logger, groups, views


class Code(Structure):
    _fields_ = [("value", c_uint32), ("desc", c_char_p)]


class InitParams(Structure):
    _fields_ = [("struct_size", c_uint32), ("app_faction", c_uint32), ("terminal_type", c_uint64),
                ("use_ipv6", c_int32), ("lbs_test_port", c_uint16), ("ap_test_port", c_uint16),
                ("lbs_test_ip", c_char_p), ("ap_test_ip", c_char_p)]


GET_TOKEN = CFUNCTYPE(c_int32, c_void_p, handle)
LOGIN_COMPLETE = CFUNCTYPE(None, c_void_p, POINTER(c_uint64), POINTER(Code))
RELEASE = CFUNCTYPE(None, c_void_p)


class LoginCallbacks(Structure):
    _fields_ = [("struct_size", c_uint32), ("get_token", GET_TOKEN), ("on_complete", LOGIN_COMPLETE),
                ("release", RELEASE)]


STATE_CHANGED = CFUNCTYPE(None, c_void_p, c_int32, c_int32)
CONNECTION_CHANGED = CFUNCTYPE(None, c_void_p, c_int32)
KICKED = CFUNCTYPE(None, c_void_p, POINTER(Code))
SERVER_TIMESTAMP = CFUNCTYPE(None, c_void_p, POINTER(c_uint64))
REAUTH = CFUNCTYPE(None, c_void_p)


class DelegateCallbacks(Structure):
    _fields_ = [("struct_size", c_uint32), ("on_state_changed", STATE_CHANGED),
                ("on_connection_changed", CONNECTION_CHANGED), ("on_kicked", KICKED),
                ("on_server_timestamp", SERVER_TIMESTAMP), ("on_reauth", REAUTH)]


RECV_RAW = CFUNCTYPE(None, c_void_p, c_uint32, c_void_p, c_uint32)
MESSAGE = CFUNCTYPE(None, c_void_p, c_uint32, handle)
GROUP_MESSAGE = CFUNCTYPE(None, c_void_p, c_uint32, c_uint32, c_uint32, handle)


class ListenerCallbacks(Structure):
    _fields_ = [("struct_size", c_uint32), ("on_recv_raw", RECV_RAW), ("on_uid_message", MESSAGE),
                ("on_group_message", GROUP_MESSAGE), ("on_rpc_message", MESSAGE)]


REPORT_STAT = CFUNCTYPE(None, c_void_p, POINTER(c_uint64), c_char_p, c_char_p, c_uint32)
REPORT_URI_STAT = CFUNCTYPE(None, c_void_p, POINTER(c_uint64), c_char_p, POINTER(c_uint64), c_char_p)
REPORT_EVENT = CFUNCTYPE(None, c_void_p, c_char_p, handle)


class AnalyticsCallbacks(Structure):
    _fields_ = [("struct_size", c_uint32), ("report_stat", REPORT_STAT), ("report_uri_stat", REPORT_URI_STAT),
                ("report_event", REPORT_EVENT)]


LOG = CFUNCTYPE(None, c_void_p, c_int32, c_char_p)

P = POINTER
_FUNCTIONS = {
    "nimbra_abi_version": (c_uint32, []),
    "nimbra_version": (c_uint32, []),
    "nimbra_version_text": (c_char_p, []),
    "nimbra_status_text": (c_char_p, [status]),
    "nimbra_init": (status, [c_char_p, c_char_p, P(InitParams), P(c_int32)]),
    "nimbra_init_with_test": (status, [c_char_p, c_char_p, P(InitParams), P(c_int32)]),
    "nimbra_deinit": (status, [P(c_int32)]),
    "nimbra_change_network_state": (status, [c_int32, c_int32]),
    "nimbra_state": (c_int32, []),
    "nimbra_user_id": (c_uint64, []),
    "nimbra_ferno_id": (c_uint64, []),
    "nimbra_token_set_uid": (status, [handle, c_uint64]),
    "nimbra_token_set_text": (status, [handle, c_int32, c_char_p, c_int32]),
    "nimbra_login": (status, [c_uint64, P(LoginCallbacks), c_void_p, P(c_uint64)]),
    "nimbra_logout": (status, [P(c_uint64)]),
    "nimbra_delegate_create": (status, [P(DelegateCallbacks), c_void_p, P(handle)]),
    "nimbra_delegate_destroy": (status, [handle]),
    "nimbra_add_delegate": (status, [handle]),
    "nimbra_remove_delegate": (status, [handle]),
    "nimbra_listener_create": (status, [P(ListenerCallbacks), c_void_p, P(handle)]),
    "nimbra_listener_destroy": (status, [handle]),
    "nimbra_add_listener": (status, [handle]),
    "nimbra_remove_listener": (status, [handle]),
    "nimbra_analytics_create": (status, [P(AnalyticsCallbacks), c_void_p, P(handle)]),
    "nimbra_analytics_destroy": (status, [handle]),
    "nimbra_set_analytics": (status, [handle]),
    "nimbra_logger_create": (status, [LOG, c_void_p, P(handle)]),
    "nimbra_logger_destroy": (status, [handle]),
    "nimbra_set_logger": (status, [handle]),
    "nimbra_add_logger": (status, [handle]),
    "nimbra_remove_logger": (status, [handle]),
    "nimbra_set_log_level": (status, [c_int32]),
    "nimbra_log_level": (c_int32, []),
    "nimbra_send_raw": (status, [c_void_p, c_uint32, c_uint32, c_char_p]),
    "nimbra_ap_endpoint": (status, [c_void_p, c_uint32, P(c_uint16), P(c_uint32)]),
    "nimbra_groups_create": (status, [c_int32, P(handle)]),
    "nimbra_groups_destroy": (status, [handle]),
    "nimbra_groups_add_app_ids": (status, [handle, P(c_uint32), c_uint32]),
    "nimbra_groups_join": (status, [handle, c_uint64, c_uint64]),
    "nimbra_groups_add_app_group": (status, [handle, c_uint64, c_uint64, P(c_uint32), c_uint32]),
    "nimbra_subscribe": (status, [handle, P(c_uint64)]),
    "nimbra_unsubscribe": (status, [handle, P(c_uint64)]),
    "nimbra_message_body": (status, [handle, P(c_void_p), P(c_uint32)]),
    "nimbra_message_proto": (status, [handle, P(c_char_p)]),
    "nimbra_message_headers": (status, [handle, P(handle)]),
    "nimbra_dict_count": (status, [handle, P(c_uint32)]),
    "nimbra_dict_item": (status, [handle, c_uint32, P(c_char_p), P(c_char_p)]),
    "nimbra_dict_value": (status, [handle, c_char_p, P(c_char_p)]),
}


def _default_path():
    """NIMBRA_C_LIBRARY, else what the system's loader finds."""
    path = os.environ.get("NIMBRA_C_LIBRARY")
    if path:
        return path
    if sys.platform == "win32":
        return "nimbra_c.dll"
    return ctypes.util.find_library("nimbra_c") or "libnimbra_c.so.1"


def load(path=None):
    """The library with every function's argument and result types declared."""
    lib = ctypes.CDLL(path or _default_path())
    for name, (restype, argtypes) in _FUNCTIONS.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    if lib.nimbra_abi_version() != ABI_VERSION:
        raise OSError("nimbra_c: the library has ABI %d, these bindings ABI %d"
                      % (lib.nimbra_abi_version(), ABI_VERSION))
    return lib


def sized(struct_type, **fields):
    """A callbacks or parameters struct with struct_size set."""
    s = struct_type(**fields)
    s.struct_size = ctypes.sizeof(struct_type)
    return s
