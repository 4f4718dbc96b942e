// The Common* dispatchers: before any discovery, argument checks, empty
// slots, and results passed through unchanged from the table in force.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sensor_test.h"
#include "fp_driver.h"
#include "hal_log.h"

namespace {

using fakesensor::ServiceLog;

// Installs hand-made function tables in g_pDeviceOps and checks what the Common* layer adds
// between its caller and a slot. The pointer is put in three states: null, a table with empty
// slots, and a table whose functions record themselves in g_slots and return preset codes. Tests
// compare the code that comes back, the recorded calls and the log. SetUp renews the record and
// TearDown takes the table out of force, so neither carries over to the next test.
constexpr const char *kNoTable = "Device not init or not found!\n";

// A table whose slots record their call and give a fixed code per slot.
struct SlotRecord {
    // Slot names in call order, with the arguments worth checking appended after a space.
    std::vector<std::string> calls;
    // Adjustable because the count dispatcher treats a count and a negative code differently, and
    // one test needs both.
    int getFpNumResult = 3;
    int closeResult = -5;
} g_slots;

// The recording functions return odd, mostly non-zero codes, so a dispatcher that replaced the
// result with plain 0 or -1 would be noticed. Where two slots share a code, such as -15, the
// recorded name tells them apart.
int RecOpen() { g_slots.calls.push_back("OpenDev"); return 11; }
int RecOpenS3() { g_slots.calls.push_back("OpenS3Dev"); return 12; }
int RecClose() { g_slots.calls.push_back("CloseDev"); return g_slots.closeResult; }
int RecCloseS3() { g_slots.calls.push_back("CloseS3Dev"); return -6; }
// Writes through the pointer without a null check, relying on the dispatcher to refuse a null
// progress first. The 40 is read back later to show that the caller's own variable was reached.
int RecEnroll(uint32_t *progress) { *progress = 40; g_slots.calls.push_back("EnrollImg"); return 3; }
// Writes two bytes, "x" and its terminator, so the caller's buffer must hold at least those.
int RecIdentifyAll(char *out) { out[0] = 'x'; out[1] = '\0'; g_slots.calls.push_back("IdentifyWithoutAccountInfo"); return 104; }
int RecIdentifyOne(const char *account) { g_slots.calls.push_back(std::string("IdentifyWithoutTmpls ") + account); return -10; }
// Records only the count; the key and the buffer are ignored.
int RecGetFpList(const char *, void *, uint32_t count) { g_slots.calls.push_back("GetFpList " + std::to_string(count)); return 7; }
int RecGetFpNum() { g_slots.calls.push_back("GetFpNum"); return g_slots.getFpNumResult; }
int RecStopScan() { g_slots.calls.push_back("StopScan"); return -15; }
int RecStore(const char *path, const char *account) { g_slots.calls.push_back(std::string("StoreTemplate ") + path + " " + account); return -17; }
int RecRefresh() { g_slots.calls.push_back("RefreshTemplet"); return -21; }
int RecClearPov() { g_slots.calls.push_back("ClearPovImg"); return -2; }
int RecEnterStopS3(int kind) { g_slots.calls.push_back("EnterStopS3 " + std::to_string(kind)); return -15; }
// This slot has no result, so its record is the only evidence that it ran.
void RecCallbackClose() { g_slots.calls.push_back("CallbackClose"); }
int RecUsbSuspend() { g_slots.calls.push_back("UsbSuspend"); return -9; }
int RecUsbResume() { g_slots.calls.push_back("UsbResume"); return 9; }

// Filled by position, so the order must follow the members of FpDevOps. The four nullptr entries
// hold the places of slots these tests do not use; dropping one would shift the later functions,
// and neighbours with the same signature could change places without a compile error.
FpDevOps g_recordingOps = {
    RecOpen, RecOpenS3, RecClose, RecCloseS3, RecEnroll, RecIdentifyAll, RecIdentifyOne, nullptr,
    RecGetFpList, nullptr, nullptr, RecGetFpNum, nullptr, RecStopScan, RecStore, RecRefresh,
    RecClearPov, RecEnterStopS3, RecCallbackClose, RecUsbSuspend, RecUsbResume,
};

// Empty braces set every function pointer to null: a table is in force but offers nothing.
FpDevOps g_emptyOps = {};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAKESENSOR_REQUIRE_ISOLATION();
        ServiceLog::WriteFullConfig();
        HalLogInit();
        // Empties the call list and restores the preset results 3 and -5, which tests may have
        // changed.
        g_slots = SlotRecord{};
        log_.Mark();
    }
    void TearDown() override { g_pDeviceOps = nullptr; }

    ServiceLog log_;
};

struct Call {
    const char *name;
    std::function<int()> run;
};

