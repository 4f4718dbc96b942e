// Device loader against a scripted MCU module, test chip descriptors and a
// test capture logic that record every call in one journal.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "IoStub/io_stub.h"
#include "common/fp_context.h"
#include "loader/dev_loader.h"
#include "log_capture.h"
#include "test_tables.h"

namespace {

// ---- journal ------------------------------------------------------------------
std::vector<std::string> g_journal;
// The entry is appended before a scripted function decides whether it fails, so the journal shows
// what was called and not what succeeded.
void Note(const std::string& s) { g_journal.push_back(s); }
// Gives the index of the first exact match. An absent entry yields SIZE_MAX and so sorts after
// every real one: Pos(a) < Pos(b) fails when a never happened, but holds when only b is missing.
// Callers that need b must check its presence separately, as ExpectCleanFailure does with Count.
size_t Pos(const std::string& s) {
    auto it = std::find(g_journal.begin(), g_journal.end(), s);
    return it == g_journal.end() ? SIZE_MAX : static_cast<size_t>(it - g_journal.begin());
}
// Matches whole entries only, so counting "notify" or "mcu.free" is not disturbed by longer names.
size_t Count(const std::string& s) { return static_cast<size_t>(std::count(g_journal.begin(), g_journal.end(), s)); }

// ---- scripted MCU ---------------------------------------------------------------
struct McuScript {
    bool createFails = false;
    // These are the return values of the scripted functions: 1 is success and 0 makes that one
    // step fail.
    u32 wake = 1, selfCheck = 1, firmware = 1, psk = 1, resetFp = 1, chipIdOk = 1;
    // The chip lookup matches on the ID without its low byte: 0x00220C01 is found as 0x220C, the
    // chipId of kInfoF.
    u32 chipId = 0x00220C01;
};
// Tests change this between SetUp, which restores the all-successful defaults, and the load that
// should see the change.
McuScript g_mcu;

// The test MCU context: just enough to tell objects apart and to be freed.
struct TestMcuContext {
    // Holds 0x4D43 from McuCreate until McuFree clears it; the other functions use it to check
    // that they were handed a live context made here.
    u32 magic;
    // A copy of the creation record, so its fields can still be compared after the load has
    // returned.
    McuContextParam param;
    // Compared by address only and never used as a real hub.
    IoHub* hub;
    // The table set last. A complete load first sets the default table and later the one of the
    // logic, so this ends as kLogicEvents.
    const IoEvtTable* events;
    void* eventUser;
    const FingerPrint* fp;
    FingerPrintContext* fpContext;
};
// Stays set after McuFree, so a failure check can tell that a context had been made. After a free
// it may only be compared with null, not followed.
TestMcuContext* g_lastMcu = nullptr;

// McuContext serves as an opaque handle here. The cast holds because each context passed in came
// from McuCreate.
TestMcuContext* T(McuContext* c) { return reinterpret_cast<TestMcuContext*>(c); }

// On a scripted failure g_lastMcu keeps its null from SetUp, which tells ExpectCleanFailure to
// expect no "mcu.free".
McuContext* McuCreate(McuContextParam* p) {
    Note("mcu.create");
    if (g_mcu.createFails) return nullptr;
    // Zeroed memory leaves the event table and chip pointers null until the loader sets them.
    auto* c = static_cast<TestMcuContext*>(calloc(1, sizeof(TestMcuContext)));
    c->magic = 0x4D43;
    c->param = *p;
    c->hub = reinterpret_cast<IoHub*>(&c->magic);  // any distinct pointer
    g_lastMcu = c;
    return reinterpret_cast<McuContext*>(c);
}
void McuFree(McuContext* c) {
    Note("mcu.free");
    EXPECT_EQ(T(c)->magic, 0x4D43u);
    T(c)->magic = 0;
    free(c);
}
void McuStop(McuContext* c) {
    Note("mcu.stop");
    EXPECT_EQ(T(c)->magic, 0x4D43u);
}
// Any table other than the default one is journaled as the logic's, which lets the expected
// sequences show when the switch happens.
u32 McuSetEvents(McuContext* c, const IoEvtTable* t, void* user) {
    Note(t == &g_defaultIoEvtTable ? "mcu.events.default" : "mcu.events.logic");
    T(c)->events = t;
    T(c)->eventUser = user;
    return 1;
}
// Works like McuSetEvents: the default descriptor goes in right after creation, and the chip's own
// replaces it once its context exists.
u32 McuSetFp(McuContext* c, const FingerPrint* fp, FingerPrintContext* fpc) {
    Note(fp == &g_defaultFingerPrint ? "mcu.fp.default" : "mcu.fp.chip");
    T(c)->fp = fp;
    T(c)->fpContext = fpc;
    return 1;
}
// Leaves no journal entry, so the expected sequences do not depend on how often the hub is asked
// for.
IoHub* McuHub(McuContext* c) { return T(c)->hub; }

u32 Wake(McuContext*) { Note("wake"); return g_mcu.wake; }
u32 SelfCheck(McuContext*) { Note("selfcheck"); return g_mcu.selfCheck; }
u32 Firmware(McuContext*, u32* out) { Note("firmware"); *out = 0; return g_mcu.firmware; }
u32 Psk(McuContext*) { Note("psk"); return g_mcu.psk; }
u32 ResetFp(McuContext*) { Note("resetfp"); return g_mcu.resetFp; }
// The ID is written even when the call is scripted to fail. In the "chip id" case the loader
// therefore gets a known ID with a 0 result and must go by the result.
u32 ChipId(McuContext*, u32* id) {
    Note("chipid");
    *id = g_mcu.chipId;
    return g_mcu.chipIdOk;
}

McuInterf MakeInterf() {
    McuInterf i;
    // Entries not assigned below stay null.
    memset(&i, 0, sizeof(i));
    i.WakeUp = Wake;
    i.SelfCheck = SelfCheck;
    i.UpdateFirmware = Firmware;
    i.ProcessPsk = Psk;
    i.ResetFingerPrint = ResetFp;
    i.GetChipId = ChipId;
    return i;
}
const McuInterf kInterf = MakeInterf();
const McuModule kModule = {McuCreate, McuFree, McuStop, McuSetEvents, McuSetFp, McuHub, nullptr, nullptr, &kInterf};

// ---- test chips -------------------------------------------------------------------
bool g_chipCreateFails = false;
// SetUp does not clear this record, so it means something only after a load that reached
// "fp.create".
FingerPrintCreateParam g_lastChipParam;

// The record is kept before the failure switch is looked at, so a refused creation still leaves
// its parameters and its journal entry.
FingerPrintContext* ChipCreate(FingerPrintCreateParam* p) {
    Note("fp.create");
    g_lastChipParam = *p;
    if (g_chipCreateFails) return nullptr;
    return loadertest::NewChipContext(p);
}
// Plain free matches the calloc in NewChipContext.
void ChipFree(FingerPrintContext* c) {
    Note("fp.free");
    free(c);
}
const FingerPrintInfo kInfoF = loadertest::ChipInfo("TESTF");
// Found under 0x2504, but none of its leading values 12, 3 and 3 is the series 1 that GetLogic
// knows. A load with this chip gets past the chip stage and then finds no logic.
const FingerPrintInfo kInfoOdd = {12, 3, 3, "TESTODD", 0x2504, 80, 64, 80, 64, 12, 64};
const FingerPrint kChipF = {ChipCreate, ChipFree, nullptr, nullptr, &kInfoF, &g_defaultFpInterf, &g_defaultFpParser,
                            &g_defaultFpIo};
const FingerPrint kChipOdd = {ChipCreate, ChipFree, nullptr, nullptr, &kInfoOdd, &g_defaultFpInterf,
                              &g_defaultFpParser, &g_defaultFpIo};

// ---- test logic ----------------------------------------------------------------------
bool g_logicCreateFails = false;
LogicContextParam g_lastLogicParam;

// Follows the same pattern as ChipCreate: journal, keep the parameters, then fail if told to.
LogicContext* LogicCreate(LogicContextParam* p) {
    Note("logic.create");
    g_lastLogicParam = *p;
    if (g_logicCreateFails) return nullptr;
    return loadertest::NewLogicContext();
}
void LogicFree(LogicContext* c) {
    Note("logic.free");
    free(c);
}
void LogicStop(LogicContext*) { Note("logic.stop"); }
const LogicInterf kLogicInterf = {};
// All entries are null, which is enough because the scripted MCU stores the table's address and
// never calls through it.
const IoEvtTable kLogicEvents = {};
const LogicOps kLogic = {LogicCreate, LogicFree, LogicStop, &kLogicInterf, &kLogicEvents};

// ---- notify recorder ---------------------------------------------------------------------
std::vector<DevLoaderNotifyInfo> g_notes;
// Copies the record, so the state at each stage can be compared after later stages have run. The
// user pointer must arrive exactly as Load passed it.
void Notify(DevLoaderNotifyInfo* info, void* user) {
    EXPECT_EQ(user, &g_notes);
    g_notes.push_back(*info);
    Note("notify");
    // Every object a report names must still be alive.
    if (info->mcuContext != nullptr) {
        EXPECT_EQ(T(info->mcuContext)->magic, 0x4D43u);
    }
}

std::vector<LogEventRecord> g_events;
void OnEvent(const LogEventRecord* r) { g_events.push_back(*r); }

}  // namespace

