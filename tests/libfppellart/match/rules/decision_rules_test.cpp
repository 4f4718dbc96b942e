// The decision rules that are code: the base rule and its twin, the small
// rule, the second chance and MatchApplyRules. The threshold tables are
// written here as the rules state them; each case changes one thing of a
// middling slot and names the step that decides.
#include <gtest/gtest.h>

#include <functional>

#include "rule_harness.h"

namespace rules_test {
namespace {

// Hand-built slot statistics are fed to each rule, and the match, update and near-miss results are
// compared with the expected ones. Single-rule tests start from Middling() and change a few
// fields; tests of MatchApplyRules mostly take their inputs from StrongInputs. Limits are usually
// probed in pairs, one value that just fails and one that just passes. The arrays below are this
// test's own copy of the thresholds, so a change of the rule's tables must be repeated here.
// Several tests keep editing one MatchStats, so their assertions depend on the order of the steps
// before them.
constexpr i32 kNone = MATCH_NO_THRESHOLD;
// Match thresholds of the base rule by clamp(count - 7, 0, 7).
const i32 kT0[8] = {kNone, 206, 201, 196, 185, 185, 185, 185};
// Indexed by matchedPairs - 7, while kT0 goes by consistentPairs - 7. A slot matches when its
// score exceeds either entry, so a test of one table has to hold the other at an index without a
// threshold.
const i32 kT1[8] = {kNone, kNone, kNone, 207, 205, 203, 196, 187};
// The small rule's match table by pair count 0..21.
const i32 kTA[22] = {kNone, kNone, kNone, 226, 224, 224, 221, 215, 212, 208, 204,
                     200,   195,   190,   190, 190, 180, 180, 180, 180, 180, 180};

// cp 10, mp 10: T0 196, T1 207, T2 208; no near bonus, no overlap penalty.
MatchStats Middling() {
    // Zeroing clears the transform flags such as scaleOut and skewHigh, so they cost nothing until
    // a case sets them.
    MatchStats s{};
    s.consistentPairs = 10;
    s.matchedPairs = 10;
    s.verifyScore = 240;
    s.verifyScore2 = 200;
    s.agreeSecond = 200;
    s.overlapArea = 200;
    s.nearPercent = 50;
    s.pairPercent = 30;
    return s;
}

// Update has three values: 0 for none, 1 for an ordinary update and 2 for a priority one. Match
// and nearMiss are 0 or 1.
struct Flags {
    u32 match;
    u32 update;
    u32 nearMiss;
};

// The defaults clear the update gates (quality above 15, coverage above 64), so a case that
// expects no update has to cause it itself.
struct BaseCall {
    u32 type = 0;
    u32 groupA = 0;
    u32 mode = 1;
    i32 quality = 50;
    i32 coverage = 80;
    i32 offset = 0;
    bool twin = false;
};

Flags RunBase(const MatchStats& s, const BaseCall& c) {
    // 9 is not a valid result, so a flag that the rule leaves unwritten fails the comparison.
    Flags f{9, 9, 9};
    if (c.twin) {
        // The twin takes no mode, so c.mode has no effect on this branch. Both functions write
        // update before match, the reverse of the order in Flags.
        MatchRuleBaseT7(&s, c.quality, c.coverage, c.offset, 0, c.type, c.groupA, &f.update,
                        &f.match, &f.nearMiss);
    } else {
        MatchRuleBase(&s, c.quality, c.coverage, c.offset, 0, c.type, c.groupA, c.mode, &f.update,
                      &f.match, &f.nearMiss);
    }
    return f;
}

struct BaseCase {
    const char* what;
    std::function<void(MatchStats&, BaseCall&)> edit;
    Flags expected;
};

TEST(MatchRuleBase, StepsDecideAsStated) {
    // In the case names cp is consistentPairs and mp is matchedPairs. d is the score the match is
    // judged on, verifyScore2 less the offset and flag costs. s is the one the update is judged
    // on, which can carry further costs. A case can therefore lose its update and still match.
    const BaseCase cases[] = {
        {"middling slot: d 200 > T0 196, s 200 <= T2 208, near miss",
         [](MatchStats&, BaseCall&) {},
         {1, 0, 1}},
        {"a count of 14 matches whatever the score",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 14;
             s.verifyScore2 = 100;
         },
         {1, 0, 1}},
        {"no threshold: cp 7 and mp 9 never match",
         [](MatchStats& s, BaseCall&) {
             // Both counts fall on entries without a threshold, kT0[0] and kT1[2], so even 255
             // cannot match.
             s.consistentPairs = 7;
             s.matchedPairs = 9;
             s.verifyScore2 = 255;
         },
         {0, 0, 0}},
        {"offset raises the bar: d = 198 - 2",
         [](MatchStats& s, BaseCall& c) {
             // d becomes 196, equal to T0 at cp 10. The comparison is strict, so equality does not
             // match.
             s.verifyScore2 = 198;
             c.offset = 2;
         },
         {0, 0, 1}},
        {"update by T2 (s 209 > 208)",
         [](MatchStats& s, BaseCall&) { s.verifyScore2 = 209; },
         {1, 1, 0}},
        {"quality 15 blocks the update",
         [](MatchStats& s, BaseCall& c) {
             s.verifyScore2 = 230;
             c.quality = 15;
         },
         {1, 0, 0}},
        {"coverage 64 blocks the update",
         [](MatchStats& s, BaseCall& c) {
             s.verifyScore2 = 230;
             c.coverage = 64;
         },
         {1, 0, 0}},
        {"coverage 65 and quality 16 pass",
         [](MatchStats& s, BaseCall& c) {
             s.verifyScore2 = 230;
             c.coverage = 65;
             c.quality = 16;
         },
         {1, 1, 0}},
        {"few pairs: s 220 - 4 = 216 with verifyScore 234 is gated",
         [](MatchStats& s, BaseCall&) {
             // cp 4 has no T0 entry, so the match comes from T1 at mp 14: 220 > 187. That leaves
             // verifyScore to decide the update, since 216 would pass the T2 of 207.
             s.consistentPairs = 4;
             s.matchedPairs = 14;
             s.verifyScore2 = 220;
             s.verifyScore = 234;
         },
         {1, 0, 0}},
        {"few pairs with verifyScore 235 are not gated (s 216 > T2 207)",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 4;
             s.matchedPairs = 14;
             s.verifyScore2 = 220;
             s.verifyScore = 235;
         },
         {1, 1, 0}},
        {"nearPercent 61 gives a pair: cp 13 + 1 = 14",
         [](MatchStats& s, BaseCall&) {
             // The bonus lifts the count to 14, which matches at any score. Without it T0 at cp 13
             // is 185, and 150 fails.
             s.consistentPairs = 13;
             s.nearPercent = 61;
             s.verifyScore2 = 150;
         },
         {1, 0, 1}},
        {"nearPercent 60 gives none",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 13;
             s.nearPercent = 60;
             s.verifyScore2 = 150;
         },
         {0, 0, 1}},
        {"overlapArea 127 costs a pair in mode 1",
         [](MatchStats& s, BaseCall&) {
             // The count drops from 14 to 13, so the match depends on the score again, and 150 is
             // below T0 185.
             s.consistentPairs = 14;
             s.overlapArea = 127;
             s.verifyScore2 = 150;
         },
         {0, 0, 1}},
        {"... not in mode 0",
         [](MatchStats& s, BaseCall& c) {
             s.consistentPairs = 14;
             s.overlapArea = 127;
             s.verifyScore2 = 150;
             c.mode = 0;
         },
         {1, 0, 1}},
        {"overlapArea 128 costs nothing",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 14;
             s.overlapArea = 128;
             s.verifyScore2 = 150;
         },
         {1, 0, 1}},
        {"typeGroupA: a flag costs 4 when mp <= 10",
         [](MatchStats& s, BaseCall& c) {
             // 200 - 4 = 196, which only equals T0 at cp 10, so the match is lost.
             s.scaleOut = 1;
             c.groupA = 1;
         },
         {0, 0, 1}},
        {"typeGroupA: no cost with mp 11 (T1 205)",
         [](MatchStats& s, BaseCall& c) {
             s.scaleOut = 1;
             s.matchedPairs = 11;
             c.groupA = 1;
         },
         {1, 0, 1}},
        {"s >= 195 with cp >= 16 updates (no near miss: d 195 is not below T0 185 + 10)",
         [](MatchStats& s, BaseCall&) {
             // 195 is far below T2 (207 at mp 12), so this update comes from a path of its own
             // that asks for many consistent pairs instead of a high score.
             s.consistentPairs = 16;
             s.matchedPairs = 12;
             s.verifyScore2 = 195;
         },
         {1, 1, 0}},
        {"... cp 15 does not",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 15;
             s.matchedPairs = 12;
             s.verifyScore2 = 195;
         },
         {1, 0, 0}},
        {"otherwise d >= 201, cp >= 11, mp >= 17 updates",
         [](MatchStats& s, BaseCall&) {
             // This path needs all three bounds at once, and each value here sits exactly on its
             // own. The next case lowers only the score by one.
             s.consistentPairs = 11;
             s.matchedPairs = 17;
             s.verifyScore2 = 201;
         },
         {1, 1, 0}},
        {"... d 200 does not",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 11;
             s.matchedPairs = 17;
             s.verifyScore2 = 200;
         },
         {1, 0, 0}},
        {"priority: cp 8, mp 12, pairPercent 36",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 8;
             s.matchedPairs = 12;
             s.pairPercent = 36;
             s.verifyScore2 = 230;
         },
         {1, 2, 0}},
        {"... pairPercent 35 is no priority",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 8;
             s.matchedPairs = 12;
             s.pairPercent = 35;
             s.verifyScore2 = 230;
         },
         {1, 1, 0}},
        {"type 12 updates against its own T2 (212 at mp 12)",
         [](MatchStats& s, BaseCall& c) {
             // The same score would pass the 207 that type 0 has at mp 12. Here it equals the
             // type's own 212 and fails the strict comparison.
             s.matchedPairs = 12;
             s.verifyScore2 = 212;
             c.type = 12;
         },
         {1, 0, 0}},
        {"type 7: cp < mp, cp <= 7 and skewHigh cost the update 6",
         [](MatchStats& s, BaseCall& c) {
             // The cost touches only the update: 209 - 6 = 203 fails T2 207, while the match still
             // compares the full 209 with T1 203 at mp 12. Had the match paid the 6 as well, 203 >
             // 203 would fail and the slot would be lost.
             s.consistentPairs = 7;
             s.matchedPairs = 12;
             s.verifyScore2 = 209;
             s.skewHigh = 1;
             c.type = 7;
         },
         {1, 0, 0}},
        {"... type 0 keeps s 209 > 207",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 7;
             s.matchedPairs = 12;
             s.verifyScore2 = 209;
             s.skewHigh = 1;
         },
         {1, 1, 0}},
        {"near miss needs d <= 204",
         [](MatchStats& s, BaseCall&) { s.verifyScore2 = 205; },
         {1, 0, 0}},
        {"near miss with cp 21 needs d <= 184",
         [](MatchStats& s, BaseCall&) {
             // The match is already certain from the count, so this case and the next isolate the
             // upper limit of the near miss.
             s.consistentPairs = 21;
             s.verifyScore2 = 184;
         },
         {1, 0, 1}},
        {"... d 185 with cp 21 is none",
         [](MatchStats& s, BaseCall&) {
             s.consistentPairs = 21;
             s.verifyScore2 = 185;
         },
         {1, 0, 0}},
        {"twin: overlap penalty without a mode",
         [](MatchStats& s, BaseCall& c) {
             // The count falls from 14 to 13 as in mode 1 of the base rule. The near miss stays 0,
             // where the base rule reports one for the same slot.
             s.consistentPairs = 14;
             s.overlapArea = 127;
             s.verifyScore2 = 150;
             c.mode = 0;
             c.twin = true;
         },
         {0, 0, 0}},
        {"twin: near miss only on a match",
         [](MatchStats& s, BaseCall& c) {
             // 196 equals T0 at cp 10, so there is no match. Unlike the base rule, which can flag
             // a near miss without a match, the twin then leaves it clear.
             s.verifyScore2 = 196;
             c.twin = true;
         },
         {0, 0, 0}},
        {"twin: priority needs cp 10, mp 13, pairPercent 36, overlap 96, verifyScore > 128",
         [](MatchStats& s, BaseCall& c) {
             // Middling() already supplies cp 10, overlap 200 and verifyScore 240, so only the
             // remaining conditions are set.
             s.matchedPairs = 13;
             s.pairPercent = 36;
             s.verifyScore2 = 230;
             c.twin = true;
         },
         {1, 2, 0}},
        {"twin: verifyScore 128 is no priority",
         [](MatchStats& s, BaseCall& c) {
             s.matchedPairs = 13;
             s.pairPercent = 36;
             s.verifyScore2 = 230;
             s.verifyScore = 128;
             c.twin = true;
         },
         {1, 1, 0}},
        {"twin: type 63 pays the pair penalty",
         [](MatchStats& s, BaseCall& c) {
             // The slot of the type 7 case above: through the twin, type 63 also loses its update
             // and keeps its match.
             s.consistentPairs = 7;
             s.matchedPairs = 12;
             s.verifyScore2 = 209;
             s.skewHigh = 1;
             c.type = 63;
             c.twin = true;
         },
         {1, 0, 0}},
    };
    for (const BaseCase& k : cases) {
        // Statistics and call settings are rebuilt for each case, so an edit cannot leak into the
        // next one and the cases can be reordered freely.
        MatchStats s = Middling();
        BaseCall c;
        k.edit(s, c);
        const Flags f = RunBase(s, c);
        EXPECT_EQ(f.match, k.expected.match) << k.what;
        EXPECT_EQ(f.update, k.expected.update) << k.what;
        EXPECT_EQ(f.nearMiss, k.expected.nearMiss) << k.what;
    }
}

