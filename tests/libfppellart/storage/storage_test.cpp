// The template storage adapter against real files in a private mount
// namespace, with the installed key settings: round trips and the file
// acceptance table for each product's files, crash safety of every write,
// links planted under the root, the account limits, the checks on a
// caller's path, naming by user, deletion, the template-list query and the
// template key of each product.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "key_settings_env.h"
#include "log_capture.h"
#include "mcu_test_support.h"
#include "storage/storage_internal.h"
#include "storage_test_support.h"

namespace {

using namespace sattest;
using namespace std::chrono_literals;

const std::string kBase = "/var/lib/fp-storage-test";
const Bytes kR = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                  0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52};
const Bytes kOtherR = {0x91, 0x82, 0x73, 0x64, 0x55, 0x46, 0x37, 0x28, 0x19,
                       0x0a, 0xfb, 0xec, 0xdd, 0xce, 0xbf, 0xa0, 0x91, 0x82};
const Bytes kInfo = {0x01, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xb0, 0xb1, 0xb2, 0xb3};

class KeyEnv : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
    }
};
const auto* const kKeyEnv = ::testing::AddGlobalTestEnvironment(new KeyEnv);

// The keyboard's MCU as the storage sees it: its production value, or a
// failure to give one.
bool g_rFails = false;
u32 FakeGetProductionR(McuContext*, u8* out, u32 length) {
    if (g_rFails || length != 18) return 0;
    memcpy(out, kR.data(), 18);
    return 1;
}
McuInterf MakeMcuInterf() {
    McuInterf m;
    memset(&m, 0, sizeof(m));
    m.GetProductionR = FakeGetProductionR;
    return m;
}
const McuInterf kMcu = MakeMcuInterf();
McuContext* const kMcuContext = reinterpret_cast<McuContext*>(0x1);

// A TemplateEntry-shaped buffer (size word, node from byte 560), as the
// identify completion hands an updated template over.
Bytes EntryOf(const Bytes& node) {
    Bytes entry(560 + node.size(), 0);
    const u64 size = node.size();
    memcpy(entry.data(), &size, 8);
    memcpy(entry.data() + 560, node.data(), node.size());
    return entry;
}

std::string TestRoot() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    return kBase + "/" + name;
}

// ---- per product -----------------------------------------------------------------------

class ProductTest : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override {
        g_rFails = false;
        ResetEngine();
        MakeDir(kBase, 0755);
        root_ = TestRoot();
        RemoveTree(root_);
        if (GetParam() == kInfoProduct) {
            link_ = std::make_unique<mcutest::InProcessLink>(kInfoProduct);
            ASSERT_NE(link_->ctx, nullptr);
            link_->sim->SetDeviceInfo(kInfo);
        }
    }
    void TearDown() override { RemoveTree(root_); }

    std::unique_ptr<Session> NewSession() {
        if (GetParam() == kKeyboard) return std::make_unique<Session>(kKeyboard, root_, &kMcu, kMcuContext);
        if (GetParam() == kInfoProduct) return std::make_unique<Session>(kInfoProduct, root_, &link_->Mcu(), link_->ctx);
        return std::make_unique<Session>(GetParam(), root_);
    }
    bool Keyboard() const { return GetParam() == kKeyboard; }
    Bytes Key() const {
        if (GetParam() == kKeyboard) return KeyboardKey(kR);
        if (GetParam() == kInfoProduct) return InfoKey(Bytes(kInfo.begin() + 1, kInfo.end()));
        return ZeroKey();
    }
    // The template file of this product for a node.
    Bytes OwnFile(const Bytes& node) const { return Keyboard() ? DlgtFile(kR, node) : BlgtFile(Key(), node); }

    std::string root_;
    std::unique_ptr<mcutest::InProcessLink> link_;
};

