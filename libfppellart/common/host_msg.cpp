// Host-message pipe writer.
#include "common/host_msg.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/wq_log.h"
#include "common/wq_mem.h"

namespace {

// Holds -1 until a descriptor is set; the sender loads it once per message, so its check and its
// write use the same value.
std::atomic<s32> g_hostFd{-1};

// One write with SIGPIPE held back for this thread: a peer that has gone
// away gives EPIPE instead of ending the whole process.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t length) {
    sigset_t pipeSet;
    sigset_t oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE already pending before the write is not this call's to consume, so it is noted
    // first.
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n = write(fd, data, length);
    int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        // Takes the SIGPIPE this write raised, without waiting; left pending, it would be
        // delivered once the old mask is restored.
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = savedErrno;
    return n;
}

}  // namespace

extern "C" {

void chrome_setfd(s32 fd) { g_hostFd.store(fd); }

s32 chrome_sendmsg(u8 type, const u8* data, s32 length) {
    WQ_ENTER();
    s32 fd = g_hostFd.load();
    // Descriptor 0 is refused along with the negative ones.
    if (fd < 1 || data == nullptr || length <= 0) return -2;
    size_t total = static_cast<size_t>(length) + 5u;
    u8* record = static_cast<u8*>(galloc(total));
    if (record == nullptr) return -2;
    record[0] = type;
    u32 len = static_cast<u32>(length);
    // Low byte first: a length of 300 is stored as 2C 01 00 00, in a record of 305 bytes.
    for (int i = 0; i < 4; ++i) record[1 + i] = static_cast<u8>(len >> (8 * i));
    memcpy(record + 5, data, static_cast<size_t>(length));
    ssize_t written = WriteNoSigpipe(fd, record, total);
    gfree(record);
    // A short write is not resumed: its positive byte count is returned, so only 0 means success.
    if (written == static_cast<ssize_t>(total)) return 0;
    WQ_LOGV("ret:%d", static_cast<int>(written));
    WQ_EXIT();
    return static_cast<s32>(written);
}

}  // extern "C"
