// Match decision rules: from one slot's statistics to its two flags,
// matchFlag (the slot matches) and updateFlag (the probe may be learned; 2
// asks for it with priority). The base rules compare the verify scores with
// threshold tables indexed by the pair counts; MatchApplyRules combines them
// with the second-chance rule and the veto trees (match_veto.cpp). The
// thresholds are in match_rule_tables.cpp. Nothing here keeps state.
//
// Sensor-type groups: one = 12, 13, 16, 22; two = 7, 23; three = the rest.
// Group one holds no type a sensor model selects; its rules are not built,
// and MatchApplyRules gives such a slot no match.
#include "match/match_api.h"

namespace {

i32 Clamp(i32 x, i32 lo, i32 hi) { return x < lo ? lo : (x > hi ? hi : x); }

bool InGroupOne(u32 t) { return t == 12 || t == 13 || t == 16 || t == 22; }
bool InGroupTwo(u32 t) { return t == 7 || t == 23; }

// What tells MatchRuleBase and MatchRuleBaseT7 apart.
struct BaseVariant {
    bool overlapPenalty;       // step 2 runs (MatchRuleBase: in mode 1 only)
    bool pairPenalty;          // step 6 runs for this sensor type
    bool nearMissOnMatchOnly;  // step 9 leaves nearMiss 0 without a match
    bool twin;                 // the twin's priority test (step 10)
};

// The base rule. cp and mp are the pair counts as adjusted by the near-point
// bonus and the overlap penalty; d = verifyScore2 - off is the match score
// and s = verifyScore2 the update score, both lowered by the penalties.
void BaseRule(const MatchStats* st, i32 quality, i32 coverage, i32 off, i32 off2, u32 sensorType,
              u32 typeGroupA, const BaseVariant& variant, u32* updateFlag, u32* matchFlag,
              u32* nearMiss) {
    i32 cp = st->consistentPairs;
    i32 mp = st->matchedPairs;
    i32 d = st->verifyScore2 - off;
    i32 s = st->verifyScore2;
    bool big;
    // 1. Few consistent pairs cost 4 on the update score; otherwise a high
    // near-point percentage is worth extra pairs.
    if (st->consistentPairs <= 4) {
        s -= 4;
        big = st->nearPercent > 60;
    } else {
        big = false;
        if (st->nearPercent > 60) {
            const i32 k = (st->nearPercent - 60) / 5 + 1;
            cp += k;
            mp += k;
            big = true;
        }
    }
    // 2. A small overlap costs pairs.
    if (variant.overlapPenalty && st->overlapArea <= 127) {
        const i32 k = (128 - st->overlapArea) / 10 + 1;
        cp -= k;
        mp -= k;
    }
    // 3.
    const i32 i0 = Clamp(cp - off2 - 7, 0, 7);
    const i32 i1 = Clamp(mp - off2 - 7, 0, 7);
    // 4. A stretched or skewed transform costs score when the pairs are few.
    if (typeGroupA != 0 && mp <= 10) {
        const i32 p = 4 * static_cast<i32>(st->scaleOut + st->skewHigh);
        d -= p;
        s -= p;
    }
    // 5. Match.
    u32 match = (d > kMatchBaseT0[i0] || d > kMatchBaseT1[i1] || cp >= 14) ? 1u : 0u;
    u32 update = 0;
    if (match != 0) {
        // 6.
        if (variant.pairPenalty) {
            const i32 k7 = (cp < mp && cp <= 7 && st->skewHigh != 0) ? 3 : 0;
            const i32 u = (st->overlapArea <= 100 && mp <= 11 && st->nearPercent <= 65) ? 1 : 0;
            s -= 2 * (k7 + u);
        }
        // 7. Update gate; 8. update.
        const bool gated =
            quality <= 15 || coverage <= 64 || (cp <= 4 && st->verifyScore <= 234 && s <= 216);
        if (!gated) {
            const i32* t2 = sensorType == 12 ? kMatchBaseT2Type12 : kMatchBaseT2;
            const i32 j = Clamp(mp - 7, 0, 7);
            if (s > t2[j] || (s >= 195 && cp >= 16) || (s >= 190 && cp >= 18) ||
                (s >= 197 && cp >= 11 && mp >= 19) || (d >= 198 && big && cp >= 13)) {
                update = 1;
            } else {
                update = (d >= 201 && cp >= 11 && mp >= 17) ? 1u : 0u;
            }
        }
        // 10. Priority, on the counts as recorded.
        if (update == 1) {
            const bool strong =
                variant.twin
                    ? (st->consistentPairs >= 10 && st->matchedPairs >= 13 &&
                       st->pairPercent >= 36 && st->overlapArea >= 96 && st->verifyScore > 128)
                    : (st->consistentPairs >= 8 && st->matchedPairs >= 12 && st->pairPercent > 35);
            if (strong) update = 2;
        }
    }
    *matchFlag = match;
    *updateFlag = update;
    // 9. Near miss: the score lies within 10 of both thresholds.
    if (nearMiss != nullptr) {
        const bool near = (cp <= 20 || d <= 184) && d <= 204 && d < kMatchBaseT0[i0] + 10 &&
                          d < kMatchBaseT1[i1] + 10;
        *nearMiss = (near && (!variant.nearMissOnMatchOnly || match == 1)) ? 1u : 0u;
    }
}

// Logical or of a rule's flag into the caller's cell: a set cell keeps its
// value, a clear one takes the rule's (so flags stay 0, 1 or 2).
void OrInto(u32* cell, u32 value) {
    if (*cell == 0) *cell = value;
}

}  // namespace

