// Fingerprint hardware abstraction over the Common* dispatchers, with the
// screen-state check around the identification against one account: an
// identification made while every screen is off does not count.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fp_cancel_point.h"
#include "fp_driver.h"
#include "fp_hal.h"
#include "fp_work_stop.h"
#include "hal_log.h"

namespace {

constexpr const char *kDrmClassDir = "/sys/class/drm";
constexpr const char *kHdmiConnector = "card0-HDMI-A-1";
constexpr const char *kVgaConnector = "card0-VGA-1";
constexpr int kScreenChecks = 9;
constexpr long kScreenCheckPauseMs = 200;
constexpr size_t kConnectorPathMax = 4096;
constexpr int kConnectorLineSize = 32;  // the first line, at most 31 characters

// 1 when the first line of the connector file at path begins with word.
int CheckConnectorFile(const char *path, const char *word, const char *traceFormat)
{
    char resolved[PATH_MAX];
    if (path == nullptr || strlen(path) > kConnectorPathMax || realpath(path, resolved) == nullptr) {
        LOG_ERROR("CheckEnabled error!\n");
        return 0;
    }
    FILE *file = fopen(resolved, "r");
    if (file == nullptr) {
        LOG_ERROR("CheckEnabled error!\n");
        return 0;
    }
    char line[kConnectorLineSize] = {};
    // An empty file says nothing about the connector: it counts as off.
    int cmp = 1;
    if (fgets(line, sizeof(line), file) != nullptr) {
        cmp = strncmp(line, word, strlen(word));
    }
    LOG_INFO1(traceFormat, cmp);
    int closed = fclose(file);
    return (cmp == 0 && closed == 0) ? 1 : 0;
}

bool IsConnectorName(const char *name)
{
    // card<N>-<connector>
    if (strncmp(name, "card", 4) != 0) {
        return false;
    }
    const char *p = name + 4;
    if (*p < '0' || *p > '9') {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return *p == '-' && p[1] != '\0';
}

bool FileExists(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    fclose(file);
    return true;
}

// True when a screen is on: a connector of any card (the built-in eDP panel
// included) that is connected and enabled. A machine without any connector
// files has no display to judge by and counts as on. Logs which of the
// external connectors is off otherwise.
bool ScreenIsOn()
{
    DIR *dir = opendir(kDrmClassDir);
    if (dir == nullptr) {
        return true;
    }
    bool anyConnector = false;
    bool hdmiConnected = false;
    bool vgaConnected = false;
    bool on = false;
    while (dirent *entry = readdir(dir)) {
        if (!IsConnectorName(entry->d_name)) {
            continue;
        }
        std::string base = std::string(kDrmClassDir) + "/" + entry->d_name;
        std::string status = base + "/status";
        if (!FileExists(status)) {
            continue;
        }
        anyConnector = true;
        if (CheckStatus(status.c_str()) == 0) {
            continue;
        }
        if (strcmp(entry->d_name, kHdmiConnector) == 0) {
            hdmiConnected = true;
        } else if (strcmp(entry->d_name, kVgaConnector) == 0) {
            vgaConnected = true;
        }
        if (CheckEnabled((base + "/enabled").c_str()) == 1) {
            on = true;
            break;
        }
    }
    closedir(dir);
    if (on || !anyConnector) {
        return true;
    }
    if (hdmiConnected && !vgaConnected) {
        LOG_ERROR("HDMI Screen is close!\n");
    } else if (!hdmiConnected && vgaConnected) {
        LOG_ERROR("VGA Screen is close!\n");
    } else {
        LOG_ERROR("HDMI and VGA Screen is close!\n");
    }
    return false;
}

// One pause between two screen checks, between two cancellation points. True
// when the worker is to stop (the pause then ends at once).
bool ScreenPauseStopped()
{
    fpcancel::TestCancel();
    bool stopped = FpWorkPause(kScreenCheckPauseMs) != 0;
    fpcancel::TestCancel();
    return stopped;
}

// Device errors are reported at once: the screen has nothing to do with them.
bool IsDeviceError(int result)
{
    return result < 0 && result != -1;
}

}  // namespace

extern "C" {

int CheckStatus(const char *path)
{
    return CheckConnectorFile(path, "connected", "strncmp STATUS = %d\n");
}

int CheckEnabled(const char *path)
{
    return CheckConnectorFile(path, "enabled", "strncmp ENABLED = %d\n");
}

int HalFpInit(void)
{
    return CommonDriverInit();
}

int HalFpUninit(void)
{
    return CommonDriverUninit();
}

int HalFpEnrollImg(const char *userKey, uint32_t *progress)
{
    if (userKey == nullptr || progress == nullptr) {
        LOG_ERROR("userKey or progress is NULL!\n");
        return -1;
    }
    return CommonDriverEnrollImg(userKey, progress);
}

int HalFpIdentifyWithoutAccountInfo(char *accountOut, int accountLen)
{
    if (accountOut == nullptr) {
        LOG_ERROR("accountInfo is NULL");
        return -1;
    }
    int result = CommonDriverIdentifyWithoutAccountInfo(accountOut);
    int length = static_cast<int>(strnlen(accountOut, FP_ACCOUNT_INFO_SIZE));
    if (length > accountLen) {
        LOG_ERROR("accountInfo is too long! accountInfoLen = %d\n", length);
        return -1;
    }
    if (result != 0) {
        LOG_INFO1("identify fail: no user finger match! \n");
    } else {
        LOG_INFO1("identify successfully!\n");
    }
    return result;
}

int HalFpIdentifyWithoutTmpls(const char *userKey, int userKeyLen)
{
    if (userKey == nullptr || userKeyLen > HAL_ACCOUNT_LEN_MAX) {
        LOG_ERROR("userKey is NULL; userKeyLen is too long: %d\n", userKeyLen);
        return -1;
    }
    int result = CommonDriverIdentifyWithoutTmpls(userKey);
    if (IsDeviceError(result)) {
        return result;
    }
    LOG_INFO1("Start to judge whether the screen is off!\n");
    for (;;) {
        for (int i = 0; i < kScreenChecks; ++i) {
            if (ScreenIsOn()) {
                if (result == 0) {
                    LOG_INFO1("identify successfully!\n");
                }
                return result;
            }
            LOG_INFO1("Screen is close!i = %d\n", i);
            if (ScreenPauseStopped()) {
                // Stopped (Close, sleep, removal): what was identified while
                // every screen was off does not count, and no new
                // identification starts.
                return FP_IDENTIFY_NOT_MATCHED;
            }
        }
        int ret = CommonDriverStopScan();
        LOG_INFO1("screen is closen!start StopScan, ret = %d\n", ret);
        result = CommonDriverIdentifyWithoutTmpls(userKey);
        if (IsDeviceError(result)) {
            return result;
        }
    }
}

int HalFpStoreTemplate(const char *path, int pathLen, const char *accountInfo, int accountLen)
{
    if (path == nullptr || accountInfo == nullptr || pathLen > HAL_PATH_LEN_MAX ||
        accountLen > HAL_ACCOUNT_LEN_MAX) {
        LOG_ERROR("path or accountInfo is NULL\n");
        return -1;
    }
    return CommonDriverStoreTemplate(path, accountInfo);
}

int HalFpClearPovImg(void)
{
    return CommonDriverClearPovImg();
}

int HalFpEnterStopS3(int sleepKind)
{
    return CommonEnterStopS3(sleepKind);
}

int HalFpStopScan(void)
{
    return CommonDriverStopScan();
}

int HalFpGetNum(void)
{
    uint32_t fpNum = 0;
    if (CommonDriverGetFpNum("", &fpNum) != 0) {
        return -1;
    }
    return static_cast<int>(fpNum);
}

int HalFpGetListForUser(const char *userKey, void *pFpTemp, uint32_t count)
{
    if (userKey == nullptr || pFpTemp == nullptr) {
        LOG_ERROR("[Fingerprint Get List For User] userKey or pFpTemp is NULL!\n");
        return -1;
    }
    return CommonDriverGetFpList(userKey, pFpTemp, count) == 0 ? 0 : -1;
}

}  // extern "C"
