// Slot filters and post-decision rules: the near-identity tests, the slot
// filter, the condition-level rule, the reject list of types 7 and 10 and
// the fallback score against models built from the expected rows, and the
// point marking on small fixtures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rule_harness.h"

namespace rules_test {
namespace {

// at() throws for an unknown name, so a misspelled table fails the test instead of acting as a
// table without rows.
const std::vector<ExpRow>& T(const char* name) { return ExpectedTables().at(name); }

// ---------------------------------------------------------------------------
// Near-identity tests.

TransformQ8 Moved(u32 element, i32 by) {
    TransformQ8 t = kTransformIdentity;
    // The order matches the columns of the tolerance arrays below, so one index selects both the
    // element and its tolerance.
    i32* w[6] = {&t.m11, &t.m12, &t.tx, &t.m21, &t.m22, &t.ty};
    *w[element] += by;
    return t;
}

TEST(TransformNearIdentity, EveryElementAtItsToleranceAndOneBeyond) {
    // One line per set, one column per element in the order of Moved; an offset of 256 is one
    // pixel. The sets do not grow with their number: tx may be off by 2560 in set 3 but only by
    // 1280 in set 4.
    const i32 tol[6][6] = {
        {4, 6, 256, 6, 4, 256},       {10, 10, 512, 10, 10, 512},   {20, 20, 1280, 20, 20, 1280},
        {30, 30, 2560, 30, 30, 2560}, {50, 50, 1280, 50, 50, 1280}, {60, 60, 512, 60, 60, 512},
    };
    for (u32 set = 0; set < 6; ++set) {
        EXPECT_EQ(TransformNearIdentity(&kTransformIdentity, set), 1u) << set;
        for (u32 e = 0; e < 6; ++e) {
            for (i32 sign : {1, -1}) {
                // The tolerance itself still passes, in both directions. For set 0 and tx, 256 and
                // -256 are near, 257 and -257 are not.
                TransformQ8 t = Moved(e, sign * tol[set][e]);
                EXPECT_EQ(TransformNearIdentity(&t, set), 1u) << "set " << set << " element " << e;
                t = Moved(e, sign * (tol[set][e] + 1));
                EXPECT_EQ(TransformNearIdentity(&t, set), 0u) << "set " << set << " element " << e;
            }
        }
    }
    EXPECT_EQ(TransformNearIdentity(&kTransformIdentity, 6), 0u) << "no set 6";
    EXPECT_EQ(TransformNearIdentity(nullptr, 0), 0u);
    // INT32_MIN minus 256 does not fit in 32 bits; the element must still come out as far from the
    // identity.
    const TransformQ8 far = {INT32_MIN, 0, 0, 0, 256, 0};
    EXPECT_EQ(TransformNearIdentity(&far, 5), 0u);
}

TEST(TransformNearIdentityByLevel, SetsByTypeAndLevel) {
    const i32 a[6] = {15, 11, 1024, 11, 15, 1024};
    const i32 b[6] = {25, 21, 1792, 21, 25, 1792};
    const i32 l4[6] = {38, 38, 3072, 38, 38, 3072};
    const i32 l5[6] = {45, 40, 3840, 40, 45, 3840};
    // Tries the tolerance on the positive side and one beyond it on the negative side, so both
    // signs are covered with two calls per element.
    auto check = [](u32 type, u32 level, const i32* tol, i32 mul) {
        for (u32 e = 0; e < 6; ++e) {
            TransformQ8 t = Moved(e, tol[e] * mul);
            EXPECT_EQ(TransformNearIdentityByLevel(&t, level, type), 1u)
                << "type " << type << " level " << level << " element " << e;
            t = Moved(e, -(tol[e] * mul + 1));
            EXPECT_EQ(TransformNearIdentityByLevel(&t, level, type), 0u)
                << "type " << type << " level " << level << " element " << e;
        }
    };
    // Levels 2 and 3 double the level 1 tolerances for these types: 15 becomes 30, 11 becomes 22
    // and 1024 becomes 2048.
    for (u32 type : {4u, 10u, 13u, 16u, 17u, 18u, 22u, 24u, 25u, 26u}) {
        check(type, 1, a, 1);
        check(type, 2, a, 2);
        check(type, 3, a, 2);
        check(type, 4, l4, 1);
        check(type, 5, l5, 1);
    }
    // These types have a wider level 1 set, and level 3 uses it without doubling. Levels 4 and 5
    // are the same as for the types above.
    for (u32 type : {0u, 2u, 6u, 7u, 9u, 11u, 12u, 62u, 63u}) {
        check(type, 1, b, 1);
        check(type, 3, b, 1);
        check(type, 4, l4, 1);
        check(type, 5, l5, 1);
    }
    // For types in neither group even the exact identity is refused.
    for (u32 type : {1u, 3u, 5u, 8u, 23u, 61u}) {
        EXPECT_EQ(TransformNearIdentityByLevel(&kTransformIdentity, 2, type), 0u) << type;
    }
}

// ---------------------------------------------------------------------------
// SlotPreFilter. Arguments: x0 the probe set's quality, x1 state, x2 levelB,
// x3..x5 the class counts d1, d2, d3.

RuleEnv PreFilterValues(const Inputs& in) {
    RuleEnv e = RawValues(in.st);
    const i64 d1 = in.x[3], d2 = in.x[4], d3 = in.x[5];
    // The added 1 keeps the divisors below from being 0 when all counts are 0. With counts of 100
    // each, n is 301, r1 is 256 * 200 / 301 = 170 and r2 is 256 * 100 / 201 = 127.
    const i64 n = d1 + d2 + d3 + 1;
    e.v[RF_Q] = in.x[0];
    e.v[RF_STATE] = in.x[1];
    e.v[RF_LEVELB] = in.x[2];
    e.v[RF_BOTH] = (100 * d1 > 25 * n && 100 * d3 > 25 * n) ? 1 : 0;
    e.v[RF_R1] = static_cast<i32>(256 * (d1 + d3) / n);
    e.v[RF_R2] = static_cast<i32>(256 * d3 / (d2 + d3 + 1));
    // Only d1 is multiplied by 25 here, while 25 * n in the line for both covers every count. Keep
    // the two apart when editing.
    e.v[RF_SPREAD] = (100 * (d2 + d3 + 1) > 25 * d1 + d2 + d3 + 1 || d2 + d3 + 1 > 250) ? 1 : 0;
    // Integer division, in the order multiply then divide: 250 * 90 / 256 gives 87.
    e.v[RF_OV2] = in.st.overlapArea * in.st.pairPercent / 256;
    e.v[RF_PQS] = in.st.probeQuality + in.st.slotQuality;
    e.v[RF_S] = in.st.verifyScore2 + in.st.agreeSecond;
    return e;
}

RuleSetCheck PreFilterCheck() {
    RuleSetCheck c;
    c.name = "SlotPreFilter";
    c.knobs = StatsKnobs();
    c.knobs.push_back(ArgKnob("quality", 0, 0, 100));
    c.knobs.push_back(ArgKnob("state", 1, 0, 7));
    c.knobs.push_back(ArgKnob("levelB", 2, 0, 7));
    c.knobs.push_back(ArgKnob("d1", 3, 0, 2000));
    c.knobs.push_back(ArgKnob("d2", 4, 0, 2000));
    c.knobs.push_back(ArgKnob("d3", 5, 0, 2000));
    c.derive = PreFilterValues;
    c.product = [](const Inputs& in) {
        FeatureSet probe{};
        probe.quality = static_cast<u32>(in.x[0]);
        const u32 counts[3] = {static_cast<u32>(in.x[3]), static_cast<u32>(in.x[4]),
                               static_cast<u32>(in.x[5])};
        // The product takes levelB (x2) before state (x1), the reverse of their order in x.
        return SlotPreFilter(&probe, &in.st, in.p.sensorType, &kTransformIdentity, in.x[2], in.x[1],
                             0, counts);
    };
    // Restates how the tables are combined, with no early exit inside a table. Types other than
    // 10, 23 and 24 are skipped when a base row and a tail row hold together or when a B row
    // holds; types 10 and 24 use stage one, and type 10 adds stage two from levelB 5 on.
    c.model = [](const Inputs& in) {
        const RuleEnv e = PreFilterValues(in);
        const u32 type = in.p.sensorType;
        if (type == 23) return 1u;
        if (type != 10 && type != 24) {
            const bool a =
                AnyHolds(T("PreFilter.Abase"), e, type) && AnyHolds(T("PreFilter.Atail"), e, type);
            return (a || AnyHolds(T("PreFilter.B"), e, type)) ? 1u : 0u;
        }
        if (AnyHolds(T("PreFilter.stage1"), e, type)) return 1u;
        return (type == 10 && in.x[2] >= 5 && AnyHolds(T("PreFilter.stage2"), e, type)) ? 1u : 0u;
    };
    return c;
}

// A start that the filter lets through for type 0, as its state is 0. The equal counts set both
// (10000 > 25 * 301) and spread (20100 > 2701), so a search has to change them only for rows that
// need them clear.
Inputs PreFilterBase(u32 type) {
    Inputs in = StrongInputs(type);
    in.x[0] = 80;
    in.x[1] = 0;
    in.x[2] = 0;
    in.x[3] = 100;
    in.x[4] = 100;
    in.x[5] = 100;
    return in;
}

TEST(SlotPreFilter, EqualsItsRulesAtEveryBound) {
    const RuleSetCheck c = PreFilterCheck();
    for (u32 type : {0u, 7u, 63u}) {
        // A needs a base row and a tail row: search the conjunctions.
        for (const ExpRow& base : T("PreFilter.Abase")) {
            for (const ExpRow& tail : T("PreFilter.Atail")) {
                // The pair keeps the types of the base row and gets the terms of both. A base row
                // searched alone could end where no tail row holds, and its bounds would then have
                // no effect on the result.
                ExpRow both = base;
                both.name = base.name + "+" + tail.name;
                both.terms.insert(both.terms.end(), tail.terms.begin(), tail.terms.end());
                // The 1 says that inputs were found for the pair; the comparison itself reports
                // through CompareAround.
                EXPECT_EQ(CompareAtEveryRow(c, {both}, type, PreFilterBase(type)), 1u);
            }
        }
        EXPECT_EQ(CompareAtEveryRow(c, T("PreFilter.B"), type, PreFilterBase(type)),
                  T("PreFilter.B").size());
    }
    for (u32 type : {10u, 24u}) {
        EXPECT_EQ(CompareAtEveryRow(c, T("PreFilter.stage1"), type, PreFilterBase(type)),
                  CountApplicable(T("PreFilter.stage1"), type));
        Inputs base = PreFilterBase(type);
        // The levelB gate lies outside the stage2 rows, so the search would not know to raise it
        // from 0. Type 24 runs the same rows to show that they have no effect on it.
        base.x[2] = 5;
        EXPECT_EQ(CompareAtEveryRow(c, T("PreFilter.stage2"), type, base), 21u);
    }
}

TEST(SlotPreFilter, EqualsItsRulesOnRandomInputs) {
    const RuleSetCheck c = PreFilterCheck();
    u32 seed = 100;
    for (u32 type : {0u, 2u, 6u, 7u, 62u, 63u, 10u, 24u}) {
        EXPECT_GT(CompareRandom(c, PreFilterBase(type), 300, seed++), 0u) << type;
    }
}

TEST(SlotPreFilter, TypesBesidesTenAndTwentyFourPassWithAConditionStateOfOneOrLess) {
    const RuleSetCheck c = PreFilterCheck();
    std::mt19937 rng(7);
    for (u32 type : {0u, 2u, 6u, 7u, 62u, 63u}) {
        for (int i = 0; i < 2000; ++i) {
            Inputs in = PreFilterBase(type);
            for (const Knob& k : c.knobs)
                k.ref(in) = std::uniform_int_distribution<i32>(k.lo, k.hi)(rng);
            // Must follow the draw, because state is itself a knob and would be overwritten. It
            // alternates between 0 and 1.
            in.x[1] = i % 2;
            // Asks the product alone, so the property is checked without relying on the model or
            // the expected rows.
            ASSERT_EQ(c.product(in), 0u) << Describe(c, in);
        }
    }
}

TEST(SlotPreFilter, TypeTwentyFourTakesStageOneOnly) {
    // F1 of stage two: state >= 5, cp <= 16, mp <= 16, vs2 <= 192, ag <= 210,
    // pairPercent <= 23, overlap <= 113, p <= 35, skewHigh.
    Inputs in = PreFilterBase(10);
    // Every value is set to the bound listed for F1; the two qualities add up to 20 + 15 = 35.
    in.x[1] = 5;
    in.x[2] = 5;
    MatchStats& s = in.st;
    s.consistentPairs = 16;
    s.matchedPairs = 16;
    s.verifyScore2 = 192;
    s.agreeSecond = 210;
    s.pairPercent = 23;
    s.overlapArea = 113;
    s.probeQuality = 20;
    s.slotQuality = 15;
    s.skewHigh = 1;
    s.verifyScore = 250;
    const RuleSetCheck c = PreFilterCheck();
    // Stage one's Q1 (state >= 4, vs2 <= 204, cp <= 15) must not hold: cp 16.
    EXPECT_EQ(c.product(in), 1u) << "type 10 at levelB 5";
    in.x[2] = 4;
    EXPECT_EQ(c.product(in), 0u) << "type 10 below levelB 5";
    in.p.sensorType = 24;
    // A level well past the gate of 5, so only the type can explain the result.
    in.x[2] = 7;
    EXPECT_EQ(c.product(in), 0u) << "type 24 never reads stage two";
}

// both: 100 d1 > 25 N and 100 d3 > 25 N (N = d1 + d2 + d3 + 1); spread:
// 100 (d2 + d3 + 1) > 25 d1 + d2 + d3 + 1, or d2 + d3 + 1 > 250. Rule A
// (state 5, tail r1 >= 221) hinges on both, B1 on spread.
TEST(SlotPreFilter, ClassCountTermsAtTheirEdges) {
    const RuleSetCheck c = PreFilterCheck();
    Inputs in = PreFilterBase(0);
    // r1 is 255 before and after the step (256 * 399 / 400 and 256 * 400 / 401), well above the
    // tail's 221. Only both changes: 10000 > 10000 fails, 10100 > 10025 holds.
    in.x[1] = 5;
    in.x[0] = 80;
    in.st.verifyScore2 = 210;
    in.st.nearPercent = 70;
    in.x[3] = 100;  // 100 d1 = 25 N exactly (N 400)
    in.x[4] = 0;
    in.x[5] = 299;
    EXPECT_EQ(c.product(in), 0u) << "d1 is a quarter exactly: not both";
    in.x[3] = 101;
    EXPECT_EQ(c.product(in), 1u);

    in = PreFilterBase(0);
    in.x[1] = 4;
    in.x[0] = 70;
    in.st.verifyScore2 = 217;
    in.st.agreeAll = 215;
    in.st.overlapArea = 100;
    in.st.pairPercent = 10;
    // 100 * 250 = 25000 is far below 25 * 10000, so the ratio test of spread stays false and the
    // limit of 250 decides alone. The count lies beyond the knob's range of 2000, which is fine as
    // it is set directly and not searched.
    in.x[3] = 10000;  // the first test of spread fails
    in.x[4] = 0;
    in.x[5] = 249;
    EXPECT_EQ(c.product(in), 0u) << "d2 + d3 + 1 = 250";
    in.x[5] = 250;
    EXPECT_EQ(c.product(in), 1u) << "251 > 250";
}

TEST(SlotPreFilter, TypeTwentyThreeIsAlwaysSkipped) {
    // Type 0 passes with these same inputs, so the type alone causes the skip.
    Inputs in = PreFilterBase(23);
    EXPECT_EQ(PreFilterCheck().product(in), 1u);
}

// ---------------------------------------------------------------------------
// MatchRuleConditionLevel. Arguments: x0 quality, x1 denseArea, x2 levelB
// (A), x3 state (B), x4 ratio, x5 and x6 the match and update flags given.

RuleEnv CondLevelValues(const Inputs& in) {
    // levelB is x2 and state is x3 here, whereas the pre-filter has state in x1. Arguments cannot
    // be copied from one rule set's base to the other's.
    RuleEnv e = RawValues(in.st);
    e.v[RF_Q] = in.x[0];
    e.v[RF_DENSE] = in.x[1];
    e.v[RF_LEVELB] = in.x[2];
    e.v[RF_STATE] = in.x[3];
    e.v[RF_RATIO] = in.x[4];
    e.v[RF_OV2] = in.st.overlapArea * in.st.pairPercent / 256;
    e.v[RF_S] = in.st.verifyScore2 + in.st.agreeSecond;
    e.v[RF_PQS] = in.st.probeQuality + in.st.slotQuality;
    return e;
}

// The codes stay distinct as long as update is below 4: match 1 with update 0 gives 4, match 0
// with update 2 gives 2.
u32 FlagsCode(u32 match, u32 update) { return match * 4 + update; }

RuleSetCheck CondLevelCheck() {
    RuleSetCheck c;
    c.name = "MatchRuleConditionLevel";
    c.knobs = StatsKnobs();
    // The two flags, x5 and x6, are not knobs: searches, neighbours and random draws leave them as
    // the base has them.
    c.knobs.push_back(ArgKnob("quality", 0, 0, 100));
    c.knobs.push_back(ArgKnob("dense", 1, 0, 100));
    c.knobs.push_back(ArgKnob("levelB", 2, 0, 7));
    c.knobs.push_back(ArgKnob("state", 3, 0, 7));
    c.knobs.push_back(ArgKnob("ratio", 4, 0, 256));
    c.derive = CondLevelValues;
    c.product = [](const Inputs& in) {
        // The product changes the flags in place, so it works on local copies and the Inputs stay
        // usable for the model.
        u32 match = static_cast<u32>(in.x[5]);
        u32 update = static_cast<u32>(in.x[6]);
        MatchRuleConditionLevel(&in.st, in.x[0], in.x[1], in.x[2], in.x[3], in.x[4], &match,
                                &update, in.p.sensorType);
        return FlagsCode(match, update);
    };
    c.model = [](const Inputs& in) {
        const RuleEnv e = CondLevelValues(in);
        const u32 type = in.p.sensorType;
        const i32 a = in.x[2], b = in.x[3];
        u32 match = static_cast<u32>(in.x[5]);
        u32 update = static_cast<u32>(in.x[6]);
        // Both conditions on level and state are needed to stop here: level 1 with state 1 goes
        // on. A match of 0 also stops, with update returned as given.
        if ((a <= 1 && b == 0) || match == 0) return FlagsCode(match, update);
        if (type == 24 && match == 1 && AnyHolds(T("CondLevel.t24"), e, type)) match = update = 0;
        // match is tested again because the type 24 step may have cleared it. A gate row and a
        // clear row must hold together.
        if (match == 1 && AnyHolds(T("CondLevel.gate4"), e, type) &&
            AnyHolds(T("CondLevel.clear4"), e, type)) {
            match = update = 0;
        }
        // An update5 row shuts out the when6 branch and with it match6, so the order of the two
        // tests matters: on inputs where both hold, match survives.
        if (AnyHolds(T("CondLevel.update5"), e, type)) {
            update = 0;
        } else if (AnyHolds(T("CondLevel.when6"), e, type)) {
            update = 0;
            if (AnyHolds(T("CondLevel.match6"), e, type)) match = 0;
        }
        // Runs after the update steps and clears both flags whatever they left.
        if (type == 10 && a >= 5 && AnyHolds(T("CondLevel.K"), e, type)) match = update = 0;
        return FlagsCode(match, update);
    };
    return c;
}

Inputs CondLevelBase(u32 type) {
    Inputs in = StrongInputs(type);
    // In order: quality 80, denseArea 0, levelB 2, state 1, ratio 0, match 1, update 1, and one
    // unused slot. Level 2 with state 1 gets past the early return, so the rows are reached.
    in.x = {80, 0, 2, 1, 0, 1, 1, 0};
    return in;
}

TEST(MatchRuleConditionLevel, EqualsItsRulesAtEveryBound) {
    const RuleSetCheck c = CondLevelCheck();
    for (u32 type : {0u, 10u, 24u}) {
        const Inputs base = CondLevelBase(type);
        std::vector<ExpRow> rows;
        for (const char* n :
             {"CondLevel.update5", "CondLevel.when6", "CondLevel.match6", "CondLevel.t24"}) {
            rows = Join(rows, T(n));
        }
        // Gate and clear rows act only in pairs, so each combination is searched as one row, like
        // the pre-filter's base and tail.
        for (const ExpRow& g : T("CondLevel.gate4")) {
            for (const ExpRow& k : T("CondLevel.clear4")) {
                ExpRow both = g;
                both.name = g.name + "+" + k.name;
                both.terms.insert(both.terms.end(), k.terms.begin(), k.terms.end());
                rows.push_back(both);
            }
        }
        // The model reads K for type 10 only; for other types these rows would be searched without
        // being able to change anything.
        if (type == 10) rows = Join(rows, T("CondLevel.K"));
        EXPECT_EQ(CompareAtEveryRow(c, rows, type, base), CountApplicable(rows, type));
    }
}

TEST(MatchRuleConditionLevel, EqualsItsRulesOnRandomInputs) {
    const RuleSetCheck c = CondLevelCheck();
    u32 seed = 200;
    for (u32 type : {0u, 7u, 10u, 24u}) {
        // The incoming update flag; match stays 1, as a match of 0 returns before any rule is
        // read.
        for (i32 flags : {0, 1, 2}) {
            Inputs base = CondLevelBase(type);
            base.x[6] = flags;
            EXPECT_GT(CompareRandom(c, base, 200, seed++), 0u);
        }
    }
}

TEST(MatchRuleConditionLevel, ReturnsAtOnceForLevelOneAndStateZero) {
    Inputs in = CondLevelBase(10);
    MatchStats& s = in.st;
    // Statistics weak enough to clear both flags, as the second half shows. An unchanged result in
    // the first half can therefore only come from the early return.
    s.consistentPairs = 3;
    s.verifyScore2 = 150;
    s.agreeSecond = 150;
    s.agreeFirst = 10;
    s.pairPercent = 5;
    in.x[2] = 1;
    in.x[3] = 0;
    EXPECT_EQ(CondLevelCheck().product(in), FlagsCode(1, 1));
    in.x[2] = 2;  // level 2 with state 1 goes on: C6.3 and C6.m1 hold
    in.x[3] = 1;
    EXPECT_EQ(CondLevelCheck().product(in), FlagsCode(0, 0));
}

// ---------------------------------------------------------------------------
// MatchRejectSmallTypes. Arguments: x0 slot quality, x1 the slot's state
// field, x2 probe quality, x3 probe denseArea.

RuleEnv RejectValues(const Inputs& in) {
    RuleEnv e = RawValues(in.st);
    const i32 s = in.st.verifyScore2 + in.st.agreeSecond;
    e.v[RF_QS] = in.x[0];
    // The rows see only whether the state is zero, but the knob runs to 6, so the product must
    // treat 1 to 6 alike.
    e.v[RF_ST] = in.x[1] != 0 ? 1 : 0;
    e.v[RF_Q] = in.x[2];
    e.v[RF_DENSE] = in.x[3];
    e.v[RF_P] = in.x[0] + in.x[2];
    // Starting from StrongInputs and RejectBase, s is 245 + 240 = 485, s plus pairPercent is 575
    // and s plus probe quality is 535.
    e.v[RF_S] = s;
    e.v[RF_SPP] = s + in.st.pairPercent;
    e.v[RF_SQSUM] = s + in.x[2];
    return e;
}

RuleSetCheck RejectCheck() {
    RuleSetCheck c;
    c.name = "MatchRejectSmallTypes";
    c.knobs = StatsKnobs();
    c.knobs.push_back(ArgKnob("slotQuality", 0, 0, 100));
    c.knobs.push_back(ArgKnob("slotState", 1, 0, 6));
    c.knobs.push_back(ArgKnob("probeQuality", 2, 0, 100));
    c.knobs.push_back(ArgKnob("dense", 3, 0, 100));
    c.derive = RejectValues;
    c.product = [](const Inputs& in) {
        // Two different nonzero values: a flag left alone, cleared alone or swapped with the other
        // is seen.
        u32 match = 1, update = 2;
        const u32 r = MatchRejectSmallTypes(&in.st, in.x[0], static_cast<u32>(in.x[1]), in.x[2],
                                            in.x[3], &match, &update, in.p.sensorType);
        // These two checks run for every input the harness compares, neighbours included, and tie
        // the return value to the flags.
        EXPECT_EQ(r == 1, match == 0 && update == 0) << "a rejection clears both flags, else none";
        EXPECT_EQ(r == 0, match == 1 && update == 2);
        return r;
    };
    c.model = [](const Inputs& in) {
        const u32 type = in.p.sensorType;
        // Other types are never rejected by this rule, whatever the rows say.
        if (type != 7 && type != 10) return 0u;
        return AnyHolds(T("RejectSmall"), RejectValues(in), type) ? 1u : 0u;
    };
    return c;
}

Inputs RejectBase(u32 type) {
    Inputs in = StrongInputs(type);
    in.x = {50, 0, 50, 0, 0, 0, 0, 0};
    return in;
}

TEST(MatchRejectSmallTypes, EqualsItsRulesAtEveryBoundAndOnRandomInputs) {
    const RuleSetCheck c = RejectCheck();
    EXPECT_EQ(CompareAtEveryRow(c, T("RejectSmall"), 7, RejectBase(7)), T("RejectSmall").size());
    EXPECT_EQ(CompareAtEveryRow(c, T("RejectSmall"), 10, RejectBase(10)), 16u) << "R1-R10";
    u32 seed = 300;
    // The count is not checked here, since for types 0 and 24 the model gives 0 on every input.
    for (u32 type : {7u, 10u, 0u, 24u}) CompareRandom(c, RejectBase(type), 300, seed++);
}

TEST(MatchRejectSmallTypes, TypeTenNeverRejectsASlotInStateZero) {
    const RuleSetCheck c = RejectCheck();
    std::mt19937 rng(11);
    for (int i = 0; i < 5000; ++i) {
        Inputs in = RejectBase(10);
        for (const Knob& k : c.knobs)
            k.ref(in) = std::uniform_int_distribution<i32>(k.lo, k.hi)(rng);
        // Set after the draw, which would otherwise overwrite it.
        in.x[1] = 0;
        ASSERT_EQ(c.product(in), 0u) << Describe(c, in);
    }
}

// ---------------------------------------------------------------------------
// MatchFallbackScore. Argument x0: typeGroupB.

i32 ExpectedScore(i32 matchedPairs, u32 type) {
    const bool groupOne = type == 12 || type == 13 || type == 16 || type == 22;
    // The number of matched pairs that scores 100. Half of it is added before the division to
    // round to nearest.
    const i32 lim = groupOne ? 42 : 31;
    // Multiplication binds tighter than the shift. With 20 pairs and a limit of 42: (21 + 5120) /
    // 42 = 122, and 12200 >> 8 = 47.
    const i32 score = ((lim / 2 + 256 * matchedPairs) / lim) * 100 >> 8;
    return score < 0 ? 0 : (score > 100 ? 100 : score);
}

// Used twice: to choose the rows when x0 is 0 and to choose the penalty in FallbackValues when it
// is not.
bool SmallForFallback(u32 t) {
    return t == 5 || t == 7 || t == 10 || t == 11 || t == 17 || t == 21 || t == 23 || t == 24 ||
           t == 25 || t == 26;
}

RuleEnv FallbackValues(const Inputs& in) {
    const MatchStats& s = in.st;
    RuleEnv e = RawValues(s);
    const u32 type = in.p.sensorType;
    // A count from 0 to 3, not a bit mask.
    const i32 flags = static_cast<i32>(s.scaleOut + s.skewHigh + s.skewVeryHigh);
    e.v[RF_PQS] = s.probeQuality + s.slotQuality;
    // Left without penalty, in contrast to the sum below, so rows can bound either of them.
    e.v[RF_S] = s.verifyScore2 + s.agreeSecond;
    if (in.x[0] == 0) {
        // The penalty is taken from both scores, so each point costs 6 in the sum. Two scores of
        // 150 with 2 consistent pairs and no flag give 147 + 147 = 294.
        const i32 pen = flags + (s.consistentPairs <= 4 ? 1 : 0);
        e.v[RF_SUM] = s.verifyScore2 - 3 * pen + s.agreeSecond - 3 * pen;
    } else {
        // Example with scores of 150, one flag set, and fewer consistent than matched pairs: type
        // 10 gives 145 + 145 - 4 = 286, and type 12, which has no adj, gives 148 + 148 - 4 = 292.
        const i32 adj = SmallForFallback(type) ? 3 * flags : 0;
        const i32 cpLess = s.consistentPairs < s.matchedPairs ? 2 : 0;
        e.v[RF_SUM] = (s.verifyScore2 - adj - cpLess) + (s.agreeSecond - adj - cpLess) - 4 * flags;
    }
    return e;
}

RuleSetCheck FallbackCheck() {
    RuleSetCheck c;
    c.name = "MatchFallbackScore";
    c.knobs = StatsKnobs();
    c.derive = FallbackValues;
    c.product = [](const Inputs& in) {
        return static_cast<u32>(
            MatchFallbackScore(&in.st, in.p.sensorType, static_cast<u32>(in.x[0])));
    };
    c.model = [](const Inputs& in) {
        const RuleEnv e = FallbackValues(in);
        const u32 type = in.p.sensorType;
        bool accept;
        // typeGroupB is asked first and overrides the split by sensor type.
        if (in.x[0] != 0) {
            accept = AnyHolds(T("Fallback.groupB"), e, type);
        } else if (SmallForFallback(type)) {
            // For the small types a smallZero row overrules any accepting row.
            accept = !AnyHolds(T("Fallback.smallZero"), e, type) &&
                     AnyHolds(T("Fallback.small"), e, type);
        } else {
            accept = AnyHolds(T("Fallback.large"), e, type);
        }
        // An accepted slot without matched pairs also scores 0, so at that point the comparison
        // cannot tell it from a refused one.
        return accept ? static_cast<u32>(ExpectedScore(in.st.matchedPairs, type)) : 0u;
    };
    return c;
}

TEST(MatchFallbackScore, EqualsItsRulesAtEveryBoundAndOnRandomInputs) {
    const RuleSetCheck c = FallbackCheck();
    // A low start, so the search has to raise values to make a row hold. consistentPairs of 2 also
    // puts the base under the extra penalty for 4 or fewer pairs.
    Inputs weak = StrongInputs(0);
    weak.st.consistentPairs = 2;
    weak.st.matchedPairs = 2;
    weak.st.verifyScore2 = 150;
    weak.st.agreeSecond = 150;
    weak.st.verifyScore = 150;
    weak.st.overlapArea = 20;
    weak.st.pairPercent = 20;
    for (u32 type : {10u, 7u}) {
        Inputs base = weak;
        base.p.sensorType = type;
        EXPECT_EQ(CompareAtEveryRow(c, T("Fallback.small"), type, base), 3u);
    }
    EXPECT_EQ(CompareAtEveryRow(c, T("Fallback.large"), 0, weak), 6u);
    Inputs groupB = weak;
    // x0 is not a knob, so it stays 1 during the whole search and all comparisons.
    groupB.x[0] = 1;
    EXPECT_EQ(CompareAtEveryRow(c, T("Fallback.groupB"), 12, groupB), 1u);
    u32 seed = 400;
    for (u32 type : {0u, 2u, 6u, 7u, 10u, 24u, 63u}) {
        Inputs base = weak;
        base.p.sensorType = type;
        // Asks for at least one accepted draw with a score above 0; otherwise agreement could come
        // from refusals alone.
        EXPECT_GT(CompareRandom(c, base, 300, seed++), 0u) << type;
    }
}

TEST(MatchFallbackScore, ScoreOfTheMatchedPairs) {
    MatchStats s = StrongInputs(0).st;  // FL1 holds
    s.matchedPairs = 31;
    EXPECT_EQ(MatchFallbackScore(&s, 0, 0), 100);
    s.matchedPairs = 5;
    EXPECT_EQ(MatchFallbackScore(&s, 0, 0), 16) << "((15 + 1280) / 31) * 100 >> 8";
    s.matchedPairs = 0;
    EXPECT_EQ(MatchFallbackScore(&s, 0, 0), 0);
    s.matchedPairs = 42;
    // consistentPairs is still 25, below 42, so the sum is 243 + 238 = 481. The score itself
    // depends only on matchedPairs: (21 + 10752) / 42 = 256, which gives 100.
    EXPECT_EQ(MatchFallbackScore(&s, 12, 1), 100) << "group one counts to 42";
    s.matchedPairs = 40;
    // Unclamped this would be (15 + 10240) / 31 = 330 and 33000 >> 8 = 128.
    EXPECT_EQ(MatchFallbackScore(&s, 0, 0), 100) << "never above 100";
}

// ---------------------------------------------------------------------------
// MarkMatchedPoints.

struct MarkFixture {
    static constexpr u32 kW = 40, kH = 30;
    std::vector<u8> mapBlock;
    ImageBuffer* map = nullptr;
    std::vector<FeaturePoint> stored, probe;
    std::vector<u8> coherence, density, smear, classes;
    std::vector<u32> matched, kept;
    MarkPointsContext ctx{};

