// Every threshold of the match decision rules, veto trees, slot filters and
// verification rules, as data: threshold tables indexed by pair counts, and
// rule rows (name, sensor types, effect, terms) that match_rule_eval.cpp
// evaluates. The code that runs them is in match_rules.cpp, match_veto.cpp,
// match_slot_rules.cpp and match_verify_rules.cpp; what the derived values
// (cp, mp, vs, ag, sum, ...) mean in each rule set is written there.
//
// A rule whose conditions contain an "or" is written as several rows with the
// same name before '|'; a rule set that clears flags when any of its rows
// holds gives the same outcome for them.
//
// Rows named "fill:..." (flag `filled`) were chosen here where no bounds were
// given, for the sensor types the chips reach (7, 10, 24). They are
// anti-false-accept rules, set on the strict side; they are meant to be tuned
// against the impostor and genuine rates of the matching evaluation.
#include <string.h>

#include "match/match_api.h"

namespace {

// Field names as the rules write them.
constexpr RuleField CPR = RF_CPR, MPR = RF_MPR, VF = RF_VF, VS2 = RF_VS2, AGALL = RF_AGALL,
                    AGF = RF_AGF, AGR = RF_AGR, OV = RF_OV, NEAR = RF_NEAR, PP = RF_PP,
                    SCALEOUT = RF_SCALEOUT, SKEWH = RF_SKEWH, SKEWVH = RF_SKEWVH, PQ = RF_PQ,
                    SQ = RF_SQ, ROT = RF_ROT, CP = RF_CP, MP = RF_MP, VS = RF_VS, AG = RF_AG,
                    SUM = RF_SUM, CPMP = RF_CPMP, VFO = RF_VFO, VSUM = RF_VSUM, PQS = RF_PQS,
                    TAG = RF_TAG, Q61 = RF_Q61, Q71 = RF_Q71, QC = RF_QC, Q = RF_Q, QS = RF_QS,
                    P = RF_P, DENSE = RF_DENSE, ST = RF_ST, STATE = RF_STATE, LEVELB = RF_LEVELB,
                    BOTH = RF_BOTH, SPREAD = RF_SPREAD, R1 = RF_R1, R2 = RF_R2, OV2 = RF_OV2,
                    RATIO = RF_RATIO, S = RF_S, SPP = RF_SPP, SQSUM = RF_SQSUM, L = RF_L,
                    COV = RF_COV, N = RF_N, SUSP = RF_SUSP, NEAR0 = RF_NEAR0, NEAR1 = RF_NEAR1,
                    NEAR2 = RF_NEAR2, NEAR3 = RF_NEAR3, NEARLL = RF_NEARLL, NEARL4 = RF_NEARL4,
                    NEARL5 = RF_NEARL5, CPMPABS = RF_CPMPABS, OVLP = RF_OVLP, OVLB = RF_OVLB,
                    VSB = RF_VSB, AGB = RF_AGB, VFB = RF_VFB;

// The bound itself belongs to the row: Le(MP, 11) holds at 11 and fails at 12. Moving a rule from
// "below 12" to this form therefore needs 11 as the value, not 12.
constexpr RuleTerm Le(RuleField f, i32 v) { return RuleTerm{f, RC_LE, v}; }
// Strict, which matters most for Lt(CPMP, 0): equal pair counts give 0 and do not hold. Where
// equality should count too, the row uses Le(CPMP, 0), as U15 of kUpdateGroupA1Rows does.
constexpr RuleTerm Lt(RuleField f, i32 v) { return RuleTerm{f, RC_LT, v}; }
constexpr RuleTerm Ge(RuleField f, i32 v) { return RuleTerm{f, RC_GE, v}; }
constexpr RuleTerm Gt(RuleField f, i32 v) { return RuleTerm{f, RC_GT, v}; }
// Compares the whole number, not its truth: Eq(SKEWH, 1) needs exactly 1. Values used as yes/no
// answers, such as Q71 or NEAR0, must therefore be stored as 1 and not as any other non-zero
// number.
constexpr RuleTerm Eq(RuleField f, i32 v) { return RuleTerm{f, RC_EQ, v}; }
// Ne(SKEWH, 0) accepts any non-zero value, so it is the wider test beside Eq(SKEWH, 1). Both forms
// occur in the rows below.
constexpr RuleTerm Ne(RuleField f, i32 v) { return RuleTerm{f, RC_NE, v}; }

// The 64-bit one matters: the evaluator shifts the same 64-bit mask back by the sensor type.
// Type(10) is 1024, and t has to stay below 64 for the shift to be defined.
constexpr u64 Type(u32 t) { return u64{1} << t; }
constexpr u64 kT7 = Type(7);
constexpr u64 kT10 = Type(10);
constexpr u64 kT11 = Type(11);
constexpr u64 kT24 = Type(24);
// Joined bits make a row apply to either type. The mask is 128 | 1024 = 1152: shifted right by 10
// it is 1, so type 10 is accepted, while shifted by 11 it is 0, so type 11 is refused.
constexpr u64 kT7T10 = kT7 | kT10;
constexpr u64 kT10T24 = kT10 | kT24;
// Sets every bit but number 11. This is not the same as a mask of 0 with one exception: a sensor
// type of 64 or more passes a zero mask but is refused by this one.
constexpr u64 kNot11 = ~kT11;
// Each row of kCondLevelWhen6Rows carries this mask, so adding a type here changes all of them at
// once.
constexpr u64 kCondLevel6Types = Type(10) | Type(16) | Type(24) | Type(25) | Type(26);

// The effect is only stored in the row. The evaluator reports that a row holds, or its index, and
// never acts on the effect, so the calling rule set has to read it through that index whenever a
// table mixes effects.
constexpr u8 kVeto = RE_VETO;
// Weaker than kVeto: it clears updateFlag alone, where a veto clears both flags. Changing a row
// from one to the other alters the match result, not just whether the template may be updated.
constexpr u8 kUpdate = RE_CLEAR_UPDATE;
constexpr u8 kReject = RE_REJECT;
// Marks rows whose holding is the whole answer. They clear nothing by themselves; the caller uses
// them as a yes or no, for instance as a gate before another table.
constexpr u8 kCond = RE_HOLDS;

// The common builder behind Row, RowT, Fill and FillT. The term count comes from the number of
// arguments, so it cannot disagree with the list written in the row, and constexpr lets the row
// arrays be built at compile time, with no start-up order to depend on.
template <typename... T>
constexpr RuleRow MakeRow(u64 types, u8 effect, u8 filled, const char* name, T... terms) {
    // Stops the build at a row that has outgrown the fixed terms array. Such a rule has to drop a
    // term or the limit has to be raised, because splitting it into two rows would turn an "and"
    // into an "or".
    static_assert(sizeof...(T) <= RULE_MAX_TERMS, "too many terms in one row");
    // The members are filled by position. Effect and filled are both small numbers passed side by
    // side, so swapping the two in RuleRow without changing this line would still compile and give
    // wrong rows. Term slots past the count are zeroed and never read.
    return RuleRow{name, types, effect, filled, static_cast<u8>(sizeof...(T)), {terms...}};
}
// Passes a type mask of 0, which the evaluator takes as "any sensor type", and leaves the filled
// flag at 0.
template <typename... T>
constexpr RuleRow Row(u8 effect, const char* name, T... terms) {
    return MakeRow(0, effect, 0, name, terms...);
}
// The same row limited to the types in the mask. A mask of 0 passed by mistake would not disable
// the row but make it apply to every type.
template <typename... T>
constexpr RuleRow RowT(u64 types, u8 effect, const char* name, T... terms) {
    return MakeRow(types, effect, 0, name, terms...);
}
// A row chosen here (see the top of the file); its name starts "fill:".
template <typename... T>
constexpr RuleRow Fill(u8 effect, const char* name, T... terms) {
    return MakeRow(0, effect, 1, name, terms...);
}
// The typed form of Fill. The flag and the "fill:" prefix are set separately, so a new row needs
// both: this function for the flag and the prefix written into its name.
template <typename... T>
constexpr RuleRow FillT(u64 types, u8 effect, const char* name, T... terms) {
    return MakeRow(types, effect, 1, name, terms...);
}

// Taking the array by reference lets the compiler deduce n, so the stored count follows when rows
// are added or removed. A plain pointer would lose the length.
template <u32 n>
constexpr RuleTable Table(const char* name, const RuleRow (&rows)[n]) {
    // Only the address of the rows is kept, so the array has to outlive the table. The row arrays
    // at namespace scope do; a local array would not.
    return RuleTable{name, rows, n};
}

// Stands where a pair count has no threshold. Every threshold table below has it at index 0, and
// some also at the next few counts, so a reader has to be ready for it and not only for scores.
constexpr i32 kNone = MATCH_NO_THRESHOLD;

}  // namespace

// ===========================================================================
// Match decision rules: threshold tables.

extern "C" {

// Eight entries, so the pair count must be brought into 0 to 7 before indexing; nothing here
// limits it. The values fall from 206 at one pair to 185 at four and stay there, so counts above 7
// lose nothing by being held at 7.
const i32 kMatchBaseT0[8] = {kNone, 206, 201, 196, 185, 185, 185, 185};
// Has no threshold below three pairs, then falls from 207 at three to 187 at seven. With three
// pairs it asks for 207 where kMatchBaseT0 asks for 196.
const i32 kMatchBaseT1[8] = {kNone, kNone, kNone, 207, 205, 203, 196, 187};
// Starts at two pairs and hardly moves, from 209 down to 207, so further pairs bring little relief
// here, unlike in the two tables above.
const i32 kMatchBaseT2[8] = {kNone, kNone, 209, 208, 208, 207, 207, 207};
// Higher than kMatchBaseT2 at every count that has a threshold, with a gap that narrows as pairs
// are added: 220 against 209 at two pairs, 210 against 207 at seven. An edit to one table should
// keep the other in view.
const i32 kMatchBaseT2Type12[8] = {kNone, kNone, 220, 216, 215, 212, 211, 210};

// Takes counts from 0 to 21, so its index needs a different upper limit from the eight-entry
// tables. It starts at three pairs with 226, reaches 190 at thirteen and stays at 180 from sixteen
// on.
const i32 kMatchSmallTA[22] = {kNone, kNone, kNone, 226, 224, 224, 221, 215, 212, 208, 204,
                               200,   195,   190,   190, 190, 180, 180, 180, 180, 180, 180};
// The stricter companion of kMatchSmallTA: it starts only at five pairs and never asks for less.
// At seven pairs both say 215, at twelve this one says 200 against 195, and at sixteen 193 against
// 180.
const i32 kMatchSmallTB[22] = {kNone, kNone, kNone, kNone, kNone, 226, 222, 215, 213, 210, 205,
                               203,   200,   198,   197,   195,   193, 191, 184, 182, 182, 181};

// The first index picks one of two variants, the second is a pair count from 0 to 9. The variants
// differ only at counts three to five, by two points each: 200 or 202, 199 or 201, 193 or 195.
const i32 kSecondChanceM[2][10] = {
    {kNone, 207, 205, 200, 199, 193, 185, 185, 185, 185},
    {kNone, 207, 205, 202, 201, 195, 185, 185, 185, 185},
};
// Here the two variants lie much further apart than in kSecondChanceM. At one pair the gap is 8
// points (195 against 203), at eight pairs 32 (160 against 192), so the first index matters more
// as the count grows.
const i32 kSecondChanceV[2][10] = {
    {kNone, 195, 195, 195, 185, 175, 170, 170, 160, 160},
    {kNone, 203, 203, 203, 203, 202, 201, 200, 192, 184},
};
// Follows the second variant of kSecondChanceV closely but not exactly: two points above it at one
// pair (205 against 203), equal at seven and eight pairs, and four below it at nine (180 against
// 184).
const i32 kSecondChanceVFew[10] = {kNone, 205, 205, 205, 204, 204, 203, 200, 192, 180};
// On a much lower scale than the other second-chance tables, from 95 down to 55, so its entries
// cannot be swapped with theirs. Both variants settle at 55 from six pairs on; below that the
// second asks for two to five points more.
const i32 kSecondChanceP[2][10] = {
    {kNone, 90, 85, 80, 73, 63, 55, 55, 55, 55},
    {kNone, 95, 88, 82, 75, 65, 55, 55, 55, 55},
};

}  // extern "C"

// ===========================================================================
// UpdateVetoTree (a holding row clears updateFlag).

