/*
 * Decodes the values stored in a crate file into the reader's in-memory values: arrays (plain or
 * compressed), dictionaries, list ops, vectors, enum fields rendered as text, unregistered values
 * reparsed as text, relocates and time samples. `value` is the dispatcher. It sends element types
 * through `with_element_type` to `array` or `scalar` and every other type to a dedicated decoder.
 * Before building anything, a decoder bounds its counts with `Cursor::count` against a minimum
 * on-disk size per item and calls `charge` with the memory it is about to make. Nested records are
 * reached through `nested_rep`, which follows a relative offset and counts every hop in `nested_`;
 * `depth` is passed down and checked against `kMaxValueDepth`.
 */
#include "usd/crate/reader_internal.h"

namespace usd::crate::read_detail {

// Reads an array whose rep payload is the file offset of a count header followed by its elements.
// A zero payload is an empty array and reads nothing. The header's width depends on the file
// version, and the elements are either stored plainly or, for integer and floating types,
// compressed.
template <class T>
std::vector<T> Reader::array(ValueRep rep) {
  std::vector<T> out;
  if (rep.payload() == 0) return out;
  Cursor c = at(rep.payload());
  std::uint64_t count;
  // Before 0.5.0 a 32-bit rank precedes a 32-bit count; from 0.5.0 the rank is gone; from 0.7.0
  // the count is 64-bit.
  if (version_ < kVersion0_5_0) {
    (void)c.read<std::uint32_t>();  // rank
    count = c.read<std::uint32_t>();
  } else if (version_ < kVersion0_7_0) {
    count = c.read<std::uint32_t>();
  } else {
    count = c.read<std::uint64_t>();
  }
  // The compressed flag alone is not enough: the count must reach kMinCompressedArraySize and the
  // type must support compression in this version (integers from 0.5.0, floating types from
  // 0.6.0). Otherwise the elements are read plainly, even when the flag is set.
  const bool compressed = rep.is_compressed() && count >= kMinCompressedArraySize &&
                          ((kIsInteger<T> && version_ >= kVersion0_5_0) || (kIsFloating<T> && version_ >= kVersion0_6_0));
  if (!compressed) {
    // n is the count after checking that n elements of disk_size<T>() bytes each can fit in the
    // bytes left.
    const std::size_t n = c.count(count, disk_size<T>(), "array element");
    charge(n * sizeof(T));
    if constexpr (kIsText<T>) {
      // Each element is a copy of its token's text: the copies are counted
      // before any is made, so one long token named by many elements is
      // refused rather than copied without end.
      Cursor peek = c;
      std::size_t heap = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = peek.read<std::uint32_t>();
        const std::size_t size = (std::is_same_v<T, Token> ? token(k) : string_view_of(k)).size();
        heap += text_heap_bytes(size);
        // Stopping once the sum passes decoded_limit_ keeps this pass short, and the partial sum
        // charged below is already over the limit.
        if (heap > decoded_limit_) break;
      }
      charge(heap);
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = c.read<std::uint32_t>();
        // Token and AssetPath each take their own std::string copy; other text types are built
        // straight from the view.
        if constexpr (std::is_same_v<T, Token>) out.push_back(Token{std::string(token(k))});
        else if constexpr (std::is_same_v<T, AssetPath>) out.push_back(AssetPath{std::string(string_view_of(k))});
        else out.emplace_back(string_view_of(k));
      }
      return out;
    }
    reserve_big(out, n);
    // When the in-memory layout matches the disk layout, all elements arrive in a single memcpy.
    // The n != 0 guard avoids calling memcpy with the data pointer of an empty vector.
    if constexpr (kSameLayout<T>) {
      out.resize(n);
      if (n != 0) std::memcpy(out.data(), c.bytes(n * sizeof(T)).data(), n * sizeof(T));
    } else {
      // Other element types are decoded one at a time from the cursor.
      for (std::size_t i = 0; i < n; ++i) out.push_back(read_element<T>(c));
    }
    return out;
  }
  if constexpr (kIsInteger<T>) {
    out = read_int_block<T>(c, checked_count(count));
  } else if constexpr (kIsFloating<T>) {
    // A floating array starts with one code byte that picks its encoding: integers to be
    // converted, or a lookup table with indexes.
    const auto code = static_cast<char>(c.read<std::int8_t>());
    if (code == kFloatArrayAsInts) {
      // The integers are held while the result is made from them: both are
      // counted before either is made.
      const std::size_t n = checked_count(count);
      const std::vector<std::int32_t> ints = read_int_block<std::int32_t>(c, n, n * sizeof(T));
      reserve_big(out, n);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Half has no conversion from int, so each value goes through float.
        if constexpr (std::is_same_v<T, Half>) out[i] = Half::from_float(static_cast<float>(ints[i]));
        else out[i] = static_cast<T>(ints[i]);
      }
    } else if (code == kFloatArrayLookupTable) {
      // The table is a 32-bit size, then that many elements, then compressed 32-bit indexes, one
      // per output element. For example, with a table of 3 values, index 2 selects the last value
      // and index 3 throws.
      const std::size_t table_size = c.count(c.read<std::uint32_t>(), disk_size<T>(), "lookup table");
      charge(table_size * sizeof(T));
      std::vector<T> table;
      table.reserve(table_size);
      for (std::size_t i = 0; i < table_size; ++i) table.push_back(read_element<T>(c));
      const std::size_t n = checked_count(count);
      const std::vector<std::uint32_t> indexes = read_int_block<std::uint32_t>(c, n, n * sizeof(T));
      reserve_big(out, n);
      for (std::uint32_t k : indexes) {
        if (k >= table.size()) throw FormatError("lookup table index out of range");
        out.push_back(table[k]);
      }
    } else {
      // Any other code byte is rejected, and the error prints it as a number.
      throw FormatError("bad compressed array code " + std::to_string(static_cast<int>(code)));
    }
  }
  return out;
}

