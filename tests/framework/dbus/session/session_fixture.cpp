/*
 * Runs the daemon's session code against a throwaway dbus-daemon and a scripted sensor driver, all
 * within the test process. A call from the client crosses the private bus, is popped from the
 * daemon connection by the harness and handed to a worker, whose replies and signals travel back
 * into the client's event list. The worker reaches the sensor through a table of function pointers
 * that lead to one shared fake device, which logs each operation and returns scripted results or
 * blocks. Tests and workers meet in that device through its mutex and two semaphores. A harness
 * has to exist before the fake is scripted, because building one wipes the script.
 */
#include "session_fixture.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "daemon_dbus.h"
#include "daemon_session.h"
#include "fp_cancel_point.h"
#include "fp_driver.h"

namespace sesstest {

namespace {

using Clock = std::chrono::steady_clock;

const char kIface[] = "com.corvane.Fingerprint";
const char kPath[] = "/com/corvane/Fingerprint";

// Creates the parent folders through the shell, so path must contain a slash and no single quote.
// Throws when the folder or the file cannot be made.
void WriteFile(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkdir failed: " + dir);
  std::ofstream f(path);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Renders one argument for comparison in tests. Strings get quotes, so a returned text "error"
// never equals the bare word error that Pump stores for an error reply. Argument types other than
// int32, boolean and string become "?".
std::string ArgText(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v;
      dbus_message_iter_get_basic(it, &v);
      return std::to_string(v);
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t v;
      dbus_message_iter_get_basic(it, &v);
      return v ? "true" : "false";
    }
    case DBUS_TYPE_STRING: {
      const char* v;
      dbus_message_iter_get_basic(it, &v);
      return std::string("\"") + v + "\"";
    }
    default:
      return "?";
  }
}

}  // namespace

// ---------------------------------------------------------------------------

PrivateBus::PrivateBus() {
  // mkdtemp writes the unique suffix into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/fp-sess-bus.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string socket = dir_ + "/bus";
  std::string conf = dir_ + "/bus.conf";
  WriteFile(conf,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
                socket +
                "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
  // With --fork the started command exits once the bus is up, while the bus itself lives on in the
  // background. The printed pid is therefore the only handle for stopping it later.
  std::string cmd = "dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot start dbus-daemon");
  char line[512];
  // The address is read first and the pid second, in the order dbus-daemon prints them. The read
  // also waits until the bus is listening, so Connect can be used as soon as the constructor
  // returns.
  if (fgets(line, sizeof line, p) == nullptr) throw std::runtime_error("dbus-daemon gave no address");
  address_ = line;
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
  // Without a second line pid_ stays -1 and the destructor sends no signal.
  if (fgets(line, sizeof line, p) != nullptr) pid_ = std::atoi(line);
  pclose(p);
}

PrivateBus::~PrivateBus() {
  // The check matters because kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::string cmd = "rm -rf '" + dir_ + "'";
  (void)std::system(cmd.c_str());
}

// A private connection is not shared with other users of libdbus in the process, so its owner must
// close it before dropping the last reference. Both Client and SessionHarness do so.
DBusConnection* PrivateBus::Connect() const {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &err);
  if (c == nullptr) throw std::runtime_error(std::string("connect: ") + (err.message ? err.message : ""));
  // Keeps libdbus from ending the whole test process when the bus goes away, as it does in Abandon
  // while connections still exist.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!dbus_bus_register(c, &err)) throw std::runtime_error("register failed");
  return c;
}

// ---------------------------------------------------------------------------

Client::Client(const PrivateBus& bus, const std::string& daemonName) : conn_(bus.Connect()), daemon_(daemonName) {
  // With a null error libdbus sends the match rule without waiting for an answer, hence the flush
  // that follows.
  dbus_bus_add_match(conn_, "type='signal',interface='com.corvane.Fingerprint'", nullptr);
  dbus_connection_flush(conn_);
}

Client::~Client() {
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
}

uint32_t Client::Call(const char* member, const std::vector<std::string>& strings) {
  DBusMessage* m = dbus_message_new_method_call(daemon_.c_str(), kPath, kIface, member);
  for (const std::string& s : strings) {
    // libdbus takes the address of a char pointer for a string argument, so the pointer needs a
    // variable of its own.
    const char* v = s.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &v, DBUS_TYPE_INVALID);
  }
  return Send(m);
}

