// Firmware-upgrade request to the kernel driver.
#include "fw_upgrade.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hal_log.h"
#include "securec.h"

// The record's layout is shared with the kernel driver, so a field added or moved must stop the
// build. The first half of the condition switches the check off where pointers are not 8 bytes.
static_assert(sizeof(void *) != 8 || sizeof(ZtUpgradeData) == 40, "the driver expects a 40-byte record");
static_assert(sizeof(void *) != 8 || offsetof(ZtUpgradeData, bufdata) == 16, "image pointer at offset 16");

extern "C" {
// Heap copy of the last image name the scan accepted, or null before that. KeepImageName owns it
// and frees the old copy when it stores a new one.
char *g_fileName = nullptr;
}

namespace {

constexpr const char *kUpgradeNode = "/dev/zt_firmware_upgrade0";
constexpr const char *kFirmwareDir = "/var/log/pellart";
// The image is read from this path; the name found by the scan serves only GetVersion.
constexpr const char *kImagePath = "/var/log/pellart/FP_202105240109.bin";
constexpr const char *kEncryptedPath = "/var/log/pellart/encrypt.bin";
constexpr const char *kBuiltInVersion = "202105240109";
// Counts the directory, the slash and the terminator: 200 - 16 - 1 - 1 leaves 182 characters for a
// name.
constexpr size_t kEntryPathSize = 200;

constexpr int kScanImage = 0;
constexpr int kScanEncrypted = 1;

// The image's name as the scan accepts it: it holds "FP_" and its third
// character is '_' or its sixteenth is '.'.
bool IsImageName(const char *name)
{
    if (std::strstr(name, "FP_") == nullptr) {
        return false;
    }
    size_t len = std::strlen(name);
    // The length tests keep both indexes inside the string. FP_202105240109.bin passes by its
    // third character, and so does my_FP_x, which holds "FP_" further on.
    return (len > 2 && name[2] == '_') || (len > 15 && name[15] == '.');
}

// "FP_" followed by twelve digits and ".bin": the only form whose name holds
// version digits.
bool IsVersionedImageName(const char *name)
{
    constexpr size_t kDigits = 12;
    // The length, 3 + 12 + 4 = 19, is tested first, so the comparison at offset 15 stays inside
    // the name.
    if (std::strlen(name) != 3 + kDigits + 4 || std::strncmp(name, "FP_", 3) != 0 ||
        std::strcmp(name + 3 + kDigits, ".bin") != 0) {
        return false;
    }
    for (size_t i = 3; i < 3 + kDigits; ++i) {
        // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// The new copy is complete before the old one is freed, so a failed allocation leaves the earlier
// name in place.
bool KeepImageName(const char *name)
{
    size_t size = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr || strcpy_s(copy, size, name) != EOK) {
        std::free(copy);
        LOG_ERROR("g_fileName is NULL!\n");
        return false;
    }
    std::free(g_fileName);
    g_fileName = copy;
    LOG_INFO1("g_fileName = %s\n", g_fileName);
    return true;
}

// Reads the encrypted blob into a zeroed ZT_ENCRYPTED_MAX buffer.
bool GetEncrypted(ZtUpgradeData *data)
{
    FILE *fp = std::fopen(kEncryptedPath, "rb");
    if (fp == nullptr || std::fseek(fp, 0, SEEK_END) != 0) {
        LOG_ERROR("file open error or fseek error!\n");
        if (fp != nullptr) {
            std::fclose(fp);
        }
        return false;
    }
    long size = std::ftell(fp);
    if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        LOG_ERROR("file open error or fseek error!\n");
        std::fclose(fp);
        return false;
    }
    // A blob of exactly ZT_ENCRYPTED_MAX bytes is still accepted.
    if (size > static_cast<long>(ZT_ENCRYPTED_MAX)) {
        LOG_ERROR("The ciphertext is too large, no upgrade!\n");
        std::fclose(fp);
        return false;
    }
    auto *buf = static_cast<uint8_t *>(std::malloc(ZT_ENCRYPTED_MAX));
    if (buf == nullptr || memset_s(buf, ZT_ENCRYPTED_MAX, 0, ZT_ENCRYPTED_MAX) != EOK) {
        LOG_ERROR("ztData->encryption or encry Memory allocation failed!");
        std::free(buf);
        std::fclose(fp);
        return false;
    }
    if (std::fread(buf, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
        LOG_ERROR("GetEncrypted: fread error!\n");
        std::free(buf);
        std::fclose(fp);
        return false;
    }
    std::fclose(fp);
    // Ownership passes to the record only here; each failure above frees the buffer itself. The
    // length is the file's real size, and the rest of the buffer stays zero.
    data->encryption = buf;
    data->encryptedLen = static_cast<uint32_t>(size);
    return true;
}

// Ten version bytes: two decimal digits of the image name per byte for the
// first six, then zeros. A name without the twelve digits gives all zeros.
bool GetVersion(ZtUpgradeData *data)
{
    auto *version = static_cast<uint8_t *>(std::malloc(ZT_VERSION_LEN));
    if (version == nullptr || memset_s(version, ZT_VERSION_LEN, 0, ZT_VERSION_LEN) != EOK) {
        std::free(version);
        return false;
    }
    const char *name = g_fileName;
    if (name != nullptr && IsVersionedImageName(name)) {
        for (size_t k = 0; k < 6; ++k) {
            unsigned c1 = static_cast<unsigned char>(name[3 + 2 * k]);
            unsigned c2 = static_cast<unsigned char>(name[4 + 2 * k]);
            // For two digits this equals ten times the first plus the second. With '2' (50) and
            // '1' (49): 2 * (4 * 50 + 50) + 49 - 16 = 533, and 533 % 256 = 21. The name
            // FP_202105240109.bin thus gives 20, 21, 5, 24, 1, 9.
            version[k] = static_cast<uint8_t>((2 * (4 * (c1 % 64) + c1) + c2 - 16) % 256);
        }
    }
    data->version = version;
    data->versionLen = ZT_VERSION_LEN;
    return true;
}

// Reads the whole image from its fixed path.
bool ReadImage(ZtUpgradeData *data)
{
    FILE *fp = std::fopen(kImagePath, "rb");
    if (fp == nullptr) {
        LOG_ERROR("file open error!\n");
        return false;
    }
    // Starts at -1 so that a failed first seek ends in the same error branch as a failed ftell.
    long size = -1;
    if (std::fseek(fp, 0, SEEK_END) == 0) {
        size = std::ftell(fp);
    }
    if (size < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        return false;
    }
    // bufLen has 32 bits, so a size that would not fit is refused before the cast below could cut
    // it.
    if (static_cast<unsigned long>(size) >= 0xFFFFFFFFul) {
        LOG_ERROR("can not malloc!\n");
        std::fclose(fp);
        return false;
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty image gets
    // one byte and a bufLen of 0.
    auto *buf = static_cast<uint8_t *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buf == nullptr) {
        LOG_ERROR("ztData->bufdata Memory allocation failed!");
        std::fclose(fp);
        return false;
    }
    if (std::fread(buf, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
        LOG_ERROR("GetUpgradeData: fread error!\n");
        std::free(buf);
        std::fclose(fp);
        return false;
    }
    // The stream is gone even when fclose fails, so only the buffer is left to release.
    if (std::fclose(fp) != 0) {
        std::free(buf);
        return false;
    }
    data->bufdata = buf;
    data->bufLen = static_cast<uint32_t>(size);
    return true;
}

bool GetUpgradeData(ZtUpgradeData *data)
{
    LOG_INFO1("UPGRADE_FILE_PATH  = %s\n", kImagePath);
    if (!ReadImage(data)) {
        LOG_ERROR("parsing bin error!\n");
        return false;
    }
    return true;
}

// Collects the record; false after the first failure (already logged).
bool GetStartFwUpgradeData(ZtUpgradeData *data)
{
    // The image scan must come before GetVersion, because it sets g_fileName, from which the
    // version digits are taken. After a failure the buffers already gathered stay in the record,
    // and StartFwUpgrade releases them.
    if (GetFwFileName(kScanImage) != 0) {
        LOG_ERROR("open zt_firm_upgrade file error!");
        return false;
    }
    if (GetFwFileName(kScanEncrypted) != 0) {
        LOG_ERROR("open encrypted file error!\n");
        return false;
    }
    LOG_INFO1("ENCRYPTED_FILE_PATH  = %s\n", kEncryptedPath);
    if (!GetEncrypted(data)) {
        LOG_ERROR("get encrypted data error!\n");
        return false;
    }
    if (!GetVersion(data)) {
        LOG_ERROR("get version error!\n");
        return false;
    }
    return GetUpgradeData(data);
}

// Works on a half-filled record too, since unset pointers are null and free ignores null.
// Resetting the pointers keeps a second call from freeing them again.
void FreeUpgradeData(ZtUpgradeData *data)
{
    std::free(data->bufdata);
    std::free(data->version);
    std::free(data->encryption);
    data->bufdata = nullptr;
    data->version = nullptr;
    data->encryption = nullptr;
}

void LogDriverResult(int code)
{
    switch (code) {
        case ZT_UPGRADE_OK:
            LOG_INFO1("zt_firm_upgrade success!");
            break;
        case ZT_UPGRADE_FAILED:
            LOG_ERROR("zt_firm_upgrade error!");
            break;
        // Firmware that needs no upgrade is logged as a success, not as an error.
        case ZT_UPGRADE_NOT_NEWER:
            LOG_INFO1("The upgrade version is lower than the firmware version, no need to upgrade!\n");
            LOG_INFO1("zt_firm_upgrade success!");
            break;
        case ZT_UPGRADE_SEQ_MISMATCH:
            LOG_ERROR("The received seq does not match, and the data is abnormal!\n");
            LOG_ERROR("zt_firm_upgrade error!");
            break;
        default:
            break;  // the driver or the ioctl failed: nothing to add
    }
}

}  // namespace

extern "C" {

// Gives 0 when at least one fitting entry was found, and 1 when none was or the directory cannot
// be opened. The scan does not stop at a match, so with several images the last one readdir
// delivers is kept, and that order is unspecified.
int GetFwFileName(int mode)
{
    DIR *dp = opendir(kFirmwareDir);
    if (dp == nullptr) {
        LOG_ERROR("dp is NULL\n");
        return 1;
    }
    bool found = false;
    struct dirent *entry = nullptr;
    while ((entry = readdir(dp)) != nullptr) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        // Entries that are not regular files (template directories and the
        // like) and names too long for the path buffer cannot be inputs:
        // they are passed over, the scan goes on.
        char path[kEntryPathSize];
        if (sprintf_s(path, sizeof(path), "%s/%s", kFirmwareDir, name) < 0) {
            continue;
        }
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts as one.
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // Any mode other than kScanEncrypted is treated as the image scan.
        if (mode == kScanEncrypted) {
            if (std::strstr(name, "encrypt") != nullptr) {
                found = true;
            }
        } else if (IsImageName(name) && KeepImageName(name)) {
            found = true;
        }
    }
    closedir(dp);
    return found ? 0 : 1;
}

// Gives 1 when the node cannot be opened or the record cannot be filled; otherwise the ioctl
// result is passed on, which is -1 when the call itself fails.
int StartFwUpgrade(void)
{
    int fd = open(kUpgradeNode, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("open dev error!\n");
        return 1;
    }

    // Cleared before anything can fail, because FreeUpgradeData frees whatever its pointers hold.
    ZtUpgradeData data;
    (void)memset_s(&data, sizeof(data), 0, sizeof(data));
    if (!GetStartFwUpgradeData(&data)) {
        LOG_ERROR("get GetStartFwUpgradeDate data error!\n");
        FreeUpgradeData(&data);
        close(fd);
        return 1;
    }

    // The record carries pointers to the three buffers, so they must stay allocated until this
    // call returns.
    int code = ioctl(fd, ZT_UPGRADE_IOCTL, &data);
    LogDriverResult(code);
    LOG_INFO1("ZTVersion  = %s", kBuiltInVersion);

    FreeUpgradeData(&data);
    close(fd);
    return code;
}

}  // extern "C"
