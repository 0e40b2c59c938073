#include "usd/detail/usda_value_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "usd/detail/huge_pages.h"
#include "usd/detail/short_numbers.h"
#include "usd/errors.h"

namespace usd::detail {
namespace {

bool is_integral_text(std::string_view s) {
  return s.find_first_of(".eEi") == std::string_view::npos;
}

// "true", "yes", "1" / "false", "no", "0" in any case; nullopt otherwise.
std::optional<bool> bool_word(std::string_view w) {
  auto is = [w](std::string_view word) {
    return w.size() == word.size() && std::equal(w.begin(), w.end(), word.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (is("true") || is("yes") || is("1")) return true;
  if (is("false") || is("no") || is("0")) return false;
  return std::nullopt;
}

template <class T>
constexpr std::string_view element_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uchar";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, Half>) return "half";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else return "double";
}

// ---- the fast path of number lists ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte that may continue a token glued to a number: the number is then not
// the plain case.
bool continues_token(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || u >= 0x80 || is_digit(c);
}

// Reads a plain number of kind T at `p` (digits, a '-', a '.' and an
// exponent where T allows them) and moves `p` past it. False, `p` unchanged,
// for anything the tokens must read: inf and nan, a decimal for an integer,
// a number out of T's range, a number glued to a name. The text a number
// token would take is exactly what std::from_chars takes here.
template <class T>
bool fast_number(const char*& p, const char* end, T& out) {
  const char* first = p;
  if (first == end) return false;
  const char lead = *first == '-' && end - first > 1 ? first[1] : *first;
  if constexpr (std::is_integral_v<T>) {
    if (!is_digit(lead) || (std::is_unsigned_v<T> && *first == '-')) return false;
    using Wide = std::conditional_t<std::is_unsigned_v<T>, std::uint64_t, std::int64_t>;
    Wide v = 0;
    const auto r = std::from_chars(first, end, v);
    if (r.ec != std::errc() || (r.ptr != end && (continues_token(*r.ptr) || *r.ptr == 'e' || *r.ptr == 'E'))) {
      return false;
    }
    if (v < static_cast<Wide>(std::numeric_limits<T>::min()) || v > static_cast<Wide>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(v);
    p = r.ptr;
    return true;
  } else {
    if (!is_digit(lead) && lead != '.') return false;
    using Read = std::conditional_t<std::is_same_v<T, double> || std::is_same_v<T, TimeCode>, double, float>;
    Read v = 0;
    const char* stop = read_short_decimal(first, end, v);
    if (stop == nullptr) {
      const auto r = std::from_chars(first, end, v);
      if (r.ec != std::errc()) return false;
      stop = r.ptr;
    }
    if (stop != end && continues_token(*stop)) return false;
    if constexpr (std::is_same_v<T, Half>) out = Half::from_float(v);
    else if constexpr (std::is_same_v<T, TimeCode>) out = TimeCode{v};
    else out = v;
    p = stop;
    return true;
  }
}

// The element kinds the fast path reads: numbers (bool aside), and tuples
// and quaternions of them.
template <class T>
constexpr bool kFastNumber = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t> ||
                             std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t> || std::is_same_v<T, Half> ||
                             std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, TimeCode>;
template <class T>
struct FastTuple : std::false_type {};
template <class T, std::size_t N>
struct FastTuple<std::array<T, N>> : std::bool_constant<kFastNumber<T>> {};
template <class T>
struct FastTuple<Quat<T>> : std::true_type {};
template <class T>
constexpr bool kFastElement = kFastNumber<T> || FastTuple<T>::value;

template <class T>
constexpr std::size_t tuple_size_of() {
  if constexpr (requires(T t) { t.v; }) return 4;
  else if constexpr (kFastNumber<T>) return 1;
  else return std::tuple_size_v<T>;
}

// How many elements of kind T the list opening at `p` holds, from its text
// up to `close` (its first ',' count, or '(' count for tuples): a hint to
// reserve, bounded by what that much text can hold, so comments or strings
// that hold the characters only make it less exact.
template <class T>
std::size_t list_size_hint(const char* p, const char* end, char close, char count) {
  const void* found = std::memchr(p, close, static_cast<std::size_t>(end - p));
  const char* last = found != nullptr ? static_cast<const char*>(found) : end;
  const auto n = static_cast<std::size_t>(std::count(p, last, count));
  const std::size_t most = static_cast<std::size_t>(last - p) / (2 * tuple_size_of<T>()) + 1;
  return std::min(n + 1, most);
}

template <class T>
void reserve_list(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  prefer_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

template <class T>
bool ValueReader::fast_element(T& out) {
  const char* end = lex_.text_end();
  if constexpr (kFastNumber<T>) {
    const char* p = lex_.cursor();
    if (!fast_number(p, end, out)) return false;
    lex_.advance_to(p);
    return true;
  } else {
    // "(a, b, c)" with blanks and line breaks anywhere and a trailing comma.
    const UsdaLexer::Mark start = lex_.mark();
    auto& items = [&]() -> auto& {
      if constexpr (requires { out.v; }) return out.v;
      else return out;
    }();
    auto give_up = [&] {
      lex_.reset(start);
      return false;
    };
    const char* p = lex_.cursor();
    if (p == end || *p != '(') return false;
    lex_.advance_to(p + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      lex_.skip_blanks();
      p = lex_.cursor();
      if (i > 0) {
        if (p == end || *p != ',') return give_up();
        lex_.advance_to(p + 1);
        lex_.skip_blanks();
        p = lex_.cursor();
      }
      if (!fast_number(p, end, items[i])) return give_up();
      lex_.advance_to(p);
    }
    lex_.skip_blanks();
    p = lex_.cursor();
    if (p != end && *p == ',') {
      lex_.advance_to(p + 1);
      lex_.skip_blanks();
      p = lex_.cursor();
    }
    if (p == end || *p != ')') return give_up();
    lex_.advance_to(p + 1);
    return true;
  }
}

std::string describe(const UsdaToken& t) {
  if (t.kind == UsdaTokenKind::end) return "end of file";
  std::string_view text = t.text;
  std::string out = "'";
  if (text.size() > 40) {
    out += text.substr(0, 37);
    out += "...";
  } else {
    out += text;
  }
  out += "'";
  return out;
}

void ValueReader::fail_expected(const UsdaToken& t, std::string_view what) const {
  std::string msg = "expected ";
  msg += what;
  msg += ", found ";
  msg += describe(t);
  lex_.fail(t, msg);
}

void ValueReader::expect(char c, std::string_view context) {
  UsdaToken t = lex_.next();
  if (!t.is(c)) {
    std::string what = "'";
    what += c;
    what += "'";
    if (!context.empty()) {
      what += ' ';
      what += context;
    }
    fail_expected(t, what);
  }
}

std::string ValueReader::read_string(std::string_view what) {
  UsdaToken t = lex_.next();
  if (t.kind != UsdaTokenKind::string) fail_expected(t, what);
  return decode_string(t.text);
}

Path ValueReader::read_path(std::string_view what, bool allow_empty) {
  UsdaToken t = lex_.next();
  if (t.kind != UsdaTokenKind::path) fail_expected(t, what);
  std::string_view text = decode_path_ref(t.text);
  if (text.empty()) {
    if (allow_empty) return Path();
    fail_expected(t, what);
  }
  try {
    return Path::from_string(text);
  } catch (const UsdError& e) {
    lex_.fail(t, e.what());
  }
}

double ValueReader::read_double() {
  UsdaToken t = lex_.next();
  if (t.kind == UsdaTokenKind::identifier) {
    if (t.text == "inf") return std::numeric_limits<double>::infinity();
    if (t.text == "nan") return std::numeric_limits<double>::quiet_NaN();
    fail_expected(t, "a number");
  }
  return number_value(t);
}

double ValueReader::number_value(const UsdaToken& t) {
  double v = 0;
  if (t.kind != UsdaTokenKind::number) fail_expected(t, "a number");
  if (t.text == "-inf") return -std::numeric_limits<double>::infinity();
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  if (r.ec == std::errc::result_out_of_range) return out_of_range_double(t);
  if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) fail_expected(t, "a number");
  return v;
}

double ValueReader::out_of_range_double(const UsdaToken& t) {
  // OpenUSD reads numbers with strtod: beyond the range of a double they
  // become 0 (or a subnormal) and infinity. Reading the text as a long double
  // and narrowing gives the same; text beyond even that range is refused.
  long double wide = 0;
  auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), wide);
  if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) lex_.fail(t, "number out of range");
  return static_cast<double>(wide);
}

template <class T>
void ValueReader::read_element(T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    // OpenUSD's spellings: the words in any case, bare or quoted, and any
    // number (non-zero is true).
    UsdaToken t = lex_.next();
    std::optional<bool> b;
    if (t.kind == UsdaTokenKind::identifier) b = bool_word(t.text);
    else if (t.kind == UsdaTokenKind::string) b = bool_word(decode_string(t.text));
    else if (t.kind == UsdaTokenKind::number) b = number_value(t) != 0;
    if (!b) fail_expected(t, "true or false");
    out = *b;
  } else if constexpr (std::is_integral_v<T>) {
    UsdaToken t = lex_.next();
    if (t.kind != UsdaTokenKind::number) {
      fail_expected(t, std::string("an integer for ") + std::string(element_name<T>()));
    }
    if (!is_integral_text(t.text)) {
      // A decimal is truncated toward zero, as OpenUSD reads it ("1.5" is 1,
      // "-2.7" is -2); the bounds are powers of two, exact as doubles.
      const double whole = std::trunc(number_value(t));
      if (!(whole >= static_cast<double>(std::numeric_limits<T>::min()) &&
            whole < std::ldexp(1.0, std::numeric_limits<T>::digits))) {
        lex_.fail(t, std::string("integer out of range for ") + std::string(element_name<T>()));
      }
      out = static_cast<T>(whole);
      return;
    }
    const char* first = t.text.data();
    const char* last = first + t.text.size();
    bool ok = true;
    if constexpr (std::is_unsigned_v<T>) {
      if (*first == '-') {
        // "-0" is zero; any other negative number is out of range.
        ++first;
        std::uint64_t magnitude = 0;
        auto r = std::from_chars(first, last, magnitude);
        ok = r.ec == std::errc() && r.ptr == last && magnitude == 0;
        out = 0;
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        ok = r.ec == std::errc() && r.ptr == last && v <= std::numeric_limits<T>::max();
        out = static_cast<T>(v);
      }
    } else {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      ok = r.ec == std::errc() && r.ptr == last && v >= std::numeric_limits<T>::min() &&
           v <= std::numeric_limits<T>::max();
      out = static_cast<T>(v);
    }
    if (!ok) lex_.fail(t, std::string("integer out of range for ") + std::string(element_name<T>()));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, Half>) {
    UsdaToken t = lex_.next();
    float v = 0;
    if (t.kind == UsdaTokenKind::identifier && t.text == "inf") {
      v = std::numeric_limits<float>::infinity();
    } else if (t.kind == UsdaTokenKind::identifier && t.text == "nan") {
      v = std::numeric_limits<float>::quiet_NaN();
    } else if (t.kind == UsdaTokenKind::number && t.text == "-inf") {
      v = -std::numeric_limits<float>::infinity();
    } else if (t.kind == UsdaTokenKind::number) {
      // Read as a 32-bit float directly, so the shortest float text the
      // writer produces reads back to the same bits.
      auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      if (r.ec == std::errc::result_out_of_range) {
        // As OpenUSD: the number read as a double, then narrowed (0 or infinity).
        double wide = 0;
        auto w = std::from_chars(t.text.data(), t.text.data() + t.text.size(), wide);
        v = static_cast<float>(w.ec == std::errc() ? wide : out_of_range_double(t));
      } else if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size()) {
        fail_expected(t, "a number");
      }
    } else {
      fail_expected(t, "a number");
    }
    if constexpr (std::is_same_v<T, Half>) out = Half::from_float(v);
    else out = v;
  } else if constexpr (std::is_same_v<T, double>) {
    out = read_double();
  } else if constexpr (std::is_same_v<T, TimeCode>) {
    out = TimeCode{read_double()};
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = read_string("a string");
  } else if constexpr (std::is_same_v<T, usd::Token>) {
    UsdaToken t = lex_.next();
    if (t.kind == UsdaTokenKind::string) out = usd::Token{decode_string(t.text)};
    else if (t.kind == UsdaTokenKind::identifier) out = usd::Token{std::string(t.text)};
    else fail_expected(t, "a token string");
  } else if constexpr (std::is_same_v<T, AssetPath>) {
    // A quoted string is taken as the asset path, as OpenUSD reads it.
    UsdaToken t = lex_.next();
    if (t.kind == UsdaTokenKind::asset_path) out = AssetPath{decode_asset_path(t.text)};
    else if (t.kind == UsdaTokenKind::string) out = AssetPath{decode_string(t.text)};
    else fail_expected(t, "an asset path like @file.usda@");
  } else if constexpr (requires { out.v; }) {  // quaternions: (real, i, j, k)
    read_tuple(out.v);
  } else if constexpr (requires { out.m; }) {  // matrices: rows of tuples
    constexpr std::size_t cells = std::tuple_size_v<decltype(T::m)>;
    constexpr std::size_t n = cells == 4 ? 2 : cells == 9 ? 3 : 4;
    expect('(', "to open a matrix");
    for (std::size_t row = 0; row < n; ++row) {
      if (row > 0) expect(',', "between matrix rows");
      std::array<double, n> r{};
      read_tuple(r);
      for (std::size_t c = 0; c < n; ++c) out.m[row * n + c] = r[c];
    }
    if (lex_.peek().is(',')) (void)lex_.next();
    expect(')', "to close the matrix");
  } else {
    read_tuple(out);
  }
}

