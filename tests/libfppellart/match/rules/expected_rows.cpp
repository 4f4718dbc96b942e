// The expected rules (see expected_rows.h): the tables as the rules state
// them, copied as markdown where they are tables, written as condition lines
// where they are prose, and the rows chosen for the bounds that were not
// given ("fill:"), with the values this build uses.
#include "expected_rows.h"

#include <sstream>
#include <stdexcept>

namespace rules_test {

namespace {

// Strips blanks and tabs from both ends; other characters, a carriage return included, stay where
// they are. A string of nothing but blanks comes back empty, which the parsing code below uses as
// its test for a blank line, cell or phrase.
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    // This search cannot fail, because a character other than a blank was already found. For "  cp
    // " the two positions are 2 and 3, so the length taken is 3 - 2 + 1 = 2.
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Cuts at each occurrence of sep from left to right and keeps empty pieces: "a||b" cut at "|"
// gives three pieces, and an empty string gives one empty piece, so the result always has at least
// one element. Keeping the empty pieces is what makes table cells line up with their headers. sep
// must not be empty, since the search position would then stand still and the loop would not end.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            // The rest after the last separator is a piece too, and it is empty when the string
            // ends with the separator.
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

// Accepts digits with an optional leading minus; a plus sign, inner blanks or a lone "-" are
// refused. It checks the form and not the size, so a number too large for int passes here and
// makes std::stoi throw std::out_of_range in the caller.
bool IsInteger(const std::string& s) {
    if (s.empty()) return false;
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The noreturn mark is what lets CmpOf and FieldOf end in a call to Fail without returning a
// value. Text that cannot be read ends the parse with an exception; skipping it would leave a row
// with a condition missing, and such a row would hold too often.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// The operator has to arrive without blanks around it. ParseCell passes on the first word of a
// cell as it was written, so a mistyped operator in a table ends here.
RuleCmp CmpOf(const std::string& op) {
    if (op == "<=") return RC_LE;
    if (op == "<") return RC_LT;
    if (op == ">=") return RC_GE;
    if (op == ">") return RC_GT;
    if (op == "==") return RC_EQ;
    if (op == "!=") return RC_NE;
    Fail("no comparison: " + op);
}

// The name has to match exactly, inner blanks included, as in "probeQuality + slotQuality". The
// list passed in decides the field: "probeQuality" is RF_PQ with TreeNames and RF_Q with
// RejectNames, so parsing a text with the wrong list can succeed and still test the wrong value.
RuleField FieldOf(const FieldNames& names, const std::string& name) {
    const auto it = names.find(name);
    if (it == names.end()) Fail("no field named '" + name + "'");
    return it->second;
}

// ParsePhrase looks for each operator with a blank on both sides, so "<" cannot match inside "<=".
// The order matters just for a phrase with two operators, where the one listed first here wins and
// not the leftmost.
const char* const kOps[] = {"<=", ">=", "==", "!=", "<", ">"};

// "name op value", "cp op mp", or a bare name (the flag is 1).
void ParsePhrase(const std::string& raw, const FieldNames& names, ExpRow& row) {
    const std::string p = Trim(raw);
    // A blank "other" cell reaches this function as one blank phrase, so it has to pass without
    // adding a term.
    if (p.empty()) return;
    // "type " and " only" take up 10 characters, so a longer phrase has something between them;
    // "type 10 only" has 12. std::stoi reads "10 only" as far as the blank and gives 10, which
    // sets bit 10 of the mask, value 1024. The phrase restricts the row's types and adds no term.
    // The type number has to be below 64 for the shift to be defined.
    if (p.rfind("type ", 0) == 0 && p.size() > 10 && p.substr(p.size() - 5) == " only") {
        row.types |= u64{1} << std::stoi(p.substr(5));
        return;
    }
    for (const char* op : kOps) {
        // The blanks are required in the text. "cp<=5" finds no operator here, falls through to
        // the bare name case at the end and is refused by FieldOf as an unknown name.
        const std::string o = std::string(" ") + op + " ";
        const size_t at = p.find(o);
        if (at == std::string::npos) continue;
        // Everything left of the operator is the name, so a name may hold blanks and a plus sign:
        // "q + sq <= 80" gives the name "q + sq" and the number 80.
        const std::string lhs = Trim(p.substr(0, at));
        const std::string rhs = Trim(p.substr(at + o.size()));
        if (IsInteger(rhs)) {
            row.terms.push_back({FieldOf(names, lhs), CmpOf(op), std::stoi(rhs)});
        } else if (lhs == "cp" && rhs == "mp") {
            // The comparison of two fields is stored as one field against 0, since a term holds
            // one field and one number. "cp < mp" becomes RF_CPMP < 0, so whoever fills the
            // RuleEnv has to put a value there that is negative when cp is below mp and 0 when
            // they are equal, as cp - mp is.
            row.terms.push_back({RF_CPMP, CmpOf(op), 0});
        } else {
            Fail("cannot read '" + p + "'");
        }
        return;
    }
    // "Q71" alone becomes RF_Q71 == 1, an exact test: a flag stored as 2 would not pass, although
    // it would pass a condition written "!= 0".
    row.terms.push_back({FieldOf(names, p), RC_EQ, 1});
}

// One markdown cell of a field column.
void ParseCell(const std::string& column, const std::string& raw, const FieldNames& names,
               ExpRow& row) {
    // The forms are tried from the simplest to the most general: blank or "any", a flag name, a
    // bare number, a range, then one or more operator and value pairs joined by " and ". A cell
    // that fits none of them throws.
    const std::string c = Trim(raw);
    if (c.empty() || c == "any") return;
    // In this column the cell itself names the field, so "skewHigh" becomes RF_SKEWH == 1. The
    // test has to come before the column lookup, because "flag" is in none of the name lists and
    // FieldOf would refuse it.
    if (column == "flag") {
        row.terms.push_back({FieldOf(names, c), RC_EQ, 1});
        return;
    }
    // The header is looked up when a cell with content is met, so a misspelt header throws at the
    // first such cell, while a column of blank cells is not checked at all.
    const RuleField f = FieldOf(names, column);
    if (IsInteger(c)) {  // a bare number is an upper bound
        row.terms.push_back({f, RC_LE, std::stoi(c)});
        return;
    }
    // "2 to 4" gives the pieces "2" and "4" and from them two terms, >= 2 and <= 4, both ends
    // included. A cell without " to " gives one piece and falls through to the pairs.
    const std::vector<std::string> to = Split(c, " to ");
    if (to.size() == 2 && IsInteger(to[0]) && IsInteger(to[1])) {
        row.terms.push_back({f, RC_GE, std::stoi(to[0])});
        row.terms.push_back({f, RC_LE, std::stoi(to[1])});
        return;
    }
    // "<= 7 and < mp" in the cp column yields two parts and so two terms, RF_CP <= 7 and RF_CPMP <
    // 0. "== 128" has no " and " and is handled as one part.
    for (const std::string& part : Split(c, " and ")) {
        // Operator and value must be one blank apart. Two blanks would give an empty third word,
        // and the cell would be refused.
        const std::vector<std::string> w = Split(Trim(part), " ");
        if (w.size() != 2) Fail("cannot read cell '" + c + "'");
        if (w[1] == "mp") {  // only the cp column compares with mp
            // The term uses RF_CPMP and not the field of the column, so "< mp" written under
            // another header would still be read as cp < mp.
            row.terms.push_back({RF_CPMP, CmpOf(w[0]), 0});
        } else if (IsInteger(w[1])) {
            row.terms.push_back({f, CmpOf(w[0]), std::stoi(w[1])});
        } else {
            Fail("cannot read cell '" + c + "'");
        }
    }
}

// Drops the outer bars so that the first piece is the rule name and not an empty string. Calling
// front() needs a line with at least one character, which ParseRows ensures by skipping blank
// lines. A bar inside a cell would split that cell, so a name such as "|cp - mp|" can be used in
// condition lines but not in tables.
std::vector<std::string> Cells(const std::string& line) {
    std::string s = Trim(line);
    if (s.front() == '|') s.erase(0, 1);
    // The emptiness test covers a line that is a single bar: the erase above has then left nothing
    // for back() to read.
    if (!s.empty() && s.back() == '|') s.pop_back();
    return Split(s, "|");
}

}  // namespace

// Turns one rule text into rows, in the order of the text, which FirstHolding later depends on. A
// line that starts with a bar belongs to a table, and another line is a condition line of the form
// "name words: phrases". effect is the default for the rows, which a word in the head of a
// condition line can replace, and extra is a list of terms added to every row. A text with no rows
// gives an empty list.
std::vector<ExpRow> ParseRows(const std::string& text, const FieldNames& names, u8 effect,
                              const std::vector<ExpTerm>& extra) {
    std::vector<ExpRow> rows;
    std::vector<std::string> header;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Trimming comes first, so indentation does not matter. It also removes the blank after a
        // colon at the end of a line, so a condition line with nothing after its name finds no ":
        // " and is refused.
        line = Trim(line);
        if (line.empty()) continue;
        ExpRow row;
        row.effect = effect;
        if (line.front() == '|') {
            const std::vector<std::string> cells = Cells(line);
            // The first table line is the header and stays in force to the end of the text, so a
            // text can hold one table. A markdown line of dashes under the header would be parsed
            // as a rule and refused, since "---" is neither a number nor an operator with a value;
            // the tables below leave it out.
            if (header.empty()) {
                for (const std::string& h : cells) header.push_back(Trim(h));
                continue;
            }
            // Without this check a missing bar would shift the cells after it under the wrong
            // headers, and the bounds would be set on the wrong fields without notice.
            if (cells.size() != header.size()) Fail("row width: " + line);
            row.name = Trim(cells[0]);
            // Column 0 is taken as the name whatever its header says, so the conditions start at
            // column 1.
            for (size_t i = 1; i < cells.size(); ++i) {
                // These two columns hold phrases that name their own field. "type 24 only;
                // nearPercent <= 70, verifyScore <= 221" is cut at "; " and then at ", " into
                // three phrases, which give one type bit and two terms.
                if (header[i] == "other" || header[i] == "condition") {
                    for (const std::string& a : Split(cells[i], "; ")) {
                        for (const std::string& b : Split(a, ", ")) ParsePhrase(b, names, row);
                    }
                } else {
                    ParseCell(header[i], cells[i], names, row);
                }
            }
        } else {
            // The first colon followed by a blank ends the head. In "fill:SL7: cp <= 6" the colon
            // after "fill" has no blank behind it, so the name stays "fill:SL7" in one piece. A
            // name must therefore not contain ": ".
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) Fail("no ': ' in " + line);
            // Words are read at white space: the first is the name and each later one is an effect
            // or a type list. A type list must be written without blanks, because "{10, 24}" would
            // arrive as two words and be refused.
            std::istringstream head(line.substr(0, colon));
            head >> row.name;
            std::string word;
            while (head >> word) {
                if (word == "update") {
                    row.effect = RE_CLEAR_UPDATE;
                } else if (word == "veto") {
                    row.effect = RE_VETO;
                } else if (word == "reject") {
                    row.effect = RE_REJECT;
                } else if (word == "cond") {
                    row.effect = RE_HOLDS;
                } else if (word.front() == '{' && word.back() == '}') {
                    // "{10,24}" loses its braces and sets bits 10 and 24. An entry that is not a
                    // number makes std::stoi throw std::invalid_argument, not the
                    // std::runtime_error of Fail.
                    for (const std::string& t : Split(word.substr(1, word.size() - 2), ",")) {
                        if (!t.empty() && t[0] == '!') {
                            // "!11" sets every bit except bit 11. The entries are joined by OR, so
                            // an exclusion has to stand alone in its list: "{!7,!11}" would let
                            // every type through, because each part supplies the bit that the
                            // other leaves out.
                            row.types |= ~(u64{1} << std::stoi(t.substr(1)));
                        } else {
                            row.types |= u64{1} << std::stoi(t);
                        }
                    }
                } else {
                    Fail("unknown flag " + word);
                }
            }
            // The 2 skips the colon and its blank. A comma without a blank after it does not
            // separate, so "cp <= 5,mp <= 9" stays one phrase and is refused, as "5,mp <= 9" is no
            // number.
            for (const std::string& p : Split(line.substr(colon + 2), ", ")) {
                ParsePhrase(p, names, row);
            }
        }
        // The prefix marks a row whose bounds were chosen and not given. It is recorded in filled
        // and also stays in the name, so a name reported by FirstHolding shows it.
        row.filled = row.name.rfind("fill:", 0) == 0;
        // Appending the shared terms at the end does not change the outcome, since a row holds
        // when all its terms do.
        for (const ExpTerm& t : extra) row.terms.push_back(t);
        rows.push_back(row);
    }
    return rows;
}

// A row is the AND of its type mask and its terms; alternatives are written as separate rows. A
// row without terms holds for every type that its mask admits.
bool ExpRowHolds(const ExpRow& row, const RuleEnv& env, u32 type) {
    // A mask of 0 means no restriction. With "{10,24}" the mask is 1024 + 16777216 = 16778240;
    // type 10 finds its bit set and goes on to the terms, type 7 finds 0 and the row fails. type
    // has to be below 64, the width of the shift.
    if (row.types != 0 && ((row.types >> type) & 1u) == 0) return false;
    for (const ExpTerm& t : row.terms) {
        const i32 v = env.v[t.field];
        // Starting from false means that a comparison code outside the six cases makes the row
        // fail and does not let it pass.
        bool ok = false;
        switch (t.cmp) {
            case RC_LE: ok = v <= t.value; break;
            case RC_LT: ok = v < t.value; break;
            case RC_GE: ok = v >= t.value; break;
            case RC_GT: ok = v > t.value; break;
            case RC_EQ: ok = v == t.value; break;
            case RC_NE: ok = v != t.value; break;
        }
        if (!ok) return false;
    }
    return true;
}