// Every entry of T0 and T1 at its edge: the score equal to the entry does
// not match, one more does.
TEST(MatchRuleBase, MatchTablesAtEveryIndex) {
    // Index 0 has no edge to probe and is left to the loops below. Middling() has nearPercent 50
    // and overlapArea 200, so the count reaches the table unadjusted: k 3 means cp 10, where 196
    // fails and 197 matches.
    for (i32 k = 1; k <= 6; ++k) {  // cp 14 (k 7) matches anyway
        MatchStats s = Middling();
        s.consistentPairs = 7 + k;
        s.matchedPairs = 7;  // T1 none
        for (i32 d : {0, 1}) {
            s.verifyScore2 = kT0[k] + d;
            const Flags f = RunBase(s, BaseCall{});
            EXPECT_EQ(f.match, d == 1 ? 1u : 0u) << "T0 index " << k << " score " << s.verifyScore2;
        }
    }
    // Starts at 3 because the lower entries of T1 hold no threshold. k 3 means mp 10, where 207
    // fails and 208 matches.
    for (i32 k = 3; k <= 7; ++k) {
        MatchStats s = Middling();
        s.consistentPairs = 7;  // T0 none
        s.matchedPairs = 7 + k;
        for (i32 d : {0, 1}) {
            s.verifyScore2 = kT1[k] + d;
            const Flags f = RunBase(s, BaseCall{});
            EXPECT_EQ(f.match, d == 1 ? 1u : 0u) << "T1 index " << k << " score " << s.verifyScore2;
        }
    }
    for (i32 k : {0, 1, 2}) {
        MatchStats s = Middling();
        s.consistentPairs = 7;
        s.matchedPairs = 7 + k;
        // A score far beyond those used elsewhere shows that these entries cannot be reached by a
        // large score, not merely that they are high.
        s.verifyScore2 = 100000;
        EXPECT_EQ(RunBase(s, BaseCall{}).match, 0u) << "no threshold at T1 index " << k;
    }
}

