// The harness that compares a rule set of the product with its model (the
// expected rows evaluated without early exits, on values the test derives
// itself). The inputs of a rule set are a statistics record, the match
// parameters and up to eight arguments of its own; each input the rules
// read is a "knob" with the range the rules test. For every expected row
// the harness searches inputs on which the row holds with its values at
// their bounds, then compares product and model there and one or two steps
// away on every knob; it also compares them on random inputs.
#pragma once

#include <array>
#include <functional>
#include <random>
#include <string>

#include "expected_rows.h"

namespace rules_test {

struct Inputs {
    MatchStats st{};
    MatchParams p{};
    std::array<i32, 8> x{};  // the rule set's own arguments
};

struct Knob {
    std::string name;
    i32 lo;
    i32 hi;
    std::function<i32&(Inputs&)> ref;
};

// The knobs of the statistics and of probeTag.
std::vector<Knob> StatsKnobs();
// An argument knob.
Knob ArgKnob(const std::string& name, u32 index, i32 lo, i32 hi);

using Derive = std::function<RuleEnv(const Inputs&)>;
// An outcome code: which flags ended clear, a result, ...
using Outcome = std::function<u32(const Inputs&)>;

struct RuleSetCheck {
    std::string name;
    std::vector<Knob> knobs;
    Derive derive;  // the values the model's rows read
    Outcome product;
    Outcome model;
};

// A slot that every veto rule lets through.
Inputs StrongInputs(u32 sensorType, i32 offset = 0);

// Searches inputs, starting from base, on which row holds with its values at
// their bounds. False when none was found.
bool BuildInputsForRow(const RuleSetCheck& check, const ExpRow& row, u32 sensorType,
                       const Inputs& base, Inputs* out);

// Compares product and model at inputs and at every one- and two-step
// neighbour on every knob. Returns the number of inputs compared; records
// a test failure for each disagreement.
u32 CompareAround(const RuleSetCheck& check, const Inputs& inputs, const std::string& what);

// The rows that apply to the sensor type.
u32 CountApplicable(const std::vector<ExpRow>& rows, u32 sensorType);

// For every row: builds inputs (a failure when none is found) and compares
// around them. Returns the number of rows covered.
u32 CompareAtEveryRow(const RuleSetCheck& check, const std::vector<ExpRow>& rows, u32 sensorType,
                      const Inputs& base);

// Compares on n random inputs drawn over the knobs' ranges (base gives the
// rest). Returns how many of them the model found to act on.
u32 CompareRandom(const RuleSetCheck& check, const Inputs& base, u32 n, u32 seed);

std::string Describe(const RuleSetCheck& check, const Inputs& in);

// The recorded statistics as the rules read them raw.
RuleEnv RawValues(const MatchStats& st);

}  // namespace rules_test