// Rows are tried in list order and the first match gives its name, so when several rows hold the
// result depends on how the text is ordered and on the order of the Join calls in Build.
std::string FirstHolding(const std::vector<ExpRow>& rows, const RuleEnv& env, u32 type) {
    for (const ExpRow& r : rows) {
        if (ExpRowHolds(r, env, type)) return r.name;
    }
    // An empty name is the sign for "no row". AnyHolds relies on it, so a row must not have an
    // empty name: it would be taken for no match.
    return "";
}

bool AnyHolds(const std::vector<ExpRow>& rows, const RuleEnv& env, u32 type) {
    return !FirstHolding(rows, env, type).empty();
}

// The first list is taken by value, so the copy can grow and the caller's list is left alone. The
// rows of b come after those of a, which gives a the precedence in FirstHolding.
std::vector<ExpRow> Join(std::vector<ExpRow> a, const std::vector<ExpRow>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Field names.

const FieldNames& TreeNames() {
    // The list is built on the first call and lives until the program ends, so the reference may
    // be kept; the other lists below work in the same way. Two spellings may share a field: "pq"
    // and "probeQuality + slotQuality" both give RF_PQS, and "unadjusted agreeSecond" gives the
    // same RF_AGR as "agreeSecond", so the longer words change nothing in the test.
    static const FieldNames n = {
        {"cp", RF_CP},
        {"mp", RF_MP},
        {"vs", RF_VS},
        {"ag", RF_AG},
        {"sum", RF_SUM},
        {"overlapArea", RF_OV},
        {"verifyScore", RF_VF},
        {"nearPercent", RF_NEAR},
        {"pairPercent", RF_PP},
        {"pq", RF_PQS},
        {"skewHigh", RF_SKEWH},
        {"skewVeryHigh", RF_SKEWVH},
        {"scaleOut", RF_SCALEOUT},
        {"vsum", RF_VSUM},
        {"consistentPairs", RF_CPR},
        {"agreeSecond", RF_AGR},
        {"unadjusted agreeSecond", RF_AGR},
        {"probeTag", RF_TAG},
        {"vfo", RF_VFO},
        {"probeQuality", RF_PQ},
        {"slotQuality", RF_SQ},
        {"rotationDeg", RF_ROT},
        {"agreeAll", RF_AGALL},
        {"Q61", RF_Q61},
        {"Q71", RF_Q71},
        {"QC", RF_QC},
        {"probeQuality + slotQuality", RF_PQS},
    };
    return n;
}

// The spellings here belong to the pre-filter texts. "p" means RF_PQS in this list but RF_P in
// RejectNames, and the quality bound is written "fq" for RF_Q, so a row cannot be moved to another
// group of rules without checking its names.
const FieldNames& PreFilterNames() {
    static const FieldNames n = {
        {"overlapArea", RF_OV},
        {"matchedPairs", RF_MPR},
        {"verifyScore2", RF_VS2},
        {"agreeSecond", RF_AGR},
        {"pairPercent", RF_PP},
        {"nearPercent", RF_NEAR},
        {"p", RF_PQS},
        {"skewHigh", RF_SKEWH},
        {"skewVeryHigh", RF_SKEWVH},
        {"levelB", RF_LEVELB},
        {"state", RF_STATE},
        {"consistentPairs", RF_CPR},
        {"s", RF_S},
        {"verifyScore", RF_VF},
        {"fq", RF_Q},
        {"both", RF_BOTH},
        {"spread", RF_SPREAD},
        {"r1", RF_R1},
        {"r2", RF_R2},
        {"ov2", RF_OV2},
        {"agreeAll", RF_AGALL},
    };
    return n;
}

// "A" and "B" are the fields that the pre-filter list calls "levelB" and "state". Mind the
// letters: "B" here is RF_STATE, while RF_LEVELB is reached through "A".
const FieldNames& CondLevelNames() {
    static const FieldNames n = {
        {"A", RF_LEVELB},
        {"B", RF_STATE},
        {"q", RF_Q},
        {"dense", RF_DENSE},
        {"R", RF_RATIO},
        {"ov2", RF_OV2},
        {"consistentPairs", RF_CPR},
        {"verifyScore2", RF_VS2},
        {"agreeSecond", RF_AGR},
        {"agreeFirst", RF_AGF},
        {"nearPercent", RF_NEAR},
        {"pairPercent", RF_PP},
        {"overlapArea", RF_OV},
        {"matchedPairs", RF_MPR},
        {"s", RF_S},
        {"probeQuality", RF_PQ},
        {"slotQuality", RF_SQ},
        {"p", RF_PQS},
        {"skewHigh", RF_SKEWH},
        {"skewVeryHigh", RF_SKEWVH},
    };
    return n;
}

// Several names lead to one field, because the prose and the table spell them differently: "q" and
// "probeQuality" are both RF_Q, "sq" and "slotQuality" both RF_QS, "q + sq" and "p" both RF_P. The
// other sums, "s + pairPercent" and "s + probeQuality", are fields of their own, so the RuleEnv
// has to supply the finished sum; nothing is added up while a row is tested.
const FieldNames& RejectNames() {
    static const FieldNames n = {
        {"dense", RF_DENSE},
        {"pairPercent", RF_PP},
        {"consistentPairs", RF_CPR},
        {"matchedPairs", RF_MPR},
        {"nearPercent", RF_NEAR},
        {"verifyScore2", RF_VS2},
        {"s", RF_S},
        {"agreeSecond", RF_AGR},
        {"q", RF_Q},
        {"sq", RF_QS},
        {"overlapArea", RF_OV},
        {"rotationDeg", RF_ROT},
        {"st", RF_ST},
        {"q + sq", RF_P},
        {"p", RF_P},
        {"s + pairPercent", RF_SPP},
        {"s + probeQuality", RF_SQSUM},
        {"probeQuality", RF_Q},
        {"slotQuality", RF_QS},
    };
    return n;
}

// "pq" is again RF_PQS, as in TreeNames. A name that is missing from this short list makes the
// parse throw, so a new condition in a fallback text may need an entry here first.
const FieldNames& FallbackNames() {
    static const FieldNames n = {
        {"consistentPairs", RF_CPR},
        {"matchedPairs", RF_MPR},
        {"pairPercent", RF_PP},
        {"sum", RF_SUM},
        {"verifyScore", RF_VF},
        {"overlapArea", RF_OV},
        {"verifyScore2", RF_VS2},
        {"agreeSecond", RF_AGR},
        {"s", RF_S},
        {"pq", RF_PQS},
    };
    return n;
}

// "|cp - mp|" is an ordinary name for the parser, bars and blanks included, and is read from a
// field of its own, RF_CPMPABS, which is separate from the signed comparison in RF_CPMP.
const FieldNames& VerifyLargeNames() {
    static const FieldNames n = {
        {"L", RF_L},
        {"nearLL", RF_NEARLL},
        {"nearL4", RF_NEARL4},
        {"nearL5", RF_NEARL5},
        {"near0", RF_NEAR0},
        {"near1", RF_NEAR1},
        {"near2", RF_NEAR2},
        {"near3", RF_NEAR3},
        {"consistentPairs", RF_CPR},
        {"nearPercent", RF_NEAR},
        {"q", RF_Q},
        {"verifyScore2", RF_VS2},
        {"agreeSecond", RF_AGR},
        {"n", RF_N},
        {"cov", RF_COV},
        {"overlapArea", RF_OV},
        {"|cp - mp|", RF_CPMPABS},
    };
    return n;
}

// "verifyScore", "verifyScore2", "agreeSecond" and "ovlAbove" lead here to RF_VFB, RF_VSB, RF_AGB
// and RF_OVLB. The same words mean other fields in the other lists, so a row copied from the large
// rules would read different values.
const FieldNames& VerifySmallNames() {
    static const FieldNames n = {
        {"consistentPairs", RF_CPR},
        {"probeQuality", RF_PQ},
        {"verifyScore", RF_VFB},
        {"ovlAbove", RF_OVLB},
        {"verifyScore2", RF_VSB},
        {"agreeSecond", RF_AGB},
        {"q", RF_Q},
        {"pairPercent", RF_PP},
        {"suspicious", RF_SUSP},
        {"s", RF_S},
    };
    return n;
}

// Differs from VerifySmallNames on purpose of the same words: "verifyScore2" and "agreeSecond"
// give RF_VS2 and RF_AGR here, and "ovlAbove" gives RF_OVLP and not RF_OVLB. Parsing the update
// text with the other list would work without an error for most names and test the wrong fields.
const FieldNames& VerifySmallUpdateNames() {
    static const FieldNames n = {
        {"ovlAbove", RF_OVLP},   {"pairPercent", RF_PP},      {"verifyScore2", RF_VS2},
        {"agreeSecond", RF_AGR}, {"consistentPairs", RF_CPR}, {"L", RF_L},
    };
    return n;
}

// ---------------------------------------------------------------------------
// The tables.

namespace {

// A blank cell sets no bound. With cp 9, mp 12 and ag 185, U1 fails because mp is above 11, and U2
// holds because cp is below mp, mp is at most 12 and ag is at most 187. In U13 the cp cell gives
// two terms, one against 7 and one against mp.
const char* const kUpdateSharedText = R"(
| rule | cp | mp | sum | vs | ag | overlapArea | other |
| U1 | | <= 11 | | | <= 179 | | |
| U2 | < mp | <= 12 | | | <= 187 | | |
| U3 | <= 9 | | | | | <= 29 | |
| U4 | | <= 10 | <= 446 | | | <= 51 | |
| U5 | | <= 16 | <= 432 | | | <= 55 | |
| U6 | | <= 19 | <= 410 | | | <= 50 | |
| U7 | | <= 22 | <= 428 | | | <= 56 | |
| U8 | | <= 6 | <= 444 | | | <= 64 | |
| U9 | | <= 16 | <= 428 | | | <= 76 | |
| U10 | <= 8 | | <= 436 | <= 217 | | <= 104 | |
| U11 | <= 8 | | <= 403 | <= 204 | | <= 109 | |
| U12 | <= 7 | | <= 410 | | | <= 127 | |
| U13 | <= 7 and < mp | <= 12 | <= 420 | <= 215 | | | nearPercent <= 65 |
)";

// The rule names U14 to U18 occur here and again in kUpdateA1Text with different bounds, so a name
// reported by a test identifies a rule only together with its table key. In U17 "scaleOut != 0"
// lets any value but 0 through, unlike a bare name, which asks for 1.
const char* const kUpdateA0Text = R"(
| rule | cp | mp | sum | other |
| U14 | | <= 16 | <= 400 | |
| U15 | | <= 10 | <= 410 | |
| U16 | | <= 8 | <= 420 | |
| U17 | <= 6 | <= 14 | <= 409 | scaleOut != 0, pairPercent <= 19 |
| U18 | <= 6 | <= 15 | <= 409 | pairPercent <= 24 |
| U19 | | <= 7 | <= 429 | pairPercent <= 19 |
| U20 | | <= 19 | <= 364 | |
| U21 | | | <= 359 | verifyScore == 128 |
)";

// U15 uses "<= mp", so equal values pass: cp 7 and mp 7 meet its cp cell, whereas the "< mp" of
// U13 in the shared table refuses them. "== 128" is an exact match, so 127 fails as well as 129.
const char* const kUpdateA1Text = R"(
| rule | cp | mp | sum | vs | other |
| U14 | | | <= 359 | | verifyScore == 128 |
| U15 | <= 7 and <= mp | | <= 421 | <= 218 | nearPercent <= 65 |
| U16 | | <= 17 | <= 389 | | verifyScore == 128 |
| U17 | | <= 12 | <= 394 | | pairPercent <= 19, nearPercent <= 39 |
| U18 | | <= 9 | <= 399 | | pairPercent <= 19, nearPercent <= 59 |
)";