namespace {

// The rows overlap on purpose: one that fails narrowly may be covered by the next. With cp 8, mp
// 11 and ag 185, U1 fails because 185 is above 179, but cp is below mp, so U2 holds with its wider
// limit of 187.
constexpr RuleRow kUpdateSharedRows[] = {
    Row(kUpdate, "U1", Le(MP, 11), Le(AG, 179)),
    Row(kUpdate, "U2", Lt(CPMP, 0), Le(MP, 12), Le(AG, 187)),
    Row(kUpdate, "U3", Le(CP, 9), Le(OV, 29)),
    Row(kUpdate, "U4", Le(MP, 10), Le(SUM, 446), Le(OV, 51)),
    Row(kUpdate, "U5", Le(MP, 16), Le(SUM, 432), Le(OV, 55)),
    Row(kUpdate, "U6", Le(MP, 19), Le(SUM, 410), Le(OV, 50)),
    Row(kUpdate, "U7", Le(MP, 22), Le(SUM, 428), Le(OV, 56)),
    Row(kUpdate, "U8", Le(MP, 6), Le(SUM, 444), Le(OV, 64)),
    Row(kUpdate, "U9", Le(MP, 16), Le(SUM, 428), Le(OV, 76)),
    Row(kUpdate, "U10", Le(CP, 8), Le(SUM, 436), Le(VS, 217), Le(OV, 104)),
    Row(kUpdate, "U11", Le(CP, 8), Le(SUM, 403), Le(VS, 204), Le(OV, 109)),
    Row(kUpdate, "U12", Le(CP, 7), Le(SUM, 410), Le(OV, 127)),
    Row(kUpdate, "U13", Le(CP, 7), Lt(CPMP, 0), Le(MP, 12), Le(SUM, 420), Le(VS, 215),
        Le(NEAR, 65)),
};

// U14 to U16 form a staircase: the fewer matched pairs, the higher the sum that still counts as
// too low. With mp 9 and sum 408, U14 fails at its limit of 400, but U15 holds because it allows
// 410 up to ten pairs.
constexpr RuleRow kUpdateGroupA0Rows[] = {
    Row(kUpdate, "U14", Le(MP, 16), Le(SUM, 400)),
    Row(kUpdate, "U15", Le(MP, 10), Le(SUM, 410)),
    Row(kUpdate, "U16", Le(MP, 8), Le(SUM, 420)),
    Row(kUpdate, "U17", Le(CP, 6), Le(MP, 14), Le(SUM, 409), Ne(SCALEOUT, 0), Le(PP, 19)),
    Row(kUpdate, "U18", Le(CP, 6), Le(MP, 15), Le(SUM, 409), Le(PP, 24)),
    Row(kUpdate, "U19", Le(MP, 7), Le(SUM, 429), Le(PP, 19)),
    Row(kUpdate, "U20", Le(MP, 19), Le(SUM, 364)),
    Row(kUpdate, "U21", Le(SUM, 359), Eq(VF, 128)),
};

// The row names repeat those of kUpdateGroupA0Rows with other terms: U15 there tests mp and sum,
// here five other conditions. A name alone therefore does not identify a rule; the table has to be
// named with it.
constexpr RuleRow kUpdateGroupA1Rows[] = {
    Row(kUpdate, "U14", Le(SUM, 359), Eq(VF, 128)),
    Row(kUpdate, "U15", Le(CP, 7), Le(CPMP, 0), Le(SUM, 421), Le(VS, 218), Le(NEAR, 65)),
    Row(kUpdate, "U16", Le(MP, 17), Le(SUM, 389), Eq(VF, 128)),
    Row(kUpdate, "U17", Le(MP, 12), Le(SUM, 394), Le(PP, 19), Le(NEAR, 39)),
    Row(kUpdate, "U18", Le(MP, 9), Le(SUM, 399), Le(PP, 19), Le(NEAR, 59)),
};

// (mp >= 17 or overlapArea >= 125) and ((overlapArea <= 94, cp <= 9, sum <=
// 406) or (sum <= 410, mp <= 11, cp < mp)): of its four combinations two can
// hold at all.
constexpr RuleRow kUpdateSmallOpenRows[] = {
    Row(kUpdate, "US2|a", Ge(MP, 17), Le(OV, 94), Le(CP, 9), Le(SUM, 406)),
    Row(kUpdate, "US2|b", Ge(OV, 125), Le(SUM, 410), Le(MP, 11), Lt(CPMP, 0)),
};

// Most terms are upper limits, so a row covers every slot that is as weak or weaker in all its
// values. With cp 9, mp 10, vs 215, ag 199, ov 110 and pp 18, X33 holds exactly at its limits;
// raising ag to 200 frees the slot from it. X6 is limited to type 10, and X68 to X85 also need cp
// below mp.
constexpr RuleRow kUpdateSmallXRows[] = {
    Row(kUpdate, "X1", Le(CP, 6), Eq(VF, 128), Le(PP, 9)),
    Row(kUpdate, "X2", Le(MP, 14), Le(VS, 205), Eq(VF, 128)),
    Row(kUpdate, "X3", Le(CP, 16), Le(VS, 200), Le(AG, 170), Eq(VF, 128)),
    Row(kUpdate, "X4", Le(CP, 13), Le(MP, 16), Le(VS, 214), Eq(VF, 128), Le(NEAR, 50), Le(PP, 21)),
    Row(kUpdate, "X5", Le(MP, 17), Le(VS, 205), Le(AG, 170), Eq(VF, 128), Le(PP, 18)),
    RowT(kT10, kUpdate, "X6", Le(CP, 13), Le(MP, 17), Le(SUM, 417), Le(OV, 95), Le(NEAR, 42),
         Le(PP, 34), Eq(SKEWH, 1), Le(PQS, 48)),
    Row(kUpdate, "X7", Le(CP, 3), Le(MP, 7), Le(OV, 60), Le(NEAR, 50)),
    Row(kUpdate, "X8", Le(CP, 4), Le(MP, 11), Le(SUM, 427), Le(VF, 234), Le(OV, 110), Le(PP, 24)),
    Row(kUpdate, "X9", Le(CP, 3), Le(MP, 10), Le(SUM, 438), Le(VF, 225), Le(OV, 56), Le(PP, 45)),
    Row(kUpdate, "X10", Le(CP, 4), Le(MP, 6), Le(SUM, 448), Le(VF, 226), Le(OV, 61), Le(PP, 28)),
    Row(kUpdate, "X11", Le(CP, 5), Le(MP, 7), Le(OV, 52), Le(PP, 35), Le(VSUM, 665)),
    Row(kUpdate, "X12", Le(CP, 5), Le(MP, 9), Le(OV, 55), Le(NEAR, 62), Le(VSUM, 655)),
    Row(kUpdate, "X13", Le(CP, 5), Le(MP, 16), Le(VS, 205), Le(VF, 234), Le(PP, 15)),
    Row(kUpdate, "X14", Le(CP, 5), Le(MP, 13), Le(VS, 212), Le(VF, 233), Le(PP, 21)),
    Row(kUpdate, "X15", Le(CP, 6), Le(MP, 8), Le(OV, 50), Le(NEAR, 45), Le(VSUM, 664)),
    Row(kUpdate, "X16", Le(CP, 8), Le(MP, 10), Le(VS, 224), Le(VF, 236), Le(OV, 125), Le(PP, 18)),
    Row(kUpdate, "X17", Le(CP, 7), Le(MP, 8), Le(VS, 221), Le(VF, 223), Le(OV, 64), Le(PP, 42)),
    Row(kUpdate, "X18", Le(CP, 5), Le(MP, 10), Le(VS, 220), Le(VF, 230), Le(OV, 91), Le(PP, 20)),
    Row(kUpdate, "X19", Le(CP, 5), Le(MP, 6), Le(VS, 227), Le(VF, 227), Le(OV, 87), Le(PP, 15)),
    Row(kUpdate, "X20", Le(CP, 9), Le(MP, 13), Le(VS, 213), Le(AG, 192), Le(OV, 111), Le(PP, 23)),
    Row(kUpdate, "X21", Le(CP, 12), Le(MP, 18), Le(VS, 200), Le(AG, 196), Le(OV, 98), Le(PP, 42)),
    Row(kUpdate, "X22", Le(CP, 13), Le(MP, 18), Le(VS, 200), Le(AG, 194), Le(OV, 102), Le(PP, 26)),
    Row(kUpdate, "X23", Le(CP, 10), Le(VS, 215), Le(AG, 198), Le(OV, 110), Le(PP, 12)),
    Row(kUpdate, "X24", Le(CP, 10), Le(VS, 205), Le(AG, 196), Le(OV, 112), Le(PP, 24)),
    Row(kUpdate, "X25", Le(MP, 14), Le(VS, 211), Le(AG, 197), Le(VF, 224), Le(OV, 80), Le(PP, 33)),
    Row(kUpdate, "X26", Le(CP, 12), Le(VS, 204), Le(AG, 189), Le(OV, 124), Le(PP, 22)),
    Row(kUpdate, "X27", Le(CP, 11), Le(MP, 16), Le(VS, 212), Le(AG, 178), Le(OV, 116), Le(PP, 24)),
    Row(kUpdate, "X28", Le(CP, 11), Le(MP, 18), Le(VS, 196), Le(AG, 170), Le(OV, 127), Le(PP, 24)),
    Row(kUpdate, "X29", Le(CP, 13), Le(MP, 16), Le(VS, 194), Le(AG, 188), Le(OV, 86), Le(PP, 43)),
    Row(kUpdate, "X30", Le(CP, 13), Le(MP, 16), Le(VS, 196), Le(AG, 167), Le(OV, 95), Le(PP, 31)),
    Row(kUpdate, "X31", Le(CP, 14), Le(MP, 16), Le(VS, 203), Le(AG, 152), Le(OV, 93), Le(PP, 30)),
    Row(kUpdate, "X32", Le(CP, 13), Le(MP, 15), Le(VS, 205), Le(AG, 187), Le(OV, 164), Le(PP, 12)),
    Row(kUpdate, "X33", Le(CP, 9), Le(MP, 10), Le(VS, 215), Le(AG, 199), Le(OV, 110), Le(PP, 18)),
    Row(kUpdate, "X34", Le(MP, 10), Le(VS, 209), Le(AG, 190), Le(PP, 14)),
    Row(kUpdate, "X35", Le(MP, 10), Le(VS, 215), Le(AG, 185), Le(OV, 128), Le(PP, 11)),
    Row(kUpdate, "X36", Le(CP, 4), Le(MP, 11), Le(VS, 224), Le(OV, 117), Le(PP, 20)),
    Row(kUpdate, "X37", Le(CP, 4), Le(MP, 11), Le(VS, 217), Le(OV, 135), Le(PP, 12)),
    Row(kUpdate, "X38", Le(CP, 5), Le(MP, 11), Le(VS, 218), Le(OV, 120), Le(PP, 16)),
    Row(kUpdate, "X39", Le(CP, 7), Le(MP, 12), Le(VS, 212), Le(SUM, 408), Le(VF, 231), Le(NEAR, 48),
        Le(PP, 19)),
    Row(kUpdate, "X40", Le(CP, 6), Le(MP, 11), Le(VS, 214), Le(SUM, 422), Le(VF, 231), Le(NEAR, 39),
        Le(PP, 19)),
    Row(kUpdate, "X41", Le(CP, 7), Le(MP, 11), Le(VS, 218), Le(SUM, 429), Le(VF, 227), Le(OV, 81),
        Le(PP, 32)),
    Row(kUpdate, "X42", Le(CP, 9), Le(MP, 12), Le(VS, 214), Le(SUM, 426), Le(VF, 228), Le(OV, 95),
        Le(NEAR, 47), Le(PP, 35)),
    Row(kUpdate, "X43", Le(CP, 6), Le(MP, 11), Le(VS, 218), Le(SUM, 429), Le(VF, 230), Le(OV, 100),
        Le(PP, 28)),
    Row(kUpdate, "X44", Le(CP, 7), Le(MP, 11), Le(VS, 220), Le(VF, 230), Le(OV, 119), Le(PP, 15)),
    Row(kUpdate, "X45", Le(CP, 6), Le(MP, 11), Le(VS, 223), Le(AG, 211), Le(VF, 224), Le(NEAR, 51)),
    Row(kUpdate, "X46", Le(CP, 10), Le(MP, 14), Le(VS, 210), Le(AG, 186), Le(OV, 111)),
    Row(kUpdate, "X47", Le(CP, 10), Le(MP, 15), Le(VS, 210), Le(SUM, 390), Le(NEAR, 60)),
    Row(kUpdate, "X48", Le(CP, 9), Le(MP, 15), Le(VS, 208), Le(AG, 205), Le(NEAR, 50), Le(PP, 30)),
    Row(kUpdate, "X49", Le(CP, 10), Le(VS, 201), Le(SUM, 405), Le(VF, 224), Le(OV, 90), Le(PP, 40)),
    Row(kUpdate, "X50", Le(CP, 8), Le(MP, 13), Le(VS, 210), Le(AG, 205), Le(OV, 118), Le(PP, 22)),
    Row(kUpdate, "X51", Le(CP, 9), Le(MP, 12), Le(VS, 212), Le(AG, 205), Le(OV, 80), Le(PP, 30)),
    Row(kUpdate, "X52", Le(CP, 7), Le(VS, 210), Le(VF, 233), Le(OV, 129), Le(PP, 19)),
    Row(kUpdate, "X53", Le(CP, 9), Le(VS, 200), Le(OV, 135), Le(PP, 27)),
    Row(kUpdate, "X54", Le(CP, 11), Le(VS, 209), Le(AG, 165), Le(OV, 75)),
    Row(kUpdate, "X55", Le(CP, 11), Le(VS, 196), Le(AG, 177), Le(OV, 112), Le(PP, 27)),
    Row(kUpdate, "X56", Le(MP, 13), Le(VS, 209), Le(AG, 187), Le(OV, 100)),
    Row(kUpdate, "X57", Le(CP, 6), Le(VS, 219), Le(VF, 232), Le(OV, 111), Le(PP, 23)),
    Row(kUpdate, "X58", Le(CP, 7), Le(VS, 217), Le(AG, 199), Le(OV, 125), Le(PP, 20)),
    Row(kUpdate, "X59", Le(CP, 12), Le(VS, 205), Le(AG, 197), Le(OV, 101), Le(PP, 25)),
    Row(kUpdate, "X60", Le(MP, 15), Le(VS, 200), Le(OV, 110), Le(PP, 26)),
    Row(kUpdate, "X61", Le(MP, 14), Le(VS, 207), Le(AG, 201), Le(OV, 100), Le(PP, 25)),
    Row(kUpdate, "X62", Le(CP, 6), Le(VS, 223), Le(VF, 223), Le(OV, 53), Le(PP, 39)),
    Row(kUpdate, "X63", Le(CP, 7), Le(VS, 219), Le(AG, 213), Le(VF, 224), Le(OV, 74), Le(PP, 26)),
    Row(kUpdate, "X64", Le(CP, 6), Le(VS, 222), Le(AG, 225), Le(VF, 226), Le(OV, 68), Le(PP, 29)),
    Row(kUpdate, "X65", Le(CP, 8), Le(VS, 209), Le(OV, 105), Le(PP, 25)),
    Row(kUpdate, "X66", Le(MP, 14), Le(AG, 168), Le(OV, 80)),
    Row(kUpdate, "X67", Le(MP, 13), Le(VS, 209), Le(AG, 189), Le(VF, 222), Le(OV, 85)),
    Row(kUpdate, "X68", Le(CP, 9), Le(MP, 15), Le(VS, 211), Le(VF, 228), Le(OV, 121), Le(PP, 18),
        Lt(CPMP, 0)),
    Row(kUpdate, "X69", Le(CP, 10), Le(VS, 209), Le(AG, 190), Le(OV, 100), Le(PP, 21), Lt(CPMP, 0)),
    Row(kUpdate, "X70", Le(CP, 11), Le(VS, 206), Le(AG, 196), Le(VF, 225), Le(OV, 100), Le(PP, 23),
        Lt(CPMP, 0)),
    Row(kUpdate, "X71", Le(CP, 11), Le(VS, 201), Le(AG, 180), Le(OV, 95), Le(NEAR, 45),
        Lt(CPMP, 0)),
    Row(kUpdate, "X72", Le(CP, 13), Le(MP, 17), Le(VS, 208), Le(AG, 201), Le(OV, 115), Le(PP, 20),
        Lt(CPMP, 0)),
    Row(kUpdate, "X73", Le(CP, 9), Le(MP, 13), Le(VS, 212), Le(AG, 199), Le(OV, 121), Le(PP, 18),
        Lt(CPMP, 0)),
    Row(kUpdate, "X74", Le(CP, 9), Le(MP, 14), Le(VS, 217), Le(AG, 195), Le(OV, 78), Le(PP, 19),
        Lt(CPMP, 0)),
    Row(kUpdate, "X75", Le(CP, 8), Le(VS, 203), Le(AG, 195), Le(OV, 135), Le(PP, 21), Lt(CPMP, 0)),
    Row(kUpdate, "X76", Le(CP, 10), Le(MP, 16), Le(VS, 205), Le(AG, 200), Le(OV, 106), Le(PP, 26),
        Lt(CPMP, 0)),
    Row(kUpdate, "X77", Le(CP, 12), Le(MP, 17), Le(VS, 208), Le(AG, 191), Le(VF, 228), Le(OV, 128),
        Le(PP, 25), Lt(CPMP, 0)),
    Row(kUpdate, "X78", Le(CP, 10), Le(VS, 209), Le(AG, 195), Le(OV, 117), Le(NEAR, 60), Le(PP, 21),
        Lt(CPMP, 0)),
    Row(kUpdate, "X79", Le(CP, 12), Le(VS, 202), Le(AG, 180), Le(NEAR, 45), Le(PP, 18),
        Lt(CPMP, 0)),
    Row(kUpdate, "X80", Le(CP, 11), Le(VS, 204), Le(AG, 204), Le(OV, 85), Le(PP, 30), Lt(CPMP, 0)),
    Row(kUpdate, "X81", Le(CP, 10), Le(VS, 207), Le(AG, 198), Le(OV, 105), Le(PP, 26), Lt(CPMP, 0)),
    Row(kUpdate, "X82", Le(MP, 16), Le(VS, 201), Le(SUM, 388), Le(PP, 15), Lt(CPMP, 0)),
    Row(kUpdate, "X83", Le(CP, 11), Le(VS, 201), Le(SUM, 388), Le(VF, 217), Le(OV, 100), Le(PP, 35),
        Lt(CPMP, 0)),
    Row(kUpdate, "X84", Le(CP, 11), Le(VS, 201), Le(SUM, 388), Le(NEAR, 40), Le(PP, 17),
        Lt(CPMP, 0)),
    Row(kUpdate, "X85", Le(CP, 13), Le(VS, 201), Le(SUM, 388), Le(OV, 115), Le(PP, 15),
        Lt(CPMP, 0)),
    Row(kUpdate, "X86", Le(CP, 4), Le(AG, 202), Le(OV, 107), Le(PP, 20)),
    Row(kUpdate, "X87", Le(CP, 5), Le(MP, 8), Le(VS, 211), Le(OV, 65), Le(PP, 32)),
    Row(kUpdate, "X88", Le(CP, 9), Le(VS, 206), Le(VF, 231), Le(OV, 114), Le(PP, 28)),
    Row(kUpdate, "X89", Le(CP, 8), Le(MP, 15), Le(VS, 211), Le(AG, 182), Le(OV, 120), Le(PP, 22)),
    Row(kUpdate, "X90", Le(MP, 14), Le(VS, 209), Le(AG, 190), Le(OV, 145), Le(NEAR, 40),
        Le(PP, 20)),
    Row(kUpdate, "X91", Le(MP, 15), Le(VS, 201), Le(AG, 191), Le(OV, 106), Le(NEAR, 44),
        Le(PP, 20)),
    Row(kUpdate, "X92", Le(CP, 11), Le(MP, 13), Le(VS, 215), Le(AG, 185), Le(OV, 90), Le(PP, 30)),
    Row(kUpdate, "X93", Le(CP, 11), Le(VS, 207), Le(AG, 185), Le(OV, 95), Le(PP, 30)),
    Row(kUpdate, "X94|a", Eq(VF, 128), Le(PP, 10), Lt(CPMP, 0), Le(CP, 12), Le(AG, 165)),
    Row(kUpdate, "X94|b", Eq(VF, 128), Le(PP, 10), Lt(CPMP, 0), Le(MP, 14), Le(SUM, 400)),
};

// A table of its own lets the rule set choose when this single row is tested. For any type but 10
// the mask refuses it and a search of the table gives -1.
constexpr RuleRow kUpdateSmallU6aRows[] = {
    RowT(kT10, kUpdate, "U6a", Le(MP, 13), Le(SUM, 438), Le(OV, 55)),
};

// The limits trade against each other: a smaller overlap allows a higher sum to be vetoed. With cp
// 9, sum 430, ov 66 and pp 40, Z2 fails on the sum (limit 419), Z4 on pp (limit 34), and Z10 is
// the first row to hold, with limits of 439 and 49.
constexpr RuleRow kUpdateSmallZRows[] = {
    Row(kUpdate, "Z1", Le(CP, 14), Le(VS, 210), Le(SUM, 409), Le(OV, 64)),
    Row(kUpdate, "Z2", Le(CP, 9), Le(SUM, 419), Le(OV, 89), Le(PP, 44)),
    Row(kUpdate, "Z3", Le(CP, 11), Le(SUM, 418), Le(OV, 76), Le(PP, 41)),
    Row(kUpdate, "Z4", Le(CP, 10), Le(SUM, 435), Le(OV, 79), Le(PP, 34)),
    Row(kUpdate, "Z5", Le(CP, 11), Le(SUM, 394), Le(OV, 79), Le(PP, 47)),
    Row(kUpdate, "Z6", Le(CP, 12), Le(SUM, 429), Le(OV, 99), Le(PP, 31)),
    Row(kUpdate, "Z7", Le(CP, 12), Le(SUM, 431), Le(OV, 99), Le(PP, 19)),
    Row(kUpdate, "Z8", Le(CP, 12), Le(SUM, 418), Le(OV, 92), Le(PP, 35)),
    Row(kUpdate, "Z9", Le(CP, 13), Le(SUM, 399), Le(OV, 90), Le(PP, 30)),
    Row(kUpdate, "Z10", Le(CP, 9), Le(SUM, 439), Le(OV, 66), Le(PP, 49)),
    Row(kUpdate, "Z11", Le(MP, 12), Le(SUM, 404), Le(OV, 127), Le(PP, 24)),
    Row(kUpdate, "Z12", Le(MP, 14), Le(SUM, 399), Le(OV, 127), Le(PP, 14)),
    Row(kUpdate, "Z13", Le(MP, 15), Le(SUM, 399), Le(OV, 127), Le(PP, 19)),
    Row(kUpdate, "Z14", Le(MP, 14), Le(SUM, 384), Le(OV, 127), Le(PP, 29)),
};

// Z15-Z17, the quality bands P1-P49 (pq = probeQuality + slotQuality at
// least the band), F1-F4 and the last rule F5.
constexpr RuleRow kUpdateSmallPRows[] = {
    Row(kUpdate, "Z15", Le(MP, 14), Le(SUM, 394), Le(OV, 109), Le(PP, 34)),
    Row(kUpdate, "Z16", Le(MP, 9), Le(SUM, 414), Le(OV, 127), Le(PP, 19)),
    Row(kUpdate, "Z17", Le(CP, 12), Le(VS, 211), Le(SUM, 419), Le(OV, 64), Le(PP, 39)),
    Row(kUpdate, "P1", Ge(PQS, 121), Le(CP, 10), Le(MP, 20), Le(SUM, 394), Le(OV, 89), Le(PP, 39)),
    Row(kUpdate, "P2", Ge(PQS, 121), Le(CP, 11), Le(MP, 19), Le(SUM, 399), Le(OV, 79), Le(PP, 44)),
    Row(kUpdate, "P3", Ge(PQS, 131), Le(CP, 12), Le(MP, 19), Le(SUM, 407), Le(OV, 119), Le(PP, 24)),
    Row(kUpdate, "P4", Ge(PQS, 131), Le(CP, 10), Le(MP, 14), Le(SUM, 407), Le(OV, 79), Le(PP, 34)),
    Row(kUpdate, "P5", Ge(PQS, 146), Le(CP, 18), Le(MP, 19), Le(SUM, 405), Le(OV, 127), Le(PP, 34)),
    Row(kUpdate, "P6", Ge(PQS, 146), Le(CP, 15), Le(MP, 23), Le(SUM, 404), Le(OV, 89), Le(PP, 39)),
    Row(kUpdate, "P7", Ge(PQS, 146), Le(CP, 13), Le(MP, 15), Le(SUM, 414), Le(OV, 89), Le(PP, 15)),
    Row(kUpdate, "P8", Ge(PQS, 146), Le(CP, 11), Le(MP, 15), Le(SUM, 414), Le(OV, 79), Le(PP, 34)),
    Row(kUpdate, "P9", Ge(PQS, 146), Le(CP, 15), Le(MP, 19), Le(SUM, 404), Le(OV, 69), Le(PP, 44)),
    Row(kUpdate, "P10", Ge(PQS, 146), Le(CP, 11), Le(MP, 16), Le(SUM, 424), Le(OV, 54), Le(PP, 44)),
    RowT(kT24, kUpdate, "P11", Ge(PQS, 156), Le(CP, 11), Le(MP, 14), Le(VS, 223), Le(SUM, 436),
         Le(OV, 50), Le(PP, 45), Le(NEAR, 70), Le(VF, 221)),
    Row(kUpdate, "P12", Ge(PQS, 161), Le(MP, 9), Le(SUM, 449), Le(OV, 49)),
    Row(kUpdate, "P13", Ge(PQS, 161), Le(CP, 8), Le(MP, 12), Le(SUM, 439), Le(OV, 84)),
    Row(kUpdate, "P14", Ge(PQS, 161), Le(CP, 12), Le(MP, 20), Le(SUM, 414), Le(OV, 84), Le(PP, 39)),
    Row(kUpdate, "P15", Ge(PQS, 161), Le(CP, 15), Le(MP, 21), Le(SUM, 417), Le(OV, 79), Le(PP, 39)),
    Row(kUpdate, "P16", Ge(PQS, 166), Le(CP, 12), Le(MP, 18), Le(SUM, 424), Le(OV, 139),
        Le(PP, 24)),
    Row(kUpdate, "P17", Ge(PQS, 166), Le(MP, 13), Le(SUM, 414), Le(OV, 139), Le(PP, 19)),
    Row(kUpdate, "P18", Ge(PQS, 166), Le(CP, 15), Le(MP, 21), Le(SUM, 407), Le(OV, 109),
        Le(PP, 34)),
    Row(kUpdate, "P19", Ge(PQS, 166), Le(CP, 13), Le(MP, 22), Le(SUM, 414), Le(OV, 99), Le(PP, 45)),
    Row(kUpdate, "P20", Ge(PQS, 166), Le(CP, 12), Le(MP, 17), Le(SUM, 414), Le(OV, 94), Le(PP, 39)),
    Row(kUpdate, "P21", Ge(PQS, 166), Le(CP, 6), Le(MP, 9), Le(SUM, 435), Le(OV, 89), Le(PP, 24)),
    Row(kUpdate, "P22", Ge(PQS, 166), Le(CP, 13), Le(MP, 17), Le(SUM, 422), Le(OV, 84), Le(PP, 45)),
    Row(kUpdate, "P23", Ge(PQS, 166), Le(CP, 8), Le(MP, 12), Le(SUM, 439), Le(OV, 84)),
    Row(kUpdate, "P24", Ge(PQS, 166), Le(CP, 13), Le(MP, 18), Le(SUM, 445), Le(OV, 75), Le(PP, 34)),
    Row(kUpdate, "P25", Ge(PQS, 166), Le(MP, 9), Le(SUM, 449), Le(OV, 49)),
    Row(kUpdate, "P26", Ge(PQS, 166), Le(CP, 5), Le(MP, 9), Le(SUM, 454), Le(OV, 44), Le(PP, 39)),
    Row(kUpdate, "P27", Ge(PQS, 180), Le(CP, 17), Le(MP, 19), Le(SUM, 435), Le(OV, 139),
        Le(PP, 24)),
    Row(kUpdate, "P28", Ge(PQS, 180), Le(CP, 7), Le(MP, 7), Le(SUM, 434), Le(OV, 129), Le(PP, 14)),
    Row(kUpdate, "P29", Ge(PQS, 180), Le(CP, 13), Le(MP, 20), Le(SUM, 404), Le(OV, 124),
        Le(PP, 39)),
    Row(kUpdate, "P30", Ge(PQS, 180), Le(CP, 15), Le(MP, 21), Le(SUM, 394), Le(OV, 119),
        Le(PP, 24)),
    Row(kUpdate, "P31", Ge(PQS, 180), Le(CP, 12), Le(MP, 22), Le(SUM, 404), Le(OV, 114),
        Le(PP, 34)),
    Row(kUpdate, "P32", Ge(PQS, 180), Le(CP, 6), Le(MP, 11), Le(SUM, 447), Le(OV, 109), Le(PP, 19)),
    Row(kUpdate, "P33", Ge(PQS, 180), Le(CP, 13), Le(MP, 19), Le(SUM, 414), Le(OV, 104),
        Le(PP, 29)),
    Row(kUpdate, "P34", Ge(PQS, 180), Le(CP, 11), Le(MP, 15), Le(SUM, 440), Le(OV, 99), Le(PP, 27)),
    Row(kUpdate, "P35", Ge(PQS, 180), Le(CP, 11), Le(MP, 20), Le(SUM, 429), Le(OV, 99), Le(PP, 39)),
    Row(kUpdate, "P36", Ge(PQS, 180), Le(CP, 12), Le(MP, 13), Le(SUM, 442), Le(OV, 84), Le(PP, 21),
        Le(NEAR, 46)),
    Row(kUpdate, "P37", Ge(PQS, 180), Le(CP, 6), Le(MP, 13), Le(SUM, 450), Le(OV, 84), Le(PP, 34)),
    Row(kUpdate, "P38", Ge(PQS, 180), Le(CP, 12), Le(MP, 21), Le(SUM, 419), Le(OV, 79), Le(PP, 50)),
    Row(kUpdate, "P39", Ge(PQS, 180), Le(CP, 15), Le(MP, 21), Le(SUM, 404), Le(OV, 79), Le(PP, 39)),
    Row(kUpdate, "P40", Ge(PQS, 180), Le(CP, 7), Le(MP, 10), Le(SUM, 449), Le(OV, 74), Le(PP, 34)),
    Row(kUpdate, "P41", Ge(PQS, 180), Le(CP, 8), Le(MP, 10), Le(SUM, 447), Le(OV, 69), Le(PP, 39)),
    Row(kUpdate, "P42", Ge(PQS, 180), Le(CP, 9), Le(MP, 11), Le(SUM, 455), Le(OV, 67), Le(PP, 44)),
    Row(kUpdate, "P43", Ge(PQS, 191), Le(CP, 10), Le(MP, 13), Le(SUM, 434), Le(OV, 134),
        Le(PP, 24)),
    Row(kUpdate, "P44", Ge(PQS, 191), Le(CP, 6), Le(MP, 7), Le(SUM, 439), Le(OV, 119), Le(PP, 9)),
    Row(kUpdate, "P45", Ge(PQS, 191), Le(CP, 11), Le(MP, 13), Le(SUM, 425), Le(OV, 104),
        Le(PP, 29)),
    Row(kUpdate, "P46", Ge(PQS, 191), Le(CP, 14), Le(MP, 20), Le(SUM, 399), Le(OV, 104),
        Le(PP, 39)),
    Row(kUpdate, "P47", Ge(PQS, 191), Le(CP, 11), Le(MP, 15), Le(SUM, 440), Le(OV, 84), Le(PP, 49)),
    Row(kUpdate, "P48", Ge(PQS, 191), Le(CP, 13), Le(MP, 17), Le(SUM, 434), Le(OV, 79), Le(PP, 39)),
    Row(kUpdate, "P49", Ge(PQS, 191), Le(CP, 12), Le(MP, 17), Le(SUM, 424), Le(OV, 59), Le(PP, 49)),
    Row(kUpdate, "F1", Le(MP, 12), Le(SUM, 443), Le(OV, 69)),
    Row(kUpdate, "F2", Le(MP, 17), Le(SUM, 415), Le(OV, 69)),
    Row(kUpdate, "F3", Le(MP, 18), Le(SUM, 407), Le(OV, 64)),
    Row(kUpdate, "F4", Le(MP, 12), Le(SUM, 421), Le(OV, 139)),
    Row(kUpdate, "F5|ov", Le(OV, 39)),
    Row(kUpdate, "F5|sum", Le(SUM, 389)),
};

}  // namespace

