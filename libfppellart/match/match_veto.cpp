// Veto trees: ordered lists of rules that only clear a slot's flags.
// UpdateVetoTree clears updateFlag (the probe is not learned); MatchVetoTree
// and VetoTreeT7 clear both flags (the slot does not match), but for one
// type-7 rule that clears updateFlag alone. Since they only clear, a tree's
// outcome is "cleared when any rule that applies holds": the order and the
// early exits below only save work. The rows are in match_rule_tables.cpp.
//
// The values the rows read:
//   cp, mp   the pair counts, less thresholdOffset2 in the match trees
//   vs       verifyScore2, less thresholdOffset in the match trees
//   ag       agreeSecond
//   sum      vs + ag
// For the small set (10, 11, 17, 21, 24, 25, 26), and always in
// VetoTreeT7, vs and ag are lowered by 3 D, D = scaleOut + skewHigh +
// skewVeryHigh. VetoTreeT7 serves as update and as match tree and reads the
// match trees' values.
#include "match/match_api.h"

namespace {

bool InSmallSet(u32 t) {
    return t == 10 || t == 11 || t == 17 || t == 21 || t == 24 || t == 25 || t == 26;
}

// The types of the small set that go on past the shared rules.
bool SmallWithTail(u32 t) { return t == 10 || t == 17 || t == 24 || t == 25 || t == 26; }

void VetoEnv(RuleEnv* e, const MatchStats* st, const MatchParams* p, bool matchTree, bool adjust) {
    RuleEnvFromStats(e, st);
    const i32 off = matchTree ? p->thresholdOffset : 0;
    const i32 off2 = matchTree ? p->thresholdOffset2 : 0;
    const i32 d = adjust ? static_cast<i32>(st->scaleOut + st->skewHigh + st->skewVeryHigh) : 0;
    i32* v = e->v;
    v[RF_CP] = st->consistentPairs - off2;
    v[RF_MP] = st->matchedPairs - off2;
    v[RF_VS] = st->verifyScore2 - off - 3 * d;
    v[RF_AG] = st->agreeSecond - 3 * d;
    v[RF_SUM] = v[RF_VS] + v[RF_AG];
    v[RF_CPMP] = v[RF_CP] - v[RF_MP];
    v[RF_VFO] = st->verifyScore - p->thresholdOffset;
    v[RF_VSUM] = st->verifyScore + st->verifyScore2 + st->agreeSecond;
    v[RF_PQS] = st->probeQuality + st->slotQuality;
    v[RF_COVS] = st->probeCoverage + st->slotCoverage;
    v[RF_TAG] = static_cast<i32>(p->probeTag);
    v[RF_Q61] = (st->slotQuality >= 61 || st->probeQuality >= 61) ? 1 : 0;
    v[RF_Q71] = (st->slotQuality >= 71 || st->probeQuality >= 71) ? 1 : 0;
    v[RF_QC] = (v[RF_COVS] >= 185 || v[RF_PQS] <= 120) ? 1 : 0;
}

bool HoldsIn(const RuleTable& table, u32 first, u32 end, const RuleEnv& env, u32 type) {
    return RuleTableFirst(&table, first, end, &env, type) >= 0;
}

void Veto(u32* updateFlag, u32* matchFlag) {
    *updateFlag = 0;
    *matchFlag = 0;
}

// U1-U3 open the shared list; U4-U13 follow.
constexpr u32 kSharedOpening = 3;

}  // namespace

