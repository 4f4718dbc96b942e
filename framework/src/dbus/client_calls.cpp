// Client-side method calls to a fingerprint service peer: connect and claim
// a name, send a call with two strings, read the (outResult, result) reply.
#include "client_calls.h"

#include <cstdlib>

#include "hal_log.h"

namespace {

// The name addresses the peer on the bus, while path and interface select the object and its
// method table there; SendOnce uses the three together for every call.
constexpr const char *kPeerName = "com.corvane.Fingerprint";
constexpr const char *kPeerPath = "/com/corvane/Fingerprint";
constexpr const char *kPeerInterface = "com.corvane.Fingerprint";

// Builds a zeroed call record, so outResult starts at 0. The strings are borrowed, not copied:
// they must stay valid until the call is over, and std::free on the record releases nothing but
// the record. The const_casts only fit the struct's char pointers; the send path just reads the
// strings. Returns null when the allocation fails.
MethodCallInfo *NewCall(const char *method, const char *first, const char *second)
{
    auto *info = static_cast<MethodCallInfo *>(std::calloc(1, sizeof(MethodCallInfo)));
    if (info != nullptr) {
        info->method = const_cast<char *>(method);
        info->firstArg = const_cast<char *>(first);
        info->secondArg = const_cast<char *>(second);
        info->timeoutMs = CLIENT_CALL_TIMEOUT_MS;
    }
    return info;
}

// Replaces g_dbusConnection, dropping the reference to the one it held.
void SetClientConnection(DBusConnection *conn)
{
    // The argument was evaluated before this runs, so a new reference is already held when the old
    // one is dropped. That matters because dbus_bus_get hands out one shared connection per
    // process. A null conn is stored too and marks the client as unconnected.
    if (g_dbusConnection != nullptr) {
        dbus_connection_unref(g_dbusConnection);
    }
    g_dbusConnection = conn;
}

// One attempt: 0 when the peer answered with result 0.
int SendOnce(DBusConnection *connection, MethodCallInfo *info)
{
    DBusMessage *call = dbus_message_new_method_call(kPeerName, kPeerPath, kPeerInterface, info->method);
    if (call == nullptr) {
        LOG_ERROR("[Send Method Call] Message NULL\n");
        return -1;
    }
    DBusMessageIter args;
    dbus_message_iter_init_append(call, &args);
    // libdbus does not accept a null string argument, so a missing one goes out as an empty string
    // and the call keeps its two-string signature.
    const char *first = info->firstArg != nullptr ? info->firstArg : "";
    const char *second = info->secondArg != nullptr ? info->secondArg : "";
    // For DBUS_TYPE_STRING libdbus expects the address of the char pointer, not the pointer
    // itself.
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &first)) {
        LOG_ERROR("[Send Method Call] Appends first value failed! \n");
        dbus_message_unref(call);
        return -1;
    }
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &second)) {
        LOG_ERROR("[Send Method Call] Appends second value failed! \n");
        dbus_message_unref(call);
        return -1;
    }
    DBusPendingCall *pending = nullptr;
    // The send can return true and still leave pending null, which happens when the connection is
    // already disconnected; both checks are needed before blocking on it.
    if (!dbus_connection_send_with_reply(connection, call, &pending, info->timeoutMs) || pending == nullptr) {
        dbus_message_unref(call);
        if (pending != nullptr) {
            dbus_pending_call_unref(pending);
        }
        return -1;
    }
    dbus_connection_flush(connection);
    // The connection keeps its own reference to a queued message, so ours can go before the reply
    // arrives.
    dbus_message_unref(call);
    // Blocks the calling thread until the reply or the time-out. On a time-out libdbus completes
    // the call with an error reply, which GetMessageIter turns into -1.
    dbus_pending_call_block(pending);
    // GetMessageIter releases pending, so it must not be touched or unreferenced after this.
    int r = GetMessageIter(pending, info);
    // Any non-zero result from the peer is folded into -1 here, so its exact value does not reach
    // the callers.
    if (r != 0) {
        LOG_ERROR("[Send Method Call] Get message iter failed!\n");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

DBusConnection *g_dbusConnection = nullptr;

// Returns the system bus connection with one reference owned by the caller, after requesting
// busName on it, or null on failure. The connection is the process-wide shared one, so it is given
// back with an unref and never closed.
DBusConnection *ConnectDBus(const char *busName)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, &err);
    if (conn == nullptr) {
        dbus_error_free(&err);
        return nullptr;
    }
    if (dbus_error_is_set(&err)) {
        LOG_WARN("[Connect DBus] Connection Err : %s\n", err.message);
        dbus_error_free(&err);
    }
    if (busName == nullptr) {
        LOG_ERROR("[Connect DBus] busName is NULL !\n");
        dbus_connection_unref(conn);
        return nullptr;
    }
    int reply = dbus_bus_request_name(conn, busName, DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
    // Only -1 means the request failed; other answers, such as being queued behind the present
    // owner, still return the connection.
    if (reply == -1) {
        if (dbus_error_is_set(&err)) {
            LOG_WARN("[Connect DBus] Name error: %s\n", err.message);
            dbus_error_free(&err);
        }
        dbus_connection_unref(conn);
        return nullptr;
    }
    dbus_error_free(&err);
    return conn;
}

