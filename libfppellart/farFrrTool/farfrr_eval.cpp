// The FAR/FRR evaluation: every finger's template and samples are loaded
// from the tool's data directories; the FAR run matches every sample of
// every finger against the template of every other finger, the FRR run each
// finger's samples against its own template (which learns from each match;
// the stored file is not changed). Each attempt and the rates go to the
// result log.
//
// A finger without a usable template (none stored, none could be built, or
// one the matcher cannot read) takes part in neither rate; the runs log how
// many were left out.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include "massProductTool/tool_owned.h"

#include "algorithm/alg_calls.h"
#include "common/wq_log.h"
#include "common/wq_mem.h"
#include "farFrrTool/farfrr_tool.h"

// Both test runs load the fingers on demand through GetFingerInfo, which fills one shared table of
// records and then leaves it alone until DeleteFingerInfo empties it. For each finger a run
// unpacks the packed template into a matcher handle of its own, passes samples one at a time
// through Identify, counts the outcomes and hands the totals to Report. The count below and the
// table pointer change together: -1 means nothing is loaded, 0 or more means the table exists. A
// changed directory or template source takes effect only after DeleteFingerInfo.
s32 gFingerNum = -1;

namespace {

// The loaded fingers: a table of records allocated one by one as fingers
// are loaded (a record is about 30 KB).
FarFrrFingerRecord** g_fingers = nullptr;

// An alphabetical listing of a directory; entries freed with it.
struct Listing {
    struct dirent** entries = nullptr;
    int count = -1;  // -1: the directory could not be listed
    // scandir also returns "." and "..", so an ordinary empty directory gives a count of 2, not 0;
    // callers filter those names out with Dots.
    explicit Listing(const char* dir) { count = scandir(dir, &entries, nullptr, alphasort); }
    ~Listing() {
        // scandir allocates each entry and the array with malloc, hence free rather than gfree.
        // After a failed listing the count is -1, so the loop does not run and the null array is
        // freed harmlessly.
        for (int i = 0; i < count; ++i) free(entries[i]);
        free(entries);
    }
    // A copy would free the same entries a second time.
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    const char* Name(int i) const { return entries[i]->d_name; }
};

bool Dots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Walks all FARFRR_MAX_SAMPLES slots instead of sampleCount; this works because records come
// zeroed from galloc0, so slots that were never filled hold null.
void FreeRecord(FarFrrFingerRecord* record) {
    if (record == nullptr) return;
    gfree(record->templateData);
    for (u32 k = 0; k < FARFRR_MAX_SAMPLES; ++k) {
        gfree(record->samples[k].data);
        gfree(record->rawSamples[k].data);
    }
    gfree(record);
}

// Takes a packed template as stored, from files with "template" in their name. With several such
// files the winner depends on readdir's order, which is not sorted. A file that cannot be read
// leaves the earlier choice in place, and with no file at all templateData stays null, which
// Unpack later turns into a skipped finger.
void getTemplateFromFile(const char* dir, FarFrrFingerRecord* record) {
    WQ_ENTER();
    DIR* d = opendir(dir);
    if (d == nullptr) {
        WQ_INVALID_PARAM();
        WQ_EXIT();
        return;
    }
    while (const struct dirent* entry = readdir(d)) {
        if (Dots(entry->d_name) || strstr(entry->d_name, "template") == nullptr) continue;
        char path[FARFRR_PATH_SIZE];
        if (FarFrrPath(path, "./%s/%s", dir, entry->d_name) == 0 || FarFrrIsDataFile(path) == 0) continue;
        u8* blob = nullptr;
        u32 size = 0;
        if (readWholeTemplateToFile(path, &blob, &size) == 0) continue;
        // The last one read wins.
        gfree(record->templateData);
        record->templateData = blob;
        record->templateSize = size;
        WQ_LOGT("%s selected, templateSize=%d", path, static_cast<int>(size));
    }
    closedir(d);
    WQ_EXIT();
}

// Builds the template by enrolling the directory's images instead of reading a stored one. It goes
// over the sorted listing twice: first to count the images, because the enrolment's target is set
// before the first image is added, then to read and merge them. Files with "template" in their
// name are left out of both passes. The packed result replaces the record's template only if
// packing succeeds.
void getTemplateFromFileDynamiclly(const char* dir, FarFrrFingerRecord* record) {
    WQ_ENTER();
    Listing list(dir);
    if (list.count <= 0) {
        WQ_LOGW("no template files in %s.", dir);
        WQ_EXIT();
        return;
    }
    u32 count = 0;
    for (int i = 0; i < list.count; ++i) {
        if (!Dots(list.Name(i)) && FarFrrIsDataFile(list.Name(i)) != 0 && strstr(list.Name(i), "template") == nullptr) {
            ++count;
        }
    }
    WQ_LOGT("%s, templateNum=%d", dir, static_cast<int>(count));
    u32 samples = FARFRR_ENROL_SAMPLES;
    EnrolContext* enrol = AlgCallEnrolStart(&samples);
    if (enrol == nullptr) {
        WQ_INVALID_PARAM();
        WQ_EXIT();
        return;
    }
    // The target is the number of files found, not the number merged: with 12 files of which 2 are
    // unreadable or refused, target is 12 while added ends at 10.
    enrol->target = static_cast<u16>(count);
    ToolOwned<> condition = ToolAlloc(FARFRR_CONDITION_SIZE);
    u32 added = 0;
    // If the condition buffer could not be allocated, no image is added, yet control still reaches
    // enrolDestroy below, so the enrolment is closed.
    for (int i = 0; i < list.count && condition != nullptr; ++i) {
        const char* name = list.Name(i);
        char path[FARFRR_PATH_SIZE];
        if (Dots(name) || strstr(name, "template") != nullptr || FarFrrPath(path, "./%s/%s", dir, name) == 0 ||
            FarFrrIsDataFile(path) == 0) {
            continue;
        }
        AlgImage image{};
        u16* raw = nullptr;
        u8 side[FARFRR_SIDE_BLOCK_SIZE];
        // The condition buffer is reused for every image: this call is given it for the current
        // frame, and the enrolment receives it right after.
        if (readOneFrameToFile(path, &image, &raw, condition.get(), side) == 0) {
            WQ_LOGE("outImage format error, %s", path);
            continue;
        }
        WQ_LOGT("%s selected", path);
        QualityCoverage qc{image.coverage, image.quality};
        const u32 r = AlgCallEnrolAddImage(enrol, &image, condition.get(), nullptr, raw, 0, &qc);
        // Both buffers belong to this loop and are released before r is tested, so a refused image
        // does not leak them.
        gfree(image.data);
        gfree(raw);
        if (r != 0) {
            WQ_LOGE("enrolAddImage failed, error: 0x%x", r);
            printf("enrolAddImage failed, error: 0x%x\n", r);
            continue;
        }
        ++added;
    }
    WQ_LOGT("%s, templateNum=%d", dir, static_cast<int>(added));
    TemplateHandle handle = nullptr;
    const u32 got = enrolGetTemplate(enrol, &handle);
    if (got != 0 || handle == nullptr) {
        WQ_LOGE("enrolGetTemplate failed, error: 0x%x", got);
        printf("enrolGetTemplate failed, error: 0x%x\n", got);
    } else {
        u8* blob = nullptr;
        u32 size = 0;
        // AlgPackTemplate reports success with a nonzero value, unlike the enrolment calls above,
        // where 0 is success.
        if (AlgPackTemplate(handle, &blob, &size) != 0) {
            gfree(record->templateData);
            // The record takes ownership of the blob; FreeRecord releases it.
            record->templateData = blob;
            record->templateSize = size;
            WQ_LOGT("%s created, templateSize=%d", dir, static_cast<int>(size));
        } else {
            WQ_LOGE("templatePack failed");
        }
    }
    (void)enrolDestroy(enrol);
    WQ_EXIT();
}

// Fills samples, rawSamples and sampleNames under one shared index that advances only after a
// successful read, so the arrays have no gaps. With files a, b and c where b is unreadable, a
// lands in slot 0, c in slot 1 and sampleCount is 2. The listing is sorted, so sample indexes in
// the logs stay the same between runs over the same files.
void getSampleFromFile(const char* dir, FarFrrFingerRecord* record) {
    WQ_ENTER();
    Listing list(dir);
    if (list.count <= 0) {
        WQ_LOGW("no sample files in %s.", dir);
        WQ_EXIT();
        return;
    }
    u32 k = 0;
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.Name(i);
        char path[FARFRR_PATH_SIZE];
        if (Dots(name) || FarFrrPath(path, "%s/%s", dir, name) == 0 || FarFrrIsDataFile(path) == 0) continue;
        // Tested after the file filter, so the error is logged only when a further data file
        // really exists, not for stray entries behind the last sample.
        if (k == FARFRR_MAX_SAMPLES) {
            WQ_LOGE("%s holds more than %d samples, the rest are not loaded", dir, static_cast<int>(FARFRR_MAX_SAMPLES));
            break;
        }
        u16* raw = nullptr;
        if (readOneFrameToFile(path, &record->samples[k], &raw, nullptr, nullptr) == 0) {
            WQ_LOGE("outImage format error, %s", path);
            continue;
        }
        // The raw frame is kept only as a byte pointer, and the record owns it from here on.
        record->rawSamples[k].data = reinterpret_cast<u8*>(raw);
        WQ_LOGT("%s selected", path);
        // Copies the whole path buffer, so a sampleNames entry must be at least FARFRR_PATH_SIZE
        // bytes long.
        memcpy(record->sampleNames[k], path, sizeof(path));
        ++k;
    }
    record->sampleCount = k;
    WQ_LOGT("%s, sampleCount=%d", dir, static_cast<int>(k));
    WQ_EXIT();
}