// Follows a signed 64-bit offset d, relative to the cursor's position p before the read, to an
// 8-byte rep. d must be at least 8 so it lands past the offset itself, and it must leave 8 bytes
// for the rep. For example, with p = 100 in a 200-byte file, d may range from 8 to 92.
ValueRep Reader::nested_rep(Cursor& c) {
  const std::uint64_t p = c.pos();
  const std::int64_t d = c.read<std::int64_t>();
  // The subtractions are ordered so that none of them can wrap: d is compared with file_.size() -
  // p before being subtracted from it.
  if (d < 8 || static_cast<std::uint64_t>(d) > file_.size() - p || file_.size() - p - static_cast<std::uint64_t>(d) < 8) {
    throw FormatError("nested value record out of range");
  }
  Cursor r(file_, p + static_cast<std::uint64_t>(d), file_.size());
  const ValueRep rep{r.read<std::uint64_t>()};
  // The caller's cursor moves to just after the rep it pointed to, not just after the offset, so
  // the caller's next read starts there.
  c = r;
  // nested_ is never reset here, so the limit bounds the hops made over the whole reader. It grows
  // with the file size and has a floor of 65536.
  if (++nested_ > 16 * file_.size() + 65536) throw FormatError("too many nested values for the file");
  return rep;
}

// Adds key with value, or replaces the value of an earlier entry with the same key in place, so
// the first position of a key is kept. Dictionaries reserved for at most 16 entries use a linear
// scan. Larger ones use index, where try_emplace records the position that the push_back below
// will fill.
void Reader::put_entry(Dictionary& d, EntryIndex& index, std::string_view key, Value value) {
  DictEntry* have = nullptr;
  if (d.entries.capacity() > 16) {
    if (auto [at, fresh] = index.try_emplace(key, d.entries.size()); !fresh) have = &d.entries[at->second];
  } else {
    for (DictEntry& e : d.entries) {
      if (e.key == key) have = &e;
    }
  }
  if (have != nullptr) {
    have->value = std::move(value);
  } else {
    d.entries.push_back(DictEntry{copy_text(key), std::move(value)});
  }
}

