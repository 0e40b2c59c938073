/*
 * Rebuilds the path tree from a crate file's path section and turns path slots into path texts and
 * Path objects. read_paths decodes the tree in one of two layouts: three integer tables, or
 * fixed-size items with sibling offsets. It walks the tree depth first and calls fill_path_slot
 * once per entry, which sets each slot's parent, token and kind and links it to its parent's
 * children. text_end measures a slot's text from the root down and memoizes each ancestor's size
 * and last character in text_ends_, so path_text can charge the exact size before building the
 * string. path_at caches the parsed Path for each index, and chain_ is scratch space shared by
 * text_end and path_text.
 */
#include "usd/crate/reader_internal.h"

namespace usd::crate::read_detail {

void Reader::fill_path_slot(std::uint32_t slot, std::int64_t parent, std::int64_t element, bool is_property) {
  PathSlot& s = slots_[slot];
  // A slot may be filled only once, and the tree walks rely on that; a tree that names a slot
  // twice is refused.
  if (s.kind != PathSlot::kUnfilled) throw FormatError("path slot " + std::to_string(slot) + " filled twice");
  // A negative parent marks the root, which keeps kind kRoot and no token; root_slot_ records it,
  // and a second root is refused.
  if (parent < 0) {
    if (root_slot_ != kInvalidIndex) throw FormatError("second root in the path tree");
    s.kind = PathSlot::kRoot;
    root_slot_ = slot;
    return;
  }
  const std::string_view text = element_token(element);
  // Every element but the root's names something: an empty one is damage
  // (and would let a path's text be walked without adding to its length).
  if (text.empty()) throw FormatError("path element of slot " + std::to_string(slot) + " is empty");
  // parent is always a slot that read_paths has just filled, so this reference names an existing
  // slot.
  PathSlot& p = slots_[static_cast<std::size_t>(parent)];
  s.parent = static_cast<std::uint32_t>(parent);
  s.token = static_cast<std::uint32_t>(element);
  const char first = text[0];
  // A property flag decides the kind first; otherwise the first character does: '{' opens a
  // variant selection, '[' or '.' another element, and anything else a child prim name.
  s.kind = is_property ? PathSlot::kProperty
           : first == '{' ? PathSlot::kVariant
           : first == '[' || first == '.' ? PathSlot::kOther
                                          : PathSlot::kChild;
  // Once an element contains '[', every descendant inherits under_target; read_specs attaches no
  // spec to such slots.
  s.under_target = p.under_target || text.find('[') != std::string_view::npos;
  // The slot goes onto the front of its parent's child list, so siblings are linked in the reverse
  // of their fill order.
  s.next_sibling = p.first_child;
  p.first_child = slot;
}

// Picks the separator put before an element from the parent text's size and last character: '.'
// before a property, '/' before a child unless the parent is the bare root (size 1) or ends in
// '}', and none otherwise. Examples: "/"+"a" gives "/a", "/a"+"b" gives "/a/b", "/a{v=x}"+"b"
// gives "/a{v=x}b", "/a"+"{v=x}" gives "/a{v=x}".
char Reader::joint(std::uint8_t kind, std::uint64_t parent_size, char parent_last) {
  if (kind == PathSlot::kProperty) return '.';
  return kind == PathSlot::kChild && parent_size != 1 && parent_last != '}' ? '/' : '\0';
}

// Climbs from the slot until it reaches the root or the first ancestor already in text_ends_. It
// then replays the collected chain top down, applying joint exactly as path_text does, and
// memoizes every slot it passes so that later calls stop early.
Reader::TextEnd Reader::text_end(std::uint32_t slot) {
  chain_.clear();
  TextEnd end{1, '/'};  // the root's
  for (std::uint32_t at = slot; slots_[at].kind != PathSlot::kRoot; at = slots_[at].parent) {
    if (auto known = text_ends_.find(at); known != text_ends_.end()) {
      end = known->second;
      break;
    }
    chain_.push_back(at);
  }
  // The memo entries about to be added are charged before any of them is made.
  charge(chain_.size() * kKeptEntryBytes);
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    const PathSlot& s = slots_[*it];
    const std::string_view element = token(s.token);
    const char joined_by = joint(s.kind, end.size, end.last);
    const std::uint64_t added = element.size() + (joined_by != '\0' ? 1 : 0);
    // Saturates: a text that long is refused when it is counted.
    end.size = end.size > std::numeric_limits<std::uint64_t>::max() - added ? std::numeric_limits<std::uint64_t>::max()
                                                                             : end.size + added;
    end.last = !element.empty() ? element.back() : joined_by != '\0' ? joined_by : end.last;
    text_ends_.emplace(*it, end);
  }
  return end;
}

