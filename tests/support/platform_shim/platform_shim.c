/*
 * LD_PRELOAD stand-in for the kernel interfaces the framework's firmware
 * upgrade and MCU reset talk to, which do not exist on a build machine:
 *
 *   "/dev/zt_firmware_upgrade0"  open / ioctl(0x40046800) / close
 *   "/dev/i2c-3"                 access / open / ioctl(I2C_RDWR) / close
 *   system("modprobe i2c-dev"), system("modprobe -r i2c-dev")
 *
 * Every other path, descriptor and command goes to the real function. What
 * the product did is appended, one line per call, to the file named by
 * FP_SHIM_RECORD. The answers come from the environment, read at each call:
 *
 *   FP_SHIM_UPGRADE_NODE    "absent" makes the upgrade node missing
 *   FP_SHIM_UPGRADE_RESULT  the driver's answer (a number), or "fail" for an
 *                           ioctl that fails with EIO; default 0
 *   FP_SHIM_I2C_NODE        "present" (default), "absent", or "on-modprobe"
 *                           (appears once "modprobe i2c-dev" ran, goes with
 *                           "modprobe -r i2c-dev")
 *   FP_SHIM_I2C_XFER        "refuse" makes the controller refuse transfers
 *   FP_SHIM_SYSTEM_STATUS   status returned for the two commands; default 0
 *
 * fp_shim_reset() forgets the module state between test cases.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define UPGRADE_NODE "/dev/zt_firmware_upgrade0"
#define I2C_NODE "/dev/i2c-3"
#define LOAD_CMD "modprobe i2c-dev"
#define UNLOAD_CMD "modprobe -r i2c-dev"
#define UPGRADE_REQUEST 0x40046800ul
#define UPGRADE_RECORD_SIZE 40
/* UpgradeIoctl dumps these fixed amounts whatever lengths the record claims, so a non-null version
   or blob pointer must have at least 10 or 4096 readable bytes behind it. */
#define UPGRADE_VERSION_BYTES 10
#define UPGRADE_BLOB_BYTES 4096

/* These descriptors tie the calls together: OpenNode stores them, ioctl and close compare against
   them, and -1 means that the node is not open. */
static int g_upgradeFd = -1;
static int g_i2cFd = -1;
static int g_moduleLoaded;

/* Only the module flag is cleared; a node that is still open keeps being recognised. The explicit
   visibility exports the function even when the library is built with hidden symbols. */
__attribute__((visibility("default"))) void fp_shim_reset(void)
{
    g_moduleLoaded = 0;
}

static void *Next(const char *name)
{
    /* RTLD_NEXT continues the search after this library, which finds the function that the wrapper
       hides. An ordinary call by name could come back to the wrapper. */
    return dlsym(RTLD_NEXT, name);
}

/* Passes no mode, so it must not be used with O_CREAT; Record therefore looks up open itself. */
static int RealOpen(const char *path, int flags)
{
    int (*fn)(const char *, int, ...) = (int (*)(const char *, int, ...))Next("open");
    return fn(path, flags);
}

static int RealClose(int fd)
{
    int (*fn)(int) = (int (*)(int))Next("close");
    return fn(fd);
}

static const char *Env(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    /* A variable set to the empty string counts as unset and gives the fallback. */
    return (v != NULL && v[0] != '\0') ? v : fallback;
}

/* Opens and closes the log for each entry through the real functions, so logging does not pass
   through the wrappers. Without a path, or when the log cannot be opened, the entry is dropped
   silently and the simulated call goes on. The file calls may change errno, so callers that
   simulate a failure set it afterwards. */
static void Record(const char *text)
{
    const char *path = getenv("FP_SHIM_RECORD");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    int (*fn)(const char *, int, ...) = (int (*)(const char *, int, ...))Next("open");
    int fd = fn(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    size_t len = strlen(text);
    /* write may take only part of a long line, such as an image dump, so the rest is sent until
       nothing remains or an error stops it. */
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0) {
            break;
        }
        text += n;
        len -= (size_t)n;
    }
    RealClose(fd);
}

/* Appends "<label>=" and the bytes in hex to buf (sized by the caller). */
static char *AppendHex(char *out, const char *label, const uint8_t *bytes, size_t count)
{
    out += sprintf(out, " %s=", label);
    for (size_t i = 0; i < count; ++i) {
        out += sprintf(out, "%02x", bytes[i]);
    }
    return out;
}

/* Both access and OpenNode ask here, so they agree on whether the node exists. Any value other
   than the two tested below counts as present. */
static int I2cNodePresent(void)
{
    const char *mode = Env("FP_SHIM_I2C_NODE", "present");
    if (strcmp(mode, "absent") == 0) {
        return 0;
    }
    if (strcmp(mode, "on-modprobe") == 0) {
        return g_moduleLoaded;
    }
    return 1;
}

