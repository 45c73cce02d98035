/*
 * Turns the text of an expression into a flat vector of nodes, from which its value can be
 * computed again and again. Parse runs the reader once: its functions call one another from the
 * loosest operator down to the operands, and a node is appended after its operands, so children
 * are named by index and the root comes last. Names are resolved while reading; registers and
 * memory are read through the machine's functions during Evaluate. Faults leave as ExpressionError
 * with a 1-based column. LogMessage cuts a text at its braces, keeps the expressions apart from
 * the plain pieces and joins them again in Format.
 */
#include "expression.h"

#include <cctype>

// A recursive-descent reader, one function per precedence level. Nesting is bounded, so that no
// input runs the stack out.
class ExpressionParser {
  public:
    ExpressionParser(const std::string& text, const Expression::Names& names, Expression& out)
        : text_(text), names_(names), out_(out) {}

    // Text left over after a complete expression is an error: "1 2" reads the 1, skips the blank
    // and fails at column 3.
    int Whole() {
        int node = Or();
        Skip();
        if (at_ < text_.size()) Fail("unexpected \"" + text_.substr(at_, 1) + "\"");
        return node;
    }

  private:
    static constexpr int DeepestNesting = 64;
    const std::string& text_;
    const Expression::Names& names_;
    Expression& out_;
    size_t at_ = 0;
    int depth_ = 0;

    [[noreturn]] void Fail(const std::string& message, size_t where) {
        throw ExpressionError{message, static_cast<int>(where) + 1};
    }
    [[noreturn]] void Fail(const std::string& message) { Fail(message, at_); }

