// The library's entry points on their real context: FpInit and FpExit with
// the configuration file, the session state table, failed starts and their
// tear-down, cancel, the version text, and enrolment and identification
// through the asynchronous entry points and their reports. The device is a
// test loader delivering a real F-series logic context over the logic
// tests' scripted chip and MCU (with a scripted logic interface); captures
// complete as the logic completes them; the algorithm adapter runs over the
// scripted stand-in of the algorithm core (a sample's image names its
// finger). Runs in the isolation runner: the library writes its fixed paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithm/alg_adapter.h"
#include "common/host_msg.h"
#include "common/wq_event.h"
#include "engine/engine_adapter.h"
#include "fake_alg.h"
#include "fp_api.h"
#include "fp_lib_context.h"
#include "key_settings_env.h"
#include "logic/logic_request.h"
#include "logic_test_chip.h"

namespace {

const std::string kRoot = "/var/lib/fp-api-session-test";

// ---- the test device ---------------------------------------------------------------
struct Device {
    std::mutex mutex;
    std::vector<std::string> calls;
    s32 loadResult = 0;
    u32 startResult = 1;
    bool deliverLogic = true;
    u32 lastStartMode = 99;
    std::unique_ptr<logictest::Context> logic;
    void Note(const std::string& s) {
        std::lock_guard<std::mutex> l(mutex);
        calls.push_back(s);
    }
};
Device* g_dev = nullptr;

u32 Start(LogicContext*, StartInfo* info) {
    g_dev->Note("start");
    g_dev->lastStartMode = info->mode;
    return g_dev->startResult;
}
u32 Stop(LogicContext*, StopInfo*) {
    g_dev->Note("stop");
    return 1;
}
u32 IsStarted(LogicContext*) { return 1; }
const LogicInterf kLogicInterf = {Start, Stop, IsStarted, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const LogicOps kLogicOps = {nullptr, nullptr, nullptr, &kLogicInterf, nullptr};

// The loader reports the MCU, then the chip, then the result, as the
// device loader does; the early reports carry no logic or chip.
void Load(DevLoaderParam*, DevLoaderNotify notify, void* user) {
    g_dev->Note("load");
    g_dev->logic = std::make_unique<logictest::Context>();
    DevLoaderNotifyInfo info;
    memset(&info, 0, sizeof(info));
    info.mcuModule = logictest::TestMcu();
    info.mcuContext = reinterpret_cast<McuContext*>(g_dev->logic->chip);
    notify(&info, user);
    info.fingerPrint = logictest::TestChip();
    info.fpContext = g_dev->logic->chip;
    notify(&info, user);
    if (g_dev->deliverLogic) {
        info.logicOps = &kLogicOps;
        info.logicContext = g_dev->logic->ctx;
    }
    info.done = 1;
    info.result = g_dev->loadResult;
    if (info.result != 0) memset(&info, 0, offsetof(DevLoaderNotifyInfo, flag));
    info.result = g_dev->loadResult;
    notify(&info, user);
}
void Unload() {
    g_dev->Note("unload");
    g_dev->logic.reset();
}
const DevLoader kLoader = {Load, Unload};

// ---- reports ------------------------------------------------------------------------
std::mutex g_reportMutex;
std::vector<FpRequestMsg> g_reports;
void OnReport(FpRequestMsg* msg) {
    std::lock_guard<std::mutex> l(g_reportMutex);
    g_reports.push_back(*msg);
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        logictest::Reset();
        fakealg::Reset();
        g_dev = &dev_;
        g_reports.clear();
        savedConfig_ = g_deviceConfig;
        ASSERT_EQ(system(("rm -rf " + kRoot).c_str()), 0);
    }
    void TearDown() override {
        if (g_fpContext != nullptr) {
            (void)FpStopSession();
            FpExit();
        }
        g_deviceConfig = savedConfig_;
        g_dev = nullptr;
        (void)system(("rm -rf " + kRoot).c_str());
    }
    // FpInit with the test device in place of USB and the MCU loader.
    void Init() {
        ASSERT_EQ(FpInit(kRoot.c_str()), 0);
        g_fpDevLoader = &kLoader;
        g_deviceConfig.usbReader = 0;
        g_fpContext->config->usbProductId = 0x5112;  // a product whose template key needs no MCU
    }
    void StartSession() {
        Init();
        ASSERT_EQ(FpStartSession(), 0);
        LogicContext* c = g_fpContext->logicContext;
        c->sensorChecked = 1;
        c->isImageBaseValid = 1;
    }
    // The pending request completes with a sample of `finger`.
    void Touch(u8 finger, u8 quality = 90, u8 coverage = 95) {
        LogicContext* c = g_fpContext->logicContext;
        ASSERT_EQ(__atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE), 1u) << "no request pending";
        c->isPreprocessed = 1;
        c->quality = quality;
        c->coverage = coverage;
        memset(c->image8.data, finger, c->image8.byteCount);
        ASSERT_EQ(_LogicCompletePendingRequest(c), 1u);
    }
    FpRequestMsg Last() {
        std::lock_guard<std::mutex> l(g_reportMutex);
        return g_reports.empty() ? FpRequestMsg{} : g_reports.back();
    }
    size_t Reports() {
        std::lock_guard<std::mutex> l(g_reportMutex);
        return g_reports.size();
    }
    // Enrols finger until the enrolment ends; the last report.
    FpRequestMsg Enrol(u8 finger) {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(FpAsyncEnrollFinger(OnReport), 0);
            Touch(finger);
            const FpRequestMsg m = Last();
            EXPECT_EQ(m.requestType, 4);
            if (m.result != 3 && (m.result < 107 || m.result > 110)) return m;
            EXPECT_LT(m.enrollingProgress, 100u);
        }
        ADD_FAILURE() << "the enrolment did not end";
        return Last();
    }
    FpRequestMsg Identify(u8 finger, const char* account) {
        if (account != nullptr) {
            EXPECT_EQ(FpAsyncIdentifyFingerWithoutTmpls(OnReport, account), 0);
        } else {
            EXPECT_EQ(FpAsyncIdentifyFingerWithoutAccountinfo(OnReport), 0);
        }
        Touch(finger);
        return Last();
    }

    Device dev_;
    DeviceConfig savedConfig_{};
};

