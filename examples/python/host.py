#!/usr/bin/env python3
"""A Python host of nimbra through ctypes: the sample host's run, start to end.

    host.py (--lbs HOST:PORT | --ap HOST:PORT) [--uid N] [--listen S] [--timeout S] [--library PATH]

Starts a session against the test LBS server or access point given, logs a user in, subscribes,
sends a raw packet that the fleet simulator echoes back, listens until a push of every kind has
arrived, logs out and ends the session; then prints each check and exits 0 when all passed,
1 otherwise, 2 for a bad command line.
"""
import argparse
import ctypes
import os
import sys
import threading
import time

import nimbra_c as nc

RAW_URI = 0x00ABCD58  # a uri the library does not know: it comes back raw
PUSH_KINDS = ("uid", "group", "rpc")


def host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("wants HOST:PORT")
    return host.strip("[]"), int(port)


def raw_packet(uri, body):
    """The 10-byte frame header (length, uri, resCode 200; little endian) and the body."""
    return (10 + len(body)).to_bytes(4, "little") + uri.to_bytes(4, "little") + (200).to_bytes(2, "little") + body


def os_threads():
    """This process's threads; None where the system does not tell."""
    try:
        return set(os.listdir("/proc/self/task"))
    except OSError:
        return None


class Journal:
    """What the library's callbacks told; they come on the library's threads, so under a lock."""

    def __init__(self):
        self.cond = threading.Condition()
        self.main_thread = threading.get_ident()
        self.log_lines = 0
        self.states = []
        self.tokens_asked = 0
        self.completions = []
        self.releases = 0
        self.raw_echoes = []
        self.pushes = dict((k, 0) for k in PUSH_KINDS)
        self.push_bytes = 0
        self.on_main_thread = []    # callbacks that came on the host's own thread
        self.reentrant = None       # what the waiting calls returned from inside a callback
        self.records = 0

    def note(self, what, fn):
        with self.cond:
            # Log lines come on any thread, also on the one calling the library; the others never.
            if what != "log" and threading.get_ident() == self.main_thread:
                self.on_main_thread.append(what)
            fn()
            self.cond.notify_all()

    def wait_until(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.1))
            return True


class Host:
    def __init__(self, lib, uid):
        self.lib = lib
        self.uid = uid
        self.j = Journal()
        self.listener = ctypes.c_void_p()
        self.body = b"hello from the python host"
        # Every callback object stays referenced here for as long as the library may call it.
        self.log_fn = nc.LOG(self._log)
        self.delegate_cbs = nc.sized(nc.DelegateCallbacks, on_state_changed=nc.STATE_CHANGED(self._state_changed))
        self.login_cbs = nc.sized(nc.LoginCallbacks, get_token=nc.GET_TOKEN(self._get_token),
                                  on_complete=nc.LOGIN_COMPLETE(self._login_complete),
                                  release=nc.RELEASE(self._release))
        self.listener_cbs = nc.sized(nc.ListenerCallbacks, on_recv_raw=nc.RECV_RAW(self._recv_raw),
                                     on_uid_message=nc.MESSAGE(self._uid_message),
                                     on_group_message=nc.GROUP_MESSAGE(self._group_message),
                                     on_rpc_message=nc.MESSAGE(self._rpc_message))
        self.analytics_cbs = nc.sized(nc.AnalyticsCallbacks, report_stat=nc.REPORT_STAT(self._stat),
                                      report_uri_stat=nc.REPORT_URI_STAT(self._uri_stat),
                                      report_event=nc.REPORT_EVENT(self._event))

    # ---- callbacks (library threads) ----
    def _log(self, user, level, text):
        def f():
            self.j.log_lines += 1
        self.j.note("log", f)

    def _state_changed(self, user, old, new):
        self.j.note("state", lambda: self.j.states.append(new))

    def _get_token(self, user, token):
        self.lib.nimbra_token_set_uid(token, self.uid)
        self.lib.nimbra_token_set_text(token, nc.TOKEN_TICKET, b"python-ticket", -1)

        def f():
            self.j.tokens_asked += 1
        self.j.note("get_token", f)
        return 0

    def _login_complete(self, user, request_id, code):
        entry = (request_id[0], code[0].value, (code[0].desc or b"").decode())
        self.j.note("on_complete", lambda: self.j.completions.append(entry))

    def _release(self, user):
        def f():
            self.j.releases += 1
        self.j.note("release", f)

    def _recv_raw(self, user, uri, packet, length):
        data = ctypes.string_at(packet, length) if uri == RAW_URI else b""
        self.j.note("on_recv_raw", lambda: self.j.raw_echoes.append(data))

    def _message(self, kind, message):
        data, size = ctypes.c_void_p(), ctypes.c_uint32()
        self.lib.nimbra_message_body(message, ctypes.byref(data), ctypes.byref(size))
        reentrant = None
        if self.j.reentrant is None:
            # The waiting functions refuse to run on the library's thread, from inside its call.
            reentrant = (self.lib.nimbra_logout(None), self.lib.nimbra_remove_listener(self.listener),
                         self.lib.nimbra_listener_destroy(self.listener), self.lib.nimbra_state())

        def f():
            self.j.pushes[kind] += 1
            self.j.push_bytes += size.value
            if reentrant is not None:
                self.j.reentrant = reentrant
        self.j.note("on_%s_message" % kind, f)

    def _uid_message(self, user, service_type, message):
        self._message("uid", message)

    def _group_message(self, user, session_id, user_group_id, service_type, message):
        self._message("group", message)

    def _rpc_message(self, user, service_type, message):
        self._message("rpc", message)

    def _record(self):
        def f():
            self.j.records += 1
        self.j.note("analytics", f)

    def _stat(self, user, id_, uri, name, value):
        self._record()

    def _uri_stat(self, user, id_, name, value, code):
        self._record()

    def _event(self, user, event_id, fields):
        self._record()


