// The matching API as the adapter calls it, on synthetic touches: enrolment
// contexts and their limits, progress and the clamped target, the argument
// checks and their codes, packing and unpacking (a read template matches as
// the original did), identification over several templates in either
// order, the study and its state, freeing the template that matched, the
// duplicate check and the version text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enrol_support.h"

namespace {

using namespace enrol_support;

// The product's configuration row: level word 1 (isEnableStudy), study
// level 0 (isEnableliveness).
constexpr u32 kLevelWord = 1;
constexpr u8 kStudyLevel = 0;

// Writes the selected model straight into the API's global state. Until modelSelected is set,
// enrolInit gives no context, so each test calls this, or fills the model itself, before it
// enrols.
void SelectType(u32 type) {
    const sf::Size size = SizeOf(type);
    g_preprocApi.model.flagA = 1;
    g_preprocApi.model.typeCode = type;
    g_preprocApi.model.rows = static_cast<u32>(size.rows);
    g_preprocApi.model.cols = static_cast<u32>(size.cols);
    g_preprocApi.model.modelSelected = 1;
}

// The image points into the pixels vector beside it. Moving a Picture keeps that buffer, but a
// copy's image would still point at the first one's pixels, so use a Picture in place.
struct Picture {
    std::vector<u8> pixels;
    AlgImage image{};
};

// Describes one 8-bit frame. Quality and coverage are simply stated here, not measured, so a test
// can recognise them when the API hands them back.
Picture PictureOf(const sf::Touch& touch, u8 quality = 80, u8 coverage = 90) {
    Picture p;
    p.pixels = sf::Render8(touch);
    p.image.data = p.pixels.data();
    p.image.width = static_cast<u16>(touch.size.cols);
    p.image.height = static_cast<u16>(touch.size.rows);
    p.image.format = ALG_FORMAT_U8;
    p.image.byteCount = static_cast<u32>(p.pixels.size());
    p.image.frameCount = 1;
    p.image.quality = quality;
    p.image.coverage = coverage;
    return p;
}

// Releases the context even when a failed ASSERT leaves the test early. A handle read out of a
// context belongs to it and is not freed separately; one from templateUnpack has to go through
// templateFree.
struct ContextDeleter {
    void operator()(EnrolContext* c) const { enrolDestroy(c); }
};
using Context = std::unique_ptr<EnrolContext, ContextDeleter>;

// The selected model, the last match and the match driver's counters are global, so they are reset
// on both sides of each test. Otherwise one test's model or pending study would reach the next.
class Api : public ::testing::Test {
protected:
    void SetUp() override {
        MatchStateReset();
        PreprocStateReset();
    }
    void TearDown() override {
        MatchStateReset();
        PreprocStateReset();
    }

    sf::TouchOptions Options() const {
        sf::TouchOptions o;
        o.maxRotationDeg = 15;
        o.maxShift = 10;
        return o;
    }

    // Enrols `samples` touches of the finger; the context keeps the template.
    Context Enrol(Touches& touches, int finger, int samples, u32 capacity = 40) {
        // enrolInit writes the granted capacity back through its argument, so it gets a local copy
        // of the wanted one.
        u32 max = capacity;
        Context c(enrolInit(&max));
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
        // void.
        EXPECT_NE(c, nullptr);
        // With the target equal to the number of samples, the last touch added completes the
        // enrolment.
        c->target = static_cast<u16>(samples);
        for (int k = 0; k < samples; ++k) {
            Picture p = PictureOf(touches.Touch(finger, k));
            QualityCoverage qc{};
            EXPECT_EQ(enrolAddImage(c.get(), &p.image, nullptr, nullptr, 0, &qc), ALG_API_OK);
        }
        return c;
    }

