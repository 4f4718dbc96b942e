// Event reporting against stand-ins of the event library installed at its
// fixed path "/usr/lib/solvio/libyenvent.so" inside the isolation runner.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hal_log.h"
#include "kep_event.h"
#include "log_capture.h"

using namespace logcapture;
namespace fs = std::filesystem;

namespace {

// Checks event sending against library variants that record the calls they receive. Install puts a
// variant at the fixed path, KepSoInit loads it and fills g_dlSoHead and g_dev, and KepEventSend
// then makes the calls that Calls reads back from the record file. A variant has to be installed
// before KepSoInit, and TearDown unloads it so that the next test starts with nothing loaded. The
// log runs at level 4 because the tests also look for INFO2 lines.
const char *const kLibraryPath = "/usr/lib/solvio/libyenvent.so";

class KepEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ISOLATION();
        ClearLogDir();
        WriteFile(kConfigFile, "LogLevel=4\n");
        ASSERT_EQ(HalLogInit(), 0);
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kep-event-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        scratch_ = dir;
        record_ = scratch_ + "/calls.txt";
        setenv("FAKE_YENVENT_RECORD", record_.c_str(), 1);
    }

    void TearDown() override
    {
        // Runs after every test, including those that loaded nothing or have already released the
        // library, so it depends on a repeated release being accepted.
        KepSoUninit();
        unsetenv("FAKE_YENVENT_RECORD");
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(scratch_, ec);
    }

    // Puts a variant at the fixed path (a fresh file each time), or removes
    // the library when variant is null.
    void Install(const char *variant)
    {
        fs::create_directories(fs::path(kLibraryPath).parent_path());
        if (variant == nullptr) {
            fs::remove(kLibraryPath);
            return;
        }
        std::string staged = std::string(kLibraryPath) + ".new";
        fs::copy_file(variant, staged, fs::copy_options::overwrite_existing);
        // Copying to a second name and renaming puts a new file at the path instead of rewriting
        // the old one, whose pages could still be mapped. Both names are in one folder, so the
        // rename stays within a file system.
        fs::rename(staged, kLibraryPath);
    }

    std::vector<std::string> Calls() const { return SplitLines(ReadFile(record_)); }
    void ClearCalls() const { fs::remove(record_); }

    static bool LibraryResident()
    {
        // RTLD_NOLOAD gives a handle only if the library is already loaded and never loads it. A
        // successful probe takes a reference, which dlclose has to give back, or the check itself
        // would keep the library resident.
        void *h = dlopen(kLibraryPath, RTLD_LAZY | RTLD_NOLOAD);
        if (h != nullptr) {
            dlclose(h);
            return true;
        }
        return false;
    }

    std::string scratch_;
    std::string record_;
};