TEST_P(ProductTest, StoredTemplateReloadsByteForByte) {
    std::unique_ptr<Session> s = NewSession();
    ASSERT_EQ(s->Init(), 0);
    EXPECT_EQ(ModeOf(root_), 0700u);
    MakeDir(root_ + "/alice");
    const Bytes node = MakeNode(1, 1000);
    const std::string path = root_ + "/alice/enrol1.dat";
    ASSERT_EQ(s->Store(node, path, "alice"), 0);
    const Bytes stored = WithAccount(node, "alice");

    // The file: magic, device value (keyboard), then the sealed node.
    const Bytes file = ReadAll(path);
    EXPECT_EQ(ModeOf(path), 0400u);
    ASSERT_GT(file.size(), 22u);
    if (Keyboard()) {
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'D', 'L', 'G', 'T'}));
        EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 22), kR);
        const Bytes record(file.begin() + 22, file.end());
        EXPECT_EQ(record.size(), stored.size() + 70);  // AES-256-GCM: the node, tag and header
        EXPECT_EQ(record[32], 0x02);
        EXPECT_EQ(record[33], 0xFF);
        EXPECT_EQ(Open(Key(), record), stored);
    } else {
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'B', 'L', 'G', 'T'}));
        const Bytes record(file.begin() + 4, file.end());
        EXPECT_EQ(record[32], 0x01);
        EXPECT_EQ(record[33], 0xFF);
        EXPECT_EQ(Open(Key(), record), stored);
    }
    // In memory at once, and handed to the engine.
    ASSERT_EQ(s->Nodes().size(), 1u);
    EXPECT_EQ(s->Nodes()[0], stored);
    EXPECT_EQ(Engine().list.size(), 1u);
    EXPECT_EQ(Engine().handle, &s->engine);

    // A new session reads the same node back, with its header.
    s.reset();
    s = NewSession();
    ASSERT_EQ(s->Init(), 0);
    ASSERT_EQ(s->List().size(), 1u);
    const TemplateEntry* e = s->List()[0];
    EXPECT_EQ(s->Nodes()[0], stored);
    EXPECT_EQ(e->size, stored.size());
    EXPECT_STREQ(e->path, path.c_str());
    EXPECT_EQ(Bytes(e->uuid, e->uuid + 32), UuidOf(node));
    EXPECT_STREQ(e->account, "alice");
    EXPECT_STREQ(s->Record()->accounts[0]->account, "alice");
}

// Each kind of file in one account directory: what loads depends on the
// product, and no bad file keeps the others from loading.
TEST_P(ProductTest, FileAcceptanceTable) {
    const std::string dir = root_ + "/bob";
    MakeDir(root_);
    MakeDir(dir);
    Bytes bad = OwnFile(MakeNode(8));
    bad[bad.size() - 30] ^= 0x01;  // a flipped byte of the sealed node: bad MAC
    const Bytes whole = OwnFile(MakeNode(9, 400));
    const Bytes truncated(whole.begin(), whole.end() - 20);
    const Bytes plain = MakeNode(6);
    struct Case {
        const char* name;
        Bytes file;
        bool keyboard;  // loaded on the keyboard
        bool others;    // loaded on the other products
    };
    const std::vector<Case> cases = {
        {"a-dlgt-this-device", DlgtFile(kR, MakeNode(1)), true, false},
        {"b-dlgt-other-device", DlgtFile(kOtherR, MakeNode(2)), true, false},
        {"c-clgt-legacy", LegacyFile("CLGT", MakeNode(3)), true, false},
        {"d-blgt", BlgtFile(Key(), MakeNode(4)), false, true},
        {"e-algt-legacy", LegacyFile("ALGT", MakeNode(5)), false, true},
        {"f-plain-node", plain, false, true},
        {"g-short", Bytes(plain.begin(), plain.begin() + 395), false, false},
        {"h-bad-mac", bad, false, false},
        {"i-truncated", truncated, false, false},
    };
    for (const Case& c : cases) WriteAll(dir + "/" + c.name, c.file, 0644);
    std::unique_ptr<Session> s = NewSession();
    ASSERT_EQ(s->Init(), 0);
    // What each loaded file holds, in name order.
    std::vector<std::string> loaded;
    for (const std::string& p : s->Paths()) loaded.push_back(p.substr(dir.size() + 1));
    std::vector<std::string> want;
    for (const Case& c : cases) {
        if (Keyboard() ? c.keyboard : c.others) want.push_back(c.name);
    }
    EXPECT_EQ(loaded, want);
    for (size_t i = 0; i < s->Nodes().size() && i < want.size(); ++i) {
        EXPECT_EQ(s->Nodes()[i], MakeNode(static_cast<uint8_t>(want[i][0] - 'a' + 1))) << want[i];
    }
    // Every file it found is read-only now, also the refused ones.
    for (const Case& c : cases) EXPECT_EQ(ModeOf(dir + "/" + c.name), 0400u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Products, ProductTest, ::testing::Values(kKeyboard, kInfoProduct, kBuiltIn),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                             return p.param == kKeyboard ? "keyboard" : p.param == kInfoProduct ? "info" : "builtin";
                         });