template <class T, std::size_t N>
void ValueReader::read_tuple(std::array<T, N>& out) {
  UsdaToken open = lex_.next();
  if (!open.is('(')) {
    std::string what = "a tuple of ";
    what += char('0' + N);
    what += " numbers like (1, 2";
    for (std::size_t i = 2; i < N; ++i) {
      what += ", ";
      what += char('1' + i);
    }
    what += ")";
    fail_expected(open, what);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      UsdaToken sep = lex_.next();
      if (!sep.is(',')) {
        std::string what = "',' (the tuple has ";
        what += char('0' + N);
        what += " elements)";
        fail_expected(sep, what);
      }
    }
    read_element(out[i]);
  }
  if (lex_.peek().is(',')) (void)lex_.next();
  UsdaToken close = lex_.next();
  if (!close.is(')')) {
    std::string what = "')' (the tuple has ";
    what += char('0' + N);
    what += " elements)";
    fail_expected(close, what);
  }
}

template <class T>
Value ValueReader::read_scalar(std::string_view type_name) {
  T v{};
  read_element(v);
  return Value::make(std::move(v), type_name);
}

template <class T>
Value ValueReader::read_array(std::string_view type_name) {
  std::vector<T> v;
  UsdaToken open = lex_.next();
  if (!open.is('[')) fail_expected(open, "'[' to open an array");
  // Whether the next token is an element (or the closing ']') rather than a
  // separator.
  bool at_element = true;
  if constexpr (kFastElement<T>) {
    // Numbers go straight into the vector, reserved for all of them; the
    // tokens take over where the text is not the plain case.
    const char* end = lex_.text_end();
    reserve_list(v, list_size_hint<T>(lex_.cursor(), end, ']', tuple_size_of<T>() == 1 ? ',' : '('));
    for (;;) {
      lex_.skip_blanks();
      const char* p = lex_.cursor();
      if (p != end && *p == ']') {
        lex_.advance_to(p + 1);
        return Value::make(std::move(v), type_name);
      }
      T element{};
      if (!fast_element(element)) break;
      v.push_back(element);
      lex_.skip_blanks();
      p = lex_.cursor();
      if (p != end && *p == ']') {
        lex_.advance_to(p + 1);
        return Value::make(std::move(v), type_name);
      }
      if (p == end || *p != ',') {
        at_element = false;
        break;
      }
      lex_.advance_to(p + 1);
    }
  }
  for (;;) {
    if (at_element) {
      if (lex_.peek().is(']')) {  // "[]", or a trailing comma
        (void)lex_.next();
        break;
      }
      T element{};
      read_element(element);
      v.push_back(std::move(element));
    }
    UsdaToken sep = lex_.next();
    if (sep.is(']')) break;
    if (!sep.is(',')) fail_expected(sep, "',' or ']' in the array");
    at_element = true;
  }
  return Value::make(std::move(v), type_name);
}

