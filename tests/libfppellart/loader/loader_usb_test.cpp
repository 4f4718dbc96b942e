// A whole device load over the real USB path: the product's USB reader and
// session glue on a umockdev testbed, the simulated bridge and MCU with its
// firmware and key store, the real MCU driver with its firmware update and
// key check, the real chip descriptor list, and a test table in place of the
// capture logic. Runs in the isolation runner (the key settings are
// installed at their fixed path).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "IoStub/io_stub.h"
#include "common/fp_context.h"
#include "common/wq_event.h"
#include "fw_model.h"
#include "key_records.h"
#include "key_settings_env.h"
#include "key_store.h"
#include "loader/dev_loader.h"
#include "log_capture.h"
#include "test_tables.h"
#include "mcu/mcu_context.h"
#include "mcu/mcu_stm32.h"
#include "mcu1/mcu_olbrin.h"
#include "mcu_fw_sim.h"
#include "mcu_sim.h"
#include "mcu_sim_drv1.h"
#include "sensor/fp_impl.h"
#include "tls/tls_link.h"
#include "usb_sim.h"
#include "usbdev/usb_session.h"

namespace {

using mcufwsim::Bytes;
using namespace std::chrono_literals;

constexpr u16 kProduct = 0x5111;
constexpr char kAppVersion[] = "VYX_ST411SEC_APP_12335";  // the carried image of this product

// ---- test logic -----------------------------------------------------------------
std::mutex g_mutex;
std::vector<std::string> g_calls;
void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(s);
}

LogicContext* LogicCreate(LogicContextParam*) {
    Note("logic.create");
    return loadertest::NewLogicContext();
}
void LogicFree(LogicContext* c) {
    Note("logic.free");
    free(c);
}
void LogicStop(LogicContext*) { Note("logic.stop"); }
const LogicInterf kLogicInterf = {};
const IoEvtTable kLogicEvents = {IoEvtFdtStub, IoEvtNoticeStub, IoEvtImageStub, IoEvtTlsConnStub,
                                 IoEvtMcuPowerLostStub, IoEvtIoFailedStub, nullptr, nullptr};
const LogicOps kLogic = {LogicCreate, LogicFree, LogicStop, &kLogicInterf, &kLogicEvents};

std::vector<LogEventRecord> g_events;
void OnEvent(const LogEventRecord* r) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(*r);
}

}  // namespace

extern "C" const LogicOps* GetLogic(u32 series) { return series == 1 ? &kLogic : nullptr; }