// The chip list the loader reaches (its call is redirected here at link
// time) and the logic lookup.
extern "C" const FingerPrint* __wrap_GetFingerPrintPtr(u32 chipId) {
    // Returning null is how an unknown chip is simulated: 0x00123401 is looked up as 0x1234, which
    // matches neither descriptor.
    Note("lookup.chip");
    if (chipId == kInfoF.chipId) return &kChipF;
    if (chipId == kInfoOdd.chipId) return &kChipOdd;
    return nullptr;
}
extern "C" const LogicOps* GetLogic(u32 series) {
    Note("lookup.logic");
    return series == 1 ? &kLogic : nullptr;
}

namespace {

class LoaderTest : public ::testing::Test {
protected:
    // Also called directly by the failure test before each of its cases, so everything a case can
    // change has to be reset here.
    void SetUp() override {
        g_journal.clear();
        g_notes.clear();
        g_events.clear();
        g_mcu = McuScript{};
        g_chipCreateFails = false;
        g_logicCreateFails = false;
        g_lastMcu = nullptr;
        savedModule_ = g_deviceConfig.mcuModule;
        // The loader takes its MCU module from the device configuration, so this line is what puts
        // the scripted MCU in place.
        g_deviceConfig.mcuModule = &kModule;
        LogSetEventCallback(OnEvent);
        memset(&config_, 0, sizeof(config_));
        // With this product the firmware step runs before the key step, and the full sequence
        // expected in the first test relies on that.
        config_.usbProductId = 0x5111;
        memset(&param_, 0, sizeof(param_));
        param_.word0 = 0x1111;
        param_.word1 = 0x2222;
        // Only the address matters: it must not be null, and it must reach the MCU context
        // unchanged.
        param_.ioTarget = &ioTarget_;
        snprintf(param_.dataDir, sizeof(param_.dataDir), "/tmp/loader-data");
        param_.config = &config_;
    }
    void TearDown() override {
        // A test may end with a device still loaded. It is released while config_ and param_ still
        // exist, and the check avoids an unload with nothing loaded.
        if (DevLoaderCurrent() != nullptr) McuDevLoader.Unload();
        LogSetEventCallback(nullptr);
        g_deviceConfig.mcuModule = savedModule_;
        g_deviceConfig.fingerPrint = nullptr;
    }
    void Load() { McuDevLoader.Load(&param_, Notify, &g_notes); }