    void Skip() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t'))
            ++at_;
    }
    // Moves past token only when it matches, but the blanks before it are skipped either way.
    // compare cuts its range at the end of the text, so a token longer than what is left simply
    // does not match.
    bool Take(const char* token) {
        Skip();
        size_t length = std::char_traits<char>::length(token);
        if (text_.compare(at_, length, token) != 0) return false;
        // "<" is not the start of "<=", nor "&" of "&&", "!" of "!=", "=" of "==".
        at_ += length;
        return true;
    }
    bool Peek(const char* token) {
        Skip();
        return text_.compare(at_, std::char_traits<char>::length(token), token) == 0;
    }
    // Nodes refer to each other by index because push_back may move the vector's storage. The
    // column comes in counted from 0 and is stored counted from 1.
    int Add(Expression::Op op, int left, int right, size_t column, int64_t value = 0) {
        out_.nodes_.push_back({op, value, left, right, static_cast<int>(column) + 1});
        return static_cast<int>(out_.nodes_.size()) - 1;
    }

    int Or() {
        int left = And();
        for (;;) {
            // The blanks go first, so that column is the place of the operator itself; Value
            // reports a division by zero there.
            size_t column = (Skip(), at_);
            if (!Take("||")) return left;
            left = Add(Expression::Op::Or, left, And(), column);
        }
    }
    int And() {
        int left = Compare();
        for (;;) {
            size_t column = (Skip(), at_);
            if (!Take("&&")) return left;
            left = Add(Expression::Op::And, left, Compare(), column);
        }
    }
    int Compare() {
        int left = Sum();
        // The two-character operators must stand before "<" and ">": Take matches a prefix, so
        // with "<" first "a<=b" would leave "=b" for Sum to refuse. Comparisons chain to the left,
        // so 3>2>1 is (3>2)>1, that is 1>1, or 0.
        static const std::pair<const char*, Expression::Op> ops[] = {
            {"==", Expression::Op::Equal},     {"!=", Expression::Op::NotEqual},
            {"<=", Expression::Op::LessEqual}, {">=", Expression::Op::GreaterEqual},
            {"<", Expression::Op::Less},       {">", Expression::Op::Greater},
        };
        for (;;) {
            size_t column = (Skip(), at_);
            bool found = false;
            for (auto [token, op] : ops)
                if (Take(token)) {
                    left = Add(op, left, Sum(), column);
                    found = true;
                    break;
                }
            if (!found) return left;
        }
    }
    int Sum() {
        // The loop folds to the left: 8-3-2 becomes (8-3)-2 = 3. Taking the right side through Sum
        // instead of Product would give 8-(3-2) = 7.
        int left = Product();
        for (;;) {
            size_t column = (Skip(), at_);
            if (Take("+"))
                left = Add(Expression::Op::Add, left, Product(), column);
            else if (Take("-"))
                left = Add(Expression::Op::Subtract, left, Product(), column);
            else
                return left;
        }
    }
    int Product() {
        int left = Unary();
        for (;;) {
            size_t column = (Skip(), at_);
            if (Take("*"))
                left = Add(Expression::Op::Multiply, left, Unary(), column);
            else if (Take("/"))
                left = Add(Expression::Op::Divide, left, Unary(), column);
            else if (Take("%"))
                left = Add(Expression::Op::Remainder, left, Unary(), column);
            else
                return left;
        }
    }
    int Unary() {
        size_t column = (Skip(), at_);
        // Parentheses, memory brackets and signs all come back through here, so this one counter
        // bounds the recursion: "((1))" reaches depth 3. A throw leaves depth_ raised, which does
        // no harm since the parser is given up with it.
        if (++depth_ > DeepestNesting)
            Fail("nested more than " + std::to_string(DeepestNesting) + " levels deep");
        int node;
        if (Peek("!") && !Peek("!=")) {
            Take("!");
            node = Add(Expression::Op::Not, Unary(), -1, column);
        } else if (Take("-")) {
            node = Add(Expression::Op::Negate, Unary(), -1, column);
        } else {
            node = Primary();
        }
        --depth_;
        return node;
    }

    int Primary() {
        Skip();
        size_t column = at_;
        if (at_ >= text_.size()) Fail("an operand is missing at the end");
        char c = text_[at_];
        if (Take("(")) {
            int node = Or();
            if (!Take(")")) Fail("\")\" expected");
            return node;
        }
        if (Take("[")) {
            int address = Or();
            if (!Take("]")) Fail("\"]\" expected");
            if (Take(".w")) return Add(Expression::Op::Word, address, -1, column);
            if (Take(".b")) return Add(Expression::Op::Byte, address, -1, column);
            return Add(Expression::Op::Byte, address, -1, column);
        }
        // An operand is due here, so "%" begins a binary number; after an operand Product has
        // already taken it as the remainder. "5 % %11" is therefore 5 % 3 = 2.
        if (c == '$' || c == '%' || std::isdigit(static_cast<unsigned char>(c))) return Number();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@') {
            size_t end = at_;
            while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) ||
                                          text_[end] == '_' || text_[end] == '@'))
                ++end;
            std::string name = text_.substr(at_, end - at_);
            at_ = end;
            // "ppu" is special only before a bracket; elsewhere it is looked up like other names.
            if (name == "ppu" && Peek("[")) {
                Take("[");
                int address = Or();
                if (!Take("]")) Fail("\"]\" expected");
                return Add(Expression::Op::VideoByte, address, -1, column);
            }
            std::optional<ExpressionName> meaning = names_(name);
            if (!meaning) Fail("no register, flag, counter or label \"" + name + "\"", column);
            return meaning->variable ? Add(Expression::Op::Variable, -1, -1, column, meaning->value)
                                     : Add(Expression::Op::Number, -1, -1, column, meaning->value);
        }
        Fail("unexpected \"" + text_.substr(at_, 1) + "\"");
    }

    int Number() {
        size_t column = at_;
        int base = 10;
        if (text_[at_] == '$') {
            base = 16;
            ++at_;
        } else if (text_[at_] == '%') {
            base = 2;
            ++at_;
        } else if (text_.compare(at_, 2, "0x") == 0 || text_.compare(at_, 2, "0X") == 0) {
            base = 16;
            at_ += 2;
        }
        uint64_t value = 0;
        size_t digits = 0;
        for (; at_ < text_.size(); ++at_, ++digits) {
            int digit = std::isdigit(static_cast<unsigned char>(text_[at_])) ? text_[at_] - '0'
                        : std::isxdigit(static_cast<unsigned char>(text_[at_]))
                            ? std::tolower(static_cast<unsigned char>(text_[at_])) - 'a' + 10
                            : 99;
            if (digit >= base) break;
            // Checked before the multiplication, so the result stays near 2^62 at most and fits
            // int64_t. In base 16 the value may be 2^58 at this point, and times 16 plus 15 gives
            // 2^62 + 15.
            if (value > (uint64_t{1} << 62) / static_cast<uint64_t>(base))
                Fail("the number is too large", column);
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
        if (digits == 0) Fail("digits expected", column);
        // A digit too large for the base, or a letter, must not end the number quietly: "12ab"
        // stops at "a" and is refused as "12a", at the number's first column.
        if (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
            Fail("not a number: \"" + text_.substr(column, at_ - column + 1) + "\"", column);
        return Add(Expression::Op::Number, -1, -1, column, static_cast<int64_t>(value));
    }
};

Expression Expression::Parse(const std::string& text, const Names& names) {
    // Longer than any condition a person writes, and short enough that no evaluation runs deep.
    constexpr size_t Longest = 4096;
    if (text.size() > Longest)
        throw ExpressionError{"longer than " + std::to_string(Longest) + " characters", 1};
    // The parser holds references to text_, names and expression, so the text is stored first and
    // the parser is used only within this call.
    Expression expression;
    expression.text_ = text;
    ExpressionParser parser(expression.text_, names, expression);
    expression.root_ = parser.Whole();
    return expression;
}

int64_t Expression::Evaluate(const ExpressionMachine& machine) const {
    return Value(root_, machine);
}

int64_t Expression::Value(int index, const ExpressionMachine& machine) const {
    const Node& node = nodes_[static_cast<size_t>(index)];
    // The operands are computed only when these are called. That gives && and || their short
    // circuit: "x != 0 && 10 / x > 1" never divides while x is 0.
    auto left = [&] { return Value(node.left, machine); };
    auto right = [&] { return Value(node.right, machine); };
    // Sums wrap as two's complement does, never undefined.
    auto wrap = [](uint64_t value) { return static_cast<int64_t>(value); };
    switch (node.op) {
    case Op::Number: return node.value;
    case Op::Variable: return machine.variable(node.value);
    case Op::Byte: return machine.byte(left());
    case Op::Word: {
        // The address is computed once and the low byte comes first: $34 followed by $12 gives
        // $1234.
        int64_t address = left();
        return machine.byte(address) | machine.byte(address + 1) << 8;
    }
    case Op::VideoByte: return machine.videoByte(left());
    case Op::Negate: return wrap(0 - static_cast<uint64_t>(left()));
    case Op::Not: return left() == 0 ? 1 : 0;
    case Op::Multiply: return wrap(static_cast<uint64_t>(left()) * static_cast<uint64_t>(right()));
    case Op::Divide:
    case Op::Remainder: {
        int64_t a = left(), b = right();
        if (b == 0) throw ExpressionError{"division by zero", node.column};
        // The lowest int64_t divided by -1 does not fit and would be undefined, for the remainder
        // too. Negating with wrap-around gives the quotient, and the remainder by -1 is 0 anyway.
        if (b == -1) return node.op == Op::Divide ? wrap(0 - static_cast<uint64_t>(a)) : 0;
        return node.op == Op::Divide ? a / b : a % b;
    }
    case Op::Add: return wrap(static_cast<uint64_t>(left()) + static_cast<uint64_t>(right()));
    case Op::Subtract: return wrap(static_cast<uint64_t>(left()) - static_cast<uint64_t>(right()));
    case Op::Less: return left() < right();
    case Op::LessEqual: return left() <= right();
    case Op::Greater: return left() > right();
    case Op::GreaterEqual: return left() >= right();
    case Op::Equal: return left() == right();
    case Op::NotEqual: return left() != right();
    case Op::And: return left() != 0 && right() != 0;
    case Op::Or: return left() != 0 || right() != 0;
    }
    return 0;
}

LogMessage LogMessage::Parse(const std::string& text, const Expression::Names& names) {
    LogMessage message;
    std::string plain;
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        // Doubled braces are tested before single ones. "a={x}, {{y}}" gives the texts "a=" and ",
        // {y}" around the one expression x.
        if ((c == '{' || c == '}') && at + 1 < text.size() && text[at + 1] == c) {
            plain += c;
            ++at;
        } else if (c == '{') {
            size_t end = text.find('}', at);
            if (end == std::string::npos)
                throw ExpressionError{"\"}\" expected", static_cast<int>(text.size()) + 1};
            try {
                message.expressions_.push_back(Expression::Parse(text.substr(at + 1, end - at - 1), names));
            } catch (ExpressionError& error) {
                // The error counts from the start of the expression; at is the 0-based place of
                // its "{". In "x {1+}" the fault is column 3 of "1+", and 3 + 2 + 1 = 6 is its
                // column in the message.
                error.column += static_cast<int>(at) + 1;
                throw;
            }
            message.texts_.push_back(plain);
            plain.clear();
            at = end;
        } else if (c == '}') {
            throw ExpressionError{"\"}\" without \"{\"", static_cast<int>(at) + 1};
        } else {
            plain += c;
        }
    }
    message.texts_.push_back(plain);
    return message;
}

std::string LogMessage::Format(const ExpressionMachine& machine) const {
    std::string text = texts_[0];
    for (size_t i = 0; i < expressions_.size(); ++i) {
        // A fault in one expression is written in its place, as "<division by zero>", and the rest
        // of the message is still formatted.
        try {
            text += std::to_string(expressions_[i].Evaluate(machine));
        } catch (const ExpressionError& error) {
            text += "<" + error.message + ">";
        }
        text += texts_[i + 1];
    }
    return text;
}