// Output targets at namespace scope, so the lambdas below can use them without captures and tests
// can read them after the call.
uint32_t g_progress;
uint32_t g_fpNum;
char g_account[FP_ACCOUNT_INFO_SIZE];
char g_list[64];

// Every dispatcher that reaches the table, with valid arguments.
std::vector<Call> TableCalls()
{
    // Because the arguments are valid, a -1 from one of these calls comes from the missing table
    // or the empty slot and not from an argument check. CommonCallbackClose returns nothing and
    // the uninit calls return 0 in those states, so tests call them separately.
    return {
        {"CommonDriverEnrollImg", [] { return CommonDriverEnrollImg("test", &g_progress); }},
        {"CommonDriverIdentifyWithoutAccountInfo", [] { return CommonDriverIdentifyWithoutAccountInfo(g_account); }},
        {"CommonDriverIdentifyWithoutTmpls", [] { return CommonDriverIdentifyWithoutTmpls("alice"); }},
        {"CommonDriverGetFpList", [] { return CommonDriverGetFpList("key", g_list, 4); }},
        {"CommonDriverGetFpNum", [] { return CommonDriverGetFpNum("", &g_fpNum); }},
        {"CommonDriverStopScan", [] { return CommonDriverStopScan(); }},
        {"CommonDriverStoreTemplate", [] { return CommonDriverStoreTemplate("/p", "alice"); }},
        {"CommonDriverRefreshTemplate", [] { return CommonDriverRefreshTemplate(); }},
        {"CommonDriverClearPovImg", [] { return CommonDriverClearPovImg(); }},
        {"CommonEnterStopS3", [] { return CommonEnterStopS3(1); }},
        {"CommonUsbSuspend", [] { return CommonUsbSuspend(); }},
        {"CommonUsbResume", [] { return CommonUsbResume(); }},
    };
}

// Without a table each dispatcher must stop before using the pointer, returning -1 and logging the
// same line exactly once.
TEST_F(DispatchTest, BeforeDiscoveryEveryDispatcherReportsTheMissingTable)
{
    g_pDeviceOps = nullptr;
    for (const Call &call : TableCalls()) {
        log_.Mark();
        EXPECT_EQ(call.run(), -1) << call.name;
        EXPECT_EQ(log_.Count("ERROR", kNoTable), 1) << call.name;
    }
    log_.Mark();
    CommonCallbackClose();
    EXPECT_EQ(log_.Count("ERROR", kNoTable), 1);

    // Closing without a table is quietly successful.
    log_.Mark();
    EXPECT_EQ(CommonDriverUninit(), 0);
    EXPECT_EQ(CommonDriverS3Uninit(), 0);
    // Nothing at all is logged, not even the missing-table line the other dispatchers write.
    EXPECT_TRUE(log_.Lines().empty());
}

// The recording table is in force on purpose: if a check were skipped, the slot would run and show
// up in g_slots.
TEST_F(DispatchTest, ArgumentChecksComeFirstAndCallNothing)
{
    g_pDeviceOps = &g_recordingOps;
    struct Row {
        std::function<int()> run;
        const char *message;
    };
    // The last row differs from the others: a null account is reported with the missing-table
    // message although a table is set.
    const Row rows[] = {
        {[] { return CommonDriverEnrollImg(nullptr, &g_progress); }, "[Driver Enroll Img] userKey or progress is NULL!\n"},
        {[] { return CommonDriverEnrollImg("test", nullptr); }, "[Driver Enroll Img] userKey or progress is NULL!\n"},
        {[] { return CommonDriverGetFpList(nullptr, g_list, 1); }, "[Driver Get FpList] userKey or pFpTemp is NULL!\n"},
        {[] { return CommonDriverGetFpList("key", nullptr, 1); }, "[Driver Get FpList] userKey or pFpTemp is NULL!\n"},
        {[] { return CommonDriverGetFpNum(nullptr, &g_fpNum); }, "[Driver Get FpNum] userKey or fpNum is NULL!\n"},
        {[] { return CommonDriverGetFpNum("", nullptr); }, "[Driver Get FpNum] userKey or fpNum is NULL!\n"},
        {[] { return CommonDriverStoreTemplate(nullptr, "a"); }, "[Driver Store Template] path or accountInfo is NULL!\n"},
        {[] { return CommonDriverStoreTemplate("/p", nullptr); }, "[Driver Store Template] path or accountInfo is NULL!\n"},
        {[] { return CommonDriverIdentifyWithoutTmpls(nullptr); }, kNoTable},
    };
    for (const Row &row : rows) {
        log_.Mark();
        EXPECT_EQ(row.run(), -1) << row.message;
        EXPECT_EQ(log_.Count("ERROR", row.message), 1) << row.message;
    }
    EXPECT_TRUE(g_slots.calls.empty());
}