namespace {

// The session start's side of the notify: copies what each stage
// delivered into the library context, as the reader's listener reads it.
struct Session {
    FpContext fp{};
    std::vector<DevLoaderNotifyInfo> notes;
};

void Notify(DevLoaderNotifyInfo* info, void* user) {
    auto* s = static_cast<Session*>(user);
    s->notes.push_back(*info);
    FpContext& fp = s->fp;
    if (info->result != 0) {
        __atomic_store_n(&fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
        fp.mcuModule = nullptr;
        fp.mcuInterf = nullptr;
        fp.mcuContext = nullptr;
        fp.fingerPrint = nullptr;
        fp.fpInterf = nullptr;
        fp.fpContext = nullptr;
        fp.logicOps = nullptr;
        fp.logicContext = nullptr;
        return;
    }
    fp.logicOps = info->logicOps;
    fp.logicContext = info->logicContext;
    fp.mcuModule = info->mcuModule;
    fp.mcuContext = info->mcuContext;
    fp.mcuInterf = info->mcuModule != nullptr ? info->mcuModule->Interf : nullptr;
    fp.fingerPrint = info->fingerPrint;
    fp.fpContext = info->fpContext;
    fp.fpInterf = info->fingerPrint != nullptr ? info->fingerPrint->Interf : nullptr;
    if (info->mcuModule != nullptr) __atomic_store_n(&fp.mcuLoaded, 1, __ATOMIC_SEQ_CST);
}

class LoaderUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        TlsLinkKeyReset();
        char tmpl[] = "/tmp/fp-loader.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataDir_ = tmpl;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_calls.clear();
            g_events.clear();
        }
        LogSetEventCallback(OnEvent);
        savedModule_ = g_deviceConfig.mcuModule;
        sim_ = std::make_shared<mcusim::McuSim>(kProduct);
        keys_ = std::make_unique<mcufwsim::KeyStore>(true);
        keys_->Provision(key_, r_);
    }

    // The bridge with the MCU as set up so far, and the reader on it.
    void Plug(const std::string& version) {
        fw_ = std::make_unique<mcufwsim::FwModel>(version);
        fwSim_ = std::make_unique<mcufwsim::McuFwSim>(*sim_, *fw_, *keys_);
        Attach();
    }
    void Attach() {
        bridge_ = std::make_unique<usbsim::UsbSim>(testbed_, sim_);
        sim_->SetUsbHooks([this] { bridge_->Unplug(); }, [this] { bridge_->Replug(); });
        memset(&config_, 0, sizeof(config_));
        config_.usbVendorId = 0x27c6;
        config_.usbProductId = kProduct;
        config_.usbEndpointIn = 0x81;
        config_.usbEndpointOut = 0x01;
        session_.fp.config = &config_;
        session_.fp.sessionEvent = CreateEvent(nullptr, 1, 0);
        ASSERT_EQ(usbdevice_prepare(&session_.fp), 0);
    }

    void CacheTheKey() {
        const Bytes record = mcufwsim::HostRecord(key_, r_);
        const std::string path = dataDir_ + "/cache.dat";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0400);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
        close(fd);
    }

    void Load(const McuModule* module) {
        g_deviceConfig.mcuModule = module;
        DevLoaderParam param;
        memset(&param, 0, sizeof(param));
        param.ioTarget = session_.fp.usbReader;
        snprintf(param.dataDir, sizeof(param.dataDir), "%s", dataDir_.c_str());
        param.config = &config_;
        McuDevLoader.Load(&param, Notify, &session_);
    }

    // The session stop's order: reads are turned away, the device is
    // unloaded, USB is released.
    void TearDown() override {
        if (session_.fp.sessionEvent != nullptr) SetEvent(session_.fp.sessionEvent);
        __atomic_store_n(&session_.fp.mcuLoaded, 0, __ATOMIC_SEQ_CST);
        if (DevLoaderCurrent() != nullptr) McuDevLoader.Unload();
        if (session_.fp.usbReader != nullptr) usbdevice_release(&session_.fp);
        if (session_.fp.sessionEvent != nullptr) CloseEvent(session_.fp.sessionEvent);
        if (sim_ != nullptr) sim_->WaitIdle(3s);
        bridge_.reset();
        g_deviceConfig.mcuModule = savedModule_;
        g_deviceConfig.fingerPrint = nullptr;
        LogSetEventCallback(nullptr);
        TlsLinkKeyReset();
        unlink((dataDir_ + "/cache.dat").c_str());
        rmdir(dataDir_.c_str());
    }

    size_t CountCalls(const std::string& s) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return static_cast<size_t>(std::count(g_calls.begin(), g_calls.end(), s));
    }
    std::vector<LogEventRecord> Events() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_events;
    }

    // A failed load leaves nothing: one failure report, nothing loaded,
    // what was made is freed.
    void ExpectFailedLoad(size_t reports, u32 eventKind, const char* eventText) {
        ASSERT_EQ(session_.notes.size(), reports);
        const DevLoaderNotifyInfo& last = session_.notes.back();
        EXPECT_EQ(last.done, 1u);
        EXPECT_EQ(last.result, -10);
        EXPECT_EQ(last.mcuContext, nullptr);
        EXPECT_EQ(DevLoaderCurrent(), nullptr);
        EXPECT_EQ(session_.fp.mcuContext, nullptr);
        EXPECT_EQ(CountCalls("logic.create"), 0u);
        const std::vector<LogEventRecord> events = Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, eventKind);
        EXPECT_STREQ(events[0].text, eventText);
    }

    // The log outlives the reader and pool threads, which log until joined.
    LogCapture log_{LOG_LEVEL_DUMP};
    usbtb::UsbTestbed testbed_;
    std::shared_ptr<mcusim::McuSim> sim_;
    std::unique_ptr<mcufwsim::FwModel> fw_;
    std::unique_ptr<mcufwsim::KeyStore> keys_;
    std::unique_ptr<mcufwsim::McuFwSim> fwSim_;
    std::unique_ptr<usbsim::UsbSim> bridge_;
    FpConfig config_{};
    Session session_;
    std::string dataDir_;
    const McuModule* savedModule_ = nullptr;
    const Bytes key_ = mcufwsim::Pattern(32, 0x3C);
    const Bytes r_ = mcufwsim::Pattern(18, 0x5A);
};

