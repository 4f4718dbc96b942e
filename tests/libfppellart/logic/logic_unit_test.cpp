// The capture logic in process, over a scripted chip and MCU: series
// lookup, module selection, context creation, the capture sample's bytes,
// arming for a request, the sensor check against the base file, image
// retrieval for identification retries, the finger-up base rule.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "POV/pov_module.h"
#include "PwrBtnShield/pwrbtn_shield.h"
#include "algorithm/alg_adapter.h"
#include "brokencheck/broken_check.h"
#include "fake_alg.h"
#include "log_capture.h"
#include "logic/logic_fseries.h"
#include "logic/logic_hvseries.h"
#include "logic/logic_request.h"
#include "logic_test_chip.h"
#include "sensor/base_file.h"

// Allocation failures on demand: the fail-th galloc0 of the logic fails.
extern "C" void* __real_galloc0(size_t size);
namespace {
int g_failAt = 0;
int g_allocations = 0;
}  // namespace
extern "C" void* __wrap_galloc0(size_t size) {
    ++g_allocations;
    if (g_failAt > 0 && --g_failAt == 0) return nullptr;
    return __real_galloc0(size);
}

namespace {

using logictest::Bytes;
using logictest::S;

void PutLe(Bytes* b, size_t at, u64 v, int bytes) {
    for (int i = 0; i < bytes; ++i) (*b)[at + i] = static_cast<u8>(v >> (8 * i));
}

class LogicUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        logictest::Reset();
        fakealg::Reset();
        saved_ = g_deviceConfig;
        char tmpl[] = "/tmp/fp-logic-unit.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(SetBaseFilePath((dir_ + "/pellart.dat").c_str()), 1u);
    }
    void TearDown() override {
        g_deviceConfig = saved_;
        (void)DeleteBaseFile();
        rmdir(dir_.c_str());
    }

    LogCapture log_;
    DeviceConfig saved_{};
    std::string dir_;
};

TEST_F(LogicUnitTest, SeriesLookup) {
    EXPECT_EQ(GetLogic(1), &g_sorvelFSeriesLogic);
    EXPECT_EQ(GetLogic(2), &g_sorvelHvSeriesLogic);
    EXPECT_EQ(GetLogic(3), nullptr);
    EXPECT_TRUE(log_.Contains("unknown sensor series: 3"));
}

// The three modules follow their switches (POV and shield also need the
// secure link); a table off answers as its no-op.
TEST_F(LogicUnitTest, ModulesFollowTheirSwitches) {
    struct Case {
        u32 secure, pov, shield, broken;
    };
    const Case cases[] = {{1, 1, 1, 1}, {0, 1, 1, 1}, {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.secure << c.pov << c.shield << c.broken);
        g_deviceConfig.secureLink = c.secure;
        g_deviceConfig.pov = c.pov;
        g_deviceConfig.pwrBtnShield = c.shield;
        g_deviceConfig.brokenCheck = c.broken;
        logictest::Context lc;
        ASSERT_NE(lc.ctx, nullptr);
        const bool pov = c.secure != 0 && c.pov != 0;
        const bool shield = c.secure != 0 && c.shield != 0;
        EXPECT_EQ(PovOpsInForce(), pov ? &g_povWorking : &g_povNoop);
        EXPECT_EQ(PwrBtnShieldOpsInForce(), shield ? &g_pwrBtnShieldWorking : &g_pwrBtnShieldNoop);
        EXPECT_EQ(BrokenCheckOpsInForce(), c.broken != 0 ? &g_brokenCheckWorking : &g_brokenCheckNoop);
        // The MCU interface only with the secure link.
        EXPECT_EQ(lc.ctx->mcuInterf != nullptr, c.secure != 0);
        if (!pov) {
            u8 buffer[4] = {};
            EXPECT_EQ(PovOpsInForce()->SubmitPovImage(LogicSubmitPovCb, lc.ctx), 0u);
            EXPECT_EQ(PovOpsInForce()->OnRetrievePovImage(buffer, sizeof(buffer), 0), POV_RETRIEVE_EMPTY);
        }
        if (!shield) {
            PwrBtnShieldOpsInForce()->SetFlag(1);
            EXPECT_EQ(PwrBtnShieldOpsInForce()->GetFlag(), 0u);
            EXPECT_EQ(PwrBtnShieldOpsInForce()->GetState(), 0u);
        }
        if (c.broken == 0) {
            const BrokenCheckOps* b = BrokenCheckOpsInForce();
            EXPECT_EQ(b->IsBootChecked(), 0u);
            EXPECT_EQ(b->IsCurrentStudyEnabled(), 1u);
            EXPECT_EQ(b->IsNextEnrollEnabled(), 1u);
            EXPECT_EQ(b->CheckOnFdtUp(0), 0u);
            EXPECT_EQ(b->GetBrokenImage(), 0u);
        }
    }
}

