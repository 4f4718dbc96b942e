// The template entry points on the library's context with the real storage
// adapter: path lengths, missing arguments and context, the storage's codes
// passed through, deletion by UUID, reload from disk, and the POV clear.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fp_lib_context.h"
#include "key_settings_env.h"
#include "storage_test_support.h"

extern "C" {
// Runs the four C template calls against a storage session on a real directory tree, then checks
// the returned codes, the files left on disk and the nodes held in memory. None of the calls takes
// a context: they find the template buffer and the storage handle through g_fpContext, so the
// fixture fills in a context, publishes it there and plays the enrolment by writing a node into
// the buffer. Every test shares that global and one fixed directory, which is wiped at both ends,
// so two runs at once would delete each other's files.
i32 FpStoreTemplate(const char* path, const char* account);
i32 FpRefreshTemplates(void);
i32 FpDelTemplates(const u8* const* uuids, u32* count);
i32 FpClearPovImage(void);

// The POV module's clear, under its real name.
int g_povClears = 0;
// Stands in for the module's own clear and just counts; the fixture doesn't reset the counter, so
// a test must zero it first.
void PovClearImage(void) { ++g_povClears; }
}

namespace {

using namespace sattest;

const std::string kRoot = "/var/lib/fp-api-template-test";

class TemplateApiTest : public ::testing::Test {
protected:
    // The tree is emptied and /a made before the session starts on it, and the buffer and storage
    // are set before the context is published.
    void SetUp() override {
        ASSERT_TRUE(mcufwsim::InstallKeySettings()) << "run inside tests/support/isolate.sh with the key settings";
        ResetEngine();
        RemoveTree(kRoot);
        MakeDir(kRoot);
        MakeDir(kRoot + "/a");
        session_ = std::make_unique<Session>(kBuiltIn, kRoot);
        ASSERT_EQ(session_->Init(), 0);
        buffer_.assign(FP_TEMPLATE_BUFFER_SIZE, 0);
        session_->ctx.templateBuffer = buffer_.data();
        session_->ctx.storage = session_->handle;
        g_fpContext = &session_->ctx;
        Commit(MakeNode(1, 200));
    }
    // The global is cleared before the session that holds the context is destroyed, so it never
    // points at a dead object.
    void TearDown() override {
        g_fpContext = nullptr;
        session_.reset();
        RemoveTree(kRoot);
    }
    // What an enrolment leaves in the context: size word, node from byte 560.
    void Commit(const Bytes& node) {
        // The size must stay 64 bits wide, because StorageCodesPassThrough clears exactly these 8
        // bytes to undo a commit.
        const u64 size = node.size();
        memcpy(buffer_.data(), &size, sizeof(size));
        memcpy(buffer_.data() + FP_TEMPLATE_NODE_OFFSET, node.data(), node.size());
    }
    // The prefix with "/a/" has 32 characters, so a length of 259 adds 227 times 'n'; a length
    // below 32 would wrap the subtraction.
    static std::string PathOfLength(size_t length) {
        const std::string dir = kRoot + "/a/";
        return dir + std::string(length - dir.size(), 'n');
    }

    std::unique_ptr<Session> session_;
    // The context keeps a raw pointer to these bytes, so the vector must not be resized after
    // SetUp.
    Bytes buffer_;
};

TEST_F(TemplateApiTest, StoresTheCommittedTemplate) {
    const char account[260] = "alice";
    ASSERT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), account), 0);
    EXPECT_EQ(session_->Nodes(), std::vector<Bytes>{WithAccount(MakeNode(1, 200), "alice")});
    EXPECT_EQ(ModeOf(kRoot + "/a/t.dat"), 0400u);
    // A reload must replace the lists and not add to them: still one node and one engine entry.
    ASSERT_EQ(FpRefreshTemplates(), 0);
    EXPECT_EQ(session_->Nodes(), std::vector<Bytes>{WithAccount(MakeNode(1, 200), "alice")});
    EXPECT_EQ(Engine().list.size(), 1u);
}

// A path is stored whole or refused: never cut to another name.
TEST_F(TemplateApiTest, PathLengths) {
    // With its terminating zero this path takes 260 bytes, the longest form accepted.
    EXPECT_EQ(FpStoreTemplate(PathOfLength(259).c_str(), "alice"), 0);
    EXPECT_TRUE(Exists(PathOfLength(259)));
    EXPECT_STREQ(session_->List().at(0)->path, PathOfLength(259).c_str());
    for (size_t length : {260u, 300u}) {
        // The casts give 4 and 44, so neither refused node is the stored node 1.
        Commit(MakeNode(static_cast<uint8_t>(length)));
        EXPECT_EQ(FpStoreTemplate(PathOfLength(length).c_str(), "alice"), FP_ERR_INVALID_PARAM) << length;
    }
    EXPECT_EQ(Names(kRoot + "/a").size(), 1u);
    EXPECT_EQ(session_->Nodes().size(), 1u);
}

