// Templates and synthetic samples for the enrolment, blob and API tests:
// templates made by the creation routine, feature sets extracted from the
// 8-bit images of synthetic touches, the ground truth between two touches in
// the working coordinates of extraction, and the distance of a transform
// from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "match/match_api.h"
#include "synth_finger.h"

namespace enrol_support {

namespace sf = synthfinger;

inline SensorConfigWord Config(u32 type, u32 rows, u32 cols) {
    return (type << SCW_TYPE_SHIFT) | (rows << SCW_ROWS_SHIFT) | (cols << SCW_COLS_SHIFT) | SCW_FLAG_A;
}

inline sf::Size SizeOf(u32 type) {
    sf::Size size;
    sf::SensorTypeSize(static_cast<int>(type), &size);
    return size;
}

struct TemplateDeleter {
    void operator()(AlgTemplate* t) const { AlgTemplateDestroy(&t); }
};
using Template = std::unique_ptr<AlgTemplate, TemplateDeleter>;

inline Template Create(u32 type, u32 samples = 50) {
    const sf::Size size = SizeOf(type);
    AlgTemplate* t = nullptr;
    AlgTemplateCreate(&t, samples, Config(type, static_cast<u32>(size.rows), static_cast<u32>(size.cols)));
    return Template(t);
}

struct SetDeleter {
    void operator()(FeatureSet* set) const {
        FeatureSet* holder = set;
        FeatureSetRelease(&holder);
    }
};
using Set = std::unique_ptr<FeatureSet, SetDeleter>;

struct ImageDeleter {
    void operator()(ImageBuffer* image) const {
        ImageBuffer* holder = image;
        ImageBufferFree(&holder);
    }
};
using Image = std::unique_ptr<ImageBuffer, ImageDeleter>;

inline Image Image8(const std::vector<uint8_t>& pixels, u32 width, u32 height) {
    Image image(ImageBufferCreate(width, height, 1));
    std::memcpy(image->data, pixels.data(), pixels.size());
    return image;
}

// Columns that extraction drops on the left of a touch image (type 0 works
// on the central 104 of 108 columns).
inline i32 ColumnOffset(u32 type, u32 cols) { return (type == 0 || type == 12) && cols == 108 ? 2 : 0; }

// Touches of one sensor type and their feature sets.
struct Touches {
    u32 type;
    sf::Generator generator;

    Touches(u32 t, uint64_t seed, sf::TouchOptions options = {}) : type(t), generator(seed, SizeOf(t), options) {}

    sf::Touch Touch(int finger, int touch) { return generator.MakeTouch(finger, touch); }

    Image Pixels(const sf::Touch& touch) const {
        return Image8(sf::Render8(touch), static_cast<u32>(touch.size.cols), static_cast<u32>(touch.size.rows));
    }

    // mode 0 enrolment, 1 identification.
    Set Extract(const sf::Touch& touch, const AlgTemplate* tpl, u32 mode, u32 quality = 80, u32 coverage = 90) const {
        Image image = Pixels(touch);
        FeatureSet* set = nullptr;
        if (ExtractFeaturesEntry(&set, image.get(), quality, coverage, mode, tpl, nullptr, nullptr) != 0) return nullptr;
        return Set(set);
    }

    // The ground truth from touch a's working coordinates to touch b's, Q8.
    TransformQ8 Truth(const sf::Touch& a, const sf::Touch& b) const {
        const sf::Affine m = sf::AffineBetween(a, b);
        const double off = ColumnOffset(type, static_cast<u32>(a.size.cols));
        const sf::Affine toTouch{1, 0, off, 0, 1, 0};
        const sf::Affine toWorking{1, 0, -off, 0, 1, 0};
        const sf::Affine w = sf::Compose(toWorking, sf::Compose(m, toTouch));
        return TransformQ8{static_cast<i32>(std::lround(256 * w.a)), static_cast<i32>(std::lround(256 * w.b)),
                           static_cast<i32>(std::lround(256 * w.c)), static_cast<i32>(std::lround(256 * w.d)),
                           static_cast<i32>(std::lround(256 * w.e)), static_cast<i32>(std::lround(256 * w.f))};
    }
};

// Where t carries the whole-pixel point (x, y), in pixels.
inline void Map(const TransformQ8& t, double x, double y, double* ox, double* oy) {
    *ox = (t.m11 * x + t.m12 * y) / 256.0 + t.tx / 256.0;
    *oy = (t.m21 * x + t.m22 * y) / 256.0 + t.ty / 256.0;
}

// The largest distance, pixels, between t and truth at the frame's centre
// and half way from it to each corner.
inline double CentralError(const TransformQ8& t, const TransformQ8& truth, double width, double height) {
    const double at[5][2] = {{width / 2, height / 2},
                             {width / 4, height / 4},
                             {3 * width / 4, height / 4},
                             {width / 4, 3 * height / 4},
                             {3 * width / 4, 3 * height / 4}};
    double worst = 0;
    for (const auto& p : at) {
        double ax, ay, bx, by;
        Map(t, p[0], p[1], &ax, &ay);
        Map(truth, p[0], p[1], &bx, &by);
        worst = std::max(worst, std::hypot(ax - bx, ay - by));
    }
    return worst;
}

// Rotation difference, degrees.
inline double AngleError(const TransformQ8& t, const TransformQ8& truth) {
    const double a = std::atan2(t.m21, t.m11);
    const double b = std::atan2(truth.m21, truth.m11);
    double d = (a - b) * 180.0 / M_PI;
    while (d > 180) d -= 360;
    while (d < -180) d += 360;
    return std::fabs(d);
}

// Share (%) of frame a's pixels that truth carries inside frame b.
inline double TrueOverlapPercent(const TransformQ8& truth, double width, double height) {
    int inside = 0, all = 0;
    for (int y = 0; y < static_cast<int>(height); y += 2) {
        for (int x = 0; x < static_cast<int>(width); x += 2) {
            double bx, by;
            Map(truth, x, y, &bx, &by);
            ++all;
            if (bx >= 0 && bx < width && by >= 0 && by < height) ++inside;
        }
    }
    return 100.0 * inside / all;
}

// Slot k into the base slot's frame, from the template's relations.
inline TransformQ8 SlotToBase(const AlgTemplate* t, u32 k) {
    const u32 base = static_cast<u32>(t->baseSlot);
    if (k == base) return kTransformIdentity;
    if (k > base) return t->relations[t->slots[k]->relationBase + base].transform;
    TransformQ8 inv;
    TransformInvert(&t->relations[t->slots[base]->relationBase + k].transform, &inv);
    return inv;
}

}  // namespace enrol_support