    // Every object created is freed, each stopped before it is freed, the
    // chip context last, and the failure report comes after all of it.
    void ExpectCleanFailure(size_t reports) {
        // Must stop here on a mismatch, because back() on an empty vector is undefined. A stop
        // leaves only this helper; the calling test goes on.
        ASSERT_EQ(g_notes.size(), reports);
        const DevLoaderNotifyInfo& last = g_notes.back();
        EXPECT_EQ(last.done, 1u);
        EXPECT_EQ(last.result, -10);
        EXPECT_EQ(last.flag, 0u);
        EXPECT_EQ(last.mcuModule, nullptr);
        EXPECT_EQ(last.mcuContext, nullptr);
        EXPECT_EQ(last.fingerPrint, nullptr);
        EXPECT_EQ(last.fpContext, nullptr);
        EXPECT_EQ(last.logicOps, nullptr);
        EXPECT_EQ(last.logicContext, nullptr);
        EXPECT_EQ(DevLoaderCurrent(), nullptr);
        EXPECT_EQ(g_deviceConfig.fingerPrint, nullptr) << "the chip descriptor of the failed load stays in force";
        // At least one report exists by now and Notify journals each one, so the journal is not
        // empty. With "notify" as its last entry, no free can have come after the report.
        const size_t end = g_journal.size() - 1;
        EXPECT_EQ(g_journal[end], "notify");
        const bool mcu = g_lastMcu != nullptr;
        EXPECT_EQ(Count("mcu.free"), mcu ? 1u : 0u);
        if (mcu) {
            EXPECT_LT(Pos("mcu.stop"), Pos("mcu.free"));
        }
        // A chip context exists only if creation was called and not told to fail, since the
        // journal entry alone also appears for a refused creation.
        const bool chip = Count("fp.create") == 1 && !g_chipCreateFails;
        EXPECT_EQ(Count("fp.free"), chip ? 1u : 0u);
        if (chip) {
            // The MCU context was given the chip context through McuSetFp, so the chip context has
            // to outlive it.
            EXPECT_GT(Pos("fp.free"), Pos("mcu.free"));
        }
        const bool logic = Count("logic.create") == 1 && !g_logicCreateFails;
        EXPECT_EQ(Count("logic.free"), logic ? 1u : 0u);
    }