// ---- one product ------------------------------------------------------------------------

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_rFails = false;
        g_saWriteStepHook = nullptr;
        ResetEngine();
        MakeDir(kBase, 0755);
        root_ = TestRoot();
        RemoveTree(root_);
        MakeDir(root_);
    }
    void TearDown() override { RemoveTree(root_); }

    // A session of the built-in sensor on the test's root, initialised.
    std::unique_ptr<Session> Started() {
        auto s = std::make_unique<Session>(kBuiltIn, root_);
        EXPECT_EQ(s->Init(), 0);
        return s;
    }
    void Account(const std::string& name, const std::vector<Bytes>& nodes = {}) {
        MakeDir(root_ + "/" + name);
        for (size_t i = 0; i < nodes.size(); ++i) {
            char file[32];
            snprintf(file, sizeof(file), "t%02zu.dat", i);
            WriteAll(root_ + "/" + name + "/" + file, BlgtFile(ZeroKey(), nodes[i]));
        }
    }
    // Runs fn in a child process that dies (SIGKILL) right after the given
    // step of a file write.
    static void KillAtStep(u32 step, const std::function<void()>& fn) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            static u32 s_step;
            s_step = step;
            g_saWriteStepHook = [](u32 s) {
                if (s == s_step) raise(SIGKILL);
            };
            fn();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed at step " << step;
    }

    std::string root_;
};

TEST_F(StorageTest, CrashDuringAnUpdateLeavesTheOldOrTheNewTemplate) {
    const Bytes v1 = MakeNode(3, 500, 0x11);
    const Bytes v2 = MakeNode(3, 700, 0x77);  // the same UUID, learnt further
    const std::string file = root_ + "/carol/t.dat";
    for (u32 step : {SA_STEP_WRITTEN, SA_STEP_SYNCED, SA_STEP_RENAMED}) {
        SCOPED_TRACE(step);
        RemoveTree(root_ + "/carol");
        Account("carol");
        {
            auto s = Started();
            ASSERT_EQ(s->Store(v1, file, "carol"), 0);
        }
        const Bytes entry = EntryOf(WithAccount(v2, "carol"));
        KillAtStep(step, [&] {
            auto s = Started();
            SAadapter_update_template(s->handle, entry.data());
        });
        auto s = Started();
        ASSERT_EQ(s->Nodes().size(), 1u);
        EXPECT_EQ(s->Nodes()[0], WithAccount(step == SA_STEP_RENAMED ? v2 : v1, "carol"));
        // The load cleared what the dead writer left.
        EXPECT_EQ(Names(root_ + "/carol"), std::vector<std::string>{"t.dat"});
        EXPECT_EQ(ModeOf(file), 0400u);
    }
    // And an update that runs to its end.
    auto s = Started();
    const Bytes entry = EntryOf(WithAccount(v2, "carol"));
    ASSERT_EQ(SAadapter_update_template(s->handle, entry.data()), 0);
    EXPECT_EQ(s->Nodes()[0], WithAccount(v2, "carol"));
    EXPECT_EQ(Engine().list.size(), 1u);
    auto again = Started();
    EXPECT_EQ(again->Nodes()[0], WithAccount(v2, "carol"));
    EXPECT_EQ(Names(root_ + "/carol"), std::vector<std::string>{"t.dat"});
}

