// Event reporting through the run-time-loaded event library.
#include "kep_event.h"

#include <cstdlib>
#include <dlfcn.h>

#include "hal_log.h"
#include "securec.h"

extern "C" {
// Set only once every entry point is resolved, so a non-null table can be called without checking
// its slots. It also serves as the "already loaded" mark for KepSoInit.
KepSoFunctions *g_dev = nullptr;
void *g_dlSoHead = nullptr;
}

namespace {

constexpr const char *kEventLibrary = "/usr/lib/solvio/libyenvent.so";
constexpr const char *kEventParamName = "ARG1";

// Entry point names in table order.
constexpr const char *kEntryNames[] = {
    "yenvent_create_eventobj",     "yenvent_set_param_integer_v2", "yenvent_set_param_float_v2",
    "yenvent_set_param_string_v2", "yenvent_send_event",           "yenvent_destroy_eventobj",
};

// Text sent as the event's parameter. The strings are literals, so nobody frees them; nullptr
// means the id has no text, and KepEventSend then gives up on the event.
const char *EventText(uint32_t eventId)
{
    switch (eventId) {
        case KEP_EVENT_IDENTIFY_SUCCESS:
            return "identify success!";
        case KEP_EVENT_IDENTIFY_FAILED:
            return "identify failed!";
        case KEP_EVENT_ENROLL_SUCCESS:
            return "enroll success!";
        case KEP_EVENT_ENROLL_FAILED:
            return "enroll failed!";
        case KEP_EVENT_NO_DEVICE:
            return "no fingerprint Device!";
        default:
            return nullptr;
    }
}

// Resolves one entry point into its slot; false when the name is missing.
template <typename Fn>
bool Resolve(void *handle, const char *name, Fn &slot)
{
    (void)dlerror();
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        const char *err = dlerror();
        // dlerror can return NULL, and the name of the entry point is logged in that case.
        LOG_ERROR("%s", err != nullptr ? err : name);
        return false;
    }
    slot = reinterpret_cast<Fn>(sym);
    return true;
}

int SendFailed()
{
    LOG_ERROR("yenvent_send_eventobj failed! ret = %d", -1);
    return -1;
}

}  // namespace

extern "C" {

// Returns 0 when the library is ready, -2 without memory for the table, -3 when the library cannot
// be loaded and -4 when an entry point is missing. The globals are written only on success, so a
// failed call leaves nothing behind and can be repeated.
int KepSoInit(void)
{
    if (g_dev != nullptr) {
        return 0;  // already loaded
    }
    auto *table = static_cast<KepSoFunctions *>(std::malloc(sizeof(KepSoFunctions)));
    if (table == nullptr) {
        return -2;
    }
    (void)memset_s(table, sizeof(*table), 0, sizeof(*table));

    void *handle = dlopen(kEventLibrary, RTLD_LAZY);
    if (handle == nullptr) {
        const char *err = dlerror();
        LOG_ERROR("%s", err != nullptr ? err : kEventLibrary);
        std::free(table);
        return -3;
    }

    // The indexes tie each name to its slot, so reordering kEntryNames means changing these lines
    // too: index 4, "yenvent_send_event", must land in sendEvent. The first missing name ends the
    // chain.
    bool ok = Resolve(handle, kEntryNames[0], table->createEventObj) &&
              Resolve(handle, kEntryNames[1], table->setParamInteger) &&
              Resolve(handle, kEntryNames[2], table->setParamFloat) &&
              Resolve(handle, kEntryNames[3], table->setParamString) &&
              Resolve(handle, kEntryNames[4], table->sendEvent) &&
              Resolve(handle, kEntryNames[5], table->destroyEventObj);
    if (!ok) {
        LOG_ERROR("so init failed! ret = %d!\n", -1);
        std::free(table);
        dlclose(handle);
        return -4;
    }
    g_dev = table;
    g_dlSoHead = handle;
    return 0;
}

void KepSoUninit(void)
{
    // The table's pointers lead into the library, so the table goes before dlclose unmaps that
    // code. Clearing both globals makes a second call harmless and lets KepSoInit load again.
    if (g_dev != nullptr) {
        std::free(g_dev);
        g_dev = nullptr;
    }
    if (g_dlSoHead != nullptr) {
        dlclose(g_dlSoHead);
        g_dlSoHead = nullptr;
    }
}

int KepEventSend(uint32_t eventId)
{
    LOG_INFO2("kep: open !");
    // An id outside the range is answered with 8, before the library is touched, which tells it
    // apart from the -1 of SendFailed.
    if (eventId < KEP_EVENT_ID_MIN || eventId > KEP_EVENT_ID_MAX) {
        LOG_ERROR("event ID is wrong! eventid = %u\n", eventId);
        return 8;
    }
    KepSoFunctions *dev = g_dev;
    if (dev == nullptr) {
        LOG_ERROR("dev、string_v2、eventobj is null!\n");  // ideographic commas
        return SendFailed();
    }

    void *eventObj = dev->createEventObj(eventId);
    if (eventObj == nullptr) {
        LOG_ERROR("yenvent_create_eventobj failed! eventid = %u", eventId);
        return SendFailed();
    }

    const char *text = EventText(eventId);
    if (text == nullptr) {
        // From its creation on, the event object must be destroyed on every way out, including the
        // early returns.
        dev->destroyEventObj(eventObj);
        return SendFailed();
    }
    int ret = dev->setParamString(eventObj, kEventParamName, text);
    if (ret != 0) {
        LOG_ERROR("yenvent set param string failed! ret = %d", ret);
        dev->destroyEventObj(eventObj);
        return SendFailed();
    }

    ret = dev->sendEvent(eventObj);
    // The two library calls signal success differently: setParamString with 0, sendEvent with a
    // positive value. A 0 here is therefore logged as a failure.
    if (ret <= 0) {
        LOG_ERROR("yenvent_send_eventobj failed! ret = %d", ret);
    }
    dev->destroyEventObj(eventObj);
    if (ret > 0) {
        LOG_INFO2("kep send event successfully! eventID = %u", eventId);
    }
    return 0;
}

}  // extern "C"