    const McuModule* savedModule_ = nullptr;
    FpConfig config_;
    // Points to config_ and ioTarget_, so all three must live as long as a loaded device.
    DevLoaderParam param_;
    int ioTarget_ = 0;
};

TEST_F(LoaderTest, WholeLoadReportsThreeStagesAndUnloadsInOrder) {
    LogCapture log(LOG_LEVEL_DUMP);
    Load();
    // The whole sequence is compared, so an extra, missing or moved call fails. Each "notify"
    // closes a stage: the MCU context, then MCU setup and chip, then logic.
    const std::vector<std::string> expected = {
        "mcu.create", "mcu.events.default", "mcu.fp.default", "notify", "wake",   "selfcheck",  "firmware",
        "psk",        "resetfp",            "chipid",         "lookup.chip",      "fp.create",  "mcu.fp.chip",
        "notify",     "lookup.logic",       "logic.create",   "mcu.events.logic", "notify"};
    EXPECT_EQ(g_journal, expected);
    ASSERT_EQ(g_notes.size(), 3u);
    McuContext* mcu = reinterpret_cast<McuContext*>(g_lastMcu);

    // Each report names only what its stage has delivered.
    EXPECT_EQ(g_notes[0].mcuModule, &kModule);
    EXPECT_EQ(g_notes[0].mcuContext, mcu);
    EXPECT_EQ(g_notes[0].fingerPrint, nullptr);
    EXPECT_EQ(g_notes[0].fpContext, nullptr);
    EXPECT_EQ(g_notes[0].logicOps, nullptr);
    EXPECT_EQ(g_notes[0].logicContext, nullptr);
    EXPECT_EQ(g_notes[0].done, 0u);
    EXPECT_EQ(g_notes[1].fingerPrint, &kChipF);
    EXPECT_NE(g_notes[1].fpContext, nullptr);
    EXPECT_EQ(g_notes[1].logicOps, nullptr);
    EXPECT_EQ(g_notes[1].logicContext, nullptr);
    EXPECT_EQ(g_notes[1].done, 0u);
    EXPECT_EQ(g_notes[2].mcuContext, mcu);
    // The last report repeats what earlier stages delivered, so a listener can take everything
    // from it alone.
    EXPECT_EQ(g_notes[2].fpContext, g_notes[1].fpContext);
    EXPECT_EQ(g_notes[2].logicOps, &kLogic);
    EXPECT_NE(g_notes[2].logicContext, nullptr);
    EXPECT_EQ(g_notes[2].done, 1u);
    EXPECT_EQ(g_notes[2].result, 0);
    EXPECT_EQ(g_notes[2].flag, 0u);

    // What the objects were given.
    EXPECT_EQ(g_lastMcu->param.word0, 0x1111u);
    EXPECT_EQ(g_lastMcu->param.word1, 0x2222u);
    EXPECT_EQ(g_lastMcu->param.ioTarget, &ioTarget_);
    EXPECT_EQ(g_lastMcu->param.module, &kModule);
    EXPECT_STREQ(g_lastMcu->param.dataDir, "/tmp/loader-data");
    EXPECT_EQ(g_lastMcu->param.config, &config_);
    EXPECT_EQ(g_lastChipParam.fingerPrint, &kChipF);
    EXPECT_EQ(g_lastChipParam.hub, g_lastMcu->hub);  // the chip shares the MCU's hub
    EXPECT_EQ(g_lastLogicParam.loaderWord0, 0x1111u);
    EXPECT_EQ(g_lastLogicParam.loaderWord1, 0x2222u);
    EXPECT_EQ(g_lastLogicParam.logicOps, &kLogic);
    EXPECT_EQ(g_lastLogicParam.mcuModule, &kModule);
    EXPECT_EQ(g_lastLogicParam.mcuContext, mcu);
    EXPECT_EQ(g_lastLogicParam.fingerPrint, &kChipF);
    EXPECT_EQ(g_lastLogicParam.fpContext, g_notes[1].fpContext);
    EXPECT_EQ(g_lastMcu->events, &kLogicEvents);
    // The user pointer has to change together with the table, so that the logic's handlers receive
    // their own context.
    EXPECT_EQ(g_lastMcu->eventUser, static_cast<void*>(g_notes[2].logicContext));
    EXPECT_EQ(g_lastMcu->fp, &kChipF);
    EXPECT_EQ(g_lastMcu->fpContext, g_notes[1].fpContext);
    EXPECT_EQ(g_deviceConfig.fingerPrint, &kChipF);

    const DevLoaderContext* l = DevLoaderCurrent();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mcuInterf, &kInterf);
    EXPECT_EQ(l->fpInterf, &g_defaultFpInterf);
    EXPECT_EQ(l->logicInterf, &kLogicInterf);
    EXPECT_EQ(l->config, &config_);
    // The log shows the full ID with its low byte, unlike the 0x220C used for the lookup.
    EXPECT_TRUE(log.Contains("chipid: 0x220c01, name: TESTF"));
    EXPECT_TRUE(log.Contains("update firmware..."));
    EXPECT_TRUE(log.Contains("psk process..."));
    EXPECT_TRUE(g_events.empty());

