// The FAR/FRR tool end to end on a started device (tools_usb_rig.h): an
// operator puts fingers of the synthetic generator on the simulated
// VYX4103; modes 1 and 2 capture templates and samples into a temporary
// working directory, modes 3 and 4 evaluate them. The rates the tool
// prints and logs must be the counts of the matcher's own answers on the
// files it wrote, worked out here with the matching API directly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef FP_TOOLS_REAL_CORE
#include "fake_alg.h"
#endif
#include "farFrrTool/farfrr_tool.h"
#include "mcu_sim.h"
#include "tools_usb_rig.h"

namespace {

using Bytes = std::vector<u8>;

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}
[[maybe_unused]] bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A finger as the test loads it with the file readers.
struct Finger {
    std::string name;
    Bytes blob;  // empty: no usable template
    std::vector<AlgImage> samples;
};

struct Rates {
    u32 hits = 0;
    u32 attempts = 0;
};

class FarFrrUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
#ifndef FP_TOOLS_REAL_CORE
        fakealg::Reset();
        fakealg::script().preprocessQuality = 70;
        fakealg::script().preprocessCoverage = 80;
#endif
        ASSERT_TRUE(rig_.Open(0x2208, &why)) << why;
        // Finger-detect reports follow the finger: armed for finger up with
        // no finger on it, the chip reports at once (a capture starts by
        // arming finger up).
        rig_.chip->SetBaseCheck(false);
        char tmpl[] = "/tmp/fp-farfrr-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        work_ = root_ + "/work";
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        ASSERT_EQ(getcwd(saved_, sizeof(saved_)), saved_);
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override {
        rig_.StopOperator();
        for (Finger& f : loaded_) {
            for (AlgImage& s : f.samples) free(s.data);
        }
        EXPECT_EQ(chdir(saved_), 0);
        EXPECT_EQ(system(("rm -rf " + root_).c_str()), 0);
        EXPECT_EQ(rig_.ctx->testEvent, nullptr);
        rig_.Close();
    }

    FarFrrParam Param(u32 mode, u32 id = 0, const std::string& name = "") {
        FarFrrParam p{};
        p.templateSource = 1;
        p.mode = mode;
        p.templateFrames = 3;
        p.sampleFrames = 2;
        p.fingerId = id;
        p.maxOverlay = 100;
        p.maxPreOverlay = 100;
        p.maxTip = 0;
        p.tipStart = 1;
        p.tipEnd = 1;
        p.tipStep = 1;
        snprintf(p.fingerName, sizeof(p.fingerName), "%s", name.c_str());
        return p;
    }
    u32 Capture(u32 mode, u32 id, const std::string& name, int finger) {
        FarFrrParam p = Param(mode, id, name);
        rig_.StartOperator(finger);
        const u32 r = libwqfp_farfrrtest(&p);
        rig_.StopOperator();
        return r;
    }

    // Every finger of farfrrData/template in name order, its template file
    // and its sample files read with the tool's readers.
    // dynamic: the template is built from the finger's template frames
    // instead of read from its template file.
    void Load(bool dynamic = false) {
        for (Finger& f : loaded_) {
            for (AlgImage& s : f.samples) free(s.data);
        }
        loaded_.clear();
        for (const std::string& dir : List("farfrrData/template")) {
            Finger f;
            f.name = dir;
            if (dynamic) {
                f.blob = Build("farfrrData/template/" + dir);
            }
            for (const std::string& file : List("farfrrData/template/" + dir)) {
                if (dynamic || file.find("template") == std::string::npos) continue;
                u8* blob = nullptr;
                u32 size = 0;
                if (readWholeTemplateToFile(("farfrrData/template/" + dir + "/" + file).c_str(), &blob, &size) != 0) {
                    f.blob.assign(blob, blob + size);
                    free(blob);
                }
            }
            for (const std::string& file : List("farfrrData/sample/" + dir)) {
                if (file.size() < 4 || file.substr(file.size() - 4) != ".dat") continue;
                AlgImage image{};
                u16* raw = nullptr;
                if (readOneFrameToFile(("farfrrData/sample/" + dir + "/" + file).c_str(), &image, &raw, nullptr,
                                       nullptr) == 0) {
                    continue;
                }
                free(raw);
                f.samples.push_back(image);
            }
            loaded_.push_back(std::move(f));
        }
    }
    // A template enrolled from the frame files of a directory, packed.
    Bytes Build(const std::string& dir) {
        std::vector<std::string> frames;
        for (const std::string& file : List(dir)) {
            if (file.find("template") == std::string::npos && file.size() > 4 &&
                file.substr(file.size() - 4) == ".dat") {
                frames.push_back(file);
            }
        }
        u32 slots = 50;
        EnrolContext* enrol = enrolInit(&slots);
        if (enrol == nullptr) return {};
        enrol->target = static_cast<u16>(frames.size());
        Bytes condition(FARFRR_CONDITION_SIZE);
        for (const std::string& file : frames) {
            AlgImage image{};
            u16* raw = nullptr;
            u8 side[FARFRR_SIDE_BLOCK_SIZE];
            if (readOneFrameToFile((dir + "/" + file).c_str(), &image, &raw, condition.data(), side) == 0) continue;
            QualityCoverage qc{image.coverage, image.quality};
            (void)enrolAddImage(enrol, &image, condition.data(), raw, 0, &qc);
            free(image.data);
            free(raw);
        }
        Bytes blob;
        TemplateHandle h = nullptr;
        if (enrolGetTemplate(enrol, &h) == 0 && h != nullptr) {
            blob.resize(templateGetPackedSize(h));
            if (blob.empty() || templatePack(h, blob.data()) != 0) blob.clear();
        }
        (void)enrolDestroy(enrol);
        return blob;
    }
    bool Identify(const AlgImage& sample, TemplateHandle handle, u8 studyLevel) {
        Bytes pixels(sample.data, sample.data + sample.byteCount);
        AlgImage copy = sample;
        copy.data = pixels.data();
        Bytes condition(FARFRR_CONDITION_SIZE, 0);
        QualityCoverage qc{sample.coverage, sample.quality};
        i32 index = -1, score = 0;
        (void)identifyImage(&copy, condition.data(), &handle, 1, &index, &score, &qc, 0, studyLevel);
        return studyLevel == 0 ? index >= 0 && score > 0 : !(index < 0 || score <= 0);
    }
    TemplateHandle Unpack(const Finger& f) {
        TemplateHandle h = nullptr;
        if (f.blob.empty() || templateUnpack(f.blob.data(), static_cast<i32>(f.blob.size()), nullptr, &h) != 0) {
            return nullptr;
        }
        return h;
    }
    // The matcher's answers: false accepts over every other finger's samples.
    Rates ExpectedFar() {
        Rates r;
        for (size_t t = 0; t < loaded_.size(); ++t) {
            TemplateHandle h = Unpack(loaded_[t]);
            if (h == nullptr) continue;
            for (size_t s = 0; s < loaded_.size(); ++s) {
                if (s == t) continue;
                for (const AlgImage& sample : loaded_[s].samples) {
                    r.hits += Identify(sample, h, 0) ? 1 : 0;
                    ++r.attempts;
                }
            }
            templateFree(h);
        }
        return r;
    }
    // False rejects of each finger's own samples, the template learning from
    // every match.
    Rates ExpectedFrr() {
        Rates r;
        for (const Finger& f : loaded_) {
            TemplateHandle h = Unpack(f);
            if (h == nullptr) continue;
            for (const AlgImage& sample : f.samples) {
                if (Identify(sample, h, 1)) {
                    u32 status = 0;
                    (void)templateStudy(&status);
                    if (status > 1) (void)templateAfterStudy(h);
                } else {
                    ++r.hits;
                }
                ++r.attempts;
            }
            templateFree(h);
        }
        return r;
    }
    static std::string Percent(const Rates& r) {
        char text[64];
        snprintf(text, sizeof(text), "%.4f", static_cast<double>(static_cast<float>(r.hits) /
                                                                 static_cast<float>(r.attempts) * 100.0f));
        return text;
    }
    void ExpectRates(u32 mode, u32 source, const Rates& expected) {
        const std::string log = Text(FARFRR_RESULT_LOG);
        testing::internal::CaptureStdout();
        FarFrrParam p = Param(mode);
        p.templateSource = source;
        EXPECT_EQ(libwqfp_farfrrtest(&p), 1u);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(gFingerNum, -1);  // the table is emptied after each call
        const std::string added = Text(FARFRR_RESULT_LOG).substr(log.size());
        const std::string counts = std::to_string(expected.hits) + "/" + std::to_string(expected.attempts);
        const char* tag = mode == 3 ? "far" : "frr";
        EXPECT_NE(out.find(std::string(tag) + "Rate="), std::string::npos) << out;
        EXPECT_NE(out.find(", " + counts + "\n"), std::string::npos) << out;
        const std::string line = mode == 3 ? "[ FAR ] False Accepted: " + Percent(expected) + " %  Fail Match: " + counts
                                           : "[ FRR ] False Rejected: " + Percent(expected) + " %  Fail Match: " + counts;
        EXPECT_NE(added.find(line + "\r\n"), std::string::npos) << added;
        EXPECT_EQ(Count(added, mode == 3 ? "start far test" : "start frr test"), 1u);
        EXPECT_EQ(Count(added, "[   Fail]") + Count(added, "[Success]"), expected.attempts) << added;
        EXPECT_EQ(Count(added, "[   Fail]"), expected.hits) << added;
    }

    toolstest::UsbRig rig_;
    std::string root_;
    std::string work_;
    char saved_[4096] = {};
    std::vector<Finger> loaded_;
};