Value ValueReader::read_by_kind(const TypeInfo& type) {
  // Only a role name (point3f, color3f[]...) is passed on: naming the plain
  // type again would cost a type-table look-up per value.
  const std::string_view role = type.base_name == kind_name(type.kind) ? std::string_view() : type.name;
  auto read = [&]<class T>() { return type.is_array ? read_array<T>(role) : read_scalar<T>(role); };
  switch (type.kind) {
    case ValueKind::kBool: return read.template operator()<bool>();
    case ValueKind::kUChar: return read.template operator()<std::uint8_t>();
    case ValueKind::kInt: return read.template operator()<std::int32_t>();
    case ValueKind::kUInt: return read.template operator()<std::uint32_t>();
    case ValueKind::kInt64: return read.template operator()<std::int64_t>();
    case ValueKind::kUInt64: return read.template operator()<std::uint64_t>();
    case ValueKind::kHalf: return read.template operator()<Half>();
    case ValueKind::kFloat: return read.template operator()<float>();
    case ValueKind::kDouble: return read.template operator()<double>();
    case ValueKind::kTimeCode: return read.template operator()<TimeCode>();
    case ValueKind::kString: return read.template operator()<std::string>();
    case ValueKind::kToken: return read.template operator()<usd::Token>();
    case ValueKind::kAsset: return read.template operator()<AssetPath>();
    case ValueKind::kInt2: return read.template operator()<Vec2i>();
    case ValueKind::kInt3: return read.template operator()<Vec3i>();
    case ValueKind::kInt4: return read.template operator()<Vec4i>();
    case ValueKind::kHalf2: return read.template operator()<Vec2h>();
    case ValueKind::kHalf3: return read.template operator()<Vec3h>();
    case ValueKind::kHalf4: return read.template operator()<Vec4h>();
    case ValueKind::kFloat2: return read.template operator()<Vec2f>();
    case ValueKind::kFloat3: return read.template operator()<Vec3f>();
    case ValueKind::kFloat4: return read.template operator()<Vec4f>();
    case ValueKind::kDouble2: return read.template operator()<Vec2d>();
    case ValueKind::kDouble3: return read.template operator()<Vec3d>();
    case ValueKind::kDouble4: return read.template operator()<Vec4d>();
    case ValueKind::kQuath: return read.template operator()<Quath>();
    case ValueKind::kQuatf: return read.template operator()<Quatf>();
    case ValueKind::kQuatd: return read.template operator()<Quatd>();
    case ValueKind::kMatrix2d: return read.template operator()<Matrix2d>();
    case ValueKind::kMatrix3d: return read.template operator()<Matrix3d>();
    case ValueKind::kMatrix4d: return read.template operator()<Matrix4d>();
    default:
      break;
  }
  std::string msg = "values of type ";
  msg += type.name;
  msg += " cannot be read here";
  lex_.fail(lex_.peek(), msg);
}