// Limits on mp, vs, ag and the others appear in changing combinations, so a blank cell matters as
// much as a filled one: X1 asks for cp at most 6, verifyScore equal to 128 and pairPercent at most
// 9, and holds for any mp. X6 is limited to type 10 through its last column. From X68 to X85 the
// last column adds cp < mp to the bounds in the other cells. Build appends the X94 rows after X93.
const char* const kUpdateXText = R"(
| rule | cp | mp | vs | ag | sum | verifyScore | overlapArea | nearPercent | pairPercent | other |
| X1 | <= 6 |  |  |  |  | == 128 |  |  | <= 9 |  |
| X2 |  | <= 14 | <= 205 |  |  | == 128 |  |  |  |  |
| X3 | <= 16 |  | <= 200 | <= 170 |  | == 128 |  |  |  |  |
| X4 | <= 13 | <= 16 | <= 214 |  |  | == 128 |  | <= 50 | <= 21 |  |
| X5 |  | <= 17 | <= 205 | <= 170 |  | == 128 |  |  | <= 18 |  |
| X6 | <= 13 | <= 17 |  |  | <= 417 |  | <= 95 | <= 42 | <= 34 | type 10 only, skewHigh == 1, pq <= 48 |
| X7 | <= 3 | <= 7 |  |  |  |  | <= 60 | <= 50 |  |  |
| X8 | <= 4 | <= 11 |  |  | <= 427 | <= 234 | <= 110 |  | <= 24 |  |
| X9 | <= 3 | <= 10 |  |  | <= 438 | <= 225 | <= 56 |  | <= 45 |  |
| X10 | <= 4 | <= 6 |  |  | <= 448 | <= 226 | <= 61 |  | <= 28 |  |
| X11 | <= 5 | <= 7 |  |  |  |  | <= 52 |  | <= 35 | vsum <= 665 |
| X12 | <= 5 | <= 9 |  |  |  |  | <= 55 | <= 62 |  | vsum <= 655 |
| X13 | <= 5 | <= 16 | <= 205 |  |  | <= 234 |  |  | <= 15 |  |
| X14 | <= 5 | <= 13 | <= 212 |  |  | <= 233 |  |  | <= 21 |  |
| X15 | <= 6 | <= 8 |  |  |  |  | <= 50 | <= 45 |  | vsum <= 664 |
| X16 | <= 8 | <= 10 | <= 224 |  |  | <= 236 | <= 125 |  | <= 18 |  |
| X17 | <= 7 | <= 8 | <= 221 |  |  | <= 223 | <= 64 |  | <= 42 |  |
| X18 | <= 5 | <= 10 | <= 220 |  |  | <= 230 | <= 91 |  | <= 20 |  |
| X19 | <= 5 | <= 6 | <= 227 |  |  | <= 227 | <= 87 |  | <= 15 |  |
| X20 | <= 9 | <= 13 | <= 213 | <= 192 |  |  | <= 111 |  | <= 23 |  |
| X21 | <= 12 | <= 18 | <= 200 | <= 196 |  |  | <= 98 |  | <= 42 |  |
| X22 | <= 13 | <= 18 | <= 200 | <= 194 |  |  | <= 102 |  | <= 26 |  |
| X23 | <= 10 |  | <= 215 | <= 198 |  |  | <= 110 |  | <= 12 |  |
| X24 | <= 10 |  | <= 205 | <= 196 |  |  | <= 112 |  | <= 24 |  |
| X25 |  | <= 14 | <= 211 | <= 197 |  | <= 224 | <= 80 |  | <= 33 |  |
| X26 | <= 12 |  | <= 204 | <= 189 |  |  | <= 124 |  | <= 22 |  |
| X27 | <= 11 | <= 16 | <= 212 | <= 178 |  |  | <= 116 |  | <= 24 |  |
| X28 | <= 11 | <= 18 | <= 196 | <= 170 |  |  | <= 127 |  | <= 24 |  |
| X29 | <= 13 | <= 16 | <= 194 | <= 188 |  |  | <= 86 |  | <= 43 |  |
| X30 | <= 13 | <= 16 | <= 196 | <= 167 |  |  | <= 95 |  | <= 31 |  |
| X31 | <= 14 | <= 16 | <= 203 | <= 152 |  |  | <= 93 |  | <= 30 |  |
| X32 | <= 13 | <= 15 | <= 205 | <= 187 |  |  | <= 164 |  | <= 12 |  |
| X33 | <= 9 | <= 10 | <= 215 | <= 199 |  |  | <= 110 |  | <= 18 |  |
| X34 |  | <= 10 | <= 209 | <= 190 |  |  |  |  | <= 14 |  |
| X35 |  | <= 10 | <= 215 | <= 185 |  |  | <= 128 |  | <= 11 |  |
| X36 | <= 4 | <= 11 | <= 224 |  |  |  | <= 117 |  | <= 20 |  |
| X37 | <= 4 | <= 11 | <= 217 |  |  |  | <= 135 |  | <= 12 |  |
| X38 | <= 5 | <= 11 | <= 218 |  |  |  | <= 120 |  | <= 16 |  |
| X39 | <= 7 | <= 12 | <= 212 |  | <= 408 | <= 231 |  | <= 48 | <= 19 |  |
| X40 | <= 6 | <= 11 | <= 214 |  | <= 422 | <= 231 |  | <= 39 | <= 19 |  |
| X41 | <= 7 | <= 11 | <= 218 |  | <= 429 | <= 227 | <= 81 |  | <= 32 |  |
| X42 | <= 9 | <= 12 | <= 214 |  | <= 426 | <= 228 | <= 95 | <= 47 | <= 35 |  |
| X43 | <= 6 | <= 11 | <= 218 |  | <= 429 | <= 230 | <= 100 |  | <= 28 |  |
| X44 | <= 7 | <= 11 | <= 220 |  |  | <= 230 | <= 119 |  | <= 15 |  |
| X45 | <= 6 | <= 11 | <= 223 | <= 211 |  | <= 224 |  | <= 51 |  |  |
| X46 | <= 10 | <= 14 | <= 210 | <= 186 |  |  | <= 111 |  |  |  |
| X47 | <= 10 | <= 15 | <= 210 |  | <= 390 |  |  | <= 60 |  |  |
| X48 | <= 9 | <= 15 | <= 208 | <= 205 |  |  |  | <= 50 | <= 30 |  |
| X49 | <= 10 |  | <= 201 |  | <= 405 | <= 224 | <= 90 |  | <= 40 |  |
| X50 | <= 8 | <= 13 | <= 210 | <= 205 |  |  | <= 118 |  | <= 22 |  |
| X51 | <= 9 | <= 12 | <= 212 | <= 205 |  |  | <= 80 |  | <= 30 |  |
| X52 | <= 7 |  | <= 210 |  |  | <= 233 | <= 129 |  | <= 19 |  |
| X53 | <= 9 |  | <= 200 |  |  |  | <= 135 |  | <= 27 |  |
| X54 | <= 11 |  | <= 209 | <= 165 |  |  | <= 75 |  |  |  |
| X55 | <= 11 |  | <= 196 | <= 177 |  |  | <= 112 |  | <= 27 |  |
| X56 |  | <= 13 | <= 209 | <= 187 |  |  | <= 100 |  |  |  |
| X57 | <= 6 |  | <= 219 |  |  | <= 232 | <= 111 |  | <= 23 |  |
| X58 | <= 7 |  | <= 217 | <= 199 |  |  | <= 125 |  | <= 20 |  |
| X59 | <= 12 |  | <= 205 | <= 197 |  |  | <= 101 |  | <= 25 |  |
| X60 |  | <= 15 | <= 200 |  |  |  | <= 110 |  | <= 26 |  |
| X61 |  | <= 14 | <= 207 | <= 201 |  |  | <= 100 |  | <= 25 |  |
| X62 | <= 6 |  | <= 223 |  |  | <= 223 | <= 53 |  | <= 39 |  |
| X63 | <= 7 |  | <= 219 | <= 213 |  | <= 224 | <= 74 |  | <= 26 |  |
| X64 | <= 6 |  | <= 222 | <= 225 |  | <= 226 | <= 68 |  | <= 29 |  |
| X65 | <= 8 |  | <= 209 |  |  |  | <= 105 |  | <= 25 |  |
| X66 |  | <= 14 |  | <= 168 |  |  | <= 80 |  |  |  |
| X67 |  | <= 13 | <= 209 | <= 189 |  | <= 222 | <= 85 |  |  |  |
| X68 | <= 9 | <= 15 | <= 211 |  |  | <= 228 | <= 121 |  | <= 18 | cp < mp |
| X69 | <= 10 |  | <= 209 | <= 190 |  |  | <= 100 |  | <= 21 | cp < mp |
| X70 | <= 11 |  | <= 206 | <= 196 |  | <= 225 | <= 100 |  | <= 23 | cp < mp |
| X71 | <= 11 |  | <= 201 | <= 180 |  |  | <= 95 | <= 45 |  | cp < mp |
| X72 | <= 13 | <= 17 | <= 208 | <= 201 |  |  | <= 115 |  | <= 20 | cp < mp |
| X73 | <= 9 | <= 13 | <= 212 | <= 199 |  |  | <= 121 |  | <= 18 | cp < mp |
| X74 | <= 9 | <= 14 | <= 217 | <= 195 |  |  | <= 78 |  | <= 19 | cp < mp |
| X75 | <= 8 |  | <= 203 | <= 195 |  |  | <= 135 |  | <= 21 | cp < mp |
| X76 | <= 10 | <= 16 | <= 205 | <= 200 |  |  | <= 106 |  | <= 26 | cp < mp |
| X77 | <= 12 | <= 17 | <= 208 | <= 191 |  | <= 228 | <= 128 |  | <= 25 | cp < mp |
| X78 | <= 10 |  | <= 209 | <= 195 |  |  | <= 117 | <= 60 | <= 21 | cp < mp |
| X79 | <= 12 |  | <= 202 | <= 180 |  |  |  | <= 45 | <= 18 | cp < mp |
| X80 | <= 11 |  | <= 204 | <= 204 |  |  | <= 85 |  | <= 30 | cp < mp |
| X81 | <= 10 |  | <= 207 | <= 198 |  |  | <= 105 |  | <= 26 | cp < mp |
| X82 |  | <= 16 | <= 201 |  | <= 388 |  |  |  | <= 15 | cp < mp |
| X83 | <= 11 |  | <= 201 |  | <= 388 | <= 217 | <= 100 |  | <= 35 | cp < mp |
| X84 | <= 11 |  | <= 201 |  | <= 388 |  |  | <= 40 | <= 17 | cp < mp |
| X85 | <= 13 |  | <= 201 |  | <= 388 |  | <= 115 |  | <= 15 | cp < mp |
| X86 | <= 4 |  |  | <= 202 |  |  | <= 107 |  | <= 20 |  |
| X87 | <= 5 | <= 8 | <= 211 |  |  |  | <= 65 |  | <= 32 |  |
| X88 | <= 9 |  | <= 206 |  |  | <= 231 | <= 114 |  | <= 28 |  |
| X89 | <= 8 | <= 15 | <= 211 | <= 182 |  |  | <= 120 |  | <= 22 |  |
| X90 |  | <= 14 | <= 209 | <= 190 |  |  | <= 145 | <= 40 | <= 20 |  |
| X91 |  | <= 15 | <= 201 | <= 191 |  |  | <= 106 | <= 44 | <= 20 |  |
| X92 | <= 11 | <= 13 | <= 215 | <= 185 |  |  | <= 90 |  | <= 30 |  |
| X93 | <= 11 |  | <= 207 | <= 185 |  |  | <= 95 |  | <= 30 |  |
)";

// With cp 12, sum 418, overlapArea 92 and pairPercent 35, Z1 fails on overlapArea, Z2 to Z5 on cp,
// and Z6 and Z7 on pairPercent, so Z8 is the first to hold, with each of its four limits met
// exactly. Z11 to Z14 bound mp and leave cp open.
const char* const kUpdateZText = R"(
| rule | cp | mp | vs | sum | overlapArea | pairPercent |
| Z1 | <= 14 | | <= 210 | <= 409 | <= 64 | |
| Z2 | <= 9 | | | <= 419 | <= 89 | <= 44 |
| Z3 | <= 11 | | | <= 418 | <= 76 | <= 41 |
| Z4 | <= 10 | | | <= 435 | <= 79 | <= 34 |
| Z5 | <= 11 | | | <= 394 | <= 79 | <= 47 |
| Z6 | <= 12 | | | <= 429 | <= 99 | <= 31 |
| Z7 | <= 12 | | | <= 431 | <= 99 | <= 19 |
| Z8 | <= 12 | | | <= 418 | <= 92 | <= 35 |
| Z9 | <= 13 | | | <= 399 | <= 90 | <= 30 |
| Z10 | <= 9 | | | <= 439 | <= 66 | <= 49 |
| Z11 | | <= 12 | | <= 404 | <= 127 | <= 24 |
| Z12 | | <= 14 | | <= 399 | <= 127 | <= 14 |
| Z13 | | <= 15 | | <= 399 | <= 127 | <= 19 |
| Z14 | | <= 14 | | <= 384 | <= 127 | <= 29 |
)";

