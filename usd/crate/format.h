// The USD crate (.usdc) binary format: the definitions its reader and writer
// share. Everything on disk is little-endian.
//
// A file is an 88-byte bootstrap header (magic, version, offset of the table
// of contents), value data, six sections (TOKENS, STRINGS, FIELDS, FIELDSETS,
// PATHS, SPECS) and a table of contents naming each section's place. Every
// value is reached through a 64-bit ValueRep: a type, three flags and 48 bits
// of payload that hold either the value itself or the offset of its data.
//
//   usd::crate::ValueRep rep{word};
//   if (rep.type() == usd::crate::ValueType::kDouble && rep.is_inlined()) ...
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace usd::crate {

// "PXR-USDC", the first eight bytes of every crate file, no terminator.
inline constexpr std::string_view kMagic = "PXR-USDC";
inline constexpr std::size_t kHeaderSize = 88;

// How deep our reader reads values nested in values (entries of
// dictionaries, counted from a field's value, 0) and prims nested in prims
// (a root prim is 1). A file nesting deeper is refused by the reader, so
// the writer refuses to write one.
inline constexpr int kMaxValueDepth = 64;
inline constexpr int kMaxPrimDepth = 256;

// A file version a.b.c (bytes 8..10 of the header); compared as a<<16|b<<8|c.
struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  [[nodiscard]] constexpr std::uint32_t packed() const {
    return (std::uint32_t{major} << 16) | (std::uint32_t{minor} << 8) | patch;
  }
  [[nodiscard]] constexpr bool operator==(const Version& o) const { return packed() == o.packed(); }
  [[nodiscard]] constexpr std::strong_ordering operator<=>(const Version& o) const { return packed() <=> o.packed(); }
};

// The versions that changed the format, and what each changed.
inline constexpr Version kVersion0_0_1{0, 0, 1};  // first: uncompressed sections, 16-byte spec and path records
inline constexpr Version kVersion0_1_0{0, 1, 0};  // 12-byte spec and path records
inline constexpr Version kVersion0_2_0{0, 2, 0};  // list ops with prepended and appended items
inline constexpr Version kVersion0_4_0{0, 4, 0};  // compressed structural sections
inline constexpr Version kVersion0_5_0{0, 5, 0};  // arrays lose the rank word; integer arrays compressed
inline constexpr Version kVersion0_6_0{0, 6, 0};  // half/float/double arrays compressed
inline constexpr Version kVersion0_7_0{0, 7, 0};  // u64 array counts
inline constexpr Version kVersion0_8_0{0, 8, 0};  // payloads with layer offsets, payload list ops
inline constexpr Version kVersion0_9_0{0, 9, 0};  // TimeCode values
inline constexpr Version kVersion0_10_0{0, 10, 0};  // PathExpression values
inline constexpr Version kVersion0_11_0{0, 11, 0};  // Relocates values
// New files are written as this version unless their content needs a later one.
inline constexpr Version kDefaultWriteVersion = kVersion0_9_0;
// The newest version read; any patch number of it is read too.
inline constexpr Version kNewestVersion = kVersion0_11_0;

// The bootstrap header at offset 0.
struct Bootstrap {
  char magic[8];
  std::uint8_t version[8];  // major, minor, patch, then zeros
  std::int64_t toc_offset;  // absolute offset of the table of contents
  std::int64_t reserved[8];
};
static_assert(sizeof(Bootstrap) == kHeaderSize);

// One record of the table of contents (which starts with a u64 count).
inline constexpr std::size_t kSectionNameSize = 16;  // NUL-terminated, NUL-padded
struct Section {
  char name[kSectionNameSize];
  std::int64_t start;  // absolute offset of the first byte
  std::int64_t size;   // bytes
};
static_assert(sizeof(Section) == 32);

inline constexpr std::string_view kTokensSection = "TOKENS";
inline constexpr std::string_view kStringsSection = "STRINGS";
inline constexpr std::string_view kFieldsSection = "FIELDS";
inline constexpr std::string_view kFieldSetsSection = "FIELDSETS";
inline constexpr std::string_view kPathsSection = "PATHS";
inline constexpr std::string_view kSpecsSection = "SPECS";

