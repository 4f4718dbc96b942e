// The one evaluator of the decision rule tables: a row holds when it
// applies to the sensor type and every one of its terms holds on the
// slot's values. The rule sets build the values (RuleEnv) and decide what a
// holding row does; the rows themselves are in match_rule_tables.cpp.
#include <string.h>

#include "match/match_api.h"

namespace {

// A term that names a field outside the value array, or a comparison not listed here, is false, so
// a row containing it cannot hold.
bool TermHolds(const RuleTerm& term, const RuleEnv& env) {
    if (term.field >= RF_COUNT) return false;
    const i32 v = env.v[term.field];
    switch (term.cmp) {
        case RC_LE: return v <= term.value;
        case RC_LT: return v < term.value;
        case RC_GE: return v >= term.value;
        case RC_GT: return v > term.value;
        case RC_EQ: return v == term.value;
        case RC_NE: return v != term.value;
        default: return false;
    }
}

}  // namespace

extern "C" u32 RuleRowHolds(const RuleRow* row, const RuleEnv* env, u32 sensorType) {
    if (row == nullptr || env == nullptr) return 0;
    // A mask of 0 accepts any type. The test against 64 has to come before the shift, because
    // shifting a 64-bit value by 64 or more is undefined.
    if (row->types != 0 && (sensorType >= 64 || ((row->types >> sensorType) & 1u) == 0)) return 0;
    // The cap keeps the loop inside the terms array. A row without terms holds for every type its
    // mask accepts.
    const u32 n = row->termCount <= RULE_MAX_TERMS ? row->termCount : RULE_MAX_TERMS;
    for (u32 i = 0; i < n; ++i) {
        if (!TermHolds(row->terms[i], *env)) return 0;
    }
    return 1;
}

// Returns the index of the first holding row from first up to but not including end, or -1.
// Passing that index plus one as first resumes the scan, so a caller can collect several effects
// from one table.
extern "C" i32 RuleTableFirst(const RuleTable* table, u32 first, u32 end, const RuleEnv* env,
                              u32 sensorType) {
    if (table == nullptr) return -1;
    if (end > table->count) end = table->count;
    for (u32 i = first; i < end; ++i) {
        if (RuleRowHolds(&table->rows[i], env, sensorType)) return static_cast<i32>(i);
    }
    return -1;
}

extern "C" i32 RuleTableAny(const RuleTable* table, const RuleEnv* env, u32 sensorType) {
    return table == nullptr ? -1 : RuleTableFirst(table, 0, table->count, env, sensorType);
}

extern "C" u32 RuleTableHolds(const RuleTable* table, const RuleEnv* env, u32 sensorType) {
    return RuleTableAny(table, env, sensorType) >= 0 ? 1u : 0u;
}

extern "C" void RuleEnvFromStats(RuleEnv* env, const MatchStats* stats) {
    // Fields not copied below, such as RF_CP or RF_SUM, stay 0 and would meet a bound like Le(SUM,
    // 389), so a rule set must fill them before it evaluates rows that use them.
    memset(env, 0, sizeof *env);
    env->v[RF_CPR] = stats->consistentPairs;
    env->v[RF_MPR] = stats->matchedPairs;
    env->v[RF_VF] = stats->verifyScore;
    env->v[RF_VS2] = stats->verifyScore2;
    env->v[RF_AGALL] = stats->agreeAll;
    env->v[RF_AGF] = stats->agreeFirst;
    env->v[RF_AGR] = stats->agreeSecond;
    env->v[RF_OV] = stats->overlapArea;
    env->v[RF_NEAR] = stats->nearPercent;
    env->v[RF_PP] = stats->pairPercent;
    env->v[RF_SCALEOUT] = static_cast<i32>(stats->scaleOut);
    env->v[RF_SKEWH] = static_cast<i32>(stats->skewHigh);
    env->v[RF_SKEWVH] = static_cast<i32>(stats->skewVeryHigh);
    env->v[RF_PQ] = stats->probeQuality;
    env->v[RF_PCOV] = stats->probeCoverage;
    env->v[RF_SQ] = stats->slotQuality;
    env->v[RF_SCOV] = stats->slotCoverage;
    env->v[RF_ROT] = stats->rotationDeg;
}