/* Opens one of the two nodes; -2 when path is neither. */
static int OpenNode(const char *path)
{
    if (path == NULL) {
        return -2;
    }
    char line[256];
    if (strcmp(path, UPGRADE_NODE) == 0) {
        if (strcmp(Env("FP_SHIM_UPGRADE_NODE", "present"), "absent") == 0) {
            Record("open " UPGRADE_NODE " -> missing\n");
            /* Set after Record, whose own file calls could overwrite it. */
            errno = ENOENT;
            return -1;
        }
        /* /dev/null supplies a real descriptor number that no other open file shares, so ioctl can
           recognise it and the real close can release it. The caller's flags are not used. */
        g_upgradeFd = RealOpen("/dev/null", O_RDWR | O_CLOEXEC);
        snprintf(line, sizeof(line), "open " UPGRADE_NODE " -> %s\n", g_upgradeFd >= 0 ? "ok" : "error");
        Record(line);
        return g_upgradeFd;
    }
    if (strcmp(path, I2C_NODE) == 0) {
        if (!I2cNodePresent()) {
            Record("open " I2C_NODE " -> missing\n");
            errno = ENOENT;
            return -1;
        }
        g_i2cFd = RealOpen("/dev/null", O_RDWR | O_CLOEXEC);
        snprintf(line, sizeof(line), "open " I2C_NODE " -> %s\n", g_i2cFd >= 0 ? "ok" : "error");
        Record(line);
        return g_i2cFd;
    }
    return -2;
}

static int ModeArg(int flags, va_list ap)
{
    /* Reading an argument that was not passed is undefined, so the mode is fetched only when the
       flags call for one. The single bit __O_TMPFILE is tested because O_TMPFILE also contains
       O_DIRECTORY, and a plain directory open would match it. */
    return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, int) : 0;
}

/* The open family: the two nodes are answered here, everything else goes to
 * the next definition with the mode argument passed on. */
