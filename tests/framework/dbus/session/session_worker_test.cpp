// The daemon's enrol and identify workers, the session and the worker stop,
// run in this process against a scripted device driver: what each result
// turns into on the bus, and how a running worker is stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "fp_driver.h"
#include "kep_event.h"
#include "session_fixture.h"

using sesstest::EnrollStep;
using sesstest::FakeDevice;
using sesstest::kBlock;
using sesstest::SessionHarness;
using Strings = std::vector<std::string>;

namespace {

const std::string kGoodPath = std::string(sesstest::kTemplateRoot) + "/alice/finger1.dat";

class Workers : public sesstest::IsolatedSessionTest {
 protected:
  void Script(std::initializer_list<EnrollStep> steps, std::initializer_list<int> dupChecks = {1}) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().enrollSteps.assign(steps.begin(), steps.end());
    fake().identifyAll.assign(dupChecks.begin(), dupChecks.end());
  }
  // Runs one enrolment to its reply; returns the signals it produced.
  Strings Enroll(SessionHarness& h, const Strings& args = {kGoodPath, "alice"}) {
    uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", args);
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    EXPECT_TRUE(h.WaitWorkerIdle());
    return h.client().Signals();
  }
};

TEST_F(Workers, FullEnrolmentSignalsEveryStepStoresAndEnds) {
  SessionHarness h;
  Script({{3, 20}, {101, 20}, {108, 40}, {3, 60}, {3, 80}, {1, 100}});
  Strings got = Enroll(h);
  EXPECT_EQ(got, (Strings{"EnrollStatus(3,3)", "EnrollStatus(20,3)", "EnrollStatus(20,100)", "EnrollStatus(40,107)",
                          "EnrollStatus(60,3)", "EnrollStatus(80,3)", "EnrollStatus(100,1)"}));
  EXPECT_EQ(fake().storedPath, kGoodPath);
  EXPECT_EQ(fake().storedAccount, "alice");
  EXPECT_EQ(fake().Count("EnrollImg"), 6);
  EXPECT_EQ(gThreadStatus.load(), WORKER_IDLE);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN);
  // The sensor's USB link is let sleep once the work is over.
  EXPECT_EQ(fake().Calls().back(), "UsbSuspend");
}

TEST_F(Workers, AlreadyEnrolledFingerIsCheckedAgainUntilAnotherComes) {
  SessionHarness h;
  Script({{1, 100}}, {0, 0, 1});
  Strings got = Enroll(h);
  EXPECT_EQ(got, (Strings{"EnrollStatus(0,4)", "EnrollStatus(0,4)", "EnrollStatus(3,3)", "EnrollStatus(100,1)"}));
  EXPECT_EQ(fake().Count("IdentifyWithoutAccountInfo"), 3);
}

// What a single step result does to the enrolment: the signal of the step
// and, for results that end it, the final signal.
TEST_F(Workers, StepResultsMapToSignals) {
  struct Case {
    int result;
    Strings tail;  // signals after EnrollStatus(3,3)
  };
  const Case cases[] = {
      {3, {"EnrollStatus(50,3)", "EnrollStatus(100,1)"}},
      {100, {"EnrollStatus(50,100)", "EnrollStatus(100,1)"}},
      {105, {"EnrollStatus(50,100)", "EnrollStatus(100,1)"}},
      {107, {"EnrollStatus(50,107)", "EnrollStatus(100,1)"}},
      {110, {"EnrollStatus(50,107)", "EnrollStatus(100,1)"}},
      {42, {"EnrollStatus(50,42)", "EnrollStatus(100,1)"}},  // passed on unchanged
      {106, {"EnrollStatus(50,106)"}},
      {2, {"EnrollStatus(50,2)"}},
      {-1, {"EnrollStatus(50,-1)"}},
      {0, {"EnrollStatus(50,2)"}},   // a failed step ends the enrolment
      {-7, {"EnrollStatus(50,2)"}},  // device error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    SessionHarness h;
    Script({{c.result, 50}, {1, 100}});
    Strings want{"EnrollStatus(3,3)"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Enroll(h), want);
    bool stored = c.tail.back() == "EnrollStatus(100,1)";
    EXPECT_EQ(fake().Count("StoreTemplate"), stored ? 1 : 0);
  }
}