// The library's reading of the log configuration file.
TEST(ApiConfigTest, ConfigurationFile) {
    struct Case {
        const char* text;
        u8 level;
        u32 sizeMb;
    };
    const Case cases[] = {
        {"LogStatus=OFF\nLogLevel=5\n", 0, 10},
        {"LogLevel=2\n", 5, 10},
        {"LogLevel=1\n", 4, 10},
        {"LogLevel=3\nLogSize=20\n", 7, 20},
        {"LogLevel=4\nLogSize=0\n", 8, 10},
        {"LogLevel=5\nLogSize=21\n", 9, 10},
        {"X=off\nLogLevel=5\n", 0, 10},          // a one-character key matches LogStatus
        {"LogStatus =Off\n", 0, 10},             // the key's last character is not compared
        {"LogStatus=on\nLogLevel=3\n", 7, 10},
        {"LogLevel\nLogSize=7\n", 5, 7},         // a line without a value is skipped
        {"Other=1\n", 5, 10},
    };
    char dir[] = "/tmp/fp-api-config.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/wq_fp_config.ini";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::ofstream(path) << k.text;
        FpConfig config{};
        config.logLevel = 5;
        LogSetMaxSizeMB(10);
        FpReadConfigFile(&config, path.c_str());
        EXPECT_EQ(config.logLevel, k.level);
        EXPECT_EQ(LogGetMaxSizeMB(), k.sizeMb);
    }
    FpConfig config{};
    config.logLevel = 5;
    FpReadConfigFile(&config, (std::string(dir) + "/missing.ini").c_str());
    EXPECT_EQ(config.logLevel, 5);
    unlink(path.c_str());
    rmdir(dir);
    LogSetMaxSizeMB(10);
}

