// Scripted stand-in for the sensor library "/usr/lib/libfppellart.so".
//
// It exports the 18 entry points that the framework binds by name, with the
// library's prototypes, logs every call, and answers enrol and identify calls
// from a scenario file, delivering the callback records from a thread of its
// own as the real library does from its pool.
//
// Tests place it over the library path inside their private mount namespace
// (tests/support/isolate.sh --copy <this .so> /usr/lib/libfppellart.so).
//
// Environment (read only by this library):
//   FAKE_FPPELLART_SCENARIO  scenario file; read at every call
//   FAKE_FPPELLART_CALLS     call log; one line is appended per call
//
// Scenario lines (blank lines and lines starting with '#' are ignored):
//   ret <EntryPoint> <code>      every call of that entry point returns code
//                                (default 0; the last such line wins)
//   hold <EntryPoint> <ms>       every call of that entry point takes ms
//                                before it returns (the last such line wins)
//   enroll <record>[; <record>...]
//   identify <record>[; <record>...]
//       The first "enroll" line is taken (and removed from the file) by the
//       next FpAsyncEnrollFinger, the first "identify" line by the next
//       FpAsyncIdentifyFingerWithoutTmpls or ...WithoutAccountinfo. Without
//       such a line the call returns 0 and never calls back.
//   A record is a list of key=value words:
//       delay=<ms>       wait before this callback (after the call for the
//                        first record, after the previous callback otherwise)
//       result=<int>     FpRequestMsg.result
//       progress=<u32>   enrollingProgress (enrol)
//       index=<u32>      matchIndex (identify)
//       account=<text>   accountInfo; "@N" is N letters 'a' (N = 260 fills the
//                        field without a terminator)
//       type=<u8>        requestType (default 4 for enrol, 2 for identify)
//   Only on the first record of a line:
//       start=<code>     the start call returns code and nothing is delivered
//       hold=<ms>        the start call takes ms before it returns
//   A line with no record ("identify") starts fine and never calls back.
//
// FpScanCancel suppresses every callback not yet delivered. FpGetVersion
// copies the 10 bytes "1.1.161.42" without a terminator. FpInit reads
// exactly 260 bytes from the root it is given.
//
// Call log lines:
//   FpInit root=<root>            FpExit            FpStartSession
//   FpS3StartSession              FpStopSession     FpS3StopSession
//   FpScanCancel suppressed=<n>   FpAsyncEnrollFinger
//   FpAsyncIdentifyFingerWithoutTmpls account=<account>
//   FpAsyncIdentifyFingerWithoutAccountinfo
//   FpClearPovImage               FpStoreTemplate path=<path> account=<account>
//   FpRefreshTemplates            FpDelTemplates count=<n>
//   FpGetVersion                  FpEnterStopS3 kind=<kind>
//   FpUsbSuspend                  FpUsbResume
//   callback type=<t> result=<r> value=<progress or index>   (after delivery)
//   overlap <EntryPoint> during <EntryPoint>[,<EntryPoint>...]
//       (before the entry point's own line) a call that the library forbids
//       while others run: FpInit, FpExit and the session starts and stops
//       must run alone, and no call may run during one of them
//
// Build variant fake_fppellart_no_scan_cancel lacks FpScanCancel.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_sensor_control.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FakeRequestMsg {
    uint8_t requestType;
    uint8_t reserved[3];
    int32_t result;
    uint32_t value;
    char accountInfo[260];
};
static_assert(sizeof(FakeRequestMsg) == 272);
static_assert(offsetof(FakeRequestMsg, result) == 4);
static_assert(offsetof(FakeRequestMsg, value) == 8);
static_assert(offsetof(FakeRequestMsg, accountInfo) == 12);

using RequestCallback = void (*)(const FakeRequestMsg *);
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Call log.