// pq is a lower bound here, so more rows come within reach as it grows: at 165 the rows P1 to P15
// can hold, and P16 needs 166. "any" sets no bound, which keeps Z15 to Z17 and F1 to F4 open at
// every pq. P11 is limited to type 24 and shows why the last column is cut at "; " before it is
// cut at ", ".
const char* const kUpdatePText = R"(
| rule | pq | cp | mp | vs | sum | overlapArea | pairPercent | other |
| Z15 | any |  | <= 14 |  | <= 394 | <= 109 | <= 34 |  |
| Z16 | any |  | <= 9 |  | <= 414 | <= 127 | <= 19 |  |
| Z17 | any | <= 12 |  | <= 211 | <= 419 | <= 64 | <= 39 |  |
| P1 | >= 121 | <= 10 | <= 20 |  | <= 394 | <= 89 | <= 39 |  |
| P2 | >= 121 | <= 11 | <= 19 |  | <= 399 | <= 79 | <= 44 |  |
| P3 | >= 131 | <= 12 | <= 19 |  | <= 407 | <= 119 | <= 24 |  |
| P4 | >= 131 | <= 10 | <= 14 |  | <= 407 | <= 79 | <= 34 |  |
| P5 | >= 146 | <= 18 | <= 19 |  | <= 405 | <= 127 | <= 34 |  |
| P6 | >= 146 | <= 15 | <= 23 |  | <= 404 | <= 89 | <= 39 |  |
| P7 | >= 146 | <= 13 | <= 15 |  | <= 414 | <= 89 | <= 15 |  |
| P8 | >= 146 | <= 11 | <= 15 |  | <= 414 | <= 79 | <= 34 |  |
| P9 | >= 146 | <= 15 | <= 19 |  | <= 404 | <= 69 | <= 44 |  |
| P10 | >= 146 | <= 11 | <= 16 |  | <= 424 | <= 54 | <= 44 |  |
| P11 | >= 156 | <= 11 | <= 14 | <= 223 | <= 436 | <= 50 | <= 45 | type 24 only; nearPercent <= 70, verifyScore <= 221 |
| P12 | >= 161 |  | <= 9 |  | <= 449 | <= 49 |  |  |
| P13 | >= 161 | <= 8 | <= 12 |  | <= 439 | <= 84 |  |  |
| P14 | >= 161 | <= 12 | <= 20 |  | <= 414 | <= 84 | <= 39 |  |
| P15 | >= 161 | <= 15 | <= 21 |  | <= 417 | <= 79 | <= 39 |  |
| P16 | >= 166 | <= 12 | <= 18 |  | <= 424 | <= 139 | <= 24 |  |
| P17 | >= 166 |  | <= 13 |  | <= 414 | <= 139 | <= 19 |  |
| P18 | >= 166 | <= 15 | <= 21 |  | <= 407 | <= 109 | <= 34 |  |
| P19 | >= 166 | <= 13 | <= 22 |  | <= 414 | <= 99 | <= 45 |  |
| P20 | >= 166 | <= 12 | <= 17 |  | <= 414 | <= 94 | <= 39 |  |
| P21 | >= 166 | <= 6 | <= 9 |  | <= 435 | <= 89 | <= 24 |  |
| P22 | >= 166 | <= 13 | <= 17 |  | <= 422 | <= 84 | <= 45 |  |
| P23 | >= 166 | <= 8 | <= 12 |  | <= 439 | <= 84 |  |  |
| P24 | >= 166 | <= 13 | <= 18 |  | <= 445 | <= 75 | <= 34 |  |
| P25 | >= 166 |  | <= 9 |  | <= 449 | <= 49 |  |  |
| P26 | >= 166 | <= 5 | <= 9 |  | <= 454 | <= 44 | <= 39 |  |
| P27 | >= 180 | <= 17 | <= 19 |  | <= 435 | <= 139 | <= 24 |  |
| P28 | >= 180 | <= 7 | <= 7 |  | <= 434 | <= 129 | <= 14 |  |
| P29 | >= 180 | <= 13 | <= 20 |  | <= 404 | <= 124 | <= 39 |  |
| P30 | >= 180 | <= 15 | <= 21 |  | <= 394 | <= 119 | <= 24 |  |
| P31 | >= 180 | <= 12 | <= 22 |  | <= 404 | <= 114 | <= 34 |  |
| P32 | >= 180 | <= 6 | <= 11 |  | <= 447 | <= 109 | <= 19 |  |
| P33 | >= 180 | <= 13 | <= 19 |  | <= 414 | <= 104 | <= 29 |  |
| P34 | >= 180 | <= 11 | <= 15 |  | <= 440 | <= 99 | <= 27 |  |
| P35 | >= 180 | <= 11 | <= 20 |  | <= 429 | <= 99 | <= 39 |  |
| P36 | >= 180 | <= 12 | <= 13 |  | <= 442 | <= 84 | <= 21 | nearPercent <= 46 |
| P37 | >= 180 | <= 6 | <= 13 |  | <= 450 | <= 84 | <= 34 |  |
| P38 | >= 180 | <= 12 | <= 21 |  | <= 419 | <= 79 | <= 50 |  |
| P39 | >= 180 | <= 15 | <= 21 |  | <= 404 | <= 79 | <= 39 |  |
| P40 | >= 180 | <= 7 | <= 10 |  | <= 449 | <= 74 | <= 34 |  |
| P41 | >= 180 | <= 8 | <= 10 |  | <= 447 | <= 69 | <= 39 |  |
| P42 | >= 180 | <= 9 | <= 11 |  | <= 455 | <= 67 | <= 44 |  |
| P43 | >= 191 | <= 10 | <= 13 |  | <= 434 | <= 134 | <= 24 |  |
| P44 | >= 191 | <= 6 | <= 7 |  | <= 439 | <= 119 | <= 9 |  |
| P45 | >= 191 | <= 11 | <= 13 |  | <= 425 | <= 104 | <= 29 |  |
| P46 | >= 191 | <= 14 | <= 20 |  | <= 399 | <= 104 | <= 39 |  |
| P47 | >= 191 | <= 11 | <= 15 |  | <= 440 | <= 84 | <= 49 |  |
| P48 | >= 191 | <= 13 | <= 17 |  | <= 434 | <= 79 | <= 39 |  |
| P49 | >= 191 | <= 12 | <= 17 |  | <= 424 | <= 59 | <= 49 |  |
| F1 | any |  | <= 12 |  | <= 443 | <= 69 |  |  |
| F2 | any |  | <= 17 |  | <= 415 | <= 69 |  |  |
| F3 | any |  | <= 18 |  | <= 407 | <= 64 |  |  |
| F4 | any |  | <= 12 |  | <= 421 | <= 139 |  |  |
)";

// The table does not show the whole rule: Build adds cp < mp to each row through the extra
// argument of ParseRows. With cp 5 and mp 5 the cp cell of M2.1 is met, but the row still fails.
const char* const kMatchBlock2Text = R"(
| rule | cp | vs | ag | overlapArea |
| M2.1 | <= 5 | <= 202 | <= 201 | |
| M2.2 | <= 5 | <= 212 | <= 201 | <= 85 |
| M2.3 | <= 6 | <= 218 | <= 203 | <= 40 |
)";

// M3.1 bounds cp and leaves mp open, and the other rows do the reverse. Build puts the rows of
// kMatchBlock3T10Text behind M3.9 and not next to M3.5, so when rows from both texts hold,
// FirstHolding gives the name from this one.
const char* const kMatchBlock3Text = R"(
| rule | cp | mp | sum | vs | overlapArea |
| M3.1 | <= 6 | | <= 400 | | <= 127 |
| M3.2 | | <= 7 | <= 439 | | <= 49 |
| M3.3 | | <= 7 | <= 429 | | <= 74 |
| M3.4 | | <= 6 | <= 415 | | <= 94 |
| M3.5 | | <= 12 | <= 410 | <= 217 | <= 95 |
| M3.6 | | <= 15 | <= 395 | | <= 104 |
| M3.7 | | <= 8 | <= 390 | <= 215 | |
| M3.8 | | <= 11 | <= 385 | <= 209 | |
| M3.9 | | <= 15 | <= 380 | <= 204 | |
)";

// Rows with a bound on overlapArea come first and rows with a bound on vs after them. With mp 8,
// sum 409 and overlapArea 90, M4.1 and M4.2 fail because 90 is above 74, and M4.3 holds, since it
// allows 104.
const char* const kMatchBlock4Text = R"(
| rule | cp | mp | sum | vs | overlapArea |
| M4.1 | | <= 8 | <= 416 | | <= 74 |
| M4.2 | | <= 10 | <= 412 | | <= 74 |
| M4.3 | | <= 8 | <= 409 | | <= 104 |
| M4.4 | | <= 10 | <= 404 | | <= 104 |
| M4.5 | | <= 6 | <= 415 | | <= 127 |
| M4.6 | <= 5 | <= 9 | <= 415 | | <= 127 |
| M4.7 | | <= 16 | <= 385 | <= 215 | |
| M4.8 | | <= 12 | <= 400 | <= 199 | |
| M4.9 | | <= 12 | <= 390 | <= 215 | |
| M4.10 | | <= 10 | <= 395 | <= 215 | |
| M4.11 | | <= 8 | <= 400 | <= 219 | |
| M4.12 | | <= 7 | <= 408 | <= 219 | |
)";

// Build adds cp < mp to these rows as it does for block 2. Going down the table, the limit on cp
// rises from 4 to 9 while those on sum and vs fall, from 410 to 372 and from 210 to 196, so a
// larger cp needs stricter values elsewhere.
const char* const kMatchBlock5Text = R"(
| rule | cp | mp | sum | vs |
| M5.1 | <= 4 | <= 12 | <= 410 | <= 210 |
| M5.2 | <= 6 | <= 12 | <= 405 | <= 208 |
| M5.3 | <= 8 | <= 12 | <= 400 | <= 205 |
| M5.4 | <= 9 | <= 18 | <= 372 | <= 196 |
)";

// Nothing in the text says that these rows are for type 10; WithTypes sets that mask in Build.
// Parsed on their own, the rows would hold for whatever types a fresh row admits.
const char* const kMatchBlock3T10Text = R"(
| rule | mp | sum | vs | overlapArea |
| M3.5a | <= 12 | <= 419 | <= 207 | <= 44 |
| M3.5b | <= 9 | <= 411 | <= 209 | <= 71 |
| M3.5c | <= 14 | <= 399 | <= 204 | <= 64 |
| M3.5d | <= 14 | <= 403 | <= 199 | <= 78 |
| M3.5e | <= 16 | <= 395 | <= 204 | <= 68 |
)";

// Close to kMatchBlock3Text but not the same: rows 2, 5 and 6 differ and the other six have equal
// bounds. With mp 7, sum 439 and overlapArea 49, M3.2 holds, while S3.2 fails because it allows mp
// up to 5 and overlapArea up to 39. Keep the two tables apart when changing one of them.
const char* const kT7Block3Text = R"(
| rule | cp | mp | sum | vs | overlapArea |
| S3.1 | <= 6 | | <= 400 | | <= 127 |
| S3.2 | | <= 5 | <= 439 | | <= 39 |
| S3.3 | | <= 7 | <= 429 | | <= 74 |
| S3.4 | | <= 6 | <= 415 | | <= 94 |
| S3.5 | | <= 11 | <= 409 | | <= 94 |
| S3.6 | | <= 15 | <= 394 | | <= 104 |
| S3.7 | | <= 8 | <= 390 | <= 215 | |
| S3.8 | | <= 11 | <= 385 | <= 209 | |
| S3.9 | | <= 15 | <= 380 | <= 204 | |
)";

// Two conditions come from Build and are not visible here: each row also needs levelB >= 2, and
// L3, L4 and L5 are limited to type 10. For L7 and L8 the added term changes nothing, since they
// already ask for levelB >= 3.
const char* const kPreFilterLText = R"(
| rule | overlapArea | matchedPairs | verifyScore2 | agreeSecond | pairPercent | other |
| L1 | <= 59 | <= 8 | <= 213 | <= 212 | | |
| L2 | <= 97 | <= 14 | <= 204 | <= 201 | <= 29 | |
| L3 | <= 91 | <= 15 | <= 205 | <= 212 | <= 26 | nearPercent <= 34, p <= 32 |
| L4 | <= 127 | <= 18 | <= 193 | <= 216 | <= 22 | skewVeryHigh == 1, p <= 46 |
| L5 | <= 121 | <= 12 | <= 190 | <= 213 | <= 18 | skewHigh == 1, p <= 40 |
| L6 | <= 108 | <= 14 | <= 192 | <= 202 | <= 26 | |
| L7 | <= 104 | <= 16 | <= 199 | | <= 36 | levelB >= 3 |
| L8 | <= 92 | <= 9 | <= 214 | | <= 23 | levelB >= 3 |
| L9 | <= 94 | <= 9 | <= 204 | <= 209 | <= 30 | state >= 1 |
)";

// The plain numbers are upper bounds, so F1 reads: state at least 5, consistentPairs and
// matchedPairs at most 16, verifyScore2 at most 192, and so on, with skewHigh equal to 1. The
// state cells form three bands, up to 1, 2 to 4, and from 5, which do not overlap, so a given
// state can reach the rows of one band only: state 3 can reach F14 to F21.
const char* const kPreFilterFText = R"(
| rule | state | consistentPairs | matchedPairs | verifyScore2 | s | agreeSecond | pairPercent | nearPercent | overlapArea | p | flag |
| F1 | >= 5 | 16 | 16 | 192 | | 210 | 23 | | 113 | 35 | skewHigh |
| F2 | >= 5 | 14 | 17 | 210 | | 214 | 32 | 42 | 99 | 48 | skewHigh |
| F3 | >= 5 | 13 | 15 | 212 | | 200 | 30 | | 89 | 53 | skewHigh |
| F4 | <= 1 | 14 | 16 | 204 | | | 40 | 65 | 71 | 85 | |
| F5 | <= 1 | 13 | 15 | 207 | | | 25 | 65 | 77 | 95 | |
| F6 | <= 1 | 7 | 10 | 207 | | | 22 | 55 | 89 | 95 | |
| F7 | <= 1 | 13 | 16 | | 412 | | 25 | 42 | 117 | 60 | |
| F8 | <= 1 | 9 | 13 | 200 | | | 23 | 52 | 113 | 40 | |
| F9 | <= 1 | 7 | 10 | | 418 | | 18 | 40 | 89 | 54 | skewHigh |
| F10 | <= 1 | 12 | 14 | | 420 | | 42 | 55 | 84 | 54 | skewHigh |
| F11 | <= 1 | 13 | 15 | 196 | | | 22 | 36 | 121 | 42 | skewVeryHigh |
| F12 | <= 1 | 11 | 18 | 196 | | | 32 | 54 | 111 | 42 | |
| F13 | <= 1 | 11 | 14 | 193 | | | 20 | 35 | 121 | 42 | |
| F14 | 2 to 4 | 13 | 17 | | 404 | | 20 | 33 | 109 | 45 | |
| F15 | 2 to 4 | 13 | 17 | | 424 | | 35 | 43 | 97 | 50 | skewHigh |
| F16 | 2 to 4 | 10 | 12 | | 415 | | 22 | | 114 | 30 | skewHigh |
| F17 | 2 to 4 | 11 | 13 | | 431 | | 34 | | 71 | 35 | |
| F18 | 2 to 4 | 11 | 11 | 192 | | | 20 | | 114 | 30 | |
| F19 | 2 to 4 | 12 | 14 | | 418 | | 22 | 44 | 105 | 32 | |
| F20 | 2 to 4 | 8 | 11 | 210 | | 218 | 45 | 58 | 64 | 28 | |
| F21 | 2 to 4 | 15 | 18 | | 410 | | 40 | 60 | 99 | 56 | |
)";