Dictionary Reader::dictionary_body(Cursor& c, int depth) {
  Dictionary d;
  // Each entry takes at least 20 bytes: a 4-byte key index, an 8-byte offset and an 8-byte rep.
  const std::size_t n = c.count(c.read<std::uint64_t>(), 20, "dictionary entry");
  charge(n * sizeof(DictEntry));
  d.entries.reserve(n);
  EntryIndex index;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = string_view_of(c.read<std::uint32_t>());
    const ValueRep rep = nested_rep(c);
    // Values are decoded with no role, one level deeper than the dictionary.
    Value v = value(rep, {}, depth + 1);
    // The text form holds typed entries only (`double x = 1`).
    if (v.type_name().empty()) throw FormatError("dictionary entry " + std::string(key) + " of a type with no name");
    put_entry(d, index, key, std::move(v));
  }
  return d;
}

Dictionary Reader::dictionary(ValueRep rep, int depth) {
  // An inlined rep or a zero payload both mean an empty dictionary.
  if (rep.is_inlined() || rep.payload() == 0) return {};
  Cursor c = at(rep.payload());
  return dictionary_body(c, depth);
}

// A reference is laid out as a string index, a path index, the offset and scale doubles, then an
// inline dictionary body for its custom data. That makes at least 32 bytes, counting the
// dictionary's 8-byte count.
Reference Reader::reference_item(Cursor& c, int depth) {
  Reference r;
  r.asset_path = string_text(c.read<std::uint32_t>());
  // An empty prim path is allowed; any other path must name a prim.
  r.prim_path = copy_path(arc_prim_path(c.read<std::uint32_t>()));
  r.offset.offset = c.read<double>();
  r.offset.scale = c.read<double>();
  r.custom_data = dictionary_body(c, depth);
  return r;
}

// A payload is a string index and a path index; layer offset doubles follow only from 0.8.0. That
// makes 24 or 8 bytes, the minimums used in decode_reference_list_op.
Reference Reader::payload_item(Cursor& c) {
  Reference r;
  r.asset_path = string_text(c.read<std::uint32_t>());
  r.prim_path = copy_path(arc_prim_path(c.read<std::uint32_t>()));
  if (version_ >= kVersion0_8_0) {
    r.offset.offset = c.read<double>();
    r.offset.scale = c.read<double>();
  }
  return r;
}

// Decodes a list op: a flags byte, then, for each list whose bit is set, a 64-bit count and that
// many items read by item. min_item is the smallest on-disk size of one item and bounds the count.
// The lists are read in a fixed order, and is_explicit has its own bit apart from the explicit
// list's bit.
template <class T, class Item>
ListOp<T> Reader::list_op(ValueRep rep, std::size_t min_item, Item&& item) {
  ListOp<T> op;
  Cursor c = at(rep.payload());
  const std::uint8_t flags = c.read<std::uint8_t>();
  op.is_explicit = (flags & kListOpIsExplicit) != 0;
  auto read_list = [&](std::uint8_t bit, std::vector<T>& items) {
    if ((flags & bit) == 0) return;
    const std::size_t n = c.count(c.read<std::uint64_t>(), min_item, "list item");
    charge(n * sizeof(T));
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(item(c));
  };
  read_list(kListOpHasExplicit, op.explicit_items);
  read_list(kListOpHasAdded, op.added);
  read_list(kListOpHasPrepended, op.prepended);
  read_list(kListOpHasAppended, op.appended);
  read_list(kListOpHasDeleted, op.deleted);
  read_list(kListOpHasOrdered, op.ordered);
  return op;
}

// Each token item is a 4-byte token index.
TokenListOp Reader::token_list_op(ValueRep rep) {
  return kept<TokenListOp>(
      rep, [&] { return list_op<Token>(rep, 4, [&](Cursor& c) { return Token{token_text(c.read<std::uint32_t>())}; }); });
}