TEST_F(Workers, ThirtySecondCaptureEndsTheEnrolmentWhateverItGave) {
  SessionHarness h;
  {
    std::lock_guard<std::mutex> g(fake().lock);
    for (int i = 0; i < 31; ++i) fake().enrollSteps.push_back({101, 10});
    fake().enrollSteps.push_back({1, 100});  // would have completed it
    fake().identifyAll = {1};
  }
  Strings got = Enroll(h);
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got[31], "EnrollStatus(10,100)");
  EXPECT_EQ(got.back(), "EnrollStatus(100,2)");
  EXPECT_EQ(fake().Count("EnrollImg"), 32);
  EXPECT_EQ(fake().Count("StoreTemplate"), 0);
}

// A root daemon writes templates only as root/<account>/<file>, with the
// folder named after the account that is enrolled.
TEST_F(Workers, TemplateGoesOnlyBelowTheTemplateRoot) {
  const std::string root = sesstest::kTemplateRoot;
  struct Case {
    std::string path;
    std::string account;
    std::string stored;  // "" when refused
  };
  const Case cases[] = {
      {root + "/bob//./f.dat", "bob", root + "/bob/f.dat"},
      {root + "/bob/../carol/f.dat", "carol", root + "/carol/f.dat"},
      {root + "/../../../../etc/cron.d/x", "bob", ""},
      {"/etc/passwd", "bob", ""},
      {"relative/f.dat", "bob", ""},
      {root, "bob", ""},
      {root + "x/f.dat", "bob", ""},
      {root + "/bob/f.dat", "../bob", ""},
      {root + "/bob/f.dat", "..", ""},
      {root + "/bob/f.dat", "", ""},
      {std::string(250, '/') + "etc/f", "bob", ""},
      {root + "/" + std::string(256, 'a'), "bob", ""},  // does not fit the path buffer
      {root + "/bob/f.dat", std::string(260, 'b'), ""},
      // Every file of an account folder is loaded as that account's
      // template: a template goes only into the folder of its own account,
      // and only directly into it (a deeper file is never loaded again).
      {root + "/bob/f.dat", "alice", ""},
      {root + "/alice/../bob/f.dat", "alice", ""},
      {root + "/alice/sub/f.dat", "alice", ""},
      {root + "/alice/./../alice/f.dat", "alice", root + "/alice/f.dat"},
      {root + "/f.dat", "alice", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.account);
    SessionHarness h;
    Script({{1, 100}});
    Strings got = Enroll(h, {c.path, c.account});
    EXPECT_EQ(got.back(), c.stored.empty() ? "EnrollStatus(100,2)" : "EnrollStatus(100,1)");
    EXPECT_EQ(fake().storedPath, c.stored);
  }
}

TEST_F(Workers, EnrolArgumentsThatAreNoStringsFailAtTheStore) {
  SessionHarness h;
  Script({{1, 100}});
  uint32_t serial = h.client().CallInt("Enroll", 5);
  DBusMessage* m = h.NextCall();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(DaemonStartWorker(CorvaneEnrollFingerprint, m), 0);
  dbus_message_unref(m);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_EQ(h.client().Signals().back(), "EnrollStatus(100,2)");
}

TEST_F(Workers, FailedStoreIsReportedAsFailure) {
  SessionHarness h;
  Script({{1, 100}});
  fake().storeResult = -21;
  EXPECT_EQ(Enroll(h).back(), "EnrollStatus(100,2)");
}

