// Tokens of the text layer format (.usda): the first step of parse_usda.
//
// UsdaLexer cuts the text into tokens that point into the caller's buffer (no
// copies); decode_string, decode_asset_path and decode_path_ref turn a token's
// raw text into its value. Line breaks are not tokens: a token records whether
// one precedes it, for the few places where the grammar depends on it.
//
//   UsdaLexer lex(text, "a.usda");
//   for (UsdaToken t = lex.next(); t.kind != UsdaTokenKind::end; t = lex.next()) { ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace usd {

enum class UsdaTokenKind : std::uint8_t {
  end,         // no more text
  identifier,  // C identifier, "a:b:c" namespaced or "a::b" C++-namespaced; keywords are identifiers
  number,      // -?digits[.digits][e[+-]digits], -?.digits[...], or -inf; inf and nan are identifiers
  string,      // '...', "...", '''...''' or """...""" with escapes, quotes included
  asset_path,  // @...@ or @@@...@@@, delimiters included
  path,        // <...>, brackets included
  punct,       // one of = , : ; . [ ] ( ) { } & $ -
};

// One token. text views the source buffer, so a token lives no longer than it.
struct UsdaToken {
  UsdaTokenKind kind = UsdaTokenKind::end;
  std::string_view text;
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
  bool newline_before = false;

  [[nodiscard]] bool is(char c) const { return kind == UsdaTokenKind::punct && text[0] == c; }
  [[nodiscard]] bool is_word(std::string_view w) const {
    return kind == UsdaTokenKind::identifier && text == w;
  }
};

// The tokenizer. It never reads past the buffer and never allocates per token;
// malformed text (an unterminated string, a stray byte) throws usd::ParseError
// "<source>:<line>:<column>: <what was expected>".
class UsdaLexer {
 public:
  UsdaLexer(std::string_view text, std::string_view source_name);

  // The header comment on the first line ("#usda 1.0"), empty when the text
  // does not start with '#'. Read it before the first next() or peek().
  [[nodiscard]] std::string_view header();

  // The next token (kind end at the end of the text, repeatedly).
  [[nodiscard]] UsdaToken next();
  // The next token without consuming it.
  [[nodiscard]] const UsdaToken& peek();

  // Throws usd::ParseError "<source>:<line>:<column>: <message>" at the token.
  [[noreturn]] void fail(const UsdaToken& at, std::string_view message) const;
  // Same at the current position of the scanner.
  [[noreturn]] void fail_here(std::string_view message) const;

  [[nodiscard]] std::string_view source_name() const { return source_; }

  // Scanning by hand, for long lists of numbers (the value reader's arrays
  // and time samples), which would otherwise cost a token each. Use only
  // while no token is peeked; a Mark taken before a try and reset() after a
  // failed one puts the lexer back, so the tokens can take over.
  struct Mark {
    const char* pos;
    const char* line_start;
    std::uint32_t line;
  };
  [[nodiscard]] Mark mark() const { return {pos_, line_start_, line_}; }
  void reset(const Mark& m) {
    pos_ = m.pos;
    line_start_ = m.line_start;
    line_ = m.line;
  }
  [[nodiscard]] bool has_peeked() const { return has_peeked_; }
  // The unread text: [cursor(), text_end()).
  [[nodiscard]] const char* cursor() const { return pos_; }
  [[nodiscard]] const char* text_end() const { return end_; }
  // Moves to `p`, which lies ahead on the current line.
  void advance_to(const char* p) { pos_ = p; }
  // Skips blanks and line breaks, counting lines; stops at anything else (a
  // comment too).
  void skip_blanks() {
    while (pos_ != end_) {
      const char c = *pos_;
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\n') {
        newline_at(++pos_);
      } else if (c == '\r') {
        ++pos_;
        if (pos_ != end_ && *pos_ == '\n') ++pos_;
        newline_at(pos_);
      } else {
        return;
      }
    }
  }

 private:
  UsdaToken scan();
  void skip_space_and_comments(bool& newline);
  void newline_at(const char* after) {
    ++line_;
    line_start_ = after;
  }
  void scan_quoted(char quote, UsdaToken& t);
  void scan_asset(UsdaToken& t);
  void scan_number(UsdaToken& t);

  std::string_view text_;
  std::string_view source_;
  const char* pos_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  bool header_read_ = false;
  bool has_peeked_ = false;
  UsdaToken peeked_;
};

// The value of a string token: quotes removed and escapes applied (\n \t \r \a
// \b \f \v \\ \" \' \xHH and octal \ooo; any other escaped character stands for
// itself, as OpenUSD reads it).
[[nodiscard]] std::string decode_string(std::string_view raw);
// The text of an asset path token: "@a.usda@" -> "a.usda"; in "@@@...@@@" the
// escape \@@@ stands for @@@.
[[nodiscard]] std::string decode_asset_path(std::string_view raw);
// The text of a path token: "</A/B>" -> "/A/B".
[[nodiscard]] std::string_view decode_path_ref(std::string_view raw);

}  // namespace usd
