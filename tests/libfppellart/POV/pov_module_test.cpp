// The POV image module over a scripted MCU: what counts as an image and what
// as a status, the hand-over of image 0 to a request and of the others to
// its retries, fetching only while none is held, and a clear that waits for
// a running hand-over.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "POV/pov_module.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kImageBytes = 64;

// What the MCU answers to each POV request, in turn: a failed read, or the
// reply's bytes.
struct Reply {
    bool ok;
    Bytes data;
};
std::mutex g_mutex;
std::deque<Reply> g_replies;
std::vector<u32> g_rooms;  // the room each request offered

u32 GetPovImage(McuContext*, u8* buffer, u32* length) {
    std::lock_guard<std::mutex> l(g_mutex);
    g_rooms.push_back(*length);
    if (g_replies.empty()) return 0;
    Reply r = g_replies.front();
    g_replies.pop_front();
    if (!r.ok || r.data.size() > *length) return 0;
    memcpy(buffer, r.data.data(), r.data.size());
    *length = static_cast<u32>(r.data.size());
    return 1;
}

McuInterf MakeMcu() {
    McuInterf m{};
    m.GetPovImage = GetPovImage;
    return m;
}
const McuInterf kMcu = MakeMcu();

Bytes Image(u8 seed) {
    Bytes b(kImageBytes);
    for (u32 i = 0; i < kImageBytes; ++i) b[i] = static_cast<u8>(seed + i);
    return b;
}

// What the submission's callback saw.
struct Seen {
    int calls = 0;
    Bytes first;
    u8 frameCount = 0;
    i32 retrieved1 = 99;
    Bytes image1;
    u32 result = 1;
    int sleepMs = 0;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};

u32 Submit(void* user, ImageRef* ref) {
    auto* s = static_cast<Seen*>(user);
    s->inside = true;
    ++s->calls;
    s->first.assign(ref->image, ref->image + kImageBytes);
    s->frameCount = ref->frameCount;
    Bytes image(kImageBytes, 0);
    s->retrieved1 = g_povWorking.OnRetrievePovImage(image.data(), kImageBytes, 1);
    s->image1 = image;
    std::this_thread::sleep_for(std::chrono::milliseconds(s->sleepMs));
    s->finished = true;
    return s->result;
}

class PovTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> l(g_mutex);
            g_replies.clear();
            g_rooms.clear();
        }
        PovInitBlock block{};
        block.mcuInterf = &kMcu;
        block.mcuContext = reinterpret_cast<McuContext*>(0x1000);
        block.fpContext = reinterpret_cast<FingerPrintContext*>(0x2000);
        block.imageBytes = kImageBytes;
        ops_.Init(&block);
        PovSelect(&g_povWorking);
    }
    void TearDown() override {
        ops_.Uninit();
        PovSelect(&g_povNoop);
    }
    void Script(std::vector<Reply> replies) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_replies.assign(replies.begin(), replies.end());
    }
    void Fetch() {
        StartInfo info{1, 0, 0};
        ops_.OnDeviceStart(&info);
    }
    LogCapture log_;
    const PovOps& ops_ = g_povWorking;
};

