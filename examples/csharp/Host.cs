// A C# host of nimbra through P/Invoke: the sample host's run, start to end.
//
//     mono nimbra_csharp_host.exe (--lbs HOST:PORT | --ap HOST:PORT) [--uid N] [--listen S] [--timeout S]
//
// Starts a session against the test LBS server or access point given, logs a user in,
// subscribes, sends a raw packet that the fleet simulator echoes back, listens until a push of
// every kind has arrived, logs out and ends the session; then prints each check and exits 0
// when all passed, 1 otherwise, 2 for a bad command line.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Nimbra;

class Host
{
    const uint RawUri = 0x00ABCD58;  // a uri the library does not know: it comes back raw
    static readonly string[] Kinds = { "uid", "group", "rpc" };

    // What the library's callbacks told; they come on the library's threads, so under a lock.
    readonly object m_lock = new object();
    readonly int m_mainThread = Thread.CurrentThread.ManagedThreadId;
    int m_logLines, m_tokensAsked, m_releases, m_records;
    readonly List<Tuple<ulong, uint, string>> m_completions = new List<Tuple<ulong, uint, string>>();
    readonly List<byte[]> m_rawEchoes = new List<byte[]>();
    readonly Dictionary<string, int> m_pushes = Kinds.ToDictionary(k => k, k => 0);
    readonly HashSet<string> m_onMainThread = new HashSet<string>();
    int[] m_reentrant;  // what the waiting calls returned from inside a callback
    bool m_reentrantTried;
    readonly ulong m_uid;
    IntPtr m_listener;

    // Every delegate the library holds stays referenced here for as long as it may be called.
    readonly C.Log m_log;
    C.DelegateCallbacks m_delegateCbs;
    C.LoginCallbacks m_loginCbs;
    C.ListenerCallbacks m_listenerCbs;
    C.AnalyticsCallbacks m_analyticsCbs;

    Host(ulong uid)
    {
        m_uid = uid;
        m_log = (user, level, text) => Note("log", () => ++m_logLines);
        m_delegateCbs = new C.DelegateCallbacks {
            struct_size = (uint)Marshal.SizeOf(typeof(C.DelegateCallbacks)),
            on_state_changed = (user, from, to) => Note("state", () => { }),
        };
        m_loginCbs = new C.LoginCallbacks {
            struct_size = (uint)Marshal.SizeOf(typeof(C.LoginCallbacks)),
            get_token = GetToken,
            on_complete = (user, id, code) => {
                var c = (C.Code)Marshal.PtrToStructure(code, typeof(C.Code));
                var entry = Tuple.Create((ulong)Marshal.ReadInt64(id), c.value, C.Text(c.desc));
                Note("on_complete", () => m_completions.Add(entry));
            },
            release = user => Note("release", () => ++m_releases),
        };
        m_listenerCbs = new C.ListenerCallbacks {
            struct_size = (uint)Marshal.SizeOf(typeof(C.ListenerCallbacks)),
            on_recv_raw = (user, uri, packet, length) => {
                var bytes = new byte[uri == RawUri ? length : 0];
                Marshal.Copy(packet, bytes, 0, bytes.Length);
                Note("on_recv_raw", () => m_rawEchoes.Add(bytes));
            },
            on_uid_message = (user, type, message) => OnMessage("uid", message),
            on_group_message = (user, sid, gid, type, message) => OnMessage("group", message),
            on_rpc_message = (user, type, message) => OnMessage("rpc", message),
        };
        m_analyticsCbs = new C.AnalyticsCallbacks {
            struct_size = (uint)Marshal.SizeOf(typeof(C.AnalyticsCallbacks)),
            report_stat = (user, id, uri, name, value) => Note("analytics", () => ++m_records),
            report_uri_stat = (user, id, name, value, code) => Note("analytics", () => ++m_records),
            report_event = (user, eventId, fields) => Note("analytics", () => ++m_records),
        };
    }