// Three fingers captured (templates, then samples), a fourth sample in the
// first finger's directory that is another finger's; the FAR and FRR runs
// give the matcher's counts on those files. Then a template file is
// tampered with and a sample file cut: both are refused, the finger without
// a template takes part in neither rate.
TEST_F(FarFrrUsbTest, CaptureThenEvaluate) {
    const char* names[3] = {"alpha", "beta", "gamma"};
    for (u32 id = 1; id <= 3; ++id) {
        ASSERT_EQ(Capture(1, id, names[id - 1], static_cast<int>(id)), 1u) << rig_.log.Text();
        ASSERT_EQ(Capture(2, id, names[id - 1], static_cast<int>(id)), 1u) << rig_.log.Text();
    }
    EXPECT_EQ(List("farfrrData/template"), (std::vector<std::string>{"1_alpha", "2_beta", "3_gamma"}));
    EXPECT_EQ(List("farfrrData/template/1_alpha"),
              (std::vector<std::string>{"1_alpha_00.bmp", "1_alpha_00.csv", "1_alpha_00.dat", "1_alpha_01.bmp",
                                        "1_alpha_01.csv", "1_alpha_01.dat", "1_alpha_02.bmp", "1_alpha_02.csv",
                                        "1_alpha_02.dat", "1_alpha_template.dat"}));
    EXPECT_EQ(List("farfrrData/sample/2_beta"),
              (std::vector<std::string>{"2_beta_00.bmp", "2_beta_00.csv", "2_beta_00.dat", "2_beta_01.bmp",
                                        "2_beta_01.csv", "2_beta_01.dat"}));
    // Template frames carry the condition record, samples do not; each
    // holds a frame the chip captured (not a blank one).
    AlgImage image{};
    u16* raw = nullptr;
    Bytes condition(FARFRR_CONDITION_SIZE);
    ASSERT_EQ(readOneFrameToFile("farfrrData/template/3_gamma/3_gamma_02.dat", &image, &raw, condition.data(), nullptr),
              1u);
    EXPECT_EQ(image.width, 176);
    EXPECT_EQ(image.height, 54);
    // Past the quality gate.
    EXPECT_GT(image.quality, 20);
    EXPECT_GT(image.coverage, 65);
    EXPECT_TRUE(std::any_of(raw, raw + 176 * 54, [](u16 v) { return v != 0; }));
    free(image.data);
    free(raw);
    ASSERT_EQ(readOneFrameToFile("farfrrData/sample/3_gamma/3_gamma_01.dat", &image, &raw, nullptr, nullptr), 1u);
    free(image.data);
    free(raw);
    EXPECT_EQ(Text("farfrrData/sample/1_alpha/1_alpha_00.bmp").size(), 1078u + 176 * 54);

    // Another finger's sample among the first finger's.
    ASSERT_EQ(readOneFrameToFile("farfrrData/sample/2_beta/2_beta_00.dat", &image, &raw, nullptr, nullptr), 1u);
    image.data[0] = 7;
    AlgImage rawImage = image;
    rawImage.data = reinterpret_cast<u8*>(raw);
    rawImage.byteCount = 2 * image.byteCount;
    ASSERT_EQ(writeOneFrameToFile("farfrrData/sample/1_alpha/1_alpha_99.dat", &image, &rawImage, nullptr, nullptr), 1u);
    free(image.data);
    free(raw);

    // FAR from the template files, FRR from templates rebuilt from the
    // frames.
    Load();
    ASSERT_EQ(loaded_.size(), 3u);
    ASSERT_EQ(loaded_[0].samples.size(), 3u);
    const Rates far = ExpectedFar();
    EXPECT_EQ(far.attempts, 14u);
    ExpectRates(3, 1, far);
    Load(true);
    const Rates frr = ExpectedFrr();
    EXPECT_EQ(frr.attempts, 7u);
    ExpectRates(4, 0, frr);

    // Gamma's template file tampered with, one of beta's samples cut.
    std::string sealed = Text("farfrrData/template/3_gamma/3_gamma_template.dat");
    sealed[sealed.size() / 2] ^= 0x40;
    std::ofstream("farfrrData/template/3_gamma/3_gamma_template.dat", std::ios::binary | std::ios::trunc) << sealed;
    const std::string cut = Text("farfrrData/sample/2_beta/2_beta_01.dat");
    std::ofstream("farfrrData/sample/2_beta/2_beta_01.dat", std::ios::binary | std::ios::trunc)
        << cut.substr(0, cut.size() - 20);
    Load();
    EXPECT_TRUE(loaded_[2].blob.empty());
    EXPECT_EQ(loaded_[1].samples.size(), 1u);
    // Alpha against beta (1) and gamma (2), beta against alpha (3) and
    // gamma (2); gamma has no template.
    const Rates far2 = ExpectedFar();
    EXPECT_EQ(far2.attempts, 8u);
    rig_.log.Clear();
    ExpectRates(3, 1, far2);
    EXPECT_TRUE(rig_.log.Contains("far: 1 fingers without a usable template left out")) << rig_.log.Text();
    const Rates frr2 = ExpectedFrr();
    EXPECT_EQ(frr2.attempts, 4u);
    rig_.log.Clear();
    ExpectRates(4, 1, frr2);
    EXPECT_TRUE(rig_.log.Contains("frr: 1 fingers without a usable template left out"));
    // Rebuilt from its frames, which are intact, gamma takes part again.
    Load(true);
    const Rates frr3 = ExpectedFrr();
    EXPECT_EQ(frr3.attempts, 6u);
    ExpectRates(4, 0, frr3);
}