TEST_F(KepEventTest, SendsEachEventWithItsText)
{
    Install(FAKE_YENVENT_FULL);
    ASSERT_EQ(KepSoInit(), 0);
    ASSERT_NE(g_dev, nullptr);
    ASSERT_NE(g_dlSoHead, nullptr);

    // The ids with a text are not consecutive: 912000004 and 912000005 lie in the accepted range
    // but have none, and a later test covers them.
    const struct {
        uint32_t id;
        const char *text;
    } cases[] = {
        {912000000u, "identify success!"}, {912000001u, "identify failed!"},      {912000002u, "enroll success!"},
        {912000003u, "enroll failed!"},    {912000006u, "no fingerprint Device!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        ClearCalls();
        fs::remove(kLogFile);
        EXPECT_EQ(KepEventSend(c.id), 0);
        std::string id = std::to_string(c.id);
        // The whole sequence is compared, so an extra, missing or reordered call fails. The text
        // goes in under the key ARG1 before the send, and the object is destroyed last.
        std::vector<std::string> expected = {"create " + id, "set_string " + id + " ARG1 " + c.text, "send " + id,
                                             "destroy " + id};
        EXPECT_EQ(Calls(), expected);
        std::string log = ReadLog();
        EXPECT_NE(log.find("INFO2 kep_event.cpp("), std::string::npos) << log;
        EXPECT_NE(log.find("kep: open !"), std::string::npos) << log;
        EXPECT_NE(log.find("kep send event successfully! eventID = " + id), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
}

TEST_F(KepEventTest, RefusesIdsOutsideTheRangeWithoutCallingTheLibrary)
{
    Install(FAKE_YENVENT_FULL);
    ASSERT_EQ(KepSoInit(), 0);
    // The first two values lie directly outside the accepted range, which runs from 912000000 to
    // 912000011; the others are the ends of the 32-bit range.
    for (uint32_t id : {911999999u, 912000012u, 0u, 0xffffffffu}) {
        SCOPED_TRACE(id);
        fs::remove(kLogFile);
        EXPECT_EQ(KepEventSend(id), 8);
        EXPECT_NE(ReadLog().find("ERROR kep_event.cpp("), std::string::npos);
        EXPECT_NE(ReadLog().find("event ID is wrong! eventid = " + std::to_string(id) + "\n"), std::string::npos);
    }
    // The record is not cleared inside the loop, so this one check covers all four ids.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(KepEventTest, IdWithoutTextIsCreatedAndDestroyedOnly)
{
    Install(FAKE_YENVENT_FULL);
    ASSERT_EQ(KepSoInit(), 0);
    for (uint32_t id : {912000004u, 912000005u, 912000007u, 912000011u}) {
        SCOPED_TRACE(id);
        ClearCalls();
        fs::remove(kLogFile);
        EXPECT_EQ(KepEventSend(id), -1);
        std::string s = std::to_string(id);
        // The object already exists when the text turns out to be missing. It still has to be
        // destroyed, though nothing was set or sent.
        EXPECT_EQ(Calls(), (std::vector<std::string>{"create " + s, "destroy " + s}));
        EXPECT_NE(ReadLog().find("yenvent_send_eventobj failed! ret = -1"), std::string::npos);
    }
}

TEST_F(KepEventTest, FailedSendIsLoggedButHandedOver)
{
    Install(FAKE_YENVENT_SEND_FAILS);
    ASSERT_EQ(KepSoInit(), 0);
    // The caller gets 0 although the library's send failed, so only the log tells this apart from
    // a good send.
    EXPECT_EQ(KepEventSend(912000002u), 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"create 912000002", "set_string 912000002 ARG1 enroll success!",
                                                 "send 912000002", "destroy 912000002"}));
    std::string log = ReadLog();
    EXPECT_NE(log.find("ERROR kep_event.cpp("), std::string::npos);
    EXPECT_NE(log.find("yenvent_send_eventobj failed! ret = 0"), std::string::npos);
    EXPECT_EQ(log.find("successfully"), std::string::npos);
}

TEST_F(KepEventTest, MissingEntryPointLeavesNothingLoaded)
{
    Install(FAKE_YENVENT_NO_DESTROY);
    // -4 stands for a library that opened but lacks a function, -3 for one that could not be
    // opened. Here the handle has to be closed again, which the LibraryResident check below
    // confirms.
    EXPECT_EQ(KepSoInit(), -4);
    EXPECT_EQ(g_dev, nullptr);
    EXPECT_EQ(g_dlSoHead, nullptr);
    EXPECT_FALSE(LibraryResident());
    std::string log = ReadLog();
    EXPECT_NE(log.find("yenvent_destroy_eventobj"), std::string::npos) << log;
    EXPECT_NE(log.find("so init failed! ret = -1!\n"), std::string::npos) << log;

    // Events are then refused.
    fs::remove(kLogFile);
    EXPECT_EQ(KepEventSend(912000000u), -1);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(KepEventTest, MissingLibrarySkipsEveryEvent)
{
    Install(nullptr);
    EXPECT_EQ(KepSoInit(), -3);
    EXPECT_EQ(g_dev, nullptr);
    EXPECT_EQ(g_dlSoHead, nullptr);
    EXPECT_NE(ReadLog().find(kLibraryPath), std::string::npos) << ReadLog();

    fs::remove(kLogFile);
    EXPECT_EQ(KepEventSend(912000001u), -1);
    std::string log = ReadLog();
    // The literal is split because a hexadecimal escape takes in every hex digit that follows; the
    // "e" of "eventobj" would otherwise become part of it.
    EXPECT_NE(log.find("dev\xe3\x80\x81string_v2\xe3\x80\x81" "eventobj is null!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("yenvent_send_eventobj failed! ret = -1"), std::string::npos) << log;
}

TEST_F(KepEventTest, UninitReleasesTheLibrary)
{
    Install(FAKE_YENVENT_FULL);
    ASSERT_EQ(KepSoInit(), 0);
    EXPECT_TRUE(LibraryResident());
    KepSoUninit();
    EXPECT_EQ(g_dev, nullptr);
    EXPECT_EQ(g_dlSoHead, nullptr);
    EXPECT_FALSE(LibraryResident());
    // With both pointers cleared, a send is refused with -1 and does not call into the unloaded
    // library.
    EXPECT_EQ(KepEventSend(912000000u), -1);
    KepSoUninit();  // a second release is harmless
}

}  // namespace
