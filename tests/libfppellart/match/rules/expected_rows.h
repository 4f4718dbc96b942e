// The rules as the tests expect them, written independently of the product's
// tables: each expected table is text, either a markdown table (a header of
// field columns, one row per rule, cells such as "<= 14", "2 to 4", "<= 7 and
// < mp") or condition lines ("NAME {types} flags: field <= 3, cp < mp, ...").
// The tests parse it with their own parser and evaluate it with their own
// evaluator; the product's RuleField numbers only name the values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "match/match_api.h"

namespace rules_test {

struct ExpTerm {
    RuleField field;
    RuleCmp cmp;
    i32 value;
};

struct ExpRow {
    std::string name;
    u64 types = 0;  // 0: every type
    u8 effect = RE_HOLDS;
    bool filled = false;
    std::vector<ExpTerm> terms;
};

// Names used by the text for the values of one rule set.
using FieldNames = std::map<std::string, RuleField>;

// Parses text (markdown table or condition lines). effect is the rows'
// effect unless a condition line says "update", "veto", "reject" or "cond".
// Extra terms are added to every row. Throws std::runtime_error on text it
// cannot read.
std::vector<ExpRow> ParseRows(const std::string& text, const FieldNames& names, u8 effect,
                              const std::vector<ExpTerm>& extra = {});

bool ExpRowHolds(const ExpRow& row, const RuleEnv& env, u32 type);
// The first holding row's name, or "" when none holds.
std::string FirstHolding(const std::vector<ExpRow>& rows, const RuleEnv& env, u32 type);
bool AnyHolds(const std::vector<ExpRow>& rows, const RuleEnv& env, u32 type);

// Appends b to a.
std::vector<ExpRow> Join(std::vector<ExpRow> a, const std::vector<ExpRow>& b);

// The expected rows of every product rule table, by the table's name.
const std::map<std::string, std::vector<ExpRow>>& ExpectedTables();

// Field names of the rule sets.
const FieldNames& TreeNames();
const FieldNames& PreFilterNames();
const FieldNames& CondLevelNames();
const FieldNames& RejectNames();
const FieldNames& FallbackNames();
const FieldNames& VerifyLargeNames();
const FieldNames& VerifySmallNames();
const FieldNames& VerifySmallUpdateNames();

}  // namespace rules_test
