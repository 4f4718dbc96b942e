// Every rule table of the product against the rows the tests expect (written
// apart from it, see expected_rows.cpp): the same rule names, no row missing
// or added, the same effect and "fill" mark, the same sensor types, and for
// every bound of every row: the row holds just inside it and not just
// outside, and it holds whatever the values it does not test.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "expected_rows.h"

namespace rules_test {
namespace {

// The values one field may take under a row's terms.
struct Range {
    // INT_MIN and INT_MAX stand for "no bound". The i64 type leaves room for the steps just
    // outside a bound.
    i64 lo = INT_MIN;
    i64 hi = INT_MAX;
    std::set<i64> excluded;
    bool Allows(i64 v) const { return v >= lo && v <= hi && excluded.count(v) == 0; }
};

// Folds all terms on one field into a single range, whatever their order: >= 2 and < 5 become lo
// 2, hi 4. CheckRow can then test each end once, even when a field has several terms.
std::map<RuleField, Range> Ranges(const ExpRow& row) {
    std::map<RuleField, Range> out;
    for (const ExpTerm& t : row.terms) {
        Range& r = out[t.field];
        switch (t.cmp) {
            case RC_LE: r.hi = std::min<i64>(r.hi, t.value); break;
            case RC_LT: r.hi = std::min<i64>(r.hi, i64{t.value} - 1); break;
            case RC_GE: r.lo = std::max<i64>(r.lo, t.value); break;
            case RC_GT: r.lo = std::max<i64>(r.lo, i64{t.value} + 1); break;
            case RC_EQ:
                r.lo = std::max<i64>(r.lo, t.value);
                r.hi = std::min<i64>(r.hi, t.value);
                break;
            case RC_NE: r.excluded.insert(t.value); break;
        }
    }
    return out;
}

// A value the range allows, at one of its ends where it has one.
i64 Inside(const Range& r) {
    // An end is preferred because the other fields then sit on their bounds while CheckRow moves
    // one of them.
    for (i64 v : {r.hi, r.lo}) {
        if (v != INT_MIN && v != INT_MAX && r.Allows(v)) return v;
    }
    // Reached when no end is usable. With only 5 excluded this gives 6; with 5 and 6 excluded it
    // gives 4.
    for (i64 v : r.excluded) {
        if (r.Allows(v + 1)) return v + 1;
        if (r.Allows(v - 1)) return v - 1;
    }
    return r.Allows(0) ? 0 : r.lo;
}

// Returns nullptr both for a missing name and for one found twice, so the caller reports the two
// cases together.
const RuleRow* FindRow(const RuleTable& table, const std::string& name) {
    const RuleRow* found = nullptr;
    for (u32 i = 0; i < table.count; ++i) {
        if (name == table.rows[i].name) {
            if (found != nullptr) return nullptr;  // names are unique in a table
            found = &table.rows[i];
        }
    }
    return found;
}

// The lowest type in the mask, or 0 for a mask of 0, which means every type.
u32 SomeTypeOf(u64 types) {
    for (u32 t = 0; t < 64; ++t) {
        if (types == 0 || ((types >> t) & 1u) != 0) return t;
    }
    return 0;
}

void CheckRow(const std::string& table, const ExpRow& exp, const RuleRow& row) {
    SCOPED_TRACE(table + " row " + exp.name);
    EXPECT_EQ(row.effect, exp.effect);
    EXPECT_EQ(row.filled != 0, exp.filled);
    const std::map<RuleField, Range> ranges = Ranges(exp);
    RuleEnv env{};
    for (const auto& [field, range] : ranges) env.v[field] = static_cast<i32>(Inside(range));
    const u32 type = SomeTypeOf(exp.types);
    // Tries the row with the tests' own evaluator first, so a mistake in the expected text or in
    // Inside shows up here and is not blamed on the product. A failure leaves CheckRow only; the
    // caller goes on with the next row.
    ASSERT_TRUE(ExpRowHolds(exp, env, type)) << "the test's own row does not hold inside";
    // Sensor types.
    for (u32 t = 0; t < 64; ++t) {
        const bool expected = exp.types == 0 || ((exp.types >> t) & 1u) != 0;
        EXPECT_EQ(RuleRowHolds(&row, &env, t) != 0, expected) << "sensor type " << t;
    }
    // Values the row does not test do not matter.
    for (const i32 other : {-1000000, 0, 1000000}) {
        // Starts from values on which the row holds and overwrites the fields without a term. A
        // term in the product's row that the expected row lacks would have to accept all three
        // values to go unnoticed.
        RuleEnv e = env;
        for (u32 f = 0; f < RF_COUNT; ++f) {
            if (ranges.count(static_cast<RuleField>(f)) == 0) e.v[f] = other;
        }
        EXPECT_TRUE(RuleRowHolds(&row, &e, type)) << "with every untested value " << other;
    }
    // Each bound: just inside holds, just outside does not.
    for (const auto& [field, range] : ranges) {
        // A fresh copy for each field: at() leaves the last value tried in e, often one outside
        // the range, and that would spoil the checks of the next field.
        RuleEnv e = env;
        auto at = [&](i64 v) {
            // The cast cannot overflow, as a step outside is only tried from a bound that is not
            // INT_MIN or INT_MAX.
            e.v[field] = static_cast<i32>(v);
            return RuleRowHolds(&row, &e, type) != 0;
        };
        if (range.hi != INT_MAX) {
            EXPECT_TRUE(at(range.hi))
                << "field " << int{field} << " at its upper bound " << range.hi;
            EXPECT_FALSE(at(range.hi + 1)) << "field " << int{field} << " above " << range.hi;
        }
        if (range.lo != INT_MIN) {
            EXPECT_TRUE(at(range.lo))
                << "field " << int{field} << " at its lower bound " << range.lo;
            EXPECT_FALSE(at(range.lo - 1)) << "field " << int{field} << " below " << range.lo;
        }
        for (i64 x : range.excluded) {
            EXPECT_FALSE(at(x)) << "field " << int{field} << " at the excluded " << x;
        }
    }
}

TEST(RuleTables, EveryTableHoldsExactlyTheExpectedRows) {
    const auto& expected = ExpectedTables();
    std::set<std::string> seen;
    for (u32 i = 0; i < RuleTableCount(); ++i) {
        const RuleTable* table = RuleTableAt(i);
        ASSERT_NE(table, nullptr);
        SCOPED_TRACE(table->name);
        EXPECT_TRUE(seen.insert(table->name).second) << "two tables of one name";
        // Compares addresses: the lookup must return the listed table itself, not an equal one.
        EXPECT_EQ(RuleTableFind(table->name), table);
        const auto it = expected.find(table->name);
        // Ends the whole test, so tables listed after an unknown one are not checked in that run.
        ASSERT_NE(it, expected.end()) << "a table the tests do not know";
        std::set<std::string> names;
        for (const ExpRow& exp : it->second) {
            // Collected before the lookup, so the loop over the product's rows below reports only
            // rows that the expected text does not have.
            names.insert(exp.name);
            const RuleRow* row = FindRow(*table, exp.name);
            if (row == nullptr) {
                ADD_FAILURE() << "row " << exp.name << " missing (or named twice)";
                continue;
            }
            CheckRow(table->name, exp, *row);
        }
        for (u32 r = 0; r < table->count; ++r) {
            EXPECT_EQ(names.count(table->rows[r].name), 1u)
                << "row " << table->rows[r].name << " is not expected";
        }
    }
    // The opposite direction: a table the tests expect but the product does not list.
    for (const auto& [name, rows] : expected) {
        EXPECT_EQ(seen.count(name), 1u) << "expected table " << name << " is not listed";
    }
    EXPECT_EQ(RuleTableFind("no such table"), nullptr);
}

TEST(RuleTables, FilledRowsAreMarkedByNameAndFlag) {
    for (u32 i = 0; i < RuleTableCount(); ++i) {
        const RuleTable* table = RuleTableAt(i);
        for (u32 r = 0; r < table->count; ++r) {
            const RuleRow& row = table->rows[r];
            // rfind with position 0 can only match at the start, which makes it a prefix test.
            const bool named = std::string(row.name).rfind("fill:", 0) == 0;
            EXPECT_EQ(row.filled != 0, named) << table->name << " " << row.name;
            EXPECT_LE(row.termCount, RULE_MAX_TERMS) << table->name << " " << row.name;
        }
    }
}

TEST(RuleTables, EvaluatorTakesTheFirstHoldingRowOfARange) {
    const RuleTable& t = kRtUpdateShared;  // U1 mp <= 11, ag <= 179; U3 cp <= 9, ov <= 29
    // With these values row 0 and row 2 hold and row 1 does not. The search over all rows
    // therefore gives 0, and one that starts at row 1 gives 2.
    RuleEnv env{};
    env.v[RF_MP] = 11;
    env.v[RF_AG] = 179;
    env.v[RF_CP] = 9;
    env.v[RF_CPMP] = 0;
    env.v[RF_OV] = 29;
    env.v[RF_SUM] = 1000;
    env.v[RF_VS] = 1000;
    env.v[RF_NEAR] = 100;
    // The result is a row index, with -1 for none; 0 means the first row holds and must not be
    // read as false.
    EXPECT_EQ(RuleTableAny(&t, &env, 0), 0);
    EXPECT_EQ(RuleTableFirst(&t, 1, t.count, &env, 0), 2);
    // The end is exclusive: the range 1 to 2 covers row 1 alone.
    EXPECT_EQ(RuleTableFirst(&t, 1, 2, &env, 0), -1);
    EXPECT_EQ(RuleTableFirst(&t, 0, 1000, &env, 0), 0)
        << "an end past the table is the table's end";
    EXPECT_EQ(RuleTableAny(nullptr, &env, 0), -1);
    EXPECT_EQ(RuleRowHolds(&t.rows[0], &env, 64), 1u) << "a row for every type holds for any code";
    // 74 is 64 + 10, so a shift that took the code modulo 64 would read the bit of type 10.
    EXPECT_EQ(RuleRowHolds(&kRtUpdateSmallU6a.rows[0], &env, 74), 0u)
        << "a typed row never holds for a code beyond 63";
}

}  // namespace
}  // namespace rules_test