def main():
    ap = argparse.ArgumentParser(description="a Python host of nimbra through ctypes")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--lbs", type=host_port, help="ask this test LBS server for the access points")
    where.add_argument("--ap", type=host_port, help="connect this access point directly")
    ap.add_argument("--uid", type=int, default=1001)
    ap.add_argument("--listen", type=float, default=10, help="seconds to wait for the pushes")
    ap.add_argument("--timeout", type=float, default=20, help="seconds to wait for the link and the login")
    ap.add_argument("--library", help="the library file (default: NIMBRA_C_LIBRARY, then the loader's search)")
    opt = ap.parse_args()

    lib = nc.load(opt.library)
    print("python host: nimbra %s (C ABI %d), user %d" % (lib.nimbra_version_text().decode(),
                                                        lib.nimbra_abi_version(), opt.uid))
    h = Host(lib, opt.uid)
    j = h.j
    results = []

    def check(ok, what):
        print("  [%s] %s" % (" ok " if ok else "FAIL", what))
        results.append(ok)
        return ok

    threads_before = os_threads()
    logger, delegate, analytics = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    lib.nimbra_logger_create(h.log_fn, None, ctypes.byref(logger))
    lib.nimbra_add_logger(logger)
    lib.nimbra_delegate_create(ctypes.byref(h.delegate_cbs), None, ctypes.byref(delegate))
    lib.nimbra_add_delegate(delegate)

    # 1. Start the session.
    host, port = opt.lbs or opt.ap
    params = nc.sized(nc.InitParams)
    if opt.lbs:
        params.lbs_test_ip, params.lbs_test_port = host.encode(), port
    else:
        params.ap_test_ip, params.ap_test_port = host.encode(), port
    count = ctypes.c_int32(-1)
    st = lib.nimbra_init_with_test(b"nimbra-python", b"1.0", ctypes.byref(params), ctypes.byref(count))
    check(st == nc.OK and count.value == 1, "the library initialised (status %d, count %d)" % (st, count.value))
    lib.nimbra_analytics_create(ctypes.byref(h.analytics_cbs), None, ctypes.byref(analytics))
    lib.nimbra_set_analytics(analytics)
    linked = j.wait_until(lambda: lib.nimbra_state() in (nc.STATE_ANONYMOUS, nc.STATE_LOGGED_IN), opt.timeout)
    check(linked, "a link to an access point came up")

    # 2. Log the user in.
    login_id = ctypes.c_uint64()
    st = lib.nimbra_login(opt.uid, ctypes.byref(h.login_cbs), None, ctypes.byref(login_id))
    completed = st == nc.OK and j.wait_until(lambda: j.completions, opt.timeout)
    check(completed and len(j.completions) == 1 and j.completions[0][0] == login_id.value,
          "the login completed exactly once, with its request id %d" % login_id.value)
    logged_in = completed and j.completions[0][1] == nc.CODE_OK and \
        j.wait_until(lambda: lib.nimbra_state() == nc.STATE_LOGGED_IN, 2)
    check(logged_in, "the login was accepted (%s) and the session is LOGGED_IN" % (j.completions[:1],))
    # The user id is stored on the library's thread just after on_complete returns.
    uid_set = j.wait_until(lambda: lib.nimbra_user_id() == opt.uid, 2)
    check(j.tokens_asked >= 1 and uid_set,
          "the token was asked (%d time(s)) and the user id is %d" % (j.tokens_asked, lib.nimbra_user_id()))

    threads_during = os_threads()

    # 3. The service: listener, subscriptions, a raw packet; then the pushes of every kind.
    lib.nimbra_listener_create(ctypes.byref(h.listener_cbs), None, ctypes.byref(h.listener))
    check(lib.nimbra_add_listener(h.listener) == nc.OK, "the listener was added")
    apps, group = ctypes.c_void_p(), ctypes.c_void_p()
    lib.nimbra_groups_create(nc.GROUPS_APP_ID, ctypes.byref(apps))
    ids = (ctypes.c_uint32 * 2)(1, 2)
    lib.nimbra_groups_add_app_ids(apps, ids, 2)
    lib.nimbra_groups_create(nc.GROUPS_GROUP, ctypes.byref(group))
    lib.nimbra_groups_join(group, 1, 1)
    check(lib.nimbra_groups_join(apps, 1, 1) == nc.E_INVALID_ARG, "a builder call of another kind is refused")
    sub_id, join_id = ctypes.c_uint64(), ctypes.c_uint64()
    st1 = lib.nimbra_subscribe(apps, ctypes.byref(sub_id))
    st2 = lib.nimbra_subscribe(group, ctypes.byref(join_id))
    check(st1 == nc.OK and st2 == nc.OK and sub_id.value != 0 and join_id.value != 0, "the subscriptions were sent")
    lib.nimbra_groups_destroy(apps)
    lib.nimbra_groups_destroy(group)
    address = ctypes.create_string_buffer(nc.AP_ADDRESS_SIZE)
    ap_port, ap_type = ctypes.c_uint16(), ctypes.c_uint32()
    lib.nimbra_ap_endpoint(address, nc.AP_ADDRESS_SIZE, ctypes.byref(ap_port), ctypes.byref(ap_type))
    check(address.value == host.encode() and ap_port.value != 0,
          "the access point is %s:%d" % (address.value.decode(), ap_port.value))
    packet = raw_packet(RAW_URI, h.body)
    check(lib.nimbra_send_raw(packet, len(packet) - 1, RAW_URI, b"python") == nc.E_INVALID_ARG,
          "a packet whose header length is not its length is refused")
    lib.nimbra_send_raw(packet, len(packet), RAW_URI, b"python")
    check(j.wait_until(lambda: packet in j.raw_echoes, opt.listen), "the raw packet came back whole")
    all_kinds = j.wait_until(lambda: all(j.pushes[k] > 0 for k in PUSH_KINDS), opt.listen)
    check(all_kinds, "a push of every kind reached the listener (%s, %d bytes)"
          % (", ".join("%s %d" % (k, j.pushes[k]) for k in PUSH_KINDS), j.push_bytes))
    check(j.reentrant is not None and j.reentrant[:3] == (nc.E_REENTRANT,) * 3
          and j.reentrant[3] == nc.STATE_LOGGED_IN,
          "inside a callback the waiting calls return NIMBRA_E_REENTRANT, the others work (%s)" % (j.reentrant,))
    check(not j.on_main_thread, "every callback came on a library thread, none on the host's (%s)"
          % sorted(set(j.on_main_thread)))
    check(lib.nimbra_state() == nc.STATE_LOGGED_IN, "the session stayed LOGGED_IN")

    # 4. Log out and end the session.
    logout_id = ctypes.c_uint64()
    st = lib.nimbra_logout(ctypes.byref(logout_id))
    check(st == nc.OK and logout_id.value != 0, "logout was accepted")
    check(j.wait_until(lambda: j.releases == 1, opt.timeout), "the login was released once it ended")
    check(lib.nimbra_remove_listener(h.listener) == nc.OK and lib.nimbra_listener_destroy(h.listener) == nc.OK,
          "the listener was removed and destroyed")
    lib.nimbra_remove_delegate(delegate)
    lib.nimbra_delegate_destroy(delegate)
    st = lib.nimbra_deinit(ctypes.byref(count))
    check(st == nc.OK and count.value == 0 and lib.nimbra_state() == nc.STATE_UNAVAILABLE,
          "deinit ended the session (status %d, count %d)" % (st, count.value))
    check(lib.nimbra_logout(None) == nc.E_NOT_INITIALIZED, "after deinit, logout is NIMBRA_E_NOT_INITIALIZED")
    lib.nimbra_analytics_destroy(analytics)
    lib.nimbra_remove_logger(logger)
    lib.nimbra_logger_destroy(logger)
    check(j.releases == 1 and len(j.completions) == 1, "release ran once and on_complete once in all")
    check(j.log_lines > 0, "the log callback got the library's lines (%d)" % j.log_lines)
    threads_after = os_threads()
    if threads_before is not None:
        left = sorted(threads_after - threads_before)
        check(not left and len(threads_during) > len(threads_before),
              "no thread of the library is left (%d before, %d logged in, %d after)"
              % (len(threads_before), len(threads_during), len(threads_after)))
    print("  %d record(s) to the analytics object" % j.records)

    if all(results):
        print("python host: everything worked")
        return 0
    print("python host: FAILED (%d check(s))" % results.count(False))
    return 1


if __name__ == "__main__":
    sys.exit(main())
