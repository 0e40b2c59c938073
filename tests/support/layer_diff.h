// Test support: the differences between two layers' data, for tests that
// read the same content two ways (crate and text, a round trip through a
// writer). Header-only; links with ovimel::usd.
//
//   std::vector<std::string> diffs = test_support::layer_differences(*crate, *text);
//   EXPECT_TRUE(diffs.empty()) << test_support::join_lines(diffs);
//
// What counts: layer metadata, root prims and children in order, each prim's
// specifier, type name and metadata, properties as a set (by name) with
// their kind, custom, variability, type name, default, time samples,
// connections or targets and metadata, variant sets and variants in order,
// and the reorder statements. Metadata is compared as a set of keys, since
// formats store fields in different orders. Numbers compare bit for bit (a
// NaN equals the same NaN, -0 differs from 0); roles are not compared.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "usd/layer.h"
#include "usd/usda_writer.h"
#include "usd/value.h"

namespace test_support {

namespace layer_diff_detail {

bool same_value(const usd::Value& a, const usd::Value& b);

template <class T>
bool same_data(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, usd::Dictionary>) {
    if (a.entries.size() != b.entries.size()) return false;
    for (const usd::DictEntry& e : a.entries) {
      const usd::Value* other = b.find(e.key);
      if (other == nullptr || !same_value(e.value, *other)) return false;
    }
    return true;
  } else if constexpr (std::is_empty_v<T>) {
    return true;
  } else if constexpr (std::is_trivially_copyable_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::vector<bool>> &&
                       !std::is_same_v<T, std::string>) {
    using E = typename T::value_type;
    if constexpr (std::is_trivially_copyable_v<E>) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0);
    } else {
      return a == b;
    }
  } else {
    return a == b;
  }
}

inline bool same_value(const usd::Value& a, const usd::Value& b) {
  if (a.storage().index() != b.storage().index()) return false;
  return a.visit([&](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    return same_data(x, b.get<T>());
  });
}

inline std::string show_items(const std::vector<usd::Token>& items) {
  std::string out = "[";
  for (const usd::Token& t : items) out += "'" + t.text + "' ";
  return out + "]";
}

inline std::string show(const usd::Value& v) {
  if (v.holds<usd::TokenListOp>()) {
    const usd::TokenListOp& op = v.get<usd::TokenListOp>();
    return std::string("token list op") + (op.is_explicit ? " explicit " + show_items(op.explicit_items) : "") +
           " added " + show_items(op.added) + " prepended " + show_items(op.prepended) + " appended " +
           show_items(op.appended) + " deleted " + show_items(op.deleted) + " ordered " + show_items(op.ordered);
  }
  try {
    std::string text = usd::value_text(v);
    if (text.size() > 200) text = text.substr(0, 200) + "...";
    return text + (v.type_name().empty() ? "" : " (" + v.type_name() + ")");
  } catch (const std::exception&) {
    return "<" + std::string(v.is_block() ? "block" : "list op or other") + ">";
  }
}

inline void compare_fields(const std::string& where, const std::vector<usd::Field>& a,
                           const std::vector<usd::Field>& b, std::vector<std::string>& out) {
  for (const usd::Field& f : a) {
    const usd::Field* other = nullptr;
    for (const usd::Field& g : b) {
      if (g.key == f.key) other = &g;
    }
    if (other == nullptr) {
      out.push_back(where + ": field " + f.key + " only in the first layer: " + show(f.value));
    } else if (!same_value(f.value, other->value)) {
      out.push_back(where + ": field " + f.key + " differs: " + show(f.value) + " vs " + show(other->value));
    }
  }
  for (const usd::Field& g : b) {
    bool found = false;
    for (const usd::Field& f : a) found = found || f.key == g.key;
    if (!found) out.push_back(where + ": field " + g.key + " only in the second layer: " + show(g.value));
  }
}

inline bool same_samples(const usd::TimeSamples& a, const usd::TimeSamples& b) {
  if (a.size() != b.size()) return false;
  if (!a.empty() && std::memcmp(a.times().data(), b.times().data(), a.size() * sizeof(double)) != 0) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a.value(i), b.value(i))) return false;
  }
  return true;
}