std::string Reader::path_text(std::uint32_t slot) {
  // An unfilled slot has no text, so path_at keeps a default Path for it.
  if (slots_[slot].kind == PathSlot::kUnfilled) return {};
  // Deep chains of long names make long texts: each is counted first, so a
  // file naming countless of them is refused before they are made.
  const std::uint64_t size = text_end(slot).size;
  // A size beyond half the address space is charged as the maximum, so it is refused before the
  // cast below could truncate it.
  if (size > std::numeric_limits<std::size_t>::max() / 2) charge(std::numeric_limits<std::size_t>::max());
  charge(text_heap_bytes(static_cast<std::size_t>(size)));
  chain_.clear();
  // The full chain is collected again because text_end may have stopped at a memoized ancestor.
  for (std::uint32_t at = slot; slots_[at].kind != PathSlot::kRoot; at = slots_[at].parent) chain_.push_back(at);
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  text += '/';
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    const PathSlot& s = slots_[*it];
    // text.size() and text.back() are the same size and last character that text_end used at this
    // step, so the reserved size is exact.
    if (const char joined_by = joint(s.kind, text.size(), text.back()); joined_by != '\0') text += joined_by;
    text += token(s.token);
  }
  return text;
}

std::string_view Reader::element_token(std::int64_t index) {
  // Negative indices, and indices at or past token_count_, are refused before the token is looked
  // up.
  if (index < 0 || static_cast<std::uint64_t>(index) >= token_count_) {
    throw FormatError("path element names no token");
  }
  return token(static_cast<std::uint64_t>(index));
}

void Reader::make_path_slots(std::size_t n) {
  // Charged before resizing, so an oversized count is refused before any memory is taken.
  charge(n * sizeof(PathSlot));
  slots_.resize(n);
}