    // Dropping the load's entries leaves only those of the unload for the comparison below.
    g_journal.clear();
    McuDevLoader.Unload();
    // Logic and MCU are both stopped before either is freed, so neither is still running while the
    // other goes away.
    const std::vector<std::string> teardown = {"logic.stop", "mcu.stop", "logic.free", "mcu.free", "fp.free"};
    EXPECT_EQ(g_journal, teardown);
    EXPECT_EQ(DevLoaderCurrent(), nullptr);
    EXPECT_EQ(g_deviceConfig.fingerPrint, nullptr);
}

TEST_F(LoaderTest, KeyboardUpdatesFirmwareBeforeTheKeyOthersTheOtherWayRound) {
    struct Case {
        u16 product;
        bool firmwareFirst;
    };
    // The neighbours 0x5110 and 0x5112 show that only the exact product 0x5111 gets firmware
    // first, not a range around it.
    for (const Case& c : {Case{0x5111, true}, Case{0x5110, false}, Case{0x0000, false}, Case{0x5112, false}}) {
        SCOPED_TRACE(c.product);
        // Pos returns the first match, so entries left from an earlier round would decide the
        // order for this one.
        g_journal.clear();
        g_notes.clear();
        config_.usbProductId = c.product;
        Load();
        ASSERT_EQ(g_notes.size(), 3u);
        // Three reports mean that the load completed, so both steps are in the journal and
        // SIZE_MAX does not play a part here.
        EXPECT_EQ(Pos("firmware") < Pos("psk"), c.firmwareFirst);
        McuDevLoader.Unload();
    }
}