// Whichever allocation of the creation fails, there is no context with a
// missing buffer (and nothing leaks).
TEST_F(LogicUnitTest, CreationFailsWhenABufferCannotBeHad) {
    g_allocations = 0;
    { logictest::Context lc; }
    const int total = g_allocations;
    ASSERT_GT(total, 10);
    int refused = 0;
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(k);
        g_failAt = k;
        logictest::Context lc;
        g_failAt = 0;
        if (lc.ctx == nullptr) {
            ++refused;
            continue;
        }
        LogicContext* c = lc.ctx;
        for (const void* p : {static_cast<const void*>(c->otp), static_cast<const void*>(c->savedFdtBase),
                              static_cast<const void*>(c->fdtDownBase), static_cast<const void*>(c->fdtUpBase),
                              static_cast<const void*>(c->navBase), static_cast<const void*>(c->imageBase),
                              static_cast<const void*>(c->image8.data), static_cast<const void*>(c->rawImage.data),
                              static_cast<const void*>(c->captureSample)}) {
            EXPECT_NE(p, nullptr);
        }
    }
    EXPECT_GE(refused, 9);  // each of the context's own buffers
}

// The capture sample of one frame, byte for byte, from the offsets of the
// record (written here, not taken from the product's structures).
class CaptureSampleTest : public LogicUnitTest {
protected:
    static constexpr size_t kR = 88;  // the sample record

    void Prepare(LogicContext* c) {
        c->otp[26] = 0x56;
        c->otp[27] = 0x34;
        c->otp[28] = 0x12;
        for (u32 i = 0; i < logictest::kImageBytes; ++i) c->imageBase[i] = static_cast<u8>(i * 7 + 1);
        for (u32 i = 0; i < LOGIC_CONDITION_BYTES; ++i) c->condition[i] = static_cast<u8>(i % 5 + 1);
        for (u32 i = 0; i < LOGIC_AUX_SIZE; ++i) c->preprocessAux[i] = static_cast<u8>(0xA0 + i);
        // The preprocessing flag inside the auxiliary block: 1.
        c->preprocessAux[20] = 1;
        c->preprocessAux[21] = c->preprocessAux[22] = c->preprocessAux[23] = 0;
        c->lastTouchFlag = 0xBEEF;
        frame_.resize(logictest::kImageBytes);
        for (u32 i = 0; i < logictest::kImageBytes; ++i) frame_[i] = static_cast<u8>(i * 3 + 2);
    }

    Bytes Expected(LogicContext* c, bool preprocessed) {
        Bytes e(110376, 0);
        PutLe(&e, 0, 110376, 8);
        e[8] = 4;
        PutLe(&e, 16, 110344, 8);
        e[kR] = preprocessed ? 0x4A : 0x0A;
        PutLe(&e, kR + 2, logictest::kCols, 2);
        PutLe(&e, kR + 4, logictest::kRows, 2);
        PutLe(&e, kR + 8, 0x108, 2);
        PutLe(&e, kR + 16, logictest::kImageBytes / 2, 4);
        PutLe(&e, kR + 20, logictest::kImageBytes, 4);
        PutLe(&e, kR + 24, 1, 2);
        PutLe(&e, kR + 28, 0x123456, 4);
        e[kR + 32] = 61;  // quality
        e[kR + 33] = 77;  // coverage
        memcpy(&e[kR + 36], "sgmi", 4);
        memcpy(&e[kR + 40], frame_.data(), logictest::kImageBytes);
        memcpy(&e[kR + 40 + logictest::kImageBytes], c->imageBase, logictest::kImageBytes);
        if (preprocessed) memset(&e[kR + 60440], fakealg::kPreprocessedPixel, logictest::kImageBytes / 2);
        for (u32 i = 0; i < LOGIC_CONDITION_BYTES; ++i) e[kR + 90640 + i] = static_cast<u8>(i % 5 + 1);
        e[kR + 110240] = 1;
        memcpy(&e[kR + 110244], c->preprocessAux, LOGIC_AUX_SIZE);
        PutLe(&e, kR + 110276, 0xBEEF, 2);
        return e;
    }

    static void Done(void*) { ++done_; }

    Bytes frame_;
    static inline int done_ = 0;
};

