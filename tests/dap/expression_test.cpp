// The debugger's expressions: values, precedence, memory, names, and errors with their columns.
#include <map>

#include <gtest/gtest.h>

#include "expression.h"

namespace {

// A machine of a few names: A (a variable, 5), Label ($0300), and memory whose byte at n is n & $FF.
struct Fixture {
    int64_t a = 5;
    // The first callable ignores its index and reads a through this at evaluation time, so a
    // copied Fixture would still read the original's a. The other two answer with an address's low
    // and high byte, which tells the memory spaces apart: ppu[$2345] gives $23, where plain
    // brackets would give $45.
    ExpressionMachine machine{[this](int64_t) { return a; },
                              [](int64_t address) { return static_cast<int>(address & 0xFF); },
                              [](int64_t address) { return static_cast<int>((address >> 8) & 0xFF); }};
    // With true, the number is an index for the machine to look up when evaluating; with false, it
    // is the value itself. Being static, this serves tests that only parse.
    static std::optional<ExpressionName> Names(const std::string& name) {
        if (name == "A") return ExpressionName{true, 0};
        if (name == "Label") return ExpressionName{false, 0x300};
        if (name == "@loop") return ExpressionName{false, 0xC010};
        return std::nullopt;
    }
    int64_t Value(const std::string& text) { return Expression::Parse(text, Names).Evaluate(machine); }
};

TEST(Expressions, HaveTheirValues) {
    // Several rows pin grouping: 10 - 4 - 3 is 3 only from the left, and 1 || 0 && 0 is 1 only if
    // && binds tighter. The .w row reads $34 at $1234 and $35 at $1235, low byte first, giving
    // $3534.
    const std::pair<const char*, int64_t> cases[] = {
        {"31", 31},
        {"$1F", 31},
        {"0x1f", 31},
        {"%11111", 31},
        {"A", 5},
        {"Label", 0x300},
        {"Label+1", 0x301},
        {"@loop - 2", 0xC00E},
        {"1 + 2 * 3", 7},
        {"(1 + 2) * 3", 9},
        {"10 - 4 - 3", 3},
        {"17 / 5", 3},
        {"17 % 5", 2},
        {"A % 2", 1},
        {"-3 + 1", -2},
        {"!0", 1},
        {"!A", 0},
        {"1 < 2", 1},
        {"2 <= 2", 1},
        {"3 > 4", 0},
        {"4 >= 4", 1},
        {"A == 5", 1},
        {"A != 5", 0},
        {"1 || 0 && 0", 1},
        {"(1 || 0) && 0", 0},
        {"1 + 1 == 2 && A > 4", 1},
        {"[$12]", 0x12},
        {"[Label + 5]", 0x05},
        {"[$1234].w", 0x3534},
        {"ppu[$2345]", 0x23},
        {"[[$10]]", 0x10},
        {"!!A", 1},
        {"A==5&&A<6", 1},
    };
    Fixture fixture;
    for (auto [text, value] : cases)
        EXPECT_EQ(fixture.Value(text), value) << text;
}

TEST(Expressions, SayWhereTheyAreWrong) {
    // Columns count from 1. Input that ends too early is reported one past its last character, so
    // the six characters of "(1 + 2" give 7; an unknown name is reported at its first letter.
    const std::pair<const char*, int> cases[] = {
        {"", 1},
        {"1 +", 4},
        {"(1 + 2", 7},
        {"[1", 3},
        {"1 2", 3},
        {"Nowhere + 1", 1},
        {"1 + Nowhere", 5},
        {"$", 1},
        {"12ab", 1},
        {"1 ? 2", 3},
        {"A ==", 5},
        {"ppu[1", 6},
        {"99999999999999999999", 1},
    };
    for (auto [text, column] : cases) {
        try {
            Expression::Parse(text, Fixture::Names);
            ADD_FAILURE() << text << " was read";
        } catch (const ExpressionError& error) {
            EXPECT_EQ(error.column, column) << text << ": " << error.message;
        }
    }
    Fixture fixture;
    try {
        // Parsing sees only names, not A's value, so this fails in evaluation, at the column of
        // the slash.
        fixture.Value("1 + 4 / (A - 5)");
        ADD_FAILURE() << "a division by zero was evaluated";
    } catch (const ExpressionError& error) {
        EXPECT_EQ(error.column, 7);
    }
}

TEST(Expressions, AreBoundedSoNoInputRunsTheStackOut) {
    Fixture fixture;
    EXPECT_THROW(Expression::Parse(std::string(100, '(') + "1" + std::string(100, ')'), Fixture::Names),
                 ExpressionError);
    // Prefix operators nest without any brackets, so they need a bound too.
    EXPECT_THROW(Expression::Parse(std::string(5000, '!') + "1", Fixture::Names), ExpressionError);
    std::string sum = "1";
    for (int i = 0; i < 1000; ++i)
        sum += "+1";
    // A long flat chain must still be accepted: 1 plus a thousand ones.
    EXPECT_EQ(fixture.Value(sum), 1001);
    // Sums beyond 64 bits wrap instead of being undefined.
    EXPECT_EQ(fixture.Value("$3FFFFFFFFFFFFFFF * 4 + 4"), 0);
}

TEST(LogMessages, PutValuesIntoTheirText) {
    Fixture fixture;
    EXPECT_EQ(LogMessage::Parse("A is {A}, [5] is {[5]} {{braces}}", Fixture::Names).Format(fixture.machine),
              "A is 5, [5] is 5 {braces}");
    // A failed evaluation does not throw here; its message takes the value's place and the
    // remaining text follows.
    EXPECT_EQ(LogMessage::Parse("{1/0}!", Fixture::Names).Format(fixture.machine), "<division by zero>!");
    // Columns count through the whole message, not from the opening brace.
    for (auto [text, column] : {std::pair{"x {A", 5}, {"x {1 +}", 7}, {"x }", 3}}) {
        try {
            LogMessage::Parse(text, Fixture::Names);
            ADD_FAILURE() << text;
        } catch (const ExpressionError& error) {
            EXPECT_EQ(error.column, column) << text << ": " << error.message;
        }
    }
}

} // namespace
