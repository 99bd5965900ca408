// P/Invoke declarations of nimbra's flat C interface (nimbra/nimbra_c.h), for .NET and Mono.
//
// "nimbra_c" is nimbra_c.dll on Windows and libnimbra_c.so on Linux. Every function and every
// callback is Cdecl (NIMBRA_CALL), whatever the platform's default is. Texts the library returns
// are static: they come back as IntPtr and are read with Marshal.PtrToStringAnsi, never freed
// (a string return type would make the marshaller free them). Texts, ids and codes given to a
// callback are IntPtr too, valid until the callback returns. Keep every delegate passed to the
// library referenced for as long as the library may call it: the thunk dies with the delegate.
using System;
using System.Runtime.InteropServices;

namespace Nimbra
{
    public static class C
    {
        const string Lib = "nimbra_c";

        public const uint AbiVersion = 1;

        public const int OK = 0;
        public const int E_INVALID_ARG = -1;
        public const int E_NOT_INITIALIZED = -2;
        public const int E_REENTRANT = -3;
        public const int E_INIT_FAILED = -4;
        public const int E_BUFFER_TOO_SMALL = -5;
        public const int E_NO_MEMORY = -6;
        public const int E_INTERNAL = -7;

        public const int STATE_UNAVAILABLE = 0, STATE_CONNECTING = 1, STATE_ANONYMOUS = 2, STATE_LOGGING_IN = 3,
                         STATE_LOGGED_IN = 4;
        public const int GROUPS_APP_ID = 1, GROUPS_GROUP = 2, GROUPS_APP_GROUP = 3;
        public const int TOKEN_TICKET = 0, TOKEN_STR2 = 1, TOKEN_ACCOUNT = 2, TOKEN_STR4 = 3, TOKEN_CLI_INFO = 4;
        public const uint CODE_OK = 200;
        public const int AP_ADDRESS_SIZE = 64;

        [StructLayout(LayoutKind.Sequential)]
        public struct Code
        {
            public uint value;
            public IntPtr desc;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct InitParams
        {
            public uint struct_size;
            public uint app_faction;
            public ulong terminal_type;
            public int use_ipv6;
            public ushort lbs_test_port;
            public ushort ap_test_port;
            [MarshalAs(UnmanagedType.LPStr)] public string lbs_test_ip;
            [MarshalAs(UnmanagedType.LPStr)] public string ap_test_ip;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int GetToken(IntPtr user, IntPtr token);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LoginComplete(IntPtr user, IntPtr requestId /* const uint64_t* */, IntPtr code /* const nimbra_code* */);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Release(IntPtr user);

        [StructLayout(LayoutKind.Sequential)]
        public struct LoginCallbacks
        {
            public uint struct_size;
            public GetToken get_token;
            public LoginComplete on_complete;
            public Release release;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void StateChanged(IntPtr user, int from, int to);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ConnectionChanged(IntPtr user, int status);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Kicked(IntPtr user, IntPtr code);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ServerTimestamp(IntPtr user, IntPtr timestamp /* const uint64_t* */);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Reauth(IntPtr user);

        [StructLayout(LayoutKind.Sequential)]
        public struct DelegateCallbacks
        {
            public uint struct_size;
            public StateChanged on_state_changed;
            public ConnectionChanged on_connection_changed;
            public Kicked on_kicked;
            public ServerTimestamp on_server_timestamp;
            public Reauth on_reauth;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RecvRaw(IntPtr user, uint uri, IntPtr packet, uint length);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void MessageFn(IntPtr user, uint serviceType, IntPtr message);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void GroupMessageFn(IntPtr user, uint sessionId, uint userGroupId, uint serviceType, IntPtr message);

        [StructLayout(LayoutKind.Sequential)]
        public struct ListenerCallbacks
        {
            public uint struct_size;
            public RecvRaw on_recv_raw;
            public MessageFn on_uid_message;
            public GroupMessageFn on_group_message;
            public MessageFn on_rpc_message;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ReportStat(IntPtr user, IntPtr id, IntPtr uri, IntPtr name, uint value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ReportUriStat(IntPtr user, IntPtr id, IntPtr name, IntPtr value, IntPtr code);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ReportEvent(IntPtr user, IntPtr eventId, IntPtr fields);

        [StructLayout(LayoutKind.Sequential)]
        public struct AnalyticsCallbacks
        {
            public uint struct_size;
            public ReportStat report_stat;
            public ReportUriStat report_uri_stat;
            public ReportEvent report_event;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Log(IntPtr user, int level, IntPtr text);

        // ---- version ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern uint nimbra_abi_version();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern uint nimbra_version();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr nimbra_version_text();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern IntPtr nimbra_status_text(int status);

        // ---- session ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_init(string app, string version, ref InitParams p, out int count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_init_with_test(string app, string version, ref InitParams p, out int count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_deinit(out int count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_change_network_state(int from, int to);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_state();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern ulong nimbra_user_id();
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern ulong nimbra_ferno_id();

        // ---- login ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_token_set_uid(IntPtr token, ulong uid);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_token_set_text(IntPtr token, int field, byte[] bytes, int len);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_login(ulong uid, ref LoginCallbacks callbacks, IntPtr user, out ulong id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_logout(out ulong id);
        // The same function with a NULL out pointer.
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl, EntryPoint = "nimbra_logout")]
        public static extern int nimbra_logout_no_id(IntPtr nullId);

        // ---- callback objects ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_delegate_create(ref DelegateCallbacks callbacks, IntPtr user, out IntPtr handle);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_delegate_destroy(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_add_delegate(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_remove_delegate(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_listener_create(ref ListenerCallbacks callbacks, IntPtr user, out IntPtr handle);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_listener_destroy(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_add_listener(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_remove_listener(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_analytics_create(ref AnalyticsCallbacks callbacks, IntPtr user, out IntPtr handle);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_analytics_destroy(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_set_analytics(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_logger_create(Log fn, IntPtr user, out IntPtr handle);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_logger_destroy(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_set_logger(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_add_logger(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_remove_logger(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_set_log_level(int minLevel);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_log_level();

        // ---- service ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_send_raw(byte[] packet, uint len, uint uri, string callee);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_ap_endpoint(byte[] buf, uint size, out ushort port, out uint type);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_groups_create(int type, out IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_groups_destroy(IntPtr h);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_groups_add_app_ids(IntPtr h, uint[] ids, uint count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_groups_join(IntPtr h, ulong groupType, ulong groupId);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_groups_add_app_group(IntPtr h, ulong groupType, ulong groupId, uint[] ids, uint count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_subscribe(IntPtr h, out ulong id);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_unsubscribe(IntPtr h, out ulong id);

        // ---- views lent to callbacks ----
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_message_body(IntPtr message, out IntPtr data, out uint size);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_message_proto(IntPtr message, out IntPtr proto);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_message_headers(IntPtr message, out IntPtr dict);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)] public static extern int nimbra_dict_count(IntPtr dict, out uint count);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_dict_item(IntPtr dict, uint index, out IntPtr key, out IntPtr value);
        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int nimbra_dict_value(IntPtr dict, string key, out IntPtr value);

        public static string Text(IntPtr p) { return p == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(p); }
    }
}