// A matcher handle of the finger's template, or NULL.
TemplateHandle Unpack(const FarFrrFingerRecord* finger) {
    // The upper bound keeps the cast to i32 below from turning a huge size negative.
    if (finger->templateData == nullptr || finger->templateSize == 0 || finger->templateSize > 0x7FFFFFFFu) {
        return nullptr;
    }
    TemplateHandle handle = nullptr;
    // Each call makes a separate handle, which the caller must release with templateFree.
    const u32 r = templateUnpack(finger->templateData, static_cast<i32>(finger->templateSize), nullptr, &handle);
    if (r != 0) {
        WQ_LOGE("templateUnpack failed, error: 0x%x", r);
        return nullptr;
    }
    return handle;
}

// One identification of a copy of the sample (the matcher may write into the
// image) with an empty condition record.
void Identify(const AlgImage& sample, const u8* condition, TemplateHandle handle, u8 studyLevel, s32* index,
              s32* score) {
    *index = -1;
    *score = 0;
    // This copies the image's fields, including the pointer to the record's pixels; the pointer is
    // redirected to the private buffer before the matcher sees it.
    AlgImage copy = sample;
    // Asks for at least one byte, so a null result can only mean that the allocation failed, not
    // that the sample was empty.
    ToolOwned<> pixels = ToolAlloc(sample.byteCount != 0 ? sample.byteCount : 1u);
    if (pixels == nullptr) {
        WQ_INVALID_PARAM();
        return;
    }
    memcpy(pixels.get(), sample.data, sample.byteCount);
    copy.data = pixels.get();
    QualityCoverage qc{sample.coverage, sample.quality};
    // The handle is passed as a list of one template. If the call fails without writing its
    // outputs, index -1 and score 0 remain, which both runs read as no match.
    const u32 r = AlgCallIdentifyImage(&copy, condition, &handle, 1, index, score, &qc, 0, studyLevel);
    if (r != 0) WQ_LOGE("identifyImage failed, error: 0x%x", r);
}