uint32_t Client::CallInt(const char* member, int32_t value) {
  DBusMessage* m = dbus_message_new_method_call(daemon_.c_str(), kPath, kIface, member);
  dbus_message_append_args(m, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
  return Send(m);
}

// Takes over the caller's reference to m. The serial returned is what the reply will carry, and is
// the key for HasReply and WaitReply.
uint32_t Client::Send(DBusMessage* m) {
  dbus_uint32_t serial = 0;
  dbus_connection_send(conn_, m, &serial);
  dbus_connection_flush(conn_);
  dbus_message_unref(m);
  return serial;
}

// The loop body runs at least once, so Pump(0) still does one read of up to 10 ms and drains the
// queue. The other methods rely on this to pick up what has arrived.
void Client::Pump(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  do {
    dbus_connection_read_write(conn_, 10);
    while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
      BusEvent ev;
      int type = dbus_message_get_type(m);
      // Other traffic, such as the bus's own NameAcquired signal, is dropped so that it cannot
      // disturb the expected signal lists.
      if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_has_interface(m, kIface)) {
        ev.member = dbus_message_get_member(m);
      } else if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        ev.replySerial = dbus_message_get_reply_serial(m);
      } else {
        dbus_message_unref(m);
        continue;
      }
      DBusMessageIter it;
      if (dbus_message_iter_init(m, &it)) {
        do {
          ev.args.push_back(ArgText(&it));
        } while (dbus_message_iter_next(&it));
      }
      // Replaces the error text with a fixed marker that WaitReply turns into INT32_MIN.
      if (type == DBUS_MESSAGE_TYPE_ERROR) ev.args.assign(1, "error");
      events_.push_back(ev);
      dbus_message_unref(m);
    }
  } while (Clock::now() < end);
}

bool Client::HasReply(uint32_t serial) {
  Pump(0);
  for (const BusEvent& e : events_)
    if (e.member.empty() && e.replySerial == serial) return true;
  return false;
}

// Looks through the collected events before checking the deadline, so a reply that is already
// there is found even with ms at 0. Replies stay in the list, and asking again for the same serial
// gives the same answer. An error reply, a reply without arguments and a timeout all give
// INT32_MIN; a first argument printed as "-1" gives -1.
int32_t Client::WaitReply(uint32_t serial, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    Pump(0);
    for (const BusEvent& e : events_) {
      if (e.member.empty() && e.replySerial == serial) {
        if (e.args.empty() || e.args[0] == "error") return INT32_MIN;
        return std::atoi(e.args[0].c_str());
      }
    }
    if (Clock::now() >= end) return INT32_MIN;
    Pump(10);
  }
}

bool Client::WaitSignals(size_t count, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Signals().size() < count) {
    if (Clock::now() >= end) return false;
    Pump(10);
  }
  return true;
}

// An event with member EnrollStatus and arguments 30 and 3 becomes "EnrollStatus(30,3)". Replies
// have an empty member and are skipped.
std::vector<std::string> Client::Signals() {
  Pump(0);
  std::vector<std::string> out;
  for (const BusEvent& e : events_) {
    if (e.member.empty()) continue;
    std::string s = e.member + "(";
    for (size_t i = 0; i < e.args.size(); ++i) s += (i ? "," : "") + e.args[i];
    out.push_back(s + ")");
  }
  return out;
}

// Pumps first, so signals already waiting on the socket are cleared too. Replies are kept, since a
// test may still wait for one.
void Client::ClearSignals() {
  Pump(0);
  std::vector<BusEvent> kept;
  for (const BusEvent& e : events_)
    if (e.member.empty()) kept.push_back(e);
  events_.swap(kept);
}

// ---------------------------------------------------------------------------