StringListOp Reader::string_list_op(ValueRep rep) {
  return kept<StringListOp>(
      rep, [&] { return list_op<std::string>(rep, 4, [&](Cursor& c) { return string_text(c.read<std::uint32_t>()); }); });
}

PathListOp Reader::path_list_op(ValueRep rep) {
  return kept<PathListOp>(rep, [&] {
    return list_op<Path>(rep, 4, [&](Cursor& c) { return copy_path(nonempty_path(c.read<std::uint32_t>())); });
  });
}

// Resolves a path index, rejecting both the empty path and the absolute root.
const Path& Reader::nonempty_path(std::uint32_t index) {
  const Path& p = path_at(index);
  if (p.empty() || p.is_absolute_root()) throw FormatError("empty path in a path list");
  return p;
}

// Like path_list_op, but every path in all six lists must be a prim path.
PathListOp Reader::prim_path_list_op(ValueRep rep) {
  PathListOp op = path_list_op(rep);
  for (const auto* items : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
    for (const Path& p : *items) {
      if (!p.is_prim_path()) throw FormatError("inherited or specialized path " + p.text() + " is not a prim");
    }
  }
  return op;
}

const Path& Reader::arc_prim_path(std::uint32_t index) {
  const Path& p = path_at(index);
  if (!p.empty() && !p.is_prim_path()) throw FormatError("reference to " + p.text() + ", not a prim");
  return p;
}

ReferenceListOp Reader::reference_list_op(ValueRep rep, int depth) {
  // The depth is checked here as well as in value, because reference items carry dictionaries that
  // recurse back into value.
  if (depth > kMaxValueDepth) throw FormatError("values nested too deeply");
  return kept<ReferenceListOp>(rep, [&] { return decode_reference_list_op(rep, depth); });
}

ReferenceListOp Reader::decode_reference_list_op(ValueRep rep, int depth) {
  // Three rep types share this decoder: a single payload, a payload list op, and a reference list
  // op.
  if (rep.type() == ValueType::kPayload) {
    // A single payload stands for an explicit list of it; an empty asset
    // path for an explicit empty list.
    ReferenceListOp op;
    op.is_explicit = true;
    Cursor c = at(rep.payload());
    Reference r = payload_item(c);
    if (!r.asset_path.empty()) op.explicit_items.push_back(std::move(r));
    return op;
  }
  if (rep.type() == ValueType::kPayloadListOp) {
    // Payload items shrink from 24 to 8 bytes before 0.8.0, because the offset doubles are absent.
    return list_op<Reference>(rep, version_ >= kVersion0_8_0 ? 24 : 8, [&](Cursor& c) { return payload_item(c); });
  }
  return list_op<Reference>(rep, 32, [&](Cursor& c) { return reference_item(c, depth); });
}

template <class I>
TokenListOp Reader::number_list_op(ValueRep rep) {
  return kept<TokenListOp>(rep, [&] {
    return list_op<Token>(rep, sizeof(I), [&](Cursor& c) {
      // At most 20 digits and a sign: within the string itself.
      return Token{std::to_string(c.read<I>())};
    });
  });
}

// Reads a 64-bit count and that many 32-bit indexes, charging 32 bytes per index for the string or
// path each will become.
std::vector<std::uint32_t> Reader::index_vector(ValueRep rep, const char* what) {
  Cursor c = at(rep.payload());
  const std::size_t n = c.count(c.read<std::uint64_t>(), 4, what);
  charge(n * 32);  // each index becomes a string or path
  std::vector<std::uint32_t> out(n);
  for (auto& x : out) x = c.read<std::uint32_t>();
  return out;
}

