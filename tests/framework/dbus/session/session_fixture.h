// Test fixture for the daemon's session and worker code running in this
// process: a private dbus-daemon with the "daemon" connection (the one the
// daemon's replies and signals go to) and a client connection that calls it
// and collects its signals, a umockdev testbed with one sensor bridge so that
// discovery finds the sensor, and a scripted device driver in place of the
// sensor-library-backed operations.
#pragma once

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session_usb.h"
#include "usb_testbed.h"

namespace sesstest {

// ---------------------------------------------------------------------------
// A dbus-daemon on a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  const std::string& address() const { return address_; }
  DBusConnection* Connect() const;  // private, registered, owned by the caller

 private:
  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

// One signal or method return seen by the client.
struct BusEvent {
  std::string member;           // signal name, or "" for a reply
  uint32_t replySerial = 0;     // for a reply
  std::vector<std::string> args;  // each argument printed: ints, "true"/"false", strings
};

// A client on the private bus: calls the daemon side by unique name and
// collects signals of the fingerprint interface and the replies in order.
class Client {
 public:
  Client(const PrivateBus& bus, const std::string& daemonName);
  ~Client();
  // Sends a call with string/int arguments; returns its serial.
  uint32_t Call(const char* member, const std::vector<std::string>& strings = {});
  uint32_t CallInt(const char* member, int32_t value);
  // Reads what has arrived for up to ms milliseconds.
  void Pump(int ms);
  // Waits for the reply of serial; returns its first int32 argument or
  // INT32_MIN when none came.
  int32_t WaitReply(uint32_t serial, int ms = 10000);
  bool HasReply(uint32_t serial);
  // Waits until `count` signals have been collected.
  bool WaitSignals(size_t count, int ms = 10000);
  // The signals collected so far, each as "Member(a,b)".
  std::vector<std::string> Signals();
  void ClearSignals();

 private:
  uint32_t Send(DBusMessage* m);  // sends, flushes and drops m; returns its serial

  DBusConnection* conn_;
  std::string daemon_;
  std::vector<BusEvent> events_;
};

// ---------------------------------------------------------------------------
// Scripted device driver installed in the framework's operations table.
struct EnrollStep {
  int result;
  uint32_t progress;
};

constexpr int kBlock = 1000000;  // as a scripted result: wait until woken

class FakeDevice {
 public:
  static FakeDevice& Get();
  void Install();  // puts the fake operations into the driver table
  void Reset();

  std::mutex lock;
  std::vector<std::string> calls;  // operations in the order they ran
  std::deque<EnrollStep> enrollSteps;  // empty: block
  std::deque<int> identifyAll;         // mapped results; empty: block
  std::deque<int> identifyUser;        // mapped results; empty: block
  std::string matchName;               // account reported by an identification among all
  int openResult = 0;
  int s3OpenResult = 0;
  int storeResult = 0;
  std::string storedPath;
  std::string storedAccount;
  std::string identifiedAccount;
  bool wakeable = true;        // the wake-up reaches a blocked wait
  bool cancellableWait = true; // a blocked wait is a cancellation point
  int lockFdAtS3Close = -2;    // see probeFd
  int probeFd = -1;            // read end of a pipe whose write end is the delay lock

  void Record(const std::string& call);
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  // Waits until the operation has been called at least n times.
  bool WaitCalled(const std::string& call, int n = 1, int ms = 5000);
  // Blocks until a scripted wait is entered (true) or ms elapse.
  bool WaitBlocked(int ms = 5000);
  // Ends a blocked wait from the test with the given result.
  void Release(int result);
  // Called by the operations.
  int BlockUntilWoken(int wokenResult);

 private:
  FakeDevice();
  sem_t wake_;
  sem_t blocked_;
  int waiting_ = 0;
  int releaseResult_ = 0;
  bool released_ = false;
};

// ---------------------------------------------------------------------------
// Everything wired together; one per test.
class SessionHarness {
 public:
  SessionHarness(int devices = 1, bool screenOn = true);
  ~SessionHarness();

  usbtb::UsbTestbed& testbed() { return testbed_; }
  Client& client() { return *client_; }
  DBusConnection* daemonConn() const { return daemon_; }

  // Delivers the next method call sent to the daemon side: waits for it and
  // returns it with a reference owned by the caller.
  DBusMessage* NextCall(int ms = 5000);
  // Client call + delivery to a worker through the daemon's worker slot.
  uint32_t StartWorker(void (*worker)(DBusMessage*), const char* member,
                       const std::vector<std::string>& strings = {});
  // Waits until the worker slot is empty.
  bool WaitWorkerIdle(int ms = 10000);
  // Ends the private bus and removes the testbed's and the bus's folders,
  // for a test that must leave the process with _exit (a thread that never
  // ends still uses the harness): nothing of it stays behind.
  void Abandon();

 private:
  usbtb::UsbTestbed testbed_;
  std::unique_ptr<PrivateBus> bus_;
  DBusConnection* daemon_ = nullptr;
  std::unique_ptr<Client> client_;
};

// Writes the template-root marker of the first supported system.
void WriteTemplateRootMarker();
constexpr const char* kTemplateRoot = "/var/lib/dde-daemon/fingerprint/corvane";

// Base of the in-process session tests: refuses to run outside the isolation
// runner and writes the template-root marker before each test.
class IsolatedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getenv("FP_ISOLATED") ? std::string(getenv("FP_ISOLATED")) : "", "1")
        << "run inside the isolation runner";
    WriteTemplateRootMarker();
  }
  FakeDevice& fake() { return FakeDevice::Get(); }
};

}  // namespace sesstest