TEST_F(LoaderUsbTest, WholeLoadWithCurrentFirmwareAndCachedKey) {
    LogCapture& log = log_;
    CacheTheKey();
    Plug(kAppVersion);
    Load(&g_stmMcuModule);

    ASSERT_EQ(session_.notes.size(), 3u) << log.Text();
    EXPECT_EQ(session_.notes[2].done, 1u);
    EXPECT_EQ(session_.notes[2].result, 0);
    // The simulated MCU's chip answers 0x220C01: the first row with 0x220C.
    EXPECT_EQ(session_.notes[2].fingerPrint, &g_sorvelFn);
    EXPECT_EQ(session_.notes[2].logicOps, &kLogic);
    EXPECT_EQ(g_deviceConfig.fingerPrint, &g_sorvelFn);
    EXPECT_TRUE(log.Contains("chipid: 0x220c01, name: VYX4102")) << log.Text();
    // The chip context shares the MCU context's hub and the loader's
    // descriptor.
    const FingerPrintContext* chip = session_.notes[2].fpContext;
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->fingerPrint, &g_sorvelFn);
    EXPECT_EQ(chip->io.hub, McuGetIoHub(session_.notes[2].mcuContext));
    EXPECT_EQ(chip->ownsHub, 0u);
    EXPECT_TRUE(Events().empty());

    // Firmware current: no erase, nothing written.
    EXPECT_EQ(fw_->Erases(), 0);
    EXPECT_TRUE(fw_->Frames().empty());
    EXPECT_TRUE(log.Contains("current firmware APP version is up to date"));
    // Key cached: the MCU's host record is not read, its digest is, and the
    // key is the link's key now.
    EXPECT_EQ(keys_->Reads(mcufwsim::kTypeHostRecord), 0);
    EXPECT_EQ(keys_->Reads(mcufwsim::kTypeMcuHash), 1);
    Bytes installed(64);
    u32 length = static_cast<u32>(installed.size());
    ASSERT_EQ(TlsLinkKeyGet(installed.data(), &length), 0);
    installed.resize(length);
    EXPECT_EQ(installed, key_);

    // The MCU saw the stages in order: self check, firmware (keyboard
    // first), key, sensor reset, chip ID.
    std::vector<u8> codes;
    for (const mcusim::Command& c : sim_->Received()) codes.push_back(c.code);
    auto first = [&](u8 code) {
        return static_cast<size_t>(std::find(codes.begin(), codes.end(), code) - codes.begin());
    };
    EXPECT_LT(first(0x97), first(0xA8));  // the self check's driver state before any version read
    EXPECT_LT(first(0xA8), first(0xE4));  // firmware (keyboard first) before the key
    EXPECT_LT(first(0xE4), first(0xA2));  // key before the sensor reset
    EXPECT_LT(first(0xA2), first(0x82));  // reset before the chip ID
    EXPECT_EQ(codes.back(), 0x82);        // the chip ID was the last command
    EXPECT_EQ(sim_->SensorResets(), 1);
    EXPECT_EQ(sim_->McuResets(), 0);

    McuDevLoader.Unload();
    EXPECT_EQ(DevLoaderCurrent(), nullptr);
    EXPECT_EQ(CountCalls("logic.free"), 1u);
}

TEST_F(LoaderUsbTest, FailedSelfCheckReportsTheMcuFailure) {
    LogCapture& log = log_;
    Plug("VYX4102_QN540SEC_APP_10009");
    Load(&g_stmMcuModule);
    ExpectFailedLoad(2, 4, "[3319] Init MCU failed.");
    EXPECT_TRUE(log.Contains("platform not match"));
    EXPECT_EQ(keys_->Reads(mcufwsim::kTypeMcuHash), 0);
}

TEST_F(LoaderUsbTest, UnknownChipReportsTheChipFailure) {
    LogCapture& log = log_;
    CacheTheKey();
    sim_->SetChipId(0x00999901);
    Plug(kAppVersion);
    Load(&g_stmMcuModule);
    ExpectFailedLoad(2, 5, "[3320] Init FP failed.");
    EXPECT_TRUE(log.Contains("finger print module not found, chipid: 0x999901"));
}

TEST_F(LoaderUsbTest, FirstMcuDriverStopsAtTheFirmwareStage) {
    LogCapture& log = log_;
    mcusim::drv1::Configure(*sim_, {});
    Attach();
    Load(&g_olbrinMcuModule);
    ExpectFailedLoad(2, 4, "[3319] Init MCU failed.");
    EXPECT_TRUE(log.Contains("firmware version: VYX4102_QN540SEC_APP_10009"));
    EXPECT_TRUE(log.Contains("update firmware..."));
    EXPECT_FALSE(log.Contains("psk process..."));
    EXPECT_EQ(sim_->CountReceived(0x00), 1u);  // the wake-up's no-op
}

}  // namespace
