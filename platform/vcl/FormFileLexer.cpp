// The form-file lexer, and the quoting of strings in the syntax it reads.
#include "vcl/FormFilesInternal.h"

#include <algorithm>
#include <limits>

namespace vcl::detail {

namespace {

// Splits the text of a form file into tokens and, in the other direction, writes strings in the
// same syntax. Advance skips blanks, then lets the first character pick the kind of token and
// leaves the result in current_; ReadNumber and ReadString take over for numbers and strings. They
// all move pos_ forward through the text, and SkipBlanks keeps line_ in step so that a token knows
// where it starts. Quote produces text that ReadString turns back into the same bytes.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// Needs a hex digit. Setting bit 0x20 turns upper case into lower case, so 'F' (0x46) becomes 'f'
// (0x66) and gives 15.
int HexValue(char c) {
  if (IsDigit(c))
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Example: code 0xE9 takes the second branch and gives the bytes 0xC3 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

} // namespace

Lexer::Lexer(std::string_view text) : text_(text) {
  // The error carries the line on which the limit is reached, found by counting the line breaks
  // before it.
  if (text.size() > MaxFormFileSize) {
    const auto lines = std::count(text.begin(), text.begin() + MaxFormFileSize, '\n');
    throw EReadError(static_cast<int>(lines) + 1,
                     "Form file is larger than " + std::to_string(MaxFormFileSize) + " bytes");
  }
}

void Lexer::Advance() {
  SkipBlanks();
  current_ = Token{};
  // Taken after the blanks are skipped, so it is the line of the token and not that of the gap
  // before it.
  current_.line = line_;
  if (AtEnd())
    return;
  const char c = At();
  if (IsLetter(c)) {
    const std::size_t start = pos_;
    while (IsLetter(At()) || IsDigit(At()))
      ++pos_;
    current_.kind = TokenKind::Ident;
    current_.text = std::string(text_.substr(start, pos_ - start));
  } else if (IsDigit(c) || c == '$') {
    current_.kind = TokenKind::Integer;
    current_.value = ReadNumber();
  } else if (c == '\'' || c == '#') {
    current_.kind = TokenKind::String;
    current_.text = ReadString();
  } else if (std::string_view("=:.[],+-(){}<>").find(c) != std::string_view::npos) {
    current_.kind = TokenKind::Symbol;
    current_.symbol = c;
    ++pos_;
  } else {
    Fail("Invalid character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
  }
}

void Lexer::SkipBlanks() {
  while (!AtEnd()) {
    const char c = At();
    if (c == '\n') {
      ++line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++pos_;
  }
}

std::int64_t Lexer::ReadNumber() {
  const bool hex = At() == '$';
  if (hex)
    ++pos_;
  const int base = hex ? 16 : 10;
  if (!(hex ? IsHexDigit(At()) : IsDigit(At())))
    Fail("Invalid number");
  std::int64_t value = 0;
  while (hex ? IsHexDigit(At()) : IsDigit(At())) {
    const int digit = HexValue(At());
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 still fits and an 8 fails.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
      Fail("Number out of range");
    }
    value = value * base + digit;
    ++pos_;
  }
  if (At() == '.' && IsDigit(At(1)))
    Fail("Floating-point values are not supported");
  // Refuses 12ab as a whole; otherwise it would come out as a number followed by an identifier.
  if (IsLetter(At()))
    Fail("Invalid number");
  return value;
}

// Quoted pieces and #n character codes written next to each other form one string.
std::string Lexer::ReadString() {
  std::string value;
  for (;;) {
    if (At() == '\'') {
      ++pos_;
      for (;;) {
        if (AtEnd() || At() == '\n' || At() == '\r')
          Fail("Unterminated string");
        // Two quotes in a row stand for one quote in the string; a single one closes the piece. So
        // '''' reads as one quote and '' as an empty string.
        if (At() == '\'') {
          if (At(1) != '\'')
            break;
          ++pos_;
        }
        value += At();
        ++pos_;
      }
      ++pos_;
    } else if (At() == '#') {
      ++pos_;
      const bool hex = At() == '$';
      if (hex)
        ++pos_;
      if (!(hex ? IsHexDigit(At()) : IsDigit(At())))
        Fail("Invalid character code");
      std::uint32_t code = 0;
      while (hex ? IsHexDigit(At()) : IsDigit(At())) {
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(HexValue(At()));
        // Checking after every digit also keeps the next multiplication within 32 bits.
        if (code > 0x10FFFF)
          Fail("Invalid character code");
        ++pos_;
      }
      // These are the UTF-16 surrogates, which have no valid UTF-8 form.
      if (code >= 0xD800 && code <= 0xDFFF)
        Fail("Invalid character code");
      AppendUtf8(value, code);
    } else {
      return value;
    }
  }
}

// Control characters go outside the quotes as #n codes, the rest inside, with quotes doubled. A
// line feed between a and b gives 'a'#10'b'. A digit after a code is quoted, so it can't be read
// as part of that code.
std::string Quote(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) {
      if (quoted)
        out += '\'';
      quoted = false;
      out += '#' + std::to_string(code);
    } else {
      if (!quoted)
        out += '\'';
      quoted = true;
      out += c;
      if (c == '\'')
        out += '\'';
    }
  }
  if (quoted)
    out += '\'';
  return out.empty() ? "''" : out;
}

} // namespace vcl::detail