TEST_F(Workers, EnrolmentWithoutSessionEnds) {
  SessionHarness h;
  fake().openResult = -10;
  EXPECT_EQ(Enroll(h), Strings{"EnrollStatus(0,2)"});
  EXPECT_EQ(fake().Count("EnrollImg"), 0);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
}

// ---------------------------------------------------------------------------
// Stopping a running worker.

class WorkerStop : public Workers {};

// What the Close handler does: the status with close set, then the stop.
int CloseLikeTheDaemon() {
  int status = GetThreadStatus(1, 0, &daemonFlag);
  if (status == 0) return 0;
  return StopWorkingThread();
}

TEST_F(WorkerStop, CloseDuringAStepEndsWithOneFinalSignalAndAnswersTheCall) {
  SessionHarness h;
  Script({{3, 30}, {kBlock, 0}});
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  EXPECT_EQ(GetThreadStatus(0, 0, &daemonFlag), WORKER_ENROLL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  // Woken, not cancelled: far below the cancellation attempts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_TRUE(h.WaitWorkerIdle());
  h.client().Pump(100);
  EXPECT_EQ(h.client().Signals(), (Strings{"EnrollStatus(3,3)", "EnrollStatus(30,3)", "EnrollStatus(30,2)"}));
  EXPECT_EQ(GetThreadStatus(0, 0, &daemonFlag), 0);
  EXPECT_EQ(fake().Count("StopScan"), 1);
  EXPECT_EQ(daemonFlag, 0);
}

TEST_F(WorkerStop, CloseDuringTheDuplicateCheckSendsNothingAfterTheFinalSignal) {
  SessionHarness h;
  Script({{1, 100}}, {});  // the check blocks
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  h.client().Pump(100);
  EXPECT_EQ(h.client().Signals(), Strings{"EnrollStatus(0,2)"});
  EXPECT_EQ(fake().Count("EnrollImg"), 0);
}

TEST_F(WorkerStop, CloseWithNothingRunningAnswersAtOnce) {
  SessionHarness h;
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(fake().Count("StopScan"), 0);
  EXPECT_TRUE(h.client().Signals().empty());
}

TEST_F(WorkerStop, SecondLongCallWhileOneRunsIsRefused) {
  SessionHarness h;
  Script({{kBlock, 0}});
  uint32_t first = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  uint32_t second = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "bob"});
  EXPECT_EQ(h.client().WaitReply(second), -1);
  EXPECT_FALSE(h.client().HasReply(first));
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(h.client().WaitReply(first), 0);
}

// A worker that does not react to the wake-up is cancelled in its wait;
// the call is answered all the same.
TEST_F(WorkerStop, WorkerDeafToTheWakeUpIsCancelledAndStillAnswers) {
  SessionHarness h;
  Script({{kBlock, 0}});
  fake().wakeable = false;
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_TRUE(h.WaitWorkerIdle());
  EXPECT_EQ(daemonFlag, 0);
  EXPECT_EQ(gThreadStatus.load(), WORKER_IDLE);
  EXPECT_EQ(g_enrollInitFlag.load(), 0);
}

// The loop then ends, and the exit steps keep the event library loaded
// while the worker they had to give up still runs (it reports through it).
TEST_F(WorkerStop, WorkerThatCannotBeStoppedEndsTheLoop) {
  SessionHarness h;
  ASSERT_EQ(KepSoInit(), 0);
  Script({{kBlock, 0}});
  fake().wakeable = false;
  fake().cancellableWait = false;
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  EXPECT_EQ(CloseLikeTheDaemon(), -1);
  EXPECT_EQ(daemonFlag, 1);
  DaemonExitCleanup();
  EXPECT_NE(g_dev, nullptr) << "unloaded under a running worker";
  // Let the stuck step end so the thread finishes.
  fake().Release(FP_RESULT_WORKING_STOP);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_TRUE(h.WaitWorkerIdle());
  KepSoUninit();
  DaemonStoreInt(&daemonFlag, 0);
}