// Field order matters, as some calls fill it by position: {10, 15, 80} is type 10, quality 15,
// coverage 80.
struct SmallCall {
    u32 type = 10;
    i32 quality = 50;
    i32 coverage = 80;
};

Flags RunSmall(const MatchStats& s, const SmallCall& c = {}) {
    // The small rule reports no near miss, so that flag is preset to 0 and carries no result.
    Flags f{9, 9, 0};
    MatchRuleSmall(&s, c.quality, c.coverage, 0, 0, c.type, &f.update, &f.match);
    return f;
}

// One slot is edited step by step, overlap first. At 24 or less nothing passes, from 25 the slot
// can match, from 40 it can update, and from 96 with pairPercent 38 the update becomes a priority
// one. Low quality or coverage then blocks even the priority update but not the steps before it.
TEST(MatchRuleSmall, OverlapOf24DecidesBeforeTheScores) {
    MatchStats s = Middling();
    s.consistentPairs = 20;
    s.matchedPairs = 20;
    s.verifyScore2 = 255;
    s.overlapArea = 24;
    Flags f = RunSmall(s);
    EXPECT_EQ(f.match, 0u);
    EXPECT_EQ(f.update, 0u);
    s.overlapArea = 25;
    f = RunSmall(s);
    EXPECT_EQ(f.match, 1u);
    EXPECT_EQ(f.update, 0u) << "an overlap of 39 or less never updates";
    s.overlapArea = 40;
    EXPECT_EQ(RunSmall(s).update, 1u) << "pairPercent 30 < 38: no priority";
    s.pairPercent = 38;
    EXPECT_EQ(RunSmall(s).update, 1u) << "overlap 40 < 96: no priority";
    s.overlapArea = 96;
    EXPECT_EQ(RunSmall(s).update, 2u);
    EXPECT_EQ(RunSmall(s, {10, 15, 80}).update, 0u) << "quality 15";
    EXPECT_EQ(RunSmall(s, {10, 50, 64}).update, 0u) << "coverage 64";
}