// Token, string, path, field and field-set indexes are u32; this one is
// "none" (and ends a field set in FIELDSETS).
inline constexpr std::uint32_t kInvalidIndex = 0xFFFFFFFFu;

// Token 0 of a file: never a property name, since property names are stored
// as negated token indexes in the compressed path tree.
inline constexpr std::string_view kGuardToken = ";-)";

// The type byte of a ValueRep.
enum class ValueType : std::uint8_t {
  kInvalid = 0,
  kBool = 1, kUChar = 2, kInt = 3, kUInt = 4, kInt64 = 5, kUInt64 = 6,
  kHalf = 7, kFloat = 8, kDouble = 9,
  kString = 10, kToken = 11, kAssetPath = 12,
  kMatrix2d = 13, kMatrix3d = 14, kMatrix4d = 15,
  kQuatd = 16, kQuatf = 17, kQuath = 18,
  kVec2d = 19, kVec2f = 20, kVec2h = 21, kVec2i = 22,
  kVec3d = 23, kVec3f = 24, kVec3h = 25, kVec3i = 26,
  kVec4d = 27, kVec4f = 28, kVec4h = 29, kVec4i = 30,
  kDictionary = 31,
  kTokenListOp = 32, kStringListOp = 33, kPathListOp = 34, kReferenceListOp = 35,
  kIntListOp = 36, kInt64ListOp = 37, kUIntListOp = 38, kUInt64ListOp = 39,
  kPathVector = 40, kTokenVector = 41,
  kSpecifier = 42, kPermission = 43, kVariability = 44,
  kVariantSelectionMap = 45, kTimeSamples = 46, kPayload = 47,
  kDoubleVector = 48, kLayerOffsetVector = 49, kStringVector = 50,
  kValueBlock = 51, kValue = 52, kUnregisteredValue = 53, kUnregisteredValueListOp = 54,
  kPayloadListOp = 55, kTimeCode = 56, kPathExpression = 57, kRelocates = 58,
};
// The largest type number a file may hold.
inline constexpr std::uint8_t kMaxValueType = 58;

// A 64-bit value representation: bit 63 array, 62 inlined, 61 compressed,
// bits 48..55 the type, bits 0..47 the payload (inline data or file offset).
struct ValueRep {
  static constexpr std::uint64_t kIsArrayBit = 1ull << 63;
  static constexpr std::uint64_t kIsInlinedBit = 1ull << 62;
  static constexpr std::uint64_t kIsCompressedBit = 1ull << 61;
  static constexpr int kTypeShift = 48;
  static constexpr std::uint64_t kPayloadMask = (1ull << 48) - 1;

  std::uint64_t data = 0;

  [[nodiscard]] static constexpr ValueRep make(ValueType type, bool inlined, bool array, std::uint64_t payload) {
    return ValueRep{(array ? kIsArrayBit : 0) | (inlined ? kIsInlinedBit : 0) |
                    (std::uint64_t{static_cast<std::uint8_t>(type)} << kTypeShift) | (payload & kPayloadMask)};
  }
  [[nodiscard]] constexpr bool is_array() const { return (data & kIsArrayBit) != 0; }
  [[nodiscard]] constexpr bool is_inlined() const { return (data & kIsInlinedBit) != 0; }
  [[nodiscard]] constexpr bool is_compressed() const { return (data & kIsCompressedBit) != 0; }
  [[nodiscard]] constexpr ValueType type() const { return static_cast<ValueType>((data >> kTypeShift) & 0xFF); }
  [[nodiscard]] constexpr std::uint64_t payload() const { return data & kPayloadMask; }
  [[nodiscard]] constexpr bool operator==(const ValueRep&) const = default;
};

// The u32 spec type of a SPECS entry.
enum class SpecType : std::uint32_t {
  kUnknown = 0,
  kAttribute = 1, kConnection = 2, kExpression = 3, kMapper = 4, kMapperArg = 5,
  kPrim = 6, kPseudoRoot = 7, kRelationship = 8, kRelationshipTarget = 9,
  kVariant = 10, kVariantSet = 11,
};
inline constexpr std::uint32_t kMaxSpecType = 11;

