// The host's copy of its key record: one file of exactly the record's
// size, readable by its owner only, never reached through a link.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "mcupsk/mcu_psk.h"

extern "C" {

u32 McuPskCacheRead(const char* path, u8 record[MCU_PSK_HOST_RECORD_SIZE]) {
    if (path == nullptr || path[0] == '\0' || record == nullptr) return 0;
    // No link is followed and a FIFO at the name cannot block the load.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(MCU_PSK_HOST_RECORD_SIZE)) {
        if (fd >= 0) close(fd);
        WQ_LOGW("get psk cache size from file failed.");
        return 0;
    }
    (void)fchmod(fd, S_IRUSR);
    const bool ok = ReadExactly(fd, record, MCU_PSK_HOST_RECORD_SIZE) != 0;
    close(fd);
    if (!ok) {
        WQ_LOGW("read host psk data from cache file failed.");
        return 0;
    }
    WQ_LOGT("read %d bytes", static_cast<int>(MCU_PSK_HOST_RECORD_SIZE));
    return 1;
}

u32 McuPskCacheWrite(const char* path, const u8* record, u32 length) {
    if (path == nullptr || path[0] == '\0' || record == nullptr || length == 0) return 0;
    // A fresh file next to the cache, created exclusively, then moved over
    // the name: a link at the name is replaced, never written through, and
    // no reader ever sees half a record.
    char temp[300];
    if (snprintf(temp, sizeof(temp), "%s.XXXXXX", path) >= static_cast<int>(sizeof(temp))) return 0;
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) return 0;
    bool ok = fchmod(fd, S_IRUSR) == 0 && WriteExactly(fd, record, length) != 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp, path) == 0) return 1;
    unlink(temp);
    return 0;
}

}  // extern "C"