#ifndef FP_TOOLS_REAL_CORE
// Names that are not plain names are refused before anything is touched:
// no directory is made, inside the working directory or outside it, and no
// capture is asked for.
TEST_F(FarFrrUsbTest, MaliciousFingerNamesAreRefused) {
    const std::string longName(190, 'n');
    const std::string names[] = {"../../escape", "a/b", "..", ".", "", "sp ace", "semi;colon", "tab\tname",
                                 "\xc3\xa9t\xc3\xa9", longName};
    const u64 captures = rig_.chip->Captures();
    for (const std::string& name : names) {
        for (u32 mode : {1u, 2u}) {
            FarFrrParam p = Param(mode, 1, name);
            EXPECT_EQ(libwqfp_farfrrtest(&p), 0u) << name;
        }
    }
    // A name that fills the whole field without a terminator.
    FarFrrParam p = Param(1, 1);
    memset(p.fingerName, 'x', sizeof(p.fingerName));
    EXPECT_EQ(libwqfp_farfrrtest(&p), 0u);
    EXPECT_EQ(List(root_), std::vector<std::string>{"work"});
    EXPECT_FALSE(Exists("farfrrData"));
    EXPECT_EQ(rig_.chip->Captures(), captures);
    EXPECT_EQ(rig_.ctx->testEvent, nullptr);
}