// The pairPercent limit of each rule is missing here and is added by WithKBands from the number in
// the name, so renaming or renumbering a row changes its bound. K1 is the one row that asks for a
// large overlapArea, at least 111; the others set an upper limit.
const char* const kCondLevelKText = R"(
| rule | consistentPairs | matchedPairs | s | overlapArea | other |
| K1 | <= 12 | <= 14 | <= 396 | >= 111 | nearPercent <= 38, skewHigh == 1 |
| K2 | <= 8 | <= 11 | <= 412 | <= 81 | probeQuality <= 51 |
| K3 | <= 10 | <= 14 | <= 417 | <= 89 | skewVeryHigh == 1, slotQuality <= 25 |
| K4 | <= 11 | <= 15 | <= 410 | <= 84 | probeQuality >= 72, slotQuality >= 72 |
| K5 | <= 13 | <= 17 | <= 395 | <= 77 | |
| K6 | <= 7 | <= 16 | <= 408 | <= 94 | skewVeryHigh == 1, probeQuality <= 22 |
| K7 | <= 10 | <= 18 | <= 406 | <= 87 | probeQuality >= 76, slotQuality >= 86 |
| K8 | <= 14 | <= 18 | <= 415 | <= 74 | skewHigh == 1 |
| K9 | <= 15 | <= 17 | <= 385 | <= 75 | skewVeryHigh == 1 |
| K10 | <= 7 | <= 11 | <= 420 | <= 52 | probeQuality <= 20, p <= 55 |
| K11 | <= 13 | <= 17 | <= 390 | <= 75 | skewVeryHigh == 1 |
| K12 | <= 12 | <= 16 | <= 383 | <= 72 | probeQuality <= 52, p <= 90 |
)";

// Build limits these rows to type 7. dense is mostly a lower bound, but R26 and R28 ask for exact
// values of dense and consistentPairs. R24 turns several limits round and wants pairPercent,
// nearPercent and s to be large, so its signs must not be evened out to match the rows around it.
// "st" in the last column is a bare name and means RF_ST == 1. The rows are not sorted by dense:
// R23 asks for 94 and R24 for 70.
const char* const kRejectR11Text = R"(
| rule | dense | pairPercent | consistentPairs | matchedPairs | nearPercent | verifyScore2 | s | agreeSecond | q | sq | overlapArea | other |
| R11 | >= 45 | <= 10 | <= 5 | | <= 33 | <= 207 | <= 405 | <= 199 | <= 29 | | >= 181 | |
| R12 | >= 45 | <= 14 | <= 8 | <= 11 | <= 30 | <= 202 | <= 410 | <= 211 | | | | st |
| R13 | >= 45 | <= 16 | <= 6 | <= 6 | <= 32 | <= 206 | <= 420 | <= 213 | | | | st |
| R14 | >= 47 | <= 12 | <= 10 | <= 10 | <= 35 | <= 208 | <= 419 | <= 209 | <= 40 | | <= 160 | |
| R15 | >= 50 | <= 27 | <= 11 | <= 13 | <= 45 | <= 200 | <= 405 | <= 209 | <= 29 | | <= 109 | |
| R16 | >= 50 | <= 21 | <= 7 | <= 13 | <= 35 | <= 210 | <= 412 | <= 204 | <= 44 | | <= 149 | |
| R17 | >= 55 | <= 17 | <= 8 | <= 13 | <= 35 | <= 205 | <= 406 | <= 204 | <= 35 | | <= 160 | |
| R18 | >= 57 | <= 18 | <= 15 | <= 18 | <= 35 | <= 205 | <= 411 | <= 206 | <= 35 | | <= 186 | |
| R19 | >= 60 | <= 55 | <= 5 | | <= 75 | <= 220 | | | <= 29 | | <= 49 | rotationDeg >= 89 |
| R20 | >= 60 | <= 17 | <= 11 | <= 14 | <= 33 | <= 203 | <= 408 | <= 204 | | | | st, q + sq <= 80 |
| R21 | >= 65 | <= 27 | <= 11 | | <= 40 | <= 211 | <= 415 | <= 204 | <= 14 | | >= 100 | |
| R22 | >= 65 | <= 38 | <= 5 | | <= 78 | <= 215 | | | <= 25 | | <= 50 | rotationDeg >= 85 |
| R23 | >= 94 | <= 50 | <= 11 | | <= 70 | <= 210 | <= 412 | <= 204 | <= 14 | | <= 84 | |
| R24 | >= 70 | >= 70 | <= 8 | | >= 80 | <= 210 | >= 430 | <= 224 | <= 24 | | <= 45 | rotationDeg >= 89 |
| R25 | >= 23 | <= 20 | <= 11 | | <= 40 | <= 190 | <= 379 | <= 189 | <= 59 | | <= 188 | |
| R26 | == 1 | <= 12 | == 8 | | <= 43 | <= 195 | <= 400 | <= 205 | <= 82 | | <= 172 | |
| R27 | >= 25 | <= 80 | <= 7 | | <= 100 | <= 210 | <= 419 | <= 209 | <= 54 | <= 49 | <= 95 | |
| R28 | == 18 | <= 14 | == 4 | | <= 39 | <= 205 | <= 415 | <= 210 | <= 64 | <= 44 | <= 160 | |
| R29 | >= 11 | <= 29 | <= 10 | | <= 39 | <= 205 | <= 411 | <= 207 | <= 70 | <= 49 | <= 125 | |
| R30 | >= 11 | <= 29 | <= 7 | | <= 41 | <= 205 | <= 411 | <= 207 | <= 70 | <= 44 | <= 135 | |
| R31 | >= 18 | <= 14 | <= 6 | <= 9 | <= 32 | | <= 415 | | <= 64 | <= 49 | | |
| R32 | >= 18 | <= 23 | <= 11 | | <= 22 | <= 200 | <= 404 | <= 205 | <= 64 | <= 44 | <= 160 | |
| R33 | >= 18 | <= 17 | <= 11 | | <= 31 | <= 207 | <= 414 | <= 206 | <= 64 | <= 55 | <= 160 | |
| R34 | >= 16 | <= 23 | <= 7 | | <= 35 | <= 201 | <= 414 | <= 211 | <= 67 | <= 49 | <= 120 | |
| R35 | >= 25 | <= 20 | <= 15 | | <= 35 | <= 195 | <= 394 | <= 200 | <= 50 | | <= 130 | |
| R36 | >= 18 | <= 12 | <= 10 | | <= 31 | <= 205 | <= 404 | <= 199 | <= 59 | <= 49 | >= 204 | |
| R37 | >= 60 | <= 35 | <= 8 | | <= 45 | <= 205 | <= 419 | <= 217 | <= 34 | | <= 100 | |
| R38 | >= 65 | <= 40 | <= 8 | | <= 70 | <= 210 | <= 429 | <= 217 | <= 31 | | <= 78 | |
| R39 | >= 65 | <= 50 | <= 6 | | <= 50 | <= 205 | <= 419 | <= 213 | <= 24 | | <= 65 | |
| R40 | >= 65 | <= 18 | <= 9 | | <= 35 | <= 205 | <= 409 | <= 207 | <= 19 | | <= 132 | |
| R41 | >= 65 | <= 24 | <= 13 | | <= 40 | <= 210 | <= 404 | <= 194 | <= 25 | | <= 135 | |
| R42 | >= 65 | <= 40 | <= 13 | | <= 35 | <= 205 | <= 404 | <= 199 | <= 15 | | <= 100 | |
| R43 | >= 65 | <= 35 | <= 12 | | <= 60 | <= 205 | <= 404 | <= 201 | <= 16 | | <= 110 | |
| R44 | >= 70 | <= 40 | <= 12 | | <= 55 | <= 215 | <= 414 | <= 201 | <= 13 | | <= 95 | |
| R45 | >= 70 | <= 30 | <= 12 | | <= 50 | <= 210 | <= 404 | <= 201 | <= 13 | | <= 110 | |
| R46 | >= 75 | <= 50 | <= 8 | | <= 45 | <= 210 | <= 429 | <= 219 | <= 14 | <= 69 | <= 70 | |
| R47 | >= 80 | <= 20 | <= 10 | | <= 45 | <= 210 | <= 404 | <= 196 | <= 25 | | <= 125 | |
| R48 | >= 80 | <= 40 | <= 12 | | <= 65 | <= 210 | <= 414 | <= 210 | <= 13 | | <= 85 | |
| R49 | >= 85 | <= 40 | <= 15 | | <= 55 | <= 210 | <= 404 | <= 196 | <= 25 | | <= 125 | |
)";

// Condition lines of the rules stated in prose.

const char* const kUpdateSmallOpenText = R"(
US2|a: mp >= 17, overlapArea <= 94, cp <= 9, sum <= 406
US2|b: overlapArea >= 125, sum <= 410, mp <= 11, cp < mp
)";

// A row can only AND its terms, so a rule with alternatives is written as several rows whose names
// share the part before the bar. Here three conditions are common, and then either cp and ag or mp
// and sum have to be small. The bar is not at the start of the line, so the parser does not take
// the line for a table.
const char* const kUpdateX94Text = R"(
X94|a: verifyScore == 128, pairPercent <= 10, cp < mp, cp <= 12, ag <= 165
X94|b: verifyScore == 128, pairPercent <= 10, cp < mp, mp <= 14, sum <= 400
)";

// The braces limit the rule to type 10, which does the same as "type 10 only" in a table.
const char* const kUpdateU6aText = R"(
U6a {10}: mp <= 13, sum <= 438, overlapArea <= 55
)";

// Either bound is enough: an overlapArea of 39 holds whatever the sum is, and a sum of 389 holds
// whatever the overlapArea is. Build appends these rows after F4 of the P table.
const char* const kUpdateF5Text = R"(
F5|ov: overlapArea <= 39
F5|sum: sum <= 389
)";

// M1.1 is two alternatives, a skew flag or a small consistentPairs, each with the same limits on
// sum and mp. M1.1 tests skewHigh == 1 and M1.4 tests skewHigh != 0, so a value of 2 would meet
// the second and not the first.
const char* const kMatchBlock1Text = R"(
M1.1|skew: skewHigh == 1, sum <= 389, mp <= 14
M1.1|cp: consistentPairs <= 6, sum <= 389, mp <= 14
M1.3: verifyScore == 128, probeTag != 0
M1.4|cp: verifyScore == 128, agreeSecond <= 174, consistentPairs <= 5
M1.4|skew: verifyScore == 128, agreeSecond <= 174, skewHigh != 0
M1.4|ov: verifyScore == 128, agreeSecond <= 174, consistentPairs <= 12, overlapArea <= 179
)";

// Compared with M1.1 the limit on mp is wider, 18 against 14, but sum has to be 20 lower and cp
// below mp. With mp 16, sum 365 and cp 10, M1.1 fails on mp and M1.2 can hold.
const char* const kMatchBlock1M12Text = R"(
M1.2|skew: skewHigh == 1, sum <= 369, mp <= 18, cp < mp
M1.2|cp: consistentPairs <= 6, sum <= 369, mp <= 18, cp < mp
)";

// M6.2: the third alternative compares the threshold offset with 420 and
// always holds.
const char* const kMatchBlock6Text = R"(
M6.1: cp <= 9, vs <= 204, sum <= 384
M6.2: cp <= 5, mp <= 9
)";

// The bounds in SL1 to SL6 are given, and the rows with the prefix were chosen for this build. vfo
// reads RF_VFO, a different field from verifyScore. SL11 to SL13 have few conditions but are
// limited to types 10 and 24: for type 24 a rotationDeg of 60 is enough for SL13, and for type 7
// the same value has no effect.
const char* const kMatchSmallListText = R"(
SL1: overlapArea <= 104, cp <= 4, mp <= 8, sum <= 414
SL2: overlapArea <= 104, cp <= 10, mp <= 17, sum <= 375
SL3: cp <= 14, vs <= 200, nearPercent <= 60, sum <= 380
SL4: vs <= 196, cp <= 11, nearPercent <= 56, sum <= 385, pairPercent <= 24
SL5: cp <= 10, mp <= 15, vs <= 210, nearPercent <= 60, sum <= 390
SL6: cp <= 9, mp <= 12, vs <= 210, nearPercent <= 50, pairPercent <= 15, sum <= 399
fill:SL7: cp <= 6, mp <= 10, vfo <= 220, sum <= 405, overlapArea <= 120
fill:SL8: cp <= 8, mp <= 12, nearPercent <= 45, pairPercent <= 20, sum <= 410
fill:SL9 {10}: cp <= 12, mp <= 16, vs <= 205, nearPercent <= 50, pairPercent <= 25, sum <= 395
fill:SL10 {10}: cp <= 5, mp <= 9, vfo <= 226, sum <= 420, overlapArea <= 100
fill:SL11 {10,24}: cp <= 15, sum <= 423
fill:SL12 {10,24}: cp <= 15, agreeAll <= 213
fill:SL13 {10,24}: rotationDeg >= 60
)";

// One of the two is enough. The limits are inclusive, so an overlapArea of 34 holds and 35 needs a
// pairPercent of at most 7.
const char* const kMatchSmallTailText = R"(
QT|ov: overlapArea <= 34
QT|pp: pairPercent <= 7
)";

// The pq bound is strict: 100 fails and 101 passes. It is repeated in each row, so the row can be
// tested without checking pq beforehand.
const char* const kMatchTail100Text = R"(
QT100.1: pq > 100, overlapArea <= 134, sum <= 394, mp <= 14, pairPercent <= 14
QT100.2: pq > 100, overlapArea <= 127, sum <= 379, mp <= 16, pairPercent <= 34
QT100.3: pq > 100, overlapArea <= 89, sum <= 389, mp <= 16, pairPercent <= 31
fill:QT100.4: pq > 100, overlapArea <= 79, sum <= 399, mp <= 12, pairPercent <= 29
)";

// These limits do not exclude the rows of the previous table: a pq of 131 satisfies the pq
// condition of this text, of kMatchTail100Text and of kMatchTail130Text. Which table counts for a
// given case is up to the code that uses them.
const char* const kMatchTail115Text = R"(
QT115.1: pq > 115, sum <= 389, overlapArea <= 129, mp <= 16, pairPercent <= 17
QT115.2: pq > 115, overlapArea <= 119, sum <= 394, mp <= 10, pairPercent <= 9
fill:QT115.3: pq > 115, overlapArea <= 99, sum <= 399, mp <= 14, pairPercent <= 29
)";

