// fp_match_eval: accuracy and speed of enrolment and identification on a
// folder of touches, through the matching API as the adapter calls it.
//
//   fp_match_eval DIR [--enrol E] [--type T]
//
// DIR holds fFFF_tTT.pgm per touch: 8-bit images are taken as normalised
// images without a condition record; 16-bit images (maxval 4095) are raw
// frames of the sensor type, run through the preprocessing pipeline after
// the base frame base.pgm. The first E touches of each finger (default 8)
// are enrolled; each template is packed and unpacked as the store keeps it.
// Every later touch is matched against its own finger's template (genuine)
// and against every other finger's template one at a time (impostor), with
// the level word and study level of the adapter's configuration row (1 and
// 0); templates do not learn during the run. Printed: each false accept,
// the attempts, FRR and FAR at the matcher's decision, the score
// distributions, the times, and a last summary line
//   genuine=G impostor=I frr=X far=Y extract_ms=A identify_ms_per_template=B enrol_failures=N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "match/match_api.h"
#include "preprocess/preprocess_api.h"

namespace {

constexpr u32 kLevelWord = 1;   // isEnableStudy of every configuration row
constexpr u8 kStudyLevel = 0;   // isEnableliveness

// Samples are kept as 16-bit values in row order whatever the depth of the file; maxval is what
// tells the two depths apart afterwards.
struct Pgm {
    u32 cols = 0, rows = 0, maxval = 0;
    std::vector<u16> samples;
};

// Reads a binary (P5) image, header first and then all samples in one block. On false, `out` may
// already hold the header fields of the refused file, so the callers drop it.
bool ReadPgm(const std::string& path, Pgm* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string magic;
    f >> magic;
    if (magic != "P5") return false;
    u32 fields[3];
    // Width, height and maxval, in that order. Whitespace and any number of `#` lines may stand
    // before each of them and are consumed before the number is read.
    for (u32& v : fields) {
        f >> std::ws;
        while (f.peek() == '#') {
            std::string line;
            std::getline(f, line);
            f >> std::ws;
        }
        if (!(f >> v)) return false;
    }
    // Exactly one whitespace byte separates maxval from the samples. Skipping with std::ws here
    // would also swallow leading samples whose value happens to be a whitespace code, such as 10
    // or 32.
    f.get();
    out->cols = fields[0];
    out->rows = fields[1];
    out->maxval = fields[2];
    if (out->cols == 0 || out->rows == 0 || out->cols * out->rows > ALG_MAX_PIXELS || out->maxval == 0 ||
        out->maxval > 65535)
        return false;
    const u32 n = out->cols * out->rows;
    // The format stores one byte per sample up to maxval 255 and two above it: a 108 x 88 frame
    // with maxval 4095 has 19008 bytes of samples.
    const u32 bytes = out->maxval > 255 ? 2 : 1;
    std::vector<unsigned char> raw(static_cast<size_t>(n) * bytes);
    if (!f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return false;
    out->samples.resize(n);
    for (u32 i = 0; i < n; ++i) {
        // Two-byte samples have the high byte first, so the bytes 0x0F 0xFF give 4095.
        out->samples[i] = bytes == 2 ? static_cast<u16>((raw[2 * i] << 8) | raw[2 * i + 1]) : raw[i];
    }
    return true;
}

// One touch as the matcher sees it: the 8-bit image with its quality and
// coverage, and the condition record of a raw frame.
struct Sample {
    // `image.data` points into this vector once Finish has run. Resizing it afterwards, or copying
    // the Sample, would leave the image pointing at the wrong storage.
    std::vector<u8> pixels;
    std::vector<u8> record;  // empty for 8-bit input
    AlgImage image{};

    // Needs `pixels` at its final size, since it takes both the pointer and the byte count from
    // it. Quality and coverage are not set here; `load` fills them in.
    void Finish(u32 cols, u32 rows) {
        image.data = pixels.data();
        image.width = static_cast<u16>(cols);
        image.height = static_cast<u16>(rows);
        image.format = ALG_FORMAT_U8;
        image.byteCount = static_cast<u32>(pixels.size());
        image.frameCount = 1;
    }
    // The data() of an empty vector need not be null, so the absence of a record is turned into a
    // null pointer explicitly.
    const u8* Record() const { return record.empty() ? nullptr : record.data(); }
};

// Finds the model by trying: selectModel puts each row into g_preprocApi.model, and the search
// stops at the first one whose type and size both fit, leaving it selected. Without a match the
// row tried last would stay in place, which is why the words are overwritten below.
bool SelectModelFor(u32 type, u32 rows, u32 cols) {
    for (u32 i = 0; i < MODEL_ROW_COUNT; ++i) {
        if (selectModel(i) != ALG_API_OK) continue;
        const SelectedModel& m = g_preprocApi.model;
        if (m.typeCode == type && m.rows == rows && m.cols == cols) return true;
    }
    // A size no model has: the model's words set as a selection would.
    g_preprocApi.model = SelectedModel{1, 0, 0, 0, rows, cols, type, 1, 0, 0};
    return false;
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Histogram {
    std::vector<i32> scores;
    void Print(const char* name) const {
        if (scores.empty()) return;
        // Sorts a copy, so the scores stay in the order of the attempts. For an even count the
        // median printed is the upper of the two middle values: index 2 of 4.
        std::vector<i32> s = scores;
        std::sort(s.begin(), s.end());
        std::printf("%s scores: min %d, median %d, max %d\n", name, s.front(), s[s.size() / 2], s.back());
        std::map<i32, int> buckets;
        // Zero and each negative score keep a bucket of their own, while positive scores round up
        // to a multiple of ten: 1 and 10 both go to key 10, printed as 1..10, and 11 goes to 20,
        // printed as 11..20.
        for (i32 v : s) buckets[v <= 0 ? v : (v + 9) / 10 * 10]++;
        for (const auto& [k, n] : buckets) {
            if (k <= 0) {
                std::printf("  %s score %d: %d\n", name, k, n);
            } else {
                std::printf("  %s score %d..%d: %d\n", name, k - 9, k, n);
            }
        }
    }
};

// Exit status 2 marks a wrong command line; the failures during the run return 1.
int Usage() {
    std::fprintf(stderr, "usage: fp_match_eval DIR [--enrol E] [--type T]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string dir = argv[1];
    int enrol = 8;
    int type = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--enrol" || a == "--type") && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            // Trailing characters, as in `8x`, are refused. The range up to 63 is shared by both
            // options; the number of enrolled touches is narrowed further after the loop.
            if (*end != 0 || v < 0 || v > 63) return Usage();
            (a == "--enrol" ? enrol : type) = static_cast<int>(v);
        } else {
            return Usage();
        }
    }
    // The upper limit equals the 50 samples that each enrolment context is asked for below.
    if (enrol < 1 || enrol > 50) return Usage();

    // The touches per finger, in touch order.
    std::map<int, std::map<int, std::string>> files;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, and the check after the loop reports it.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        int finger = 0, touch = 0;
        char tail[8] = {};
        // The widths in the pattern are only maximums, so `f1_t2.pgm` would match it, and `%3s`
        // would cut `pgmx` to `pgm`. The length test closes both cases: 1 + 3 + 2 + 2 + 1 + 3 = 12
        // characters.
        if (std::sscanf(name.c_str(), "f%3d_t%2d.%3s", &finger, &touch, tail) == 3 && std::strcmp(tail, "pgm") == 0 &&
            name.size() == 12) {
            // The nested maps sort by finger and touch, so the split into enrolled and matched
            // touches does not depend on the order in which the folder is listed.
            files[finger][touch] = entry.path().string();
        }
    }
    if (ec || files.empty()) {
        std::fprintf(stderr, "fp_match_eval: no fFFF_tTT.pgm files in %s\n", dir.c_str());
        return 1;
    }
    // The first touch of the lowest finger fixes the size and the depth for the whole run; `load`
    // turns down files of another size.
    Pgm first;
    if (!ReadPgm(files.begin()->second.begin()->second, &first)) {
        std::fprintf(stderr, "fp_match_eval: cannot read %s\n", files.begin()->second.begin()->second.c_str());
        return 1;
    }
    const bool raw = first.maxval > 255;
    const u32 rows = first.rows, cols = first.cols;
    if (type < 0) type = 0;
    // The order matters: state is reset first, then the model is chosen, then the base frame is
    // given. `preprocessor` receives no base frame as an argument later on.
    PreprocStateReset();
    MatchStateReset();
    SelectModelFor(static_cast<u32>(type), rows, cols);
    if (raw) {
        Pgm base;
        if (!ReadPgm(dir + "/base.pgm", &base) || base.rows != rows || base.cols != cols) {
            std::fprintf(stderr, "fp_match_eval: raw frames need base.pgm of their size\n");
            return 1;
        }
        // `cf` only points at the samples of `base`, which end with this block. The result of
        // preprocInit is printed and does not stop the run.
        CalibrationFrame cf{base.samples.data(), static_cast<u16>(rows), static_cast<u16>(cols)};
        const u32 r = preprocInit(&cf);
        std::printf("base frame: preprocInit %u\n", r);
    }

    // Turns a file into a finished Sample, or returns false when it is unreadable or of another
    // size; both loops below then skip that touch. It relies on the model and base frame set
    // above.
    auto load = [&](const std::string& path, Sample* s) {
        Pgm p;
        if (!ReadPgm(path, &p) || p.rows != rows || p.cols != cols) return false;
        s->pixels.assign(static_cast<size_t>(rows) * cols, 0);
        if (!raw) {
            for (size_t i = 0; i < s->pixels.size(); ++i) s->pixels[i] = static_cast<u8>(p.samples[i]);
            s->Finish(cols, rows);
            // An 8-bit image does not pass through the pipeline, so its quality and coverage are
            // measured directly.
            QualityCoverage qc{};
            getImageQuality(&s->image, &qc);
            s->image.quality = static_cast<u8>(qc.quality);
            s->image.coverage = static_cast<u8>(qc.coverage);
            return true;
        }
        s->record.assign(IMAGE_CONDITION_RECORD_SIZE, 0);
        AlgImage in{};
        in.data = reinterpret_cast<u8*>(p.samples.data());
        in.width = static_cast<u16>(cols);
        in.height = static_cast<u16>(rows);
        in.format = ALG_FORMAT_RAW16;
        in.byteCount = rows * cols * 2;
        in.frameCount = 1;
        // Must precede the pipeline call, which is handed `s->image` for its result and needs the
        // pixel buffer attached to it.
        s->Finish(cols, rows);
        QualityCoverage qc{};
        preprocessor(&in, nullptr, s->record.data(), &s->image, &qc, 0, 0);
        s->image.quality = static_cast<u8>(qc.quality);
        s->image.coverage = static_cast<u8>(qc.coverage);
        return true;
    };

    // Enrolment.
    std::map<int, TemplateHandle> templates;
    int enrolFailures = 0;
    double enrolMs = 0;
    int enrolled = 0;
    for (const auto& [finger, touches] : files) {
        u32 samples = 50;
        EnrolContext* ctx = enrolInit(&samples);
        if (ctx == nullptr) {
            std::fprintf(stderr, "fp_match_eval: no enrolment context\n");
            return 1;
        }
        // The context was asked for 50 samples; the target is now set to the number this run feeds
        // it, and the check after the loop expects a progress of 100.
        ctx->target = static_cast<u16>(enrol);
        int used = 0;
        for (const auto& [touch, path] : touches) {
            if (used == enrol) break;
            // Counted before loading, so an unreadable touch uses up its place. With 8 to enrol
            // and the third unreadable, 7 are added and matching still begins at the ninth.
            ++used;
            Sample s;
            if (!load(path, &s)) continue;
            QualityCoverage qc{};
            const auto t0 = std::chrono::steady_clock::now();
            enrolAddImage(ctx, &s.image, s.Record(), nullptr, 0, &qc);
            enrolMs += Ms(std::chrono::steady_clock::now() - t0);
            ++enrolled;
        }
        TemplateHandle h = nullptr;
        enrolGetTemplate(ctx, &h);
        // The handle is tested before what it points to, so the order of these conditions matters.
        // A finger that fails here gets no template, but its later touches still serve as impostor
        // probes against the others.
        if (ctx->progress < 100 || h == nullptr || *h == nullptr || (*h)->setCount == 0) {
            ++enrolFailures;
            enrolDestroy(ctx);
            continue;
        }
        std::vector<u8> blob(templateGetPackedSize(h));
        templatePack(h, blob.data());
        // From here on only the packed bytes are used; `h` is not touched again once its context
        // is gone.
        enrolDestroy(ctx);
        TemplateHandle stored = nullptr;
        if (templateUnpack(blob.data(), static_cast<i32>(blob.size()), nullptr, &stored) != ALG_API_OK) {
            ++enrolFailures;
            continue;
        }
        templates[finger] = stored;
    }

    // Matching. A template of the model gives extraction its limits.
    AlgTemplate* limits = nullptr;
    // If this yields no template, the separate extraction timing is skipped, its average stays 0
    // and the printed identification time then includes extraction.
    AlgTemplateCreate(&limits, 1, PreprocConfigWord());
    int genuine = 0, impostor = 0, falseRejects = 0, falseAccepts = 0, failures = 0;
    Histogram genuineScores, impostorScores;
    double extractMs = 0, identifyMs = 0;
    int extractions = 0, identifications = 0;
    for (const auto& [finger, touches] : files) {
        int index = 0;
        for (const auto& [touch, path] : touches) {
            // Goes by position in touch order, not by the number in the file name: with 8
            // enrolled, positions 0 to 7 are passed over.
            if (index++ < enrol) continue;
            Sample s;
            if (!load(path, &s)) continue;
            // Extraction alone, for its share of the time.
            if (limits != nullptr) {
                ImageBuffer* image = ImageBufferCreate(cols, rows, 1);
                std::memcpy(image->data, s.pixels.data(), s.pixels.size());
                FeatureSet* set = nullptr;
                const auto t0 = std::chrono::steady_clock::now();
                ExtractFeaturesEntry(&set, image, s.image.quality, s.image.coverage, 1, limits, nullptr, s.Record());
                extractMs += Ms(std::chrono::steady_clock::now() - t0);
                ++extractions;
                FeatureSetRelease(&set);
                ImageBufferFree(&image);
            }
            // One template per call, so that score and decision belong to that owner alone. The
            // list has a single entry, hence index 0 is the only one that means accepted.
            for (const auto& [owner, handle] : templates) {
                TemplateHandle h = handle;
                i32 found = -1, score = 0;
                QualityCoverage qc{};
                const auto t0 = std::chrono::steady_clock::now();
                const u32 r = identifyImage(&s.image, s.Record(), &h, 1, &found, &score, &qc, kLevelWord, kStudyLevel);
                identifyMs += Ms(std::chrono::steady_clock::now() - t0);
                ++identifications;
                if (r != ALG_API_OK) ++failures;
                // A call that returns an error counts as not accepted: a false reject for the own
                // finger, a correct rejection for another. Its score still enters the
                // distribution.
                const bool accepted = r == ALG_API_OK && found == 0;
                if (owner == finger) {
                    ++genuine;
                    genuineScores.scores.push_back(score);
                    if (!accepted) ++falseRejects;
                } else {
                    ++impostor;
                    impostorScores.scores.push_back(score);
                    if (accepted) {
                        ++falseAccepts;
                        std::printf("false accept: f%03d_t%02d against finger %03d, score %d\n", finger, touch, owner,
                                    score);
                    }
                }
            }
            // Forget the probe and the match (no learning in this run).
            MatchApiStateReset();
        }
    }
    for (auto& [finger, h] : templates) templateFree(h);
    if (limits != nullptr) AlgTemplateDestroy(&limits);
    MatchStateReset();

    // The rates are fractions, not percentages: 3 false rejects in 200 attempts give 0.0150.
    // Without attempts the rate is given as 0.
    const double frr = genuine > 0 ? static_cast<double>(falseRejects) / genuine : 0;
    const double far = impostor > 0 ? static_cast<double>(falseAccepts) / impostor : 0;
    const double extract = extractions > 0 ? extractMs / extractions : 0;
    // Subtracts the average of extraction alone from that of a whole identification: 5.0 ms and
    // 3.2 ms leave 1.8 ms. The two are timed separately, so a small difference can come out
    // negative; it is printed as 0.
    const double perTemplate = identifications > 0 ? (identifyMs / identifications) - extract : 0;
    std::printf("type %d, %u x %u %s, %zu fingers, %d enrolled per finger\n", type, rows, cols,
                raw ? "raw frames" : "8-bit images", files.size(), enrol);
    std::printf("enrolment: %d failures, %.2f ms per sample\n", enrolFailures, enrolled > 0 ? enrolMs / enrolled : 0);
    std::printf("genuine attempts %d, false rejects %d (FRR %.4f)\n", genuine, falseRejects, frr);
    std::printf("impostor attempts %d, false accepts %d (FAR %.6f)\n", impostor, falseAccepts, far);
    if (failures > 0) std::printf("identification errors: %d\n", failures);
    genuineScores.Print("genuine");
    impostorScores.Print("impostor");
    std::printf("extraction %.2f ms per image, identification %.2f ms per template (extraction excluded)\n", extract,
                perTemplate < 0 ? 0 : perTemplate);
    std::printf("genuine=%d impostor=%d frr=%.4f far=%.6f extract_ms=%.2f identify_ms_per_template=%.2f "
                "enrol_failures=%d\n",
                genuine, impostor, frr, far, extract, perTemplate < 0 ? 0 : perTemplate, enrolFailures);
    // A completed run returns 0 whatever the rates are; a caller that wants a limit has to read
    // the summary line.
    return 0;
}
