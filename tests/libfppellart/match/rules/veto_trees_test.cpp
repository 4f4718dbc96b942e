// The veto trees against their model: a tree clears its flags exactly when
// one of the rules that apply to the slot holds, whatever order and early
// exits it takes. The model reads the expected rows on values derived here:
//   cp, mp  the pair counts, less thresholdOffset2 in the match trees only
//   vs      verifyScore2, less thresholdOffset in the match trees only
//   ag      agreeSecond; for the small set (and in VetoTreeT7) vs and ag
//           less 3 D, D = scaleOut + skewHigh + skewVeryHigh
// and the applicable rows by type: UpdateVetoTree U1-U13 and the rows of
// its typeGroupA, or for the small set U1-U13, the opening rule, X1-X94,
// U6a (type 10), the typeGroupA 1 rows and, but for types 11 and 21, Z1-Z14,
// the quality bands and F1-F5; MatchVetoTree blocks 1-3, blocks 4-6 for
// typeGroupA 0, for the small set its own list first and the quality tail
// (the pq groups only when a quality reaches 61); VetoTreeT7 blocks 1 (but
// M1.2) and 2, its block 3, groups (i) to (vi) and the type-7 rows.
#include <gtest/gtest.h>

#include "rule_harness.h"

namespace rules_test {
namespace {

bool SmallSet(u32 t) {
    return t == 10 || t == 11 || t == 17 || t == 21 || t == 24 || t == 25 || t == 26;
}
bool SmallTail(u32 t) { return t == 10 || t == 17 || t == 24 || t == 25 || t == 26; }

RuleEnv TreeValues(const Inputs& in, bool matchTree, bool adjust) {
    const MatchStats& s = in.st;
    const MatchParams& p = in.p;
    RuleEnv e = RawValues(s);
    const i32 d = adjust ? static_cast<i32>(s.scaleOut + s.skewHigh + s.skewVeryHigh) : 0;
    e.v[RF_CP] = s.consistentPairs - (matchTree ? p.thresholdOffset2 : 0);
    e.v[RF_MP] = s.matchedPairs - (matchTree ? p.thresholdOffset2 : 0);
    e.v[RF_VS] = s.verifyScore2 - (matchTree ? p.thresholdOffset : 0) - 3 * d;
    e.v[RF_AG] = s.agreeSecond - 3 * d;
    e.v[RF_SUM] = e.v[RF_VS] + e.v[RF_AG];
    e.v[RF_CPMP] = e.v[RF_CP] - e.v[RF_MP];
    e.v[RF_VFO] = s.verifyScore - p.thresholdOffset;
    e.v[RF_VSUM] = s.verifyScore + s.verifyScore2 + s.agreeSecond;
    e.v[RF_PQS] = s.probeQuality + s.slotQuality;
    e.v[RF_TAG] = static_cast<i32>(p.probeTag);
    e.v[RF_Q61] = (s.slotQuality >= 61 || s.probeQuality >= 61) ? 1 : 0;
    e.v[RF_Q71] = (s.slotQuality >= 71 || s.probeQuality >= 71) ? 1 : 0;
    e.v[RF_QC] =
        (s.probeCoverage + s.slotCoverage >= 185 || s.probeQuality + s.slotQuality <= 120) ? 1 : 0;
    return e;
}

const std::vector<ExpRow>& T(const char* name) { return ExpectedTables().at(name); }

// A list of tables, any row of which clears.
using Rows = std::vector<const std::vector<ExpRow>*>;

bool AnyOf(const Rows& tables, const RuleEnv& env, u32 type) {
    for (const std::vector<ExpRow>* t : tables) {
        if (AnyHolds(*t, env, type)) return true;
    }
    return false;
}

std::vector<ExpRow> Flat(const Rows& tables) {
    std::vector<ExpRow> out;
    for (const std::vector<ExpRow>* t : tables) out = Join(out, *t);
    return out;
}

Rows UpdateRows(u32 type, u32 typeGroupA) {
    if (!SmallSet(type)) {
        return {&T("UpdateVeto.shared"),
                &T(typeGroupA != 0 ? "UpdateVeto.groupA1" : "UpdateVeto.groupA0")};
    }
    Rows rows = {&T("UpdateVeto.shared"), &T("UpdateVeto.smallOpen"), &T("UpdateVeto.smallX"),
                 &T("UpdateVeto.smallU6a"), &T("UpdateVeto.groupA1")};
    if (SmallTail(type)) {
        rows.push_back(&T("UpdateVeto.smallZ"));
        rows.push_back(&T("UpdateVeto.smallP"));
    }
    return rows;
}

Rows MatchRows(const Inputs& in) {
    const u32 type = in.p.sensorType;
    Rows rows = {&T("MatchVeto.block1"), &T("MatchVeto.block1M12"), &T("MatchVeto.block2"),
                 &T("MatchVeto.block3")};
    if (SmallSet(type)) {
        rows.push_back(&T("MatchVeto.smallList"));
        if (SmallTail(type)) {
            rows.push_back(&T("MatchVeto.smallTail"));
            if (in.st.slotQuality >= 61 || in.st.probeQuality >= 61) {
                for (const char* n :
                     {"MatchVeto.tail100", "MatchVeto.tail115", "MatchVeto.tail130"}) {
                    rows.push_back(&T(n));
                }
            }
        }
    } else if (in.p.typeGroupA == 0) {
        for (const char* n : {"MatchVeto.block4", "MatchVeto.block5", "MatchVeto.block6"}) {
            rows.push_back(&T(n));
        }
    }
    return rows;
}

const std::vector<ExpRow>& T7Type7(u8 effect) {
    static const std::vector<ExpRow> veto = [] {
        std::vector<ExpRow> r;
        for (const ExpRow& x : T("VetoT7.type7")) {
            if (x.effect == RE_VETO) r.push_back(x);
        }
        return r;
    }();
    static const std::vector<ExpRow> update = [] {
        std::vector<ExpRow> r;
        for (const ExpRow& x : T("VetoT7.type7")) {
            if (x.effect == RE_CLEAR_UPDATE) r.push_back(x);
        }
        return r;
    }();
    return effect == RE_VETO ? veto : update;
}

Rows T7Rows(u8 effect) {
    if (effect != RE_VETO) return {&T7Type7(effect)};
    return {&T("MatchVeto.block1"), &T("MatchVeto.block2"), &T("VetoT7.block3"),
            &T("VetoT7.groups"),    &T("VetoT7.group6"),    &T7Type7(effect)};
}

// Outcome codes: bit 0 updateFlag cleared, bit 1 matchFlag cleared.
u32 Cleared(u32 update, u32 match) { return (update == 0 ? 1u : 0u) | (match == 0 ? 2u : 0u); }

RuleSetCheck UpdateCheck() {
    RuleSetCheck c;
    c.name = "UpdateVetoTree";
    c.knobs = StatsKnobs();
    c.derive = [](const Inputs& in) { return TreeValues(in, false, SmallSet(in.p.sensorType)); };
    c.product = [](const Inputs& in) {
        u32 update = 1, match = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        return Cleared(update, match);
    };
    c.model = [derive = c.derive](const Inputs& in) {
        const u32 type = in.p.sensorType;
        return AnyOf(UpdateRows(type, in.p.typeGroupA), derive(in), type) ? 1u : 0u;
    };
    return c;
}

RuleSetCheck MatchCheck() {
    RuleSetCheck c;
    c.name = "MatchVetoTree";
    c.knobs = StatsKnobs();
    c.derive = [](const Inputs& in) { return TreeValues(in, true, SmallSet(in.p.sensorType)); };
    c.product = [](const Inputs& in) {
        u32 update = 1, match = 1;
        MatchVetoTree(&in.st, &in.p, &update, &match);
        return Cleared(update, match);
    };
    c.model = [derive = c.derive](const Inputs& in) {
        return AnyOf(MatchRows(in), derive(in), in.p.sensorType) ? 3u : 0u;
    };
    return c;
}

RuleSetCheck T7Check() {
    RuleSetCheck c;
    c.name = "VetoTreeT7";
    c.knobs = StatsKnobs();
    c.derive = [](const Inputs& in) { return TreeValues(in, true, true); };
    c.product = [](const Inputs& in) {
        u32 update = 1, match = 1;
        VetoTreeT7(&in.st, &in.p, &update, &match);
        return Cleared(update, match);
    };
    c.model = [derive = c.derive](const Inputs& in) {
        const RuleEnv e = derive(in);
        const u32 type = in.p.sensorType;
        if (AnyOf(T7Rows(RE_VETO), e, type)) return 3u;
        return AnyOf(T7Rows(RE_CLEAR_UPDATE), e, type) ? 1u : 0u;
    };
    return c;
}

// The rows of every variant, at their bounds: one type per variant with
// every row, the others on random records below.
TEST(VetoTrees, UpdateTreeEqualsAnyApplicableRuleAtEveryBound) {
    const RuleSetCheck c = UpdateCheck();
    for (u32 type : {0u, 6u, 10u, 11u}) {
        const Inputs base = StrongInputs(type, 2);
        const std::vector<ExpRow> rows = Flat(UpdateRows(type, base.p.typeGroupA));
        EXPECT_EQ(CompareAtEveryRow(c, rows, type, base), CountApplicable(rows, type));
    }
}

TEST(VetoTrees, MatchTreeEqualsAnyApplicableRuleAtEveryBound) {
    const RuleSetCheck c = MatchCheck();
    for (u32 type : {0u, 6u, 10u, 24u}) {
        Inputs base = StrongInputs(type, 2);
        std::vector<ExpRow> rows = Flat(MatchRows(base));
        EXPECT_EQ(CompareAtEveryRow(c, rows, type, base), CountApplicable(rows, type));
        base.st.probeQuality = 70;  // reaches the quality groups of the small set
        base.st.slotQuality = 70;
        if (SmallSet(type)) {
            rows = Flat(MatchRows(base));
            EXPECT_EQ(CompareAtEveryRow(c, rows, type, base), CountApplicable(rows, type));
        }
    }
}

// The quality groups of the small set's tail need a quality of 61 on one
// side: at 60 and 60 (pq 120) their rows are tried across that edge.
TEST(VetoTrees, SmallSetQualityGroupsNeedAQualityOf61) {
    const RuleSetCheck c = MatchCheck();
    const std::vector<ExpRow> groups =
        Flat({&T("MatchVeto.tail100"), &T("MatchVeto.tail115"), &T("MatchVeto.tail130")});
    for (u32 type : {10u, 24u, 11u}) {
        Inputs base = StrongInputs(type);
        base.st.probeQuality = 60;
        base.st.slotQuality = 60;
        EXPECT_EQ(CompareAtEveryRow(c, groups, type, base), groups.size());
    }
}

TEST(VetoTrees, TreeT7EqualsAnyApplicableRuleAtEveryBound) {
    const RuleSetCheck c = T7Check();
    const Inputs base = StrongInputs(7, -2);
    const std::vector<ExpRow> rows = Join(Flat(T7Rows(RE_VETO)), Flat(T7Rows(RE_CLEAR_UPDATE)));
    EXPECT_EQ(CompareAtEveryRow(c, rows, 7, base), CountApplicable(rows, 7));
}

TEST(VetoTrees, TreesEqualTheModelOnRandomRecordsOfEveryType) {
    const RuleSetCheck update = UpdateCheck();
    const RuleSetCheck match = MatchCheck();
    const RuleSetCheck t7 = T7Check();
    u32 seed = 1;
    for (u32 type : {0u, 2u, 62u, 6u, 63u, 10u, 24u, 11u, 17u, 21u, 25u, 26u}) {
        for (i32 offset : {-4, 0, 4}) {
            Inputs base = StrongInputs(type, offset);
            base.p.thresholdOffset2 = offset == 4 ? 1 : 0;
            EXPECT_GT(CompareRandom(update, base, 60, seed++), 0u) << "type " << type;
            EXPECT_GT(CompareRandom(match, base, 60, seed++), 0u) << "type " << type;
        }
    }
    for (u32 type : {7u, 23u}) {
        EXPECT_GT(CompareRandom(t7, StrongInputs(type, 2), 400, seed++), 0u);
    }
}

// A record on which only the adjusted agreeSecond decides U1 (mp <= 11, ag
// <= 179): the small set takes 3 D from it, the common types do not.
TEST(VetoTrees, SmallSetTakesThreeTimesTheTransformFlagsFromTheScores) {
    Inputs in = StrongInputs(10);
    in.st.consistentPairs = 20;
    in.st.matchedPairs = 11;
    in.st.verifyScore2 = 240;
    in.st.agreeSecond = 182;
    in.st.skewHigh = 1;
    auto cleared = [](Inputs i, u32 type, u32 groupA) {
        i.p.sensorType = type;
        i.p.typeGroupA = groupA;
        u32 update = 1, match = 1;
        UpdateVetoTree(&i.st, &i.p, &update, &match);
        EXPECT_EQ(match, 1u) << "the update tree never clears the match";
        return update == 0;
    };
    EXPECT_TRUE(cleared(in, 10, 1)) << "182 - 3 = 179";
    EXPECT_TRUE(cleared(in, 24, 1));
    EXPECT_FALSE(cleared(in, 0, 0)) << "the common variant reads 182";
    EXPECT_FALSE(cleared(in, 6, 1));
    in.st.skewHigh = 0;
    EXPECT_FALSE(cleared(in, 10, 1)) << "without a flag D is 0";
    in.st.agreeSecond = 179;
    EXPECT_TRUE(cleared(in, 0, 0));
}

// verifyScore2 218 with offset 2: the match tree reads 216, the update tree
// 218. M3.7 (mp <= 8, sum <= 390, vs <= 215) and U10 (cp <= 8, sum <= 436,
// vs <= 217, overlapArea <= 104) sit just past the raw value.
TEST(VetoTrees, ThresholdOffsetLowersTheScoreInTheMatchTreeOnly) {
    Inputs in = StrongInputs(6);
    in.st.consistentPairs = 20;
    in.st.matchedPairs = 8;
    in.st.verifyScore2 = 217;
    in.st.agreeSecond = 173;
    auto matchCleared = [](Inputs i, i32 offset) {
        i.p.thresholdOffset = offset;
        u32 update = 1, match = 1;
        MatchVetoTree(&i.st, &i.p, &update, &match);
        EXPECT_EQ(update, match) << "both flags go together";
        return match == 0;
    };
    EXPECT_FALSE(matchCleared(in, 0)) << "vs 217 > 215";
    EXPECT_TRUE(matchCleared(in, 2)) << "vs 215, sum 388";
    EXPECT_FALSE(matchCleared(in, -2));

    in.st.consistentPairs = 8;
    in.st.matchedPairs = 20;
    in.st.verifyScore2 = 218;
    in.st.agreeSecond = 210;
    in.st.overlapArea = 100;
    for (i32 offset : {-4, 0, 2, 4}) {
        in.p.thresholdOffset = offset;
        u32 update = 1, match = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(update, 1u) << "offset " << offset << " must not reach the update tree";
    }
    in.st.verifyScore2 = 217;
    u32 update = 1, match = 1;
    UpdateVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(update, 0u) << "U10 at vs 217";
}

TEST(VetoTrees, VerifyScoreExactly128IsTheOnlyValueTheEqualityRulesTake) {
    // M1.3: verifyScore == 128 and a probe tag.
    for (i32 vf : {127, 128, 129}) {
        Inputs in = StrongInputs(0);
        in.st.verifyScore = vf;
        in.p.probeTag = 1;
        u32 update = 1, match = 1;
        MatchVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(match == 0, vf == 128) << "verifyScore " << vf;
    }
    // U21 (typeGroupA 0): sum <= 359 and verifyScore == 128.
    for (i32 vf : {127, 128, 129}) {
        Inputs in = StrongInputs(0);
        in.st.verifyScore = vf;
        in.st.verifyScore2 = 180;
        in.st.agreeSecond = 179;
        in.st.matchedPairs = 30;
        u32 update = 1, match = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(update == 0, vf == 128) << "verifyScore " << vf;
    }
}

// cp 3, mp 8 and a high sum pass blocks 1-3; only M6.2 (cp <= 5, mp <= 9),
// a typeGroupA 0 rule, vetoes it.
TEST(VetoTrees, TypeGroupAOneStopsAfterBlockThree) {
    Inputs in = StrongInputs(6);
    in.st.consistentPairs = 3;
    in.st.matchedPairs = 8;
    in.st.verifyScore2 = 240;
    in.st.agreeSecond = 230;
    u32 update = 1, match = 1;
    MatchVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(match, 1u) << "type 6 keeps its match";
    in = StrongInputs(0);
    in.st.consistentPairs = 3;
    in.st.matchedPairs = 8;
    in.st.verifyScore2 = 240;
    in.st.agreeSecond = 230;
    MatchVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(match, 0u) << "type 0 reaches block 6";
    EXPECT_EQ(update, 0u);
}

TEST(VetoTrees, SmallSetTailLeavesNoUpdateOnASmallOverlapOrSum) {
    for (u32 type : {10u, 17u, 24u, 25u, 26u, 11u, 21u}) {
        const bool tail = type != 11 && type != 21;
        Inputs in = StrongInputs(type);
        in.st.overlapArea = 39;
        u32 update = 1, match = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(update == 0, tail) << "type " << type << ", overlapArea 39";
        in.st.overlapArea = 40;
        update = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(update, 1u) << "type " << type << ", overlapArea 40";
        in = StrongInputs(type);
        in.st.verifyScore2 = 200;
        in.st.agreeSecond = 195;  // sum 395, less 3 from each for the flag: 389
        in.st.scaleOut = 1;
        update = 1;
        UpdateVetoTree(&in.st, &in.p, &update, &match);
        EXPECT_EQ(update == 0, tail) << "type " << type << ", adjusted sum 389";
    }
}

TEST(VetoTrees, MatchTreeLeavesAClearUpdateFlagClear) {
    Inputs in = StrongInputs(0);
    in.st.consistentPairs = 3;
    in.st.matchedPairs = 8;
    u32 update = 0, match = 1;
    MatchVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(update, 0u);
    // A strong slot keeps both.
    in = StrongInputs(0);
    update = 2;
    match = 1;
    MatchVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(match, 1u);
    EXPECT_EQ(update, 2u) << "a priority update survives the trees";
    UpdateVetoTree(&in.st, &in.p, &update, &match);
    EXPECT_EQ(update, 2u);
}

// S7.28 clears the update alone; the rest of group (vii) both flags.
TEST(VetoTrees, TreeT7HasOneRuleThatKeepsTheMatch) {
    Inputs in = StrongInputs(7);
    MatchStats& s = in.st;
    s.slotQuality = 95;
    s.probeQuality = 95;
    s.consistentPairs = 8;
    s.matchedPairs = 15;
    s.overlapArea = 139;
    s.pairPercent = 17;
    s.verifyScore2 = 210;
    s.agreeSecond = 203;  // sum 413
    s.nearPercent = 90;
    u32 update = 1, match = 1;
    VetoTreeT7(&in.st, &in.p, &update, &match);
    EXPECT_EQ(update, 0u);
    EXPECT_EQ(match, 1u);
    in.p.sensorType = 23;  // the type-7 rows do not apply
    update = 1;
    VetoTreeT7(&in.st, &in.p, &update, &match);
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(match, 1u);
}

}  // namespace
}  // namespace rules_test