inline void compare_property(const usd::PropertySpec& a, const usd::PropertySpec& b, std::vector<std::string>& out) {
  const std::string where = a.path().text();
  if (a.is_attribute() != b.is_attribute()) {
    out.push_back(where + ": attribute vs relationship");
    return;
  }
  if (a.custom() != b.custom()) out.push_back(where + ": custom differs");
  if (a.uniform() != b.uniform()) out.push_back(where + ": variability differs");
  if (a.is_attribute()) {
    const auto& x = static_cast<const usd::AttributeSpec&>(a);
    const auto& y = static_cast<const usd::AttributeSpec&>(b);
    if (x.type_name() != y.type_name()) out.push_back(where + ": type " + x.type_name() + " vs " + y.type_name());
    if (x.default_value().has_value() != y.default_value().has_value()) {
      out.push_back(where + ": default authored in one layer only");
    } else if (x.default_value() && !same_value(*x.default_value(), *y.default_value())) {
      out.push_back(where + ": default differs: " + show(*x.default_value()) + " vs " + show(*y.default_value()));
    }
    if (x.has_time_samples() != y.has_time_samples()) {
      out.push_back(where + ": time samples authored in one layer only");
    } else if (!same_samples(x.time_samples(), y.time_samples())) {
      out.push_back(where + ": time samples differ");
    }
    if (!(x.connections() == y.connections())) out.push_back(where + ": connections differ");
  } else {
    const auto& x = static_cast<const usd::RelationshipSpec&>(a);
    const auto& y = static_cast<const usd::RelationshipSpec&>(b);
    if (!(x.targets() == y.targets())) out.push_back(where + ": targets differ");
  }
  compare_fields(where, a.fields(), b.fields(), out);
}

inline void compare_prims(const std::string& where, const std::vector<std::unique_ptr<usd::PrimSpec>>& a,
                          const std::vector<std::unique_ptr<usd::PrimSpec>>& b, std::vector<std::string>& out);

inline void compare_prim(const usd::PrimSpec& a, const usd::PrimSpec& b, std::vector<std::string>& out) {
  const std::string where = a.path().text();
  if (a.specifier() != b.specifier() && !a.is_variant()) out.push_back(where + ": specifier differs");
  if (a.type_name() != b.type_name()) out.push_back(where + ": type " + a.type_name() + " vs " + b.type_name());
  compare_fields(where, a.fields(), b.fields(), out);
  if (a.name_children_order() != b.name_children_order()) out.push_back(where + ": reorder nameChildren differs");
  if (a.property_order() != b.property_order()) out.push_back(where + ": reorder properties differs");
  for (const auto& p : a.properties()) {
    const usd::PropertySpec* q = b.property(p->name());
    if (q == nullptr) out.push_back(where + ": property " + p->name() + " only in the first layer");
    else compare_property(*p, *q, out);
  }
  for (const auto& q : b.properties()) {
    if (a.property(q->name()) == nullptr) out.push_back(where + ": property " + q->name() + " only in the second layer");
  }
  compare_prims(where, a.children(), b.children(), out);
  const auto& sa = a.variant_sets();
  const auto& sb = b.variant_sets();
  if (sa.size() != sb.size()) {
    out.push_back(where + ": " + std::to_string(sa.size()) + " vs " + std::to_string(sb.size()) + " variant sets");
    return;
  }
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->name() != sb[i]->name()) {
      out.push_back(where + ": variant set " + sa[i]->name() + " vs " + sb[i]->name());
      continue;
    }
    // Variants as a set: text writers sort them.
    const auto& va = sa[i]->variants();
    const auto& vb = sb[i]->variants();
    const std::string set_where = where + "{" + sa[i]->name() + "}";
    if (va.size() != vb.size()) out.push_back(set_where + ": different numbers of variants");
    for (const auto& v : va) {
      const usd::PrimSpec* w = sb[i]->variant(v->name());
      if (w == nullptr) out.push_back(set_where + ": variant " + v->name() + " only in the first layer");
      else compare_prim(*v, *w, out);
    }
  }
}

inline void compare_prims(const std::string& where, const std::vector<std::unique_ptr<usd::PrimSpec>>& a,
                          const std::vector<std::unique_ptr<usd::PrimSpec>>& b, std::vector<std::string>& out) {
  if (a.size() != b.size()) {
    out.push_back(where + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " children");
  }
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i]->name() != b[i]->name()) {
      out.push_back(where + ": child " + std::to_string(i) + " is " + a[i]->name() + " vs " + b[i]->name());
      continue;
    }
    compare_prim(*a[i], *b[i], out);
  }
}

}  // namespace layer_diff_detail

// Every difference between the data of `a` and `b`, one line each; empty
// when they hold the same data.
inline std::vector<std::string> layer_differences(const usd::Layer& a, const usd::Layer& b) {
  std::vector<std::string> out;
  layer_diff_detail::compare_fields("layer", a.fields(), b.fields(), out);
  if (a.root_prim_order() != b.root_prim_order()) out.push_back("layer: reorder rootPrims differs");
  layer_diff_detail::compare_prims("/", a.root_prims(), b.root_prims(), out);
  return out;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace test_support
