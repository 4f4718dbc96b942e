// Binding of the sensor library by name. The program runs three times, with
// the complete scripted library, with one lacking FpScanCancel, and with no
// library file at all (FW_BINDING_VARIANT says which).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sensor_test.h"
#include "fp_driver.h"
#include "hal_log.h"

namespace {

using fakesensor::FakeSensor;
using fakesensor::ServiceLog;

// An unset variable gives an empty string, because building a std::string from a null pointer is
// undefined.
std::string Variant()
{
    const char *v = getenv("FW_BINDING_VARIANT");
    return v != nullptr ? v : "";
}

// Gives the asynchronous wrappers a non-null callback. The tests look only at the start call, so
// whatever a request delivers is dropped.
void NoCallback(const FpRequestMsg *) {}

// One row per bound entry. `field` must match the entry's spelling exactly, since the expected
// "g_fPLoadSoFunction.<field> is NULL!" line is built from it.
struct Wrapper {
    const char *field;
    std::function<int()> call;
    const char *callLine;  // what the complete library logs
};

// The arguments live at namespace scope because the captureless lambdas below can reach them
// there, and their addresses stay valid. g_count equals the length of g_uuids, which is where
// "count=1" in the expected line comes from.
uint32_t g_count = 1;
const uint8_t g_uuid[32] = {};
const uint8_t *g_uuids[1] = {g_uuid};
char g_version[FP_VERSION_SIZE];
char g_account[FP_ACCOUNT_INFO_SIZE] = "alice";

// A new entry needs a row here to be covered in all three variants. The rows run in this order in
// one process, so those after fpExitFun are expected to reach the library even though FpExit has
// already been called.
std::vector<Wrapper> AllWrappers()
{
    return {
        {"fpInitFun", [] { FpTemplateRoot root{}; strcpy(root.path, "/r/"); return FpLoadInitSo(root); }, "FpInit root=/r/"},
        {"fpExitFun", [] { return FpLoadExitSo(); }, "FpExit"},
        {"fpStartSessionFun", [] { return FpLoadStartSessionSo(); }, "FpStartSession"},
        {"fpStartS3SessionFun", [] { return FpLoadStartS3SessionSo(); }, "FpS3StartSession"},
        {"fpStopSessionFun", [] { return FpLoadStopSessionSo(); }, "FpStopSession"},
        {"fpStopS3SessionFun", [] { return FpLoadStopS3SessionSo(); }, "FpS3StopSession"},
        {"fpScanCancelFun", [] { return FpLoadScanCancelSo(); }, "FpScanCancel suppressed=0"},
        {"fpAsyncEnrollFingerFun", [] { return FpLoadAsyncEnrollFingerSo(NoCallback); }, "FpAsyncEnrollFinger"},
        {"fpAsyncIdentifyFingerWithoutTmplsFun",
         [] { return FpLoadAsyncIdentifyFingerWithoutTmplsSo(NoCallback, g_account); },
         "FpAsyncIdentifyFingerWithoutTmpls account=alice"},
        {"fpAsyncIdentifyFingerWithoutAccountinfoFun",
         [] { return FpLoadAsyncIdentifyFingerWithoutAccountinfoSo(NoCallback); },
         "FpAsyncIdentifyFingerWithoutAccountinfo"},
        {"fpClearPovImageFun", [] { return FpLoadClearPovImageSo(); }, "FpClearPovImage"},
        {"fpStoreTemplateFun", [] { return FpLoadStoreTemplateSo("/t/p", "bob"); }, "FpStoreTemplate path=/t/p account=bob"},
        {"fpRefreshTemplatesFun", [] { return FpLoadRefreshTemplatesSo(); }, "FpRefreshTemplates"},
        {"fpDelTemplatesFun", [] { return FpLoadDelTemplatesSo(g_uuids, &g_count); }, "FpDelTemplates count=1"},
        {"fpGetVersionFun", [] { return FpLoadGetVersionSo(g_version); }, "FpGetVersion"},
        {"fpEnterStopS3Fun", [] { return FpLoadEnterStopS3So(1); }, "FpEnterStopS3 kind=1"},
        {"fpUsbSuspendFun", [] { return FpLoadUsbSuspendSo(); }, "FpUsbSuspend"},
        {"fpUsbResumeFun", [] { return FpLoadUsbResumeSo(); }, "FpUsbResume"},
    };
}

class BindingTest : public fakesensor::SensorTest {
protected:
    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ServiceLog::WriteFullConfig();
        HalLogInit();
        ResetFake();
        log_.Mark();
    }

