// What the form-file reader and writer share: the lexer that splits a file into tokens, and the
// values a property can hold in a file.
#pragma once

#include "vcl/FormFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vcl::detail {

enum class TokenKind { Ident, Integer, String, Symbol, EndOfFile };

struct Token {
  TokenKind kind = TokenKind::EndOfFile;
  int line = 1;
  std::string text; // identifier, or the string's value
  std::int64_t value = 0;
  char symbol = 0;

  bool Is(char c) const { return kind == TokenKind::Symbol && symbol == c; }
  bool IsIdent(std::string_view word) const {
    return kind == TokenKind::Ident && SameText(text, word);
  }
  std::string Describe() const {
    switch (kind) {
    case TokenKind::Ident:
      return "'" + text + "'";
    case TokenKind::Integer:
      return "number";
    case TokenKind::String:
      return "string";
    case TokenKind::Symbol:
      return std::string("'") + symbol + "'";
    case TokenKind::EndOfFile:
      break;
    }
    return "end of file";
  }
};

// Splits a form file's text into tokens, counting lines for the errors it throws.
class Lexer {
public:
  explicit Lexer(std::string_view text);

  // Tokens are read on demand, so that an error in the text after a value that the parser
  // refuses does not hide the parser's own error.
  const Token& Peek() {
    if (!ready_)
      Advance();
    ready_ = true;
    return current_;
  }
  Token Next() {
    Peek();
    ready_ = false;
    return std::move(current_);
  }

private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char At(std::size_t offset = 0) const {
    return pos_ + offset < text_.size() ? text_[pos_ + offset] : '\0';
  }
  [[noreturn]] void Fail(const std::string& message) const { throw EReadError(line_, message); }

  void Advance();
  void SkipBlanks();
  std::int64_t ReadNumber();
  std::string ReadString();

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Token current_;
  bool ready_ = false;
};

// A property's value as the file writes it, before the property's type gives it a meaning.
struct Ident {
  std::string name;
};
struct SetValue {
  std::vector<std::string> elements;
};
using Value = std::variant<std::int64_t, std::string, Ident, SetValue>;

// The text in the file's string syntax, which the lexer reads back as the same text.
std::string Quote(const std::string& text);

} // namespace vcl::detail