// Fills out with views of token text, after clearing it, so out is valid only as long as the token
// storage behind those views.
void Reader::token_views(ValueRep rep, std::vector<std::string_view>& out) {
  Cursor c = at(rep.payload());
  const std::size_t n = c.count(c.read<std::uint64_t>(), 4, "token");
  charge(n * 32);  // as index_vector counts
  out.clear();
  out.reserve(n);
  std::size_t names = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(token(c.read<std::uint32_t>()));
    names += text_heap_bytes(out.back().size());
  }
  // Each name is looked up among the specs and copied into the spec it
  // names: long names repeated without end are refused, not compared.
  charge(names);
}

std::vector<std::string> Reader::token_vector(ValueRep rep) {
  const std::vector<std::uint32_t> indexes = index_vector(rep, "token");
  std::vector<std::string> out;
  out.reserve(indexes.size());
  for (std::uint32_t i : indexes) out.push_back(token_text(i));
  return out;
}

// Reads a 64-bit count and that many 8-byte doubles, copied in a single memcpy.
std::vector<double> Reader::double_vector(ValueRep rep) {
  Cursor c = at(rep.payload());
  const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "double");
  charge(n * 8);
  std::vector<double> out;
  reserve_big(out, n);
  out.resize(n);
  if (n != 0) std::memcpy(out.data(), c.bytes(n * 8).data(), n * 8);
  return out;
}