// Enum values of the inline Specifier, Permission and Variability types.
inline constexpr std::uint32_t kSpecifierDef = 0, kSpecifierOver = 1, kSpecifierClass = 2;
inline constexpr std::uint32_t kPermissionPublic = 0, kPermissionPrivate = 1;
inline constexpr std::uint32_t kVariabilityVarying = 0, kVariabilityUniform = 1;
// A legacy stored value, read as uniform.
inline constexpr std::uint32_t kVariabilityConfig = 2;

// The flag byte of a list op. Item lists follow in the order explicit, added,
// prepended, appended, deleted, ordered (not the bit order), each as a u64
// count and the items, only when its bit is set.
inline constexpr std::uint8_t kListOpIsExplicit = 0x01;
inline constexpr std::uint8_t kListOpHasExplicit = 0x02;
inline constexpr std::uint8_t kListOpHasAdded = 0x04;
inline constexpr std::uint8_t kListOpHasDeleted = 0x08;
inline constexpr std::uint8_t kListOpHasOrdered = 0x10;
inline constexpr std::uint8_t kListOpHasPrepended = 0x20;  // from 0.2.0
inline constexpr std::uint8_t kListOpHasAppended = 0x40;   // from 0.2.0

// The compressed path tree (0.4.0 on): jump[i] of entry i.
inline constexpr std::int32_t kPathJumpLeaf = -2;       // no child, no sibling
inline constexpr std::int32_t kPathJumpChildOnly = -1;  // first child at i+1, no sibling
inline constexpr std::int32_t kPathJumpSiblingOnly = 0; // no child, next sibling at i+1
// (> 0: first child at i+1, next sibling at i+jump.)

// The header bits of a path item in the older tree form (before 0.4.0).
inline constexpr std::uint8_t kPathItemHasChild = 0x01;
inline constexpr std::uint8_t kPathItemHasSibling = 0x02;
inline constexpr std::uint8_t kPathItemIsProperty = 0x04;

// Numeric arrays of at least this many elements may be compressed.
inline constexpr std::size_t kMinCompressedArraySize = 16;
// The code byte of a compressed half/float/double array.
inline constexpr char kFloatArrayAsInts = 'i';
inline constexpr char kFloatArrayLookupTable = 't';
// The lookup-table form holds at most min(n / 4, this) distinct values.
inline constexpr std::size_t kMaxLookupTableSize = 1024;

// The chunked LZ4 wrapper: one count byte, then one block (count 0) or
// `count` chunks of { i32 length, block }, each chunk at most this many bytes
// decompressed.
inline constexpr std::size_t kMaxLz4InputSize = 0x7E000000;
inline constexpr std::size_t kMaxLz4Chunks = 127;

// The layer-level field names crate files use where the text form has its
// own keywords.
namespace field {
inline constexpr std::string_view kPrimChildren = "primChildren";
inline constexpr std::string_view kProperties = "properties";
inline constexpr std::string_view kVariantSetChildren = "variantSetChildren";
inline constexpr std::string_view kVariantChildren = "variantChildren";
inline constexpr std::string_view kPrimOrder = "primOrder";
inline constexpr std::string_view kPropertyOrder = "propertyOrder";
inline constexpr std::string_view kSpecifier = "specifier";
inline constexpr std::string_view kTypeName = "typeName";
inline constexpr std::string_view kCustom = "custom";
inline constexpr std::string_view kVariability = "variability";
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kTimeSamples = "timeSamples";
inline constexpr std::string_view kConnectionPaths = "connectionPaths";
inline constexpr std::string_view kTargetPaths = "targetPaths";
inline constexpr std::string_view kTargetChildren = "targetChildren";
inline constexpr std::string_view kConnectionChildren = "connectionChildren";
inline constexpr std::string_view kVariantSetNames = "variantSetNames";
inline constexpr std::string_view kVariantSelection = "variantSelection";
inline constexpr std::string_view kInheritPaths = "inheritPaths";
inline constexpr std::string_view kSpecializes = "specializes";
inline constexpr std::string_view kReferences = "references";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kSubLayers = "subLayers";
inline constexpr std::string_view kSubLayerOffsets = "subLayerOffsets";
inline constexpr std::string_view kLayerRelocates = "layerRelocates";
inline constexpr std::string_view kRelocates = "relocates";
inline constexpr std::string_view kComment = "comment";
inline constexpr std::string_view kDocumentation = "documentation";
inline constexpr std::string_view kPermission = "permission";
}  // namespace field

}  // namespace usd::crate