extern "C" void UpdateVetoTree(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                               u32* /*matchFlag*/) {
    if (*updateFlag == 0) return;
    const u32 type = params->sensorType;
    RuleEnv env;
    if (!InSmallSet(type)) {
        VetoEnv(&env, stats, params, false, false);
        const RuleTable& group = params->typeGroupA != 0 ? kRtUpdateGroupA1 : kRtUpdateGroupA0;
        if (RuleTableHolds(&kRtUpdateShared, &env, type) || RuleTableHolds(&group, &env, type))
            *updateFlag = 0;
        return;
    }
    // The small set, on the adjusted values: U1-U3, the opening rule, the
    // list X1-X94, U4-U13 with U6a and the typeGroupA 1 rules; then, but for
    // types 11 and 21, Z1-Z14, the quality bands and the last rule.
    VetoEnv(&env, stats, params, false, true);
    const bool veto = HoldsIn(kRtUpdateShared, 0, kSharedOpening, env, type) ||
                      RuleTableHolds(&kRtUpdateSmallOpen, &env, type) ||
                      RuleTableHolds(&kRtUpdateSmallX, &env, type) ||
                      HoldsIn(kRtUpdateShared, kSharedOpening, kRtUpdateShared.count, env, type) ||
                      RuleTableHolds(&kRtUpdateSmallU6a, &env, type) ||
                      RuleTableHolds(&kRtUpdateGroupA1, &env, type) ||
                      (SmallWithTail(type) && (RuleTableHolds(&kRtUpdateSmallZ, &env, type) ||
                                               RuleTableHolds(&kRtUpdateSmallP, &env, type)));
    if (veto) *updateFlag = 0;
}

extern "C" void MatchVetoTree(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                              u32* matchFlag) {
    const u32 type = params->sensorType;
    const bool small = InSmallSet(type);
    RuleEnv env;
    VetoEnv(&env, stats, params, true, small);
    // The small set's own list comes first.
    if (small && RuleTableHolds(&kRtMatchSmallList, &env, type)) return Veto(updateFlag, matchFlag);
    // Blocks 1 and 2 (block 2 only when cp < mp, which its rows test).
    if (RuleTableHolds(&kRtMatchBlock1, &env, type) ||
        RuleTableHolds(&kRtMatchBlock1M12, &env, type) ||
        RuleTableHolds(&kRtMatchBlock2, &env, type)) {
        return Veto(updateFlag, matchFlag);
    }
    if (*matchFlag == 0) return;
    if (RuleTableHolds(&kRtMatchBlock3, &env, type)) return Veto(updateFlag, matchFlag);
    if (small) {
        // Quality tail: a tiny overlap or pair percentage; then, unless both
        // qualities are below 61, the bands of pq above 100, 115 and 130.
        if (!SmallWithTail(type)) return;
        if (RuleTableHolds(&kRtMatchSmallTail, &env, type)) return Veto(updateFlag, matchFlag);
        if (stats->slotQuality < 61 && stats->probeQuality < 61) return;
        if (RuleTableHolds(&kRtMatchTail100, &env, type) ||
            RuleTableHolds(&kRtMatchTail115, &env, type) ||
            RuleTableHolds(&kRtMatchTail130, &env, type)) {
            Veto(updateFlag, matchFlag);
        }
        return;
    }
    if (params->typeGroupA != 0) return;
    // Blocks 4, 5 (cp < mp, in its rows) and 6.
    if (RuleTableHolds(&kRtMatchBlock4, &env, type) ||
        RuleTableHolds(&kRtMatchBlock5, &env, type) ||
        RuleTableHolds(&kRtMatchBlock6, &env, type)) {
        Veto(updateFlag, matchFlag);
    }
}

extern "C" void VetoTreeT7(const MatchStats* stats, const MatchParams* params, u32* updateFlag,
                           u32* matchFlag) {
    const u32 type = params->sensorType;
    RuleEnv env;
    VetoEnv(&env, stats, params, true, true);
    // Block 1 without M1.2, block 2.
    if (RuleTableHolds(&kRtMatchBlock1, &env, type) ||
        RuleTableHolds(&kRtMatchBlock2, &env, type)) {
        return Veto(updateFlag, matchFlag);
    }
    if (*matchFlag == 0) return;
    // Block 3, then groups (i) to (v), then (vi).
    if (RuleTableHolds(&kRtT7Block3, &env, type) || RuleTableHolds(&kRtT7Groups, &env, type) ||
        RuleTableHolds(&kRtT7Group6, &env, type)) {
        return Veto(updateFlag, matchFlag);
    }
    // Group (vii), type 7 (its rows say so); the rules that type 23 has
    // here are not built. One row clears updateFlag alone.
    const RuleTable& g7 = kRtT7Type7;
    for (u32 i = 0; i < g7.count; ++i) {
        if (!RuleRowHolds(&g7.rows[i], &env, type)) continue;
        if (g7.rows[i].effect == RE_CLEAR_UPDATE) {
            *updateFlag = 0;
        } else {
            return Veto(updateFlag, matchFlag);
        }
    }
}