    // Loads the library for the sensor bridge; "<field> load error! ..."
    // lines say which entries stayed empty.
    void Load()
    {
        // Moves the start of the log window, so LoadErrors() counts the lines of this load alone.
        log_.Mark();
        // The result is 0 even when the library file is absent, so callers have to judge the
        // outcome by the log lines and soHead.
        EXPECT_EQ(LoadSoFromFpID(FP_PELLART_VENDOR_ID, FP_PELLART_PRODUCT_ID), 0);
        EXPECT_TRUE(log_.Has("INFO2", "LoadSoFromFpID start! curVendorId=27c6,  curProductId=5111\n"));
    }

    // Counts from the latest mark, so call it after Load() and before the next log_.Mark().
    int LoadErrors() const
    {
        int n = 0;
        for (const ServiceLog::Line &line : log_.Lines()) {
            // The conditional operator binds more loosely than && and !=, so the whole conjunction
            // picks 1 or 0.
            n += line.level == "ERROR" && line.message.find(" load error! ") != std::string::npos ? 1 : 0;
        }
        return n;
    }

};

TEST_F(BindingTest, WrappersReachTheBoundEntriesOrReportTheEmptyOnes)
{
    const std::string variant = Variant();
    // Without this check a misspelt variant would take the else branch below and be tested as if
    // it were complete.
    ASSERT_TRUE(variant == "complete" || variant == "missing_entry" || variant == "no_library") << variant;
    Load();
    if (variant == "no_library") {
        EXPECT_EQ(log_.Count("ERROR", "LoadSoFromFpID load fp so failed!\n"), 1);
        bool dlopenLine = false;
        for (const ServiceLog::Line &line : log_.Lines()) {
            // rfind with position 0 is a prefix test; the rest of the message is left open.
            dlopenLine |= line.level == "ERROR" && line.message.rfind("FPDev SoHead dlopen failed! ", 0) == 0;
        }
        EXPECT_TRUE(dlopenLine);
        EXPECT_EQ(g_fPDevInfoTable[0].soHead, nullptr);
    } else {
        EXPECT_TRUE(log_.Has("INFO2", "KepSoInitFPDev load fp so success!"));
        EXPECT_TRUE(log_.Has("INFO2", "LoadSoFromFpID load fp so success!\n"));
        EXPECT_NE(g_fPDevInfoTable[0].soHead, nullptr);
        // Exactly one error in the missing_entry run also shows that no other entry failed to
        // bind.
        EXPECT_EQ(LoadErrors(), variant == "missing_entry" ? 1 : 0);
        if (variant == "missing_entry") {
            bool scanCancelLine = false;
            for (const ServiceLog::Line &line : log_.Lines()) {
                scanCancelLine |= line.message.rfind("fpScanCancelFun load error! ", 0) == 0;
            }
            EXPECT_TRUE(scanCancelLine);
        }
    }

    for (const Wrapper &w : AllWrappers()) {
        SCOPED_TRACE(w.field);
        bool empty = variant == "no_library" ||
                     (variant == "missing_entry" && std::string(w.field) == "fpScanCancelFun");
        // Calls and log are reset for each row, so the checks below see this wrapper alone.
        fake_.ClearCalls();
        log_.Mark();
        // Sixteen marks and a terminator make any write by the version wrapper visible. This needs
        // FP_VERSION_SIZE to be at least 17.
        memset(g_version, '#', 16);
        g_version[16] = '\0';
        // An empty entry also yields 0, so only the log and the recorded calls tell the two cases
        // apart.
        EXPECT_EQ(w.call(), 0);
        if (empty) {
            EXPECT_EQ(log_.Count("ERROR", std::string("g_fPLoadSoFunction.") + w.field + " is NULL!\n"), 1);
            EXPECT_TRUE(fake_.Calls().empty());
            EXPECT_STREQ(g_version, "################");  // untouched
        } else {
            // Comparing the whole list also catches a second or unrelated library call.
            EXPECT_EQ(fake_.Calls(), std::vector<std::string>{w.callLine});
        }
    }
}

