// The crate writer: the walk of the layer (write), the tables of tokens,
// strings, fields, field sets and specs, out-of-line data stored once, and
// the sections built from the tables at the end. Paths, values and specs
// have files of their own (see writer_internal.h).
#include "usd/crate/writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/crate/writer_internal.h"
#include "usd/errors.h"

namespace usd::crate {
namespace detail {

[[noreturn]] void Writer::cannot_write(const std::string& what) const {
  cannot_write_at(where_property_ != nullptr ? where_property_->owner().path().text() + "." + where_property_->name()
                  : where_prim_ != nullptr   ? where_prim_->path().text()
                                             : std::string("layer metadata"),
                  what);
}

[[noreturn]] void Writer::cannot_write_at(const std::string& where, const std::string& what) {
  throw UsdError(where + ": cannot write " + what + " to a crate file");
}

std::string Writer::write() {
  // One buffer for the whole file, reserved from a generous estimate:
  // growing it by doubling would copy the big arrays again. Only the pages
  // written are ever resident (no huge pages here: the file is small next
  // to its layer, and a 2 MiB page half used is memory the save holds).
  const Counts counts = count();
  out_.reserve(counts.bytes);
  out_.assign(kHeaderSize, '\0');
  // Every spec has a path and a spec entry: sized once, never regrown.
  // The lists of fields and field sets are reserved for the most they can
  // hold: memory never touched costs nothing, a list grown by doubling
  // leaves its old copies behind.
  const std::size_t specs = 1 + counts.prims + counts.properties + counts.variant_sets;
  spec_paths_.reserve(specs);
  spec_sets_.reserve(specs);
  spec_types_.reserve(specs);
  path_nodes_list_.reserve(specs + 1);
  path_nodes_.reserve(specs + 1);
  prim_paths_.reserve(counts.prims);
  field_names_.reserve(counts.fields);
  field_reps_.reserve(counts.fields);
  fieldsets_.reserve(counts.fields + specs);
  blobs_.reserve(2 * specs);
  (void)token(kGuardToken);
  add_pseudo_root();
  for (const auto& prim : layer_.root_prims()) add_prim(*prim, root_path(), 0);
  // Properties come after every prim, in the same order of their owners.
  next_prim_ = 0;
  for (const auto& prim : layer_.root_prims()) add_properties(*prim);
  release_lookup_tables();
  write_sections();
  return std::move(out_);
}

Writer::Counts Writer::count() const {
  Counts counts;
  std::size_t total = 4096;
  auto value_bytes = [](const Value& v) -> std::size_t {
    return v.visit([](const auto& x) -> std::size_t {
      using T = std::decay_t<decltype(x)>;
      if constexpr (requires { x.data(); x.size(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
        return 16 + x.size() * sizeof(typename T::value_type);
      } else {
        return 16;
      }
    });
  };
  // `depth` as the reader counts it; deeper than it reads, the walk stops
  // before anything is written (and before it recurses further).
  std::function<void(const PrimSpec&, int)> walk = [&](const PrimSpec& prim, int depth) {
    if (depth > kMaxPrimDepth) {
      cannot_write_at(prim.path().text(), "prims nested more than " + std::to_string(kMaxPrimDepth) + " deep");
    }
    total += 256;
    ++counts.prims;
    counts.fields += 8 + prim.fields().size();
    counts.variant_sets += prim.variant_sets().size();
    for (const auto& p : prim.properties()) {
      total += 128;
      ++counts.properties;
      counts.fields += 6 + p->fields().size();
      if (!p->is_attribute()) continue;
      const auto& attr = static_cast<const AttributeSpec&>(*p);
      if (attr.default_value()) total += value_bytes(*attr.default_value());
      if (attr.has_time_samples()) {
        const TimeSamples& ts = attr.time_samples();
        total += 32 + ts.size() * 16;
        std::visit(
            [&](const auto& values) {
              using V = typename std::decay_t<decltype(values)>::value_type;
              if constexpr (std::is_same_v<V, Value>) {
                for (const Value& v : values) total += value_bytes(v);
              } else {
                total += values.size() * sizeof(V);
              }
            },
            ts.values());
      }
    }
    for (const auto& c : prim.children()) walk(*c, depth + 1);
    for (const auto& set : prim.variant_sets()) {
      for (const auto& v : set->variants()) walk(*v, depth + 1);
    }
  };
  for (const auto& p : layer_.root_prims()) walk(*p, 1);
  counts.bytes = total;
  counts.fields += 4 + layer_.fields().size() + counts.variant_sets;
  return counts;
}

// ---- tables ----
std::uint32_t Writer::token(std::string_view text) {
  return token_table_.find_or_add(
      hash_bytes(text.data(), text.size()), [&](std::uint32_t t) { return token_text(t) == text; },
      [&] {
        // Every text is ended by a NUL in the TOKENS section: one inside it
        // would end it there and shift every later token (and every string,
        // name and value naming them) by one.
        if (text.find('\0') != std::string_view::npos) cannot_write("a string with a NUL byte");
        const auto index = static_cast<std::uint32_t>(token_starts_.size() - 1);
        token_bytes_.append(text);
        token_bytes_ += '\0';
        token_starts_.push_back(token_bytes_.size());
        return index;
      },
      [&](std::uint32_t t) {
        const std::string_view known = token_text(t);
        return hash_bytes(known.data(), known.size());
      });
}

std::uint32_t Writer::string_index(std::string_view text) {
  const std::uint32_t t = token(text);
  if (t >= string_of_token_.size()) string_of_token_.resize(token_starts_.size(), kInvalidIndex);
  std::uint32_t& index = string_of_token_[t];
  if (index == kInvalidIndex) {
    index = static_cast<std::uint32_t>(strings_.size());
    strings_.push_back(t);
  }
  return index;
}

std::uint32_t Writer::name_token(std::string_view owned) {
  const auto address = reinterpret_cast<std::uintptr_t>(owned.data());
  NameSlot& slot = name_cache_[hash_word(address ^ (std::uint64_t{owned.size()} << 48)) & (kNameCacheSize - 1)];
  if (slot.data == owned.data() && slot.size == owned.size()) return slot.token;
  const std::uint32_t t = token(owned);
  slot = NameSlot{owned.data(), owned.size(), t};
  return t;
}

std::uint32_t Writer::field(std::string_view name, ValueRep rep) {
  const std::uint32_t t = name_token(name);
  return field_table_.find_or_add(
      field_hash(t, rep.data), [&](std::uint32_t f) { return field_names_[f] == t && field_reps_[f] == rep.data; },
      [&] {
        const auto index = static_cast<std::uint32_t>(field_names_.size());
        field_names_.push_back(t);
        field_reps_.push_back(rep.data);
        return index;
      },
      [&](std::uint32_t f) { return field_hash(field_names_[f], field_reps_[f]); });
}

void Writer::add_spec(std::uint32_t spec_path, SpecType type, const Fields& fields) {
  // A field set is found again by its fields; it is stored as where it
  // starts in the list of field sets (each ended by kInvalidIndex).
  const std::size_t n = fields.size();
  const std::uint32_t set = fieldset_table_.find_or_add(
      hash_bytes(fields.data(), n * sizeof(std::uint32_t)),
      [&](std::uint32_t at) {
        return at + n < fieldsets_.size() && fieldsets_[at + n] == kInvalidIndex &&
               std::equal(fields.begin(), fields.end(), fieldsets_.begin() + at);
      },
      [&] {
        const auto at = static_cast<std::uint32_t>(fieldsets_.size());
        fieldsets_.insert(fieldsets_.end(), fields.begin(), fields.end());
        fieldsets_.push_back(kInvalidIndex);
        return at;
      },
      [&](std::uint32_t at) {
        std::size_t end = at;
        while (fieldsets_[end] != kInvalidIndex) ++end;
        return hash_bytes(fieldsets_.data() + at, (end - at) * sizeof(std::uint32_t));
      });
  spec_paths_.push_back(spec_path);
  spec_sets_.push_back(set);
  spec_types_.push_back(static_cast<std::uint8_t>(type));
}

// ---- out-of-line data, stored once ----
ValueRep Writer::keep_unique(std::size_t start, ValueRep rep_without_offset) {
  const std::string_view bytes(out_.data() + start, out_.size() - start);
  const std::uint32_t found = blob_table_.find_or_add(
      hash_bytes(bytes.data(), bytes.size(), rep_without_offset.data),
      [&](std::uint32_t i) {
        const Blob& b = blobs_[i];
        return b.rep_bits == rep_without_offset.data && b.size == bytes.size() &&
               std::memcmp(out_.data() + b.offset, bytes.data(), bytes.size()) == 0;
      },
      [&] {
        blobs_.push_back(Blob{rep_without_offset.data, start, bytes.size()});
        return static_cast<std::uint32_t>(blobs_.size() - 1);
      },
      [&](std::uint32_t i) {
        const Blob& b = blobs_[i];
        return hash_bytes(out_.data() + b.offset, b.size, b.rep_bits);
      });
  const Blob& b = blobs_[found];
  if (b.offset != start) out_.resize(blob_begin_);
  return ValueRep{rep_without_offset.data | b.offset};
}

void Writer::release_lookup_tables() {
  token_table_.release();
  free_memory(string_of_token_);
  path_nodes_.release();
  free_memory(path_text_index_);
  free_memory(path_steps_);
  field_table_.release();
  fieldset_table_.release();
  blob_table_.release();
  free_memory(blobs_);
  free_memory(scalars_);
  array_memo_table_.release();
  free_memory(array_memo_);
  free_memory(array_memo_bytes_);
  free_memory(scratch_);
  free_memory(fields_scratch_);
}

// ---- sections ----
void Writer::write_sections() {
  // The path tree interns its element tokens: built before TOKENS is written.
  prepare_paths();
  const std::size_t path_count = path_nodes_list_.size();
  // Each list is freed once written, for the next section's scratch.
  free_memory(path_nodes_list_);
  std::vector<std::pair<std::string_view, std::pair<std::size_t, std::size_t>>> sections;
  auto section = [&](std::string_view name, auto&& body) {
    const std::size_t start = out_.size();
    body();
    sections.emplace_back(name, std::make_pair(start, out_.size() - start));
  };
  section(kTokensSection, [&] {
    put(out_, static_cast<std::uint64_t>(token_starts_.size() - 1));
    put(out_, static_cast<std::uint64_t>(token_bytes_.size()));
    append_sized_lz4(out_, token_bytes_);
  });
  section(kStringsSection, [&] {
    put(out_, static_cast<std::uint64_t>(strings_.size()));
    put_span(out_, std::span<const std::uint32_t>(strings_));
  });
  section(kFieldsSection, [&] {
    put(out_, static_cast<std::uint64_t>(field_names_.size()));
    append_int_block(out_, std::span<const std::uint32_t>(field_names_));
    append_sized_lz4(out_, std::string_view(reinterpret_cast<const char*>(field_reps_.data()),
                                            field_reps_.size() * sizeof(std::uint64_t)));
    free_memory(field_names_);
    free_memory(field_reps_);
  });
  section(kFieldSetsSection, [&] {
    put(out_, static_cast<std::uint64_t>(fieldsets_.size()));
    append_int_block(out_, std::span<const std::uint32_t>(fieldsets_));
    free_memory(fieldsets_);
  });
  section(kPathsSection, [&] { write_paths(path_count); });
  section(kSpecsSection, [&] {
    put(out_, static_cast<std::uint64_t>(spec_paths_.size()));
    append_int_block(out_, std::span<const std::uint32_t>(spec_paths_));
    append_int_block(out_, std::span<const std::uint32_t>(spec_sets_));
    free_memory(spec_paths_);
    free_memory(spec_sets_);
    const List<std::uint32_t> types(spec_types_.begin(), spec_types_.end());
    append_int_block(out_, std::span<const std::uint32_t>(types));
  });
  const std::size_t toc = out_.size();
  put(out_, static_cast<std::uint64_t>(sections.size()));
  for (const auto& [name, place] : sections) {
    char record_name[kSectionNameSize] = {};
    std::memcpy(record_name, name.data(), name.size());
    out_.append(record_name, kSectionNameSize);
    put(out_, static_cast<std::int64_t>(place.first));
    put(out_, static_cast<std::int64_t>(place.second));
  }
  Bootstrap header{};
  std::memcpy(header.magic, kMagic.data(), kMagic.size());
  header.version[0] = version_.major;
  header.version[1] = version_.minor;
  header.version[2] = version_.patch;
  header.toc_offset = static_cast<std::int64_t>(toc);
  std::memcpy(out_.data(), &header, sizeof header);
}

}  // namespace detail

std::string write_crate(const Layer& layer) { return detail::Writer(layer).write(); }

}  // namespace usd::crate