namespace {

FakeDevice& Fake() { return FakeDevice::Get(); }

int FakeOpen() {
  Fake().Record("OpenDev");
  std::lock_guard<std::mutex> g(Fake().lock);
  return Fake().openResult;
}
int FakeS3Open() {
  Fake().Record("OpenS3Dev");
  std::lock_guard<std::mutex> g(Fake().lock);
  return Fake().s3OpenResult;
}
int FakeClose() {
  Fake().Record("CloseDev");
  return 0;
}
// Probes the delay lock before recording the call, so a test that sees CloseS3Dev in the log can
// also read the probe result.
int FakeS3Close() {
  FakeDevice& f = Fake();
  int probe;
  {
    std::lock_guard<std::mutex> g(f.lock);
    probe = f.probeFd;
  }
  if (probe >= 0) {
    // Is the delay lock still held while the sensor is stopped?
    char c;
    // A closed write end makes read return 0, which stores 0; an open one gives EAGAIN and stores
    // 1. Without a probe descriptor the value stays at -2.
    ssize_t n = read(probe, &c, 1);  // non-blocking: -1/EAGAIN while the writer is open
    std::lock_guard<std::mutex> g(f.lock);
    f.lockFdAtS3Close = (n < 0 && errno == EAGAIN) ? 1 : 0;
  }
  f.Record("CloseS3Dev");
  return 0;
}
// Takes the next scripted step, or blocks when the script is empty. The mutex is released before
// blocking because Release needs it to end the wait. When the wake-up comes from the framework,
// progress is set to 0; a test that ends the wait with another result leaves progress untouched.
int FakeEnroll(uint32_t* progress) {
  FakeDevice& f = Fake();
  f.Record("EnrollImg");
  EnrollStep step{kBlock, 0};
  {
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.enrollSteps.empty()) {
      step = f.enrollSteps.front();
      f.enrollSteps.pop_front();
    }
  }
  if (step.result == kBlock) {
    int r = f.BlockUntilWoken(FP_RESULT_WORKING_STOP);
    if (r == FP_RESULT_WORKING_STOP) *progress = 0;
    return r;
  }
  *progress = step.progress;
  return step.result;
}
// Reports matchName only for a matched result and an empty account otherwise. The name is copied
// under the lock before any wait, so changing matchName during a blocked call has no effect on
// that call.
int FakeIdentifyAll(char* accountOut) {
  FakeDevice& f = Fake();
  f.Record("IdentifyWithoutAccountInfo");
  int result = kBlock;
  std::string name;
  {
    std::lock_guard<std::mutex> g(f.lock);
    if (!f.identifyAll.empty()) {
      result = f.identifyAll.front();
      f.identifyAll.pop_front();
    }
    name = f.matchName;
  }
  if (result == kBlock) result = f.BlockUntilWoken(FP_IDENTIFY_NOT_MATCHED);
  std::snprintf(accountOut, FP_ACCOUNT_INFO_SIZE, "%s", result == FP_IDENTIFY_MATCHED ? name.c_str() : "");
  return result;
}
// Stores the account before a possible wait, so a test can check it while the identification is
// still blocked.
int FakeIdentifyUser(const char* account) {
  FakeDevice& f = Fake();
  f.Record("IdentifyWithoutTmpls");
  int result = kBlock;
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.identifiedAccount = account;
    if (!f.identifyUser.empty()) {
      result = f.identifyUser.front();
      f.identifyUser.pop_front();
    }
  }
  if (result == kBlock) result = f.BlockUntilWoken(FP_IDENTIFY_NOT_MATCHED);
  return result;
}
int FakeStopScan() {
  Fake().Record("StopScan");
  return 0;
}
int FakeStore(const char* path, const char* account) {
  FakeDevice& f = Fake();
  f.Record("StoreTemplate");
  std::lock_guard<std::mutex> g(f.lock);
  f.storedPath = path;
  f.storedAccount = account;
  return f.storeResult;
}
int FakeRefresh() {
  Fake().Record("RefreshTemplet");
  return 0;
}
int FakeClearPov() {
  Fake().Record("ClearPovImg");
  return 0;
}
int FakeEnterStopS3(int kind) {
  Fake().Record("EnterStopS3(" + std::to_string(kind) + ")");
  return 0;
}
// The framework's way to end a blocked scan. INT_MIN tells Release to let the wait return its own
// woken result, and Release ignores it when wakeable is false.
void FakeCallbackClose() {
  FakeDevice& f = Fake();
  f.Record("CallbackClose");
  f.Release(INT_MIN);
}
int FakeUsbSuspend() {
  Fake().Record("UsbSuspend");
  return 0;
}
int FakeUsbResume() {
  Fake().Record("UsbResume");
  return 0;
}

}  // namespace