// GetStatus only reads: it neither stops the work nor ends the loop.
TEST_F(WorkerStop, GetStatusLeavesWorkAndLoopAlone) {
  SessionHarness h;
  Script({{kBlock, 0}});
  uint32_t serial = h.StartWorker(CorvaneEnrollFingerprint, "Enroll", {kGoodPath, "alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  // An exit already asked for stays asked for, and none is made up.
  DaemonStoreInt(&daemonFlag, 1);
  EXPECT_EQ(GetThreadStatus(0, 0, &daemonFlag), WORKER_ENROLL);
  EXPECT_EQ(daemonFlag, 1);
  DaemonStoreInt(&daemonFlag, 0);
  EXPECT_EQ(GetThreadStatus(0, 0, &daemonFlag), WORKER_ENROLL);
  EXPECT_EQ(daemonFlag, 0);
  EXPECT_EQ(fake().Count("StopScan"), 0);
  EXPECT_FALSE(h.client().HasReply(serial));
  EXPECT_EQ(GetThreadStatus(0, 0, nullptr), -1);
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
}

// ---------------------------------------------------------------------------
// Identification.

TEST_F(Workers, IdentifyForOneAccountSignalsEveryOutcome) {
  struct Case {
    int result;
    Strings signals;
  };
  const Case cases[] = {
      {0, {"IdentifyStatus(0)"}},
      {1, {"IdentifyStatus(1)"}},
      {-1, {"IdentifyStatus(1)"}},
      {100, {"IdentifyStatus(100)"}},
      // A device error: clients re-read the device and still learn the outcome.
      {-10, {"DeviceStatus(false)", "DeviceStatus(true)", "IdentifyStatus(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    SessionHarness h;
    fake().identifyUser = {c.result};
    uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    EXPECT_EQ(h.client().Signals(), c.signals);
    EXPECT_EQ(fake().identifiedAccount, "alice");
    EXPECT_EQ(g_sessionStatus.load(), SESSION_OPEN_IDENTIFY_USER);
    EXPECT_TRUE(h.WaitWorkerIdle());
    EXPECT_EQ(gThreadStatus.load(), WORKER_IDLE);
  }
}

TEST_F(Workers, IdentifyRefusals) {
  SessionHarness h;
  fake().identifyUser = {0, 0};
  // 259 characters fit the name buffer, 260 do not.
  uint32_t ok = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {std::string(259, 'n')});
  EXPECT_EQ(h.client().WaitReply(ok), 0);
  ASSERT_TRUE(h.WaitWorkerIdle());
  uint32_t tooLong = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {std::string(260, 'n')});
  EXPECT_EQ(h.client().WaitReply(tooLong), -1);
  ASSERT_TRUE(h.WaitWorkerIdle());
  uint32_t noArg = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {});
  EXPECT_EQ(h.client().WaitReply(noArg), -1);
  ASSERT_TRUE(h.WaitWorkerIdle());
  DaemonStoreInt(&g_sleepFlag, 1);
  uint32_t asleep = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
  EXPECT_EQ(h.client().WaitReply(asleep), -1);
  ASSERT_TRUE(h.WaitWorkerIdle());
  DaemonStoreInt(&g_sleepFlag, 0);
  EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(0)"});
  EXPECT_EQ(fake().Count("IdentifyWithoutTmpls"), 1);
}

TEST_F(Workers, IdentifyWithoutSessionSignalsMinusTwo) {
  SessionHarness h;
  fake().openResult = -10;
  uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
  EXPECT_EQ(h.client().WaitReply(serial), -1);
  EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(-2)"});
}

TEST_F(Workers, IdentifyAmongAllAccountsSignalsWithTheName) {
  struct Case {
    int result;
    Strings signals;
    int sessionAfter;
  };
  const Case cases[] = {
      {0, {"IdentifyNoAccount(0,\"alice\")"}, SESSION_OPEN_IDENTIFY_ALL},
      {100, {"IdentifyNoAccount(100,\"\")"}, SESSION_OPEN_IDENTIFY_ALL},
      {1, {"IdentifyNoAccount(1,\"\")"}, SESSION_OPEN_IDENTIFY_ALL},
      {-5, {"IdentifyNoAccount(1,\"\")"}, SESSION_OPEN_IDENTIFY_ALL},
      {-2, {"IdentifyStatus(1)"}, SESSION_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    SessionHarness h;
    fake().identifyAll = {c.result};
    fake().matchName = "alice";
    uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutAccountInfo, "IdentifyWithMultipleUser");
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    EXPECT_EQ(h.client().Signals(), c.signals);
    EXPECT_EQ(g_sessionStatus.load(), c.sessionAfter);
  }
}

TEST_F(Workers, IdentifyAmongAllWithoutSessionSignalsMinusTwo) {
  SessionHarness h;
  fake().openResult = -10;
  uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutAccountInfo, "IdentifyWithMultipleUser");
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(-2)"});
  EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
}