void LogCall(const std::string &line)
{
    const char *path = getenv("FAKE_FPPELLART_CALLS");
    if (path == nullptr) {
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    std::string text = line + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

// ---------------------------------------------------------------------------
// Scenario.

struct Record {
    long delayMs = 0;
    int32_t result = 0;
    uint32_t value = 0;
    std::string account;
    bool accountUnterminated = false;
    int type = -1;
};

struct Script {
    bool found = false;
    int32_t start = 0;
    long holdMs = 0;
    std::vector<Record> records;
};

std::vector<std::string> ReadLines(int fd)
{
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return fakesensor::SplitLines(text);
}

std::string FirstWord(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    return word;
}

// The value of the last "<kind> <entry> <value>" line, or 0.
long StickyValue(const char *kind, const char *entry)
{
    const char *path = getenv("FAKE_FPPELLART_SCENARIO");
    if (path == nullptr) {
        return 0;
    }
    std::ifstream in(path);
    std::string line;
    long found = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        std::string name;
        long value = 0;
        if ((words >> word >> name >> value) && word == kind && name == entry) {
            found = value;
        }
    }
    return found;
}

int32_t StickyReturn(const char *entry)
{
    return static_cast<int32_t>(StickyValue("ret", entry));
}

// ---------------------------------------------------------------------------
// Calls in flight. The entry points that start or end the library or its
// session must run alone; a call that breaks that rule is logged as an
// overlap. Each call also takes the time its "hold" line asks for.

bool RunsAlone(const std::string &entry)
{
    static const std::set<std::string> alone = {"FpInit",        "FpExit",           "FpStartSession",
                                                "FpStopSession", "FpS3StartSession", "FpS3StopSession"};
    return alone.count(entry) != 0;
}

class CallScope {
public:
    explicit CallScope(const char *entry) : entry_(entry)
    {
        std::string others;
        {
            std::lock_guard<std::mutex> lock(Lock());
            for (const std::string &other : Calls()) {
                if (RunsAlone(entry_) || RunsAlone(other)) {
                    others += (others.empty() ? "" : ",") + other;
                }
            }
            it_ = Calls().insert(entry_);
        }
        if (!others.empty()) {
            LogCall("overlap " + entry_ + " during " + others);
        }
        long holdMs = StickyValue("hold", entry);
        if (holdMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        }
    }
    ~CallScope()
    {
        std::lock_guard<std::mutex> lock(Lock());
        Calls().erase(it_);
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

private:
    static std::mutex &Lock()
    {
        static std::mutex *lock = new std::mutex;
        return *lock;
    }
    static std::multiset<std::string> &Calls()
    {
        static auto *calls = new std::multiset<std::string>;
        return *calls;
    }

    std::string entry_;
    std::multiset<std::string>::iterator it_;
};

Record ParseRecord(const std::string &text, Script &script, bool first)
{
    Record record;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = word.substr(0, eq);
        std::string value = word.substr(eq + 1);
        if (key == "delay") {
            record.delayMs = strtol(value.c_str(), nullptr, 10);
        } else if (key == "result") {
            record.result = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
        } else if (key == "progress" || key == "index") {
            record.value = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
        } else if (key == "type") {
            record.type = static_cast<int>(strtol(value.c_str(), nullptr, 10));
        } else if (key == "account") {
            if (!value.empty() && value[0] == '@') {
                size_t n = strtoul(value.c_str() + 1, nullptr, 10);
                if (n > 260) {
                    n = 260;
                }
                record.account.assign(n, 'a');
                record.accountUnterminated = (n == 260);
            } else {
                record.account = value.substr(0, 259);
            }
        } else if (first && key == "start") {
            script.start = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
        } else if (first && key == "hold") {
            script.holdMs = strtol(value.c_str(), nullptr, 10);
        }
    }
    return record;
}

// Takes the first line of the given kind out of the scenario file.
Script TakeScript(const std::string &kind)
{
    Script script;
    const char *path = getenv("FAKE_FPPELLART_SCENARIO");
    if (path == nullptr) {
        return script;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return script;
    }
    flock(fd, LOCK_EX);
    std::vector<std::string> lines = ReadLines(fd);
    std::string taken;
    std::string rest;
    for (const std::string &line : lines) {
        if (!script.found && FirstWord(line) == kind) {
            script.found = true;
            taken = line.substr(line.find(kind) + kind.size());
            continue;
        }
        rest += line + "\n";
    }
    if (script.found) {
        if (ftruncate(fd, 0) == 0) {
            lseek(fd, 0, SEEK_SET);
            ssize_t written = write(fd, rest.data(), rest.size());
            (void)written;
        }
    }
    flock(fd, LOCK_UN);
    close(fd);

    std::istringstream parts(taken);
    std::string part;
    bool first = true;
    while (std::getline(parts, part, ';')) {
        if (part.find('=') == std::string::npos) {
            first = false;
            continue;
        }
        script.records.push_back(ParseRecord(part, script, first));
        first = false;
    }
    return script;
}

// ---------------------------------------------------------------------------
// Delivery thread: callbacks come from here, one at a time. The delivery
// lock is held while a callback runs (the real library holds its capture
// lock there), so a scan cancel either suppresses a callback or comes after
// it.

struct Pending {
    Clock::time_point due;
    RequestCallback callback;
    FakeRequestMsg record;
};

struct Delivery {
    std::mutex lock;               // queue
    std::mutex deliveryLock;       // held around a callback and by the cancel
    std::condition_variable wake;
    std::deque<Pending> queue;
    bool started = false;
};

Delivery &TheDelivery()
{
    // Never destroyed: the detached thread may still wait on it at exit.
    static Delivery *delivery = new Delivery;
    return *delivery;
}

void DeliveryLoop()
{
    Delivery &d = TheDelivery();
    for (;;) {
        std::unique_lock<std::mutex> deliveryLock(d.deliveryLock);
        std::unique_lock<std::mutex> lock(d.lock);
        if (d.queue.empty()) {
            deliveryLock.unlock();
            d.wake.wait(lock);
            continue;
        }
        Clock::time_point due = d.queue.front().due;
        if (Clock::now() < due) {
            deliveryLock.unlock();
            d.wake.wait_until(lock, due);
            continue;
        }
        Pending pending = d.queue.front();
        d.queue.pop_front();
        lock.unlock();
        pending.callback(&pending.record);
        LogCall("callback type=" + std::to_string(pending.record.requestType) +
                " result=" + std::to_string(pending.record.result) +
                " value=" + std::to_string(pending.record.value));
    }
}

void Schedule(RequestCallback callback, const Script &script, uint8_t defaultType, Clock::time_point start)
{
    Delivery &d = TheDelivery();
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.started) {
        d.started = true;
        std::thread(DeliveryLoop).detach();
    }
    Clock::time_point due = start;
    for (const Record &r : script.records) {
        due += std::chrono::milliseconds(r.delayMs);
        Pending p{};
        p.due = due;
        p.callback = callback;
        p.record.requestType = static_cast<uint8_t>(r.type >= 0 ? r.type : defaultType);
        p.record.result = r.result;
        p.record.value = r.value;
        memcpy(p.record.accountInfo, r.account.data(), r.account.size());
        d.queue.push_back(p);
    }
    d.wake.notify_all();
}