Value ValueReader::read_typed(const TypeInfo& type, bool allow_block) {
  const UsdaToken& t = lex_.peek();
  if (t.is_word("None")) {
    if (!allow_block) fail_expected(t, std::string("a ") + std::string(type.name) + " value");
    (void)lex_.next();
    return Value::block();
  }
  if (type.kind == ValueKind::kDictionary && !type.is_array) return Value(read_dictionary(0));
  return read_by_kind(type);
}

Dictionary ValueReader::read_dictionary(int depth) {
  UsdaToken open = lex_.next();
  if (!open.is('{')) fail_expected(open, "'{' to open a dictionary");
  if (depth >= kMaxNesting) lex_.fail(open, "dictionaries nested too deeply");
  Dictionary dict;
  // Keys are found by looking at each entry until there are many; then by an
  // index, which keeps big dictionaries linear.
  constexpr std::size_t kIndexFrom = 16;
  std::unordered_map<std::string_view, std::size_t> index;
  auto find = [&](std::string_view key) -> DictEntry* {
    if (dict.entries.size() <= kIndexFrom) {
      for (DictEntry& e : dict.entries) {
        if (e.key == key) return &e;
      }
      return nullptr;
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < dict.entries.size(); ++i) index.emplace(dict.entries[i].key, i);
    }
    auto it = index.find(key);
    return it == index.end() ? nullptr : &dict.entries[it->second];
  };
  for (;;) {
    UsdaToken type_tok = lex_.next();
    if (type_tok.is('}')) break;
    if (type_tok.kind != UsdaTokenKind::identifier) fail_expected(type_tok, "a type name or '}' in the dictionary");
    std::string type_name(type_tok.text);
    if (lex_.peek().is('[')) {
      (void)lex_.next();
      expect(']', "after '[' in the type name");
      type_name += "[]";
    }
    std::optional<TypeInfo> type = find_type_name(type_name);
    if (!type) fail_expected(type_tok, "a value type name (" + type_name + " is not one)");
    UsdaToken key_tok = lex_.next();
    std::string key;
    if (key_tok.kind == UsdaTokenKind::string) key = decode_string(key_tok.text);
    else if (key_tok.kind == UsdaTokenKind::identifier) key = std::string(key_tok.text);
    else fail_expected(key_tok, "a dictionary key");
    expect('=', "after the dictionary key");
    Value value = type->kind == ValueKind::kDictionary && !type->is_array ? Value(read_dictionary(depth + 1))
                                                                          : read_by_kind(*type);
    // A repeated key replaces the earlier value in its place, as
    // Dictionary::set does.
    if (DictEntry* existing = find(key)) {
      existing->value = std::move(value);
    } else {
      // Most dictionaries (customData, variant selections) hold a few entries.
      if (dict.entries.empty()) dict.entries.reserve(4);
      // The index views the entries' keys: rebuild it when they move.
      const bool moves = dict.entries.size() == dict.entries.capacity();
      dict.entries.push_back(DictEntry{std::move(key), std::move(value)});
      if (!index.empty()) {
        if (moves) index.clear();
        else index.emplace(dict.entries.back().key, dict.entries.size() - 1);
      }
    }
    // Entries are separated by ';' or a line break.
    const UsdaToken& sep = lex_.peek();
    if (sep.is(';')) {
      (void)lex_.next();
    } else if (!sep.is('}') && !sep.newline_before) {
      fail_expected(sep, "';', a new line or '}' after the dictionary entry");
    }
  }
  return dict;
}