// One way to make a load fail, with the traces that the failure must leave.
struct FailCase {
    const char* name;
    // Runs after SetUp, which would otherwise undo the change; a lambda without captures converts
    // to this pointer type.
    void (*arrange)();
    // Counts the stages that succeeded plus the failure report: 1 when the MCU context fails, 2
    // when MCU setup or the chip fails, 3 when the logic fails.
    size_t reports;      // notify calls in all
    int eventKind;       // 0: no event
    const char* eventText;
    const char* logLine;  // a line that must be in the log ("" none)
};

// Ordered by the stage that fails. Kind 4 goes with MCU setup and kind 5 with the chip; a missing
// MCU context or logic raises no event.
const FailCase kFailures[] = {
    {"mcu context", [] { g_mcu.createFails = true; }, 1, 0, "", " -->failed"},
    {"self check", [] { g_mcu.selfCheck = 0; }, 2, 4, "[3319] Init MCU failed.", "[3319] Init MCU failed."},
    {"firmware", [] { g_mcu.firmware = 0; }, 2, 4, "[3319] Init MCU failed.", "update firmware..."},
    {"key", [] { g_mcu.psk = 0; }, 2, 4, "[3319] Init MCU failed.", "psk process..."},
    {"chip id", [] { g_mcu.chipIdOk = 0; }, 2, 5, "[3320] Init FP failed.", "get chipid failed"},
    {"unknown chip", [] { g_mcu.chipId = 0x00123401; }, 2, 5, "[3320] Init FP failed.",
     "finger print module not found, chipid: 0x123401"},
    {"chip context", [] { g_chipCreateFails = true; }, 2, 5, "[3320] Init FP failed.", ""},
    {"no logic for the series", [] { g_mcu.chipId = 0x00250401; }, 3, 0, "", " -->failed"},
    {"logic context", [] { g_logicCreateFails = true; }, 3, 0, "", " -->failed"},
};

TEST_F(LoaderTest, EveryFailingStageUnloadsThenReportsOnce) {
    for (const FailCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        // Resets the script, journal and reports for each case. No unload is needed in between,
        // because a failed load must leave nothing loaded.
        SetUp();
        // A fresh capture for each case keeps a line logged by an earlier one from satisfying this
        // one.
        LogCapture log(LOG_LEVEL_DUMP);
        c.arrange();
        Load();
        ExpectCleanFailure(c.reports);
        if (c.eventKind == 0) {
            EXPECT_TRUE(g_events.empty());
        } else {
            // Stops before g_events[0] is read if no event arrived.
            ASSERT_EQ(g_events.size(), 1u);
            EXPECT_EQ(g_events[0].kind, static_cast<u32>(c.eventKind));
            EXPECT_STREQ(g_events[0].text, c.eventText);
        }
        if (c.logLine[0] != '\0') {
            EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
        }
        // The MCU failure is also logged, the chip failure only reported.
        EXPECT_EQ(log.Contains("Init FP failed."), false);
        // Nothing later than the failing stage ran.
        if (c.eventKind == 4) {
            // An MCU failure must end the load before the chip is even asked for its ID.
            EXPECT_EQ(Count("chipid"), 0u);
        }
        if (c.eventKind != 0) {
            EXPECT_EQ(Count("logic.create"), 0u);
        }
    }
}

TEST_F(LoaderTest, FailedWakeUpAndChipResetDoNotStopLoading) {
    LogCapture log(LOG_LEVEL_DUMP);
    // Unlike the self check, firmware and key steps, these two results are only logged: the load
    // still gives all three reports and raises no event.
    g_mcu.wake = 0;
    g_mcu.resetFp = 0;
    Load();
    ASSERT_EQ(g_notes.size(), 3u);
    EXPECT_EQ(g_notes[2].result, 0);
    EXPECT_TRUE(log.Contains("WakeUp failed"));
    EXPECT_TRUE(log.Contains("reset fingerprint failed"));
    EXPECT_TRUE(g_events.empty());
}