// The rate of a run: printed, logged and written to the result log; nothing
// when there was no attempt.
void Report(bool far, u32 hits, u32 attempts, u32 skipped) {
    const char* run = far ? "far" : "frr";
    if (skipped != 0) WQ_LOGW("%s: %d fingers without a usable template left out", run, static_cast<int>(skipped));
    // Guards the division below. The warning about skipped fingers comes first, so it appears even
    // when no attempt was made.
    if (attempts == 0) return;
    // The rate is a fraction and only the result log shows a percentage: 3 hits in 200 attempts
    // give 0.015 here and 1.5000 % there.
    const float rate = static_cast<float>(hits) / static_cast<float>(attempts);
    const int h = static_cast<int>(hits);
    const int n = static_cast<int>(attempts);
    printf("%sRate=%f, %d/%d\n", run, static_cast<double>(rate), h, n);
    WQ_LOGT("%sRate=%f, %d/%d", run, static_cast<double>(rate), h, n);
    if (far) {
        printFarFrrLog("[ FAR ] False Accepted: %.4f %%  Fail Match: %d/%d", static_cast<double>(rate * 100.0f), h, n);
    } else {
        printFarFrrLog("[ FRR ] False Rejected: %.4f %%  Fail Match: %d/%d", static_cast<double>(rate * 100.0f), h, n);
    }
}

}  // namespace

