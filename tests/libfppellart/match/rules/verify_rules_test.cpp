// The slot verification rules against models of their rows and steps, on a
// 64 x 80 frame, with the transform picked from a list of near-identity
// cases (its nearness comes from the near-identity tests, which are checked
// against their tolerances elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "rule_harness.h"

namespace rules_test {
namespace {

// The frame holds 5120 pixels. Area and overlap arguments are pixel counts out of kFrame, which is
// signed so that it fits the i32 inputs. 100 * 5120 is well inside 32 bits.
constexpr u32 kW = 64, kH = 80;
constexpr i32 kFrame = static_cast<i32>(kW * kH);

const std::vector<ExpRow>& T(const char* name) { return ExpectedTables().at(name); }

// Each pair is an element index and an amount added to the identity, not a final value. The index
// follows the order of w below: 2 is tx and 5 is ty. It must stay within 0 to 5.
TransformQ8 With(std::initializer_list<std::pair<int, i32>> moves) {
    TransformQ8 t = kTransformIdentity;
    i32* w[6] = {&t.m11, &t.m12, &t.tx, &t.m21, &t.m22, &t.ty};
    for (const auto& [e, by] : moves) *w[e] += by;
    return t;
}

// From the identity out to no nearness at all.
const TransformQ8 kTransforms[] = {
    kTransformIdentity,
    With({{2, 256}}),              // set 0 at its edge
    With({{2, 257}}),              // set 1, not set 0
    With({{0, 20}}),               // set 2
    With({{0, 30}, {5, -2560}}),   // set 3
    With({{0, 31}}),               // the level sets 4 and 5 only
    With({{0, 45}, {1, 40}}),      // level 5 only
    With({{0, 50}, {2, 4000}}),    // none
    With({{2, 1024}, {5, 1024}}),  // level set A (and B) at its edge
    With({{1, 22}}),               // level set B twice over, A at level 2
};
// The count sets the upper limit of the transform knob, so an added case is picked up by itself.
// Add it at the end, because the tests use index 0 for the identity and 7 for the case near
// nothing.
constexpr i32 kTransformCount = sizeof kTransforms / sizeof kTransforms[0];

// "The overlap is above k %": the largest k with 100 ovl > k W H.
i32 AbovePercent(i32 ovl) { return (100 * ovl + kFrame - 1) / kFrame - 1; }

// ---------------------------------------------------------------------------
// VerifyRulesLarge. Arguments: x0 quality, x1 coverage, x2 points, x3
// levelB, x4 state, x5 comb, x6 area, x7 the transform.

RuleEnv LargeValues(const Inputs& in) {
    // The raw statistics come first, then the values that depend on the arguments are written over
    // them. The model reads its rows from this same environment.
    RuleEnv e = RawValues(in.st);
    const TransformQ8* t = &kTransforms[in.x[7]];
    const u32 type = in.p.sensorType;
    const i32 level = in.x[3];
    e.v[RF_Q] = in.x[0];
    e.v[RF_COV] = in.x[1];
    e.v[RF_N] = in.x[2];
    // The level here is levelB alone. The small rules use the larger of comb and levelB instead.
    e.v[RF_L] = level;
    e.v[RF_COMB] = in.x[5];
    // This relies on the four RF_NEAR fields having consecutive numbers.
    for (u32 k = 0; k < 4; ++k) e.v[RF_NEAR0 + k] = static_cast<i32>(TransformNearIdentity(t, k));
    // The level knob runs from 0 to 7, but the lookup by level is made just for 1 to 5. At 0, 6
    // and 7 the transform counts as not near.
    e.v[RF_NEARLL] =
        level >= 1 && level <= 5
            ? static_cast<i32>(TransformNearIdentityByLevel(t, static_cast<u32>(level), type))
            : 0;
    e.v[RF_NEARL4] = static_cast<i32>(TransformNearIdentityByLevel(t, 4, type));
    e.v[RF_NEARL5] = static_cast<i32>(TransformNearIdentityByLevel(t, 5, type));
    e.v[RF_CPMPABS] = std::abs(in.st.consistentPairs - in.st.matchedPairs);
    return e;
}

// Packs both outputs into one number so that a single comparison checks them: 9 is a rejection
// with update still set, 8 a rejection with it cleared, 1 a plain acceptance. Masking with 8 looks
// at the rejection alone.
u32 Code(bool reject, u32 update) { return (reject ? 8u : 0u) | update; }

// The knob's index is the slot of x that LargeValues, the product call and the model all read, so
// a change of slot has to be made in each of them.
RuleSetCheck LargeCheck() {
    RuleSetCheck c;
    c.name = "VerifyRulesLarge";
    c.knobs = StatsKnobs();
    c.knobs.push_back(ArgKnob("quality", 0, 0, 100));
    c.knobs.push_back(ArgKnob("coverage", 1, 0, 100));
    // From 120 points up the expected coverage is 100 or more, which coverage cannot exceed. The
    // range up to 180 therefore has inputs with and without the extra margin.
    c.knobs.push_back(ArgKnob("points", 2, 0, 180));
    c.knobs.push_back(ArgKnob("levelB", 3, 0, 7));
    c.knobs.push_back(ArgKnob("state", 4, 0, 6));
    c.knobs.push_back(ArgKnob("comb", 5, 0, 6));
    c.knobs.push_back(ArgKnob("area", 6, 0, kFrame));
    c.knobs.push_back(ArgKnob("transform", 7, 0, kTransformCount - 1));
    c.derive = LargeValues;
    c.product = [](const Inputs& in) {
        FeatureSet probe{};
        probe.quality = static_cast<u32>(in.x[0]);
        probe.coverage = static_cast<u32>(in.x[1]);
        probe.pointCount = in.x[2];
        probe.width = kW;
        probe.height = kH;
        const ConditionLevels levels{in.x[3], in.x[4]};
        // The count starts at 3, so adding one (4) can be told from setting it to 1. Update starts
        // at 1 because the model can only clear it.
        u32 suspicious = 3, update = 1;
        const u32 r =
            VerifyRulesLargeOnArea(&probe, &in.st, in.p.sensorType, &kTransforms[in.x[7]], &levels,
                                   in.x[5], static_cast<u32>(in.x[6]), &suspicious, &update);
        EXPECT_EQ(suspicious, r == 1 ? 4u : 3u) << "a rejection counts once";
        return Code(r == 1, update);
    };
    c.model = [](const Inputs& in) {
        const RuleEnv e = LargeValues(in);
        const u32 type = in.p.sensorType;
        const i32 level = in.x[3], state = in.x[4], comb = in.x[5], cov = in.x[1];
        u32 update = 1;
        bool reject = false;
        // The three tables are walked to their end even after a rejection, since a later row may
        // still clear update and that shows in the code.
        for (const char* n : {"VerifyLarge.level", "VerifyLarge.tolerance", "VerifyLarge.bands"}) {
            for (const ExpRow& r : T(n)) {
                if (!ExpRowHolds(r, e, type)) continue;
                if (r.effect == RE_CLEAR_UPDATE) {
                    update = 0;
                } else {
                    reject = true;
                }
            }
        }
        // Returning here keeps the overlap step from clearing update, so a rejection by these rows
        // leaves update as the tables set it.
        if (reject || AnyHolds(T("VerifyLarge.late"), e, type)) return Code(true, update);
        // Levels 0 and 1 are gentle in any state, levels 2 and 3 only in state 0. A gentle input
        // with no trigger row is accepted whatever its area.
        const bool gentle = level <= 3 && comb <= 3 && !(level >= 2 && state >= 1);
        if (gentle && !AnyHolds(T("VerifyLarge.triggers"), e, type)) return Code(false, update);
        // The overlap test.
        i32 m = 10;
        // At levels 2 and 3 low scores outrank the state: 196 and 194 give 20 even in state 0.
        // Levels 0, 1, 6 and 7 keep the 10.
        if (level == 2 || level == 3) {
            m = in.st.verifyScore2 <= 196 && in.st.agreeSecond <= 194 ? 20
                : state >= 2                                          ? 15
                : state == 1                                          ? 13
                                                                      : 10;
        } else if (level == 4 || level == 5) {
            m = 20;
        }
        // Few pairs together with low coverage lift 10 or 13 to 15. A margin already at 15 or 20
        // is left alone.
        if ((m == 10 || m == 13) && in.st.consistentPairs <= 8 && cov <= 64) m = 15;
        // Coverage beyond what the points account for widens the margin by one per full ten. With
        // 60 points few is 50, so coverage 100 adds 5; with 0 points coverage 64 adds 6.
        const i32 few = in.x[2] * 100 / 120;
        const i32 margin = m + (cov > few ? (cov - few) / 10 : 0);
        const i64 area100 = i64{100} * in.x[6];
        // Update goes five percent earlier than acceptance. At margin 10 it is cleared above 4352
        // pixels and the slot is rejected above 4608, so a rejection by this step always has
        // update cleared.
        if (area100 > i64{95 - margin} * kFrame) update = 0;
        return Code(area100 > i64{100 - margin} * kFrame, update);
    };
    return c;
}

Inputs LargeBase(u32 type) {
    Inputs in = StrongInputs(type);
    // Half the frame lies far below the overlap limits, and transform 7 is near nothing, so the
    // base starts away from both.
    in.x = {80, 80, 100, 0, 0, 0, kFrame / 2, 7};
    return in;
}

TEST(VerifyRulesLarge, EqualsItsStepsAtEveryBound) {
    const RuleSetCheck c = LargeCheck();
    std::vector<ExpRow> rows;
    for (const char* n : {"VerifyLarge.level", "VerifyLarge.tolerance", "VerifyLarge.bands",
                          "VerifyLarge.late", "VerifyLarge.triggers"}) {
        rows = Join(rows, T(n));
    }
    for (u32 type : {0u, 6u, 11u}) {
        // The number of rows compared must match the number that apply to the type, so a row left
        // out fails the test too.
        EXPECT_EQ(CompareAtEveryRow(c, rows, type, LargeBase(type)), CountApplicable(rows, type));
    }
}

TEST(VerifyRulesLarge, EqualsItsStepsOnRandomInputs) {
    const RuleSetCheck c = LargeCheck();
    u32 seed = 500;
    for (u32 type : {0u, 2u, 6u, 62u, 63u, 11u}) {
        EXPECT_GT(CompareRandom(c, LargeBase(type), 500, seed++), 0u);
    }
}

TEST(VerifyRulesLarge, FullOverlapAtTheIdentityIsRejectedWhenTheTestIsReached) {
    const RuleSetCheck c = LargeCheck();
    Inputs in = LargeBase(0);
    in.x[6] = kFrame;  // the whole frame
    in.x[7] = 0;       // identity
    EXPECT_EQ(c.product(in), Code(false, 1)) << "level 0, state 0, comb 0, good scores: no test";
    in.x[5] = 4;  // comb 4 reaches the test
    // Margin 10 puts the limits at 85 and 90 percent; the whole frame passes both, hence a
    // rejection with update cleared.
    EXPECT_EQ(c.product(in), Code(true, 0));
    for (i32 level : {2, 3, 4, 5, 6}) {
        in = LargeBase(0);
        in.x[6] = kFrame;
        in.x[7] = 7;  // far from the identity: only the overlap test can reject
        in.x[3] = level;
        // State 1 is what takes levels 2 and 3 to the overlap test. Levels 4 to 6 get there in any
        // state.
        in.x[4] = 1;
        EXPECT_EQ(c.product(in) & 8u, 8u) << "level " << level;
    }
}

TEST(VerifyRulesLarge, OverlapMarginsByLevelAndState) {
    const RuleSetCheck c = LargeCheck();
    // The margin is the expected result, written as base plus coverage extra where there is one.
    // In the 15 + 6 case state 1 gives 13, the 8 pairs at coverage 64 lift it to 15, and 0 points
    // add 6.
    struct Case {
        i32 level, state, vs2, ag, cp, cov, points;
        i32 margin;
    };
    // points 120 expect a coverage of 100: no extra margin.
    const Case cases[] = {
        {0, 0, 230, 230, 20, 100, 120, 10}, {2, 0, 230, 230, 20, 100, 120, 10},
        {2, 1, 230, 230, 20, 100, 120, 13}, {2, 2, 230, 230, 20, 100, 120, 15},
        {3, 1, 196, 194, 20, 100, 120, 20}, {4, 0, 230, 230, 20, 100, 120, 20},
        {6, 0, 230, 230, 20, 100, 120, 10}, {2, 1, 230, 230, 8, 64, 0, 15 + 6},
        {0, 0, 230, 230, 8, 64, 120, 15},   {0, 0, 230, 230, 20, 100, 60, 10 + 5},
    };
    for (const Case& k : cases) {
        Inputs in = LargeBase(0);
        in.x[3] = k.level;
        in.x[4] = k.state;
        in.x[5] = 4;  // always reach the test
        in.x[0] = 90;
        in.x[1] = k.cov;
        in.x[2] = k.points;
        in.st.verifyScore2 = k.vs2;
        in.st.agreeSecond = k.ag;
        in.st.consistentPairs = k.cp;
        // Equal pair counts hold the difference used by the rows at 0 while the number of pairs
        // varies.
        in.st.matchedPairs = k.cp;
        // Just above (100 - margin) % rejects; just at it does not.
        const i32 edge = (100 - k.margin) * kFrame / 100;
        // Rounding down gives the last accepted area. At margin 13 the limit is 4454.4 pixels, so
        // 4454 passes and 4455 is rejected.
        in.x[6] = edge;
        EXPECT_EQ(c.product(in) & 8u, 0u) << "level " << k.level << " margin " << k.margin;
        in.x[6] = edge + 1;
        EXPECT_EQ(c.product(in) & 8u, 8u) << "level " << k.level << " margin " << k.margin;
    }
}

// ---------------------------------------------------------------------------
// VerifyRulesSmall. Arguments: x0 quality, x1 levelB, x2 state, x3 comb,
// x4 ovl, x5 suspicious.

// The bonus and shift by level band (0-1, 2, 3, 4, 5+) and for a high state.
const i32 kBonus[5] = {0, 5, 8, 10, 12}, kShift[5] = {0, 3, 5, 8, 10};
// These come on top of the band's own values, so the highest band in a high state has bonus 15 and
// shift 12.
const i32 kHighBonus = 3, kHighShift = 2;

RuleEnv SmallValues(const Inputs& in) {
    RuleEnv e = RawValues(in.st);
    const i32 level = std::max(in.x[3], in.x[1]);
    // Maps levels 0 and 1 to index 0, 2 to 1, and 5 and above to 4, which keeps the index inside
    // the five entries.
    const i32 band = level <= 1 ? 0 : std::min(level, 5) - 1;
    const bool high = in.x[2] >= 2;
    const i32 bonus = kBonus[band] + (high ? kHighBonus : 0);
    const i32 shift = kShift[band] + (high ? kHighShift : 0);
    // The comparison is strict, so exactly 85 % (4352 pixels) gives 84. An overlap of 0 gives -1.
    const i32 above = AbovePercent(in.x[4]);
    e.v[RF_L] = level;
    e.v[RF_Q] = in.x[0];
    e.v[RF_COMB] = in.x[3];
    e.v[RF_SUSP] = in.x[5];
    e.v[RF_OVLP] = above;
    // An empty overlap stays at -1, so the shift cannot make it look like a real one.
    e.v[RF_OVLB] = above < 0 ? -1 : above + shift;
    // Taking the bonus off the score equals raising the row's bound by it: with bonus 10 a score
    // of 205 is compared as 195. The sum in RF_S is left without a bonus.
    e.v[RF_VSB] = in.st.verifyScore2 - bonus;
    e.v[RF_AGB] = in.st.agreeSecond - bonus;
    e.v[RF_VFB] = in.st.verifyScore - bonus;
    e.v[RF_S] = in.st.verifyScore2 + in.st.agreeSecond;
    return e;
}

RuleSetCheck SmallCheck() {
    RuleSetCheck c;
    c.name = "VerifyRulesSmall";
    c.knobs = StatsKnobs();
    c.knobs.push_back(ArgKnob("quality", 0, 0, 100));
    c.knobs.push_back(ArgKnob("levelB", 1, 0, 7));
    c.knobs.push_back(ArgKnob("state", 2, 0, 6));
    c.knobs.push_back(ArgKnob("comb", 3, 0, 6));
    c.knobs.push_back(ArgKnob("ovl", 4, 0, kFrame));
    c.knobs.push_back(ArgKnob("suspicious", 5, 0, 12));
    c.derive = SmallValues;
    c.product = [](const Inputs& in) {
        const ConditionLevels levels{in.x[1], in.x[2]};
        // The count on entry is itself a value the rules see, so it comes from a knob, and the
        // check below is relative to it.
        u32 suspicious = static_cast<u32>(in.x[5]), update = 1;
        const u32 r =
            VerifyRulesSmallOnOverlap(kW, kH, in.x[0], &in.st, in.p.sensorType, &levels, in.x[3],
                                      static_cast<u32>(in.x[4]), &suspicious, &update);
        EXPECT_EQ(suspicious, static_cast<u32>(in.x[5]) + (r == 1 ? 1u : 0u));
        return Code(r == 1, update);
    };
    c.model = [](const Inputs& in) {
        const RuleEnv e = SmallValues(in);
        const u32 type = in.p.sensorType;
        const bool reject = AnyHolds(T("VerifySmall.first"), e, type) ||
                            AnyHolds(T("VerifySmall.list"), e, type) ||
                            AnyHolds(T("VerifySmall.final"), e, type);
        // Update is decided by its own table, whether or not the slot is rejected.
        return Code(reject, AnyHolds(T("VerifySmall.update"), e, type) ? 0u : 1u);
    };
    return c;
}

Inputs SmallBase(u32 type) {
    Inputs in = StrongInputs(type);
    in.st.probeQuality = 40;
    // Quality appears in the statistics and in x0, and the two are set alike. The overlap is 5068
    // pixels, which counts as above 98 %. The last two slots are not read by these rules.
    in.x = {40, 0, 0, 0, kFrame * 99 / 100, 0, 0, 0};
    return in;
}

TEST(VerifyRulesSmall, EqualsItsRowsAtEveryBoundAndLevel) {
    const RuleSetCheck c = SmallCheck();
    std::vector<ExpRow> rows;
    for (const char* n :
         {"VerifySmall.first", "VerifySmall.list", "VerifySmall.final", "VerifySmall.update"}) {
        rows = Join(rows, T(n));
    }
    for (u32 type : {7u, 10u, 24u}) {
        // One level for each of the five bands, and below one state on either side of the
        // high-state limit, so each bonus and shift pair is compared.
        for (i32 level : {0, 2, 3, 4, 6}) {
            for (i32 state : {0, 3}) {
                Inputs base = SmallBase(type);
                base.x[1] = level;
                base.x[2] = state;
                EXPECT_EQ(CompareAtEveryRow(c, rows, type, base), CountApplicable(rows, type));
            }
        }
    }
}

TEST(VerifyRulesSmall, EqualsItsRowsOnRandomInputs) {
    const RuleSetCheck c = SmallCheck();
    u32 seed = 600;
    for (u32 type : {7u, 10u, 24u, 25u, 26u}) {
        EXPECT_GT(CompareRandom(c, SmallBase(type), 500, seed++), 0u);
    }
}

TEST(VerifyRulesSmall, LevelIsTheLargerOfCombAndLevelB) {
    const RuleSetCheck c = SmallCheck();
    // SV0.2 at level 0 needs the overlap above 90 %; at level 4 (shift 8)
    // above 82 %.
    Inputs in = SmallBase(10);
    in.st.verifyScore2 = 200;
    in.st.agreeSecond = 200;
    in.st.consistentPairs = 20;
    in.st.pairPercent = 60;
    // 85 % of the frame counts as above 84. That misses 90 at level 0, while the shift of 8 at
    // level 4 makes it 92.
    in.x[4] = kFrame * 85 / 100;
    EXPECT_EQ(c.product(in) & 8u, 0u);
    in.x[3] = 4;
    EXPECT_EQ(c.product(in) & 8u, 8u) << "comb 4";
    // Comb goes back to 0 so that levelB alone has to raise the level.
    in.x[3] = 0;
    in.x[1] = 4;
    EXPECT_EQ(c.product(in) & 8u, 8u) << "levelB 4";
}

}  // namespace
}  // namespace rules_test