int32_t StartRequest(const char *kind, RequestCallback callback, uint8_t defaultType)
{
    Clock::time_point start = Clock::now();
    Script script = TakeScript(kind);
    if (script.holdMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.holdMs));
    }
    if (script.start != 0) {
        return script.start;
    }
    if (callback != nullptr && !script.records.empty()) {
        Schedule(callback, script, defaultType, start);
    }
    return 0;
}

int32_t Simple(const char *entry)
{
    LogCall(entry);
    return StickyReturn(entry);
}

}  // namespace

FAKE_EXPORT int32_t FpInit(const char *templateRoot)
{
    CallScope scope("FpInit");
    char root[260];
    memcpy(root, templateRoot, sizeof(root));
    LogCall(std::string("FpInit root=") + std::string(root, strnlen(root, sizeof(root))));
    return StickyReturn("FpInit");
}

FAKE_EXPORT void FpExit(void)
{
    CallScope scope("FpExit");
    LogCall("FpExit");
}

FAKE_EXPORT int32_t FpStartSession(void)
{
    CallScope scope("FpStartSession");
    return Simple("FpStartSession");
}

FAKE_EXPORT int32_t FpS3StartSession(void)
{
    CallScope scope("FpS3StartSession");
    return Simple("FpS3StartSession");
}