// All three rows carry the prefix, so each bound here is a chosen value, and each row has filled
// set to true.
const char* const kMatchTail130Text = R"(
fill:QT130.1: pq > 130, overlapArea <= 139, sum <= 399, mp <= 16, pairPercent <= 19
fill:QT130.2: pq > 130, overlapArea <= 104, sum <= 404, mp <= 14, pairPercent <= 29
fill:QT130.3: pq > 130, overlapArea <= 129, sum <= 394, mp <= 18, pairPercent <= 34
)";

// "Q71" without an operator stands for RF_Q71 == 1. G4.1 is G3 with this flag added: the flag
// allows an overlapArea of 139 where G3 stops at 84, and alternative b trades a larger mp, 13
// against 9, for a smaller sum, 404 against 419.
const char* const kT7GroupsText = R"(
G1: skewHigh != 0, sum <= 369, pairPercent <= 19
G2.1: cp <= 7, mp <= 13, sum <= 399
G2.2: cp <= 9, mp <= 17, sum <= 391, vs <= 199
G2.3: cp <= 13, mp <= 14, sum <= 389, vs <= 199
G2.4: mp <= 17, sum <= 364, pairPercent <= 24
G3: cp <= 5, overlapArea <= 84, mp <= 9, sum <= 419
G4.1|a: Q71, cp <= 5, overlapArea <= 139, mp <= 9, sum <= 419
G4.1|b: Q71, cp <= 5, overlapArea <= 139, mp <= 13, sum <= 404
G4.2: Q71, sum <= 399, mp <= 11, overlapArea <= 159
G4.3: Q71, cp <= 5, mp <= 12, sum <= 419, overlapArea <= 127
G4.4: Q71, cp <= 9, mp <= 14, sum <= 419, overlapArea <= 89
G4.5: Q71, cp <= 7, mp <= 9, sum <= 424, overlapArea <= 89
G4.6: Q71, cp <= 7, mp <= 11, sum <= 429, overlapArea <= 59
G4.7: Q71, sum <= 404, mp <= 14, overlapArea <= 79
G5: probeQuality >= 91, overlapArea <= 159, mp <= 17, sum <= 389
)";

// G6.1 has a single condition, so an ag of 149 or less decides it whatever the other fields are.
// As it stands first, FirstHolding reports it even when a later row holds as well.
const char* const kT7Group6Text = R"(
G6.1: ag <= 149
G6.2: cp < mp, mp <= 18, vs <= 199, sum <= 375
G6.3: cp <= 7, mp <= 15, sum <= 380, vs <= 209
G6.4: cp <= 9, overlapArea <= 128, mp <= 16, sum <= 400, vs <= 209, nearPercent <= 65
G6.5: cp <= 8, overlapArea <= 128, mp <= 13, sum <= 410, vs <= 209
G6.6: overlapArea <= 30, mp <= 6, sum <= 435
G6.7: sum <= 415, mp <= 8, overlapArea <= 110
G6.8: cp <= 7, overlapArea <= 85, sum <= 415, mp <= 13
G6.9: cp <= 6, overlapArea <= 85, mp <= 8, sum <= 420
G6.10: cp <= 3, overlapArea <= 65, mp <= 10, sum <= 420
)";

// The type is repeated in each head because this text gets no mask from Build. S7.28 carries the
// word "update", which replaces the veto effect that Build passes in, so this list mixes two
// effects and a caller has to look at effect as well as at the match. A field may be bounded
// twice: S7.30 asks for probeQuality >= 70 and later >= 90, both terms are kept and the stricter
// one decides. "probeQuality + slotQuality <= 79" works because the plus sign is part of a known
// name.
const char* const kT7Type7Text = R"(
S7.1 {7}: cp < mp, cp <= 8, mp <= 15, pairPercent <= 15, sum <= 409, vs <= 215, slotQuality <= 49, probeQuality <= 54
S7.2 {7}: cp < mp, cp <= 13, mp <= 18, pairPercent <= 18, sum <= 399, vs <= 205, probeQuality <= 74
S7.3 {7}: cp < mp, cp <= 15, mp <= 18, pairPercent <= 15, sum <= 404, vs <= 212, probeQuality <= 34, slotQuality <= 29
S7.4 {7}: cp < mp, cp <= 8, mp <= 15, pairPercent <= 15, sum <= 399, vs <= 218, slotQuality <= 39, probeQuality <= 49, unadjusted agreeSecond <= 180
S7.5 {7}: cp < mp, cp <= 9, mp <= 14, pairPercent <= 35, sum <= 407, vs <= 215, probeQuality <= 44, overlapArea <= 59, rotationDeg >= 73
S7.6 {7}: cp < mp, cp <= 4, mp <= 6, pairPercent <= 14, sum <= 424, vs <= 216, probeQuality <= 59, overlapArea <= 94, ag <= 209
S7.7 {7}: cp < mp, cp <= 11, mp <= 20, pairPercent <= 37, sum <= 379, vs <= 202, probeQuality <= 91, overlapArea <= 94, ag <= 179
S7.8 {7}: cp < mp, cp <= 12, mp <= 16, pairPercent <= 18, sum <= 389, vs <= 208, probeQuality <= 79, slotQuality <= 59
S7.9 {7}: cp < mp, cp <= 8, mp <= 15, pairPercent <= 18, sum <= 412, vs <= 212, probeQuality >= 95, slotQuality >= 90, overlapArea <= 139, ag <= 204
S7.10 {7}: cp < mp, cp <= 10, mp <= 15, pairPercent <= 15, sum <= 397, vs <= 202, probeQuality >= 90, slotQuality >= 95, overlapArea <= 169, ag <= 195
S7.11 {7}: cp < mp, cp <= 13, mp <= 15, pairPercent <= 28, sum <= 399, vs <= 210, overlapArea <= 59, probeQuality <= 59
S7.12 {7}: cp <= 3, mp <= 6, probeQuality <= 14, slotQuality <= 29, pairPercent <= 10
S7.13 {7}: cp <= 10, mp <= 10, pairPercent <= 10, sum <= 394, vs <= 209, verifyScore <= 128
S7.14 {7}: cp <= 10, mp <= 18, pairPercent <= 15, sum <= 389, vs <= 211, verifyScore <= 128
S7.15 {7}: cp <= 8, mp <= 8, pairPercent <= 10, sum <= 410, vs <= 207, verifyScore <= 128, probeQuality + slotQuality <= 79, ag <= 203
S7.16 {7}: Q61, overlapArea <= 94, rotationDeg >= 86, vs <= 217, ag <= 204, pairPercent <= 22
S7.17 {7}: Q61, overlapArea <= 94, rotationDeg >= 81, vs <= 214, ag <= 209, pairPercent <= 14
S7.18 {7}: Q61, overlapArea <= 84, rotationDeg >= 76, vs <= 214, ag <= 219, pairPercent <= 18
S7.19 {7}: Q61, overlapArea <= 79, rotationDeg >= 86, vs <= 217, ag <= 219, pairPercent <= 17
S7.20 {7}: Q61, overlapArea <= 69, rotationDeg >= 86, vs <= 223, ag <= 209, pairPercent <= 25, cp <= 4
S7.21 {7}: Q61, overlapArea <= 64, rotationDeg >= 81, sum <= 409
S7.22 {7}: Q61, overlapArea <= 54, rotationDeg >= 61, vs <= 217, ag <= 209
S7.23 {7}: Q61, overlapArea <= 49, rotationDeg >= 89, vs <= 209, cp <= 5, probeQuality <= 19
S7.24|a {7}: Q61, overlapArea <= 34
S7.24|b {7}: Q61, overlapArea <= 44, rotationDeg >= 76
S7.25|a {7}: slotQuality >= 90, probeQuality >= 90, cp <= 6, overlapArea <= 114, mp <= 9, sum <= 419
S7.25|b {7}: slotQuality >= 90, probeQuality >= 90, cp <= 6, overlapArea <= 114, mp <= 13, sum <= 404
S7.26 {7}: slotQuality >= 90, probeQuality >= 90, cp <= 7, mp <= 9, overlapArea <= 124, pairPercent <= 11, sum <= 420, vs <= 214, ag <= 209
S7.27 {7}: slotQuality >= 90, probeQuality >= 90, cp <= 10, mp <= 10, overlapArea <= 139, pairPercent <= 11, sum <= 405, vs <= 204, ag <= 204
S7.28 {7} update: slotQuality >= 90, probeQuality >= 90, cp <= 8, mp <= 15, overlapArea <= 139, pairPercent <= 17, sum <= 414, vs <= 210, ag <= 203
S7.29|a {7}: slotQuality >= 70, probeQuality >= 70, cp <= 7, mp <= 9, overlapArea <= 99, pairPercent <= 15, vs <= 209, ag <= 207, sum <= 414
S7.29|b {7}: slotQuality >= 70, probeQuality >= 70, cp <= 6, mp <= 9, overlapArea <= 99, pairPercent <= 15, vs <= 209, ag <= 207, sum <= 419
S7.30 {7}: slotQuality >= 70, probeQuality >= 70, cp <= 4, mp <= 7, overlapArea <= 114, pairPercent <= 13, sum <= 427, vs <= 217, ag <= 209, probeQuality >= 90
S7.31 {7}: slotQuality >= 70, probeQuality >= 70, cp <= 7, mp <= 10, overlapArea <= 204, pairPercent <= 10, sum <= 409, vs <= 210, ag <= 199
S7.32 {7}: slotQuality <= 30, probeQuality <= 30, cp <= 8, mp <= 13, pairPercent <= 9, sum <= 399, vs <= 219, ag <= 184, verifyScore <= 128
S7.33 {7}: slotQuality <= 55, probeQuality <= 40, cp <= 11, mp <= 13, pairPercent <= 18, sum <= 371, vs <= 207, ag <= 164, verifyScore <= 235
S7.34 {7}: QC, cp <= 9, mp <= 15, pairPercent <= 19, sum <= 404, vs <= 199, probeQuality <= 49, slotQuality <= 69
S7.35 {7}: QC, cp <= 9, mp <= 13, pairPercent <= 27, sum <= 399, vs <= 197, probeQuality <= 44, slotQuality <= 64
S7.36 {7}: QC, cp <= 9, mp <= 16, pairPercent <= 24, sum <= 394, vs <= 194, probeQuality <= 49, slotQuality <= 69
S7.37 {7}: QC, cp <= 11, mp <= 16, pairPercent <= 21, sum <= 394, vs <= 197
)";

// The second row repeats the common conditions and then tightens them: fq <= 90 and fq <= 50 both
// apply, so 50 decides, and likewise 199 for verifyScore2. The repetition is harmless, as all
// terms of a row have to hold.
const char* const kPreFilterABaseText = R"(
A|near: state == 5, fq <= 90, verifyScore2 <= 219, nearPercent <= 75
A|weak: state == 5, fq <= 90, verifyScore2 <= 219, fq <= 50, consistentPairs <= 8, verifyScore2 <= 199
)";

// The rows split at levelB, 4 and above against 3 and below, so the two groups cannot hold
// together. With both set, r1 170, verifyScore2 212 and overlapArea 100, levelB 4 meets the first
// row, since 212 is at most 214, and levelB 3 meets none, because its last row stops at 209.
const char* const kPreFilterATailText = R"(
A.L4|r166: both, levelB >= 4, r1 >= 166, verifyScore2 <= 214
A.L4|r129: both, levelB >= 4, r1 >= 129, overlapArea <= 79
A.L4|r221: both, levelB >= 4, r1 >= 221
A.L3|r221: both, levelB <= 3, r1 >= 221
A.L3|r166: both, levelB <= 3, verifyScore2 <= 209, r1 >= 166
)";

// The three forms of B2 share the conditions up to fq. The first needs a higher r2, 226 where 211
// is the common bound, and leaves levelB and consistentPairs open; the other two cover levelB up
// to 1 and from 2, the lower level with the stricter limits.
const char* const kPreFilterBText = R"(
B1: spread, r2 >= 211, state >= 4, ov2 <= 19, fq <= 75, verifyScore2 <= 217, agreeAll <= 215
B2|r226: spread, r2 >= 211, state == 3, ov2 <= 19, fq <= 70, r2 >= 226, verifyScore2 <= 214, agreeAll <= 215
B2|low: spread, r2 >= 211, state == 3, ov2 <= 19, fq <= 70, levelB <= 1, verifyScore2 <= 209, agreeAll <= 209, consistentPairs <= 15
B2|high: spread, r2 >= 211, state == 3, ov2 <= 19, fq <= 70, levelB >= 2, verifyScore2 <= 214, agreeAll <= 214, consistentPairs <= 15
B3: state == 2, levelB >= 2, ov2 <= 19, fq <= 60, verifyScore2 <= 219, agreeAll <= 215, consistentPairs <= 15
)";

// Build places these rows in front of the L rows. The added levelB >= 2 is passed for the L text
// alone, so Q1 to Q3 hold at any levelB and Q4 states the bound itself.
const char* const kPreFilterQText = R"(
Q1: state >= 4, verifyScore2 <= 204, consistentPairs <= 15
Q2: state >= 4, verifyScore2 <= 209, consistentPairs <= 6
Q3: state >= 3, verifyScore2 <= 189, pairPercent <= 29, verifyScore <= 209
Q4: state >= 3, levelB >= 2, verifyScore2 <= 199, pairPercent <= 34, verifyScore <= 224
)";

// The word "veto" names the same effect that Build passes as the default, so it changes nothing
// here. A and B are read through CondLevelNames, where they are RF_LEVELB and RF_STATE.
const char* const kCondLevelT24Text = R"(
C3 {24} veto: A >= 5, B >= 1, nearPercent <= 46, q <= 57, ov2 <= 10
)";