FakeDevice::FakeDevice() {
  sem_init(&wake_, 0, 0);
  sem_init(&blocked_, 0, 0);
}

FakeDevice& FakeDevice::Get() {
  // Allocated once and never destroyed, so a worker or watcher thread still running at process
  // exit cannot touch a dead object.
  static FakeDevice* device = new FakeDevice();
  return *device;
}

void FakeDevice::Install() {
  g_pellartDeviceOps.OpenDev = FakeOpen;
  g_pellartDeviceOps.OpenS3Dev = FakeS3Open;
  g_pellartDeviceOps.CloseDev = FakeClose;
  g_pellartDeviceOps.CloseS3Dev = FakeS3Close;
  g_pellartDeviceOps.EnrollImg = FakeEnroll;
  g_pellartDeviceOps.IdentifyWithoutAccountInfo = FakeIdentifyAll;
  g_pellartDeviceOps.IdentifyWithoutTmpls = FakeIdentifyUser;
  g_pellartDeviceOps.StopScan = FakeStopScan;
  g_pellartDeviceOps.StoreTemplate = FakeStore;
  g_pellartDeviceOps.RefreshTemplet = FakeRefresh;
  g_pellartDeviceOps.ClearPovImg = FakeClearPov;
  g_pellartDeviceOps.EnterStopS3 = FakeEnterStopS3;
  g_pellartDeviceOps.CallbackClose = FakeCallbackClose;
  g_pellartDeviceOps.UsbSuspend = FakeUsbSuspend;
  g_pellartDeviceOps.UsbResume = FakeUsbResume;
}

// Call only while no thread is blocked in the fake: the waiter count is zeroed and the semaphores
// drained. A leftover token in blocked_ would make the next WaitBlocked succeed before anything
// blocks, and one in wake_ would end the next wait at once.
void FakeDevice::Reset() {
  std::lock_guard<std::mutex> g(lock);
  calls.clear();
  enrollSteps.clear();
  identifyAll.clear();
  identifyUser.clear();
  matchName.clear();
  openResult = s3OpenResult = storeResult = 0;
  storedPath.clear();
  storedAccount.clear();
  identifiedAccount.clear();
  wakeable = true;
  cancellableWait = true;
  lockFdAtS3Close = -2;
  probeFd = -1;
  waiting_ = 0;
  released_ = false;
  while (sem_trywait(&wake_) == 0) {
  }
  while (sem_trywait(&blocked_) == 0) {
  }
}

void FakeDevice::Record(const std::string& call) {
  std::lock_guard<std::mutex> g(lock);
  calls.push_back(call);
}

std::vector<std::string> FakeDevice::Calls() {
  std::lock_guard<std::mutex> g(lock);
  return calls;
}

int FakeDevice::Count(const std::string& call) {
  std::lock_guard<std::mutex> g(lock);
  int n = 0;
  for (const std::string& c : calls) n += (c == call);
  return n;
}