TEST_F(DispatchTest, EmptySlotsGiveMinusOne)
{
    g_pDeviceOps = &g_emptyOps;
    for (const Call &call : TableCalls()) {
        EXPECT_EQ(call.run(), -1) << call.name;
    }
    // A table exists, so an empty slot must not be reported as a missing table.
    EXPECT_EQ(log_.Count("ERROR", kNoTable), 0);
    // Only these three say so.
    EXPECT_EQ(log_.Count("ERROR", "CommonUsbSuspend fail!\n"), 1);
    EXPECT_EQ(log_.Count("ERROR", "UsbResume fail!\n"), 1);
    log_.Mark();
    CommonCallbackClose();
    EXPECT_EQ(log_.Count("ERROR", "callback close fail!\n"), 1);
    // As without a table, closing through an empty slot counts as success.
    EXPECT_EQ(CommonDriverUninit(), 0);
    EXPECT_EQ(CommonDriverS3Uninit(), 0);
}

TEST_F(DispatchTest, SlotResultsAndArgumentsPassThrough)
{
    g_pDeviceOps = &g_recordingOps;
    struct Row {
        std::function<int()> run;
        int result;
        const char *slotCall;
    };
    // The count of 99 reaches the slot unchanged, since this layer sets no upper limit. The enroll
    // key is checked for null but not handed on. CommonDriverGetFpNum has a test of its own
    // because it converts the slot's result.
    const Row rows[] = {
        {[] { return CommonDriverEnrollImg("ignored", &g_progress); }, 3, "EnrollImg"},
        {[] { return CommonDriverIdentifyWithoutAccountInfo(g_account); }, 104, "IdentifyWithoutAccountInfo"},
        {[] { return CommonDriverIdentifyWithoutTmpls("bob"); }, -10, "IdentifyWithoutTmpls bob"},
        {[] { return CommonDriverGetFpList("key", g_list, 99); }, 7, "GetFpList 99"},
        {[] { return CommonDriverStopScan(); }, -15, "StopScan"},
        {[] { return CommonDriverStoreTemplate("/t/x", "bob"); }, -17, "StoreTemplate /t/x bob"},
        {[] { return CommonDriverRefreshTemplate(); }, -21, "RefreshTemplet"},
        {[] { return CommonDriverClearPovImg(); }, -2, "ClearPovImg"},
        {[] { return CommonEnterStopS3(0); }, -15, "EnterStopS3 0"},
        {[] { return CommonUsbSuspend(); }, -9, "UsbSuspend"},
        {[] { return CommonUsbResume(); }, 9, "UsbResume"},
    };
    for (const Row &row : rows) {
        g_slots.calls.clear();
        EXPECT_EQ(row.run(), row.result) << row.slotCall;
        // Stops here unless exactly one slot ran, which also keeps the index below within the
        // list.
        ASSERT_EQ(g_slots.calls.size(), 1u) << row.slotCall;
        EXPECT_EQ(g_slots.calls[0], row.slotCall);
    }
    // Both values were written by slots, so the callers' pointers were passed on and not swapped
    // for local buffers.
    EXPECT_EQ(g_progress, 40u);
    EXPECT_STREQ(g_account, "x");

    g_slots.calls.clear();
    CommonCallbackClose();
    EXPECT_EQ(g_slots.calls, std::vector<std::string>{"CallbackClose"});
}

TEST_F(DispatchTest, GetFpNumStoresTheCountAndFoldsErrorsToMinusOne)
{
    g_pDeviceOps = &g_recordingOps;
    g_slots.getFpNumResult = 3;
    // Seeded with a different number, so the 3 must come from the call.
    g_fpNum = 99;
    EXPECT_EQ(CommonDriverGetFpNum("", &g_fpNum), 0);
    EXPECT_EQ(g_fpNum, 3u);
    g_slots.getFpNumResult = -4;
    // A negative slot result of -4 becomes -1, unlike the other dispatchers, which return the
    // slot's code as it is.
    EXPECT_EQ(CommonDriverGetFpNum("", &g_fpNum), -1);
}

TEST_F(DispatchTest, UninitReportsSuccessEvenWhenTheCloseFailed)
{
    g_pDeviceOps = &g_recordingOps;
    g_slots.closeResult = -5;
    EXPECT_EQ(CommonDriverUninit(), 0);
    EXPECT_EQ(CommonDriverS3Uninit(), 0);
    // The slots gave -5 and -6. The recorded calls show that both closes were tried and that the 0
    // is not the result of skipping them.
    EXPECT_EQ(g_slots.calls, (std::vector<std::string>{"CloseDev", "CloseS3Dev"}));
}

}  // namespace