// Decodes any rep into a Value, tagging element values with role.
Value Reader::value(ValueRep rep, std::string_view role, int depth) {
  if (depth > kMaxValueDepth) throw FormatError("values nested too deeply");
  const ValueType type = rep.type();
  // Type 0 and types beyond kMaxValueType are rejected before dispatch.
  if (static_cast<std::uint8_t>(type) == 0 || static_cast<std::uint8_t>(type) > kMaxValueType) {
    throw FormatError("bad value type " + std::to_string(static_cast<int>(type)));
  }
  Value out;
  // with_element_type returns true only when type is an element type, in which case the rep's
  // array flag picks array or scalar.
  const bool handled = with_element_type(type, [&]<class T>(Tag<T>) {
    if (rep.is_array()) {
      out = Value::make(array<T>(rep), role);
    } else {
      out = Value::make(scalar<T>(rep), role);
    }
  });
  if (handled) return out;
  // Every type past this point exists only as a scalar.
  if (rep.is_array()) throw FormatError("value type " + std::to_string(static_cast<int>(type)) + " as an array");
  switch (type) {
    case ValueType::kDictionary:
      // An empty dictionary is returned before kept is consulted.
      if (rep.is_inlined() || rep.payload() == 0) return Value(Dictionary{});
      // Dictionaries (customData, assetInfo) are often shared by many specs.
      return Value(kept<Dictionary>(rep, [&] { return dictionary(rep, depth); }));
    case ValueType::kTokenListOp: return Value::make(token_list_op(rep));
    case ValueType::kStringListOp: return Value::make(string_list_op(rep));
    case ValueType::kPathListOp: return Value::make(path_list_op(rep));
    case ValueType::kReferenceListOp:
    case ValueType::kPayload:
    // These three share a decoder that checks its own depth, so it gets depth + 1.
    case ValueType::kPayloadListOp: return Value::make(reference_list_op(rep, depth + 1));
    case ValueType::kIntListOp: return Value::make(number_list_op<std::int32_t>(rep));
    case ValueType::kInt64ListOp: return Value::make(number_list_op<std::int64_t>(rep));
    case ValueType::kUIntListOp: return Value::make(number_list_op<std::uint32_t>(rep));
    case ValueType::kUInt64ListOp: return Value::make(number_list_op<std::uint64_t>(rep));
    case ValueType::kPathVector:
      return Value::make(kept<std::vector<Path>>(rep, [&] {
        const std::vector<std::uint32_t> indexes = index_vector(rep, "path");
        std::vector<Path> paths;
        paths.reserve(indexes.size());
        for (std::uint32_t i : indexes) paths.push_back(copy_path(nonempty_path(i)));
        return paths;
      }));
    // Each text becomes a Token, and that second form is charged on top of index_vector's charge.
    case ValueType::kTokenVector: {
      std::vector<std::string> texts = token_vector(rep);
      charge(texts.size() * sizeof(Token));
      std::vector<Token> tokens;
      tokens.reserve(texts.size());
      for (std::string& t : texts) tokens.push_back(Token{std::move(t)});
      return Value::make(std::move(tokens));
    }
    case ValueType::kSpecifier: {
      // Only the low 32 bits of the payload are used. Any value other than over or class reads as
      // "def", and the next two enums likewise fall back to "public" and "uniform".
      const auto v = static_cast<std::uint32_t>(rep.payload());
      return Value::raw(v == kSpecifierOver ? "over" : v == kSpecifierClass ? "class" : "def");
    }
    case ValueType::kPermission:
      return Value::raw(static_cast<std::uint32_t>(rep.payload()) == kPermissionPrivate ? "private" : "public");
    case ValueType::kVariability:
      return Value::raw(static_cast<std::uint32_t>(rep.payload()) == kVariabilityVarying ? "varying" : "uniform");
    // Each selection is a pair of 32-bit string indexes, 8 bytes in all: a variant set name mapped
    // to its selection. Repeated set names keep the last selection.
    case ValueType::kVariantSelectionMap: {
      Cursor c = at(rep.payload());
      const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "variant selection");
      charge(n * sizeof(DictEntry));
      Dictionary d;
      d.entries.reserve(n);
      EntryIndex index;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string_view set = string_view_of(c.read<std::uint32_t>());
        put_entry(d, index, set, Value(string_text(c.read<std::uint32_t>())));
      }
      return Value(std::move(d));
    }
    case ValueType::kDoubleVector: return Value(double_vector(rep));
    case ValueType::kStringVector: {
      const std::vector<std::uint32_t> indexes = index_vector(rep, "string");
      std::vector<std::string> out_strings;
      out_strings.reserve(indexes.size());
      for (std::uint32_t i : indexes) out_strings.push_back(string_text(i));
      return Value(std::move(out_strings));
    }
    // Each offset is two doubles, 16 bytes; the other fields of each SubLayer keep their defaults.
    case ValueType::kLayerOffsetVector: {
      Cursor c = at(rep.payload());
      const std::size_t n = c.count(c.read<std::uint64_t>(), 16, "layer offset");
      charge(n * sizeof(SubLayer));
      std::vector<SubLayer> offsets(n);
      for (SubLayer& s : offsets) {
        s.offset.offset = c.read<double>();
        s.offset.scale = c.read<double>();
      }
      return Value::make(std::move(offsets));
    }
    case ValueType::kValueBlock: return Value::block();
    // An indirect value is followed one hop and decoded one level deeper, keeping the role.
    case ValueType::kValue: {
      Cursor c = at(rep.payload());
      return value(nested_rep(c), role, depth + 1);
    }
    case ValueType::kUnregisteredValue: return unregistered_value(rep, {}, depth);
    case ValueType::kUnregisteredValueListOp:
      return Value::make(kept<TokenListOp>(rep, [&] {
        // Each stored item is the text of a list ('"x", "y"'): its names.
        TokenListOp op = list_op<Token>(rep, 16, [&](Cursor& c) {
          const Value item = value(nested_rep(c), {}, depth + 1);
          if (const auto* raw = std::get_if<RawText>(&item.storage())) return Token{copy_text(raw->text)};
          if (std::optional<std::string> text = item.as_text()) return Token{copy_text(*text)};
          return Token{text_of(item)};
        });
        // Every list is rebuilt from the names in its items' text, so one item such as '"x", "y"'
        // becomes two tokens, x and y.
        for (auto* items : {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
          std::vector<Token> split;
          for (const Token& t : *items) {
            // The names are no longer than their text.
            charge(t.text.size() * sizeof(Token) + text_heap_bytes(t.text.size()));
            for (std::string& name : split_list_text(t.text)) split.push_back(Token{std::move(name)});
          }
          *items = std::move(split);
        }
        return op;
      }));
    case ValueType::kRelocates: return raw_value(relocates_text(rep));
    // Time samples are decoded only through time_samples.
    case ValueType::kTimeSamples: throw FormatError("time samples outside an attribute's timeSamples field");
    default: break;
  }
  throw FormatError("bad value type " + std::to_string(static_cast<int>(type)));
}

