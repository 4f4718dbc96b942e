// Internals of the formatted-output routines: the output cursor, the
// engine and the floating-point helper. Not part of the exported interface.
#ifndef CVN_SECUREPRINTOUTPUT_H
#define CVN_SECUREPRINTOUTPUT_H

#include <stdarg.h>
#include <stddef.h>

// Output cursor of one formatting call. count is the room left: every
// character emitted decrements it and is stored only while it stays at 0
// or above; cur is the next write position.
struct SecPrintfStream {
    int count;
    char *cur;
};

// Results of SecVsnprintfImpl besides the character count.
#define SECUREC_PRINTF_FORMAT_ERROR (-1)
#define SECUREC_PRINTF_TRUNCATE (-2)

// Formats into string (size count, at most 0x7fffffff) and terminates it.
// Returns the number of characters written, -1 on a format error
// (string[0] = 0) or -2 when the output did not fit (string[count - 1] = 0).
int SecVsnprintfImpl(char *string, size_t count, const char *format, va_list argList);

// Runs the format over the cursor. Returns the number of characters emitted,
// or -1 on a format error (stream->count still >= 0) or when the output ran
// out (stream->count < 0).
int SecFormatOutput(SecPrintfStream *stream, const char *format, va_list argList);

// One floating-point conversion by the C library, bounded by bufSize.
// format holds exactly one conversion; its '*' arguments come first.
int SecFloatSprintf(char *buffer, size_t bufSize, const char *format, ...);

#endif