Value ValueReader::read_kept_text() {
  const UsdaToken& t = lex_.peek();
  if (t.is_word("None")) {
    (void)lex_.next();
    return Value::block();
  }
  if (t.is('{')) fail_expected(t, "a value");
  return read_untyped(0);
}

TimeSamples ValueReader::read_time_samples(const TypeInfo* type) {
  expect('{', "to open the time samples");
  if (type != nullptr && !type->is_array) {
    // Samples of one plain kind are read into a plain series.
    auto plain = [&]<class T>() { return read_plain_time_samples<T>(*type); };
    switch (type->kind) {
      case ValueKind::kUChar: return plain.template operator()<std::uint8_t>();
      case ValueKind::kInt: return plain.template operator()<std::int32_t>();
      case ValueKind::kUInt: return plain.template operator()<std::uint32_t>();
      case ValueKind::kInt64: return plain.template operator()<std::int64_t>();
      case ValueKind::kUInt64: return plain.template operator()<std::uint64_t>();
      case ValueKind::kHalf: return plain.template operator()<Half>();
      case ValueKind::kFloat: return plain.template operator()<float>();
      case ValueKind::kDouble: return plain.template operator()<double>();
      case ValueKind::kTimeCode: return plain.template operator()<TimeCode>();
      case ValueKind::kInt2: return plain.template operator()<Vec2i>();
      case ValueKind::kInt3: return plain.template operator()<Vec3i>();
      case ValueKind::kInt4: return plain.template operator()<Vec4i>();
      case ValueKind::kHalf2: return plain.template operator()<Vec2h>();
      case ValueKind::kHalf3: return plain.template operator()<Vec3h>();
      case ValueKind::kHalf4: return plain.template operator()<Vec4h>();
      case ValueKind::kFloat2: return plain.template operator()<Vec2f>();
      case ValueKind::kFloat3: return plain.template operator()<Vec3f>();
      case ValueKind::kFloat4: return plain.template operator()<Vec4f>();
      case ValueKind::kDouble2: return plain.template operator()<Vec2d>();
      case ValueKind::kDouble3: return plain.template operator()<Vec3d>();
      case ValueKind::kDouble4: return plain.template operator()<Vec4d>();
      case ValueKind::kQuath: return plain.template operator()<Quath>();
      case ValueKind::kQuatf: return plain.template operator()<Quatf>();
      case ValueKind::kQuatd: return plain.template operator()<Quatd>();
      default:
        break;
    }
  }
  TimeSamples samples;
  read_time_samples_by_token(samples, type, false);
  return samples;
}

