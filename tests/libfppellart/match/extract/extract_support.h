// Feature sets of synthetic touches for the extraction and verification
// tests: templates as the creation table makes them (their fields set by
// hand, the template object model being its own module), extraction of a
// touch's 8-bit image, and an owned FeatureSet.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "match/match_api.h"
#include "synth_finger.h"
#include "toolkit_test_util.h"

namespace extract_support {

namespace sf = synthfinger;
using toolkit_test::Buffer;

struct SetDeleter {
    void operator()(FeatureSet* set) const {
        FeatureSet* holder = set;
        FeatureSetRelease(&holder);
    }
};
using SetPtr = std::unique_ptr<FeatureSet, SetDeleter>;

// The fields extraction reads, as the creation table sets them for a type
// and an image of rows x cols.
inline std::unique_ptr<AlgTemplate> MakeTemplate(u32 type, u32 rows, u32 cols) {
    auto tpl = std::make_unique<AlgTemplate>();
    std::memset(tpl.get(), 0, sizeof(AlgTemplate));
    tpl->sensorType = type;
    tpl->rows = rows;
    tpl->cols = cols;
    tpl->ridge = 1;
    tpl->halfRes = 1;
    u32 points = 150;
    switch (type) {
    case 0:
    case 12:
        if (cols == 108) tpl->cols = 104;
        break;
    case 10: case 17: case 24: case 25: case 26: case 18:
        points = 120;
        if (type == 18) tpl->halfRes = 0;
        break;
    case 23:
        points = 120;
        if (rows == 42) tpl->rows = 44;
        break;
    case 11: case 21:
        points = 140;
        break;
    case 63:
        points = 140;
        if (cols == 118) tpl->cols = 120;
        break;
    case 4:
        tpl->ridge = 0;
        tpl->halfRes = 0;
        break;
    case 1: case 5: case 8:
        tpl->ridge = 0;
        tpl->halfRes = 0;
        points = 160;
        break;
    default:
        break;
    }
    tpl->maxEnrolPoints = points;
    tpl->maxProbePoints = points;
    return tpl;
}

inline std::unique_ptr<AlgTemplate> TemplateFor(u32 type) {
    sf::Size size;
    sf::SensorTypeSize(static_cast<int>(type), &size);
    return MakeTemplate(type, static_cast<u32>(size.rows), static_cast<u32>(size.cols));
}

inline Buffer Image8(const std::vector<uint8_t>& pixels, u32 width, u32 height) {
    Buffer image(ImageBufferCreate(width, height, 1));
    std::memcpy(image->data, pixels.data(), pixels.size());
    return image;
}

// Extracts into a new set; null when extraction fails.
inline SetPtr Extract(const ImageBuffer* image, const AlgTemplate* tpl, u32 mode, u32 quality = 90,
                      u32 coverage = 90, const u8* record = nullptr) {
    FeatureSet* set = nullptr;
    if (ExtractFeaturesEntry(&set, image, quality, coverage, mode, tpl, nullptr, record) != 0) return nullptr;
    return SetPtr(set);
}

// One sensor's touches and their feature sets.
struct TouchSets {
    sf::Generator generator;
    std::unique_ptr<AlgTemplate> tpl;

    TouchSets(u32 type, uint64_t seed, sf::TouchOptions options = {})
        : generator(seed, SizeOf(type), options), tpl(TemplateFor(type)) {}

    static sf::Size SizeOf(u32 type) {
        sf::Size size;
        sf::SensorTypeSize(static_cast<int>(type), &size);
        return size;
    }

    Buffer Image(const sf::Touch& touch) const {
        return Image8(sf::Render8(touch), static_cast<u32>(touch.size.cols), static_cast<u32>(touch.size.rows));
    }

    SetPtr Set(const sf::Touch& touch, u32 mode) const { return Extract(Image(touch).get(), tpl.get(), mode); }
};

}  // namespace extract_support