TEST_F(LoaderTest, BadStartRecordsAndUnloadWithNothingLoaded) {
    LogCapture log(LOG_LEVEL_DUMP);
    // Each of these three calls lacks one required part: the start record, the callback, or the
    // configuration. They are turned away before any object is made, and without a report.
    McuDevLoader.Load(nullptr, Notify, &g_notes);
    McuDevLoader.Load(&param_, nullptr, &g_notes);
    param_.config = nullptr;
    McuDevLoader.Load(&param_, Notify, &g_notes);
    EXPECT_TRUE(g_notes.empty());
    EXPECT_TRUE(g_journal.empty());
    EXPECT_TRUE(log.Contains("invalid param"));

    McuDevLoader.Unload();
    EXPECT_TRUE(log.Contains("device not loaded yet"));
    EXPECT_TRUE(g_journal.empty());

    // A start record without a USB reader gets no device, one failure report.
    param_.config = &config_;
    param_.ioTarget = nullptr;
    Load();
    // The MCU was never created, so this single report is the failure itself and the helper
    // expects no frees.
    ExpectCleanFailure(1);
    EXPECT_EQ(Count("mcu.create"), 0u);
}

TEST_F(LoaderTest, LoadOverALoadedDeviceReleasesTheOldOneFirst) {
    Load();
    ASSERT_EQ(g_notes.size(), 3u);
    TestMcuContext* first = g_lastMcu;
    // Makes the journal start with the second load, so its first entries are the release of the
    // old device.
    g_journal.clear();
    g_notes.clear();
    Load();
    ASSERT_EQ(g_notes.size(), 3u);
    EXPECT_NE(g_lastMcu, nullptr);
    (void)first;
    // The old device went, in teardown order, before anything new was made.
    ASSERT_GE(g_journal.size(), 6u);
    // The first six entries are the five teardown steps followed by the first creation of the new
    // load.
    const std::vector<std::string> head(g_journal.begin(), g_journal.begin() + 6);
    const std::vector<std::string> expected = {"logic.stop", "mcu.stop", "logic.free", "mcu.free", "fp.free",
                                               "mcu.create"};
    EXPECT_EQ(head, expected);
}

TEST_F(LoaderTest, SpiLoaderReportsDoneWithoutADevice) {
    SpiDevLoader.Load(&param_, Notify, &g_notes);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].done, 1u);
    EXPECT_EQ(g_notes[0].result, 0);
    EXPECT_EQ(g_notes[0].mcuContext, nullptr);
    EXPECT_EQ(g_notes[0].logicContext, nullptr);
    // A loader context exists even without a device, so this load also needs its unload.
    EXPECT_NE(DevLoaderCurrent(), nullptr);
    SpiDevLoader.Unload();
    EXPECT_EQ(DevLoaderCurrent(), nullptr);
    EXPECT_EQ(Count("mcu.create"), 0u);
}

// Uses no fixture and reads the global configuration directly, so these values hold only while no
// other test leaves one of the switches changed.
TEST(DeviceConfigTest, InitialSwitches) {
    EXPECT_EQ(g_deviceConfig.usbReader, 1u);
    EXPECT_EQ(g_deviceConfig.resetOnTlsFail, 0u);
    EXPECT_EQ(g_deviceConfig.secureLink, 1u);
    EXPECT_EQ(g_deviceConfig.pov, 1u);
    EXPECT_EQ(g_deviceConfig.pwrBtnShield, 1u);
    EXPECT_EQ(g_deviceConfig.brokenCheck, 0u);
    EXPECT_EQ(g_deviceConfig.shieldPolarity, 0u);
    EXPECT_EQ(g_deviceConfig.povTimer, 0u);
    // Checks only that some MCU module is set, not which one.
    EXPECT_NE(g_deviceConfig.mcuModule, nullptr);
    EXPECT_EQ(g_deviceConfig.tlsEvent, nullptr);
}

}  // namespace
