// Templates of synthetic fingers for the driver tests: a template made by
// AlgTemplateCreate whose slots are filled by extracting touches straight
// into them (enrolment form, in slot order, no relations), and probes
// extracted in identification form. Built on the enrolment tests' support.
#pragma once

#include <memory>
#include <vector>

#include "enrol_support.h"
#include "match/match_api.h"

namespace driver_test {

namespace sf = synthfinger;
using enrol_support::Config;
using enrol_support::Set;
using enrol_support::Template;

// One sensor type's fingers, touched mildly (turns up to 15 degrees, shifts
// up to 12 pixels, 90 % contact).
struct Fingers : enrol_support::Touches {
    sf::Size size;
    explicit Fingers(u32 t, uint64_t seed) : Touches(t, seed, MildTouches()), size(enrol_support::SizeOf(t)) {}

    static sf::TouchOptions MildTouches() {
        sf::TouchOptions o;
        o.maxRotationDeg = 15;
        o.maxShift = 12;
        o.contactShare = 0.9;
        return o;
    }

    Template Empty(u32 capacity) const { return enrol_support::Create(type, capacity); }

    // Touches first .. first + n - 1 of a finger as slots 0 .. n - 1.
    Template Enrolled(int finger, int first, int n, u32 capacity = 20) {
        Template tpl = Empty(capacity);
        if (!tpl) return tpl;
        for (int k = 0; k < n; ++k) {
            const u32 s = tpl->setCount;
            auto image = Pixels(Touch(finger, first + k));
            if (ExtractFeatures(&tpl->slots[s], image.get(), 90, 90, 0, tpl.get(), nullptr, nullptr) != 0) continue;
            FeatureSet* set = tpl->slots[s];
            set->slot = s;
            set->state = 0;
            set->relationBase = tpl->relationCount;
            tpl->relationCount += s == 0 ? 1 : s;
            tpl->order[s] = static_cast<i32>(s);
            tpl->setCount += 1;
        }
        return tpl;
    }

    Set Probe(const AlgTemplate* tpl, int finger, int touch, u32 quality = 90, u32 coverage = 90) {
        return Extract(Touch(finger, touch), tpl, 1, quality, coverage);
    }
};

}  // namespace driver_test
