/*
 * Finds inputs that sit on the edges of a rule row and checks that product and model give the same
 * outcome code there. Violation measures how far an input is from a row; BuildInputsForRow drives
 * it to zero by moving knobs, then uses Slack to press the values against their bounds.
 * CompareAtEveryRow hands each input found to CompareAround, which also serves CompareRandom, and
 * every comparison goes through the callbacks of a RuleSetCheck. Disagreements become gtest
 * failures, with g_reported as the shared limit on how many are printed in full.
 */
#include "rule_harness.h"

#include <gtest/gtest.h>

#include <sstream>

namespace rules_test {

namespace {

// Lets the u32 flags serve as knobs, whose ref must yield an i32&; C++ permits access to an
// unsigned object through its signed counterpart type.
i32& AsI32(u32& v) { return reinterpret_cast<i32&>(v); }

// Values made of two or more inputs (a difference or a sum) weigh half in
// the search, so that moving one input towards its own bound pays even when
// it moves such a value away from its bound.
bool Composite(RuleField f) {
    switch (f) {
        case RF_CPMP:
        case RF_SUM:
        case RF_S:
        case RF_SPP:
        case RF_SQSUM:
        case RF_VSUM:
        case RF_P:
        case RF_PQS:
        case RF_COVS:
        case RF_OV2:
        case RF_CPMPABS: return true;
        default: return false;
    }
}

// How far env is from satisfying the row (0: it holds, types aside).
i64 Violation(const ExpRow& row, const RuleEnv& env) {
    // A failing term adds at least 1, so the total is 0 exactly when every term holds. Strict
    // comparisons add one more: v = 14 against < 14 misses by 1.
    i64 total = 0;
    for (const ExpTerm& t : row.terms) {
        const i64 v = env.v[t.field];
        const i64 b = t.value;
        i64 miss = 0;
        switch (t.cmp) {
            case RC_LE: miss = v > b ? v - b : 0; break;
            case RC_LT: miss = v >= b ? v - b + 1 : 0; break;
            case RC_GE: miss = v < b ? b - v : 0; break;
            case RC_GT: miss = v <= b ? b - v + 1 : 0; break;
            case RC_EQ: miss = v > b ? v - b : b - v; break;
            case RC_NE: miss = v == b ? 1 : 0; break;
        }
        // Example: a row asks vs2 <= 200 and s >= 450, and the input has 205 and 450. Lowering vs2
        // by 1 changes the total from 2 * 5 = 10 to 2 * 4 + 1 = 9, so the search goes on; with
        // equal weights it would stay at 5 and the search would be stuck.
        total += Composite(t.field) ? miss : 2 * miss;
    }
    return total;
}

// Room between the value and the term's bound (0 at the bound).
i64 Slack(const ExpTerm& t, const RuleEnv& env) {
    // A strict bound has its last allowed value one step inside: for < 14 and v = 11 the slack is
    // 14 - 1 - 11 = 2. EQ and NE give 0, so the tightening loop leaves them alone.
    const i64 v = env.v[t.field];
    switch (t.cmp) {
        case RC_LE: return t.value - v;
        case RC_LT: return t.value - 1 - v;
        case RC_GE: return v - t.value;
        case RC_GT: return v - t.value - 1;
        default: return 0;
    }
}

// Returns false when clamping leaves the input unchanged, and callers then skip the move. With hi
// 40, a step of 3 from 38 lands on 40 and returns true; the next one returns false.
bool Set(const Knob& k, Inputs& in, i64 v) {
    const i32 clamped = static_cast<i32>(v < k.lo ? k.lo : (v > k.hi ? k.hi : v));
    i32& ref = k.ref(in);
    if (ref == clamped) return false;
    ref = clamped;
    return true;
}

// Never reset, so the limit of 20 is shared by all rule sets and tests of the process.
u32 g_reported = 0;  // disagreements reported in full, per test program

}  // namespace

std::vector<Knob> StatsKnobs() {
    using S = MatchStats;
    // The pointer to member is captured by value, and the reference returned points into whichever
    // Inputs the knob is applied to. lo and hi limit both the search steps and the random draws.
    auto f = [](const char* name, i32 lo, i32 hi, i32 S::*member) {
        return Knob{name, lo, hi, [member](Inputs& in) -> i32& { return in.st.*member; }};
    };
    auto u = [](const char* name, u32 S::*member) {
        return Knob{name, 0, 1, [member](Inputs& in) -> i32& { return AsI32(in.st.*member); }};
    };
    return {
        f("consistentPairs", 0, 40, &S::consistentPairs),
        f("matchedPairs", 0, 40, &S::matchedPairs),
        f("verifyScore", 100, 255, &S::verifyScore),
        f("verifyScore2", 100, 255, &S::verifyScore2),
        f("agreeAll", 0, 255, &S::agreeAll),
        f("agreeFirst", 0, 255, &S::agreeFirst),
        f("agreeSecond", 100, 255, &S::agreeSecond),
        f("overlapArea", 0, 300, &S::overlapArea),
        f("nearPercent", 0, 100, &S::nearPercent),
        f("pairPercent", 0, 100, &S::pairPercent),
        u("scaleOut", &S::scaleOut),
        u("skewHigh", &S::skewHigh),
        u("skewVeryHigh", &S::skewVeryHigh),
        f("probeQuality", 0, 100, &S::probeQuality),
        f("slotQuality", 0, 100, &S::slotQuality),
        f("probeCoverage", 0, 100, &S::probeCoverage),
        f("slotCoverage", 0, 100, &S::slotCoverage),
        f("rotationDeg", 0, 90, &S::rotationDeg),
        Knob{"probeTag", 0, 1, [](Inputs& in) -> i32& { return AsI32(in.p.probeTag); }},
    };
}

// index is not checked and must be below 8, the size of Inputs::x.
Knob ArgKnob(const std::string& name, u32 index, i32 lo, i32 hi) {
    return Knob{name, lo, hi, [index](Inputs& in) -> i32& { return in.x[index]; }};
}

Inputs StrongInputs(u32 sensorType, i32 offset) {
    Inputs in;
    MatchStats& s = in.st;
    s.consistentPairs = 25;
    s.matchedPairs = 25;
    s.verifyScore = 250;
    s.verifyScore2 = 245;
    s.agreeAll = 240;
    s.agreeFirst = 240;
    s.agreeSecond = 240;
    s.overlapArea = 250;
    s.nearPercent = 90;
    s.pairPercent = 90;
    s.probeQuality = 50;
    s.slotQuality = 50;
    s.probeCoverage = 80;
    s.slotCoverage = 80;
    s.rotationDeg = 5;
    s.transform = kTransformIdentity;
    in.p.sensorType = sensorType;
    in.p.thresholdOffset = offset;
    // Settled once from the sensorType passed in. BuildInputsForRow later writes sensorType alone,
    // so rules that read typeGroupA need a base made for the type under test.
    in.p.typeGroupA = 0;
    switch (sensorType) {
        case 6:
        case 7:
        case 10:
        case 11:
        case 13:
        case 16:
        case 17:
        case 21:
        case 22:
        case 23:
        case 24:
        case 25:
        case 26:
        case 63: in.p.typeGroupA = 1; break;
        default: break;
    }
    in.p.identifyMode = 1;
    return in;
}

bool BuildInputsForRow(const RuleSetCheck& check, const ExpRow& row, u32 sensorType,
                       const Inputs& base, Inputs* out) {
    Inputs in = base;
    in.p.sensorType = sensorType;
    // Small steps land exactly on a bound; large ones shorten the way and cross flat stretches
    // left by integer division. With both factors of overlap * pairPercent / 256 at 20, raising
    // one by 1 or 3 leaves the quotient at 1, and raising it by 10 makes it 2.
    static const i32 kSteps[] = {1, -1, 3, -3, 10, -10, 40, -40};
    for (int iter = 0; iter < 400; ++iter) {
        const i64 v = Violation(row, check.derive(in));
        if (v == 0) break;
        i64 best = v;
        Inputs bestIn = in;
        for (const Knob& k : check.knobs) {
            for (i32 d : kSteps) {
                Inputs t = in;
                if (!Set(k, t, i64{k.ref(t)} + d)) continue;
                const i64 w = Violation(row, check.derive(t));
                if (w < best) {
                    best = w;
                    bestIn = t;
                }
            }
        }
        // Only the best strictly improving move is taken, so the violation falls every round and
        // the search cannot cycle. It can stop at a point where no single knob helps, which counts
        // as no inputs found.
        if (best == v) return false;
        in = bestIn;
    }
    // Needed for the case where the loop used up its 400 rounds before reaching zero.
    if (Violation(row, check.derive(in)) != 0) return false;
    // Bring each bounded value to its bound while the row keeps holding.
    for (size_t ti = 0; ti < row.terms.size(); ++ti) {
        // Terms are tightened one after another. A later term may pull an earlier one off its
        // bound again, since only the row's holding is checked.
        for (int step = 0; step < 200; ++step) {
            const i64 slack = Slack(row.terms[ti], check.derive(in));
            if (slack <= 0) break;
            bool moved = false;
            for (const Knob& k : check.knobs) {
                for (i32 d : {1, -1}) {
                    Inputs t = in;
                    if (!Set(k, t, i64{k.ref(t)} + d)) continue;
                    const RuleEnv e = check.derive(t);
                    const i64 s = Slack(row.terms[ti], e);
                    // The move must bring this term closer without crossing its bound and must not
                    // break any other term.
                    if (s >= 0 && s < slack && Violation(row, e) == 0) {
                        in = t;
                        moved = true;
                        break;
                    }
                }
                if (moved) break;
            }
            if (!moved) break;
        }
    }
    *out = in;
    return true;
}

std::string Describe(const RuleSetCheck& check, const Inputs& in) {
    std::ostringstream o;
    // A knob's ref takes a non-const Inputs, so the values are read through a copy.
    Inputs copy = in;
    o << "type " << in.p.sensorType << " offset " << in.p.thresholdOffset << "/"
      << in.p.thresholdOffset2 << ":";
    for (const Knob& k : check.knobs) o << " " << k.name << "=" << k.ref(copy);
    return o.str();
}

u32 CompareAround(const RuleSetCheck& check, const Inputs& inputs, const std::string& what) {
    u32 compared = 0;
    u32 failures = 0;
    auto compare = [&](const Inputs& in, const std::string& moved) {
        ++compared;
        const u32 p = check.product(in);
        const u32 m = check.model(in);
        if (p == m) return;
        ++failures;
        if (g_reported++ < 20) {
            ADD_FAILURE() << check.name << " near " << what << moved << ": product " << p
                          << ", expected " << m << "\n  " << Describe(check, in);
        }
    };
    compare(inputs, "");
    for (const Knob& k : check.knobs) {
        for (i32 d : {-2, -1, 1, 2}) {
            Inputs t = inputs;
            if (!Set(k, t, i64{k.ref(t)} + d)) continue;
            // The label shows the step asked for; near the end of a range the clamped move may be
            // shorter.
            compare(t, " (" + k.name + (d > 0 ? " +" : " ") + std::to_string(d) + ")");
        }
    }
    // Once the limit is reached, each failing call still leaves one line, so no disagreement goes
    // unnoticed.
    if (failures > 0 && g_reported >= 20) {
        ADD_FAILURE() << check.name << " near " << what << ": " << failures << " disagreements";
    }
    return compared;
}

u32 CountApplicable(const std::vector<ExpRow>& rows, u32 sensorType) {
    u32 n = 0;
    for (const ExpRow& row : rows) {
        // sensorType must be below 64, the width of the mask; a longer shift is undefined.
        if (row.types == 0 || ((row.types >> sensorType) & 1u) != 0) ++n;
    }
    return n;
}

u32 CompareAtEveryRow(const RuleSetCheck& check, const std::vector<ExpRow>& rows, u32 sensorType,
                      const Inputs& base) {
    u32 covered = 0;
    for (const ExpRow& row : rows) {
        // The same filter as in CountApplicable, so callers can expect the two counts to be equal
        // when inputs were found for every applicable row.
        if (row.types != 0 && ((row.types >> sensorType) & 1u) == 0) continue;
        Inputs in;
        if (!BuildInputsForRow(check, row, sensorType, base, &in)) {
            ADD_FAILURE() << check.name << ": no inputs found on which row " << row.name
                          << " holds (type " << sensorType << ")";
            continue;
        }
        ++covered;
        CompareAround(check, in, "row " + row.name);
    }
    return covered;
}

u32 CompareRandom(const RuleSetCheck& check, const Inputs& base, u32 n, u32 seed) {
    std::mt19937 rng(seed);
    u32 acted = 0;
    for (u32 i = 0; i < n; ++i) {
        Inputs in = base;
        for (const Knob& k : check.knobs) {
            std::uniform_int_distribution<i32> d(k.lo, k.hi);
            k.ref(in) = d(rng);
        }
        // Counts the drawn input only, not its neighbours. Callers use the count to make sure that
        // the draws did not all end in outcome 0, where agreement would prove little.
        if (check.model(in) != 0) ++acted;
        CompareAround(check, in, "random inputs " + std::to_string(i));
    }
    return acted;
}

RuleEnv RawValues(const MatchStats& st) {
    // Fields not assigned below stay 0, among them the sums and differences; each rule set's
    // derive function adds those it needs.
    RuleEnv e{};
    e.v[RF_CPR] = st.consistentPairs;
    e.v[RF_MPR] = st.matchedPairs;
    e.v[RF_VF] = st.verifyScore;
    e.v[RF_VS2] = st.verifyScore2;
    e.v[RF_AGALL] = st.agreeAll;
    e.v[RF_AGF] = st.agreeFirst;
    e.v[RF_AGR] = st.agreeSecond;
    e.v[RF_OV] = st.overlapArea;
    e.v[RF_NEAR] = st.nearPercent;
    e.v[RF_PP] = st.pairPercent;
    e.v[RF_SCALEOUT] = static_cast<i32>(st.scaleOut);
    e.v[RF_SKEWH] = static_cast<i32>(st.skewHigh);
    e.v[RF_SKEWVH] = static_cast<i32>(st.skewVeryHigh);
    e.v[RF_PQ] = st.probeQuality;
    e.v[RF_PCOV] = st.probeCoverage;
    e.v[RF_SQ] = st.slotQuality;
    e.v[RF_SCOV] = st.slotCoverage;
    e.v[RF_ROT] = st.rotationDeg;
    return e;
}

}  // namespace rules_test