TEST(MatchRuleSmall, MatchTableAtEveryIndexUpTo13) {
    // Stops at 13 because a larger consistent count matches without the table. Both counts are set
    // to k so that they lead to the same entry: k 10 has 204, so 204 fails and 205 matches.
    for (i32 k = 3; k <= 13; ++k) {
        MatchStats s = Middling();
        s.consistentPairs = k;
        s.matchedPairs = k;
        // Above 24, so the overlap does not reject the slot, and not above 80, so the bonus stays
        // off.
        s.overlapArea = 60;  // no overlap bonus
        for (i32 d : {0, 1}) {
            s.verifyScore2 = kTA[k] + d;
            EXPECT_EQ(RunSmall(s).match, d == 1 ? 1u : 0u)
                << "index " << k << " score " << s.verifyScore2;
        }
    }
    MatchStats s = Middling();
    s.consistentPairs = 14;
    s.matchedPairs = 14;
    s.overlapArea = 60;
    s.verifyScore2 = 100;
    EXPECT_EQ(RunSmall(s).match, 1u) << "more than 13 consistent pairs match";
}

TEST(MatchRuleSmall, ScoreBonusesAndPenalties) {
    // b = 21 gives TA 180: a score above 190 matches even with a = 3.
    MatchStats s = Middling();
    // The entry for 3 pairs is 226, far out of reach, so the match has to come through
    // matchedPairs. That way asks for 10 more than the table's 180: 190 fails and 191 passes.
    s.consistentPairs = 3;
    s.matchedPairs = 21;
    s.overlapArea = 60;
    s.verifyScore2 = 191;
    EXPECT_EQ(RunSmall(s).match, 1u);
    s.verifyScore2 = 190;
    EXPECT_EQ(RunSmall(s).match, 0u);
    // Overlap above 100 adds 2 per started 30: 101 -> +2.
    s = Middling();
    s.consistentPairs = 10;  // TA 204
    s.matchedPairs = 10;
    // One below the 204 for 10 pairs, so any bonus decides the result: 203 + 2 = 205 matches.
    s.verifyScore2 = 203;
    s.overlapArea = 100;
    EXPECT_EQ(RunSmall(s).match, 0u);
    s.overlapArea = 101;
    EXPECT_EQ(RunSmall(s).match, 1u);
    s.overlapArea = 81;
    EXPECT_EQ(RunSmall(s, {21, 50, 80}).match, 1u) << "types 11 and 21 count from 80";
    EXPECT_EQ(RunSmall(s, {10, 50, 80}).match, 0u);
    // Transform flags cost 4 each when b <= 11.
    s = Middling();
    s.consistentPairs = 10;
    s.matchedPairs = 10;
    s.overlapArea = 60;
    s.verifyScore2 = 208;
    EXPECT_EQ(RunSmall(s).match, 1u) << "208 > 204";
    s.skewHigh = 1;
    EXPECT_EQ(RunSmall(s).match, 0u) << "208 - 4 = 204";
    // The flag is still set, but with 12 matched pairs it costs nothing, and the full 208 is
    // compared with 204 again.
    s.matchedPairs = 12;  // b 12: no penalty
    EXPECT_EQ(RunSmall(s).match, 1u);
}