extern "C" void MatchRuleBase(const MatchStats* stats, i32 quality, i32 coverage, i32 offset,
                              i32 offset2, u32 sensorType, u32 typeGroupA, u32 mode,
                              u32* updateFlag, u32* matchFlag, u32* nearMiss) {
    const BaseVariant v{mode == 1, sensorType == 7, false, false};
    BaseRule(stats, quality, coverage, offset, offset2, sensorType, typeGroupA, v, updateFlag,
             matchFlag, nearMiss);
}

extern "C" void MatchRuleBaseT7(const MatchStats* stats, i32 quality, i32 coverage, i32 offset,
                                i32 offset2, u32 sensorType, u32 typeGroupA, u32* updateFlag,
                                u32* matchFlag, u32* nearMiss) {
    const BaseVariant v{true, sensorType == 7 || sensorType == 23 || sensorType == 63, true, true};
    BaseRule(stats, quality, coverage, offset, offset2, sensorType, typeGroupA, v, updateFlag,
             matchFlag, nearMiss);
}

extern "C" void MatchRuleSmall(const MatchStats* stats, i32 quality, i32 coverage, i32 offset,
                               i32 offset2, u32 sensorType, u32* updateFlag, u32* matchFlag) {
    i32 a = stats->consistentPairs - offset2;
    i32 b = stats->matchedPairs - offset2;
    const i32 ov = stats->overlapArea;
    i32 v = stats->verifyScore2 - offset;
    // 1. Near-point bonus.
    if (ov >= 80 && stats->nearPercent >= 70 && a >= 5) {
        const i32 k = (stats->nearPercent - 70) / 5 + 1;
        a += k;
        b += k;
    }
    // 2. Transform penalty when the pairs are few.
    if (b <= 11) {
        v -= 4 * static_cast<i32>(stats->scaleOut + stats->skewHigh + stats->skewVeryHigh);
    }
    // 3. A large overlap is worth score; a tiny one decides at once.
    const i32 limit = (sensorType == 11 || sensorType == 21) ? 80 : 100;
    i32 w;
    if (ov > limit) {
        w = v + 2 * ((ov - limit) / 30 + 1);
    } else if (ov <= 24) {
        *matchFlag = 0;
        *updateFlag = 0;
        return;
    } else {
        w = v;
    }
    // 4. Match.
    const i32 ia = Clamp(a, 0, 21);
    const i32 ib = Clamp(b, 0, 21);
    if (!(w > kMatchSmallTA[ia]) && w <= kMatchSmallTA[ib] + 10 && a <= 13) {
        *matchFlag = 0;
        *updateFlag = 0;
        return;
    }
    *matchFlag = 1;
    // 5. Update gate; 6. update.
    if (quality <= 15 || coverage <= 64 || ov <= 39) {
        *updateFlag = 0;
        return;
    }
    if (v <= kMatchSmallTB[ia] && v <= kMatchSmallTB[ib] + 10) {
        *updateFlag = 0;
        return;
    }
    *updateFlag = (stats->consistentPairs >= 8 && stats->matchedPairs >= 12 &&
                   stats->pairPercent >= 38 && ov >= 96)
                      ? 2u
                      : 1u;
}