extern "C" {
// The string is the key for RuleTableFind, which compares it exactly and returns the first hit, so
// it has to differ from every other table's name. Renaming the constant does not change the key.
const RuleTable kRtUpdateShared = Table("UpdateVeto.shared", kUpdateSharedRows);
const RuleTable kRtUpdateGroupA0 = Table("UpdateVeto.groupA0", kUpdateGroupA0Rows);
const RuleTable kRtUpdateGroupA1 = Table("UpdateVeto.groupA1", kUpdateGroupA1Rows);
// The two rows exclude each other, since one needs ov of at most 94 and the other at least 125.
// With cp 8, mp 11 and sum 410, US2|b holds at ov 130, while at ov 120 neither row does.
const RuleTable kRtUpdateSmallOpen = Table("UpdateVeto.smallOpen", kUpdateSmallOpenRows);
const RuleTable kRtUpdateSmallX = Table("UpdateVeto.smallX", kUpdateSmallXRows);
const RuleTable kRtUpdateSmallU6a = Table("UpdateVeto.smallU6a", kUpdateSmallU6aRows);
const RuleTable kRtUpdateSmallZ = Table("UpdateVeto.smallZ", kUpdateSmallZRows);
// The quality bands have only a lower limit, so they add up: a pq of 170 opens P1 to P26, not only
// the rows that start at 166, and leaves P27 onwards closed. Better quality thus means more rows
// to get past. The F rows carry no band, and either F5 row holds on a single value: ov up to 39,
// or sum up to 389.
const RuleTable kRtUpdateSmallP = Table("UpdateVeto.smallP", kUpdateSmallPRows);
}

// ===========================================================================
// MatchVetoTree and VetoTreeT7 (a holding row clears both flags, but for
// S7.28, which clears updateFlag only).