// Decodes an unregistered value: the payload leads through a nested rep to a string (reparsed as
// text), to a dictionary or unregistered list op (decoded as usual), or to anything else (a
// block).
Value Reader::unregistered_value(ValueRep rep, std::string_view key, int depth) {
  const auto decode = [&] {
    Cursor c = at(rep.payload());
    const ValueRep inner = nested_rep(c);
    if (inner.type() == ValueType::kString && !inner.is_array()) {
      return value_text_as_read(string_view_of(static_cast<std::uint32_t>(inner.payload())), key);
    }
    if (inner.type() == ValueType::kDictionary || inner.type() == ValueType::kUnregisteredValueListOp) {
      return value(inner, {}, depth + 1);
    }
    return Value::block();
  };
  return kept<Value>(rep, decode, key);
}

Value Reader::value_text_as_read(std::string_view text, std::string_view key) {
  // Parses text as the value of one metadata field named after key. With an empty key, text "5"
  // becomes "#usda 1.0\n(\ncrateUnregisteredValue = 5\n)\n".
  const std::string_view name = key.empty() ? std::string_view("crateUnregisteredValue") : key;
  // The text is made whole, at its size, and parsed; both counted first.
  // What the parse makes: a list or dictionary of items of at least two
  // characters each, none larger than a dictionary entry and its place in
  // the dictionary's index (a typed key's list or dictionary, or text that
  // opens a dictionary); else text kept with its spacing made even (a
  // space after each comma), in a string that grows by doubling.
  static constexpr std::string_view kHead = "#usda 1.0\n(\n", kEquals = " = ", kTail = "\n)\n";
  const std::size_t size = kHead.size() + name.size() + kEquals.size() + text.size() + kTail.size();
  charge(text_heap_bytes(size));
  const std::optional<TypeInfo> type = key.empty() ? std::nullopt : metadata_type(key);
  const std::size_t opening = text.find_first_not_of(" \t\r\n");
  // A known metadata type decides whether many items may result; without one, text whose first
  // non-space character is '{' is taken as a dictionary.
  const bool items = type ? type->is_array || type->kind == ValueKind::kDictionary
                          : opening != std::string_view::npos && text[opening] == '{';
  charge(items ? text.size() / 2 * (sizeof(DictEntry) + kKeptEntryBytes) + 64 : 4 * text.size() + 64);
  std::string input;
  input.reserve(size);
  input.append(kHead).append(name).append(kEquals).append(text).append(kTail);
  auto scratch = Layer::create_anonymous();
  try {
    parse_usda(input, "unregistered value", *scratch);
  } catch (const UsdError&) {
    throw FormatError("unregistered value is not value text");
  }
  // The parse must yield exactly one field, under the expected name, and no prims.
  if (scratch->fields().size() != 1 || scratch->fields()[0].key != name || !scratch->root_prims().empty()) {
    throw FormatError("unregistered value is not one value");
  }
  charge(heap_bytes(scratch->fields()[0].value));
  return scratch->fields()[0].value;
}

// Splits list text into items. Spaces, tabs, newlines, commas and brackets separate the items. A
// quoted item may use either quote mark, and a backslash takes the next character literally. An
// unclosed quote takes the rest of the text. For example, ["a", 'b\'c', d] gives a, b'c and d.
std::vector<std::string> Reader::split_list_text(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '[' || c == ']') {
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string item;
      for (++i; i < s.size() && s[i] != c; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i];
      }
      ++i;
      out.push_back(std::move(item));
    } else {
      const std::size_t end = s.find_first_of(" ,\t\n[]", i);
      out.emplace_back(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? s.size() : end;
    }
  }
  return out;
}