TEST_F(WorkerStop, CloseDuringIdentifyReportsNotMatched) {
  SessionHarness h;
  uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
  ASSERT_TRUE(fake().WaitBlocked());
  EXPECT_EQ(GetThreadStatus(0, 0, &daemonFlag), WORKER_IDENTIFY_USER);
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(1)"});
}

// Close while the identification waits for a screen to come on: the stop
// ends the screen check at once, the client hears the final signal, and no
// new identification starts after the scan was cancelled.
TEST_F(WorkerStop, CloseDuringTheScreenCheckEndsTheIdentification) {
  SessionHarness h(1, false);
  sesstest::ScreenOff(h.testbed());
  fake().identifyUser = {0};  // matched while every screen is off: does not count
  uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutTmpls, "Identify", {"alice"});
  ASSERT_TRUE(fake().WaitCalled("IdentifyWithoutTmpls"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // inside the screen checks
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CloseLikeTheDaemon(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(h.client().WaitReply(serial), 0);
  EXPECT_TRUE(h.WaitWorkerIdle());
  h.client().Pump(2500);  // past the nine checks of a screen check that went on
  EXPECT_EQ(h.client().Signals(), Strings{"IdentifyStatus(1)"});
  EXPECT_EQ(fake().Count("IdentifyWithoutTmpls"), 1);
  EXPECT_EQ(daemonFlag, 0);
}

// A worker that has been started but not yet told what it does is still
// running: Close waits for it instead of answering "nothing running".
TEST_F(WorkerStop, CloseRightAfterTheStartStopsTheWorker) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SessionHarness h;
    uint32_t serial = h.client().Call("IdentifyWithMultipleUser");
    DBusMessage* m = h.NextCall();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(DaemonStartWorker(CorvaneIdentifyFingerprintWithoutAccountInfo, m), 0);
    dbus_message_unref(m);
    EXPECT_EQ(CloseLikeTheDaemon(), 0);
    EXPECT_EQ(DaemonWorkerRunning(), 0) << "Close answered while the worker still ran";
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    EXPECT_TRUE(h.WaitWorkerIdle());
  }
}