// A second FpInit changes nothing; the root is copied with its bound; the
// log file is the owner's only; FpExit frees what FpInit made.
TEST_F(ApiTest, InitTwiceAndExit) {
    // The root exactly as long as its text: nothing past it is read.
    const std::string rootText = kRoot;
    std::unique_ptr<char[]> root(new char[rootText.size() + 1]);
    memcpy(root.get(), rootText.c_str(), rootText.size() + 1);
    ASSERT_EQ(FpInit(root.get()), 0);
    FpContext* ctx = g_fpContext;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->state, 1u);
    EXPECT_EQ(ctx->config->identifyTries, 3);
    EXPECT_EQ(ctx->errorCounters[1], 10);
    EXPECT_EQ(ctx->errorCounters[3], 1);
    EXPECT_EQ(FpInit("/somewhere/else"), 0);
    EXPECT_EQ(g_fpContext, ctx);
    EXPECT_STREQ(ctx->config->templateRoot, kRoot.c_str());
    struct stat st;
    ASSERT_EQ(lstat("/var/log/pellart/drv.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(g_deviceConfig.tlsEvent, nullptr);
    FpExit();
    EXPECT_EQ(g_fpContext, nullptr);
    EXPECT_EQ(g_fpContextTools, nullptr);
    EXPECT_EQ(g_deviceConfig.tlsEvent, nullptr);
    FpExit();  // nothing left to free
    // Without a context every entry point refuses.
    char version[10];
    EXPECT_EQ(FpStartSession(), -2);
    EXPECT_EQ(FpGetVersion(version), -2);
    EXPECT_EQ(FpAsyncEnrollFinger(OnReport), -2);
    EXPECT_EQ(FpScanCancel(), -2);
}

// The state table of the session entry points.
TEST_F(ApiTest, SessionStateTable) {
    Init();
    EXPECT_EQ(FpStopSession(), -6);  // no logic yet
    EXPECT_EQ(FpS3StopSession(), -6);
    EXPECT_EQ(FpScanCancel(), -15);
    ASSERT_EQ(FpStartSession(), 0);
    FpContext* ctx = g_fpContext;
    EXPECT_EQ(ctx->state, 2u);
    EXPECT_NE(ctx->logicContext, nullptr);
    EXPECT_EQ(ctx->mcuLoaded, 1);
    EXPECT_EQ(FpStartSession(), -15);  // no second loader run over a started session
    EXPECT_EQ(FpScanCancel(), -15);    // nothing pending
    char version[11];
    memset(version, 0xEE, sizeof(version));
    EXPECT_EQ(FpGetVersion(version), 0);
    EXPECT_EQ(std::string(version, 10), "1.1.16.184");
    EXPECT_EQ(static_cast<u8>(version[10]), 0xEE);
    ctx->config->usbProductId = 0x5111;
    EXPECT_EQ(FpGetVersion(version), 0);
    EXPECT_EQ(std::string(version, 10), "1.1.161.42");
    ctx->config->usbProductId = 0x5112;
    EXPECT_EQ(FpGetVersion(nullptr), -2);

    EXPECT_EQ(FpStopSession(), 0);
    EXPECT_EQ(ctx->state, 8u);
    EXPECT_EQ(ctx->logicContext, nullptr);
    EXPECT_EQ(ctx->mcuContext, nullptr);
    EXPECT_EQ(ctx->fingerPrint, nullptr);
    EXPECT_EQ(ctx->fpContext, nullptr);
    EXPECT_EQ(ctx->mcuLoaded, 0);
    EXPECT_EQ(FpStopSession(), -15);
    EXPECT_EQ(FpS3StopSession(), -15);
    const std::vector<std::string> expected = {"load", "start", "stop", "unload"};
    EXPECT_EQ(dev_.calls, expected);
    // A stopped session starts again.
    EXPECT_EQ(FpStartSession(), 0);
    EXPECT_EQ(g_fpContext->state, 2u);
}

// A failed start tears the device down before the library goes; the
// loader's early reports (no logic, no chip) are taken without harm.
TEST_F(ApiTest, FailedStarts) {
    struct Case {
        s32 loadResult;
        bool deliverLogic;
        u32 startResult;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {-10, true, 1, {"load", "unload"}},
        {0, false, 1, {"load", "unload"}},
        {0, true, 0, {"load", "start", "unload"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.loadResult << k.deliverLogic << k.startResult);
        dev_.calls.clear();
        dev_.loadResult = k.loadResult;
        dev_.deliverLogic = k.deliverLogic;
        dev_.startResult = k.startResult;
        Init();
        EXPECT_EQ(FpStartSession(), -10);
        EXPECT_EQ(g_fpContext, nullptr);
        EXPECT_EQ(dev_.calls, k.calls);
        EXPECT_EQ(dev_.logic, nullptr);
    }
}

// A cancel: refused during a resume, -15 when nothing runs; an enrolment
// cancelled reports nothing and the next enrolment works.
TEST_F(ApiTest, Cancel) {
    StartSession();
    FpSetBusy(1);
    EXPECT_EQ(FpScanCancel(), -6);
    FpSetBusy(0);
    EXPECT_EQ(libwqfp_reinit_state(), 0);  // idle: nothing to cancel is no error

    ASSERT_EQ(FpAsyncEnrollFinger(OnReport), 0);
    EXPECT_EQ(g_fpContext->state, 4u);
    EXPECT_EQ(FpScanCancel(), 0);
    EXPECT_EQ(g_fpContext->state, 6u);
    EXPECT_EQ(g_fpContext->logicContext->requestPending, 0u);
    EXPECT_EQ(_LogicCompletePendingRequest(g_fpContext->logicContext), 0u);
    EXPECT_EQ(Reports(), 0u);
    const FpRequestMsg m = Enrol(3);
    EXPECT_EQ(m.result, 1);
    EXPECT_EQ(m.enrollingProgress, 100u);

    // An identification pending when another starts is cancelled first and
    // reports nothing.
    ASSERT_EQ(FpAsyncIdentifyFingerWithoutAccountinfo(OnReport), 0);
    const size_t before = Reports();
    ASSERT_EQ(FpAsyncIdentifyFingerWithoutTmpls(OnReport, "nobody"), 0);
    EXPECT_EQ(Reports(), before);
    Touch(3);
    EXPECT_EQ(Reports(), before + 1);
}

// Enrol, store, identify the same finger (any account, the right account,
// another account), another finger, and a second enrolment of the same
// finger: the reports the framework gets.
TEST_F(ApiTest, EnrolAndIdentify) {
    StartSession();
    FpRequestMsg m = Identify(3, nullptr);
    EXPECT_EQ(m.requestType, 2);
    EXPECT_EQ(m.result, 0);  // no template: nothing decided

    m = Enrol(3);
    EXPECT_EQ(m.result, 1);
    EXPECT_EQ(m.enrollingProgress, 100u);
    u64 size;
    memcpy(&size, g_fpContext->templateBuffer, sizeof(size));
    EXPECT_GT(size, 396u);
    EXPECT_EQ(memcmp(g_fpContext->templateBuffer + 560, "VAVA", 4), 0);
    ASSERT_EQ(mkdir((kRoot + "/alice").c_str(), 0700), 0);
    ASSERT_EQ(FpStoreTemplate((kRoot + "/alice/finger1.dat").c_str(), "alice"), 0);
    EXPECT_EQ(g_fpContext->templateCount, 1u);

    m = Identify(3, nullptr);
    EXPECT_EQ(m.result, 2);
    EXPECT_EQ(m.enrollingProgress, 0u);
    EXPECT_STREQ(m.accountInfo, "alice");
    m = Identify(3, "alice");
    EXPECT_EQ(m.result, 2);
    EXPECT_STREQ(m.accountInfo, "alice");
    m = Identify(3, "bob");
    EXPECT_EQ(m.result, 1);
    EXPECT_EQ(m.accountInfo[0], 0);
    m = Identify(4, nullptr);
    EXPECT_EQ(m.result, 1);
    EXPECT_EQ(m.accountInfo[0], 0);
    // Not preprocessed: 105 when identifying, 101 when enrolling.
    ASSERT_EQ(FpAsyncIdentifyFingerWithoutAccountinfo(OnReport), 0);
    g_fpContext->logicContext->isPreprocessed = 0;
    ASSERT_EQ(_LogicCompletePendingRequest(g_fpContext->logicContext), 1u);
    EXPECT_EQ(Last().result, 105);
    ASSERT_EQ(FpAsyncEnrollFinger(OnReport), 0);
    Touch(5, 90, 1);  // tiny contact
    EXPECT_EQ(Last().result, 101);
    ASSERT_EQ(FpScanCancel(), 0);

    m = Enrol(3);
    EXPECT_EQ(m.result, 106);
    EXPECT_EQ(m.enrollingProgress, 100u);
    // The next enrolment starts anew.
    m = Enrol(6);
    EXPECT_EQ(m.result, 1);
}

// A template study after a match reports 104 and rewrites the template; a
// refused match never does.
TEST_F(ApiTest, StudyOnlyForARealMatch) {
    StartSession();
    ASSERT_EQ(Enrol(3).result, 1);
    ASSERT_EQ(mkdir((kRoot + "/alice").c_str(), 0700), 0);
    ASSERT_EQ(FpStoreTemplate((kRoot + "/alice/finger1.dat").c_str(), "alice"), 0);
    fakealg::script().studyStatus = 1;
    FpRequestMsg m = Identify(3, "bob");
    EXPECT_EQ(m.result, 1);
    m = Identify(3, nullptr);
    EXPECT_EQ(m.result, 104);
    EXPECT_STREQ(m.accountInfo, "alice");
}

// The secondary exports' own rules.
TEST_F(ApiTest, SecondaryExports) {
    StartSession();
    EXPECT_EQ(libwqfp_change_mode(2), 0);
    EXPECT_TRUE(dev_.calls == std::vector<std::string>({"load", "start"}));
    EXPECT_EQ(libwqfp_change_mode(1), 1);
    EXPECT_EQ(dev_.lastStartMode, 1u);
    EXPECT_EQ(g_fpContext->startInfo.mode, 0u);  // not kept for later sessions

    ASSERT_EQ(Enrol(3).result, 1);
    u64 size;
    memcpy(&size, g_fpContext->templateBuffer, sizeof(size));
    std::vector<u8> out(size);
    i32 length = static_cast<i32>(size) - 1;
    EXPECT_EQ(libwqfp_get_template(out.data(), &length), -16);
    EXPECT_EQ(length, static_cast<i32>(size));
    EXPECT_EQ(libwqfp_get_template(out.data(), &length), 0);
    EXPECT_EQ(memcmp(out.data(), "VAVA", 4), 0);
    memcpy(&size, g_fpContext->templateBuffer, sizeof(size));
    EXPECT_EQ(size, 0u);  // handed out once

    // The asynchronous identification over a caller's list: the list is
    // copied, so the caller may free it at once.
    ASSERT_EQ(mkdir((kRoot + "/alice").c_str(), 0700), 0);
    std::vector<u8> entry(560 + out.size(), 0);
    const u64 nodeSize = out.size();
    memcpy(entry.data(), &nodeSize, sizeof(nodeSize));
    memcpy(entry.data() + 560, out.data(), out.size());
    {
        std::vector<u8> copy = entry;
        TemplateEntry* list[1] = {reinterpret_cast<TemplateEntry*>(copy.data())};
        ASSERT_EQ(libwqfp_async_identify_finger(list, 1, OnReport), 0);
        memset(copy.data(), 0xFF, copy.size());
    }
    Touch(3);
    EXPECT_EQ(Last().result, 2);
    EXPECT_EQ(g_fpContext->templateCount, 0u);  // the context's own list is untouched
    // A bad entry size is refused before anything is filed.
    std::vector<u8> bad(600, 0);
    const u64 huge = 1u << 30;
    memcpy(bad.data(), &huge, sizeof(huge));
    TemplateEntry* badList[1] = {reinterpret_cast<TemplateEntry*>(bad.data())};
    EXPECT_EQ(libwqfp_async_identify_finger(badList, 1, OnReport), -2);
}

// The synchronous enrolment: a low-quality sample reports 105 and ends the
// enrolment; a cancel wakes the waiting caller with -10; nothing sticks.
TEST_F(ApiTest, SynchronousEnrolment) {
    StartSession();
    LogicContext* c = g_fpContext->logicContext;
    auto run = [&](std::atomic<i32>* ret, u32* progress, i32* result, u8** tmpl) {
        return std::thread([=] { *ret = libwqfp_enroll_finger(progress, tmpl, result); });
    };
    auto waitPending = [&] {
        for (int i = 0; i < 500 && __atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE) == 0; ++i) usleep(10000);
        return __atomic_load_n(&c->requestPending, __ATOMIC_ACQUIRE) == 1u;
    };
    std::atomic<i32> ret{99};
    u32 progress = 0;
    i32 result = 0;
    u8* tmpl = reinterpret_cast<u8*>(1);
    std::thread t = run(&ret, &progress, &result, &tmpl);
    ASSERT_TRUE(waitPending());
    Touch(3, 1, 95);  // quality far below the minimum
    t.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_EQ(result, 105);
    EXPECT_EQ(tmpl, nullptr);
    EXPECT_EQ((*static_cast<EngineAdapter**>(g_fpContext->engine))->enrolling, 0u);

    t = run(&ret, &progress, &result, &tmpl);
    ASSERT_TRUE(waitPending());
    EXPECT_EQ(FpScanCancel(), 0);
    t.join();
    EXPECT_EQ(ret.load(), -10);

    t = run(&ret, &progress, &result, &tmpl);
    ASSERT_TRUE(waitPending());
    Touch(3);
    t.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_EQ(result, 3);
    EXPECT_GT(progress, 0u);
}

// With platform type 1 the results go to the host-message pipe as records
// (type, u32 length, data) and no callback is needed.
TEST_F(ApiTest, ResultsToTheHostPipe) {
    StartSession();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    g_fpContext->config->platform_type = 1;
    chrome_setfd(fds[1]);
    ASSERT_EQ(FpAsyncEnrollFinger(nullptr), 0);
    Touch(3);
    ASSERT_EQ(FpAsyncIdentifyFingerWithoutAccountinfo(nullptr), 0);
    Touch(3);
    ASSERT_EQ(libwqfp_async_wait_fingerup(), 0);
    chrome_setfd(-1);
    close(fds[1]);
    std::vector<u8> got(256);
    const ssize_t n = read(fds[0], got.data(), got.size());
    close(fds[0]);
    ASSERT_EQ(n, 13 + 21);
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(got[1], 8);
    i32 result;
    memcpy(&result, &got[5], 4);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(got[13], 8);
    EXPECT_EQ(got[14], 16);
    memcpy(&result, &got[18], 4);
    EXPECT_EQ(result, 0);  // no template: nothing decided
    EXPECT_EQ(Reports(), 0u);
}

}  // namespace