TEST_F(CaptureSampleTest, OneFrameWithAndWithoutPreprocessing) {
    for (bool preprocessed : {true, false}) {
        SCOPED_TRACE(preprocessed);
        fakealg::Reset();
        fakealg::script().preprocessQuality = 61;
        fakealg::script().preprocessCoverage = 77;
        fakealg::script().preprocessResult = preprocessed ? 0u : 77u;
        logictest::Context lc;
        ASSERT_NE(lc.ctx, nullptr);
        LogicContext* c = lc.ctx;
        Prepare(c);
        u8* raw = reinterpret_cast<u8*>(c->captureSample);
        // Leftovers of an earlier sample go; the bytes past the data
        // capacity are not the sample's.
        raw[30] = 0x99;
        raw[110367] = 0x99;
        raw[110368] = 0xEE;
        done_ = 0;
        ASSERT_EQ(LogicFileRequest(c, 4, Done), 1u);
        ImageRef ref{frame_.data(), 1, 0};
        ASSERT_EQ(SorvelFSubmitPendingRequest(c, &ref), 1u);
        EXPECT_EQ(done_, 1);
        EXPECT_EQ(WaitForSingleObject(c->captureDoneEvent, 0), WAIT_OBJECT_0);
        EXPECT_EQ(c->requestPending, 0u);
        Bytes expected = Expected(c, preprocessed);
        expected[110368] = 0xEE;
        Bytes got(raw, raw + 110376);
        size_t first = 0;
        while (first < got.size() && got[first] == expected[first]) ++first;
        EXPECT_EQ(first, got.size()) << "first difference at byte " << first;
        // The preprocessing saw the sensor id and the flag of the block.
        EXPECT_EQ(fakealg::seen().preprocessRaw.sensorId, 0x123456u);
        EXPECT_EQ(fakealg::seen().preprocessFlag, 1u);
        EXPECT_EQ(fakealg::seen().preprocessRawBytes, frame_);
        // A second completion has nothing to complete.
        EXPECT_EQ(_LogicCompletePendingRequest(c), 0u);
        EXPECT_EQ(done_, 1);
    }
}

// A frame whose images do not fit their areas clears the images flag and
// writes nothing past them.
TEST_F(LogicUnitTest, ImagesThatDoNotFitClearTheFlag) {
    struct Case {
        u32 cols, rows;
        bool imageCopied;
    };
    for (const Case& k : {Case{130, 130, true}, Case{180, 180, false}}) {
        SCOPED_TRACE(k.cols);
        auto lc = std::make_unique<LogicContext>();
        memset(lc.get(), 0, sizeof(LogicContext));
        lc->imageBytes = k.cols * k.rows * 2;
        lc->image8Bytes = lc->imageBytes / 2;
        std::vector<u8> raw(lc->imageBytes, 1), base(lc->imageBytes, 2), image8(lc->image8Bytes, 3);
        lc->rawImage.data = raw.data();
        lc->rawImage.byteCount = lc->imageBytes;
        lc->imageBase = base.data();
        lc->image8.data = image8.data();
        lc->image8.byteCount = lc->image8Bytes;
        lc->isPreprocessed = 1;
        auto record = std::make_unique<AlgSampleRecord>();
        memset(record.get(), 0, sizeof(AlgSampleRecord));
        ConvertFormat(lc.get(), record.get());
        EXPECT_EQ(record->flags & 0x02, 0);
        EXPECT_EQ(record->flags & 0x48, 0x48);
        EXPECT_EQ(record->image[0], k.imageCopied ? 3 : 0);
        EXPECT_EQ(record->rawAndBase[0], 0);
    }
}

// Which detection a request arms: finger up while the logic waits for the
// finger to leave or has no image base of an empty sensor, else finger down.
TEST_F(LogicUnitTest, ArmingTable) {
    logictest::Context lc;
    ASSERT_NE(lc.ctx, nullptr);
    LogicContext* c = lc.ctx;
    EXPECT_EQ(LogicFileRequest(c, 2, nullptr), 1u);
    EXPECT_EQ(ReqOnCaptureData(&lc.fp), 0u);  // before the sensor check
    EXPECT_TRUE(log_.Contains("set pending request, but device is not inited"));
    EXPECT_EQ(S().Count("up") + S().Count("down"), 0u);
    c->sensorChecked = 1;
    struct Case {
        u32 waiting, valid;
        const char* armed;
    };
    for (const Case& k : {Case{0, 0, "up"}, Case{0, 1, "down"}, Case{1, 0, "up"}, Case{1, 1, "up"}}) {
        SCOPED_TRACE(testing::Message() << k.waiting << k.valid);
        c->waitingFingerUp = k.waiting;
        c->isImageBaseValid = k.valid;
        const size_t before = S().Calls().size();
        EXPECT_EQ(ReqOnCaptureData(&lc.fp), 1u);
        const std::vector<std::string> calls = S().Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), k.armed);
    }
}