TEST(MatchRuleSecondChance, CandidateAndUpdate) {
    // mp 12: m 8, i 8 -> M 185, V 160 (cp >= 5), P 55; G holds with cp 6.
    MatchStats s = Middling();
    // Here g is agreeSecond and h is verifyScore2, each less its penalties. A candidate needs g >=
    // M and h >= V. Unlike in the base rule, equality is enough: g 185 passes and 184 does not.
    s.consistentPairs = 6;
    s.matchedPairs = 12;
    s.overlapArea = 100;
    s.verifyScore2 = 205;
    s.agreeSecond = 185;
    // Both cells start with values the rule must replace. An or-ed update would stay 2.
    u32 update = 2, candidate = 9;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 1u);
    EXPECT_EQ(update, 0u) << "assigned, not or-ed: g 185 is not above M + 1";
    s.agreeSecond = 184;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 0u);
    // Update: g > 186, overlap >= min(P + 10, 100) = 65, h >= 206.
    s.agreeSecond = 187;
    s.verifyScore2 = 206;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(update, 1u);
    EXPECT_EQ(candidate, 1u);
    s.verifyScore2 = 205;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(update, 0u);
    // The overlap penalty of typeGroupA 0: 3 for <= 90, 3 more for <= 75.
    s = Middling();
    s.consistentPairs = 6;
    s.matchedPairs = 12;
    s.verifyScore2 = 205;
    s.agreeSecond = 188;
    // The overlap is still above P 55, so it does not reject the slot directly. It acts through
    // the amount taken off g, and h 205 stays far above V 160 throughout.
    s.overlapArea = 90;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 1u) << "188 - 3 = 185";
    s.overlapArea = 75;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 0u) << "188 - 6 = 182";
    // cp <= 4 reads the other V row (i 8: 192): h 191 fails.
    s = Middling();
    // Fewer than 5 consistent pairs raise V from 160 to 192, while g 190 clears M 185 in both
    // steps, so h alone decides.
    s.consistentPairs = 4;
    s.matchedPairs = 12;
    s.overlapArea = 100;
    s.agreeSecond = 190;
    s.verifyScore2 = 191;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 0u);
    s.verifyScore2 = 192;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(candidate, 1u);
    // typeGroupA 1 (i 8: M 185, V 192, P 55), and its penalty 5 for cp <= 3.
    s.consistentPairs = 3;
    s.agreeSecond = 190;
    s.verifyScore2 = 197;
    MatchRuleSecondChance(&s, 0, 0, 6, 1, &update, &candidate);
    EXPECT_EQ(candidate, 1u) << "190 - 5, 197 - 5";
    s.verifyScore2 = 196;
    MatchRuleSecondChance(&s, 0, 0, 6, 1, &update, &candidate);
    EXPECT_EQ(candidate, 0u);
    // The offset comes off both scores.
    s.agreeSecond = 192;
    s.verifyScore2 = 199;
    MatchRuleSecondChance(&s, 2, 0, 6, 1, &update, &candidate);
    EXPECT_EQ(candidate, 1u);
    MatchRuleSecondChance(&s, 3, 0, 6, 1, &update, &candidate);
    EXPECT_EQ(candidate, 0u);
}