TEST_F(TemplateApiTest, MissingArgumentsOrContext) {
    EXPECT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), nullptr), FP_ERR_INVALID_PARAM);
    EXPECT_EQ(FpStoreTemplate(nullptr, "alice"), FP_ERR_INVALID_PARAM);
    u32 count = 1;
    EXPECT_EQ(FpDelTemplates(nullptr, &count), FP_ERR_INVALID_PARAM);
    const u8* uuids[] = {nullptr};
    EXPECT_EQ(FpDelTemplates(uuids, nullptr), FP_ERR_INVALID_PARAM);
    EXPECT_TRUE(Names(kRoot + "/a").empty());

    g_fpContext = nullptr;
    EXPECT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), "alice"), FP_ERR_INVALID_PARAM);
    EXPECT_EQ(FpRefreshTemplates(), FP_ERR_INVALID_PARAM);
    EXPECT_EQ(FpDelTemplates(uuids, &count), FP_ERR_INVALID_PARAM);
    g_povClears = 0;
    EXPECT_EQ(FpClearPovImage(), FP_ERR_INVALID_PARAM);
    EXPECT_EQ(g_povClears, 0);
    EXPECT_TRUE(Names(kRoot + "/a").empty());
}

TEST_F(TemplateApiTest, StorageCodesPassThrough) {
    // Nothing committed: the size word is 0, no node.
    memset(buffer_.data(), 0, 8);
    EXPECT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), "alice"), SA_ERR_PARAM);
    Commit(MakeNode(1));
    // The node is valid again here, so the refusal comes from the path, which lies outside the
    // session's root.
    EXPECT_EQ(FpStoreTemplate("/etc/passwd.dat", "alice"), SA_ERR_PARAM);
    // Ten files are put in /a directly, not through the session; the next store there is refused.
    for (int i = 0; i < 10; ++i) {
        WriteAll(kRoot + "/a/f" + std::to_string(i), BlgtFile(ZeroKey(), MakeNode(static_cast<uint8_t>(20 + i))));
    }
    EXPECT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), "alice"), SA_ERR_WRITE);
    RemoveTree(kRoot);
    EXPECT_EQ(FpRefreshTemplates(), SA_ERR_OPEN_DIR);
    // A storage adapter that never started has no account list.
    Session idle(kBuiltIn, kRoot);
    idle.Record()->context = &session_->ctx;
    session_->ctx.storage = idle.handle;
    EXPECT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), "alice"), SA_ERR_NO_ACCOUNTS);
    // The working handle goes back before idle is destroyed at the end of the scope.
    session_->ctx.storage = session_->handle;
}

TEST_F(TemplateApiTest, DeleteByUuid) {
    ASSERT_EQ(FpStoreTemplate((kRoot + "/a/t.dat").c_str(), "alice"), 0);
    const Bytes unknown = UuidOf(MakeNode(77));
    // The committed node was MakeNode(1, 200), so this relies on the UUID not depending on the
    // second argument.
    const Bytes known = UuidOf(MakeNode(1));
    const u8* none[] = {unknown.data()};
    // The count goes in as the number of UUIDs and comes out as the number deleted; an unknown
    // UUID gives 0 and no error.
    u32 count = 1;
    EXPECT_EQ(FpDelTemplates(none, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Exists(kRoot + "/a/t.dat"));
    const u8* one[] = {known.data()};
    count = 1;
    EXPECT_EQ(FpDelTemplates(one, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(Exists(kRoot + "/a/t.dat"));
    EXPECT_TRUE(session_->Nodes().empty());
}

TEST_F(TemplateApiTest, RefreshReadsWhatIsOnDisk) {
    WriteAll(kRoot + "/a/x.dat", BlgtFile(ZeroKey(), MakeNode(5)));
    EXPECT_TRUE(session_->Nodes().empty());
    ASSERT_EQ(FpRefreshTemplates(), 0);
    EXPECT_EQ(session_->Nodes(), std::vector<Bytes>{MakeNode(5)});
    ASSERT_EQ(Engine().list.size(), 1u);
    EXPECT_EQ(Engine().handle, session_->ctx.engine);
}

TEST_F(TemplateApiTest, ClearPovImage) {
    g_povClears = 0;
    EXPECT_EQ(FpClearPovImage(), 0);
    EXPECT_EQ(g_povClears, 1);
}

}  // namespace