// The sensor check takes the base file only when it belongs to this sensor
// and every record has the chip's size; any other file goes.
TEST_F(LogicUnitTest, SensorCheckAndTheBaseFile) {
    struct Case {
        const char* name;
        bool write;
        u8 otpByte3;  // the chip's OTP has 0x11 there
        u32 navBytes, fdtBytes;
        bool used;
    };
    const u32 nav = logictest::kCols * 2 * 2;
    const Case cases[] = {
        {"no file", false, 0x11, nav, logictest::kFdtBaseSize, false},
        {"this sensor", true, 0x11, nav, logictest::kFdtBaseSize, true},
        {"another sensor", true, 0x12, nav, logictest::kFdtBaseSize, false},
        {"short nav record", true, 0x11, nav - 2, logictest::kFdtBaseSize, false},
        {"long fdt record", true, 0x11, nav, logictest::kFdtBaseSize + 2, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        (void)DeleteBaseFile();
        Bytes otp(logictest::kOtpSize, 0x11), fdt(k.fdtBytes, 0x61), navBase(k.navBytes, 0x62),
            image(logictest::kImageBytes, 0x63), cali(16, 0x64);
        otp[3] = k.otpByte3;
        otp[20] = 0x77;  // past the 16 bytes that identify the sensor
        if (k.write) {
            BaseData d{{otp.data(), static_cast<u32>(otp.size())},
                       {fdt.data(), static_cast<u32>(fdt.size())},
                       {navBase.data(), static_cast<u32>(navBase.size())},
                       {image.data(), static_cast<u32>(image.size())},
                       {cali.data(), static_cast<u32>(cali.size())}};
            ASSERT_EQ(SaveBaseToFile(&d), 1u);
        }
        logictest::Context lc;
        ASSERT_NE(lc.ctx, nullptr);
        LogicContext* c = lc.ctx;
        ASSERT_EQ(LogicCheckSensor(c), 1u);
        EXPECT_EQ(c->isOtpValid, 1u);
        EXPECT_EQ(c->otp[20], k.used ? 0x77 : 0x11);
        EXPECT_EQ(c->fdtDownBase[0], k.used ? 0x61 : 0);
        EXPECT_EQ(c->fdtUpBase[0], k.used ? 0x61 : 0);
        EXPECT_EQ(c->navBase[0], k.used ? 0x62 : 0);
        EXPECT_EQ(c->imageBase[0], k.used ? 0x63 : 0);
        BaseData left;
        const u32 stays = ReadBaseFromFile(&left);
        EXPECT_EQ(stays, k.used ? 1u : 0u);  // a file that does not belong is deleted
        FreeBaseData(&left);
    }
    // A failed OTP check leaves the OTP invalid.
    (void)DeleteBaseFile();
    S().otpCheckOk = false;
    logictest::Context lc;
    EXPECT_EQ(LogicCheckSensor(lc.ctx), 0u);
    EXPECT_EQ(lc.ctx->isOtpValid, 0u);
    EXPECT_TRUE(log_.Contains("check otp failed"));
}

// The engine's retries: an image that did not come is not preprocessed and
// its try is skipped; one that came goes to the algorithm's FormatImage.
TEST_F(LogicUnitTest, RetrievedImagesForIdentificationRetries) {
    logictest::FormatRecorder formatted;
    logictest::Context lc;
    ASSERT_NE(lc.ctx, nullptr);

    EXPECT_EQ(ReqOnRetrieveImage(nullptr, 0, 1), LOGIC_RETRIEVE_INVALID);
    S().retrieveOk = false;
    EXPECT_EQ(ReqOnRetrieveImage(&lc.fp, 0, 1), LOGIC_RETRIEVE_READ_FAILED);
    EXPECT_TRUE(fakealg::seen().preprocessRawBytes.empty());
    EXPECT_TRUE(formatted.Samples().empty());
    // No POV image held: the same.
    EXPECT_EQ(ReqOnRetrieveImage(&lc.fp, 1, 1), LOGIC_RETRIEVE_READ_FAILED);
    EXPECT_TRUE(formatted.Samples().empty());

    S().retrieveOk = true;
    EXPECT_EQ(ReqOnRetrieveImage(&lc.fp, 0, 2), 0);
    const std::vector<Bytes> samples = formatted.Samples();
    ASSERT_EQ(samples.size(), 1u);
    const AlgSampleRecord* r = reinterpret_cast<const AlgSampleRecord*>(samples[0].data());
    EXPECT_EQ(r->flags, 0x4A);
    EXPECT_EQ(memcmp(r->rawAndBase, S().retrieved.data(), logictest::kImageBytes), 0);
    EXPECT_EQ(fakealg::seen().preprocessRawBytes, S().retrieved);
}

// The finger-up base: the smaller of the manual reading and the touch's
// samples, with the touch flags of the manual report and the touch.
TEST_F(LogicUnitTest, FingerUpBaseFromReadingAndTouch) {
    logictest::Context lc;
    ASSERT_NE(lc.ctx, nullptr);
    LogicContext* c = lc.ctx;
    McuFdtRecord manual{};
    manual.eventBits = 0x20;
    manual.touchFlag = 0x0100;
    SorvelFHandleFdt(c, &manual);
    EXPECT_EQ(S().Calls().size(), 0u);  // a manual report changes nothing else

    S().manual = {0x40, 0x01, 0x40, 0x01, 0x40, 0x01, 0x40, 0x01};  // 0x0140 each
    const u16 touch[4] = {0x0100, 0x0150, 0x013F, 0x0200};
    ASSERT_EQ(SorvelFUpdateFdtUpBase(c, const_cast<u16*>(touch), 0x0002), 1u);
    EXPECT_EQ(S().lastUpFlag, 0x0102);
    const Bytes input = {0x00, 0x01, 0x40, 0x01, 0x3F, 0x01, 0x40, 0x01};
    EXPECT_EQ(S().lastUpInput, input);
    for (u32 i = 0; i < logictest::kFdtBaseSize; ++i) {
        EXPECT_EQ(c->fdtUpBase[i], static_cast<u8>(input[i] + 1));
        EXPECT_EQ(c->savedFdtBase[i], c->fdtUpBase[i]);
    }
}

// A production test waiting for a finger gets the finger down's samples
// and touch flag, and the chip stays as it is; a quick restart runs only
// the sensor check and puts the idle chip to sleep; a configuration lost
// in the MCU brings the register list back each time and is reported once
// per session.
TEST_F(LogicUnitTest, HandOverQuickRestartAndConfigLoss) {
    logictest::Context lc;
    ASSERT_NE(lc.ctx, nullptr);
    LogicContext* c = lc.ctx;

    StartInfo info{0, 0, 1};
    ASSERT_EQ(SorvelFStart(c, &info), 1u);
    EXPECT_EQ(S().Calls(), (std::vector<std::string>{"otp", "checkotp", "sleep"}));
    EXPECT_EQ(info.firstStartup, 1u);

    S().calls.clear();
    EventHandle* waiting = CreateEvent(nullptr, 1, 0);
    ASSERT_NE(waiting, nullptr);
    Bytes frame(logictest::kFdtBaseSize, 0);
    c->testFrame = frame.data();
    c->testEvent = waiting;
    Bytes samples = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes base(logictest::kFdtBaseSize, 0x5A);
    McuFdtRecord down{0x08, 0x000A, samples.data(), base.data(), logictest::kFdtBaseSize};
    SorvelFHandleFdt(c, &down);
    EXPECT_EQ(WaitForSingleObject(waiting, 0), WAIT_OBJECT_0);
    EXPECT_EQ(c->testTouchFlag, 0x000A);
    EXPECT_EQ(frame, samples);
    EXPECT_EQ(Bytes(c->fdtUpBase, c->fdtUpBase + logictest::kFdtBaseSize), base);
    EXPECT_TRUE(S().Calls().empty());
    c->testEvent = nullptr;
    c->testFrame = nullptr;
    CloseEvent(waiting);

    u16 counters[4] = {0, 0, 0, 1};
    LogicSetLossRecord(c, counters);
    McuAckRecord lost{0, 0, 1, 0};
    LogicEvtMcuPowerLost(c, &lost);
    LogicEvtMcuPowerLost(c, &lost);
    EXPECT_EQ(S().Count("config"), 2u);
    EXPECT_EQ(counters[2], 1u);
    const std::string log = log_.Text();
    const size_t first = log.find("[3309] Config data lost in MCU.");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("[3309] Config data lost in MCU.", first + 1), std::string::npos);
    StopInfo stop{0, 0};
    EXPECT_EQ(SorvelFStop(c, &stop), 1u);
}

}  // namespace