TEST(MatchRuleSecondChance, Type63NeedsPairsOrHighScoresToUpdate) {
    MatchStats s = Middling();
    s.consistentPairs = 6;
    s.matchedPairs = 7;  // m 3, M 200 (typeGroupA 1: 202)
    s.overlapArea = 150;
    s.verifyScore2 = 214;
    s.agreeSecond = 211;
    u32 update = 0, candidate = 0;
    MatchRuleSecondChance(&s, 0, 0, 0, 0, &update, &candidate);
    EXPECT_EQ(update, 1u) << "type 0: g 211 > 201";
    // typeGroupA is passed as 0 although MatchParamsInit gives type 63 a 1. M therefore stays 200
    // as in the call before, and the type alone makes the difference.
    MatchRuleSecondChance(&s, 0, 0, 63, 0, &update, &candidate);
    EXPECT_EQ(update, 0u) << "type 63 with mp 7 needs h 215 and g 212";
    s.verifyScore2 = 215;
    s.agreeSecond = 212;
    MatchRuleSecondChance(&s, 0, 0, 63, 0, &update, &candidate);
    EXPECT_EQ(update, 1u);
}

MatchParams Params(u32 type) { return StrongInputs(type).p; }

// Both flags are cleared before the first call and must still be clear after it, so the second
// call starts from the same state. The statistics stay the same too, and only the parameters
// change to type 10.
TEST(MatchApplyRules, Type11KeepsItsFlagsForTheTrees) {
    MatchParams p = Params(11);
    MatchStats s = StrongInputs(11).st;
    u32 update = 0, match = 0;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(match, 0u) << "no base rule and no second chance for type 11";
    EXPECT_EQ(update, 0u);
    p = Params(10);
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(match, 1u) << "type 10 runs the base rule";
    EXPECT_EQ(update, 2u);
}