#define SHIM_OPEN(name, params, args)                                \
    int name params                                                  \
    {                                                                \
        int fd = OpenNode(path);                                     \
        if (fd != -2) {                                              \
            return fd;                                               \
        }                                                            \
        va_list ap;                                                  \
        va_start(ap, flags);                                         \
        int mode = ModeArg(flags, ap);                               \
        va_end(ap);                                                  \
        __typeof__(name) *fn = (__typeof__(name) *)Next(#name);      \
        return fn args;                                              \
    }

/* The fortified entry points of glibc take no mode, so this form has no variable arguments to
   unpack. */
#define SHIM_OPEN_2(name)                                                         \
    int name(const char *path, int flags)                                         \
    {                                                                             \
        int fd = OpenNode(path);                                                  \
        if (fd != -2) {                                                           \
            return fd;                                                            \
        }                                                                         \
        int (*fn)(const char *, int) = (int (*)(const char *, int))Next(#name);   \
        return fn(path, flags);                                                   \
    }

/* The openat forms are matched by path alone; that works because both nodes have absolute paths,
   for which dirfd is ignored. */
SHIM_OPEN(open, (const char *path, int flags, ...), (path, flags, mode))
SHIM_OPEN(open64, (const char *path, int flags, ...), (path, flags, mode))
SHIM_OPEN(openat, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, mode))
SHIM_OPEN(openat64, (int dirfd, const char *path, int flags, ...), (dirfd, path, flags, mode))
SHIM_OPEN_2(__open_2)
SHIM_OPEN_2(__open64_2)

int access(const char *path, int mode)
{
    if (strcmp(path, I2C_NODE) == 0) {
        int present = I2cNodePresent();
        Record(present ? "access " I2C_NODE " -> present\n" : "access " I2C_NODE " -> missing\n");
        if (!present) {
            errno = ENOENT;
            return -1;
        }
        return 0;
    }
    int (*fn)(const char *, int) = (int (*)(const char *, int))Next("access");
    return fn(path, mode);
}

/* Writes the whole request to the log as one line and then gives the configured answer. A null
   record leaves the lengths at 0 and the pointers null, so the line has no dumps. */
static int UpgradeIoctl(unsigned long request, const uint8_t *record)
{
    uint32_t bufLen = 0;
    uint32_t versionLen = 0;
    uint32_t encryptedLen = 0;
    const uint8_t *image = NULL;
    const uint8_t *version = NULL;
    const uint8_t *blob = NULL;
    if (record != NULL) {
        /* The fields are copied from fixed offsets: three 32-bit lengths at 0, 4 and 8, then three
           8-byte pointers at 16, 24 and 32. This layout requires a 64-bit build. */
        memcpy(&bufLen, record + 0, 4);
        memcpy(&versionLen, record + 4, 4);
        memcpy(&encryptedLen, record + 8, 4);
        memcpy(&image, record + 16, 8);
        memcpy(&version, record + 24, 8);
        memcpy(&blob, record + 32, 8);
    }
    /* Each dumped byte takes two hex digits, and the constants leave room for labels and numbers.
       A bufLen of 1000 gives 256 + 2 * (1000 + 10 + 4096) + 64 = 10532 bytes. */
    size_t size = 256 + 2 * ((size_t)bufLen + UPGRADE_VERSION_BYTES + UPGRADE_BLOB_BYTES) + 64;
    char *line = malloc(size);
    if (line == NULL) {
        errno = ENOMEM;
        return -1;
    }
    char *out = line;
    out += sprintf(out, "ioctl upgrade request=0x%lx bufLen=%u versionLen=%u encryptedLen=%u", request, bufLen,
                   versionLen, encryptedLen);
    if (version != NULL) {
        out = AppendHex(out, "version", version, UPGRADE_VERSION_BYTES);
    }
    if (blob != NULL) {
        out = AppendHex(out, "encryption", blob, UPGRADE_BLOB_BYTES);
    }
    if (image != NULL) {
        out = AppendHex(out, "image", image, bufLen);
    }
    sprintf(out, "\n");
    Record(line);
    free(line);

    const char *answer = Env("FP_SHIM_UPGRADE_RESULT", "0");
    /* Tested before atoi, which would turn the word into 0. */
    if (strcmp(answer, "fail") == 0) {
        errno = EIO;
        return -1;
    }
    return atoi(answer);
}

static int I2cIoctl(unsigned long request, const struct i2c_rdwr_ioctl_data *transfer)
{
    char line[1024];
    char *out = line;
    out += sprintf(out, "ioctl i2c request=0x%lx", request);
    if (request == I2C_RDWR && transfer != NULL) {
        out += sprintf(out, " nmsgs=%u", transfer->nmsgs);
        /* At most four messages of 64 bytes each are dumped, which keeps the line within its 1024
           bytes: a message needs up to 168 characters, so four need 672. The printed len is the
           full one, so a shortened dump can be told apart. */
        for (uint32_t i = 0; i < transfer->nmsgs && i < 4; ++i) {
            const struct i2c_msg *msg = &transfer->msgs[i];
            out += sprintf(out, " addr=0x%x flags=0x%x len=%u", msg->addr, msg->flags, msg->len);
            out = AppendHex(out, "buf", msg->buf, msg->len < 64 ? msg->len : 64);
        }
    }
    sprintf(out, "\n");
    Record(line);
    /* Refusal applies to every request on this descriptor, and the attempt is already in the log
       by then. */
    if (strcmp(Env("FP_SHIM_I2C_XFER", "accept"), "refuse") == 0) {
        errno = EREMOTEIO;
        return -1;
    }
    /* A successful I2C_RDWR returns the number of messages transferred, so a write followed by a
       read in one call gives 2. */
    return request == I2C_RDWR && transfer != NULL ? (int)transfer->nmsgs : 0;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    /* The test for fd >= 0 keeps a call with descriptor -1 from matching a node that is not open. */
    if (fd >= 0 && fd == g_upgradeFd) {
        return UpgradeIoctl(request, (const uint8_t *)arg);
    }
    if (fd >= 0 && fd == g_i2cFd) {
        return I2cIoctl(request, (const struct i2c_rdwr_ioctl_data *)arg);
    }
    int (*fn)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))Next("ioctl");
    return fn(fd, request, arg);
}

int close(int fd)
{
    if (fd >= 0 && fd == g_upgradeFd) {
        /* Forgotten before the real close, since the system may give the same number to the next
           file opened, whose calls must not be taken for the node's. */
        g_upgradeFd = -1;
        Record("close " UPGRADE_NODE "\n");
    } else if (fd >= 0 && fd == g_i2cFd) {
        g_i2cFd = -1;
        Record("close " I2C_NODE "\n");
    }
    return RealClose(fd);
}

int system(const char *command)
{
    /* Only these exact strings are simulated; a different spelling or an added option runs the
       real command. */
    if (command != NULL && (strcmp(command, LOAD_CMD) == 0 || strcmp(command, UNLOAD_CMD) == 0)) {
        char line[128];
        snprintf(line, sizeof(line), "system %s\n", command);
        Record(line);
        /* Becomes 1 for the load command and 0 for the unload command; I2cNodePresent reads it in
           the on-modprobe mode only. */
        g_moduleLoaded = strcmp(command, LOAD_CMD) == 0;
        return atoi(Env("FP_SHIM_SYSTEM_STATUS", "0"));
    }
    int (*fn)(const char *) = (int (*)(const char *))Next("system");
    return fn(command);
}