// Two alternative ways to meet one condition, parsed with the effect RE_HOLDS: a match reports
// that the condition is met and is neither a veto nor an update.
const char* const kCondLevelGate4Text = R"(
C4|a: A >= 3, B >= 4, q <= 79, nearPercent <= 69
C4|b: A >= 2, B >= 2, q <= 54, ov2 <= 19
)";

// These rows do not repeat the conditions of kCondLevelGate4Text, so a match here says nothing
// about that gate, and the two tables have to be evaluated separately.
const char* const kCondLevelClear4Text = R"(
C4.1: verifyScore2 <= 200, consistentPairs <= 18, agreeSecond <= 199, ov2 <= 14
C4.2: consistentPairs <= 12, A >= 4, verifyScore2 <= 200, agreeSecond <= 199
C4.3: consistentPairs <= 12, verifyScore2 <= 215, agreeSecond <= 209, ov2 <= 17
C4.4: consistentPairs <= 10, verifyScore2 <= 210, agreeSecond <= 214, ov2 <= 14
C4.5: consistentPairs <= 10, verifyScore2 <= 200, agreeSecond <= 199
)";

// C5.1 asks for B to be exactly 1, while C5.2 and C5.3 need at least 2 and 3; C5.4 leaves B open.
// At A 4 and B 2 the first row therefore fails even though the value is higher.
const char* const kCondLevelUpdate5Text = R"(
C5.1: A >= 4, B == 1, q <= 49, R >= 220
C5.2: A >= 3, B >= 2, q <= 49, consistentPairs <= 7, verifyScore2 <= 202, agreeSecond <= 199, ov2 <= 16, overlapArea <= 169
C5.3: A >= 2, B >= 3, R >= 150, verifyScore2 <= 200, agreeSecond <= 199, ov2 <= 16
C5.4: A >= 2, q <= 34, verifyScore2 <= 207, agreeSecond <= 196, ov2 <= 19
)";

// The list stands in every head because a head applies to its own line only. The numbers are
// written without blanks, since the head is read word by word.
const char* const kCondLevelWhen6Text = R"(
C6.1 {10,16,24,25,26}: consistentPairs <= 5, A >= 5
C6.2 {10,16,24,25,26}: consistentPairs <= 7, A >= 4, pairPercent <= 24
C6.3 {10,16,24,25,26}: A >= 2, consistentPairs <= 7, agreeSecond <= 214, agreeFirst <= 164
C6.4 {10,16,24,25,26}: A >= 2, consistentPairs <= 10, agreeSecond <= 209, agreeFirst <= 154
C6.5 {10,16,24,25,26}: A >= 2, consistentPairs <= 11, agreeSecond <= 191, agreeFirst <= 89
)";

// C6.m2 has the same four bounds as C6.5 in the text above but no type list, so for the types
// named there a case that meets one also meets the other, once as an update row and once as a veto
// row.
const char* const kCondLevelMatch6Text = R"(
C6.m1: A >= 2, consistentPairs <= 5, agreeSecond <= 209, agreeFirst <= 134
C6.m2: A >= 2, consistentPairs <= 11, agreeSecond <= 191, agreeFirst <= 89
)";

// R1 has two pairs of alternatives, and as a row cannot hold an OR they are multiplied out into
// four rows: s + pairPercent <= 494 or s <= 422, each with overlapArea <= 49 or >= 80. An
// overlapArea from 50 to 79 meets none of the four. The rows admit types 7 and 10, a mask of 128 +
// 1024 = 1152, whereas the table from R11 on is for type 7, so type 10 can only be rejected by R1
// to R10.
const char* const kRejectR1Text = R"(
R1|a {7,10}: st, dense >= 97, matchedPairs <= 10, consistentPairs <= 10, probeQuality <= 23, s + pairPercent <= 494, overlapArea <= 49
R1|b {7,10}: st, dense >= 97, matchedPairs <= 10, consistentPairs <= 10, probeQuality <= 23, s + pairPercent <= 494, overlapArea >= 80
R1|c {7,10}: st, dense >= 97, matchedPairs <= 10, consistentPairs <= 10, probeQuality <= 23, s <= 422, overlapArea <= 49
R1|d {7,10}: st, dense >= 97, matchedPairs <= 10, consistentPairs <= 10, probeQuality <= 23, s <= 422, overlapArea >= 80
R2|ov {7,10}: st, dense >= 88, matchedPairs <= 13, consistentPairs <= 12, pairPercent <= 43, s + probeQuality <= 458, overlapArea >= 85
R2|sq {7,10}: st, dense >= 88, matchedPairs <= 13, consistentPairs <= 12, pairPercent <= 43, s + probeQuality <= 458, slotQuality <= 29
R3 {7,10}: st, dense >= 70, s <= 452, consistentPairs <= 10, matchedPairs <= 11, p <= 64, pairPercent <= 40, nearPercent <= 46
R4 {7,10}: st, dense >= 50, s <= 442, consistentPairs <= 9, matchedPairs <= 9, p <= 73, pairPercent <= 33, nearPercent <= 50
R5|p {7,10}: st, dense >= 68, matchedPairs <= 10, consistentPairs <= 9, agreeSecond <= 224, verifyScore2 <= 214, p <= 56
R5|ov {7,10}: st, dense >= 68, matchedPairs <= 10, consistentPairs <= 9, agreeSecond <= 224, verifyScore2 <= 214, pairPercent <= 20, overlapArea >= 96
R6|ov {7,10}: st, dense >= 56, matchedPairs <= 11, consistentPairs <= 9, agreeSecond <= 214, verifyScore2 <= 211, overlapArea >= 111
R6|pp {7,10}: st, dense >= 56, matchedPairs <= 11, consistentPairs <= 9, agreeSecond <= 214, verifyScore2 <= 211, pairPercent <= 44
R7 {7,10}: st, dense >= 56, matchedPairs <= 11, consistentPairs <= 9, agreeSecond <= 218, verifyScore2 <= 215, overlapArea >= 94, pairPercent <= 29, p <= 66
R8 {7,10}: st, dense >= 56, matchedPairs <= 8, consistentPairs <= 6, agreeSecond <= 216, verifyScore2 <= 214, pairPercent <= 26, nearPercent <= 28
R9 {7,10}: st, dense >= 50, matchedPairs <= 11, consistentPairs <= 10, s <= 433, pairPercent <= 24, overlapArea >= 87, nearPercent <= 44
R10 {7,10}: st, dense >= 23, matchedPairs <= 15, consistentPairs <= 11, nearPercent <= 46, s <= 400, pairPercent <= 27
)";

// The two conditions point in opposite directions and one is enough: pq has to be large or
// pairPercent small.
const char* const kFallbackSmallZeroText = R"(
FS0|pq: pq >= 171
FS0|pp: pairPercent <= 9
)";

// The bounds in this text are lower limits, the reverse of the veto tables, so raising a number
// here makes a rule harder to meet.
const char* const kFallbackSmallText = R"(
FS1: consistentPairs >= 5, matchedPairs >= 8, pairPercent >= 42, sum >= 425
FS2: consistentPairs >= 3, verifyScore >= 235, overlapArea >= 120, sum >= 400
FS3: consistentPairs >= 6, overlapArea >= 63, pairPercent >= 41, sum >= 415
)";

// The two forms of FL2 trade one value for the other: five matchedPairs need a verifyScore2 of
// 218, and with seven 216 is enough. Six pairs with 217 meet neither form.
const char* const kFallbackLargeText = R"(
FL1: matchedPairs >= 5, verifyScore2 >= 226, agreeSecond >= 176, overlapArea >= 91
FL2|5: matchedPairs >= 5, verifyScore2 >= 218, agreeSecond >= 176, overlapArea >= 121
FL2|7: matchedPairs >= 7, verifyScore2 >= 216, agreeSecond >= 176, overlapArea >= 121
FL3: matchedPairs >= 8, verifyScore2 >= 209, agreeSecond >= 191, overlapArea >= 106
FL4: matchedPairs >= 9, s >= 416, overlapArea >= 41
FL5: matchedPairs >= 8, s >= 426, overlapArea >= 41
)";

// A text with a single rule goes through the same parser, so its result is a list of one row and
// can be used like the others.
const char* const kFallbackGroupBText = R"(
FB1: matchedPairs >= 8, overlapArea >= 96, sum >= 417
)";

// Two effects are mixed here. A case that meets VL.4u also meets VL.4, which has fewer conditions
// and stands first, so FirstHolding names VL.4, and a check of the update effect has to select the
// rows by their effect. In VL.23 the two alternatives divide verifyScore2 at 200: up to there
// agreeSecond may reach 214, and from 201 to 214 it may reach 209.
const char* const kVerifyLargeLevelText = R"(
VL.4 reject: L >= 4, L <= 5, nearLL
VL.4u update: L >= 4, L <= 5, nearLL, nearL5, verifyScore2 <= 200, agreeSecond <= 189
VL.1|a reject: L == 1, nearLL, consistentPairs >= 7, nearPercent <= 65, q <= 84, verifyScore2 <= 209, agreeSecond <= 199
VL.1|b reject: L == 1, nearLL, consistentPairs >= 7, nearPercent <= 65, q <= 84, verifyScore2 <= 204, agreeSecond <= 209
VL.23|a reject: L >= 2, L <= 3, nearLL, consistentPairs >= 7, nearPercent <= 65, q <= 84, verifyScore2 <= 200, agreeSecond <= 214
VL.23|b reject: L >= 2, L <= 3, nearLL, consistentPairs >= 7, nearPercent <= 65, q <= 84, verifyScore2 >= 201, verifyScore2 <= 214, agreeSecond <= 209
VL.2u update: L >= 2, nearL5, verifyScore2 <= 200, agreeSecond <= 189
VL.2r reject: L >= 2, nearL4, verifyScore2 <= 209, agreeSecond <= 206
)";

// "{!11}" admits every type except 11. Each pair gives the limits for L >= 2 first and the
// stricter ones for L >= 1 after them, and the limits fall from near0 to near3. With L 1, near0
// set and verifyScore2 235, the first row fails on L and the second because 235 is above 233; with
// L 2 the first row allows up to 239.
const char* const kVerifyLargeToleranceText = R"(
VT.0|2 {!11}: q <= 60, L >= 2, near0, verifyScore2 <= 239, agreeSecond <= 236, consistentPairs >= 7
VT.0|1 {!11}: q <= 60, L >= 1, near0, verifyScore2 <= 233, agreeSecond <= 232, consistentPairs >= 7
VT.1|2 {!11}: q <= 60, L >= 2, near1, verifyScore2 <= 234, agreeSecond <= 235, consistentPairs >= 7
VT.1|1 {!11}: q <= 60, L >= 1, near1, verifyScore2 <= 229, agreeSecond <= 232, consistentPairs >= 7
VT.2|2 {!11}: q <= 60, L >= 2, near2, verifyScore2 <= 225, agreeSecond <= 227, consistentPairs >= 7
VT.2|1 {!11}: q <= 60, L >= 1, near2, verifyScore2 <= 215, agreeSecond <= 220, consistentPairs >= 7
VT.3|2 {!11}: q <= 60, L >= 2, near3, verifyScore2 <= 215, agreeSecond <= 217, consistentPairs >= 7
VT.3|1 {!11}: q <= 60, L >= 1, near3, verifyScore2 <= 205, agreeSecond <= 207, consistentPairs >= 7
)";

// VQ.3u replaces the reject effect by the update effect; the other rows keep the default. The q
// ranges overlap in part: with near1 set, q 34, verifyScore2 200 and agreeSecond 205, VQ.1a fails
// because it allows 201, VQ.1b because q is above 31, and VQ.1c holds.
const char* const kVerifyLargeBandsText = R"(
VQ.3u update: near3, q <= 75, verifyScore2 <= 204, agreeSecond <= 199
VQ.0: near0, q <= 71, verifyScore2 <= 210, agreeSecond <= 214
VQ.0w|30: near0, q <= 71, q <= 30, verifyScore2 <= 217, agreeSecond <= 219
VQ.0w|15: near0, q <= 71, q <= 15, verifyScore2 <= 222, agreeSecond <= 219
VQ.1a: near1, q <= 75, verifyScore2 <= 204, agreeSecond <= 201
VQ.1b: near1, q <= 31, verifyScore2 <= 217, agreeSecond <= 219
VQ.1c: near1, q >= 32, q <= 36, verifyScore2 <= 200, agreeSecond <= 205
VQ.1d: near1, q >= 76, q <= 78, verifyScore2 <= 201, agreeSecond <= 200
VQ.1e: near1, q >= 79, q <= 82, verifyScore2 <= 194, agreeSecond <= 191
VQ.2a: near2, q <= 64, verifyScore2 <= 211, agreeSecond <= 202
VQ.2b: near2, q <= 32, verifyScore2 <= 211, agreeSecond <= 214
VQ.2c: near2, q >= 65, q <= 81, verifyScore2 <= 201, agreeSecond <= 192
VQ.2d: near2, q >= 65, q <= 77, verifyScore2 <= 197, agreeSecond <= 196
VQ.2e: near2, q >= 82, q <= 83, verifyScore2 <= 193, agreeSecond <= 188
VN3|a: near3, q <= 75, verifyScore2 <= 193, agreeSecond <= 194
VN3|b: near3, q <= 75, q <= 16, verifyScore2 <= 198, agreeSecond <= 198
)";

// VL.t11 is for type 11, the one that the tolerance rows leave out. VL.n combines upper limits on
// n and overlapArea with a lower limit on cov, so the signs are not alike.
const char* const kVerifyLargeLateText = R"(
VL.n: L >= 4, n <= 49, cov >= 81, overlapArea <= 49
VL.t11 {11}: L >= 1, nearL5, verifyScore2 <= 199, agreeSecond <= 199, consistentPairs >= 9, nearPercent <= 65
)";