// The resume announcement reads the account name while an identification
// among all accounts writes it: every announced name is one whole name.
TEST_F(Workers, AnnouncedNameIsNeverHalfWritten) {
  SessionHarness h;
  std::atomic<bool> done{false};
  std::thread announcer([&done] {
    while (!done.load()) {
      IdentifySignalSend(110);
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // not a flood of the bus
    }
  });
  for (int i = 0; i < 30; ++i) {
    {
      std::lock_guard<std::mutex> g(fake().lock);
      fake().identifyAll = {0};
      fake().matchName = std::string(259, i % 2 ? 'a' : 'b');
    }
    uint32_t serial = h.StartWorker(CorvaneIdentifyFingerprintWithoutAccountInfo, "IdentifyWithMultipleUser");
    EXPECT_EQ(h.client().WaitReply(serial), 0);
    ASSERT_TRUE(h.WaitWorkerIdle());
  }
  done = true;
  announcer.join();
  int checked = 0;
  for (const std::string& sig : h.client().Signals()) {
    size_t quote = sig.find('"');
    if (sig.rfind("IdentifyNoAccount(110,", 0) != 0 || quote == std::string::npos) continue;
    std::string name = sig.substr(quote + 1, sig.size() - quote - 3);
    if (name.empty()) continue;
    ++checked;
    EXPECT_EQ(name, std::string(name.size(), name[0]));
    EXPECT_EQ(name.size(), 259u);
  }
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------
// The session itself.

TEST_F(Workers, SessionOpensOnceResumesWhileOpenAndCloses) {
  SessionHarness h;
  EXPECT_EQ(SessionInit(1), 0);
  EXPECT_EQ(SessionInit(1), 0);
  EXPECT_EQ(SessionInit(0), 0);
  EXPECT_EQ(SessionInit(0), 0);
  EXPECT_EQ(fake().Calls(), (Strings{"OpenDev", "UsbResume", "CloseDev"}));
  fake().openResult = -10;
  EXPECT_EQ(SessionInit(1), -10);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
  fake().s3OpenResult = 0;
  EXPECT_EQ(SessionS3Init(1), 0);
  EXPECT_EQ(SessionS3Init(1), 0);
  EXPECT_EQ(SessionS3Init(0), 0);
  EXPECT_EQ(fake().Calls(), (Strings{"OpenDev", "UsbResume", "CloseDev", "OpenDev", "OpenS3Dev", "UsbResume",
                                     "CloseS3Dev"}));
}

// Identifications race removals that close the session: the status the
// daemon keeps always says what the library is (a worker marking the
// session it used must not mark one that was closed meanwhile, else every
// later identification runs on a closed library).
TEST_F(Workers, WorkersNeverMarkAClosedSessionOpen) {
  SessionHarness h;
  std::atomic<bool> done{false};
  std::thread remover([&done] {
    while (!done.load()) {
      SessionInit(0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard<std::mutex> g(fake().lock);
      fake().identifyUser = {1};
      fake().identifyAll = {1};
    }
    void (*worker)(DBusMessage*) =
        i % 2 ? CorvaneIdentifyFingerprintWithoutTmpls : CorvaneIdentifyFingerprintWithoutAccountInfo;
    uint32_t serial = h.StartWorker(worker, i % 2 ? "Identify" : "IdentifyWithMultipleUser", i % 2 ? Strings{"alice"} : Strings{});
    h.client().WaitReply(serial);
    ASSERT_TRUE(h.WaitWorkerIdle());
  }
  done = true;
  remover.join();
  std::string last;
  for (const std::string& c : fake().Calls())
    if (c == "OpenDev" || c == "CloseDev") last = c;
  EXPECT_EQ(g_sessionStatus.load() != SESSION_CLOSED, last == "OpenDev") << g_sessionStatus.load();
  // And after one more close, nothing believes it open.
  SessionInit(0);
  EXPECT_EQ(g_sessionStatus.load(), SESSION_CLOSED);
}

// Session changes from several threads never overlap.
TEST_F(Workers, ConcurrentSessionChangesStayConsistent) {
  SessionHarness h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) SessionInit((i + t) % 2);
    });
  }
  for (auto& t : threads) t.join();
  int opens = 0;
  int closes = 0;
  int state = 0;
  for (const std::string& c : fake().Calls()) {
    if (c == "OpenDev") {
      EXPECT_EQ(state, 0);
      state = 1;
      ++opens;
    } else if (c == "CloseDev") {
      EXPECT_EQ(state, 1);
      state = 0;
      ++closes;
    }
  }
  EXPECT_GT(opens, 0);
  EXPECT_EQ(state, g_sessionStatus.load() != SESSION_CLOSED ? 1 : 0);
}

}  // namespace
