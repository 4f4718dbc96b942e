// Event reporting through the system's run-time-loaded event library
// "/usr/lib/solvio/libyenvent.so". The library is optional: without it every
// report is refused with a log line.
#ifndef CVN_KEP_EVENT_H
#define CVN_KEP_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Event numbers; each carries one string parameter "ARG1".
enum KepEventId {
    KEP_EVENT_ID_MIN = 912000000u,
    KEP_EVENT_IDENTIFY_SUCCESS = 912000000u,
    KEP_EVENT_IDENTIFY_FAILED = 912000001u,
    KEP_EVENT_ENROLL_SUCCESS = 912000002u,
    KEP_EVENT_ENROLL_FAILED = 912000003u,
    KEP_EVENT_NO_DEVICE = 912000006u,
    KEP_EVENT_ID_MAX = 912000011u,
};

// The event library's entry points, in the order they are resolved.
typedef struct KepSoFunctions {
    void *(*createEventObj)(uint32_t eventId);                              // yenvent_create_eventobj
    int (*setParamInteger)(void *eventObj, const char *name, long value);   // yenvent_set_param_integer_v2
    int (*setParamFloat)(void *eventObj, const char *name, double value);   // yenvent_set_param_float_v2
    int (*setParamString)(void *eventObj, const char *name, const char *text);  // yenvent_set_param_string_v2
    int (*sendEvent)(void *eventObj);                                       // yenvent_send_event
    void (*destroyEventObj)(void *eventObj);                                // yenvent_destroy_eventobj
} KepSoFunctions;

extern KepSoFunctions *g_dev;  // the resolved table, or NULL when not loaded
extern void *g_dlSoHead;       // the library handle, or NULL

// 0; -2 table not allocated; -3 library not loaded; -4 an entry point missing.
int KepSoInit(void);
void KepSoUninit(void);
// 0 when the event was handed to the library, 8 for an ID outside the range,
// -1 for any other failure.
int KepEventSend(uint32_t eventId);

#ifdef __cplusplus
}
#endif

#endif