namespace {

// M1.1 and M1.4 are split at their "or", so the shared terms must be changed in each part. With vf
// 128, agr 170, cpr 9, ov 150 and no skew or tag, the cp and skew parts of M1.4 fail and the ov
// part holds. These rows read the recorded pair count CPR, not CP as most later blocks do.
constexpr RuleRow kMatchBlock1Rows[] = {
    Row(kVeto, "M1.1|skew", Eq(SKEWH, 1), Le(SUM, 389), Le(MP, 14)),
    Row(kVeto, "M1.1|cp", Le(CPR, 6), Le(SUM, 389), Le(MP, 14)),
    Row(kVeto, "M1.3", Eq(VF, 128), Ne(TAG, 0)),
    Row(kVeto, "M1.4|cp", Eq(VF, 128), Le(AGR, 174), Le(CPR, 5)),
    Row(kVeto, "M1.4|skew", Eq(VF, 128), Le(AGR, 174), Ne(SKEWH, 0)),
    Row(kVeto, "M1.4|ov", Eq(VF, 128), Le(AGR, 174), Le(CPR, 12), Le(OV, 179)),
};

// Reaches further in mp than M1.1, 18 instead of 14, but pays for it with a lower sum limit and
// the condition that cp is below mp. With skew 1, mp 17, sum 365 and cp 10, M1.1 fails on mp and
// this table vetoes.
constexpr RuleRow kMatchBlock1M12Rows[] = {
    Row(kVeto, "M1.2|skew", Eq(SKEWH, 1), Le(SUM, 369), Le(MP, 18), Lt(CPMP, 0)),
    Row(kVeto, "M1.2|cp", Le(CPR, 6), Le(SUM, 369), Le(MP, 18), Lt(CPMP, 0)),
};

// Each step up in vs is bought with a smaller overlap. With cp 5, mp 8, vs 210 and ag 200, the
// slot is vetoed by M2.2 at ov 85, but at ov 86 no row holds: M2.1 stops at vs 202 and M2.3 at ov
// 40.
constexpr RuleRow kMatchBlock2Rows[] = {
    Row(kVeto, "M2.1", Lt(CPMP, 0), Le(CP, 5), Le(VS, 202), Le(AG, 201)),
    Row(kVeto, "M2.2", Lt(CPMP, 0), Le(CP, 5), Le(VS, 212), Le(AG, 201), Le(OV, 85)),
    Row(kVeto, "M2.3", Lt(CPMP, 0), Le(CP, 6), Le(VS, 218), Le(AG, 203), Le(OV, 40)),
};

// The last five rows add to the block for type 10 only. With mp 12, sum 415, vs 205 and ov 44, the
// general rows all fail on the sum or mp, then M3.5a vetoes a type 10 slot, while a slot of
// another type passes.
constexpr RuleRow kMatchBlock3Rows[] = {
    Row(kVeto, "M3.1", Le(CP, 6), Le(SUM, 400), Le(OV, 127)),
    Row(kVeto, "M3.2", Le(MP, 7), Le(SUM, 439), Le(OV, 49)),
    Row(kVeto, "M3.3", Le(MP, 7), Le(SUM, 429), Le(OV, 74)),
    Row(kVeto, "M3.4", Le(MP, 6), Le(SUM, 415), Le(OV, 94)),
    Row(kVeto, "M3.5", Le(MP, 12), Le(SUM, 410), Le(VS, 217), Le(OV, 95)),
    Row(kVeto, "M3.6", Le(MP, 15), Le(SUM, 395), Le(OV, 104)),
    Row(kVeto, "M3.7", Le(MP, 8), Le(SUM, 390), Le(VS, 215)),
    Row(kVeto, "M3.8", Le(MP, 11), Le(SUM, 385), Le(VS, 209)),
    Row(kVeto, "M3.9", Le(MP, 15), Le(SUM, 380), Le(VS, 204)),
    RowT(kT10, kVeto, "M3.5a", Le(MP, 12), Le(SUM, 419), Le(VS, 207), Le(OV, 44)),
    RowT(kT10, kVeto, "M3.5b", Le(MP, 9), Le(SUM, 411), Le(VS, 209), Le(OV, 71)),
    RowT(kT10, kVeto, "M3.5c", Le(MP, 14), Le(SUM, 399), Le(VS, 204), Le(OV, 64)),
    RowT(kT10, kVeto, "M3.5d", Le(MP, 14), Le(SUM, 403), Le(VS, 199), Le(OV, 78)),
    RowT(kT10, kVeto, "M3.5e", Le(MP, 16), Le(SUM, 395), Le(VS, 204), Le(OV, 68)),
};

// The first six rows limit the overlap, the last six vs instead. With cp 6, mp 9 and sum 410, ov
// 74 is vetoed by M4.2; at ov 90 M4.3 fails on mp, M4.4 on the sum and M4.6 on cp, and the vs rows
// need a lower sum, so the slot passes.
constexpr RuleRow kMatchBlock4Rows[] = {
    Row(kVeto, "M4.1", Le(MP, 8), Le(SUM, 416), Le(OV, 74)),
    Row(kVeto, "M4.2", Le(MP, 10), Le(SUM, 412), Le(OV, 74)),
    Row(kVeto, "M4.3", Le(MP, 8), Le(SUM, 409), Le(OV, 104)),
    Row(kVeto, "M4.4", Le(MP, 10), Le(SUM, 404), Le(OV, 104)),
    Row(kVeto, "M4.5", Le(MP, 6), Le(SUM, 415), Le(OV, 127)),
    Row(kVeto, "M4.6", Le(CP, 5), Le(MP, 9), Le(SUM, 415), Le(OV, 127)),
    Row(kVeto, "M4.7", Le(MP, 16), Le(SUM, 385), Le(VS, 215)),
    Row(kVeto, "M4.8", Le(MP, 12), Le(SUM, 400), Le(VS, 199)),
    Row(kVeto, "M4.9", Le(MP, 12), Le(SUM, 390), Le(VS, 215)),
    Row(kVeto, "M4.10", Le(MP, 10), Le(SUM, 395), Le(VS, 215)),
    Row(kVeto, "M4.11", Le(MP, 8), Le(SUM, 400), Le(VS, 219)),
    Row(kVeto, "M4.12", Le(MP, 7), Le(SUM, 408), Le(VS, 219)),
};

// As cp rises, the sum and vs limits fall. With cp 6, mp 10 and sum 404, M5.2 holds at vs 208 but
// not at 209, and M5.3 does not step in because its sum limit is 400. Equal pair counts escape the
// whole block.
constexpr RuleRow kMatchBlock5Rows[] = {
    Row(kVeto, "M5.1", Lt(CPMP, 0), Le(CP, 4), Le(MP, 12), Le(SUM, 410), Le(VS, 210)),
    Row(kVeto, "M5.2", Lt(CPMP, 0), Le(CP, 6), Le(MP, 12), Le(SUM, 405), Le(VS, 208)),
    Row(kVeto, "M5.3", Lt(CPMP, 0), Le(CP, 8), Le(MP, 12), Le(SUM, 400), Le(VS, 205)),
    Row(kVeto, "M5.4", Lt(CPMP, 0), Le(CP, 9), Le(MP, 18), Le(SUM, 372), Le(VS, 196)),
};

// M6.2: cp <= 5 and mp <= 9 with one of three alternatives, sum <= 439 with
// overlapArea <= 34, sum <= 429 with overlapArea <= 127, or a comparison of
// the threshold offset with 420 that every offset passes. The rule therefore
// vetoes every slot with cp <= 5 and mp <= 9, and is written so.
constexpr RuleRow kMatchBlock6Rows[] = {
    Row(kVeto, "M6.1", Le(CP, 9), Le(VS, 204), Le(SUM, 384)),
    Row(kVeto, "M6.2", Le(CP, 5), Le(MP, 9)),
};

// The first list of the small set (vfo = verifyScore - thresholdOffset).
constexpr RuleRow kMatchSmallListRows[] = {
    Row(kVeto, "SL1", Le(OV, 104), Le(CP, 4), Le(MP, 8), Le(SUM, 414)),
    Row(kVeto, "SL2", Le(OV, 104), Le(CP, 10), Le(MP, 17), Le(SUM, 375)),
    Row(kVeto, "SL3", Le(CP, 14), Le(VS, 200), Le(NEAR, 60), Le(SUM, 380)),
    Row(kVeto, "SL4", Le(VS, 196), Le(CP, 11), Le(NEAR, 56), Le(SUM, 385), Le(PP, 24)),
    Row(kVeto, "SL5", Le(CP, 10), Le(MP, 15), Le(VS, 210), Le(NEAR, 60), Le(SUM, 390)),
    Row(kVeto, "SL6", Le(CP, 9), Le(MP, 12), Le(VS, 210), Le(NEAR, 50), Le(PP, 15), Le(SUM, 399)),
    Fill(kVeto, "fill:SL7", Le(CP, 6), Le(MP, 10), Le(VFO, 220), Le(SUM, 405), Le(OV, 120)),
    Fill(kVeto, "fill:SL8", Le(CP, 8), Le(MP, 12), Le(NEAR, 45), Le(PP, 20), Le(SUM, 410)),
    FillT(kT10, kVeto, "fill:SL9", Le(CP, 12), Le(MP, 16), Le(VS, 205), Le(NEAR, 50), Le(PP, 25),
          Le(SUM, 395)),
    FillT(kT10, kVeto, "fill:SL10", Le(CP, 5), Le(MP, 9), Le(VFO, 226), Le(SUM, 420), Le(OV, 100)),
    // Few consistent pairs with middling agreement: where impostors of the
    // small sensors land (measured on synthetic fingers).
    FillT(kT10T24, kVeto, "fill:SL11", Le(CP, 15), Le(SUM, 423)),
    FillT(kT10T24, kVeto, "fill:SL12", Le(CP, 15), Le(AGALL, 213)),
    // A slot turned by 60 degrees or more against the probe.
    FillT(kT10T24, kVeto, "fill:SL13", Ge(ROT, 60)),
};

// The quality tail of the small set: first overlapArea <= 34 or pairPercent
// <= 7; then, unless both qualities are below 61, the groups of pq above
// 100, 115 and 130.
constexpr RuleRow kMatchSmallTailRows[] = {
    Row(kVeto, "QT|ov", Le(OV, 34)),
    Row(kVeto, "QT|pp", Le(PP, 7)),
};
// Strictly above 100: at a pq of exactly 100 no row holds. With pq 110, ov 85, sum 385, mp 15 and
// pp 30, the first row fails on pp, the second on the sum, and QT100.3 holds.
constexpr RuleRow kMatchTail100Rows[] = {
    Row(kVeto, "QT100.1", Gt(PQS, 100), Le(OV, 134), Le(SUM, 394), Le(MP, 14), Le(PP, 14)),
    Row(kVeto, "QT100.2", Gt(PQS, 100), Le(OV, 127), Le(SUM, 379), Le(MP, 16), Le(PP, 34)),
    Row(kVeto, "QT100.3", Gt(PQS, 100), Le(OV, 89), Le(SUM, 389), Le(MP, 16), Le(PP, 31)),
    Fill(kVeto, "fill:QT100.4", Gt(PQS, 100), Le(OV, 79), Le(SUM, 399), Le(MP, 12), Le(PP, 29)),
};
// Every row repeats the quality bound, so the table stays quiet at a pq of 115 or less even if it
// is asked. The quality groups are not exclusive: a pq of 120 meets this bound and that of the
// group above 100.
constexpr RuleRow kMatchTail115Rows[] = {
    Row(kVeto, "QT115.1", Gt(PQS, 115), Le(SUM, 389), Le(OV, 129), Le(MP, 16), Le(PP, 17)),
    Row(kVeto, "QT115.2", Gt(PQS, 115), Le(OV, 119), Le(SUM, 394), Le(MP, 10), Le(PP, 9)),
    Fill(kVeto, "fill:QT115.3", Gt(PQS, 115), Le(OV, 99), Le(SUM, 399), Le(MP, 14), Le(PP, 29)),
};
// All of these rows are chosen values with the filled flag set, so tuning may change any of them.
// They allow the largest overlap limit of the three quality groups: ov 139 with mp up to 16, sum
// up to 399 and pp up to 19.
constexpr RuleRow kMatchTail130Rows[] = {
    Fill(kVeto, "fill:QT130.1", Gt(PQS, 130), Le(OV, 139), Le(SUM, 399), Le(MP, 16), Le(PP, 19)),
    Fill(kVeto, "fill:QT130.2", Gt(PQS, 130), Le(OV, 104), Le(SUM, 404), Le(MP, 14), Le(PP, 29)),
    Fill(kVeto, "fill:QT130.3", Gt(PQS, 130), Le(OV, 129), Le(SUM, 394), Le(MP, 18), Le(PP, 34)),
};

// Close to kMatchBlock3Rows but not a copy: S3.2, S3.5 and S3.6 are tighter in places, and the
// type 10 rows have no counterpart. With mp 7, sum 435 and ov 45, M3.2 vetoes while no row here
// holds, so an edit to one block should not be carried over to the other unchecked.
constexpr RuleRow kT7Block3Rows[] = {
    Row(kVeto, "S3.1", Le(CP, 6), Le(SUM, 400), Le(OV, 127)),
    Row(kVeto, "S3.2", Le(MP, 5), Le(SUM, 439), Le(OV, 39)),
    Row(kVeto, "S3.3", Le(MP, 7), Le(SUM, 429), Le(OV, 74)),
    Row(kVeto, "S3.4", Le(MP, 6), Le(SUM, 415), Le(OV, 94)),
    Row(kVeto, "S3.5", Le(MP, 11), Le(SUM, 409), Le(OV, 94)),
    Row(kVeto, "S3.6", Le(MP, 15), Le(SUM, 394), Le(OV, 104)),
    Row(kVeto, "S3.7", Le(MP, 8), Le(SUM, 390), Le(VS, 215)),
    Row(kVeto, "S3.8", Le(MP, 11), Le(SUM, 385), Le(VS, 209)),
    Row(kVeto, "S3.9", Le(MP, 15), Le(SUM, 380), Le(VS, 204)),
};

// Groups (i) to (v) of VetoTreeT7; (iv) needs a quality of 71 on either
// side, (v) a probe quality of 91.
constexpr RuleRow kT7GroupsRows[] = {
    Row(kVeto, "G1", Ne(SKEWH, 0), Le(SUM, 369), Le(PP, 19)),
    Row(kVeto, "G2.1", Le(CP, 7), Le(MP, 13), Le(SUM, 399)),
    Row(kVeto, "G2.2", Le(CP, 9), Le(MP, 17), Le(SUM, 391), Le(VS, 199)),
    Row(kVeto, "G2.3", Le(CP, 13), Le(MP, 14), Le(SUM, 389), Le(VS, 199)),
    Row(kVeto, "G2.4", Le(MP, 17), Le(SUM, 364), Le(PP, 24)),
    Row(kVeto, "G3", Le(CP, 5), Le(OV, 84), Le(MP, 9), Le(SUM, 419)),
    Row(kVeto, "G4.1|a", Eq(Q71, 1), Le(CP, 5), Le(OV, 139), Le(MP, 9), Le(SUM, 419)),
    Row(kVeto, "G4.1|b", Eq(Q71, 1), Le(CP, 5), Le(OV, 139), Le(MP, 13), Le(SUM, 404)),
    Row(kVeto, "G4.2", Eq(Q71, 1), Le(SUM, 399), Le(MP, 11), Le(OV, 159)),
    Row(kVeto, "G4.3", Eq(Q71, 1), Le(CP, 5), Le(MP, 12), Le(SUM, 419), Le(OV, 127)),
    Row(kVeto, "G4.4", Eq(Q71, 1), Le(CP, 9), Le(MP, 14), Le(SUM, 419), Le(OV, 89)),
    Row(kVeto, "G4.5", Eq(Q71, 1), Le(CP, 7), Le(MP, 9), Le(SUM, 424), Le(OV, 89)),
    Row(kVeto, "G4.6", Eq(Q71, 1), Le(CP, 7), Le(MP, 11), Le(SUM, 429), Le(OV, 59)),
    Row(kVeto, "G4.7", Eq(Q71, 1), Le(SUM, 404), Le(MP, 14), Le(OV, 79)),
    Row(kVeto, "G5", Ge(PQ, 91), Le(OV, 159), Le(MP, 17), Le(SUM, 389)),
};

// Group (vi): a veto here ends the tree.
constexpr RuleRow kT7Group6Rows[] = {
    Row(kVeto, "G6.1", Le(AG, 149)),
    Row(kVeto, "G6.2", Lt(CPMP, 0), Le(MP, 18), Le(VS, 199), Le(SUM, 375)),
    Row(kVeto, "G6.3", Le(CP, 7), Le(MP, 15), Le(SUM, 380), Le(VS, 209)),
    Row(kVeto, "G6.4", Le(CP, 9), Le(OV, 128), Le(MP, 16), Le(SUM, 400), Le(VS, 209), Le(NEAR, 65)),
    Row(kVeto, "G6.5", Le(CP, 8), Le(OV, 128), Le(MP, 13), Le(SUM, 410), Le(VS, 209)),
    Row(kVeto, "G6.6", Le(OV, 30), Le(MP, 6), Le(SUM, 435)),
    Row(kVeto, "G6.7", Le(SUM, 415), Le(MP, 8), Le(OV, 110)),
    Row(kVeto, "G6.8", Le(CP, 7), Le(OV, 85), Le(SUM, 415), Le(MP, 13)),
    Row(kVeto, "G6.9", Le(CP, 6), Le(OV, 85), Le(MP, 8), Le(SUM, 420)),
    Row(kVeto, "G6.10", Le(CP, 3), Le(OV, 65), Le(MP, 10), Le(SUM, 420)),
};

// Group (vii), sensor type 7. pq and sq are the statistics' probeQuality and
// slotQuality; Q61: either at least 61; Q90 and Q70: both at least 90 (70);
// QC: probeCoverage + slotCoverage >= 185 or probeQuality + slotQuality <=
// 120.
constexpr RuleRow kT7Type7Rows[] = {
    RowT(kT7, kVeto, "S7.1", Lt(CPMP, 0), Le(CP, 8), Le(MP, 15), Le(PP, 15), Le(SUM, 409),
         Le(VS, 215), Le(SQ, 49), Le(PQ, 54)),
    RowT(kT7, kVeto, "S7.2", Lt(CPMP, 0), Le(CP, 13), Le(MP, 18), Le(PP, 18), Le(SUM, 399),
         Le(VS, 205), Le(PQ, 74)),
    RowT(kT7, kVeto, "S7.3", Lt(CPMP, 0), Le(CP, 15), Le(MP, 18), Le(PP, 15), Le(SUM, 404),
         Le(VS, 212), Le(PQ, 34), Le(SQ, 29)),
    RowT(kT7, kVeto, "S7.4", Lt(CPMP, 0), Le(CP, 8), Le(MP, 15), Le(PP, 15), Le(SUM, 399),
         Le(VS, 218), Le(SQ, 39), Le(PQ, 49), Le(AGR, 180)),
    RowT(kT7, kVeto, "S7.5", Lt(CPMP, 0), Le(CP, 9), Le(MP, 14), Le(PP, 35), Le(SUM, 407),
         Le(VS, 215), Le(PQ, 44), Le(OV, 59), Ge(ROT, 73)),
    RowT(kT7, kVeto, "S7.6", Lt(CPMP, 0), Le(CP, 4), Le(MP, 6), Le(PP, 14), Le(SUM, 424),
         Le(VS, 216), Le(PQ, 59), Le(OV, 94), Le(AG, 209)),
    RowT(kT7, kVeto, "S7.7", Lt(CPMP, 0), Le(CP, 11), Le(MP, 20), Le(PP, 37), Le(SUM, 379),
         Le(VS, 202), Le(PQ, 91), Le(OV, 94), Le(AG, 179)),
    RowT(kT7, kVeto, "S7.8", Lt(CPMP, 0), Le(CP, 12), Le(MP, 16), Le(PP, 18), Le(SUM, 389),
         Le(VS, 208), Le(PQ, 79), Le(SQ, 59)),
    RowT(kT7, kVeto, "S7.9", Lt(CPMP, 0), Le(CP, 8), Le(MP, 15), Le(PP, 18), Le(SUM, 412),
         Le(VS, 212), Ge(PQ, 95), Ge(SQ, 90), Le(OV, 139), Le(AG, 204)),
    RowT(kT7, kVeto, "S7.10", Lt(CPMP, 0), Le(CP, 10), Le(MP, 15), Le(PP, 15), Le(SUM, 397),
         Le(VS, 202), Ge(PQ, 90), Ge(SQ, 95), Le(OV, 169), Le(AG, 195)),
    RowT(kT7, kVeto, "S7.11", Lt(CPMP, 0), Le(CP, 13), Le(MP, 15), Le(PP, 28), Le(SUM, 399),
         Le(VS, 210), Le(OV, 59), Le(PQ, 59)),
    RowT(kT7, kVeto, "S7.12", Le(CP, 3), Le(MP, 6), Le(PQ, 14), Le(SQ, 29), Le(PP, 10)),
    RowT(kT7, kVeto, "S7.13", Le(CP, 10), Le(MP, 10), Le(PP, 10), Le(SUM, 394), Le(VS, 209),
         Le(VF, 128)),
    RowT(kT7, kVeto, "S7.14", Le(CP, 10), Le(MP, 18), Le(PP, 15), Le(SUM, 389), Le(VS, 211),
         Le(VF, 128)),
    RowT(kT7, kVeto, "S7.15", Le(CP, 8), Le(MP, 8), Le(PP, 10), Le(SUM, 410), Le(VS, 207),
         Le(VF, 128), Le(PQS, 79), Le(AG, 203)),
    RowT(kT7, kVeto, "S7.16", Eq(Q61, 1), Le(OV, 94), Ge(ROT, 86), Le(VS, 217), Le(AG, 204),
         Le(PP, 22)),
    RowT(kT7, kVeto, "S7.17", Eq(Q61, 1), Le(OV, 94), Ge(ROT, 81), Le(VS, 214), Le(AG, 209),
         Le(PP, 14)),
    RowT(kT7, kVeto, "S7.18", Eq(Q61, 1), Le(OV, 84), Ge(ROT, 76), Le(VS, 214), Le(AG, 219),
         Le(PP, 18)),
    RowT(kT7, kVeto, "S7.19", Eq(Q61, 1), Le(OV, 79), Ge(ROT, 86), Le(VS, 217), Le(AG, 219),
         Le(PP, 17)),
    RowT(kT7, kVeto, "S7.20", Eq(Q61, 1), Le(OV, 69), Ge(ROT, 86), Le(VS, 223), Le(AG, 209),
         Le(PP, 25), Le(CP, 4)),
    RowT(kT7, kVeto, "S7.21", Eq(Q61, 1), Le(OV, 64), Ge(ROT, 81), Le(SUM, 409)),
    RowT(kT7, kVeto, "S7.22", Eq(Q61, 1), Le(OV, 54), Ge(ROT, 61), Le(VS, 217), Le(AG, 209)),
    RowT(kT7, kVeto, "S7.23", Eq(Q61, 1), Le(OV, 49), Ge(ROT, 89), Le(VS, 209), Le(CP, 5),
         Le(PQ, 19)),
    RowT(kT7, kVeto, "S7.24|a", Eq(Q61, 1), Le(OV, 34)),
    RowT(kT7, kVeto, "S7.24|b", Eq(Q61, 1), Le(OV, 44), Ge(ROT, 76)),
    RowT(kT7, kVeto, "S7.25|a", Ge(SQ, 90), Ge(PQ, 90), Le(CP, 6), Le(OV, 114), Le(MP, 9),
         Le(SUM, 419)),
    RowT(kT7, kVeto, "S7.25|b", Ge(SQ, 90), Ge(PQ, 90), Le(CP, 6), Le(OV, 114), Le(MP, 13),
         Le(SUM, 404)),
    RowT(kT7, kVeto, "S7.26", Ge(SQ, 90), Ge(PQ, 90), Le(CP, 7), Le(MP, 9), Le(OV, 124), Le(PP, 11),
         Le(SUM, 420), Le(VS, 214), Le(AG, 209)),
    RowT(kT7, kVeto, "S7.27", Ge(SQ, 90), Ge(PQ, 90), Le(CP, 10), Le(MP, 10), Le(OV, 139),
         Le(PP, 11), Le(SUM, 405), Le(VS, 204), Le(AG, 204)),
    RowT(kT7, kUpdate, "S7.28", Ge(SQ, 90), Ge(PQ, 90), Le(CP, 8), Le(MP, 15), Le(OV, 139),
         Le(PP, 17), Le(SUM, 414), Le(VS, 210), Le(AG, 203)),
    RowT(kT7, kVeto, "S7.29|a", Ge(SQ, 70), Ge(PQ, 70), Le(CP, 7), Le(MP, 9), Le(OV, 99),
         Le(PP, 15), Le(VS, 209), Le(AG, 207), Le(SUM, 414)),
    RowT(kT7, kVeto, "S7.29|b", Ge(SQ, 70), Ge(PQ, 70), Le(CP, 6), Le(MP, 9), Le(OV, 99),
         Le(PP, 15), Le(VS, 209), Le(AG, 207), Le(SUM, 419)),
    RowT(kT7, kVeto, "S7.30", Ge(SQ, 70), Ge(PQ, 70), Le(CP, 4), Le(MP, 7), Le(OV, 114), Le(PP, 13),
         Le(SUM, 427), Le(VS, 217), Le(AG, 209), Ge(PQ, 90)),
    RowT(kT7, kVeto, "S7.31", Ge(SQ, 70), Ge(PQ, 70), Le(CP, 7), Le(MP, 10), Le(OV, 204),
         Le(PP, 10), Le(SUM, 409), Le(VS, 210), Le(AG, 199)),
    RowT(kT7, kVeto, "S7.32", Le(SQ, 30), Le(PQ, 30), Le(CP, 8), Le(MP, 13), Le(PP, 9),
         Le(SUM, 399), Le(VS, 219), Le(AG, 184), Le(VF, 128)),
    RowT(kT7, kVeto, "S7.33", Le(SQ, 55), Le(PQ, 40), Le(CP, 11), Le(MP, 13), Le(PP, 18),
         Le(SUM, 371), Le(VS, 207), Le(AG, 164), Le(VF, 235)),
    RowT(kT7, kVeto, "S7.34", Eq(QC, 1), Le(CP, 9), Le(MP, 15), Le(PP, 19), Le(SUM, 404),
         Le(VS, 199), Le(PQ, 49), Le(SQ, 69)),
    RowT(kT7, kVeto, "S7.35", Eq(QC, 1), Le(CP, 9), Le(MP, 13), Le(PP, 27), Le(SUM, 399),
         Le(VS, 197), Le(PQ, 44), Le(SQ, 64)),
    RowT(kT7, kVeto, "S7.36", Eq(QC, 1), Le(CP, 9), Le(MP, 16), Le(PP, 24), Le(SUM, 394),
         Le(VS, 194), Le(PQ, 49), Le(SQ, 69)),
    RowT(kT7, kVeto, "S7.37", Eq(QC, 1), Le(CP, 11), Le(MP, 16), Le(PP, 21), Le(SUM, 394),
         Le(VS, 197)),
};

}  // namespace