// An image read that fails is a bad capture and is asked for again; no
// blank frame is stored.
TEST_F(FarFrrUsbTest, FailedImageReadIsCapturedAgain) {
    // The first capture's image comes in clear while the link is secured:
    // the product refuses it and the read fails.
    rig_.chip->SetPlainImages(true);
    std::thread heal([&] {
        (void)toolstest::WaitUntil([&] { return rig_.log.Contains("get image failed"); }, std::chrono::seconds(60));
        rig_.chip->SetPlainImages(false);
    });
    ASSERT_EQ(Capture(2, 4, "delta", 4), 1u) << rig_.log.Text();
    heal.join();
    EXPECT_TRUE(rig_.log.Contains("get image failed"));
    EXPECT_GE(rig_.Touches(), 3);
    for (const char* file : {"farfrrData/sample/4_delta/4_delta_00.dat", "farfrrData/sample/4_delta/4_delta_01.dat"}) {
        AlgImage image{};
        u16* raw = nullptr;
        ASSERT_EQ(readOneFrameToFile(file, &image, &raw, nullptr, nullptr), 1u) << file;
        EXPECT_TRUE(std::any_of(raw, raw + image.byteCount, [](u16 v) { return v != 0; })) << file;
        free(image.data);
        free(raw);
    }
}

