// Seeds (behind the target's steering byte, 1: checksum made right): blobs of templates enrolled from synthetic touches (types 0, 10
// and 24, with and without a base group, empty and full), one written under
// an older format version, and one capped template.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "match/match_api.h"
#include "synth_finger.h"

namespace {

namespace sf = synthfinger;

fpfuzz::Bytes Pack(const AlgTemplate* t) {
    fpfuzz::Bytes out(1 + TemplateBlobSize(t));
    out[0] = 1;
    TemplateBlobWrite(nullptr, out.data() + 1, nullptr, t);
    return out;
}

AlgTemplate* Enrolled(u32 type, int samples, int touches, int finger) {
    sf::Size size;
    sf::SensorTypeSize(static_cast<int>(type), &size);
    const SensorConfigWord config = (type << SCW_TYPE_SHIFT) | (static_cast<u32>(size.rows) << SCW_ROWS_SHIFT) |
                                    (static_cast<u32>(size.cols) << SCW_COLS_SHIFT) | SCW_FLAG_A;
    AlgTemplate* t = nullptr;
    if (AlgTemplateCreate(&t, static_cast<u32>(samples), config) != 0) fpfuzz::Die("cannot create", "template");
    sf::TouchOptions options;
    options.maxRotationDeg = 15;
    options.maxShift = 12;
    sf::Generator generator(0xf022 + type, size, options);
    for (int k = 0; k < touches; ++k) {
        const sf::Touch touch = generator.MakeTouch(finger, k);
        const std::vector<uint8_t> pixels = sf::Render8(touch);
        ImageBuffer* image = ImageBufferCreate(static_cast<u32>(size.cols), static_cast<u32>(size.rows), 1);
        std::memcpy(image->data, pixels.data(), pixels.size());
        FeatureSet* set = nullptr;
        if (ExtractFeaturesEntry(&set, image, 80, 90, 0, t, nullptr, nullptr) == 0) {
            u32 word = 0;
            EnrolAddFeatureSet(&word, set, t, nullptr);
            FeatureSetRelease(&set);
        }
        ImageBufferFree(&image);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = fpfuzz::SeedDir(argc, argv);
    struct Seed {
        u32 type;
        int samples, touches;
    };
    const Seed seeds[] = {{0, 40, 0}, {0, 40, 4}, {0, 3, 3}, {10, 50, 5}, {24, 6, 6}, {2, 30, 3}};
    for (const Seed& s : seeds) {
        AlgTemplate* t = Enrolled(s.type, s.samples, s.touches, 1);
        const std::string name = "t" + std::to_string(s.type) + "-" + std::to_string(s.touches) + "of" +
                                 std::to_string(s.samples);
        fpfuzz::Bytes blob = Pack(t);
        fpfuzz::WriteSeed(dir, name, blob);
        // The same bytes as they arrive, checksum and all.
        blob[0] = 0;
        fpfuzz::WriteSeed(dir, name + "-as-is", blob);
        AlgTemplateDestroy(&t);
    }
    // A loose template (another finger per touch: no group).
    AlgTemplate* loose = Enrolled(0, 40, 1, 2);
    fpfuzz::WriteSeed(dir, "t0-single", Pack(loose));
    AlgTemplateDestroy(&loose);
    return 0;
}
