// The formatting engine against the C library's vsnprintf on log-line
// formats like the service log's.
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stdio.h>

#include "securec.h"

namespace {

using VFormat = int (*)(char *, size_t, const char *, va_list);

// Has the VFormat signature, as Libc does, so either can be the template argument of Call.
int Sec(char *buf, size_t size, const char *format, va_list ap)
{
    return vsprintf_s(buf, size, format, ap);
}

int Libc(char *buf, size_t size, const char *format, va_list ap)
{
    return vsnprintf(buf, size, format, ap);
}

// Declared apart from the definition because GCC rejects a trailing attribute on a definition.
// Argument 3 is the format and checking starts at argument 4.
template <VFormat F>
int Call(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

template <VFormat F>
int Call(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The result is held so that va_end runs before the return.
    const int r = F(buf, size, format, ap);
    va_end(ap);
    return r;
}

// One round of the lines a log call builds.
template <VFormat F>
void LogLines(benchmark::State &state)
{
    char buf[1024];
    int pid = 31711;
    long tid = 140234567812L;
    void *self = &pid;
    for (auto _ : state) {
        // Each call overwrites buf from its start; n only sums the returned lengths.
        int n = 0;
        n += Call<F>(buf, sizeof buf, "ERROR %s(%d): ", "fp_device_driver.cpp", 1412);
        n += Call<F>(buf, sizeof buf, "[PID=%d]", pid);
        n += Call<F>(buf, sizeof buf, "[tid=%ld][", tid);
        // The padded fields give "2026-12-17 9:5: 7. 42]:".
        n += Call<F>(buf, sizeof buf, "%ld-%d-%d %d:%d:%2d.%3ld]:", 2026L, 12, 17, 9, 5, 7, 42L);
        n += Call<F>(buf, sizeof buf, "%s\n", "device session opened, sensor ready for enrolment");
        n += Call<F>(buf, sizeof buf, "identify result %u, index %u, flags 0x%x\n", 2U, 3U, 0x1f4U);
        n += Call<F>(buf, sizeof buf, "context %p, user %s, template path %s\n", self, "alice",
                     "/var/lib/fprint/alice/template_0001.dat");
        n += Call<F>(buf, sizeof buf, "DeviceStatus(%d) IdentifyStatus(%d, %d)\n", 1, 0, -2);
        benchmark::DoNotOptimize(n);
        // Together with the clobber below, this makes the compiler treat the buffer's contents as
        // read, so the writes stay.
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    // Eight is the number of Call lines in the loop and must change with them; the rate is then
    // per formatted piece.
    state.SetItemsProcessed(state.iterations() * 8);
}

void BM_LogLines_sprintf_s(benchmark::State &state) { LogLines<Sec>(state); }
void BM_LogLines_vsnprintf(benchmark::State &state) { LogLines<Libc>(state); }

BENCHMARK(BM_LogLines_sprintf_s);
BENCHMARK(BM_LogLines_vsnprintf);

}  // namespace

BENCHMARK_MAIN();