template <class T>
TimeSamples ValueReader::read_plain_time_samples(const TypeInfo& type) {
  // "time: value," lines straight into a times array and a values array; the
  // tokens take over from the first sample that is not the plain case (a
  // block, a comment, inf ...), and the series turns into Values if needed.
  const char* end = lex_.text_end();
  std::vector<double> times;
  std::vector<T> values;
  const std::size_t hint = list_size_hint<double>(lex_.cursor(), end, '}', ':');
  reserve_list(times, hint);
  reserve_list(values, hint);
  bool closed = false;
  bool after_sample = false;
  for (;;) {
    lex_.skip_blanks();
    const UsdaLexer::Mark start = lex_.mark();
    const char* p = lex_.cursor();
    if (p != end && *p == '}') {
      lex_.advance_to(p + 1);
      closed = true;
      break;
    }
    double time = 0;
    if (!fast_number(p, end, time) || !std::isfinite(time)) break;
    lex_.advance_to(p);
    lex_.skip_blanks();
    p = lex_.cursor();
    if (p == end || *p != ':') {
      lex_.reset(start);
      break;
    }
    lex_.advance_to(p + 1);
    lex_.skip_blanks();
    T value{};
    if (!fast_element(value)) {
      lex_.reset(start);
      break;
    }
    times.push_back(time);
    values.push_back(value);
    lex_.skip_blanks();
    p = lex_.cursor();
    if (p != end && *p == '}') {
      lex_.advance_to(p + 1);
      closed = true;
      break;
    }
    if (p == end || *p != ',') {
      after_sample = true;
      break;
    }
    lex_.advance_to(p + 1);
  }
  // Only a role name (point3f ...) is passed on, as read_by_kind does.
  const std::string_view role = type.base_name == kind_name(type.kind) ? std::string_view() : type.name;
  TimeSamples samples = TimeSamples::series(std::move(times), std::move(values), role);
  if (!closed) read_time_samples_by_token(samples, &type, after_sample);
  return samples;
}