// The quality gate: a capture of coverage 65 or quality 20 is not enrolled
// and is asked for again.
TEST_F(FarFrrUsbTest, QualityGateRefusesWeakCaptures) {
    fakealg::script().preprocessCoverage = 65;
    FarFrrParam p = Param(1, 5, "eps");
    p.templateFrames = 1;
    rig_.StartOperator(5);
    std::thread raise([&] {
        // After the second refused capture the finger gets better.
        (void)toolstest::WaitUntil([&] { return rig_.Touches() >= 2; }, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The tool preprocesses with the logic mutex held.
        LogicLock lock(rig_.ctx);
        fakealg::script().preprocessCoverage = 66;
    });
    testing::internal::CaptureStdout();
    const u32 r = libwqfp_farfrrtest(&p);
    const std::string out = testing::internal::GetCapturedStdout();
    raise.join();
    rig_.StopOperator();
    EXPECT_EQ(r, 1u);
    EXPECT_GE(Count(out, "bad capture, quality=70, coverage=65\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Please touch the sensor for template: 0\n"), Count(out, "bad capture") + 1) << out;
    EXPECT_EQ(List("farfrrData/template/5_eps"),
              (std::vector<std::string>{"5_eps_00.bmp", "5_eps_00.csv", "5_eps_00.dat", "5_eps_template.dat"}));
}

// Mode 5 runs nothing and still empties a loaded finger table; a missing
// parameter is refused; an evaluation without data prints no rate.
TEST_F(FarFrrUsbTest, OtherModesAndNoData) {
    FarFrrParam p = Param(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(libwqfp_farfrrtest(&p), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Rate="), std::string::npos);

    ASSERT_EQ(mkdir("farfrrData", 0755), 0);
    ASSERT_EQ(mkdir("farfrrData/template", 0755), 0);
    ASSERT_EQ(mkdir("farfrrData/template/1_a", 0755), 0);
    ASSERT_EQ(GetFingerInfo(&p), 1u);
    EXPECT_EQ(gFingerNum, 1);
    EXPECT_EQ(GetFingerInfo(&p), 0u);  // loaded already
    p.mode = 5;
    EXPECT_EQ(libwqfp_farfrrtest(&p), 0u);
    EXPECT_EQ(gFingerNum, -1);
    EXPECT_EQ(libwqfp_farfrrtest(nullptr), 0u);

    // Only the low byte of the sample count is used: 256 asks for none.
    const u64 captures = rig_.chip->Captures();
    FarFrrParam none = Param(2, 6, "zeta");
    none.sampleFrames = 256;
    EXPECT_EQ(libwqfp_farfrrtest(&none), 1u);
    EXPECT_TRUE(Exists("farfrrData/sample/6_zeta"));
    EXPECT_TRUE(List("farfrrData/sample/6_zeta").empty());
    EXPECT_EQ(rig_.chip->Captures(), captures);
}

// A template capture that could not write its template file ends with 0,
// though its frames were written.
TEST_F(FarFrrUsbTest, NoTemplateFileIsAFailure) {
    ASSERT_EQ(system("mkdir -p farfrrData/template/7_eta/7_eta_template.dat"), 0);
    FarFrrParam p = Param(1, 7, "eta");
    p.templateFrames = 1;
    rig_.StartOperator(7);
    EXPECT_EQ(libwqfp_farfrrtest(&p), 0u);
    rig_.StopOperator();
    EXPECT_TRUE(Exists("farfrrData/template/7_eta/7_eta_00.dat"));
}

// The tip decision: within tipStart..tipEnd, an overlap above a maximum
// gives a tip while tips and tips in a row remain; otherwise the capture
// counts toward the template.
TEST(FarFrrTips, Decision) {
    FarFrrParam p{};
    p.maxOverlay = 80;
    p.maxPreOverlay = 90;
    p.maxTip = 2;
    p.tipStart = 2;
    p.tipEnd = 5;
    p.tipStep = 1;
    g_farFrrTipState = FarFrrTipState{};
    struct Step {
        u32 overlay, preOverlay;
        u32 tip;
        u8 enrolled, tipped;
    };
    const Step steps[] = {
        {95, 0, 0, 1, 0},   // enrolled + 1 = 1 < tipStart
        {81, 0, 1, 1, 1},   // overlay above 80: tip
        {81, 0, 0, 2, 1},   // one tip in a row already
        {0, 91, 1, 2, 2},   // pre-overlay above 90: tip
        {95, 95, 0, 3, 2},  // no tips left
        {10, 10, 0, 4, 2},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(IsNeedShowTip(&p, s.overlay, s.preOverlay), s.tip);
        EXPECT_EQ(g_farFrrTipState.enrolled, s.enrolled);
        EXPECT_EQ(g_farFrrTipState.tipped, s.tipped);
    }
    EXPECT_EQ(g_farFrrTipState.touched, 6);
    EXPECT_EQ(g_farFrrTipState.last_tipped_num, 4);
    EXPECT_EQ(g_farFrrTipState.tipIndex, 2);  // advanced after each tip's next capture
}

#endif

}  // namespace