extern "C" {
const RuleTable kRtMatchBlock1 = Table("MatchVeto.block1", kMatchBlock1Rows);
const RuleTable kRtMatchBlock1M12 = Table("MatchVeto.block1M12", kMatchBlock1M12Rows);
const RuleTable kRtMatchBlock2 = Table("MatchVeto.block2", kMatchBlock2Rows);
const RuleTable kRtMatchBlock3 = Table("MatchVeto.block3", kMatchBlock3Rows);
const RuleTable kRtMatchBlock4 = Table("MatchVeto.block4", kMatchBlock4Rows);
const RuleTable kRtMatchBlock5 = Table("MatchVeto.block5", kMatchBlock5Rows);
// M6.2 looks at nothing but the pair counts, so a high sum cannot save a slot with cp 5 and mp 9.
// At cp 6 that row no longer applies and only M6.1 is left, which needs vs up to 204 and sum up to
// 384.
const RuleTable kRtMatchBlock6 = Table("MatchVeto.block6", kMatchBlock6Rows);
// SL11 and SL12 are by far the widest rows, with two terms each. A type 24 slot with cp 15 is
// vetoed at sum 423; at 424 it still falls to SL12 if agreeAll is 213 or less. SL13 compares a
// signed number, so ROT has to hold the size of the turn: a value of -70 would not meet it.
const RuleTable kRtMatchSmallList = Table("MatchVeto.smallList", kMatchSmallListRows);
// Either row is enough by itself, without regard to quality, pairs or score: ov 34 or pp 7 already
// vetoes a slot that is strong in everything else.
const RuleTable kRtMatchSmallTail = Table("MatchVeto.smallTail", kMatchSmallTailRows);
const RuleTable kRtMatchTail100 = Table("MatchVeto.tail100", kMatchTail100Rows);
const RuleTable kRtMatchTail115 = Table("MatchVeto.tail115", kMatchTail115Rows);
const RuleTable kRtMatchTail130 = Table("MatchVeto.tail130", kMatchTail130Rows);
const RuleTable kRtT7Block3 = Table("VetoT7.block3", kT7Block3Rows);
// Only the G4 rows depend on Q71 and only G5 on the probe quality, so G1 to G3 apply at any
// quality. With cp 5, mp 13, sum 404 and ov 130, G2.1 fails on the sum and G3 on the overlap;
// G4.1|b then holds if Q71 is 1, and nothing does if it is 0.
const RuleTable kRtT7Groups = Table("VetoT7.groups", kT7GroupsRows);
// G6.1 is a floor with a single term: ag of 149 or less vetoes whatever the pair counts and
// overlap say. The other rows need two to six weak values together.
const RuleTable kRtT7Group6 = Table("VetoT7.group6", kT7Group6Rows);
// S7.28 only clears updateFlag, yet vetoing rows follow it, so a scan must not end there. With cp
// 7, mp 9, ov 99, pp 15, sum 412, vs 209, ag 203, both qualities 90 and no rotation, S7.28 at
// index 29 is the first to hold; going on from index 30 finds S7.29|a, which clears both flags.
const RuleTable kRtT7Type7 = Table("VetoT7.type7", kT7Type7Rows);
}

// ===========================================================================
// Slot filters and post-decision rules.

namespace {

// SlotPreFilter, types other than 10, 23 and 24. A holds when a row of the
// base and a row of the tail hold; q is the probe set's quality.
constexpr RuleRow kPreFilterABaseRows[] = {
    Row(kCond, "A|near", Eq(STATE, 5), Le(Q, 90), Le(VS2, 219), Le(NEAR, 75)),
    Row(kCond, "A|weak", Eq(STATE, 5), Le(Q, 90), Le(VS2, 219), Le(Q, 50), Le(CPR, 8),
        Le(VS2, 199)),
};
// The level split at 4 covers every level once, with looser limits on the higher side. With BOTH
// 1, r1 170 and vs2 212, the row A.L4|r166 holds at level 4, but at level 3 its counterpart fails
// because 212 is above 209. From r1 221 on, no score is looked at.
constexpr RuleRow kPreFilterATailRows[] = {
    Row(kCond, "A.L4|r166", Eq(BOTH, 1), Ge(LEVELB, 4), Ge(R1, 166), Le(VS2, 214)),
    Row(kCond, "A.L4|r129", Eq(BOTH, 1), Ge(LEVELB, 4), Ge(R1, 129), Le(OV, 79)),
    Row(kCond, "A.L4|r221", Eq(BOTH, 1), Ge(LEVELB, 4), Ge(R1, 221)),
    Row(kCond, "A.L3|r221", Eq(BOTH, 1), Le(LEVELB, 3), Ge(R1, 221)),
    Row(kCond, "A.L3|r166", Eq(BOTH, 1), Le(LEVELB, 3), Le(VS2, 209), Ge(R1, 166)),
};
// The rows are divided by state: B1 from 4 up, B2 at 3, B3 at 2, and nothing below 2. With SPREAD
// 1, state 3, r2 215, level 2, ov2 19, q 70, vs2 214, agall 214 and cpr 15, B2|r226 fails on r2,
// B2|low on the level, and B2|high holds at its limits.
constexpr RuleRow kPreFilterBRows[] = {
    Row(kCond, "B1", Eq(SPREAD, 1), Ge(R2, 211), Ge(STATE, 4), Le(OV2, 19), Le(Q, 75), Le(VS2, 217),
        Le(AGALL, 215)),
    Row(kCond, "B2|r226", Eq(SPREAD, 1), Ge(R2, 211), Eq(STATE, 3), Le(OV2, 19), Le(Q, 70),
        Ge(R2, 226), Le(VS2, 214), Le(AGALL, 215)),
    Row(kCond, "B2|low", Eq(SPREAD, 1), Ge(R2, 211), Eq(STATE, 3), Le(OV2, 19), Le(Q, 70),
        Le(LEVELB, 1), Le(VS2, 209), Le(AGALL, 209), Le(CPR, 15)),
    Row(kCond, "B2|high", Eq(SPREAD, 1), Ge(R2, 211), Eq(STATE, 3), Le(OV2, 19), Le(Q, 70),
        Ge(LEVELB, 2), Le(VS2, 214), Le(AGALL, 214), Le(CPR, 15)),
    Row(kCond, "B3", Eq(STATE, 2), Ge(LEVELB, 2), Le(OV2, 19), Le(Q, 60), Le(VS2, 219),
        Le(AGALL, 215), Le(CPR, 15)),
};
// Types 10 and 24: stage one, and for type 10 with levelB >= 5 stage two.
// p = probeQuality + slotQuality, s = verifyScore2 + agreeSecond.
constexpr RuleRow kPreFilterStage1Rows[] = {
    Row(kCond, "Q1", Ge(STATE, 4), Le(VS2, 204), Le(CPR, 15)),
    Row(kCond, "Q2", Ge(STATE, 4), Le(VS2, 209), Le(CPR, 6)),
    Row(kCond, "Q3", Ge(STATE, 3), Le(VS2, 189), Le(PP, 29), Le(VF, 209)),
    Row(kCond, "Q4", Ge(STATE, 3), Ge(LEVELB, 2), Le(VS2, 199), Le(PP, 34), Le(VF, 224)),
    Row(kCond, "L1", Ge(LEVELB, 2), Le(OV, 59), Le(MPR, 8), Le(VS2, 213), Le(AGR, 212)),
    Row(kCond, "L2", Ge(LEVELB, 2), Le(OV, 97), Le(MPR, 14), Le(VS2, 204), Le(AGR, 201),
        Le(PP, 29)),
    RowT(kT10, kCond, "L3", Ge(LEVELB, 2), Le(OV, 91), Le(MPR, 15), Le(VS2, 205), Le(AGR, 212),
         Le(PP, 26), Le(NEAR, 34), Le(PQS, 32)),
    RowT(kT10, kCond, "L4", Ge(LEVELB, 2), Le(OV, 127), Le(MPR, 18), Le(VS2, 193), Le(AGR, 216),
         Le(PP, 22), Eq(SKEWVH, 1), Le(PQS, 46)),
    RowT(kT10, kCond, "L5", Ge(LEVELB, 2), Le(OV, 121), Le(MPR, 12), Le(VS2, 190), Le(AGR, 213),
         Le(PP, 18), Eq(SKEWH, 1), Le(PQS, 40)),
    Row(kCond, "L6", Ge(LEVELB, 2), Le(OV, 108), Le(MPR, 14), Le(VS2, 192), Le(AGR, 202),
        Le(PP, 26)),
    Row(kCond, "L7", Ge(LEVELB, 2), Le(OV, 104), Le(MPR, 16), Le(VS2, 199), Le(PP, 36),
        Ge(LEVELB, 3)),
    Row(kCond, "L8", Ge(LEVELB, 2), Le(OV, 92), Le(MPR, 9), Le(VS2, 214), Le(PP, 23),
        Ge(LEVELB, 3)),
    Row(kCond, "L9", Ge(LEVELB, 2), Le(OV, 94), Le(MPR, 9), Le(VS2, 204), Le(AGR, 209), Le(PP, 30),
        Ge(STATE, 1)),
};
// The state decides which rows can hold at all: F1 to F3 from 5 up, F4 to F13 at 1 or below, F14
// to F21 from 2 to 4. A new row needs its state terms too, or it would reach across the groups.
// Some rows limit S, others VS2, so their score limits are not on one scale.
constexpr RuleRow kPreFilterStage2Rows[] = {
    Row(kCond, "F1", Ge(STATE, 5), Le(CPR, 16), Le(MPR, 16), Le(VS2, 192), Le(AGR, 210), Le(PP, 23),
        Le(OV, 113), Le(PQS, 35), Eq(SKEWH, 1)),
    Row(kCond, "F2", Ge(STATE, 5), Le(CPR, 14), Le(MPR, 17), Le(VS2, 210), Le(AGR, 214), Le(PP, 32),
        Le(NEAR, 42), Le(OV, 99), Le(PQS, 48), Eq(SKEWH, 1)),
    Row(kCond, "F3", Ge(STATE, 5), Le(CPR, 13), Le(MPR, 15), Le(VS2, 212), Le(AGR, 200), Le(PP, 30),
        Le(OV, 89), Le(PQS, 53), Eq(SKEWH, 1)),
    Row(kCond, "F4", Le(STATE, 1), Le(CPR, 14), Le(MPR, 16), Le(VS2, 204), Le(PP, 40), Le(NEAR, 65),
        Le(OV, 71), Le(PQS, 85)),
    Row(kCond, "F5", Le(STATE, 1), Le(CPR, 13), Le(MPR, 15), Le(VS2, 207), Le(PP, 25), Le(NEAR, 65),
        Le(OV, 77), Le(PQS, 95)),
    Row(kCond, "F6", Le(STATE, 1), Le(CPR, 7), Le(MPR, 10), Le(VS2, 207), Le(PP, 22), Le(NEAR, 55),
        Le(OV, 89), Le(PQS, 95)),
    Row(kCond, "F7", Le(STATE, 1), Le(CPR, 13), Le(MPR, 16), Le(S, 412), Le(PP, 25), Le(NEAR, 42),
        Le(OV, 117), Le(PQS, 60)),
    Row(kCond, "F8", Le(STATE, 1), Le(CPR, 9), Le(MPR, 13), Le(VS2, 200), Le(PP, 23), Le(NEAR, 52),
        Le(OV, 113), Le(PQS, 40)),
    Row(kCond, "F9", Le(STATE, 1), Le(CPR, 7), Le(MPR, 10), Le(S, 418), Le(PP, 18), Le(NEAR, 40),
        Le(OV, 89), Le(PQS, 54), Eq(SKEWH, 1)),
    Row(kCond, "F10", Le(STATE, 1), Le(CPR, 12), Le(MPR, 14), Le(S, 420), Le(PP, 42), Le(NEAR, 55),
        Le(OV, 84), Le(PQS, 54), Eq(SKEWH, 1)),
    Row(kCond, "F11", Le(STATE, 1), Le(CPR, 13), Le(MPR, 15), Le(VS2, 196), Le(PP, 22),
        Le(NEAR, 36), Le(OV, 121), Le(PQS, 42), Eq(SKEWVH, 1)),
    Row(kCond, "F12", Le(STATE, 1), Le(CPR, 11), Le(MPR, 18), Le(VS2, 196), Le(PP, 32),
        Le(NEAR, 54), Le(OV, 111), Le(PQS, 42)),
    Row(kCond, "F13", Le(STATE, 1), Le(CPR, 11), Le(MPR, 14), Le(VS2, 193), Le(PP, 20),
        Le(NEAR, 35), Le(OV, 121), Le(PQS, 42)),
    Row(kCond, "F14", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 13), Le(MPR, 17), Le(S, 404), Le(PP, 20),
        Le(NEAR, 33), Le(OV, 109), Le(PQS, 45)),
    Row(kCond, "F15", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 13), Le(MPR, 17), Le(S, 424), Le(PP, 35),
        Le(NEAR, 43), Le(OV, 97), Le(PQS, 50), Eq(SKEWH, 1)),
    Row(kCond, "F16", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 10), Le(MPR, 12), Le(S, 415), Le(PP, 22),
        Le(OV, 114), Le(PQS, 30), Eq(SKEWH, 1)),
    Row(kCond, "F17", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 11), Le(MPR, 13), Le(S, 431), Le(PP, 34),
        Le(OV, 71), Le(PQS, 35)),
    Row(kCond, "F18", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 11), Le(MPR, 11), Le(VS2, 192),
        Le(PP, 20), Le(OV, 114), Le(PQS, 30)),
    Row(kCond, "F19", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 12), Le(MPR, 14), Le(S, 418), Le(PP, 22),
        Le(NEAR, 44), Le(OV, 105), Le(PQS, 32)),
    Row(kCond, "F20", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 8), Le(MPR, 11), Le(VS2, 210),
        Le(AGR, 218), Le(PP, 45), Le(NEAR, 58), Le(OV, 64), Le(PQS, 28)),
    Row(kCond, "F21", Ge(STATE, 2), Le(STATE, 4), Le(CPR, 15), Le(MPR, 18), Le(S, 410), Le(PP, 40),
        Le(NEAR, 60), Le(OV, 99), Le(PQS, 56)),
};