    MarkFixture() {
        // Header and pixels share one block, and map and map->data point into it. A copied fixture
        // would still point into the original's block, so build a new one for each case.
        mapBlock.resize(sizeof(ImageBuffer) + kW * kH * 2);
        map = reinterpret_cast<ImageBuffer*>(mapBlock.data());
        map->width = kW;
        map->height = kH;
        map->stride = static_cast<s32>(kW * 2);
        map->elementSize = 2;
        map->byteSize = kW * kH * 2;
        map->data = mapBlock.data() + sizeof(ImageBuffer);
        // Must come after map->data is set, as SetIndex writes through it. Without this the zeroed
        // pixels would all name stored point 0.
        for (u32 i = 0; i < kW * kH; ++i) SetIndex(i % kW, i / kW, POINT_INDEX_NONE);
        density.assign(kW * kH, 0);
        smear.assign(kW * kH, 0);
        classes.assign(kW * kH, 0);
    }
    void SetIndex(u32 x, u32 y, u16 v) { memcpy(map->data + (y * kW + x) * 2, &v, 2); }
    static FeaturePoint Point(u32 x, u32 y, i16 angle, i8 flag = 0) {
        FeaturePoint p{};
        // Coordinates have 8 fractional bits in a u16, so a whole pixel position must be below
        // 256.
        p.x = static_cast<u16>(x * 256);
        p.y = static_cast<u16>(y * 256);
        p.angle = angle;
        p.flag = flag;
        return p;
    }
    // A stored point at (x, y), indexed in the map.
    void Stored(u32 x, u32 y, i16 angle) {
        // The index is taken before the push, when size() is still the position the new point will
        // get.
        SetIndex(x, y, static_cast<u16>(stored.size()));
        stored.push_back(Point(x, y, angle));
    }
    // Points and coherence values are parallel arrays, so they are always appended together.
    void Probe(u32 x, u32 y, i16 angle, u8 coh, i8 flag = 0) {
        probe.push_back(Point(x, y, angle, flag));
        coherence.push_back(coh);
    }
    i32 Run(u32 type, const TransformQ8& t = kTransformIdentity, i32 counter = 0, u32 mode = 0,
            bool withClasses = false, u32 effSeverity = 0) {
        // resize keeps entries that a test filled in beforehand, so points can start out as
        // already matched.
        matched.resize(probe.size(), 0);
        kept.resize(probe.size(), 0);
        // Set on every run, because adding points may have moved the vectors' storage. The counter
        // is a by-value copy that the call advances.
        ctx.storedPoints = stored.data();
        ctx.storedCount = static_cast<i32>(stored.size());
        ctx.probePoints = probe.data();
        ctx.probeCount = static_cast<i32>(probe.size());
        ctx.indexMap = map;
        ctx.densityMap = density.data();
        ctx.smearMask = smear.data();
        ctx.effSeverity = effSeverity;
        MarkMatchedPoints(&ctx, coherence.data(), &t, type, mode, 0,
                          withClasses ? classes.data() : nullptr, matched.data(), kept.data(),
                          &counter);
        return counter;
    }
};

TEST(MarkMatchedPoints, ConfirmsProbePointsByAStoredPointOfTheSameOrientation) {
    MarkFixture f;
    f.Stored(10, 10, 1000);
    f.Stored(20, 10, 1000);
    f.Stored(30, 10, 100);
    // A scaled difference of 30 is still accepted and 31 is not: 31740 >> 10 = 30, 31755 >> 10 =
    // 31. In the third case the plain difference is 12718, and 12868 - 12718 = 150 passes easily.
    f.Probe(10, 10, 1000 + 2116, 10);             // 2116 * 15 >> 10 = 30
    f.Probe(20, 10, 1000 + 2117, 10);             // 31: too far
    f.Probe(30, 10, 12868 - 100 + 100 - 50, 10);  // 12818 vs 100: folded 150
    f.Probe(5, 5, 0, 50);                         // no stored point there
    EXPECT_EQ(f.Run(0, kTransformIdentity, 3), 3 + 2) << "the counter goes on from its value";
    EXPECT_EQ(f.matched, (std::vector<u32>{1, 0, 1, 0}));
    // Points inside the slot that nothing confirms are not marked as kept.
    EXPECT_EQ(f.kept, (std::vector<u32>{0, 0, 0, 0}));
}

TEST(MarkMatchedPoints, NeedsACoherenceOfTenAndCountsThoseAlreadyMatched) {
    MarkFixture f;
    f.Stored(10, 10, 0);
    f.Probe(10, 10, 0, 9);
    f.Probe(10, 10, 0, 10);
    f.Probe(5, 5, 0, 0);
    // The third point has no stored partner and a coherence of 0, yet its earlier mark stays and
    // is counted: 1 new match and 1 old one give 2.
    f.matched = {0, 0, 1};
    EXPECT_EQ(f.Run(0), 2);
    EXPECT_EQ(f.matched, (std::vector<u32>{0, 1, 1}));
}

TEST(MarkMatchedPoints, PointsOutsideTheSlotAreKept) {
    MarkFixture f;
    f.Stored(3, 3, 0);
    f.Probe(38, 5, 0, 50);
    f.Probe(1, 5, 0, 50);
    // Shift by two pixels right: the first leaves the image, the second
    // lands on the stored point.
    TransformQ8 t = kTransformIdentity;
    // The first point goes from (38, 5) to (40, 3), one past the last column, and the second from
    // (1, 5) to (3, 3). Kept points do not add to the counter.
    t.tx = 2 * 256;
    t.ty = -2 * 256;
    EXPECT_EQ(f.Run(0, t), 1);
    EXPECT_EQ(f.kept, (std::vector<u32>{1, 0}));
    EXPECT_EQ(f.matched, (std::vector<u32>{0, 1}));
}

TEST(MarkMatchedPoints, TypeTwentyThreeMarksNothing) {
    MarkFixture f;
    f.Stored(10, 10, 0);
    f.Probe(10, 10, 0, 50);
    f.Probe(39, 29, 0, 50);
    TransformQ8 t = kTransformIdentity;
    t.tx = 256;
    // Offsets the shift by one pixel, so the first point lands on the stored one and the second
    // leaves the image. Another type would have grounds to mark both.
    f.probe[0].x = 9 * 256;
    EXPECT_EQ(f.Run(23, t), 0);
    EXPECT_EQ(f.matched, (std::vector<u32>{0, 0}));
    EXPECT_EQ(f.kept, (std::vector<u32>{0, 0}));
}

// The small sensors' rules for a point no stored point confirms.
TEST(MarkMatchedPoints, SmallSensorsCountCleanNormalCoherentPoints) {
    struct Case {
        const char* what;
        // Applied after the probe point is added, since several edits write to its entry.
        std::function<void(MarkFixture&)> edit;
        u32 mode;
        u32 effSeverity;
        u32 matched;
    };
    // The first case meets every condition with coherence at its minimum of 30, and the others
    // change one thing each. The map index is y * 40 + x at the point (10, 10). A region
    // disqualifies a point only when it matches the partition: class 1 with mode 0, class 2 with
    // mode 1.
    const Case cases[] = {
        {"clean, normal, coherence 30", [](MarkFixture&) {}, 0, 0, 1},
        {"coherence 29", [](MarkFixture& f) { f.coherence[0] = 29; }, 0, 0, 0},
        {"suspect point", [](MarkFixture& f) { f.probe[0].flag = 2; }, 0, 0, 0},
        {"normal in a dense area", [](MarkFixture& f) { f.probe[0].flag = 3; }, 0, 0, 0},
        {"mixed density", [](MarkFixture& f) { f.density[10 * 40 + 10] = 128; }, 0, 0, 0},
        {"smeared", [](MarkFixture& f) { f.smear[10 * 40 + 10] = 1; }, 0, 0, 0},
        {"degraded probe", [](MarkFixture&) {}, 0, 1, 0},
        {"dark point in a dark region", [](MarkFixture& f) { f.classes[10 * 40 + 10] = 1; }, 0, 0,
         0},
        {"dark point in a bright region", [](MarkFixture& f) { f.classes[10 * 40 + 10] = 2; }, 0, 0,
         1},
        {"bright point in a bright region", [](MarkFixture& f) { f.classes[10 * 40 + 10] = 2; }, 1,
         0, 0},
    };
    for (const Case& k : cases) {
        MarkFixture f;
        // No stored point is added, so a match can only come from the small sensors' own rule.
        f.Probe(10, 10, 0, 30);
        k.edit(f);
        EXPECT_EQ(f.Run(17, kTransformIdentity, 0, k.mode, true, k.effSeverity),
                  static_cast<i32>(k.matched))
            << k.what;
        EXPECT_EQ(f.matched[0], k.matched) << k.what;
        EXPECT_EQ(f.kept[0], 0u) << k.what;
        MarkFixture other;  // every other type leaves such a point alone
        other.Probe(10, 10, 0, 30);
        k.edit(other);
        EXPECT_EQ(other.Run(0, kTransformIdentity, 0, k.mode, true, k.effSeverity), 0) << k.what;
    }
}

TEST(MarkMatchedPoints, SmallSensorsKeepOutsidePointsButResidueAndSmear) {
    MarkFixture f;
    f.Probe(10, 10, 0, 50);
    f.Probe(11, 10, 0, 50);
    f.Probe(12, 10, 0, 50);
    // Class and smear are set at the probe's own positions. The shifted positions lie outside the
    // maps, so a lookup there could not tell the three points apart.
    f.classes[10 * 40 + 11] = 1;  // a dark region under the second (dark partition)
    f.smear[10 * 40 + 12] = 1;
    TransformQ8 t = kTransformIdentity;
    // All three points leave the slot, and only the first, with neither residue nor smear under
    // it, is kept.
    t.tx = 100 * 256;  // all outside
    EXPECT_EQ(f.Run(17, t, 0, 0, true), 0);
    EXPECT_EQ(f.kept, (std::vector<u32>{1, 0, 0}));
}

TEST(MarkMatchedPoints, RefusesPartitionsLongerThanASet) {
    MarkFixture f;
    for (u32 i = 0; i < 181; ++i) f.Probe(i % 40, 0, 0, 50);
    EXPECT_EQ(f.Run(0, kTransformIdentity, 7), 7) << "nothing counted";
    for (u32 v : f.kept) ASSERT_EQ(v, 0u);
    MarkFixture g;
    g.Stored(10, 10, 0);
    // One point is stored, so index 5 must count as no point; using it would read past the end of
    // the stored points.
    g.SetIndex(11, 10, 5);  // an index past the stored points
    g.Probe(11, 10, 0, 50);
    EXPECT_EQ(g.Run(0), 0);
    EXPECT_EQ(g.matched[0], 0u);
}

}  // namespace
}  // namespace rules_test