TEST(MatchApplyRules, RulesAreOrredIntoTheCellsKeepingTheirValues) {
    // A slot the base rule in mode 0 matches with priority.
    MatchParams p = Params(0);
    MatchStats s = StrongInputs(0).st;
    u32 update = 0, match = 1;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(update, 2u) << "a clear cell takes the rule's 2";
    EXPECT_EQ(match, 1u);
    // The cells are now the other way round: update is set and match is clear. A plain bitwise or
    // of 1 and 2 would give 3, which is not a valid update value, so a cell that is already set
    // keeps what it holds.
    update = 1;
    match = 0;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(update, 1u) << "a set cell keeps its 1 (never 3)";
    EXPECT_EQ(match, 1u);
}

TEST(MatchApplyRules, SecondChanceCanStillMatch) {
    MatchParams p = Params(0);
    MatchStats s = Middling();  // the base rule: T0 196 at cp 10
    // Equal to T0 at cp 10, so the base rule does not match by T0 either. The second chance passes
    // with g 240 >= 185 and h 196 >= 160, so the match can only come from there.
    s.verifyScore2 = 196;
    s.agreeSecond = 240;
    s.overlapArea = 250;
    s.matchedPairs = 12;  // T1 203 > 196; second chance M 185, V 160, P 55
    u32 update = 0, match = 0;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(match, 1u);
}

TEST(MatchApplyRules, GroupTwoUsesItsOwnTree) {
    // Clears only through a type-7 row (S7.37 with QC: coverage 95 + 95).
    MatchStats s = StrongInputs(7).st;
    s.consistentPairs = 11;
    s.matchedPairs = 16;
    s.pairPercent = 21;
    s.verifyScore2 = 197;
    s.agreeSecond = 197;  // sum 394
    s.probeCoverage = 95;
    s.slotCoverage = 95;
    MatchParams p = Params(7);
    // The cells enter set, so a zero afterwards means that a tree cleared them and not merely that
    // no rule fired.
    u32 update = 1, match = 1;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(update, 0u);
    // The same statistics under type 6 show that the slot itself is acceptable and that the type
    // picks the tree that rejects it. Only the match is checked here, not the update.
    p = Params(6);  // the common trees let it through
    update = 1;
    match = 1;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(match, 1u);
}

TEST(MatchApplyRules, GroupOneWhoseRulesAreNotBuiltNeverMatches) {
    for (u32 type : {12u, 13u, 16u, 22u}) {
        MatchParams p = Params(type);
        MatchStats s = StrongInputs(type).st;
        // Both cells enter set, with strong statistics. The call has to clear them and may not
        // just leave them as they were.
        u32 update = 2, match = 1;
        MatchApplyRules(&s, 50, 80, &p, &update, &match);
        EXPECT_EQ(match, 0u) << type;
        EXPECT_EQ(update, 0u) << type;
        EXPECT_EQ(p.identifyMode, 1u);
    }
}

TEST(MatchApplyRules, PriorityUpdateSurvivesUnlessATreeClearsIt) {
    MatchParams p = Params(10);
    MatchStats s = StrongInputs(10).st;
    // A priority update brought in by the caller must come out as 2, not reduced to 1 by the rules
    // that follow.
    u32 update = 2, match = 1;
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(update, 2u);
    // One below the 40 that the small rule also needs for an update. The tree clears the update
    // cell alone, so the match from before remains.
    s.overlapArea = 39;  // F5 of the small set's update tree
    MatchApplyRules(&s, 50, 80, &p, &update, &match);
    EXPECT_EQ(update, 0u);
    EXPECT_EQ(match, 1u);
}

}  // namespace
}  // namespace rules_test