// MatchRuleConditionLevel: A = levelB, B = state, q = the probe quality it is
// given, dense = probe denseArea, R = the class ratio; ov2 = overlapArea *
// pairPercent / 256.
constexpr RuleRow kCondLevelT24Rows[] = {
    RowT(kT24, kVeto, "C3", Ge(LEVELB, 5), Ge(STATE, 1), Le(NEAR, 46), Le(Q, 57), Le(OV2, 10)),
};
// A gate, hence the kCond effect: a holding row only says yes. The overlap is weighed by the share
// of pairs, so ov 128 with pp 36 gives 128 * 36 / 256 = 18 and passes C4|b, while pp 40 gives 20
// and does not.
constexpr RuleRow kCondLevelGate4Rows[] = {
    Row(kCond, "C4|a", Ge(LEVELB, 3), Ge(STATE, 4), Le(Q, 79), Le(NEAR, 69)),
    Row(kCond, "C4|b", Ge(LEVELB, 2), Ge(STATE, 2), Le(Q, 54), Le(OV2, 19)),
};
// No row here tests the state or the quality; those conditions stand in the gate rows C4|a and
// C4|b, so without the gate this table would veto on scores alone. With cpr 11, vs2 200, agr 199
// and ov2 18, level 4 is vetoed by C4.2, while at level 3 no row holds.
constexpr RuleRow kCondLevelClear4Rows[] = {
    Row(kVeto, "C4.1", Le(VS2, 200), Le(CPR, 18), Le(AGR, 199), Le(OV2, 14)),
    Row(kVeto, "C4.2", Le(CPR, 12), Ge(LEVELB, 4), Le(VS2, 200), Le(AGR, 199)),
    Row(kVeto, "C4.3", Le(CPR, 12), Le(VS2, 215), Le(AGR, 209), Le(OV2, 17)),
    Row(kVeto, "C4.4", Le(CPR, 10), Le(VS2, 210), Le(AGR, 214), Le(OV2, 14)),
    Row(kVeto, "C4.5", Le(CPR, 10), Le(VS2, 200), Le(AGR, 199)),
};
// C5.1 has no score or pair term: level 4, state 1, q 49 and a ratio of 220 are enough to clear
// updateFlag. It needs state 1 exactly; at state 2 the slot is judged by the rows after it, which
// do look at the scores.
constexpr RuleRow kCondLevelUpdate5Rows[] = {
    Row(kUpdate, "C5.1", Ge(LEVELB, 4), Eq(STATE, 1), Le(Q, 49), Ge(RATIO, 220)),
    Row(kUpdate, "C5.2", Ge(LEVELB, 3), Ge(STATE, 2), Le(Q, 49), Le(CPR, 7), Le(VS2, 202),
        Le(AGR, 199), Le(OV2, 16), Le(OV, 169)),
    Row(kUpdate, "C5.3", Ge(LEVELB, 2), Ge(STATE, 3), Ge(RATIO, 150), Le(VS2, 200), Le(AGR, 199),
        Le(OV2, 16)),
    Row(kUpdate, "C5.4", Ge(LEVELB, 2), Le(Q, 34), Le(VS2, 207), Le(AGR, 196), Le(OV2, 19)),
};
// Because every row has the type mask, a search for a type such as 7 gives -1 whatever the values.
// C6.1 and C6.2 ask for a high level and look at no score; the others start at level 2 and make up
// for it with limits on both agreements.
constexpr RuleRow kCondLevelWhen6Rows[] = {
    RowT(kCondLevel6Types, kUpdate, "C6.1", Le(CPR, 5), Ge(LEVELB, 5)),
    RowT(kCondLevel6Types, kUpdate, "C6.2", Le(CPR, 7), Ge(LEVELB, 4), Le(PP, 24)),
    RowT(kCondLevel6Types, kUpdate, "C6.3", Ge(LEVELB, 2), Le(CPR, 7), Le(AGR, 214), Le(AGF, 164)),
    RowT(kCondLevel6Types, kUpdate, "C6.4", Ge(LEVELB, 2), Le(CPR, 10), Le(AGR, 209), Le(AGF, 154)),
    RowT(kCondLevel6Types, kUpdate, "C6.5", Ge(LEVELB, 2), Le(CPR, 11), Le(AGR, 191), Le(AGF, 89)),
};
// C6.m2 has the same value terms as C6.5 above, but it vetoes and has no type mask. With level 2,
// cpr 5 and agr 209, C6.m1 holds at agf 134; at 135 neither row here holds, yet C6.3 still clears
// updateFlag for the types it lists.
constexpr RuleRow kCondLevelMatch6Rows[] = {
    Row(kVeto, "C6.m1", Ge(LEVELB, 2), Le(CPR, 5), Le(AGR, 209), Le(AGF, 134)),
    Row(kVeto, "C6.m2", Ge(LEVELB, 2), Le(CPR, 11), Le(AGR, 191), Le(AGF, 89)),
};
// Type 10 with levelB >= 5. Each row carries the pairPercent band it is
// reached from (the rows are tested from the band's first row to the end).
constexpr RuleRow kCondLevelKRows[] = {
    Row(kVeto, "K1", Le(PP, 22), Le(CPR, 12), Le(MPR, 14), Le(S, 396), Ge(OV, 111), Le(NEAR, 38),
        Eq(SKEWH, 1)),
    Row(kVeto, "K2", Le(PP, 22), Le(CPR, 8), Le(MPR, 11), Le(S, 412), Le(OV, 81), Le(PQ, 51)),
    Row(kVeto, "K3", Le(PP, 22), Le(CPR, 10), Le(MPR, 14), Le(S, 417), Le(OV, 89), Eq(SKEWVH, 1),
        Le(SQ, 25)),
    Row(kVeto, "K4", Le(PP, 27), Le(CPR, 11), Le(MPR, 15), Le(S, 410), Le(OV, 84), Ge(PQ, 72),
        Ge(SQ, 72)),
    Row(kVeto, "K5", Le(PP, 27), Le(CPR, 13), Le(MPR, 17), Le(S, 395), Le(OV, 77)),
    Row(kVeto, "K6", Le(PP, 27), Le(CPR, 7), Le(MPR, 16), Le(S, 408), Le(OV, 94), Eq(SKEWVH, 1),
        Le(PQ, 22)),
    Row(kVeto, "K7", Le(PP, 34), Le(CPR, 10), Le(MPR, 18), Le(S, 406), Le(OV, 87), Ge(PQ, 76),
        Ge(SQ, 86)),
    Row(kVeto, "K8", Le(PP, 34), Le(CPR, 14), Le(MPR, 18), Le(S, 415), Le(OV, 74), Eq(SKEWH, 1)),
    Row(kVeto, "K9", Le(PP, 34), Le(CPR, 15), Le(MPR, 17), Le(S, 385), Le(OV, 75), Eq(SKEWVH, 1)),
    Row(kVeto, "K10", Le(PP, 37), Le(CPR, 7), Le(MPR, 11), Le(S, 420), Le(OV, 52), Le(PQ, 20),
        Le(PQS, 55)),
    Row(kVeto, "K11", Le(PP, 40), Le(CPR, 13), Le(MPR, 17), Le(S, 390), Le(OV, 75), Eq(SKEWVH, 1)),
    Row(kVeto, "K12", Le(PP, 43), Le(CPR, 12), Le(MPR, 16), Le(S, 383), Le(OV, 72), Le(PQ, 52),
        Le(PQS, 90)),
};