// Takes over the caller's reference to pending and releases it on every path once both arguments
// are non-null. A reply of (7, 0) stores 7 in outResult and returns 0. An error reply normally
// begins with a string, so it fails the first type check and gives -1, the same value a peer
// result of -1 would give.
int GetMessageIter(DBusPendingCall *pending, MethodCallInfo *info)
{
    if (pending == nullptr || info == nullptr) {
        return -1;
    }
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    dbus_pending_call_unref(pending);
    if (reply == nullptr) {
        return -1;
    }
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) {
        LOG_ERROR("[Get Message Iter] outResult argument is no int\n");
        dbus_message_unref(reply);
        return -1;
    }
    dbus_int32_t outResult = 0;
    dbus_message_iter_get_basic(&iter, &outResult);
    // Stored before the second value is checked, so outResult may have changed even when the
    // function returns -1.
    info->outResult = outResult;
    if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) {
        LOG_ERROR("[Get Message Iter] result argument is no int\n");
        dbus_message_unref(reply);
        return -1;
    }
    dbus_int32_t result = 0;
    dbus_message_iter_get_basic(&iter, &result);
    dbus_message_unref(reply);
    return result;
}

// Returns 0 or -1 and nothing else. A peer that answers with a non-zero result is asked again like
// one that did not answer, so it can receive the same call up to three times. With 300000 ms per
// attempt the caller can be blocked for about 15 minutes.
int SendMethodCall(DBusConnection *connection, MethodCallInfo *info)
{
    if (info == nullptr || connection == nullptr || info->method == nullptr) {
        LOG_ERROR("[Send Method Call] method or connection is NULL! \n");
        return -1;
    }
    LOG_INFO1("[Send Method Call] Send method is %s\n", info->method);
    for (int attempt = 0; attempt < CLIENT_CALL_ATTEMPTS; ++attempt) {
        if (SendOnce(connection, info) == 0) {
            LOG_INFO1("[Send Method Call] Reply :outResult = %d, result = %d\n", info->outResult, 0);
            LOG_INFO1("sendmethod init success!\n");
            return 0;
        }
        LOG_INFO1("sendmethod init fail!\n");
    }
    return -1;
}

// Must succeed before the other three calls, which use the connection it leaves in
// g_dbusConnection. The step count of 24 is a local constant written before the peer is contacted,
// so enrollNum is set even if the connection or the call then fails.
int CommonInitFingerprint(int *enrollNum)
{
    if (enrollNum == nullptr) {
        LOG_ERROR("[Init Fingerprint] enrollNum failed!\n");
        return -1;
    }
    MethodCallInfo *info = NewCall("GetWorkingStatus", "get status", "reserved");
    if (info == nullptr) {
        LOG_ERROR("[Init Fingerprint] Method malloc  failed!\n");
        return -1;
    }
    *enrollNum = CLIENT_ENROLL_STEPS;
    SetClientConnection(ConnectDBus("com.corvane.status"));
    if (g_dbusConnection == nullptr) {
        std::free(info);
        return -1;
    }
    int r = SendMethodCall(g_dbusConnection, info);
    std::free(info);
    if (r == -1) {
        LOG_ERROR("[Init Fingerprint] Send init mathod failed!\n");
        return -1;
    }
    // The second name is requested only after the status call has succeeded; if that fails,
    // g_dbusConnection becomes null and later calls return -1.
    SetClientConnection(ConnectDBus("com.corvane.enroll"));
    if (g_dbusConnection == nullptr) {
        return -1;
    }
    LOG_INFO1("[Init Fingerprint] Call init method success! result = %d \n", r);
    return r;
}

// Without an earlier successful CommonInitFingerprint the connection is null and SendMethodCall
// returns -1. On failure progress keeps the value the caller gave it.
int CommonEnrollFingerprint(int *progress)
{
    if (progress == nullptr) {
        LOG_ERROR("[Enroll Fingerprint]enrollProgress is failed!\n");
        return -1;
    }
    MethodCallInfo *info = NewCall("EnrollFingerprint", "enrollFingerprint", "reserved");
    if (info == nullptr) {
        LOG_ERROR("[Enroll Fingerprint] Method malloc is failed!\n");
        return -1;
    }
    int r = SendMethodCall(g_dbusConnection, info);
    if (r == 0) {
        *progress = info->outResult;
    } else {
        LOG_ERROR("[Enroll Fingerprint] Send enroll mathod failed! or enroll failed\n");
    }
    std::free(info);
    return r;
}

int CommonSaveFingerprint(const char *filePath, int pathLen, const char *accountInfo, int accountLen)
{
    if (filePath == nullptr || accountInfo == nullptr) {
        LOG_ERROR("[Save Fingerprint] filePath or accountInfo is NULL!\n");
        return -1;
    }
    // The lengths serve this check alone and are not sent: 260 passes, 261 is refused.
    if (pathLen > CLIENT_STRING_LEN_MAX || accountLen > CLIENT_STRING_LEN_MAX) {
        LOG_ERROR("filePath or accountInfo is too long!\n");
        return -1;
    }
    MethodCallInfo *info = NewCall("SaveFingerprint", filePath, accountInfo);
    if (info == nullptr) {
        LOG_ERROR("[Save Fingerprint] Method malloc failed!\n");
        return -1;
    }
    int r = SendMethodCall(g_dbusConnection, info);
    if (r == -1) {
        LOG_ERROR("[Save Fingerprint] Send save mathod failed!\n");
    }
    std::free(info);
    return r;
}

int CommonStopFingerprint(void)
{
    MethodCallInfo *info = NewCall("StopFingerprint", "stop device", "reserved");
    if (info == nullptr) {
        LOG_ERROR("[Stop Fingerprint] Method malloc failed!\n");
        return -1;
    }
    int r = SendMethodCall(g_dbusConnection, info);
    if (r == -1) {
        LOG_ERROR("[Stop Fingerprint] Send stop mathod failed!\n");
    }
    std::free(info);
    return r;
}

}  // extern "C"
