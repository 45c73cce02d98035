// The debugger's expressions: one small grammar for breakpoint conditions, log messages ({expr}),
// evaluate and watches. Whole numbers ($1F, 0x1F, %11111, 31), names (registers, flags, counters,
// labels: what a name means is the caller's), bytes and words of memory ([addr], [addr].w,
// ppu[addr]), + - * / %, comparisons (== != < <= > >=), && || ! and parentheses, with C's
// precedence. A syntax error says its column. Pure: it reads the machine only through the
// caller's functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a name stands for: a number fixed when the expression is read (a label's address), or a
// value read at every evaluation (a register), by the caller's id.
struct ExpressionName {
    bool variable = false;
    int64_t value = 0; // the number, or the variable's id
};

// A fault in an expression: its message and the 1-based column where it lies.
struct ExpressionError {
    std::string message;
    int column = 0;
    std::string Text() const { return "column " + std::to_string(column) + ": " + message; }
};

struct ExpressionMachine {
    std::function<int64_t(int64_t id)> variable;
    std::function<int(int64_t address)> byte;      // a byte of the CPU space, no side effect
    std::function<int(int64_t address)> videoByte; // a byte of the PPU space
};

class Expression {
  public:
    using Names = std::function<std::optional<ExpressionName>(const std::string& name)>;
    // Reads text; throws ExpressionError (an unknown name included).
    static Expression Parse(const std::string& text, const Names& names);
    // Its value; throws ExpressionError for a division by zero.
    int64_t Evaluate(const ExpressionMachine& machine) const;
    const std::string& Text() const { return text_; }

    enum class Op : uint8_t {
        Number,
        Variable,
        Byte,
        Word,
        VideoByte,
        Negate,
        Not,
        Multiply,
        Divide,
        Remainder,
        Add,
        Subtract,
        Less,
        LessEqual,
        Greater,
        GreaterEqual,
        Equal,
        NotEqual,
        And,
        Or,
    };
    struct Node {
        Op op;
        int64_t value = 0; // a number or a variable's id
        int left = -1, right = -1;
        int column = 0;
    };

  private:
    std::string text_;
    std::vector<Node> nodes_;
    int root_ = -1;
    int64_t Value(int node, const ExpressionMachine& machine) const;
    friend class ExpressionParser;
};

// A log message: its text with each {expression} replaced by the value (decimal); "{{" and "}}"
// are the braces themselves. Throws ExpressionError with the column in the whole message.
class LogMessage {
  public:
    static LogMessage Parse(const std::string& text, const Expression::Names& names);
    std::string Format(const ExpressionMachine& machine) const;

  private:
    std::vector<std::string> texts_; // one more than expressions_
    std::vector<Expression> expressions_;
};