// The rows are parsed with RE_HOLDS, so they report that a trigger applies and do not reject by
// themselves. In t7 the bound on "|cp - mp|" works in both directions: cp may be up to 6 above or
// below mp.
const char* const kVerifyLargeTriggersText = R"(
t1: L >= 2, L <= 3, q <= 60, verifyScore2 <= 229, agreeSecond <= 214
t2: L >= 2, L <= 3, q <= 86, verifyScore2 <= 214, agreeSecond <= 214
t3: L >= 1, q <= 84, verifyScore2 <= 207, agreeSecond <= 213
t4: q <= 85, verifyScore2 <= 195, agreeSecond <= 195
t5: q <= 50, verifyScore2 <= 200, agreeSecond <= 203
t6: q <= 40, verifyScore2 <= 205, agreeSecond <= 208
t7: q <= 45, cov <= 44, |cp - mp| <= 6, consistentPairs >= 6
)";

// VerifyRulesSmall: verifyScore2, agreeSecond and verifyScore are read less
// the level's bonus, ovlAbove (the overlap is above that percentage) raised
// by its shift.
const char* const kVerifySmallFirstText = R"(
SV0.1: consistentPairs <= 24, probeQuality <= 69, verifyScore <= 241, ovlAbove >= 95, verifyScore2 <= 209, agreeSecond <= 209, q <= 80
SV0.2: consistentPairs <= 24, probeQuality <= 69, verifyScore <= 241, ovlAbove >= 90, verifyScore2 <= 204, agreeSecond <= 204
SV0.3: consistentPairs <= 24, probeQuality <= 69, verifyScore <= 241, ovlAbove >= 90, verifyScore2 <= 209, agreeSecond <= 209, consistentPairs <= 11, pairPercent <= 25
SV0.4: consistentPairs <= 24, probeQuality <= 69, verifyScore <= 241, ovlAbove >= 95, verifyScore2 <= 219, agreeSecond <= 209, q <= 15
)";

// The steps are regular: as ovlAbove falls from 98 to 85, agreeSecond drops by 3 per row,
// verifyScore2 by 5 and verifyScore by 2, so less overlap needs lower scores. The row for 98 is
// given and the ones below it carry the prefix. SV1.susp depends on one field and holds whatever
// the scores are. The rows are split between types 10 and 24 and type 7 by their heads.
const char* const kVerifySmallListText = R"(
SV1.98 {10,24}: ovlAbove >= 98, agreeSecond <= 215, verifyScore2 <= 229, pairPercent <= 25, q <= 70, verifyScore <= 238
fill:SV1.95 {10,24}: ovlAbove >= 95, agreeSecond <= 212, verifyScore2 <= 224, pairPercent <= 25, q <= 70, verifyScore <= 236
fill:SV1.92 {10,24}: ovlAbove >= 92, agreeSecond <= 209, verifyScore2 <= 219, pairPercent <= 22, q <= 65, verifyScore <= 234
fill:SV1.88 {10,24}: ovlAbove >= 88, agreeSecond <= 206, verifyScore2 <= 214, pairPercent <= 20, q <= 60, verifyScore <= 232
fill:SV1.85 {10,24}: ovlAbove >= 85, agreeSecond <= 203, verifyScore2 <= 209, pairPercent <= 18, q <= 55, verifyScore <= 230
SV1.susp {10,24}: suspicious >= 7
fill:SV7.95 {7}: ovlAbove >= 95, agreeSecond <= 212, verifyScore2 <= 224, pairPercent <= 25, q <= 70, verifyScore <= 236
fill:SV7.90 {7}: ovlAbove >= 90, agreeSecond <= 208, verifyScore2 <= 216, pairPercent <= 22, q <= 60, verifyScore <= 234
fill:SV7.pairs {7}: consistentPairs <= 13, s <= 425
)";

// More overlap allows higher scores: at 95 verifyScore2 may reach 215, at 90 it stops at 204. The
// second form sets no limit on q but asks for a lower pairPercent, 34 against 44.
const char* const kVerifySmallFinalText = R"(
SV2|90: verifyScore <= 239, ovlAbove >= 90, verifyScore2 <= 204, agreeSecond <= 210, q <= 50, pairPercent <= 44
SV2|95: verifyScore <= 239, ovlAbove >= 95, verifyScore2 <= 215, agreeSecond <= 215, pairPercent <= 34
)";

// This text is parsed with VerifySmallUpdateNames, so ovlAbove, verifyScore2 and agreeSecond are
// read from other fields than in the three texts before it, although the words are the same.
const char* const kVerifySmallUpdateText = R"(
SVU: ovlAbove >= 93, pairPercent <= 9, verifyScore2 <= 219, consistentPairs <= 12
fill:SVU.L: L >= 2, ovlAbove >= 88, verifyScore2 <= 219, agreeSecond <= 214
)";

// Sets the type mask of the rows named in only, or of every row when only is empty. The mask is
// assigned and not added, so a type restriction written in the text would be lost. Names are
// compared exactly, and a name that is not in the list is ignored without an error, so a renamed
// rule would quietly lose its restriction.
std::vector<ExpRow> WithTypes(std::vector<ExpRow> rows, u64 types,
                              const std::vector<std::string>& only = {}) {
    for (ExpRow& r : rows) {
        // An empty list of names starts the test at true; otherwise one match in the loop below is
        // enough to set it.
        bool pick = only.empty();
        for (const std::string& n : only) pick = pick || r.name == n;
        if (pick) r.types = types;
    }
    return rows;
}

// The pairPercent band from which each K rule is reached: from K1 with
// pairPercent <= 22, from K4 with <= 27, from K7 with <= 34, from K10 with
// <= 37, from K11 with <= 40, K12 alone with <= 43.
std::vector<ExpRow> WithKBands(std::vector<ExpRow> rows) {
    for (ExpRow& r : rows) {
        // Reads the number behind the first letter, so "K10" gives 10. A name with a prefix, such
        // as "fill:K3", would make std::stoi throw.
        const int k = std::stoi(r.name.substr(1));
        // The chain runs from the lowest group up, so K5 skips the first test and gets 27. A
        // pairPercent of 30 then rules out K1 to K6, whose bands end at 22 and 27, and leaves K7
        // to K12 open.
        const i32 band = k <= 3 ? 22 : k <= 6 ? 27 : k <= 9 ? 34 : k == 10 ? 37 : k == 11 ? 40 : 43;
        r.terms.push_back({RF_PP, RC_LE, band});
    }
    return rows;
}

// Parses each text with the name list and default effect of its group and stores the rows under
// the key that the tests look up. The conditions that the texts leave out, such as cp < mp, levelB
// >= 2, the type masks and the K bands, are added here, so a text and its line in this function
// have to be read together. An unreadable text makes the whole call throw.
std::map<std::string, std::vector<ExpRow>> Build() {
    const FieldNames& t = TreeNames();
    // The effect passed to ParseRows is the default for the table; the words "update", "veto",
    // "reject" and "cond" in a head override it for one row.
    const u8 U = RE_CLEAR_UPDATE, V = RE_VETO, R = RE_REJECT, C = RE_HOLDS;
    // The same term that ParsePhrase builds for "cp < mp", used where the condition applies to a
    // whole block.
    const ExpTerm cpLessMp{RF_CPMP, RC_LT, 0};
    const u64 t10 = u64{1} << 10, t7 = u64{1} << 7;
    std::map<std::string, std::vector<ExpRow>> m;
    m["UpdateVeto.shared"] = ParseRows(kUpdateSharedText, t, U);
    m["UpdateVeto.groupA0"] = ParseRows(kUpdateA0Text, t, U);
    m["UpdateVeto.groupA1"] = ParseRows(kUpdateA1Text, t, U);
    m["UpdateVeto.smallOpen"] = ParseRows(kUpdateSmallOpenText, t, U);
    // The order of the arguments is the order of the rules: the two X94 rows follow X1 to X93.
    // Swapping them would change the name that FirstHolding reports when both lists match.
    m["UpdateVeto.smallX"] = Join(ParseRows(kUpdateXText, t, U), ParseRows(kUpdateX94Text, t, U));
    m["UpdateVeto.smallU6a"] = ParseRows(kUpdateU6aText, t, U);
    m["UpdateVeto.smallZ"] = ParseRows(kUpdateZText, t, U);
    m["UpdateVeto.smallP"] = Join(ParseRows(kUpdatePText, t, U), ParseRows(kUpdateF5Text, t, U));
    m["MatchVeto.block1"] = ParseRows(kMatchBlock1Text, t, V);
    m["MatchVeto.block1M12"] = ParseRows(kMatchBlock1M12Text, t, V);
    m["MatchVeto.block2"] = ParseRows(kMatchBlock2Text, t, V, {cpLessMp});
    // WithTypes wraps the second text alone, so M3.1 to M3.9 keep their own masks and the type 10
    // limit falls on M3.5a to M3.5e.
    m["MatchVeto.block3"] = Join(ParseRows(kMatchBlock3Text, t, V),
                                 WithTypes(ParseRows(kMatchBlock3T10Text, t, V), t10));
    m["MatchVeto.block4"] = ParseRows(kMatchBlock4Text, t, V);
    m["MatchVeto.block5"] = ParseRows(kMatchBlock5Text, t, V, {cpLessMp});
    m["MatchVeto.block6"] = ParseRows(kMatchBlock6Text, t, V);
    m["MatchVeto.smallList"] = ParseRows(kMatchSmallListText, t, V);
    m["MatchVeto.smallTail"] = ParseRows(kMatchSmallTailText, t, V);
    m["MatchVeto.tail100"] = ParseRows(kMatchTail100Text, t, V);
    m["MatchVeto.tail115"] = ParseRows(kMatchTail115Text, t, V);
    m["MatchVeto.tail130"] = ParseRows(kMatchTail130Text, t, V);
    m["VetoT7.block3"] = ParseRows(kT7Block3Text, t, V);
    m["VetoT7.groups"] = ParseRows(kT7GroupsText, t, V);
    m["VetoT7.group6"] = ParseRows(kT7Group6Text, t, V);
    m["VetoT7.type7"] = ParseRows(kT7Type7Text, t, V);

    // From here on the short names change their meaning with the list, so each group has to be
    // parsed with its own. "q" or "p" in a text says nothing until the list is known.
    const FieldNames& p = PreFilterNames();
    m["PreFilter.Abase"] = ParseRows(kPreFilterABaseText, p, C);
    m["PreFilter.Atail"] = ParseRows(kPreFilterATailText, p, C);
    m["PreFilter.B"] = ParseRows(kPreFilterBText, p, C);
    m["PreFilter.stage1"] =
        Join(ParseRows(kPreFilterQText, p, C),
             WithTypes(ParseRows(kPreFilterLText, p, C, {{RF_LEVELB, RC_GE, 2}}), t10,
                       {"L3", "L4", "L5"}));
    m["PreFilter.stage2"] = ParseRows(kPreFilterFText, p, C);

    const FieldNames& c = CondLevelNames();
    m["CondLevel.t24"] = ParseRows(kCondLevelT24Text, c, V);
    m["CondLevel.gate4"] = ParseRows(kCondLevelGate4Text, c, C);
    m["CondLevel.clear4"] = ParseRows(kCondLevelClear4Text, c, V);
    m["CondLevel.update5"] = ParseRows(kCondLevelUpdate5Text, c, U);
    m["CondLevel.when6"] = ParseRows(kCondLevelWhen6Text, c, U);
    m["CondLevel.match6"] = ParseRows(kCondLevelMatch6Text, c, V);
    // The bands are added after parsing because they depend on the rule number and not on a
    // column.
    m["CondLevel.K"] = WithKBands(ParseRows(kCondLevelKText, c, V));

    const FieldNames& r = RejectNames();
    // R1 to R10 state their types in the text, and the table from R11 on gets its mask here, so
    // only the second list is wrapped.
    m["RejectSmall"] =
        Join(ParseRows(kRejectR1Text, r, V), WithTypes(ParseRows(kRejectR11Text, r, V), t7));

    const FieldNames& f = FallbackNames();
    m["Fallback.smallZero"] = ParseRows(kFallbackSmallZeroText, f, C);
    m["Fallback.small"] = ParseRows(kFallbackSmallText, f, C);
    m["Fallback.large"] = ParseRows(kFallbackLargeText, f, C);
    m["Fallback.groupB"] = ParseRows(kFallbackGroupBText, f, C);

    const FieldNames& vl = VerifyLargeNames();
    m["VerifyLarge.level"] = ParseRows(kVerifyLargeLevelText, vl, R);
    m["VerifyLarge.tolerance"] = ParseRows(kVerifyLargeToleranceText, vl, R);
    m["VerifyLarge.bands"] = ParseRows(kVerifyLargeBandsText, vl, R);
    m["VerifyLarge.late"] = ParseRows(kVerifyLargeLateText, vl, R);
    // Triggers use RE_HOLDS while the other tables of this group default to reject, since they
    // state when something applies and not what is refused.
    m["VerifyLarge.triggers"] = ParseRows(kVerifyLargeTriggersText, vl, C);
    const FieldNames& vs = VerifySmallNames();
    m["VerifySmall.first"] = ParseRows(kVerifySmallFirstText, vs, R);
    m["VerifySmall.list"] = ParseRows(kVerifySmallListText, vs, R);
    m["VerifySmall.final"] = ParseRows(kVerifySmallFinalText, vs, R);
    // The one table of this group with another name list and another effect. Using vs here would
    // compile and read the bonus-adjusted fields.
    m["VerifySmall.update"] = ParseRows(kVerifySmallUpdateText, VerifySmallUpdateNames(), U);
    return m;
}

}  // namespace

const std::map<std::string, std::vector<ExpRow>>& ExpectedTables() {
    // The tables are built on the first call, once even if several threads call at the same time,
    // and the reference stays valid until the program ends. If Build throws, the object counts as
    // not initialised, so the caller gets the exception and the next call tries again.
    static const std::map<std::string, std::vector<ExpRow>> tables = Build();
    return tables;
}

}  // namespace rules_test