void Reader::read_paths() {
  Cursor c = section(4);
  const std::uint64_t path_count = c.read<std::uint64_t>();
  if (compressed_sections()) {
    const std::uint64_t entry_count = c.read<std::uint64_t>();
    // A count above four times what the remaining bytes could decompress to is refused before
    // anything is sized from it.
    if (entry_count > max_lz4_output(c.remaining()) * 4) throw FormatError("path count exceeds the data");
    const std::size_t n = static_cast<std::size_t>(entry_count);
    if (path_count > entry_count + 1) throw FormatError("path count exceeds the path tree");
    // The tree's entries are decoded before any slot is made: only then is
    // the count known to be data.
    // Signed lists decoded as their unsigned bits.
    Table<std::uint32_t>& index = blocks_[0];
    Table<std::uint32_t>& element = blocks_[1];
    Table<std::uint32_t>& jump = blocks_[2];
    read_int_block_into(c, n, index);
    read_int_block_into(c, n, element);
    read_int_block_into(c, n, jump);
    make_path_slots(static_cast<std::size_t>(path_count));
    // With no entries the slots stay unfilled and no root is set, and build_layer later refuses
    // such a file.
    if (n == 0) return;
    charge(n / 8);
    // seen lets each entry be used once, so jumps that lead back to earlier entries end in an
    // error rather than a loop.
    std::vector<bool> seen(n);
    // pending holds the points where sibling runs resume, each with the parent their entries
    // share; the walk starts at entry 0 as the root.
    std::vector<std::pair<std::size_t, std::int64_t>> pending{{0, -1}};
    while (!pending.empty()) {
      auto [i, parent] = pending.back();
      pending.pop_back();
      for (;;) {
        if (i >= n) throw FormatError("path tree entry out of range");
        if (seen[i]) throw FormatError("path tree entry visited twice");
        seen[i] = true;
        if (index[i] >= slots_.size()) throw FormatError("path tree entry names no path slot");
        const auto element_value = static_cast<std::int32_t>(element[i]);
        const bool property = element_value < 0;
        // A negative element value flags a property and holds the token index negated; the
        // negation is done in 64 bits so that INT32_MIN does not overflow.
        const std::int64_t token = property ? -static_cast<std::int64_t>(element_value) : element_value;
        fill_path_slot(index[i], parent, token, property);
        const auto j = static_cast<std::int32_t>(jump[i]);
        if (j < kPathJumpLeaf) throw FormatError("bad path tree jump");
        // A non-negative jump means a sibling follows, and a positive jump or kPathJumpChildOnly
        // means a child follows. When both follow, the child is the next entry and the sibling is
        // j entries ahead. Example: entry 1 with jump 3 pushes entry 4 with entry 1's parent, then
        // continues at entry 2 as entry 1's child.
        const bool has_child = j > 0 || j == kPathJumpChildOnly;
        const bool has_sibling = j >= 0;
        if (has_child && has_sibling) pending.emplace_back(i + static_cast<std::size_t>(j), parent);
        if (has_child) {
          parent = index[i];
          ++i;
        } else if (has_sibling) {
          ++i;
        } else {
          break;
        }
      }
    }
  } else {
    // Items take 16 bytes in versions before 0.1.0 and 12 bytes after.
    const std::size_t header = version_ < kVersion0_1_0 ? 16 : 12;
    if (path_count > c.remaining() / header + 1) throw FormatError("path count exceeds the data");
    make_path_slots(static_cast<std::size_t>(path_count));
    if (path_count == 0) return;
    const std::uint64_t section_start = sections_[4].start;
    const std::uint64_t section_end = sections_[4].start + sections_[4].size;
    std::vector<std::pair<std::uint64_t, std::int64_t>> pending{{c.pos(), -1}};
    std::uint64_t furthest = c.pos();
    while (!pending.empty()) {
      auto [at, parent] = pending.back();
      pending.pop_back();
      // Sibling offsets move forward only, so the walk ends.
      if (at < furthest) throw FormatError("path tree sibling offset goes backwards");
      Cursor item(file_, at, section_end);
      (void)section_start;
      for (;;) {
        // Each item holds a slot, a token, a flag byte and three bytes that are skipped; older
        // items carry four extra leading bytes, also skipped.
        if (header == 16) (void)item.read<std::uint32_t>();
        const std::uint32_t slot = item.read<std::uint32_t>();
        const std::uint32_t token = item.read<std::uint32_t>();
        const std::uint8_t bits = item.read<std::uint8_t>();
        (void)item.bytes(3);
        if (slot >= slots_.size()) throw FormatError("path tree entry names no path slot");
        fill_path_slot(slot, parent, token, (bits & kPathItemIsProperty) != 0);
        const bool has_child = (bits & kPathItemHasChild) != 0;
        const bool has_sibling = (bits & kPathItemHasSibling) != 0;
        if (has_child && has_sibling) {
          // Only an item that has both a child and a sibling carries the sibling's offset, which
          // must lie after this item and inside the section.
          const std::int64_t sibling = item.read<std::int64_t>();
          if (sibling < 0 || static_cast<std::uint64_t>(sibling) <= item.pos() ||
              static_cast<std::uint64_t>(sibling) >= section_end) {
            throw FormatError("path tree sibling offset out of range");
          }
          pending.emplace_back(static_cast<std::uint64_t>(sibling), parent);
        }
        // furthest marks the end of the items read so far; a later pending offset before it would
        // reread them and is refused.
        furthest = std::max(furthest, item.pos());
        // With a child, the next item is read under this slot; with only a sibling, it is read
        // under the same parent.
        if (has_child) {
          parent = slot;
        } else if (!has_sibling) {
          break;
        }
      }
    }
  }
}

// Builds each index's Path the first time it is asked for and keeps it in paths_, charging the
// memo entry, the text and the Path's copy of the text.
const Path& Reader::path_at(std::uint32_t index) {
  if (index >= slots_.size()) throw FormatError("path index " + std::to_string(index) + " out of range");
  auto [it, fresh] = paths_.try_emplace(index);
  if (fresh) {
    try {
      charge(kKeptEntryBytes);
      const std::string text = path_text(index);
      // The path holds a copy of the text, counted too.
      charge(text_heap_bytes(text.size()));
      // An unfilled slot gives empty text and keeps a default Path.
      if (!text.empty()) it->second = Path::from_string(text);
    } catch (const std::exception&) {
      // The entry made by try_emplace is removed on failure, so a later call tries again rather
      // than returning a default Path.
      paths_.erase(it);
      throw;
    }
  }
  return it->second;
}

}  // namespace usd::crate::read_detail