std::string Reader::relocates_text(ValueRep rep) {
  Cursor c = at(rep.payload());
  // Each relocate is a pair of 32-bit path indexes, 8 bytes, giving 2n paths in all.
  const std::size_t n = c.count(c.read<std::uint64_t>(), 8, "relocate");
  // The paths first, then the text they make, counted before it is made
  // and made at its exact size (raw_value keeps it without a copy).
  charge(2 * n * sizeof(const Path*));
  std::vector<const Path*> paths;
  paths.reserve(2 * n);
  // Each pair adds 6 characters around its two paths. For n = 1 with paths /A and /B, size = 2 + 5
  // + 5 = 12, the length of "{</A>: </B>}".
  std::size_t size = n == 0 ? 2 : 2 * n;  // the braces, and ", " between pairs
  for (std::size_t i = 0; i < 2 * n; ++i) {
    paths.push_back(&path_at(c.read<std::uint32_t>()));
    size += paths.back()->text().size() + 3;  // "<" and ">: " or ">"
  }
  charge(text_heap_bytes(size));
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < paths.size(); i += 2) {
    if (i != 0) out += ", ";
    out += '<';
    out += paths[i]->text();
    out += ">: <";
    out += paths[i + 1]->text();
    out += '>';
  }
  out += '}';
  return out;
}

// Time samples start with an offset to the times rep. Right after that rep comes a second offset
// to the values: a count followed by one 8-byte rep per sample. Both offsets are relative to where
// they are read, and the two counts must agree.
TimeSamples Reader::time_samples(ValueRep rep, std::string_view role) {
  Cursor c = at(rep.payload());
  const std::uint64_t p = c.pos();
  const std::int64_t a = c.read<std::int64_t>();
  // The offset must pass itself and stay within the file.
  if (a < 8 || static_cast<std::uint64_t>(a) > file_.size() - p) throw FormatError("time samples out of range");
  Cursor t(file_, p + static_cast<std::uint64_t>(a), file_.size());
  const ValueRep times_rep{t.read<std::uint64_t>()};
  const std::uint64_t q = t.pos();
  const std::int64_t b = t.read<std::int64_t>();
  if (b < 8 || static_cast<std::uint64_t>(b) > file_.size() - q) throw FormatError("time samples out of range");
  Cursor v(file_, q + static_cast<std::uint64_t>(b), file_.size());
  std::vector<double> times = double_vector(times_rep);
  const std::size_t n = v.count(v.read<std::uint64_t>(), 8, "time sample");
  if (n != times.size()) throw FormatError("time sample values do not match their times");
  // The reps are read where they lie.
  const std::uint8_t* rep_bytes = v.bytes(n * 8).data();
  auto rep_at = [rep_bytes](std::size_t i) { return ValueRep{load<std::uint64_t>(rep_bytes + 8 * i)}; };
  // Samples of one plain scalar kind go straight into a plain array.
  if (n != 0 && !rep_at(0).is_array()) {
    const ValueType type = rep_at(0).type();
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = rep_at(i).type() == type && !rep_at(i).is_array();
    std::optional<TimeSamples> plain;
    if (same) {
      with_element_type(type, [&]<class T>(Tag<T>) {
        if constexpr (TimeSamples::kPlain<T>) {
          charge(n * sizeof(T));
          std::vector<T> values;
          reserve_big(values, n);
          for (std::size_t i = 0; i < n; ++i) values.push_back(scalar<T>(rep_at(i)));
          plain = TimeSamples::series(std::move(times), std::move(values), role);
        }
      });
    }
    if (plain) return std::move(*plain);
  }
  charge(n * sizeof(Value));
  std::vector<Value> values;
  values.reserve(n);
  // Each sample is decoded from depth 0, since it is not nested inside another value.
  for (std::size_t i = 0; i < n; ++i) values.push_back(value(rep_at(i), role, 0));
  return TimeSamples::series(std::move(times), std::move(values));
}

}  // namespace usd::crate::read_detail
