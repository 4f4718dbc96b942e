// Keypoints of synthetic touches, as feature extraction would compute them:
// the touch's 8-bit image, cropped to a multiple of 8 columns for type 0,
// smoothed with the box kernel 6; the smoothed image stands in for the ridge
// image. Ground truth comes from the finger generator.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "match/match_api.h"
#include "preprocess/filters.h"
#include "synth_finger.h"
#include "toolkit_test_util.h"

namespace touch_keypoints {

namespace sf = synthfinger;

using toolkit_test::Buffer;

struct SensorCase {
    const char* name;
    u32 type;
    u32 maxPoints;  // the template's point limit
};

// The reached sensor types and their template point limits.
inline const SensorCase kReached[] = {
    {"t0 88x108", 0, 150}, {"t2 112x132", 2, 150}, {"t7 54x176", 7, 150}, {"t10 64x80", 10, 120}, {"t24 64x80", 24, 120},
};

struct Working {
    Buffer smoothed;
    int columnOffset = 0;  // touch column = working column + offset
};

// The working image of a touch image: type 0 crops 108 columns to the
// central 104; then the box filter (kernel 6) on grey x 256, back to 8 bits.
inline Working MakeWorking(const std::vector<uint8_t>& pixels, sf::Size size, u32 type) {
    Buffer image(ImageBufferCreate(size.cols, size.rows, 1));
    std::memcpy(image->data, pixels.data(), pixels.size());
    Working w;
    if (type == 0 && size.cols % 8 != 0) {
        image.reset(PadWidthTo8(image.get(), 0));
        w.columnOffset = (size.cols - static_cast<int>(image->width)) / 2;
    }
    const u32 cols = image->width, rows = image->height;
    Buffer wide(ImageBufferCreate(cols, rows, 2)), smooth(ImageBufferCreate(cols, rows, 2));
    ImageU8ToU16(image.get(), wide.get());
    FilterSeparable(wide.get(), smooth.get(), ~0ull, 6, 0, 0);
    w.smoothed.reset(ImageBufferCreate(cols, rows, 1));
    ImageU16ToU8(smooth.get(), w.smoothed.get());
    return w;
}

inline KeypointParams ParamsFor(const SensorCase& s, u32 quality = 90, u32 coverage = 90) {
    KeypointParams p;
    KeypointParamsInit(&p, s.type, s.maxPoints, quality, coverage);
    return p;
}

inline std::vector<FeaturePoint> Detect(const Working& w, const KeypointParams& p) {
    std::vector<FeaturePoint> points(p.maxPoints + 1);
    i32 count = 0;
    KeypointDetect(w.smoothed.get(), w.smoothed.get(), points.data(), &count, &p);
    points.resize(count);
    return points;
}

// Position of a point in touch coordinates, pixels.
inline sf::Point TouchPosition(const FeaturePoint& p, const Working& w) {
    return {p.x / 256.0 + w.columnOffset, p.y / 256.0};
}

inline bool FirmContact(const sf::Touch& t, sf::Point p) {
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    if (x < 0 || y < 0 || x >= t.size.cols || y >= t.size.rows) return false;
    return t.contact[static_cast<size_t>(y) * t.size.cols + x] >= 0.9f;
}

struct Correspondence {
    int a = -1;
    int b = -1;
    double distance = 0;
};

struct Repeatability {
    int common = 0;    // points of A whose mapped position lies in the common area
    int repeated = 0;  // of them with a point of B within 2 pixels
    std::vector<Correspondence> pairs;
    double share() const { return common == 0 ? 0 : static_cast<double>(repeated) / common; }
};

// The common area: both touches in firm contact, the point and its image at
// least 8 pixels inside their working images (the detector searches 6
// inside, and the filters mirror the image at its edges).
inline Repeatability Repeat(const std::vector<FeaturePoint>& pa, const Working& wa, const sf::Touch& ta,
                            const std::vector<FeaturePoint>& pb, const Working& wb, const sf::Touch& tb) {
    const sf::Affine aToB = sf::AffineBetween(ta, tb);
    const double cols = wb.smoothed->width, rows = wb.smoothed->height;
    Repeatability r;
    for (size_t i = 0; i < pa.size(); ++i) {
        const sf::Point p = TouchPosition(pa[i], wa);
        const sf::Point q = aToB(p);
        const double px = p.x - wa.columnOffset, qx = q.x - wb.columnOffset;
        if (px < 8 || p.y < 8 || px > wa.smoothed->width - 9.0 || p.y > wa.smoothed->height - 9.0) continue;
        if (qx < 8 || q.y < 8 || qx > cols - 9 || q.y > rows - 9) continue;
        if (!FirmContact(ta, p) || !FirmContact(tb, q)) continue;
        ++r.common;
        Correspondence best;
        best.a = static_cast<int>(i);
        best.distance = 1e9;
        for (size_t j = 0; j < pb.size(); ++j) {
            const sf::Point s = TouchPosition(pb[j], wb);
            const double d = std::hypot(s.x - q.x, s.y - q.y);
            if (d < best.distance) best.distance = d, best.b = static_cast<int>(j);
        }
        if (best.distance <= 2) {
            ++r.repeated;
            r.pairs.push_back(best);
        }
    }
    return r;
}

}  // namespace touch_keypoints