    // The blob is a copy that outlives the handle. Tests use it to make independent templates and
    // to see whether a template's contents changed.
    static std::vector<u8> Packed(TemplateHandle h) {
        std::vector<u8> blob(templateGetPackedSize(h));
        EXPECT_EQ(templatePack(h, blob.data()), ALG_API_OK);
        return blob;
    }
};

// The count passed to enrolInit goes in as the wish and comes out as the grant, the smaller of the
// wish and the model's limit: for type 0 a wish of 80 gives 40, while 12 stays 12.
TEST_F(Api, ContextsTakeTheModelsLimits) {
    u32 max = 80;
    // This has to come before the loop, because a model selected there stays selected for the rest
    // of the test.
    EXPECT_EQ(enrolInit(&max), nullptr);  // no model selected
    EXPECT_EQ(enrolCreate(nullptr), nullptr);
    struct Case {
        u32 type, asked, given;
    };
    for (const Case c : {Case{10, 80, 50}, Case{3, 80, 15}, Case{0, 80, 40}, Case{0, 12, 12}}) {
        if (c.type == 3) {
            // Replaces the whole model, while SelectType sets five fields. The type 0 cases that
            // follow therefore keep the other fields from this row.
            g_preprocApi.model = SelectedModel{1, 0, 0, 0, 60, 60, 3, 1, 0, 0};
        } else {
            SelectType(c.type);
        }
        u32 samples = c.asked;
        Context ctx(enrolInit(&samples));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(samples, c.given) << c.type;
        // A new context starts with a target of 8 whatever its capacity; a caller who wants
        // another number sets it before adding images.
        EXPECT_EQ(ctx->target, 8);
        EXPECT_EQ(ctx->added, 0);
        TemplateHandle h = nullptr;
        ASSERT_EQ(enrolGetTemplate(ctx.get(), &h), ALG_API_OK);
        // A handle points to a cell that holds the template pointer, hence the double dereference.
        EXPECT_EQ((*h)->capacity, c.given);
    }
    EXPECT_EQ(enrolDestroy(nullptr), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(enrolGetTemplate(nullptr, nullptr), ALG_API_BAD_ARGUMENT);
}

// The target of 9 is cut to the capacity of 5 while images are added, not when it is assigned.
// Progress is then the share of the target reached: five of five give 100, and four of five give
// 80.
TEST_F(Api, ProgressRisesToTheClampedTarget) {
    SelectType(0);
    Touches touches(0, 0xa91, Options());
    u32 max = 5;
    Context c(enrolInit(&max));
    ASSERT_NE(c, nullptr);
    c->target = 9;  // more than the template holds
    u32 last = 0;
    for (int k = 0; k < 5; ++k) {
        Picture p = PictureOf(touches.Touch(0, k));
        QualityCoverage qc{};
        ASSERT_EQ(enrolAddImage(c.get(), &p.image, nullptr, nullptr, 0, &qc), ALG_API_OK);
        EXPECT_EQ(qc.quality, 80u);
        EXPECT_EQ(qc.coverage, 90u);
        // As last starts at 0, the first sample has to raise the progress too.
        EXPECT_GT(c->progress, last);
        last = c->progress;
        EXPECT_LE(c->preOverlay, 100u);
        EXPECT_LE(c->overlay, 100u);
    }
    EXPECT_EQ(c->target, 5);
    EXPECT_EQ(c->progress, 100u);
    // Past the target: accepted, nothing merged.
    Picture p = PictureOf(touches.Touch(0, 7), 60, 70);
    // The values 60 and 70 differ from the earlier 80 and 90, which shows that the figures of this
    // image are reported even though its sample is not merged.
    QualityCoverage qc{};
    TemplateHandle h = nullptr;
    enrolGetTemplate(c.get(), &h);
    ASSERT_EQ(enrolAddImage(c.get(), &p.image, nullptr, nullptr, 0, &qc), ALG_API_OK);
    EXPECT_EQ(qc.quality, 60u);
    EXPECT_EQ((*h)->setCount, 5u);
    EXPECT_EQ(c->added, 5);
    // Removing the newest sample lowers the progress again.
    ASSERT_EQ(enrolRemoveLastImage(c.get()), ALG_API_OK);
    EXPECT_EQ(c->added, 4);
    EXPECT_EQ(c->progress, 80u);
    EXPECT_EQ((*h)->setCount, 4u);
}

TEST_F(Api, UnusableArgumentsAndImages) {
    SelectType(0);
    Touches touches(0, 0xa92, Options());
    u32 max = 8;
    Context c(enrolInit(&max));
    Picture p = PictureOf(touches.Touch(0, 0));
    QualityCoverage qc{};
    struct Case {
        const char* what;
        void (*change)(AlgImage&);
    };
    const Case cases[] = {
        {"16-bit format", [](AlgImage& i) { i.format = ALG_FORMAT_RAW16; }},
        {"no frames", [](AlgImage& i) { i.frameCount = 0; }},
        {"no pixels", [](AlgImage& i) { i.data = nullptr; }},
        {"fewer bytes than pixels", [](AlgImage& i) { i.byteCount = 100; }},
        {"no width", [](AlgImage& i) { i.width = 0; }},
    };
    // Each case spoils one field of a fresh copy of a good image, so a refusal can be put down to
    // that field alone. The same image then goes to identification, which has to refuse it in the
    // same way.
    for (const Case& k : cases) {
        AlgImage image = p.image;
        k.change(image);
        EXPECT_EQ(enrolAddImage(c.get(), &image, nullptr, nullptr, 0, &qc), ALG_API_BAD_ARGUMENT) << k.what;
        // The starting value 5 is neither of the expected results. The checks below thus prove
        // that a refused call still writes -1 and 0, so a caller never reads a stale index as a
        // match.
        i32 index = 5, score = 5;
        TemplateHandle handles[1] = {*c->templateCell};
        EXPECT_EQ(identifyImage(&image, nullptr, handles, 1, &index, &score, &qc, kLevelWord, kStudyLevel),
                  ALG_API_BAD_ARGUMENT)
            << k.what;
        EXPECT_EQ(index, -1);
        EXPECT_EQ(score, 0);
    }
    EXPECT_EQ(c->added, 0);
    EXPECT_EQ(enrolAddImage(c.get(), &p.image, nullptr, nullptr, 0, nullptr), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(enrolAddImage(nullptr, &p.image, nullptr, nullptr, 0, &qc), ALG_API_BAD_ARGUMENT);
    // Identification over no templates.
    i32 index = 5, score = 5;
    // The array holds a real template, so the count of 0 is what gets refused.
    TemplateHandle handles[1] = {*c->templateCell};
    EXPECT_EQ(identifyImage(&p.image, nullptr, handles, 0, &index, &score, &qc, kLevelWord, kStudyLevel),
              ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(score, 0);
    // Blobs.
    TemplateHandle out = nullptr;
    u8 byte = 0;
    EXPECT_EQ(templateUnpack(nullptr, 10, nullptr, &out), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(templateUnpack(&byte, 0, nullptr, &out), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(templateUnpack(&byte, -4, nullptr, &out), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(templateUnpack(&byte, 1, nullptr, nullptr), ALG_API_BAD_ARGUMENT);
    // A pointer, a positive size and an output are enough to pass the argument checks; the single
    // byte then fails as a blob, with a different code.
    EXPECT_EQ(templateUnpack(&byte, 1, nullptr, &out), TEMPLATE_BLOB_CORRUPT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(templateGetPackedSize(nullptr), 0u);
    EXPECT_EQ(templatePack(nullptr, &byte), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(templatePack(*c->templateCell, nullptr), ALG_API_BAD_ARGUMENT);
    // Freeing a null handle has to be harmless; there is no result to check.
    templateFree(nullptr);
    u32 status = 9;
    EXPECT_EQ(templateStudy(nullptr), ALG_API_BAD_ARGUMENT);
    // Nothing has matched in this test, and that is no error: the call succeeds and overwrites the
    // 9 with 0.
    EXPECT_EQ(templateStudy(&status), ALG_API_OK);
    EXPECT_EQ(status, 0u);
    i32 slot = 0;
    EXPECT_EQ(templateCheckDuplicate(nullptr, *c->templateCell, nullptr, &slot), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(templateCheckDuplicate(*c->templateCell, *c->templateCell, nullptr, nullptr), ALG_API_BAD_ARGUMENT);
    EXPECT_EQ(getAlgVersion(nullptr), ALG_API_BAD_ARGUMENT);
}

TEST_F(Api, VersionText) {
    SelectType(0);
    char text[64];
    // The filling holds no zero byte, so the comparison below succeeds only if the call writes the
    // terminator itself.
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(getAlgVersion(text), ALG_API_OK);
    EXPECT_STREQ(text, "Sorvel_v_3.02.00.15");
}

TEST_F(Api, AnOlderBlobIsRefusedWithoutAHandle) {
    SelectType(10);
    Touches touches(10, 0xa93, Options());
    Context c = Enrol(touches, 0, 3, 50);
    std::vector<u8> blob = Packed(*c->templateCell);
    // The format version (offset 11) as an older writer wrote it, checksum
    // made right again.
    const u32 older = 30200;
    // The field sits at an odd offset, so it is written with memcpy instead of through a u32
    // pointer.
    std::memcpy(&blob[11], &older, 4);
    u32 table[256];
    TemplateBlobCrcTableInit(table);
    // The checksum covers the blob from offset 10 to its end, which includes the version at offset
    // 11, and is stored at offset 1, outside that range. Left stale, it would no longer fit the
    // contents and the blob could be refused for that instead of its version.
    const u32 crc = TemplateBlobCrc32(blob.data() + 10, table, static_cast<u32>(blob.size() - 10));
    std::memcpy(&blob[1], &crc, 4);
    TemplateHandle out = nullptr;
    EXPECT_EQ(templateUnpack(blob.data(), static_cast<i32>(blob.size()), nullptr, &out), TEMPLATE_BLOB_OLDER);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Api, IdentificationFindsItsFingerInEitherOrder) {
    SelectType(0);
    Touches touches(0, 0xa94, Options());
    // Enrolment uses touches 0 to 7 and the probes below 12 to 17, so no probe is a picture the
    // template was built from.
    Context a = Enrol(touches, 1, 8);
    Context b = Enrol(touches, 2, 8);
    // Unpacked copies, as the adapter holds stored templates.
    TemplateHandle ha = nullptr, hb = nullptr;
    const std::vector<u8> blobA = Packed(*a->templateCell), blobB = Packed(*b->templateCell);
    ASSERT_EQ(templateUnpack(blobA.data(), static_cast<i32>(blobA.size()), nullptr, &ha), ALG_API_OK);
    ASSERT_EQ(templateUnpack(blobB.data(), static_cast<i32>(blobB.size()), nullptr, &hb), ALG_API_OK);
    int genuine = 0, found = 0;
    for (int k = 12; k < 18; ++k) {
        for (int finger : {1, 2}) {
            Picture p = PictureOf(touches.Touch(finger, k));
            QualityCoverage qc{};
            TemplateHandle ab[2] = {ha, hb};
            TemplateHandle ba[2] = {hb, ha};
            i32 i1 = 0, s1 = 0, i2 = 0, s2 = 0;
            ASSERT_EQ(identifyImage(&p.image, nullptr, ab, 2, &i1, &s1, &qc, kLevelWord, kStudyLevel), ALG_API_OK);
            ASSERT_EQ(identifyImage(&p.image, nullptr, ba, 2, &i2, &s2, &qc, kLevelWord, kStudyLevel), ALG_API_OK);
            // The same template, with the same score, whatever came first.
            const TemplateHandle first = i1 >= 0 ? ab[i1] : nullptr;
            const TemplateHandle second = i2 >= 0 ? ba[i2] : nullptr;
            // Handles are compared rather than indexes, because the same template has index 0 in
            // one array and 1 in the other.
            EXPECT_EQ(first, second) << "finger " << finger << " touch " << k;
            if (i1 >= 0 && i2 >= 0) {
                EXPECT_EQ(s1, s2);
            }
            ++genuine;
            // A missed finger just lowers this count, whereas accepting the wrong one fails the
            // test at once. Six touches of two fingers give 12 probes, so at least 6 have to be
            // found.
            if (first == (finger == 1 ? ha : hb)) ++found;
            if (first != nullptr) {
                EXPECT_EQ(first, finger == 1 ? ha : hb) << "wrong finger accepted";
            }
        }
    }
    std::printf("found %d of %d genuine probes\n", found, genuine);
    EXPECT_GE(found, genuine / 2);
    templateFree(ha);
    templateFree(hb);
}

TEST_F(Api, UnusableTemplatesAndProbesAreNoMatch) {
    SelectType(0);
    Touches touches(0, 0xa98, Options());
    Context own = Enrol(touches, 1, 8);
    u32 max = 8;
    Context empty(enrolInit(&max));  // no samples
    // A template of a type the matcher does not take.
    auto** cell = static_cast<AlgTemplate**>(ApiMalloc(sizeof(AlgTemplate*)));
    ASSERT_EQ(AlgTemplateCreate(cell, 8, Config(1, 60, 128)), ALG_OK);
    TemplateHandle other = cell;
    Picture p = PictureOf(touches.Touch(1, 12));
    QualityCoverage qc{};
    // The two unusable templates stand before the good one. Index 2 then proves that they are
    // passed over without ending the search, and that the index counts positions in the caller's
    // array.
    TemplateHandle handles[3] = {*empty->templateCell, other, *own->templateCell};
    i32 index = -5, score = -5;
    ASSERT_EQ(identifyImage(&p.image, nullptr, handles, 3, &index, &score, &qc, kLevelWord, kStudyLevel), ALG_API_OK);
    EXPECT_EQ(index, 2);
    EXPECT_GT(score, 0);
    // A blank probe: no points, no match, no error.
    std::vector<u8> blank(p.pixels.size(), 255);
    AlgImage image = p.image;
    // The blank buffer has the size of the real picture, so the byte count still fits and the
    // image passes the argument checks.
    image.data = blank.data();
    index = -5;
    score = -5;
    ASSERT_EQ(identifyImage(&image, nullptr, handles, 3, &index, &score, &qc, kLevelWord, kStudyLevel), ALG_API_OK);
    EXPECT_EQ(index, -1);
    EXPECT_LE(score, 0);
    // A level word the matcher does not know fails the identification.
    EXPECT_EQ(identifyImage(&p.image, nullptr, handles, 3, &index, &score, &qc, 0x303, kStudyLevel), ALG_API_FAILED);
    templateFree(other);
}

TEST_F(Api, AReadTemplateMatchesAsTheOriginal) {
    SelectType(0);
    Touches touches(0, 0xa95, Options());
    Context c = Enrol(touches, 3, 8);
    const std::vector<u8> blob = Packed(*c->templateCell);
    TemplateHandle read = nullptr;
    ASSERT_EQ(templateUnpack(blob.data(), static_cast<i32>(blob.size()), nullptr, &read), ALG_API_OK);
    // A second read of the same blob is the reference: reading measures
    // what enrolment leaves for the full template.
    TemplateHandle again = nullptr;
    // The second template has been through one more pack and unpack than the first. Anything lost
    // on the way would show as a different index or score.
    const std::vector<u8> repacked = Packed(read);
    ASSERT_EQ(templateUnpack(repacked.data(), static_cast<i32>(repacked.size()), nullptr, &again), ALG_API_OK);
    for (int k = 10; k < 16; ++k) {
        // Finger 3 is the enrolled one and finger 4 is not, so the two templates have to agree on
        // strangers as well.
        for (int finger : {3, 4}) {
            Picture p = PictureOf(touches.Touch(finger, k));
            QualityCoverage qc{};
            i32 i1 = 0, s1 = 0, i2 = 0, s2 = 0;
            // Matching leaves state in the driver. Resetting it before each call gives both
            // templates the same start, so a difference can come only from the templates.
            MatchDriverStateReset();
            ASSERT_EQ(identifyImage(&p.image, nullptr, &read, 1, &i1, &s1, &qc, kLevelWord, kStudyLevel), ALG_API_OK);
            MatchDriverStateReset();
            ASSERT_EQ(identifyImage(&p.image, nullptr, &again, 1, &i2, &s2, &qc, kLevelWord, kStudyLevel),
                      ALG_API_OK);
            EXPECT_EQ(i1, i2);
            EXPECT_EQ(s1, s2);
        }
    }
    templateFree(read);
    templateFree(again);
}

// Goes through three stages on one template: matches that must not teach it, matches until one
// teaches it, and a match whose template is freed before the study. The order matters, since the
// first stage needs a template that has learnt nothing.
TEST_F(Api, StudyOnceAndNeverOnAFreedTemplate) {
    SelectType(0);
    Touches touches(0, 0xa96, Options());
    Context c = Enrol(touches, 5, 8);
    const std::vector<u8> blob = Packed(*c->templateCell);
    TemplateHandle h = nullptr;
    ASSERT_EQ(templateUnpack(blob.data(), static_cast<i32>(blob.size()), nullptr, &h), ALG_API_OK);
    // With study level 0 (the product's configuration) a match does not
    // make the template learn.
    int matchedWithout = 0;
    for (int k = 9; k < 20; ++k) {
        Picture p = PictureOf(touches.Touch(5, k));
        QualityCoverage qc{};
        i32 index = -1, score = 0;
        ASSERT_EQ(identifyImage(&p.image, nullptr, &h, 1, &index, &score, &qc, kLevelWord, 0), ALG_API_OK);
        u32 status = 99;
        ASSERT_EQ(templateStudy(&status), ALG_API_OK);
        if (index == 0) ++matchedWithout;
        EXPECT_EQ(status, 0u);
    }
    // Without at least one match, the zero statuses above would prove nothing about the study
    // level.
    EXPECT_GT(matchedWithout, 0);
    const u32 slotsBefore = (*h)->setCount;
    EXPECT_EQ((*h)->studyCount + (*h)->studyAddCount, 0u);
    bool studied = false;
    // A match need not teach the template anything, so the loop goes on until one study reports a
    // change.
    for (int k = 9; k < 20 && !studied; ++k) {
        Picture p = PictureOf(touches.Touch(5, k));
        QualityCoverage qc{};
        i32 index = -1, score = 0;
        ASSERT_EQ(identifyImage(&p.image, nullptr, &h, 1, &index, &score, &qc, kLevelWord, 1), ALG_API_OK);
        if (index != 0) continue;
        u32 status = 99;
        ASSERT_EQ(templateStudy(&status), ALG_API_OK);
        EXPECT_LE(status, 5u);
        if (status > 0) {
            studied = true;
            // The template learnt: slots added or replaced.
            EXPECT_GT((*h)->studyCount + (*h)->studyAddCount, 0u);
            // A replaced slot leaves the count as it was, so the count may stay equal; the packed
            // bytes have to differ in either case.
            EXPECT_GE((*h)->setCount, slotsBefore);
            EXPECT_NE(Packed(h), blob);
        }
        // The first study uses up the match, so a second one without a new identification finds
        // nothing to do.
        u32 again = 99;
        ASSERT_EQ(templateStudy(&again), ALG_API_OK);
        EXPECT_EQ(again, 0u);
    }
    EXPECT_TRUE(studied);
    // Free the template that matched last: the study then has nothing to do.
    bool matched = false;
    for (int k = 20; k < 30 && !matched; ++k) {
        Picture p = PictureOf(touches.Touch(5, k));
        QualityCoverage qc{};
        i32 index = -1, score = 0;
        ASSERT_EQ(identifyImage(&p.image, nullptr, &h, 1, &index, &score, &qc, kLevelWord, 1), ALG_API_OK);
        // No study follows this match, so it is still pending when the template is freed.
        matched = index == 0;
    }
    ASSERT_TRUE(matched);
    EXPECT_NE(g_matchApi.lastMatched, nullptr);
    templateFree(h);
    // Freeing has to drop this reference as well; otherwise the study below would work on freed
    // memory.
    EXPECT_EQ(g_matchApi.lastMatched, nullptr);
    u32 status = 99;
    EXPECT_EQ(templateStudy(&status), ALG_API_OK);
    EXPECT_EQ(status, 0u);
}

TEST_F(Api, DuplicateCheckFindsItsOwnFingerAndLeavesTheCounter) {
    SelectType(0);
    Touches touches(0, 0xa97, Options());
    Context a = Enrol(touches, 6, 8);
    Context b = Enrol(touches, 7, 8);
    TemplateHandle ha = *a->templateCell, hb = *b->templateCell;
    // A value other than zero shows up both a counter that was reset and one that moved on during
    // the check.
    g_matchDriver.conditionCounter = 7;
    i32 slot = -5;
    // The same template stands on both sides, the surest duplicate there is. The starting -5 lies
    // outside the accepted 0 to 1, so the call has to write the slot.
    ASSERT_EQ(templateCheckDuplicate(ha, ha, nullptr, &slot), ALG_API_OK);
    EXPECT_GE(slot, 0);
    EXPECT_LE(slot, 1);
    EXPECT_EQ(g_matchDriver.conditionCounter, 7);
    ASSERT_EQ(templateCheckDuplicate(ha, hb, nullptr, &slot), ALG_API_OK);
    // Different fingers are an ordinary outcome: the call still succeeds, and -1 in the slot says
    // that no duplicate was found.
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(g_matchDriver.conditionCounter, 7);
}

}  // namespace