    void Note(string what, Action change)
    {
        lock (m_lock) {
            // Log lines come on any thread, also on the one calling the library; the others never.
            if (what != "log" && Thread.CurrentThread.ManagedThreadId == m_mainThread) m_onMainThread.Add(what);
            change();
            Monitor.PulseAll(m_lock);
        }
    }

    bool WaitUntil(Func<bool> done, double seconds)
    {
        var deadline = DateTime.UtcNow.AddSeconds(seconds);
        lock (m_lock) {
            while (!done()) {
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero) return false;
                Monitor.Wait(m_lock, left < TimeSpan.FromMilliseconds(100) ? left : TimeSpan.FromMilliseconds(100));
            }
            return true;
        }
    }

    int GetToken(IntPtr user, IntPtr token)
    {
        C.nimbra_token_set_uid(token, m_uid);
        byte[] ticket = Encoding.UTF8.GetBytes("csharp-ticket");
        C.nimbra_token_set_text(token, C.TOKEN_TICKET, ticket, ticket.Length);
        Note("get_token", () => ++m_tokensAsked);
        return 0;
    }

    void OnMessage(string kind, IntPtr message)
    {
        IntPtr data;
        uint size;
        C.nimbra_message_body(message, out data, out size);
        int[] reentrant = null;
        bool first;
        lock (m_lock) {
            first = !m_reentrantTried;
            m_reentrantTried = true;
        }
        if (first) {
            // The waiting functions refuse to run on the library's thread, from inside its call.
            ulong id;
            reentrant = new[] { C.nimbra_logout(out id), C.nimbra_remove_listener(m_listener),
                                C.nimbra_listener_destroy(m_listener), C.nimbra_state() };
        }
        Note("on_" + kind + "_message", () => {
            m_pushes[kind]++;
            if (reentrant != null) m_reentrant = reentrant;
        });
    }

    static byte[] RawPacket(uint uri, byte[] body)
    {
        var p = new byte[10 + body.Length];
        BitConverter.GetBytes((uint)p.Length).CopyTo(p, 0);  // little endian on every .NET target here
        BitConverter.GetBytes(uri).CopyTo(p, 4);
        BitConverter.GetBytes((ushort)200).CopyTo(p, 8);
        body.CopyTo(p, 10);
        return p;
    }

    // This process's threads; null where the system does not tell.
    static HashSet<string> OsThreads()
    {
        try {
            return new HashSet<string>(Directory.GetDirectories("/proc/self/task").Select(Path.GetFileName));
        } catch (Exception) {
            return null;
        }
    }

    readonly List<bool> m_results = new List<bool>();
    bool Check(bool ok, string what)
    {
        Console.WriteLine("  [{0}] {1}", ok ? " ok " : "FAIL", what);
        m_results.Add(ok);
        return ok;
    }

    static int Usage(string what)
    {
        Console.Error.WriteLine("csharp host: " + what +
                                "\nusage: nimbra_csharp_host.exe (--lbs HOST:PORT | --ap HOST:PORT) [--uid N] [--listen S] [--timeout S]");
        return 2;
    }

    static int Main(string[] args)
    {
        string host = null;
        ushort port = 0;
        bool viaLbs = false;
        ulong uid = 1001;
        double listen = 10, timeout = 20;
        for (int i = 0; i < args.Length; ++i) {
            string next = i + 1 < args.Length ? args[i + 1] : null;
            if ((args[i] == "--lbs" || args[i] == "--ap") && next != null && next.LastIndexOf(':') > 0) {
                viaLbs = args[i] == "--lbs";
                host = next.Substring(0, next.LastIndexOf(':')).Trim('[', ']');
                if (!ushort.TryParse(next.Substring(next.LastIndexOf(':') + 1), out port) || port == 0)
                    return Usage(args[i] + " wants HOST:PORT");
            } else if (args[i] == "--uid" && next != null && ulong.TryParse(next, out uid) && uid != 0) {
            } else if (args[i] == "--listen" && next != null && double.TryParse(next, out listen)) {
            } else if (args[i] == "--timeout" && next != null && double.TryParse(next, out timeout)) {
            } else {
                return Usage("bad argument " + args[i]);
            }
            ++i;
        }
        if (host == null) return Usage("--lbs or --ap is needed");
        if (C.nimbra_abi_version() != C.AbiVersion) {
            Console.Error.WriteLine("csharp host: the library has C ABI {0}, this host {1}", C.nimbra_abi_version(), C.AbiVersion);
            return 1;
        }
        Console.WriteLine("csharp host: nimbra {0} (C ABI {1}), user {2}", C.Text(C.nimbra_version_text()),
                          C.nimbra_abi_version(), uid);
        return new Host(uid).Run(host, port, viaLbs, listen, timeout);
    }

    int Run(string host, ushort port, bool viaLbs, double listen, double timeout)
    {
        var threadsBefore = OsThreads();
        IntPtr logger, observer, analytics;
        C.nimbra_logger_create(m_log, IntPtr.Zero, out logger);
        C.nimbra_add_logger(logger);
        C.nimbra_delegate_create(ref m_delegateCbs, IntPtr.Zero, out observer);
        C.nimbra_add_delegate(observer);

        // 1. Start the session.
        var p = new C.InitParams { struct_size = (uint)Marshal.SizeOf(typeof(C.InitParams)) };
        if (viaLbs) { p.lbs_test_ip = host; p.lbs_test_port = port; }
        else { p.ap_test_ip = host; p.ap_test_port = port; }
        int count;
        int st = C.nimbra_init_with_test("nimbra-csharp", "1.0", ref p, out count);
        Check(st == C.OK && count == 1, string.Format("the library initialised (status {0}, count {1})", st, count));
        C.nimbra_analytics_create(ref m_analyticsCbs, IntPtr.Zero, out analytics);
        C.nimbra_set_analytics(analytics);
        Check(WaitUntil(() => C.nimbra_state() == C.STATE_ANONYMOUS || C.nimbra_state() == C.STATE_LOGGED_IN, timeout),
              "a link to an access point came up");

        // 2. Log the user in.
        ulong loginId;
        st = C.nimbra_login(m_uid, ref m_loginCbs, IntPtr.Zero, out loginId);
        bool completed = st == C.OK && WaitUntil(() => m_completions.Count > 0, timeout);
        Check(completed && m_completions.Count == 1 && m_completions[0].Item1 == loginId,
              "the login completed exactly once, with its request id " + loginId);
        bool loggedIn = completed && m_completions[0].Item2 == C.CODE_OK &&
                        WaitUntil(() => C.nimbra_state() == C.STATE_LOGGED_IN, 2);
        Check(loggedIn, "the login was accepted and the session is LOGGED_IN");
        // The user id is stored on the library's thread just after on_complete returns.
        bool uidSet = WaitUntil(() => C.nimbra_user_id() == m_uid, 2);
        Check(m_tokensAsked >= 1 && uidSet,
              string.Format("the token was asked ({0} time(s)) and the user id is {1}", m_tokensAsked, C.nimbra_user_id()));

        var threadsDuring = OsThreads();

        // 3. The service: listener, subscriptions, a raw packet; then the pushes of every kind.
        C.nimbra_listener_create(ref m_listenerCbs, IntPtr.Zero, out m_listener);
        Check(C.nimbra_add_listener(m_listener) == C.OK, "the listener was added");
        IntPtr apps, group;
        C.nimbra_groups_create(C.GROUPS_APP_ID, out apps);
        C.nimbra_groups_add_app_ids(apps, new uint[] { 1, 2 }, 2);
        C.nimbra_groups_create(C.GROUPS_GROUP, out group);
        C.nimbra_groups_join(group, 1, 1);
        Check(C.nimbra_groups_join(apps, 1, 1) == C.E_INVALID_ARG, "a builder call of another kind is refused");
        ulong subId, joinId;
        int st1 = C.nimbra_subscribe(apps, out subId), st2 = C.nimbra_subscribe(group, out joinId);
        Check(st1 == C.OK && st2 == C.OK && subId != 0 && joinId != 0, "the subscriptions were sent");
        C.nimbra_groups_destroy(apps);
        C.nimbra_groups_destroy(group);
        var address = new byte[C.AP_ADDRESS_SIZE];
        ushort apPort;
        uint apType;
        C.nimbra_ap_endpoint(address, (uint)address.Length, out apPort, out apType);
        string apText = Encoding.ASCII.GetString(address, 0, Array.IndexOf(address, (byte)0));
        Check(apText == host && apPort != 0, string.Format("the access point is {0}:{1}", apText, apPort));
        byte[] packet = RawPacket(RawUri, Encoding.UTF8.GetBytes("hello from the csharp host"));
        Check(C.nimbra_send_raw(packet, (uint)packet.Length - 1, RawUri, "csharp") == C.E_INVALID_ARG,
              "a packet whose header length is not its length is refused");
        C.nimbra_send_raw(packet, (uint)packet.Length, RawUri, "csharp");
        Check(WaitUntil(() => m_rawEchoes.Any(e => e.SequenceEqual(packet)), listen), "the raw packet came back whole");
        bool all = WaitUntil(() => Kinds.All(k => m_pushes[k] > 0), listen);
        Check(all, "a push of every kind reached the listener (" +
                   string.Join(", ", Kinds.Select(k => k + " " + m_pushes[k])) + ")");
        Check(m_reentrant != null && m_reentrant[0] == C.E_REENTRANT && m_reentrant[1] == C.E_REENTRANT &&
              m_reentrant[2] == C.E_REENTRANT && m_reentrant[3] == C.STATE_LOGGED_IN,
              "inside a callback the waiting calls return NIMBRA_E_REENTRANT, the others work (" +
              (m_reentrant == null ? "none" : string.Join(",", m_reentrant)) + ")");
        Check(m_onMainThread.Count == 0, "every callback came on a library thread, none on the host's (" +
                                          string.Join(",", m_onMainThread) + ")");
        Check(C.nimbra_state() == C.STATE_LOGGED_IN, "the session stayed LOGGED_IN");

        // 4. Log out and end the session.
        ulong logoutId;
        st = C.nimbra_logout(out logoutId);
        Check(st == C.OK && logoutId != 0, "logout was accepted");
        Check(WaitUntil(() => m_releases == 1, timeout), "the login was released once it ended");
        Check(C.nimbra_remove_listener(m_listener) == C.OK && C.nimbra_listener_destroy(m_listener) == C.OK,
              "the listener was removed and destroyed");
        C.nimbra_remove_delegate(observer);
        C.nimbra_delegate_destroy(observer);
        st = C.nimbra_deinit(out count);
        Check(st == C.OK && count == 0 && C.nimbra_state() == C.STATE_UNAVAILABLE,
              string.Format("deinit ended the session (status {0}, count {1})", st, count));
        Check(C.nimbra_logout_no_id(IntPtr.Zero) == C.E_NOT_INITIALIZED, "after deinit, logout is NIMBRA_E_NOT_INITIALIZED");
        C.nimbra_analytics_destroy(analytics);
        C.nimbra_remove_logger(logger);
        C.nimbra_logger_destroy(logger);
        Check(m_releases == 1 && m_completions.Count == 1, "release ran once and on_complete once in all");
        Check(m_logLines > 0, "the log callback got the library's lines (" + m_logLines + ")");
        var threadsAfter = OsThreads();
        if (threadsBefore != null) {
            var left = threadsAfter.Except(threadsBefore).ToList();
            Check(left.Count == 0 && threadsDuring.Count > threadsBefore.Count,
                  string.Format("no thread of the library is left ({0} before, {1} logged in, {2} after)",
                                threadsBefore.Count, threadsDuring.Count, threadsAfter.Count));
        }
        Console.WriteLine("  {0} record(s) to the analytics object", m_records);

        int failed = m_results.Count(ok => !ok);
        Console.WriteLine(failed == 0 ? "csharp host: everything worked" : "csharp host: FAILED (" + failed + " check(s))");
        return failed == 0 ? 0 : 1;
    }
}