// The order shows in the no_library run: FpLoadGetVersionSo(nullptr) must give -1 and the
// parameter message, while the same wrapper with a valid buffer gives 0 and the "is NULL!" line.
TEST_F(BindingTest, ArgumentChecksComeBeforeTheEntryCheck)
{
    Load();
    struct Row {
        std::function<int()> call;
        const char *message;
    };
    const Row rows[] = {
        {[] { return FpLoadStoreTemplateSo(nullptr, "a"); }, "FpLoadStoreTemplateSo Pass parameter path is NULL!\n"},
        {[] { return FpLoadStoreTemplateSo("/p", nullptr); }, "FpLoadStoreTemplateSo Pass parameter accountInfo is NULL!\n"},
        {[] { return FpLoadDelTemplatesSo(nullptr, &g_count); }, "FpLoadDelTemplatesSo Pass parameter uuid is NULL!\n"},
        {[] { return FpLoadDelTemplatesSo(g_uuids, nullptr); }, "FpLoadDelTemplatesSo Pass parameter count is NULL!\n"},
        {[] { return FpLoadGetVersionSo(nullptr); }, "FpLoadGetVersionSo Pass parameter version is NULL!\n"},
        {[] { return FpLoadAsyncIdentifyFingerWithoutTmplsSo(NoCallback, nullptr); },
         "FpLoadAsyncIdentifyFingerWithoutTmplsSo Pass parameter is NULL!\n"},
    };
    for (const Row &row : rows) {
        log_.Mark();
        fake_.ClearCalls();
        EXPECT_EQ(row.call(), -1) << row.message;
        EXPECT_EQ(log_.Count("ERROR", row.message), 1) << row.message;
        EXPECT_TRUE(fake_.Calls().empty()) << row.message;
    }
}

TEST_F(BindingTest, OtherDevicesLoadNothing)
{
    // The device table is global, so a handle left by an earlier test in the same process is
    // dropped first.
    UninstallSOFromFp(&g_fPDevInfoTable[0]);
    EXPECT_TRUE(log_.Has("INFO2", "start uninstall so!\n"));
    EXPECT_EQ(g_fPDevInfoTable[0].soHead, nullptr);
    log_.Mark();
    // The product number is the sensor's own, 5111 in the line Load() expects, and only the vendor
    // differs from 27c6. A match on the product alone must therefore not load the library.
    EXPECT_EQ(LoadSoFromFpID(0x1234, 0x5111), 0);
    EXPECT_TRUE(log_.Has("INFO2", "LoadSoFromFpID load fp so success!\n"));
    // The success line appears here too, so the empty entries are the real evidence. The first and
    // last rows of AllWrappers() stand for the rest.
    EXPECT_EQ(g_fPLoadSoFunction.fpInitFun, nullptr);
    EXPECT_EQ(g_fPLoadSoFunction.fpUsbResumeFun, nullptr);
    EXPECT_EQ(FpLoadStartSessionSo(), 0);
    EXPECT_TRUE(log_.Has("ERROR", "g_fPLoadSoFunction.fpStartSessionFun is NULL!\n"));
    EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(BindingTest, LoaderAndUnloaderRefuseMissingRecords)
{
    EXPECT_EQ(KepSoInitFPDev(nullptr), 0);
    EXPECT_TRUE(log_.Has("ERROR", "KepSoInitFPDev Pass parameter fpDevInformation is NULL!"));
    // Works on a copy, so clearing soPath leaves the global table intact for other tests.
    FpDevInformation noPath = g_fPDevInfoTable[0];
    noPath.soPath = nullptr;
    EXPECT_EQ(KepSoInitFPDev(&noPath), 0);
    EXPECT_TRUE(log_.Has("ERROR", "dlopen Pass parameter soPath is NULL!\n"));
    UninstallSOFromFp(nullptr);
    EXPECT_TRUE(log_.Has("ERROR", "UninstallSOFromFp Pass parameter fpDevInformation is NULL!\n"));
}

// The library reads 260 bytes from the root it is given; a root record whose
// text is shorter still hands it a full record (ASan watches the read).
TEST_F(BindingTest, InitGetsAFullRootRecord)
{
    // With no library there is nothing to record the FpInit call checked at the end.
    if (Variant() == "no_library") {
        GTEST_SKIP() << "needs the library";
    }
    Load();
    FpTemplateRoot root;
    // Filling first leaves no stray zeros after the text. The path takes 37 characters and its
    // terminator byte 37, so bytes from 38 on stay 'x' and would show up in the logged root if the
    // terminator were lost.
    memset(root.path, 'x', sizeof(root.path));
    strcpy(root.path, "/var/lib/biometric-auth/driver/jvrfp/");
    EXPECT_EQ(FpLoadInitSo(root), 0);
    EXPECT_TRUE(fake_.Called("FpInit root=/var/lib/biometric-auth/driver/jvrfp/"));
}

}  // namespace