// MatchRejectSmallTypes: st = the slot's state field is not 0, q and sq the
// probe and slot qualities it is given, p = q + sq, s = verifyScore2 +
// agreeSecond; R1-R10 for types 7 and 10, R11-R49 for type 7.
constexpr RuleRow kRejectSmallRows[] = {
    RowT(kT7T10, kVeto, "R1|a", Eq(ST, 1), Ge(DENSE, 97), Le(MPR, 10), Le(CPR, 10), Le(Q, 23),
         Le(SPP, 494), Le(OV, 49)),
    RowT(kT7T10, kVeto, "R1|b", Eq(ST, 1), Ge(DENSE, 97), Le(MPR, 10), Le(CPR, 10), Le(Q, 23),
         Le(SPP, 494), Ge(OV, 80)),
    RowT(kT7T10, kVeto, "R1|c", Eq(ST, 1), Ge(DENSE, 97), Le(MPR, 10), Le(CPR, 10), Le(Q, 23),
         Le(S, 422), Le(OV, 49)),
    RowT(kT7T10, kVeto, "R1|d", Eq(ST, 1), Ge(DENSE, 97), Le(MPR, 10), Le(CPR, 10), Le(Q, 23),
         Le(S, 422), Ge(OV, 80)),
    RowT(kT7T10, kVeto, "R2|ov", Eq(ST, 1), Ge(DENSE, 88), Le(MPR, 13), Le(CPR, 12), Le(PP, 43),
         Le(SQSUM, 458), Ge(OV, 85)),
    RowT(kT7T10, kVeto, "R2|sq", Eq(ST, 1), Ge(DENSE, 88), Le(MPR, 13), Le(CPR, 12), Le(PP, 43),
         Le(SQSUM, 458), Le(QS, 29)),
    RowT(kT7T10, kVeto, "R3", Eq(ST, 1), Ge(DENSE, 70), Le(S, 452), Le(CPR, 10), Le(MPR, 11),
         Le(P, 64), Le(PP, 40), Le(NEAR, 46)),
    RowT(kT7T10, kVeto, "R4", Eq(ST, 1), Ge(DENSE, 50), Le(S, 442), Le(CPR, 9), Le(MPR, 9),
         Le(P, 73), Le(PP, 33), Le(NEAR, 50)),
    RowT(kT7T10, kVeto, "R5|p", Eq(ST, 1), Ge(DENSE, 68), Le(MPR, 10), Le(CPR, 9), Le(AGR, 224),
         Le(VS2, 214), Le(P, 56)),
    RowT(kT7T10, kVeto, "R5|ov", Eq(ST, 1), Ge(DENSE, 68), Le(MPR, 10), Le(CPR, 9), Le(AGR, 224),
         Le(VS2, 214), Le(PP, 20), Ge(OV, 96)),
    RowT(kT7T10, kVeto, "R6|ov", Eq(ST, 1), Ge(DENSE, 56), Le(MPR, 11), Le(CPR, 9), Le(AGR, 214),
         Le(VS2, 211), Ge(OV, 111)),
    RowT(kT7T10, kVeto, "R6|pp", Eq(ST, 1), Ge(DENSE, 56), Le(MPR, 11), Le(CPR, 9), Le(AGR, 214),
         Le(VS2, 211), Le(PP, 44)),
    RowT(kT7T10, kVeto, "R7", Eq(ST, 1), Ge(DENSE, 56), Le(MPR, 11), Le(CPR, 9), Le(AGR, 218),
         Le(VS2, 215), Ge(OV, 94), Le(PP, 29), Le(P, 66)),
    RowT(kT7T10, kVeto, "R8", Eq(ST, 1), Ge(DENSE, 56), Le(MPR, 8), Le(CPR, 6), Le(AGR, 216),
         Le(VS2, 214), Le(PP, 26), Le(NEAR, 28)),
    RowT(kT7T10, kVeto, "R9", Eq(ST, 1), Ge(DENSE, 50), Le(MPR, 11), Le(CPR, 10), Le(S, 433),
         Le(PP, 24), Ge(OV, 87), Le(NEAR, 44)),
    RowT(kT7T10, kVeto, "R10", Eq(ST, 1), Ge(DENSE, 23), Le(MPR, 15), Le(CPR, 11), Le(NEAR, 46),
         Le(S, 400), Le(PP, 27)),
    RowT(kT7, kVeto, "R11", Ge(DENSE, 45), Le(PP, 10), Le(CPR, 5), Le(NEAR, 33), Le(VS2, 207),
         Le(S, 405), Le(AGR, 199), Le(Q, 29), Ge(OV, 181)),
    RowT(kT7, kVeto, "R12", Ge(DENSE, 45), Le(PP, 14), Le(CPR, 8), Le(MPR, 11), Le(NEAR, 30),
         Le(VS2, 202), Le(S, 410), Le(AGR, 211), Eq(ST, 1)),
    RowT(kT7, kVeto, "R13", Ge(DENSE, 45), Le(PP, 16), Le(CPR, 6), Le(MPR, 6), Le(NEAR, 32),
         Le(VS2, 206), Le(S, 420), Le(AGR, 213), Eq(ST, 1)),
    RowT(kT7, kVeto, "R14", Ge(DENSE, 47), Le(PP, 12), Le(CPR, 10), Le(MPR, 10), Le(NEAR, 35),
         Le(VS2, 208), Le(S, 419), Le(AGR, 209), Le(Q, 40), Le(OV, 160)),
    RowT(kT7, kVeto, "R15", Ge(DENSE, 50), Le(PP, 27), Le(CPR, 11), Le(MPR, 13), Le(NEAR, 45),
         Le(VS2, 200), Le(S, 405), Le(AGR, 209), Le(Q, 29), Le(OV, 109)),
    RowT(kT7, kVeto, "R16", Ge(DENSE, 50), Le(PP, 21), Le(CPR, 7), Le(MPR, 13), Le(NEAR, 35),
         Le(VS2, 210), Le(S, 412), Le(AGR, 204), Le(Q, 44), Le(OV, 149)),
    RowT(kT7, kVeto, "R17", Ge(DENSE, 55), Le(PP, 17), Le(CPR, 8), Le(MPR, 13), Le(NEAR, 35),
         Le(VS2, 205), Le(S, 406), Le(AGR, 204), Le(Q, 35), Le(OV, 160)),
    RowT(kT7, kVeto, "R18", Ge(DENSE, 57), Le(PP, 18), Le(CPR, 15), Le(MPR, 18), Le(NEAR, 35),
         Le(VS2, 205), Le(S, 411), Le(AGR, 206), Le(Q, 35), Le(OV, 186)),
    RowT(kT7, kVeto, "R19", Ge(DENSE, 60), Le(PP, 55), Le(CPR, 5), Le(NEAR, 75), Le(VS2, 220),
         Le(Q, 29), Le(OV, 49), Ge(ROT, 89)),
    RowT(kT7, kVeto, "R20", Ge(DENSE, 60), Le(PP, 17), Le(CPR, 11), Le(MPR, 14), Le(NEAR, 33),
         Le(VS2, 203), Le(S, 408), Le(AGR, 204), Eq(ST, 1), Le(P, 80)),
    RowT(kT7, kVeto, "R21", Ge(DENSE, 65), Le(PP, 27), Le(CPR, 11), Le(NEAR, 40), Le(VS2, 211),
         Le(S, 415), Le(AGR, 204), Le(Q, 14), Ge(OV, 100)),
    RowT(kT7, kVeto, "R22", Ge(DENSE, 65), Le(PP, 38), Le(CPR, 5), Le(NEAR, 78), Le(VS2, 215),
         Le(Q, 25), Le(OV, 50), Ge(ROT, 85)),
    RowT(kT7, kVeto, "R23", Ge(DENSE, 94), Le(PP, 50), Le(CPR, 11), Le(NEAR, 70), Le(VS2, 210),
         Le(S, 412), Le(AGR, 204), Le(Q, 14), Le(OV, 84)),
    RowT(kT7, kVeto, "R24", Ge(DENSE, 70), Ge(PP, 70), Le(CPR, 8), Ge(NEAR, 80), Le(VS2, 210),
         Ge(S, 430), Le(AGR, 224), Le(Q, 24), Le(OV, 45), Ge(ROT, 89)),
    RowT(kT7, kVeto, "R25", Ge(DENSE, 23), Le(PP, 20), Le(CPR, 11), Le(NEAR, 40), Le(VS2, 190),
         Le(S, 379), Le(AGR, 189), Le(Q, 59), Le(OV, 188)),
    RowT(kT7, kVeto, "R26", Eq(DENSE, 1), Le(PP, 12), Eq(CPR, 8), Le(NEAR, 43), Le(VS2, 195),
         Le(S, 400), Le(AGR, 205), Le(Q, 82), Le(OV, 172)),
    RowT(kT7, kVeto, "R27", Ge(DENSE, 25), Le(PP, 80), Le(CPR, 7), Le(NEAR, 100), Le(VS2, 210),
         Le(S, 419), Le(AGR, 209), Le(Q, 54), Le(QS, 49), Le(OV, 95)),
    RowT(kT7, kVeto, "R28", Eq(DENSE, 18), Le(PP, 14), Eq(CPR, 4), Le(NEAR, 39), Le(VS2, 205),
         Le(S, 415), Le(AGR, 210), Le(Q, 64), Le(QS, 44), Le(OV, 160)),
    RowT(kT7, kVeto, "R29", Ge(DENSE, 11), Le(PP, 29), Le(CPR, 10), Le(NEAR, 39), Le(VS2, 205),
         Le(S, 411), Le(AGR, 207), Le(Q, 70), Le(QS, 49), Le(OV, 125)),
    RowT(kT7, kVeto, "R30", Ge(DENSE, 11), Le(PP, 29), Le(CPR, 7), Le(NEAR, 41), Le(VS2, 205),
         Le(S, 411), Le(AGR, 207), Le(Q, 70), Le(QS, 44), Le(OV, 135)),
    RowT(kT7, kVeto, "R31", Ge(DENSE, 18), Le(PP, 14), Le(CPR, 6), Le(MPR, 9), Le(NEAR, 32),
         Le(S, 415), Le(Q, 64), Le(QS, 49)),
    RowT(kT7, kVeto, "R32", Ge(DENSE, 18), Le(PP, 23), Le(CPR, 11), Le(NEAR, 22), Le(VS2, 200),
         Le(S, 404), Le(AGR, 205), Le(Q, 64), Le(QS, 44), Le(OV, 160)),
    RowT(kT7, kVeto, "R33", Ge(DENSE, 18), Le(PP, 17), Le(CPR, 11), Le(NEAR, 31), Le(VS2, 207),
         Le(S, 414), Le(AGR, 206), Le(Q, 64), Le(QS, 55), Le(OV, 160)),
    RowT(kT7, kVeto, "R34", Ge(DENSE, 16), Le(PP, 23), Le(CPR, 7), Le(NEAR, 35), Le(VS2, 201),
         Le(S, 414), Le(AGR, 211), Le(Q, 67), Le(QS, 49), Le(OV, 120)),
    RowT(kT7, kVeto, "R35", Ge(DENSE, 25), Le(PP, 20), Le(CPR, 15), Le(NEAR, 35), Le(VS2, 195),
         Le(S, 394), Le(AGR, 200), Le(Q, 50), Le(OV, 130)),
    RowT(kT7, kVeto, "R36", Ge(DENSE, 18), Le(PP, 12), Le(CPR, 10), Le(NEAR, 31), Le(VS2, 205),
         Le(S, 404), Le(AGR, 199), Le(Q, 59), Le(QS, 49), Ge(OV, 204)),
    RowT(kT7, kVeto, "R37", Ge(DENSE, 60), Le(PP, 35), Le(CPR, 8), Le(NEAR, 45), Le(VS2, 205),
         Le(S, 419), Le(AGR, 217), Le(Q, 34), Le(OV, 100)),
    RowT(kT7, kVeto, "R38", Ge(DENSE, 65), Le(PP, 40), Le(CPR, 8), Le(NEAR, 70), Le(VS2, 210),
         Le(S, 429), Le(AGR, 217), Le(Q, 31), Le(OV, 78)),
    RowT(kT7, kVeto, "R39", Ge(DENSE, 65), Le(PP, 50), Le(CPR, 6), Le(NEAR, 50), Le(VS2, 205),
         Le(S, 419), Le(AGR, 213), Le(Q, 24), Le(OV, 65)),
    RowT(kT7, kVeto, "R40", Ge(DENSE, 65), Le(PP, 18), Le(CPR, 9), Le(NEAR, 35), Le(VS2, 205),
         Le(S, 409), Le(AGR, 207), Le(Q, 19), Le(OV, 132)),
    RowT(kT7, kVeto, "R41", Ge(DENSE, 65), Le(PP, 24), Le(CPR, 13), Le(NEAR, 40), Le(VS2, 210),
         Le(S, 404), Le(AGR, 194), Le(Q, 25), Le(OV, 135)),
    RowT(kT7, kVeto, "R42", Ge(DENSE, 65), Le(PP, 40), Le(CPR, 13), Le(NEAR, 35), Le(VS2, 205),
         Le(S, 404), Le(AGR, 199), Le(Q, 15), Le(OV, 100)),
    RowT(kT7, kVeto, "R43", Ge(DENSE, 65), Le(PP, 35), Le(CPR, 12), Le(NEAR, 60), Le(VS2, 205),
         Le(S, 404), Le(AGR, 201), Le(Q, 16), Le(OV, 110)),
    RowT(kT7, kVeto, "R44", Ge(DENSE, 70), Le(PP, 40), Le(CPR, 12), Le(NEAR, 55), Le(VS2, 215),
         Le(S, 414), Le(AGR, 201), Le(Q, 13), Le(OV, 95)),
    RowT(kT7, kVeto, "R45", Ge(DENSE, 70), Le(PP, 30), Le(CPR, 12), Le(NEAR, 50), Le(VS2, 210),
         Le(S, 404), Le(AGR, 201), Le(Q, 13), Le(OV, 110)),
    RowT(kT7, kVeto, "R46", Ge(DENSE, 75), Le(PP, 50), Le(CPR, 8), Le(NEAR, 45), Le(VS2, 210),
         Le(S, 429), Le(AGR, 219), Le(Q, 14), Le(QS, 69), Le(OV, 70)),
    RowT(kT7, kVeto, "R47", Ge(DENSE, 80), Le(PP, 20), Le(CPR, 10), Le(NEAR, 45), Le(VS2, 210),
         Le(S, 404), Le(AGR, 196), Le(Q, 25), Le(OV, 125)),
    RowT(kT7, kVeto, "R48", Ge(DENSE, 80), Le(PP, 40), Le(CPR, 12), Le(NEAR, 65), Le(VS2, 210),
         Le(S, 414), Le(AGR, 210), Le(Q, 13), Le(OV, 85)),
    RowT(kT7, kVeto, "R49", Ge(DENSE, 85), Le(PP, 40), Le(CPR, 15), Le(NEAR, 55), Le(VS2, 210),
         Le(S, 404), Le(AGR, 196), Le(Q, 25), Le(OV, 125)),
};

// MatchFallbackScore. Small types: vs and ag lowered by 3 pen, sum = vs + ag;
// others: s = verifyScore2 + agreeSecond as recorded; typeGroupB 1: sum =
// vs + ag - 4 pen.
constexpr RuleRow kFallbackSmallZeroRows[] = {
    Row(kCond, "FS0|pq", Ge(PQS, 171)),
    Row(kCond, "FS0|pp", Le(PP, 9)),
};
// Here the terms are lower limits: a row holds for a strong slot, the reverse of the veto tables.
// With vs 215 and ag 216, a pen of 1 gives 212 + 213 = 425, just enough for FS1; a pen of 2 gives
// 419, which only FS3 (415) or FS2 (400) can still accept.
constexpr RuleRow kFallbackSmallRows[] = {
    Row(kCond, "FS1", Ge(CPR, 5), Ge(MPR, 8), Ge(PP, 42), Ge(SUM, 425)),
    Row(kCond, "FS2", Ge(CPR, 3), Ge(VF, 235), Ge(OV, 120), Ge(SUM, 400)),
    Row(kCond, "FS3", Ge(CPR, 6), Ge(OV, 63), Ge(PP, 41), Ge(SUM, 415)),
};
// One more matched pair buys a lower score: with ov 50 and s 420, eight pairs fail FL5, which asks
// for 426, while nine pass FL4, which asks for 416. The rows read the recorded scores, so their
// limits cannot be compared directly with the lowered sums of the small types.
constexpr RuleRow kFallbackLargeRows[] = {
    Row(kCond, "FL1", Ge(MPR, 5), Ge(VS2, 226), Ge(AGR, 176), Ge(OV, 91)),
    Row(kCond, "FL2|5", Ge(MPR, 5), Ge(VS2, 218), Ge(AGR, 176), Ge(OV, 121)),
    Row(kCond, "FL2|7", Ge(MPR, 7), Ge(VS2, 216), Ge(AGR, 176), Ge(OV, 121)),
    Row(kCond, "FL3", Ge(MPR, 8), Ge(VS2, 209), Ge(AGR, 191), Ge(OV, 106)),
    Row(kCond, "FL4", Ge(MPR, 9), Ge(S, 416), Ge(OV, 41)),
    Row(kCond, "FL5", Ge(MPR, 8), Ge(S, 426), Ge(OV, 41)),
};
// The whole penalty is taken from the sum once, at four points per pen. With vs 213 and ag 212, a
// pen of 2 leaves 425 - 8 = 417 and the row can hold; a pen of 3 leaves 413 and it cannot.
constexpr RuleRow kFallbackGroupBRows[] = {
    Row(kCond, "FB1", Ge(MPR, 8), Ge(OV, 96), Ge(SUM, 417)),
};

}  // namespace

extern "C" {
// One half of condition A, never an answer alone: the tail table has to hold as well. Both rows
// need state 5 exactly. A slot with near 90 misses A|near but can enter through A|weak, with q up
// to 50, cpr up to 8 and vs2 up to 199.
const RuleTable kRtPreFilterABase = Table("PreFilter.Abase", kPreFilterABaseRows);
const RuleTable kRtPreFilterATail = Table("PreFilter.Atail", kPreFilterATailRows);
const RuleTable kRtPreFilterB = Table("PreFilter.B", kPreFilterBRows);
// The Q rows need a state of 3 or 4 at least and the L rows a level of 2 or more, so a slot with
// state 0 and level 1 passes the whole table. L3 to L5 are left out for type 24 by their mask.
const RuleTable kRtPreFilterStage1 = Table("PreFilter.stage1", kPreFilterStage1Rows);
const RuleTable kRtPreFilterStage2 = Table("PreFilter.stage2", kPreFilterStage2Rows);
// A single row in a table of its own, refused for every type but 24. Its ov2 limit of 10 is met by
// ov 64 with pp 40, since 64 * 40 / 256 is 10; pp 44 would give 11 and miss it.
const RuleTable kRtCondLevelT24 = Table("CondLevel.t24", kCondLevelT24Rows);
const RuleTable kRtCondLevelGate4 = Table("CondLevel.gate4", kCondLevelGate4Rows);
const RuleTable kRtCondLevelClear4 = Table("CondLevel.clear4", kCondLevelClear4Rows);
const RuleTable kRtCondLevelUpdate5 = Table("CondLevel.update5", kCondLevelUpdate5Rows);
const RuleTable kRtCondLevelWhen6 = Table("CondLevel.when6", kCondLevelWhen6Rows);
const RuleTable kRtCondLevelMatch6 = Table("CondLevel.match6", kCondLevelMatch6Rows);
// The pp bands are upper limits, so a scan from index 0 finds the same row as one that starts at
// the slot's band. At pp 35, K1 to K9 all fail on pp and K10 is the first that can hold; above 43
// none can. A row added here needs its pp term for this to stay true.
const RuleTable kRtCondLevelK = Table("CondLevel.K", kCondLevelKRows);
// R1 is the product of two alternatives, a limit on SPP or S and an overlap of at most 49 or at
// least 80, hence four rows. An overlap from 50 to 79 escapes it. With s 420, spp 500 and ov 40,
// parts a and b fail on spp and part c holds, if the shared terms do.
const RuleTable kRtRejectSmall = Table("RejectSmall", kRejectSmallRows);
// The two rows are alternatives: a pq of 171 or a pp of 9 is enough by itself. They point in
// opposite directions, one a lower limit on quality and one an upper limit on the share of pairs.
const RuleTable kRtFallbackSmallZero = Table("Fallback.smallZero", kFallbackSmallZeroRows);
const RuleTable kRtFallbackSmall = Table("Fallback.small", kFallbackSmallRows);
const RuleTable kRtFallbackLarge = Table("Fallback.large", kFallbackLargeRows);
const RuleTable kRtFallbackGroupB = Table("Fallback.groupB", kFallbackGroupBRows);

// Element tolerances (m11, m12, tx, m21, m22, ty).
const TransformQ8 kNearIdentitySets[6] = {
    {4, 6, 256, 6, 4, 256},       {10, 10, 512, 10, 10, 512},   {20, 20, 1280, 20, 20, 1280},
    {30, 30, 2560, 30, 30, 2560}, {50, 50, 1280, 50, 50, 1280}, {60, 60, 512, 60, 60, 512},
};
// The pairs m11 and m22, m12 and m21, and tx and ty each share one value, so both axes are treated
// alike. An edit should change both members of a pair together.
const TransformQ8 kNearLevelA = {15, 11, 1024, 11, 15, 1024};
// Wider than kNearLevelA in every element (25 against 15, 21 against 11, 1792 against 1024), so
// tolerances grow on all sides from one step to the next. The numbered sets 4 and 5 above do not
// behave this way: they allow more in the matrix elements but less shift than set 3.
const TransformQ8 kNearLevelB = {25, 21, 1792, 21, 25, 1792};
// Continues the widening, here with one value, 38, for all four matrix elements instead of
// separate ones for the diagonal and the rest.
const TransformQ8 kNearLevel4 = {38, 38, 3072, 38, 38, 3072};
// The widest of the four level tolerances. Rows that test NEARL5 therefore reach slots that lie
// further from the identity than rows testing NEARL4, and go with lower score limits: VL.2u stops
// at vs2 200, VL.2r at 209.
const TransformQ8 kNearLevel5 = {45, 40, 3840, 40, 45, 3840};

// Chosen here (see the top of the file).
const u8 kMarkSmallCoherence = 30;
}

// ===========================================================================
// Verification rules.