FAKE_EXPORT int32_t FpStopSession(void)
{
    CallScope scope("FpStopSession");
    return Simple("FpStopSession");
}

FAKE_EXPORT int32_t FpS3StopSession(void)
{
    CallScope scope("FpS3StopSession");
    return Simple("FpS3StopSession");
}

#ifndef FAKE_FPPELLART_WITHOUT_SCAN_CANCEL
FAKE_EXPORT int32_t FpScanCancel(void)
{
    CallScope scope("FpScanCancel");
    Delivery &d = TheDelivery();
    size_t suppressed;
    {
        std::lock_guard<std::mutex> deliveryLock(d.deliveryLock);
        std::lock_guard<std::mutex> lock(d.lock);
        suppressed = d.queue.size();
        d.queue.clear();
    }
    LogCall("FpScanCancel suppressed=" + std::to_string(suppressed));
    return StickyReturn("FpScanCancel");
}
#endif

FAKE_EXPORT int32_t FpAsyncEnrollFinger(RequestCallback callback)
{
    CallScope scope("FpAsyncEnrollFinger");
    LogCall("FpAsyncEnrollFinger");
    return StartRequest("enroll", callback, 4);
}

FAKE_EXPORT int32_t FpAsyncIdentifyFingerWithoutTmpls(RequestCallback callback, const char *account)
{
    CallScope scope("FpAsyncIdentifyFingerWithoutTmpls");
    char name[260];
    memcpy(name, account, sizeof(name));
    LogCall("FpAsyncIdentifyFingerWithoutTmpls account=" + std::string(name, strnlen(name, sizeof(name))));
    return StartRequest("identify", callback, 2);
}

FAKE_EXPORT int32_t FpAsyncIdentifyFingerWithoutAccountinfo(RequestCallback callback)
{
    CallScope scope("FpAsyncIdentifyFingerWithoutAccountinfo");
    LogCall("FpAsyncIdentifyFingerWithoutAccountinfo");
    return StartRequest("identify", callback, 2);
}

FAKE_EXPORT int32_t FpClearPovImage(void)
{
    CallScope scope("FpClearPovImage");
    return Simple("FpClearPovImage");
}

FAKE_EXPORT int32_t FpStoreTemplate(const char *path, const char *account)
{
    CallScope scope("FpStoreTemplate");
    LogCall(std::string("FpStoreTemplate path=") + path + " account=" + account);
    return StickyReturn("FpStoreTemplate");
}

FAKE_EXPORT int32_t FpRefreshTemplates(void)
{
    CallScope scope("FpRefreshTemplates");
    return Simple("FpRefreshTemplates");
}

FAKE_EXPORT int32_t FpDelTemplates(const uint8_t *const *uuids, uint32_t *count)
{
    CallScope scope("FpDelTemplates");
    (void)uuids;
    LogCall("FpDelTemplates count=" + std::to_string(*count));
    return StickyReturn("FpDelTemplates");
}

FAKE_EXPORT int32_t FpGetVersion(char *out)
{
    CallScope scope("FpGetVersion");
    LogCall("FpGetVersion");
    int32_t code = StickyReturn("FpGetVersion");
    if (code == 0) {
        memcpy(out, "1.1.161.42", 10);
    }
    return code;
}

FAKE_EXPORT int32_t FpEnterStopS3(uint32_t kind)
{
    CallScope scope("FpEnterStopS3");
    LogCall("FpEnterStopS3 kind=" + std::to_string(kind));
    return StickyReturn("FpEnterStopS3");
}

FAKE_EXPORT int32_t FpUsbSuspend(void)
{
    CallScope scope("FpUsbSuspend");
    return Simple("FpUsbSuspend");
}

FAKE_EXPORT int32_t FpUsbResume(void)
{
    CallScope scope("FpUsbResume");
    return Simple("FpUsbResume");
}