TEST_F(StorageTest, CrashDuringAStoreLeavesNoFileOrAWholeOne) {
    const Bytes node = MakeNode(4, 300);
    const std::string file = root_ + "/dan/z-new.dat";  // after t00.dat
    for (u32 step : {SA_STEP_WRITTEN, SA_STEP_SYNCED, SA_STEP_RENAMED}) {
        SCOPED_TRACE(step);
        RemoveTree(root_ + "/dan");
        Account("dan", {MakeNode(1)});
        KillAtStep(step, [&] {
            auto s = Started();
            s->Store(node, file, "dan");
        });
        auto s = Started();
        const bool stored = step == SA_STEP_RENAMED;
        EXPECT_EQ(Exists(file), stored);
        ASSERT_EQ(s->Nodes().size(), stored ? 2u : 1u);
        EXPECT_EQ(s->Nodes()[0], MakeNode(1));
        if (stored) {
            EXPECT_EQ(s->Nodes()[1], WithAccount(node, "dan"));
        }
        EXPECT_EQ(Names(root_ + "/dan").size(), stored ? 2u : 1u);
    }
}

TEST_F(StorageTest, PlantedLinksAreNeitherFollowedNorChmodded) {
    const std::string outside = kBase + "/outside-" + std::to_string(getpid());
    RemoveTree(outside);
    MakeDir(outside, 0755);
    MakeDir(outside + "/acct", 0755);
    const std::string victim = outside + "/victim.dat";
    WriteAll(victim, BlgtFile(ZeroKey(), MakeNode(7)), 0644);
    WriteAll(outside + "/acct/t.dat", BlgtFile(ZeroKey(), MakeNode(8)), 0644);
    Account("dave", {MakeNode(1)});
    ASSERT_EQ(symlink(victim.c_str(), (root_ + "/dave/b.dat").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/acct").c_str(), (root_ + "/eve").c_str()), 0);

    auto s = Started();
    EXPECT_EQ(s->Nodes(), std::vector<Bytes>{MakeNode(1)});
    EXPECT_EQ(s->Record()->accountCount, 1u);
    EXPECT_EQ(ModeOf(victim), 0644u);
    EXPECT_EQ(ModeOf(outside + "/acct/t.dat"), 0644u);

    // A store never writes through a link nor into a linked directory.
    const Bytes victimBytes = ReadAll(victim);
    EXPECT_NE(s->Store(MakeNode(9), root_ + "/dave/b.dat", "dave"), 0);
    EXPECT_EQ(s->Store(MakeNode(9), root_ + "/eve/new.dat", "eve"), SA_ERR_PARAM);
    EXPECT_EQ(ReadAll(victim), victimBytes);
    EXPECT_EQ(ModeOf(victim), 0644u);
    EXPECT_EQ(Names(outside + "/acct"), std::vector<std::string>{"t.dat"});
    RemoveTree(outside);
}

TEST_F(StorageTest, TenTemplatesPerAccountByName) {
    // Written in reverse order: which ten load never depends on the
    // directory's order.
    Account("frank");
    for (int i = 10; i >= 0; --i) {
        char name[32];
        snprintf(name, sizeof(name), "/frank/t%02d.dat", i);
        WriteAll(root_ + name, BlgtFile(ZeroKey(), MakeNode(static_cast<uint8_t>(i))));
    }
    auto s = Started();
    ASSERT_EQ(s->Nodes().size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s->Nodes()[static_cast<size_t>(i)], MakeNode(static_cast<uint8_t>(i)));
    // An eleventh store is refused before anything is written.
    const std::vector<std::string> before = Names(root_ + "/frank");
    EXPECT_EQ(s->Store(MakeNode(40), root_ + "/frank/more.dat", "frank"), SA_ERR_WRITE);
    EXPECT_EQ(Names(root_ + "/frank"), before);
    EXPECT_EQ(s->Nodes().size(), 10u);
}

TEST_F(StorageTest, FiftyAccountsByName) {
    for (int i = 50; i >= 0; --i) {
        char name[16];
        snprintf(name, sizeof(name), "acc%02d", i);
        Account(name, {MakeNode(static_cast<uint8_t>(i))});
    }
    auto s = Started();
    EXPECT_EQ(s->Record()->accountCount, 50u);
    ASSERT_EQ(s->Nodes().size(), 50u);
    EXPECT_EQ(s->Nodes().back(), MakeNode(49));
    // A directory beyond the fiftieth is never loaded: a store into it is
    // refused.
    EXPECT_EQ(s->Store(MakeNode(60), root_ + "/acc50/x.dat", "acc50"), SA_ERR_WRITE);
    EXPECT_EQ(Names(root_ + "/acc50").size(), 1u);
    EXPECT_EQ(s->Store(MakeNode(61), root_ + "/acc49/x.dat", "acc49"), 0);
    EXPECT_EQ(s->Nodes().size(), 51u);
}

TEST_F(StorageTest, CallerPathsOutsideAnAccountDirectoryAreRefused) {
    Account("grace");
    Account("grace/sub");
    WriteAll(root_ + "/grace/old.dat", BlgtFile(ZeroKey(), MakeNode(1)));
    auto s = Started();
    const std::string stray = kBase + "/stray-" + std::to_string(getpid()) + ".dat";
    const std::vector<std::string> refused = {
        stray,                                     // outside the root
        root_ + "/grace/../grace/x.dat",           // ".." even when it stays inside
        "grace/x.dat",                             // relative
        root_ + "/x.dat",                          // the root itself holds no templates
        root_ + "/grace/sub/x.dat",                // deeper than an account directory
        root_ + "/nobody/x.dat",                   // no such directory
        root_ + "/grace/",                         // no file name
        root_ + "/grace/.",                        // not a file name
        root_ + "/grace/" SA_TEMP_PREFIX "1",      // the name of a file being written
        root_ + "/grace/" + std::string(260, 'x'), // too long
    };
    const std::vector<std::string> before = Names(root_ + "/grace");
    for (const std::string& p : refused) {
        EXPECT_EQ(s->Store(MakeNode(2), p, "grace"), SA_ERR_PARAM) << p;
    }
    EXPECT_FALSE(Exists(stray));
    EXPECT_FALSE(Exists(root_ + "/x.dat"));
    EXPECT_EQ(Names(root_ + "/grace/sub").size(), 0u);
    // An existing file is never replaced by a store.
    const Bytes old = ReadAll(root_ + "/grace/old.dat");
    EXPECT_EQ(s->Store(MakeNode(2), root_ + "/grace/old.dat", "grace"), SA_ERR_WRITE);
    EXPECT_EQ(ReadAll(root_ + "/grace/old.dat"), old);
    EXPECT_EQ(Names(root_ + "/grace"), before);
    EXPECT_EQ(s->Nodes().size(), 1u);
    // A path through a link that resolves into the account is fine.
    const std::string alias = kBase + "/alias-" + std::to_string(getpid());
    ASSERT_EQ(symlink(root_.c_str(), alias.c_str()), 0);
    EXPECT_EQ(s->Store(MakeNode(3), alias + "/grace/new.dat", "grace"), 0);
    unlink(alias.c_str());
    EXPECT_TRUE(Exists(root_ + "/grace/new.dat"));
    EXPECT_EQ(s->Paths().back(), root_ + "/grace/new.dat");
}

TEST_F(StorageTest, AutomaticNamesNeverReplaceAFile) {
    Account("root");  // the effective user's directory
    auto s = Started();
    ASSERT_EQ(s->Store(MakeNode(1), "", "root", 1), 0);
    ASSERT_EQ(s->Store(MakeNode(2), "", "root", 1), 0);
    EXPECT_EQ(Names(root_ + "/root"), (std::vector<std::string>{"finger0.dat", "finger1.dat"}));
    const Bytes uuid = UuidOf(MakeNode(1));
    const u8* uuids[] = {uuid.data()};
    u32 count = 1;
    ASSERT_EQ(SAadapter_delete_templates(s->handle, uuids, &count), 0);
    ASSERT_EQ(count, 1u);
    // One file left, so the count names finger1.dat, which exists.
    ASSERT_EQ(s->Store(MakeNode(3), "", "root", 1), 0);
    EXPECT_EQ(Names(root_ + "/root"), (std::vector<std::string>{"finger1.dat", "finger2.dat"}));
    const Bytes kept = ReadAll(root_ + "/root/finger1.dat");
    EXPECT_EQ(Open(ZeroKey(), Bytes(kept.begin() + 4, kept.end())), WithAccount(MakeNode(2), "root"));
    EXPECT_EQ(ModeOf(root_ + "/root/finger2.dat"), 0400u);
}

// A user without a name fails the stores that need the name, not the
// session start nor the other stores.
TEST_F(StorageTest, UserWithoutNameFailsOnlyAutomaticNames) {
    constexpr uid_t kNoName = 54321;
    Account("henry");
    ASSERT_EQ(chown(root_.c_str(), kNoName, 0), 0);
    ASSERT_EQ(chown((root_ + "/henry").c_str(), kNoName, 0), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (seteuid(kNoName) != 0) _exit(10);
        Session s(kBuiltIn, root_);
        if (s.Init() != 0) _exit(11);
        if (s.Store(MakeNode(1), "", "henry", 1) != SA_ERR_NO_USER) _exit(12);
        if (s.Store(MakeNode(2), root_ + "/henry/t.dat", "henry") != 0) _exit(13);
        _exit(s.Nodes().size() == 1 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Exists(root_ + "/henry/t.dat"));
}

TEST_F(StorageTest, DeleteRemovesFilesAndEntries) {
    Account("ivy", {MakeNode(1), MakeNode(2)});
    auto s = Started();
    const Bytes known = UuidOf(MakeNode(1));
    const Bytes unknown = UuidOf(MakeNode(99));
    {
        SCOPED_TRACE("unknown UUID only");
        const u8* uuids[] = {unknown.data()};
        u32 count = 1;
        EXPECT_EQ(SAadapter_delete_templates(s->handle, uuids, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(s->Nodes().size(), 2u);
    }
    {
        SCOPED_TRACE("a known, a NULL and an unknown one");
        const u8* uuids[] = {known.data(), nullptr, unknown.data()};
        u32 count = 3;
        EXPECT_EQ(SAadapter_delete_templates(s->handle, uuids, &count), 0);
        EXPECT_EQ(count, 1u);
        EXPECT_FALSE(Exists(root_ + "/ivy/t00.dat"));
        EXPECT_EQ(s->Nodes(), std::vector<Bytes>{MakeNode(2)});
        EXPECT_EQ(Engine().list.size(), 1u);
    }
    {
        SCOPED_TRACE("a count of 0 refreshes");
        const int loads = Engine().loads;
        u32 count = 0;
        const u8* uuids[] = {nullptr};
        EXPECT_EQ(SAadapter_delete_templates(s->handle, uuids, &count), 0);
        EXPECT_EQ(Engine().loads, loads + 1);
    }
    // The next store into the freed slot is listed.
    ASSERT_EQ(s->Store(MakeNode(3), root_ + "/ivy/n.dat", "ivy"), 0);
    EXPECT_EQ(s->Nodes().size(), 2u);
}

TEST_F(StorageTest, UpdateOfAnUnknownTemplateChangesNothing) {
    Account("jack", {MakeNode(1)});
    auto s = Started();
    const Bytes file = ReadAll(root_ + "/jack/t00.dat");
    Bytes entry = EntryOf(MakeNode(2));
    const int loads = Engine().loads;
    EXPECT_EQ(SAadapter_update_template(s->handle, entry.data()), 0);
    EXPECT_EQ(ReadAll(root_ + "/jack/t00.dat"), file);
    EXPECT_EQ(Engine().loads, loads);
    // A size word outside any node is refused.
    const u64 huge = 1u << 20;
    memcpy(entry.data(), &huge, 8);
    EXPECT_EQ(SAadapter_update_template(s->handle, entry.data()), SA_ERR_PARAM);
}

TEST_F(StorageTest, TemplateListQuery) {
    auto s = Started();
    {
        SCOPED_TRACE("nothing loaded: a count of 0");
        u32 count = 99;
        EXPECT_EQ(SAadapter_get_tmpls_info_list(s->handle, nullptr, &count), 0);
        EXPECT_EQ(count, 0u);
        u8 header[560];
        u8* headers[] = {header};
        count = 1;
        EXPECT_EQ(SAadapter_get_tmpls_info_list(s->handle, headers, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(SAadapter_get_tmpls_info_list(s->handle, nullptr, nullptr), SA_ERR_PARAM);
    }
    Account("kate", {MakeNode(1, 10), MakeNode(2, 20), MakeNode(3, 30)});
    ASSERT_EQ(SAadapter_reload_tmpls_from_files(s->handle), 0);
    u32 count = 0;
    EXPECT_EQ(SAadapter_get_tmpls_info_list(s->handle, nullptr, &count), 0);
    EXPECT_EQ(count, 3u);
    u8 a[560];
    u8 b[560];
    u8* headers[] = {a, b};
    count = 2;
    EXPECT_EQ(SAadapter_get_tmpls_info_list(s->handle, headers, &count), 0);
    EXPECT_EQ(count, 2u);
    // The header as callers read it: size, path, UUID, account.
    u64 size;
    memcpy(&size, b, 8);
    EXPECT_EQ(size, 396u + 20);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), (root_ + "/kate/t01.dat").c_str());
    EXPECT_EQ(Bytes(b + 268, b + 300), UuidOf(MakeNode(2)));
    EXPECT_EQ(Bytes(b + 300, b + 560), Bytes(260, 0));
}

TEST_F(StorageTest, UnloadDropsEntriesAndTheCachedList) {
    Account("liam", {MakeNode(1)});
    auto s = Started();
    EXPECT_NE(s->ctx.templateList, nullptr);
    EXPECT_EQ(SAadapter_unload_tmpls(s->handle), 0);
    EXPECT_EQ(s->ctx.templateList, nullptr);
    EXPECT_EQ(s->ctx.templateCount, 0u);
    EXPECT_EQ(s->Record()->accountCount, 1u);
    EXPECT_EQ(s->Record()->accounts[0]->templates[0], nullptr);
    // The store before any session start has no account list.
    Session fresh(kBuiltIn, root_);
    EXPECT_EQ(fresh.Store(MakeNode(2), root_ + "/liam/x.dat", "liam"), SA_ERR_PARAM);
    fresh.Record()->context = &fresh.ctx;
    EXPECT_EQ(fresh.Store(MakeNode(2), root_ + "/liam/x.dat", "liam"), SA_ERR_NO_ACCOUNTS);
    EXPECT_FALSE(Exists(root_ + "/liam/x.dat"));
}

TEST_F(StorageTest, ArgumentsAndHandles) {
    void* h = nullptr;
    EXPECT_EQ(SAadapter_create(nullptr), SA_HANDLE_NULL);
    EXPECT_EQ(SAadapter_free(nullptr), SA_HANDLE_NULL);
    ASSERT_EQ(SAadapter_create(&h), 0);
    EXPECT_EQ(SAadapter_init(h, nullptr), SA_ERR_PARAM);
    EXPECT_EQ(SAadapter_init(nullptr, nullptr), SA_ERR_PARAM);
    EXPECT_EQ(SAadapter_free(&h), 0);
    EXPECT_EQ(h, nullptr);
    // Nodes shorter than a node header, or longer than any template.
    Account("mia");
    auto s = Started();
    const Bytes node = MakeNode(1);
    for (u32 length : {395u, FP_TEMPLATE_NODE_MAX + 1}) {
        Bytes big(length, 0);
        memcpy(big.data(), node.data(), std::min<size_t>(node.size(), big.size()));
        EXPECT_EQ(SAadapter_store_template(s->handle, big.data(), length, (root_ + "/mia/a.dat").c_str(), "mia", 0),
                  SA_ERR_PARAM);
    }
    EXPECT_EQ(SAadapter_store_template(s->handle, node.data(), 396, nullptr, "mia", 0), SA_ERR_PARAM);
    EXPECT_EQ(SAadapter_store_template(s->handle, node.data(), 396, (root_ + "/mia/a.dat").c_str(), nullptr, 0),
              SA_ERR_PARAM);
    EXPECT_EQ(Names(root_ + "/mia").size(), 0u);
    // The account is taken as a field of at most 260 bytes, zero-filled.
    const Bytes node2 = MakeNode(2);
    const std::string longName(300, 'm');
    ASSERT_EQ(SAadapter_store_template(s->handle, node2.data(), static_cast<u32>(node2.size()),
                                       (root_ + "/mia/b.dat").c_str(), longName.c_str(), 0),
              0);
    const Bytes stored = s->Nodes()[0];
    EXPECT_EQ(Bytes(stored.begin() + 64, stored.begin() + 324), Bytes(260, 'm'));
}

TEST_F(StorageTest, DefaultRootIsCreatedPrivate) {
    const std::string def = SA_DEFAULT_ROOT;
    RemoveTree(def);
    {
        Session s(kBuiltIn, "");
        ASSERT_EQ(s.Init(), 0);
        EXPECT_STREQ(s.Record()->rootPath, SA_DEFAULT_ROOT);
    }
    EXPECT_EQ(ModeOf(def), 0700u);
    // An existing root that others could enter is closed.
    chmod(def.c_str(), 0777);
    {
        Session s(kBuiltIn, def + "/");
        ASSERT_EQ(s.Init(), 0);
        EXPECT_STREQ(s.Record()->rootPath, SA_DEFAULT_ROOT);
    }
    EXPECT_EQ(ModeOf(def), 0700u);
    RemoveTree(def);
}

// ---- the keyboard's device value ---------------------------------------------------------

TEST_F(StorageTest, KeyboardWithoutItsValueStaysReadable) {
    Account("nina");
    g_rFails = true;
    Bytes firstR;
    {
        Session s(kKeyboard, root_, &kMcu, kMcuContext);
        ASSERT_EQ(s.Init(), 0);
        firstR.assign(s.Record()->productionR, s.Record()->productionR + 18);
        EXPECT_NE(firstR, Bytes(18, 0));  // a random value stands in
        ASSERT_EQ(s.Store(MakeNode(1), root_ + "/nina/a.dat", "nina"), 0);
    }
    const Bytes file = ReadAll(root_ + "/nina/a.dat");
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 22), firstR);
    // A later session (another random value, or the MCU's own) derives the
    // file's key again from the value it carries.
    for (bool fails : {true, false}) {
        g_rFails = fails;
        Session s(kKeyboard, root_, &kMcu, kMcuContext);
        ASSERT_EQ(s.Init(), 0);
        EXPECT_EQ(s.Nodes(), std::vector<Bytes>{WithAccount(MakeNode(1), "nina")});
    }
    // Without the MCU there is no key.
    Session none(kKeyboard, root_);
    EXPECT_EQ(none.Init(), SA_ERR_PARAM);
}

// ---- the 0x5117 device information ----------------------------------------------------------

TEST_F(StorageTest, DeviceInformationIsAskedUpToThreeTimes) {
    struct Case {
        std::vector<uint8_t> statuses;  // of the successive answers
        s32 result;
        size_t asked;
    };
    const std::vector<Case> cases = {
        {{1}, 0, 1},
        {{0, 1}, 0, 2},
        {{2, 2, 2}, 0, 3},  // the third answer counts when not 0
        {{0, 0, 0}, SA_ERR_NO_LIST, 3},
        {{2, 2, 0}, SA_ERR_NO_LIST, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.statuses));
        mcutest::InProcessLink link(kInfoProduct);
        ASSERT_NE(link.ctx, nullptr);
        auto answers = std::make_shared<size_t>(0);
        link.sim->SetHandler(0x98, [c, answers](const mcusim::Command&) {
            Bytes reply = kInfo;
            reply[0] = c.statuses[std::min(*answers, c.statuses.size() - 1)];
            ++*answers;
            return mcusim::Response{true, 0x98, reply, nullptr};
        });
        Session s(kInfoProduct, root_, &link.Mcu(), link.ctx);
        EXPECT_EQ(s.Init(), c.result);
        EXPECT_EQ(link.sim->CountReceived(0x98), c.asked);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(s.Record()->tmplKey, s.Record()->tmplKey + 6), InfoKey(Bytes(kInfo.begin() + 1, kInfo.end())));
        }
    }
    // No MCU context: no key.
    Session none(kInfoProduct, root_);
    EXPECT_EQ(none.Init(), SA_ERR_PARAM);
}

}  // namespace