extern "C" void MatchRuleSecondChance(const MatchStats* stats, i32 offset, i32 offset2,
                                      u32 sensorType, u32 typeGroupA, u32* updateFlag,
                                      u32* candidate) {
    const i32 cp = stats->consistentPairs;
    const i32 mp = stats->matchedPairs;
    const i32 ov = stats->overlapArea;
    const u32 g1 = typeGroupA != 0 ? 1u : 0u;
    // 1. Penalty.
    i32 pen = 0;
    if (g1 == 0) {
        if (mp <= 13) {
            pen = 3 * ((ov <= 75 ? 1 : 0) + (ov <= 90 ? 1 : 0)) +
                  5 * static_cast<i32>(stats->skewHigh + stats->skewVeryHigh);
        }
    } else if (mp <= 10 || cp <= 3) {
        pen = 5 * static_cast<i32>(stats->skewHigh) + 5 * (cp <= 3 ? 1 : 0);
    }
    // 2.
    const i32 m = mp - 4;
    const i32 i = Clamp(m - offset2, 0, 9);
    const i32 g = stats->agreeSecond - pen;
    const i32 h = stats->verifyScore2 - pen;
    const i32* rowM = kSecondChanceM[g1];
    const i32* rowV = (g1 == 0 && cp <= 4) ? kSecondChanceVFew : kSecondChanceV[g1];
    const i32* rowP = kSecondChanceP[g1];
    // 3. Candidate match.
    u32 cand = 0;
    if (!(g - offset < rowM[i] || h - offset < rowV[i])) cand = ov >= rowP[i] ? 1u : 0u;
    // 4. Update gate.
    const bool gate =
        (sensorType != 63 || ((mp >= 8 || (h >= 215 && g >= 212)) && (mp >= 10 || g >= 204))) &&
        (mp >= 16 || cp >= 6 || (cp == 5 && stats->nearPercent >= 56 && ov >= 125));
    // 5. Update.
    u32 u = 0;
    if (gate) {
        const i32 j = Clamp(m, 0, 9);
        if (g > rowM[j] + 1) {
            const i32 need = rowP[j] + 10 < 100 ? rowP[j] + 10 : 100;
            u = (ov >= need && h >= 206) ? 1u : 0u;
        }
    }
    // 6. The update flag is assigned; the candidate takes the update too.
    *updateFlag = u;
    *candidate = (cand != 0 || u != 0) ? 1u : 0u;
}

extern "C" void MatchApplyRules(const MatchStats* stats, i32 quality, i32 coverage,
                                MatchParams* params, u32* updateFlag, u32* matchFlag) {
    const u32 type = params->sensorType;
    if (InGroupOne(type)) {
        // Not built (no sensor model selects these types): no match.
        *updateFlag = 0;
        *matchFlag = 0;
        return;
    }
    const i32 off = params->thresholdOffset;
    const i32 off2 = params->thresholdOffset2;
    // 1.-3. Unless both flags are already set: the base rule in mode 0, then
    // a second chance for a slot that still does not match. Type 11 keeps
    // the flags as it has them.
    if (!(*matchFlag != 0 && *updateFlag != 0) && type != 11) {
        u32 u = 0;
        u32 m = 0;
        MatchRuleBase(stats, quality, coverage, off, off2, type, params->typeGroupA, 0, &u, &m,
                      nullptr);
        OrInto(updateFlag, u);
        OrInto(matchFlag, m);
        if (*matchFlag == 0) {
            u32 candidate = 0;
            MatchRuleSecondChance(stats, off, off2, type, params->typeGroupA, updateFlag,
                                  &candidate);
            OrInto(matchFlag, candidate);
        }
    }
    // 4. The update veto of the type's group; 5. its match veto.
    if (*updateFlag != 0) {
        if (InGroupTwo(type)) {
            VetoTreeT7(stats, params, updateFlag, matchFlag);
        } else {
            UpdateVetoTree(stats, params, updateFlag, matchFlag);
        }
    }
    if (*matchFlag != 0) {
        if (InGroupTwo(type)) {
            VetoTreeT7(stats, params, updateFlag, matchFlag);
        } else {
            MatchVetoTree(stats, params, updateFlag, matchFlag);
        }
    }
    // 6.-7. The rescue tree serves group one only.
}