bool FakeDevice::WaitCalled(const std::string& call, int n, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Count(call) < n) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// sem_timedwait wants an absolute realtime deadline. With ms 1500 and a current nanosecond part of
// 700000000 the sum is 1200000000, so one second is carried and the deadline lies two seconds on
// at 200000000. Each success uses up one entered wait, so a second blocked step needs a second
// call.
bool FakeDevice::WaitBlocked(int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(&blocked_, &ts) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// INT_MIN: the framework's wake-up (honoured only when `wakeable`); any
// other value: the test ends the wait with that result.
void FakeDevice::Release(int result) {
  std::lock_guard<std::mutex> g(lock);
  // With nobody waiting no token is posted, so an early wake-up is lost rather than ending a later
  // wait.
  if (waiting_ == 0) return;
  if (result == INT_MIN && !wakeable) return;
  // Counted down here and not by the woken thread, so a second Release before that thread runs
  // cannot post a surplus token.
  --waiting_;
  released_ = result != INT_MIN;
  releaseResult_ = result;
  sem_post(&wake_);
}

// Registers as waiting before posting blocked_, so a test that returned from WaitBlocked can call
// Release at once; the token is kept even if sem_wait has not started yet. Release(0) makes this
// return 0, while the framework's wake-up makes it return wokenResult.
int FakeDevice::BlockUntilWoken(int wokenResult) {
  bool cancellable;
  {
    std::lock_guard<std::mutex> g(lock);
    ++waiting_;
    cancellable = cancellableWait;
  }
  sem_post(&blocked_);
  if (cancellable) {
    fpcancel::SemWait(&wake_);  // the framework's own cancellable wait
  } else {
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> g(lock);
  if (released_) {
    released_ = false;
    return releaseResult_;
  }
  return wokenResult;
}

// ---------------------------------------------------------------------------

void WriteTemplateRootMarker() { WriteFile("/var/uos/os-license", "test\n"); }

SessionHarness::SessionHarness(int devices, bool screenOn) {
  // Tests build several harnesses in one process, yet the session mutexes are initialised only for
  // the first.
  static bool once = false;
  if (!once) {
    SessionMutexInit();
    once = true;
  }
  for (int i = 0; i < devices; ++i) testbed_.AddDevice();
  if (screenOn) ScreenOn(testbed_);
  FakeDevice::Get().Reset();
  FakeDevice::Get().Install();
  // The daemon keeps its state in globals that outlive a harness, so these are put back to a
  // closed, idle start before the connections are published.
  g_sessionStatus = SESSION_CLOSED;
  gThreadStatus = WORKER_IDLE;
  g_progress = 0;
  g_enrollInitFlag = 0;
  DaemonStoreInt(&g_sleepFlag, 0);
  DaemonStoreInt(&daemonFlag, 0);
  bus_ = std::make_unique<PrivateBus>();
  daemon_ = bus_->Connect();
  __atomic_store_n(&g_daemonConn, daemon_, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_signalConn, daemon_, __ATOMIC_SEQ_CST);
  // The client addresses the daemon side by its unique name, so no well-known name has to be
  // claimed on the bus.
  client_ = std::make_unique<Client>(*bus_, dbus_bus_get_unique_name(daemon_));
}

SessionHarness::~SessionHarness() {
  // The slot keeps an ended worker joinable until the next start; let it go.
  if (WaitWorkerIdle(15000)) DaemonDetachWorker();
  // The globals are cleared before the connection is closed, so daemon code that loads them
  // afterwards finds null instead of a closed connection.
  __atomic_store_n(&g_daemonConn, static_cast<DBusConnection*>(nullptr), __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_signalConn, static_cast<DBusConnection*>(nullptr), __ATOMIC_SEQ_CST);
  client_.reset();
  dbus_connection_close(daemon_);
  dbus_connection_unref(daemon_);
  bus_.reset();
}

DBusMessage* SessionHarness::NextCall(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    dbus_connection_read_write(daemon_, 10);
    while (DBusMessage* m = dbus_connection_pop_message(daemon_)) {
      // Messages that are not method calls on the fingerprint interface are discarded while
      // waiting.
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL && dbus_message_has_interface(m, kIface))
        return m;
      dbus_message_unref(m);
    }
  }
  return nullptr;
}

uint32_t SessionHarness::StartWorker(void (*worker)(DBusMessage*), const char* member,
                                     const std::vector<std::string>& strings) {
  uint32_t serial = client_->Call(member, strings);
  DBusMessage* m = NextCall();
  if (m == nullptr) throw std::runtime_error("the call did not arrive");
  // When the worker slot refuses the call, the harness answers -1 itself, so a WaitReply on the
  // returned serial still gets a result.
  if (DaemonStartWorker(worker, m) != 0) MessageReturn(-1, m);
  dbus_message_unref(m);
  return serial;
}

void SessionHarness::Abandon() {
  // Cleared first, because a thread that keeps running may look for the signal connection while
  // the bus is being torn down.
  __atomic_store_n(&g_signalConn, static_cast<DBusConnection*>(nullptr), __ATOMIC_SEQ_CST);
  bus_.reset();  // ends the dbus-daemon and removes its folder
  // Removed by hand since _exit runs no destructors.
  std::string cmd = "rm -rf '" + testbed_.RootDir() + "'";
  (void)std::system(cmd.c_str());
}

bool SessionHarness::WaitWorkerIdle(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (DaemonWorkerRunning() != 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sesstest
