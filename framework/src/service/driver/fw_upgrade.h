// Firmware-upgrade request to the kernel driver behind
// "/dev/zt_firmware_upgrade0". The framework finds the inputs in
// "/var/log/pellart", reads the image and the encrypted blob, derives the
// version bytes from the image's name and hands everything to the driver in
// one ioctl; the driver decides and answers with a result code.
#ifndef CVN_FW_UPGRADE_H
#define CVN_FW_UPGRADE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZT_UPGRADE_IOCTL 0x40046800u  // write, type 0x68, number 0, size field 4
#define ZT_VERSION_LEN 10u
#define ZT_ENCRYPTED_MAX 4096u

// Driver answers.
#define ZT_UPGRADE_OK 0
#define ZT_UPGRADE_FAILED 1
#define ZT_UPGRADE_NOT_NEWER 2
#define ZT_UPGRADE_SEQ_MISMATCH 3

// The ioctl argument, native 64-bit layout (40 bytes).
typedef struct ZtUpgradeData {
    uint32_t bufLen;        // size of the firmware image
    uint32_t versionLen;    // ZT_VERSION_LEN
    uint32_t encryptedLen;  // size of the encrypted blob (at most ZT_ENCRYPTED_MAX)
    uint8_t *bufdata;       // the image bytes
    uint8_t *version;       // ZT_VERSION_LEN version bytes
    uint8_t *encryption;    // ZT_ENCRYPTED_MAX bytes: the blob, zero after its end
} ZtUpgradeData;

// The image name found by the last scan in mode 0, or NULL.
extern char *g_fileName;

// Scans "/var/log/pellart": mode 0 for the firmware image name (kept in
// g_fileName), mode 1 for the encrypted blob. 0 when found, 1 otherwise.
int GetFwFileName(int mode);

// The driver's result code, or 1 when the request could not be made.
int StartFwUpgrade(void);

#ifdef __cplusplus
}
#endif

#endif
