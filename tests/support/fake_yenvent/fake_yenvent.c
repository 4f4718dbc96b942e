/*
 * Stand-in for the system's event-reporting library. It exports the six
 * entry points the framework resolves and appends one line per call to the
 * file named by FAKE_YENVENT_RECORD. Build variants:
 *   FAKE_YENVENT_NO_DESTROY  leaves out yenvent_destroy_eventobj
 *   FAKE_YENVENT_SEND_FAILS  yenvent_send_event reports 0 (not sent)
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

struct FakeEvent {
    uint32_t id;
};

/* The declaration stands apart from the definition to carry the format attribute, which lets the
   compiler check each call's arguments against its format. */
static void Record(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void Record(const char *format, ...)
{
    const char *path = getenv("FAKE_YENVENT_RECORD");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    /* Opened and closed for each call, so the line is on file once the entry point returns, and
       appending keeps the lines of earlier calls. */
    FILE *fp = fopen(path, "a");
    if (fp == NULL) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    vfprintf(fp, format, ap);
    va_end(ap);
    fputc('\n', fp);
    fclose(fp);
}

EXPORT void *yenvent_create_eventobj(uint32_t eventId)
{
    /* The object holds only the id, which lets later lines name their event. If malloc fails the
       create line is still written and the caller gets NULL. */
    struct FakeEvent *event = malloc(sizeof(*event));
    if (event != NULL) {
        event->id = eventId;
    }
    Record("create %u", eventId);
    return event;
}

EXPORT int yenvent_set_param_integer_v2(void *eventObj, const char *name, long value)
{
    /* A null event is recorded with id 0 instead of being dereferenced. */
    Record("set_integer %u %s %ld", eventObj ? ((struct FakeEvent *)eventObj)->id : 0u, name, value);
    return 0;
}

EXPORT int yenvent_set_param_float_v2(void *eventObj, const char *name, double value)
{
    /* %f writes six decimals, so 1.5 is recorded as 1.500000. */
    Record("set_float %u %s %f", eventObj ? ((struct FakeEvent *)eventObj)->id : 0u, name, value);
    return 0;
}

EXPORT int yenvent_set_param_string_v2(void *eventObj, const char *name, const char *text)
{
    Record("set_string %u %s %s", eventObj ? ((struct FakeEvent *)eventObj)->id : 0u, name, text);
    return 0;
}

EXPORT int yenvent_send_event(void *eventObj)
{
    /* Written before the variants part, so a send that reports failure leaves the same line. */
    Record("send %u", eventObj ? ((struct FakeEvent *)eventObj)->id : 0u);
#ifdef FAKE_YENVENT_SEND_FAILS
    return 0;
#else
    return 1;
#endif
}

#ifndef FAKE_YENVENT_NO_DESTROY
EXPORT void yenvent_destroy_eventobj(void *eventObj)
{
    /* The id must be read before the object is freed. */
    Record("destroy %u", eventObj ? ((struct FakeEvent *)eventObj)->id : 0u);
    free(eventObj);
}
#endif