namespace {

// VerifyRulesLarge. L = levelB; q, cov, n: the probe's quality, coverage and
// point count; nearK: near the identity under tolerance set K; nearLL,
// nearL4, nearL5: near under the tolerances of level L, 4, 5.
constexpr RuleRow kVerifyLargeLevelRows[] = {
    Row(kReject, "VL.4", Ge(L, 4), Le(L, 5), Eq(NEARLL, 1)),
    Row(kUpdate, "VL.4u", Ge(L, 4), Le(L, 5), Eq(NEARLL, 1), Eq(NEARL5, 1), Le(VS2, 200),
        Le(AGR, 189)),
    Row(kReject, "VL.1|a", Eq(L, 1), Eq(NEARLL, 1), Ge(CPR, 7), Le(NEAR, 65), Le(Q, 84),
        Le(VS2, 209), Le(AGR, 199)),
    Row(kReject, "VL.1|b", Eq(L, 1), Eq(NEARLL, 1), Ge(CPR, 7), Le(NEAR, 65), Le(Q, 84),
        Le(VS2, 204), Le(AGR, 209)),
    Row(kReject, "VL.23|a", Ge(L, 2), Le(L, 3), Eq(NEARLL, 1), Ge(CPR, 7), Le(NEAR, 65), Le(Q, 84),
        Le(VS2, 200), Le(AGR, 214)),
    Row(kReject, "VL.23|b", Ge(L, 2), Le(L, 3), Eq(NEARLL, 1), Ge(CPR, 7), Le(NEAR, 65), Le(Q, 84),
        Ge(VS2, 201), Le(VS2, 214), Le(AGR, 209)),
    Row(kUpdate, "VL.2u", Ge(L, 2), Eq(NEARL5, 1), Le(VS2, 200), Le(AGR, 189)),
    Row(kReject, "VL.2r", Ge(L, 2), Eq(NEARL4, 1), Le(VS2, 209), Le(AGR, 206)),
};
// The closer to the identity, the higher the scores that are still rejected: at level 2 the vs2
// limit is 239 for set 0 and 215 for set 3. For a slot near only under sets 2 and 3, with vs2 220
// and agr 218, level 1 passes, while level 2 is rejected by VT.2|2 at 225 and 227. Fewer than
// seven pairs never meet these rows.
constexpr RuleRow kVerifyLargeToleranceRows[] = {
    RowT(kNot11, kReject, "VT.0|2", Le(Q, 60), Ge(L, 2), Eq(NEAR0, 1), Le(VS2, 239), Le(AGR, 236),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.0|1", Le(Q, 60), Ge(L, 1), Eq(NEAR0, 1), Le(VS2, 233), Le(AGR, 232),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.1|2", Le(Q, 60), Ge(L, 2), Eq(NEAR1, 1), Le(VS2, 234), Le(AGR, 235),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.1|1", Le(Q, 60), Ge(L, 1), Eq(NEAR1, 1), Le(VS2, 229), Le(AGR, 232),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.2|2", Le(Q, 60), Ge(L, 2), Eq(NEAR2, 1), Le(VS2, 225), Le(AGR, 227),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.2|1", Le(Q, 60), Ge(L, 1), Eq(NEAR2, 1), Le(VS2, 215), Le(AGR, 220),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.3|2", Le(Q, 60), Ge(L, 2), Eq(NEAR3, 1), Le(VS2, 215), Le(AGR, 217),
         Ge(CPR, 7)),
    RowT(kNot11, kReject, "VT.3|1", Le(Q, 60), Ge(L, 1), Eq(NEAR3, 1), Le(VS2, 205), Le(AGR, 207),
         Ge(CPR, 7)),
};
// The first row only clears updateFlag, and a rejecting row may follow for the same slot, so a
// scan must go on after it. With near0 and near3 set, q 70, vs2 204 and agr 199, VQ.3u holds first
// and VQ.0 then rejects. Where a row has two upper limits on Q, the smaller decides; the larger
// repeats the band it belongs to.
constexpr RuleRow kVerifyLargeBandsRows[] = {
    Row(kUpdate, "VQ.3u", Eq(NEAR3, 1), Le(Q, 75), Le(VS2, 204), Le(AGR, 199)),
    Row(kReject, "VQ.0", Eq(NEAR0, 1), Le(Q, 71), Le(VS2, 210), Le(AGR, 214)),
    Row(kReject, "VQ.0w|30", Eq(NEAR0, 1), Le(Q, 71), Le(Q, 30), Le(VS2, 217), Le(AGR, 219)),
    Row(kReject, "VQ.0w|15", Eq(NEAR0, 1), Le(Q, 71), Le(Q, 15), Le(VS2, 222), Le(AGR, 219)),
    Row(kReject, "VQ.1a", Eq(NEAR1, 1), Le(Q, 75), Le(VS2, 204), Le(AGR, 201)),
    Row(kReject, "VQ.1b", Eq(NEAR1, 1), Le(Q, 31), Le(VS2, 217), Le(AGR, 219)),
    Row(kReject, "VQ.1c", Eq(NEAR1, 1), Ge(Q, 32), Le(Q, 36), Le(VS2, 200), Le(AGR, 205)),
    Row(kReject, "VQ.1d", Eq(NEAR1, 1), Ge(Q, 76), Le(Q, 78), Le(VS2, 201), Le(AGR, 200)),
    Row(kReject, "VQ.1e", Eq(NEAR1, 1), Ge(Q, 79), Le(Q, 82), Le(VS2, 194), Le(AGR, 191)),
    Row(kReject, "VQ.2a", Eq(NEAR2, 1), Le(Q, 64), Le(VS2, 211), Le(AGR, 202)),
    Row(kReject, "VQ.2b", Eq(NEAR2, 1), Le(Q, 32), Le(VS2, 211), Le(AGR, 214)),
    Row(kReject, "VQ.2c", Eq(NEAR2, 1), Ge(Q, 65), Le(Q, 81), Le(VS2, 201), Le(AGR, 192)),
    Row(kReject, "VQ.2d", Eq(NEAR2, 1), Ge(Q, 65), Le(Q, 77), Le(VS2, 197), Le(AGR, 196)),
    Row(kReject, "VQ.2e", Eq(NEAR2, 1), Ge(Q, 82), Le(Q, 83), Le(VS2, 193), Le(AGR, 188)),
    Row(kReject, "VN3|a", Eq(NEAR3, 1), Le(Q, 75), Le(VS2, 193), Le(AGR, 194)),
    Row(kReject, "VN3|b", Eq(NEAR3, 1), Le(Q, 75), Le(Q, 16), Le(VS2, 198), Le(AGR, 198)),
};
// Tested only when nothing above rejected.
constexpr RuleRow kVerifyLargeLateRows[] = {
    Row(kReject, "VL.n", Ge(L, 4), Le(N, 49), Ge(COV, 81), Le(OV, 49)),
    RowT(kT11, kReject, "VL.t11", Ge(L, 1), Eq(NEARL5, 1), Le(VS2, 199), Le(AGR, 199), Ge(CPR, 9),
         Le(NEAR, 65)),
};
// At levels 0-3 with comb <= 3 (and not level >= 2 with a condition state),
// the overlap test runs only when one of these holds.
constexpr RuleRow kVerifyLargeTriggersRows[] = {
    Row(kCond, "t1", Ge(L, 2), Le(L, 3), Le(Q, 60), Le(VS2, 229), Le(AGR, 214)),
    Row(kCond, "t2", Ge(L, 2), Le(L, 3), Le(Q, 86), Le(VS2, 214), Le(AGR, 214)),
    Row(kCond, "t3", Ge(L, 1), Le(Q, 84), Le(VS2, 207), Le(AGR, 213)),
    Row(kCond, "t4", Le(Q, 85), Le(VS2, 195), Le(AGR, 195)),
    Row(kCond, "t5", Le(Q, 50), Le(VS2, 200), Le(AGR, 203)),
    Row(kCond, "t6", Le(Q, 40), Le(VS2, 205), Le(AGR, 208)),
    Row(kCond, "t7", Le(Q, 45), Le(COV, 44), Le(CPMPABS, 6), Ge(CPR, 6)),
};

// VerifyRulesSmall. ovlb: the overlap percentage (above k %) raised by the
// level's shift; vsb, agb, vfb: verifyScore2, agreeSecond, verifyScore less
// the level's bonus (kVerifySmallLevels). q is the quality it is given, pq
// the statistics' probeQuality.
constexpr RuleRow kVerifySmallFirstRows[] = {
    Row(kReject, "SV0.1", Le(CPR, 24), Le(PQ, 69), Le(VFB, 241), Ge(OVLB, 95), Le(VSB, 209),
        Le(AGB, 209), Le(Q, 80)),
    Row(kReject, "SV0.2", Le(CPR, 24), Le(PQ, 69), Le(VFB, 241), Ge(OVLB, 90), Le(VSB, 204),
        Le(AGB, 204)),
    Row(kReject, "SV0.3", Le(CPR, 24), Le(PQ, 69), Le(VFB, 241), Ge(OVLB, 90), Le(VSB, 209),
        Le(AGB, 209), Le(CPR, 11), Le(PP, 25)),
    Row(kReject, "SV0.4", Le(CPR, 24), Le(PQ, 69), Le(VFB, 241), Ge(OVLB, 95), Le(VSB, 219),
        Le(AGB, 209), Le(Q, 15)),
};
// The overlap list of types 10 and 24 (98 % down to 85 %), which also
// rejects once seven slots were suspicious; a shorter one for type 7.
constexpr RuleRow kVerifySmallListRows[] = {
    RowT(kT10T24, kReject, "SV1.98", Ge(OVLB, 98), Le(AGB, 215), Le(VSB, 229), Le(PP, 25),
         Le(Q, 70), Le(VFB, 238)),
    FillT(kT10T24, kReject, "fill:SV1.95", Ge(OVLB, 95), Le(AGB, 212), Le(VSB, 224), Le(PP, 25),
          Le(Q, 70), Le(VFB, 236)),
    FillT(kT10T24, kReject, "fill:SV1.92", Ge(OVLB, 92), Le(AGB, 209), Le(VSB, 219), Le(PP, 22),
          Le(Q, 65), Le(VFB, 234)),
    FillT(kT10T24, kReject, "fill:SV1.88", Ge(OVLB, 88), Le(AGB, 206), Le(VSB, 214), Le(PP, 20),
          Le(Q, 60), Le(VFB, 232)),
    FillT(kT10T24, kReject, "fill:SV1.85", Ge(OVLB, 85), Le(AGB, 203), Le(VSB, 209), Le(PP, 18),
          Le(Q, 55), Le(VFB, 230)),
    RowT(kT10T24, kReject, "SV1.susp", Ge(SUSP, 7)),
    FillT(kT7, kReject, "fill:SV7.95", Ge(OVLB, 95), Le(AGB, 212), Le(VSB, 224), Le(PP, 25),
          Le(Q, 70), Le(VFB, 236)),
    FillT(kT7, kReject, "fill:SV7.90", Ge(OVLB, 90), Le(AGB, 208), Le(VSB, 216), Le(PP, 22),
          Le(Q, 60), Le(VFB, 234)),
    // Few consistent pairs with middling scores, wherever the slot lies.
    FillT(kT7, kReject, "fill:SV7.pairs", Le(CPR, 13), Le(S, 425)),
};
// SV2|90 asks for a quality of at most 50, SV2|95 for none. At ovlb 93 with vsb 204, agb 210 and
// pp 44, a slot is rejected at q 50 and passes at 51. From ovlb 95 on, the score limits rise to
// 215 at any quality, but pp must be 34 or less.
constexpr RuleRow kVerifySmallFinalRows[] = {
    Row(kReject, "SV2|90", Le(VFB, 239), Ge(OVLB, 90), Le(VSB, 204), Le(AGB, 210), Le(Q, 50),
        Le(PP, 44)),
    Row(kReject, "SV2|95", Le(VFB, 239), Ge(OVLB, 95), Le(VSB, 215), Le(AGB, 215), Le(PP, 34)),
};
// After the rules, on the overlap and scores as measured.
constexpr RuleRow kVerifySmallUpdateRows[] = {
    Row(kUpdate, "SVU", Ge(OVLP, 93), Le(PP, 9), Le(VS2, 219), Le(CPR, 12)),
    Fill(kUpdate, "fill:SVU.L", Ge(L, 2), Ge(OVLP, 88), Le(VS2, 219), Le(AGR, 214)),
};

}  // namespace

extern "C" {
// VL.4 rejects on level and position alone. VL.4u repeats its terms and adds more, so whenever it
// holds, VL.4 holds before it; a caller that stops at the first holding row never sees the update
// effect. The VL.23 rows split at vs2 200: up to there agr may reach 214, from 201 to 214 only
// 209.
const RuleTable kRtVerifyLargeLevel = Table("VerifyLarge.level", kVerifyLargeLevelRows);
const RuleTable kRtVerifyLargeTolerance = Table("VerifyLarge.tolerance", kVerifyLargeToleranceRows);
const RuleTable kRtVerifyLargeBands = Table("VerifyLarge.bands", kVerifyLargeBandsRows);
// VL.n looks at no score: level 4, at most 49 points, a coverage of 81 or more and an overlap of
// 49 or less reject. VL.t11 serves the one type that the mask of the tolerance table leaves out.
const RuleTable kRtVerifyLargeLate = Table("VerifyLarge.late", kVerifyLargeLateRows);
// The rows answer yes or no and reject nothing. At level 0 only t4 to t7 can hold, since t1 and t2
// need level 2 and t3 level 1; t1 and t2 also stop at level 3.
const RuleTable kRtVerifyLargeTriggers = Table("VerifyLarge.triggers", kVerifyLargeTriggersRows);
// All four rows share the same first three limits, on cpr, pq and vfb, so a slot with 25
// consistent pairs passes the table. With ovlb 92, vsb 207 and agb 208, SV0.1 fails on the overlap
// and SV0.2 on the scores; SV0.3 then holds if cpr is 11 or less and pp 25 or less.
const RuleTable kRtVerifySmallFirst = Table("VerifySmall.first", kVerifySmallFirstRows);
// As the overlap limit drops from 98 to 85, every other limit of the SV1 rows drops or stays, so a
// slot further from full overlap has to be weaker to be rejected. SV1.susp and fill:SV7.pairs have
// no overlap term: the first holds on the count of suspicious slots alone, the second on cpr and
// s, which the level does not shift.
const RuleTable kRtVerifySmallList = Table("VerifySmall.list", kVerifySmallListRows);
const RuleTable kRtVerifySmallFinal = Table("VerifySmall.final", kVerifySmallFinalRows);
// Reads OVLP, not OVLB, so the condition level does not move these limits. At an overlap of 90,
// SVU fails its 93, but from level 2 on fill:SVU.L holds if vs2 is 219 or less and agr 214 or
// less.
const RuleTable kRtVerifySmallUpdate = Table("VerifySmall.update", kVerifySmallUpdateRows);

// Chosen here (see the top of the file): the stricter the condition level,
// the higher the scores a near-identity slot needs and the smaller the
// overlap at which the rows apply.
const VerifyLevelShift kVerifySmallLevels[5] = {{0, 0}, {5, 3}, {8, 5}, {10, 8}, {12, 10}};
// Both numbers are smaller than those of the first non-zero level, {5, 3}, so a high state shifts
// the limits less than any level above 0 does.
const VerifyLevelShift kVerifySmallHighState = {3, 2};
}

// ===========================================================================
// The list of every rule table.

namespace {
// The lookups below see only what is listed here. A table that is defined but not added still
// works through its own constant, yet RuleTableFind and RuleTableAt cannot reach it. The position
// sets the index, so inserting in the middle renumbers the tables after it.
const RuleTable* const kAllTables[] = {
    &kRtUpdateShared,
    &kRtUpdateGroupA0,
    &kRtUpdateGroupA1,
    &kRtUpdateSmallOpen,
    &kRtUpdateSmallX,
    &kRtUpdateSmallU6a,
    &kRtUpdateSmallZ,
    &kRtUpdateSmallP,
    &kRtMatchBlock1,
    &kRtMatchBlock1M12,
    &kRtMatchBlock2,
    &kRtMatchBlock3,
    &kRtMatchBlock4,
    &kRtMatchBlock5,
    &kRtMatchBlock6,
    &kRtMatchSmallList,
    &kRtMatchSmallTail,
    &kRtMatchTail100,
    &kRtMatchTail115,
    &kRtMatchTail130,
    &kRtT7Block3,
    &kRtT7Groups,
    &kRtT7Group6,
    &kRtT7Type7,
    &kRtPreFilterABase,
    &kRtPreFilterATail,
    &kRtPreFilterB,
    &kRtPreFilterStage1,
    &kRtPreFilterStage2,
    &kRtCondLevelT24,
    &kRtCondLevelGate4,
    &kRtCondLevelClear4,
    &kRtCondLevelUpdate5,
    &kRtCondLevelWhen6,
    &kRtCondLevelMatch6,
    &kRtCondLevelK,
    &kRtRejectSmall,
    &kRtFallbackSmallZero,
    &kRtFallbackSmall,
    &kRtFallbackLarge,
    &kRtFallbackGroupB,
    &kRtVerifyLargeLevel,
    &kRtVerifyLargeTolerance,
    &kRtVerifyLargeBands,
    &kRtVerifyLargeLate,
    &kRtVerifyLargeTriggers,
    &kRtVerifySmallFirst,
    &kRtVerifySmallList,
    &kRtVerifySmallFinal,
    &kRtVerifySmallUpdate,
};
}  // namespace

// Counts the array at compile time, so it follows the list without a separate number to maintain.
// With the fifty entries above, the valid indexes run from 0 to 49.
extern "C" u32 RuleTableCount(void) { return sizeof kAllTables / sizeof kAllTables[0]; }

// Gives null past the end instead of reading beyond the array, so a caller can also walk the
// tables by counting up until it gets null.
extern "C" const RuleTable* RuleTableAt(u32 index) {
    return index < RuleTableCount() ? kAllTables[index] : nullptr;
}

// Compares whole names, with case: "MatchVeto.block1" does not find "MatchVeto.block1M12". The
// scan runs through the list in order, so of two tables with one name only the earlier could be
// found. A null or unknown name gives null, which RuleTableFirst and RuleTableAny accept and
// answer with -1.
extern "C" const RuleTable* RuleTableFind(const char* name) {
    if (name == nullptr) return nullptr;
    for (const RuleTable* t : kAllTables) {
        if (strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}