extern "C" {

// Gives a borrowed pointer that stays valid until DeleteFingerInfo; an index out of range, or
// nothing loaded, gives null.
const FarFrrFingerRecord* FarFrrFinger(s32 index) {
    return g_fingers != nullptr && index >= 0 && index < gFingerNum ? g_fingers[index] : nullptr;
}

// Returns 1 only on the call that performs the load. A call that finds the fingers already loaded
// returns 0, just like a failure, so the test runs ignore the result and go by gFingerNum.
u32 GetFingerInfo(FarFrrParam* param) {
    WQ_ENTER();
    if (param == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    if (gFingerNum != -1) {
        WQ_LOGT("done, gFingerNum=%d", gFingerNum);
        return 0;
    }
    Listing list(FARFRR_TEMPLATE_ROOT);
    if (list.count < 0) {
        WQ_LOGE("cannot list %s", FARFRR_TEMPLATE_ROOT);
        return 0;
    }
    if (list.count == 0) {
        WQ_LOGW("no templates in %s.", FARFRR_TEMPLATE_ROOT);
        return 0;
    }
    g_fingers = static_cast<FarFrrFingerRecord**>(galloc0(FARFRR_MAX_FINGERS * sizeof(FarFrrFingerRecord*)));
    if (g_fingers == nullptr) {
        WQ_INVALID_PARAM();
        return 0;
    }
    // Leaves -1 only once the table exists. The failures above keep it at -1, so a later call
    // tries again.
    gFingerNum = 0;
    for (int i = 0; i < list.count; ++i) {
        const char* name = list.Name(i);
        if (Dots(name)) continue;
        if (static_cast<u32>(gFingerNum) == FARFRR_MAX_FINGERS) {
            WQ_LOGE("more than %d fingers in %s, the rest are not loaded", static_cast<int>(FARFRR_MAX_FINGERS),
                    FARFRR_TEMPLATE_ROOT);
            break;
        }
        char dir[FARFRR_PATH_SIZE];
        char sampleDir[FARFRR_PATH_SIZE];
        if (FarFrrPath(dir, "%s/%s", FARFRR_TEMPLATE_ROOT, name) == 0 ||
            FarFrrPath(sampleDir, "%s/%s", FARFRR_SAMPLE_ROOT, name) == 0) {
            continue;
        }
        // The zeroing matters: it terminates the name copied below, and it leaves null pointers
        // and a sample count of 0 when a loader returns early.
        FarFrrFingerRecord* record = static_cast<FarFrrFingerRecord*>(galloc0(sizeof(FarFrrFingerRecord)));
        if (record == nullptr) {
            WQ_INVALID_PARAM();
            break;
        }
        // The name fits: the directory path built from it did.
        memcpy(record->name, name, strnlen(name, sizeof(record->name) - 1));
        // Only the low byte selects the source: 0x0201 reads stored templates just as 1 does, and
        // any other low byte builds them from images.
        if ((param->templateSource & 0xFFu) == 1u) {
            WQ_LOGT("%s, direct get template", dir);
            getTemplateFromFile(dir, record);
        } else {
            WQ_LOGT("%s, dynamic get template", dir);
            getTemplateFromFileDynamiclly(dir, record);
        }
        // Samples are loaded even if no template was obtained, because the FAR run can still match
        // them against other fingers.
        getSampleFromFile(sampleDir, record);
        g_fingers[gFingerNum] = record;
        ++gFingerNum;
    }
    WQ_EXIT();
    return 1;
}

void DeleteFingerInfo(void) {
    WQ_ENTER();
    if (gFingerNum >= 0 && g_fingers != nullptr) {
        // The records go before the table that holds their pointers.
        for (s32 i = 0; i < gFingerNum; ++i) FreeRecord(g_fingers[i]);
        gfree(g_fingers);
        g_fingers = nullptr;
    }
    // Back to -1, so the next GetFingerInfo reads the directories again.
    gFingerNum = -1;
    WQ_EXIT();
}

// Tries each usable template against the samples of all other fingers: 3 usable fingers with 5
// samples each give 3 x 10 = 30 attempts. If loading failed, gFingerNum is -1 and the loop does
// not run; Report then prints no rate, and the return value is still 1.
u32 startFarTest(FarFrrParam* param) {
    WQ_ENTER();
    ToolOwned<> condition = ToolAlloc(FARFRR_CONDITION_SIZE);
    (void)GetFingerInfo(param);
    WQ_LOGT("far: gFingerNum=%d", gFingerNum);
    printFarFrrLog("%s", "==============================start far test==============================");
    u32 attempts = 0;
    u32 accepted = 0;
    u32 skipped = 0;
    for (s32 t = 0; t < gFingerNum && condition != nullptr; ++t) {
        const FarFrrFingerRecord* base = g_fingers[t];
        TemplateHandle handle = Unpack(base);
        if (handle == nullptr) {
            ++skipped;
            continue;
        }
        // Only the template side needs a usable template; samples of a finger whose own template
        // was skipped are still tried here.
        for (s32 s = 0; s < gFingerNum; ++s) {
            if (s == t) continue;
            const FarFrrFingerRecord* other = g_fingers[s];
            printf("[far test] [template]:%s [sample]:%s.\n", base->name, other->name);
            for (u32 k = 0; k < other->sampleCount; ++k) {
                s32 index = -1;
                s32 score = 0;
                const AlgImage& sample = other->samples[k];
                // Study level 0 is passed and templateStudy is not called, unlike in the FRR run,
                // since one handle serves all the attempts of this template.
                Identify(sample, condition.get(), handle, 0, &index, &score);
                // Both conditions must hold: index 0 with score 0 does not count as accepted.
                const bool falseAccept = index >= 0 && score > 0;
                if (falseAccept) {
                    ++accepted;
                    WQ_LOGT("result=%d, score=%d, quality=%d, coverage=%d, baseFingerType=%s, fingerType=%s, "
                            "sampleIndex=%d!!!!!!!!!!!!",
                            index, score, sample.quality, sample.coverage, base->name, other->name,
                            static_cast<int>(k));
                } else {
                    WQ_LOGT("result=%d, score=%d, quality=%d, coverage=%d, baseFingerType=%s, fingerType=%s, "
                            "sampleIndex=%d",
                            index, score, sample.quality, sample.coverage, base->name, other->name,
                            static_cast<int>(k));
                }
                // "Fail" marks an error of the matcher, here an acceptance of the wrong finger;
                // "Success" means the sample was rightly turned away.
                printFarFrrLog("%s, %s, [%7s] %2d", other->sampleNames[k], base->name,
                               falseAccept ? "Fail" : "Success", index);
                ++attempts;
            }
        }
        templateFree(handle);
    }
    Report(true, accepted, attempts, skipped);
    WQ_EXIT();
    return 1;
}

// Matches each finger's samples against its own template, so 3 usable fingers with 5 samples each
// give 15 attempts. Because the handle may learn after a match, the outcome of a sample can depend
// on those before it, and the sorted loading order is part of the result.
u32 startFrrTest(FarFrrParam* param) {
    WQ_ENTER();
    ToolOwned<> condition = ToolAlloc(FARFRR_CONDITION_SIZE);
    (void)GetFingerInfo(param);
    WQ_LOGT("frr: gFingerNum=%d", gFingerNum);
    printFarFrrLog("%s", "==============================start frr test==============================");
    u32 attempts = 0;
    u32 rejected = 0;
    u32 skipped = 0;
    for (s32 f = 0; f < gFingerNum && condition != nullptr; ++f) {
        const FarFrrFingerRecord* finger = g_fingers[f];
        printf("[frr test] [template]:%s [sample]:%s.\n", finger->name, finger->name);
        TemplateHandle handle = Unpack(finger);
        if (handle == nullptr) {
            ++skipped;
            continue;
        }
        for (u32 k = 0; k < finger->sampleCount; ++k) {
            s32 index = -1;
            s32 score = 0;
            const AlgImage& sample = finger->samples[k];
            Identify(sample, condition.get(), handle, 1, &index, &score);
            // The exact opposite of the FAR run's acceptance test, so both rates judge a match by
            // the same rule.
            const bool falseReject = index < 0 || score <= 0;
            if (falseReject) {
                ++rejected;
                WQ_LOGT("result=%d, score=%d, quality=%d, coverage=%d, fingerType=%s, sampleIndex=%d!!!!!!!!!!!!",
                        index, score, sample.quality, sample.coverage, finger->name, static_cast<int>(k));
            } else {
                // The unpacked copy learns; later samples match against it.
                u32 status = 0;
                (void)templateStudy(&status);
                // The status starts at 0, so if templateStudy leaves it unwritten this step is
                // skipped.
                if (status > 1) (void)templateAfterStudy(handle);
                WQ_LOGT("templateStudy updatestatus:%d, template size:%d.", static_cast<int>(status),
                        static_cast<int>(templateGetPackedSize(handle)));
                WQ_LOGT("result=%d, score=%d, quality=%d, coverage=%d, fingerType=%s, sampleIndex=%d", index, score,
                        sample.quality, sample.coverage, finger->name, static_cast<int>(k));
            }
            printFarFrrLog("%s, %s, [%7s] %2d", finger->sampleNames[k], finger->name,
                           falseReject ? "Fail" : "Success", index);
            ++attempts;
        }
        // Whatever the handle learned is dropped here; the packed template in the record is
        // unchanged, so a second run starts from the same state.
        templateFree(handle);
    }
    Report(false, rejected, attempts, skipped);
    WQ_EXIT();
    return 1;
}

}  // extern "C"