// Which replies are kept as images.
TEST_F(PovTest, WhatIsAnImage) {
    Bytes ff = Image(1);
    ff[0] = 0xFF;  // a whole image that starts with 0xFF
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        u32 kept;
    };
    const Case cases[] = {
        {"no image (status 0xFF)", {{true, {0xFF}}}, 0},
        {"TLS not ready (status 0xFE)", {{true, {0xFE}}, {true, Image(1)}}, 0},
        {"an image starting with 0xFF", {{true, ff}, {true, {0xFF}}}, 1},
        {"three images", {{true, Image(1)}, {true, Image(2)}, {true, Image(3)}, {true, Image(4)}}, 3},
        {"a failed read keeps the images before it", {{true, Image(1)}, {false, {}}}, 1},
        {"a part of an image is none", {{true, Image(1)}, {true, Bytes(kImageBytes / 2, 7)}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ops_.PovClearImage();
        Script(c.replies);
        Fetch();
        EXPECT_EQ(PovImageCount(), c.kept);
    }
    // Every request offered the whole room, also after a status reply.
    std::lock_guard<std::mutex> l(g_mutex);
    for (u32 room : g_rooms) EXPECT_EQ(room, kImageBytes);
}

TEST_F(PovTest, ImageZeroServesTheRequestTheOthersItsRetries) {
    Script({{true, Image(1)}, {true, Image(2)}, {true, Image(3)}});
    Fetch();
    ASSERT_EQ(PovImageCount(), 3u);
    // Held: a second start fetches nothing.
    Fetch();
    EXPECT_TRUE(log_.Contains("Pov Image already get,do not get again!"));
    {
        std::lock_guard<std::mutex> l(g_mutex);
        EXPECT_EQ(g_rooms.size(), 3u);
    }
    // A submission the request refused keeps the images.
    Seen refused;
    refused.result = 0;
    EXPECT_EQ(ops_.SubmitPovImage(Submit, &refused), 0u);
    EXPECT_TRUE(log_.Contains("submit pov image failed"));
    EXPECT_EQ(PovImageCount(), 2u);  // the retry inside took image 1
    // Taken: image 0 to the request, image 2 to a retry, then none is left.
    Seen seen;
    EXPECT_EQ(ops_.SubmitPovImage(Submit, &seen), 1u);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.first, Image(1));
    EXPECT_EQ(seen.frameCount, 1);
    EXPECT_EQ(seen.retrieved1, POV_RETRIEVE_EMPTY);  // already taken by the refused one
    EXPECT_EQ(PovImageCount(), 0u);
    EXPECT_EQ(ops_.SubmitPovImage(Submit, &seen), 0u);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(PovTest, RetrievalArguments) {
    Script({{true, Image(1)}, {true, Image(2)}, {true, Image(3)}});
    Fetch();
    Bytes image(kImageBytes, 0);
    EXPECT_EQ(ops_.OnRetrievePovImage(image.data(), kImageBytes, 3), POV_RETRIEVE_INVALID);
    EXPECT_EQ(ops_.OnRetrievePovImage(nullptr, kImageBytes, 1), POV_RETRIEVE_INVALID);
    EXPECT_EQ(ops_.OnRetrievePovImage(image.data(), kImageBytes, 2), POV_RETRIEVE_OK);
    EXPECT_EQ(image, Image(3));
    EXPECT_EQ(ops_.OnRetrievePovImage(image.data(), kImageBytes, 2), POV_RETRIEVE_EMPTY);
    // A larger room than an image takes one image.
    Bytes big(kImageBytes * 2, 0xEE);
    EXPECT_EQ(ops_.OnRetrievePovImage(big.data(), static_cast<u32>(big.size()), 1), POV_RETRIEVE_OK);
    EXPECT_EQ(big[kImageBytes], 0xEE);
}

// The API's clear runs the table in force, and waits for a hand-over that
// runs (the retries inside it still find their images).
TEST_F(PovTest, ClearWaitsForARunningSubmission) {
    Script({{true, Image(1)}, {true, Image(2)}, {true, Image(3)}});
    Fetch();
    Seen seen;
    seen.sleepMs = 200;
    seen.result = 0;  // the images stay after it
    std::thread submitter([&] { ops_.SubmitPovImage(Submit, &seen); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.inside.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(seen.inside.load());
    PovClearImage();  // waits for the submission
    EXPECT_TRUE(seen.finished.load());
    submitter.join();
    EXPECT_EQ(seen.retrieved1, POV_RETRIEVE_OK);
    EXPECT_EQ(seen.image1, Image(2));
    EXPECT_EQ(PovImageCount(), 0u);
    // The no-op table in force clears nothing of the working module.
    Script({{true, Image(1)}});
    Fetch();
    PovSelect(&g_povNoop);
    PovClearImage();
    EXPECT_EQ(PovImageCount(), 1u);
}

TEST(PovNoopTest, AnswersNothing) {
    const PovOps& ops = g_povNoop;
    u8 image[4] = {};
    EXPECT_EQ(ops.SubmitPovImage(Submit, nullptr), 0u);
    EXPECT_EQ(ops.OnRetrievePovImage(image, sizeof(image), 0), POV_RETRIEVE_EMPTY);
    EXPECT_EQ(ops.Reserved7(), 0u);
}

}  // namespace