void ValueReader::read_time_samples_by_token(TimeSamples& samples, const TypeInfo* type, bool after_sample) {
  for (;;) {
    if (!after_sample) {
      if (lex_.peek().is('}')) {
        (void)lex_.next();
        break;
      }
      const UsdaToken time_tok = lex_.peek();
      const double time = read_double();
      if (!std::isfinite(time)) lex_.fail(time_tok, "a time sample's time must be a finite number");
      expect(':', "after the sample time");
      // Samples are usually written in time order, which makes each set() an
      // append; a repeated time replaces the earlier sample.
      samples.set(time, type != nullptr ? read_typed(*type, true) : read_kept_text());
    }
    after_sample = false;
    UsdaToken sep = lex_.next();
    if (sep.is('}')) break;
    if (!sep.is(',')) fail_expected(sep, "',' or '}' after the time sample");
  }
}

Value ValueReader::read_untyped(int depth) {
  if (lex_.peek().is('{')) return Value(read_dictionary(depth));
  // Kept as text: the tokens with canonical spacing. An explicit stack of
  // closing brackets bounds the nesting without recursion.
  std::string out;
  std::string closers;
  for (;;) {
    UsdaToken t = lex_.next();
    if (t.is('(') || t.is('[')) {
      if (static_cast<int>(closers.size()) + depth >= kMaxNesting) lex_.fail(t, "values nested too deeply");
      closers += t.is('(') ? ')' : ']';
      out += t.text;
      if (lex_.peek().is(closers.back())) {
        out += lex_.next().text;
        closers.pop_back();
      } else {
        continue;
      }
    } else if (t.kind == UsdaTokenKind::number || t.kind == UsdaTokenKind::string || t.kind == UsdaTokenKind::identifier ||
               t.kind == UsdaTokenKind::asset_path || t.kind == UsdaTokenKind::path) {
      out += t.text;
    } else {
      fail_expected(t, "a value");
    }
    // After a complete item: close containers or continue after a comma.
    for (;;) {
      if (closers.empty()) return Value::raw(std::move(out));
      UsdaToken sep = lex_.next();
      if (sep.is(closers.back())) {
        out += sep.text;
        closers.pop_back();
        continue;
      }
      if (!sep.is(',')) {
        std::string what = "',' or '";
        what += closers.back();
        what += "'";
        fail_expected(sep, what);
      }
      if (lex_.peek().is(closers.back())) {  // trailing comma
        out += lex_.next().text;
        closers.pop_back();
        continue;
      }
      out += ", ";
      break;
    }
  }
}

Value ValueReader::read_raw_pair_map(UsdaTokenKind key_kind) {
  const std::string_view what = key_kind == UsdaTokenKind::string ? "a string" : "a path";
  expect('{', "to open the map");
  std::string out = "{";
  bool first = true;
  for (;;) {
    UsdaToken key = lex_.next();
    if (key.is('}')) break;
    if (key.kind != key_kind) fail_expected(key, std::string(what) + " or '}'");
    expect(':', "between key and value");
    UsdaToken value = lex_.next();
    if (value.kind != key_kind) fail_expected(value, what);
    if (!first) out += ", ";
    first = false;
    out += key.text;
    out += ": ";
    out += value.text;
    UsdaToken sep = lex_.next();
    if (sep.is('}')) break;
    if (!sep.is(',')) fail_expected(sep, "',' or '}'");
  }
  out += "}";
  return Value::raw(std::move(out));
}

}  // namespace usd::detail
