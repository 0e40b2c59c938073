// Reading USDA values from a token stream: typed values (by attribute type
// name), dictionaries, time samples, paths and untyped metadata values.
//
// Private to the parser (usda_parser.cpp). Every error is a usd::ParseError at
// the offending token; nesting is bounded by kMaxNesting.
#pragma once

#include <string>
#include <string_view>

#include "usd/path.h"
#include "usd/time_samples.h"
#include "usd/type_name.h"
#include "usd/usda_lexer.h"
#include "usd/value.h"

namespace usd::detail {

// Deepest nesting of prims, variant sets, dictionaries and untyped lists the
// parser accepts, so hostile input cannot exhaust the stack.
inline constexpr int kMaxNesting = 256;

class ValueReader {
 public:
  explicit ValueReader(UsdaLexer& lex) : lex_(lex) {}

  // A value of `type` (the next tokens). `None` gives the value block when
  // `allow_block`, and is an error otherwise.
  [[nodiscard]] Value read_typed(const TypeInfo& type, bool allow_block);
  // `{ type key = value ... }` (the '{' is the next token).
  [[nodiscard]] Dictionary read_dictionary(int depth);
  // `{ time: value, ... }` for an attribute of `type`; with no type (a type
  // name USDA does not know) each value is read by read_kept_text.
  [[nodiscard]] TimeSamples read_time_samples(const TypeInfo* type);
  // A value of an attribute whose type name USDA does not know, as OpenUSD
  // keeps it: `None` gives the block, anything else its text in canonical
  // spacing (a Value::raw); a dictionary is refused.
  [[nodiscard]] Value read_kept_text();
  // A value of metadata nobody modelled: a dictionary for '{', otherwise the
  // value's tokens in canonical spacing as raw text ("[1, (2, 3)]").
  [[nodiscard]] Value read_untyped(int depth);
  // `{ "a": "b", ... }` or `{ <a>: <b>, ... }` kept as raw text.
  [[nodiscard]] Value read_raw_pair_map(UsdaTokenKind key_kind);

  // A string token's value; fails with "expected <what>" otherwise.
  [[nodiscard]] std::string read_string(std::string_view what);
  // A path token as a Path; "<>" gives the empty Path when `allow_empty`.
  [[nodiscard]] Path read_path(std::string_view what, bool allow_empty = false);
  // A number (or inf, -inf, nan) as a double.
  [[nodiscard]] double read_double();
  // The value of a number token (fails with "expected a number" for any
  // other token).
  [[nodiscard]] double number_value(const UsdaToken& t);

  // Throws "expected <what>, found <token>" at `t`.
  [[noreturn]] void fail_expected(const UsdaToken& t, std::string_view what) const;
  // Consumes the punctuation `c` or fails.
  void expect(char c, std::string_view context = {});

  [[nodiscard]] UsdaLexer& lexer() { return lex_; }

 private:
  template <class T>
  void read_element(T& out);
  template <class T>
  Value read_scalar(std::string_view type_name);
  template <class T>
  Value read_array(std::string_view type_name);
  Value read_by_kind(const TypeInfo& type);
  template <class T, std::size_t N>
  void read_tuple(std::array<T, N>& out);
  double out_of_range_double(const UsdaToken& t);
  // The fast path of long number lists: one element of kind T read from the
  // text by hand. False (with the lexer where it was) whenever the text is
  // not the plain case; the tokens then read it, with their checks and
  // messages.
  template <class T>
  bool fast_element(T& out);
  template <class T>
  TimeSamples read_plain_time_samples(const TypeInfo& type);
  void read_time_samples_by_token(TimeSamples& samples, const TypeInfo* type, bool after_sample);

  UsdaLexer& lex_;
};

// A short description of a token for messages: "'}'", "\"abc\"", "end of file".
[[nodiscard]] std::string describe(const UsdaToken& t);

}  // namespace usd::detail
