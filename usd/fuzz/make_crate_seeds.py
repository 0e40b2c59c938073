#!/usr/bin/env python3
"""Writes the seed corpus of crate_fuzz: small crate files built by hand.

Each seed holds one small layer (layer metadata, a prim with a dictionary, an
int attribute with time samples, a compressed float array, a list op, a
variant set) in one of the file layouts: uncompressed sections with 16-byte
records (0.0.1), uncompressed with 12-byte records (0.3.0), compressed
sections with u32 array counts (0.6.0), and u64 counts (0.9.0). LZ4 blocks are
written as literals only, which every LZ4 decoder reads.

    usd/fuzz/make_crate_seeds.py usd/fuzz/crate_corpus
"""
import struct
import sys
from pathlib import Path

# Value types and flags (usd/crate/format.h).
INT, FLOAT, DOUBLE, STRING, TOKEN = 3, 8, 9, 10, 11
DICTIONARY, TOKEN_LIST_OP, PATH_LIST_OP = 31, 32, 34
TOKEN_VECTOR, SPECIFIER, VARIABILITY, TIME_SAMPLES, DOUBLE_VECTOR = 41, 42, 44, 46, 48
VARIANT_SELECTION = 45
ARRAY, INLINED, COMPRESSED = 1 << 63, 1 << 62, 1 << 61


def rep(type_, payload, inlined=False, array=False, compressed=False):
    return ((ARRAY if array else 0) | (INLINED if inlined else 0) | (COMPRESSED if compressed else 0)
            | (type_ << 48) | (payload & ((1 << 48) - 1)))


def lz4_literals(data):
    """One LZ4 block of literals only, in the chunk wrapper."""
    n = len(data)
    out = bytearray()
    if n < 15:
        out.append(n << 4)
    else:
        out.append(0xF0)
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    return b"\x00" + bytes(out) + data


def encode_ints(values, width=4):
    """Integer coding with common delta 0: code 0 for a zero delta, else code 3."""
    if not values:
        return b""
    fmt = "<i" if width == 4 else "<q"
    mask = (1 << (8 * width)) - 1
    codes = bytearray((2 * len(values) + 7) // 8)
    var = bytearray()
    prev = 0
    for i, v in enumerate(values):
        delta = (v - prev) & mask
        prev = v
        if delta:
            codes[i // 4] |= 3 << (2 * (i % 4))
            signed = delta - (1 << (8 * width)) if delta >> (8 * width - 1) else delta
            var += struct.pack(fmt, signed)
    return struct.pack(fmt, 0) + bytes(codes) + bytes(var)


def int_block(values, width=4):
    packed = lz4_literals(encode_ints(values, width))
    return struct.pack("<Q", len(packed)) + packed


class Writer:
    def __init__(self, version):
        self.version = version
        self.data = bytearray(88)
        self.tokens = [";-)"]
        self.strings = []

    def v(self, a, b, c):
        return self.version >= (a, b, c)

    def token(self, text):
        if text not in self.tokens:
            self.tokens.append(text)
        return self.tokens.index(text)

    def string(self, text):
        t = self.token(text)
        if t not in self.strings:
            self.strings.append(t)
        return self.strings.index(t)

    def put(self, data, align=False):
        if align:
            while len(self.data) % 8:
                self.data.append(0)
        at = len(self.data)
        self.data += data
        return at

    def count(self, n):
        if not self.v(0, 5, 0):
            return struct.pack("<II", 1, n)
        return struct.pack("<I" if not self.v(0, 7, 0) else "<Q", n)

    def token_vector(self, names):
        at = self.put(struct.pack("<Q", len(names)) + b"".join(struct.pack("<I", self.token(n)) for n in names))
        return rep(TOKEN_VECTOR, at)

    def float_array(self, values):
        if self.v(0, 6, 0) and len(values) >= 16 and all(float(v).is_integer() for v in values):
            body = self.count(len(values)) + b"i" + int_block([int(v) for v in values])
            return rep(FLOAT, self.put(body), array=True, compressed=True)
        body = self.count(len(values)) + b"".join(struct.pack("<f", v) for v in values)
        return rep(FLOAT, self.put(body, align=True), array=True)

    def int_array(self, values):
        if self.v(0, 5, 0) and len(values) >= 16:
            body = self.count(len(values)) + int_block(values)
            return rep(INT, self.put(body), array=True, compressed=True)
        body = self.count(len(values)) + b"".join(struct.pack("<i", v) for v in values)
        return rep(INT, self.put(body, align=not self.v(0, 5, 0)), array=True)

    def dictionary(self, entries):
        body = bytearray(struct.pack("<Q", len(entries)))
        for key, value_rep in entries:
            body += struct.pack("<I", self.string(key)) + struct.pack("<q", 8) + struct.pack("<Q", value_rep)
        return rep(DICTIONARY, self.put(bytes(body)))

    def double(self, value):
        return rep(DOUBLE, self.put(struct.pack("<d", value)))

    def time_samples(self, times, value_reps):
        times_at = self.put(struct.pack("<Q", len(times)) + b"".join(struct.pack("<d", t) for t in times))
        body = struct.pack("<q", 8) + struct.pack("<Q", rep(DOUBLE_VECTOR, times_at)) + struct.pack("<q", 8)
        body += struct.pack("<Q", len(value_reps)) + b"".join(struct.pack("<Q", r) for r in value_reps)
        return rep(TIME_SAMPLES, self.put(body))

    def path_list_op(self, explicit_paths):
        body = bytes([0x03]) + struct.pack("<Q", len(explicit_paths))
        body += b"".join(struct.pack("<I", p) for p in explicit_paths)
        return rep(PATH_LIST_OP, self.put(body))

    def token_list_op(self, prepended):
        body = bytes([0x20]) + struct.pack("<Q", len(prepended))
        body += b"".join(struct.pack("<I", self.token(t)) for t in prepended)
        return rep(TOKEN_LIST_OP, self.put(body))


def build(version, empty_target=False):
    """With empty_target, the relationship targets an empty path slot (refused)."""
    w = Writer(version)
    # Paths: the tree in pre-order. (slot, parent slot, element, is property)
    paths = [
        ("/", None, "", False),
        ("/A", 0, "A", False),
        ("/A.x", 1, "x", True),
        ("/A.y", 1, "y", True),
        ("/A.r", 1, "r", True),
        ("/A{v=}", 1, "{v=}", False),
        ("/A{v=one}", 1, "{v=one}", False),
        ("/A{v=one}.z", 6, "z", True),
        ("/B", 0, "B", False),
    ]
    specs = []  # (path slot, fields)
    specs.append((0, [("primChildren", w.token_vector(["A", "B"])),
                      ("documentation", rep(STRING, w.string("seed layer"), inlined=True)),
                      ("startTimeCode", rep(DOUBLE, 0, inlined=True)),
                      ("customLayerData", w.dictionary([("k", w.double(0.1))]))]))
    specs.append((1, [("specifier", rep(SPECIFIER, 0, inlined=True)),
                      ("typeName", rep(TOKEN, w.token("Mesh"), inlined=True)),
                      ("properties", w.token_vector(["x", "y", "r"])),
                      ("variantSetChildren", w.token_vector(["v"])),
                      ("apiSchemas", w.token_list_op(["SkelBindingAPI"])),
                      ("customData", w.dictionary([("n", rep(INT, 7, inlined=True)),
                                                   ("d", w.dictionary([("s", rep(STRING, w.string("t"), inlined=True))]))]))]))
    specs.append((2, [("typeName", rep(TOKEN, w.token("int"), inlined=True)),
                      ("custom", rep(1, 1, inlined=True)),
                      ("default", rep(INT, 1, inlined=True)),
                      ("timeSamples", w.time_samples([0.0, 1.5], [rep(INT, 2, inlined=True), rep(INT, 3, inlined=True)]))]))
    specs.append((3, [("typeName", rep(TOKEN, w.token("float[]"), inlined=True)),
                      ("variability", rep(VARIABILITY, 1, inlined=True)),
                      ("default", w.float_array([float(i % 5) for i in range(20)]))]))
    specs.append((4, [("targetPaths", w.path_list_op([len(paths)] if empty_target else [8]))]))
    specs.append((5, [("variantChildren", w.token_vector(["one"]))]))
    specs.append((6, [("properties", w.token_vector(["z"]))]))
    specs.append((7, [("typeName", rep(TOKEN, w.token("int[]"), inlined=True)),
                      ("default", w.int_array(list(range(-3, 30))))]))
    specs.append((8, [("specifier", rep(SPECIFIER, 1, inlined=True))]))
    spec_types = [7, 6, 1, 1, 8, 11, 10, 1, 6]
    for _, _, element, _ in paths:
        w.token(element)

    # Fields and field sets.
    fields = []
    field_sets = []
    spec_sets = []
    for _, spec_fields in specs:
        spec_sets.append(len(field_sets))
        for name, value_rep in spec_fields:
            fields.append((w.token(name), value_rep))
            field_sets.append(len(fields) - 1)
        field_sets.append(0xFFFFFFFF)

    sections = []
    compressed = w.v(0, 4, 0)
    # TOKENS
    text = b"".join(t.encode() + b"\0" for t in w.tokens)
    if compressed:
        packed = lz4_literals(text)
        body = struct.pack("<QQQ", len(w.tokens), len(text), len(packed)) + packed
    else:
        body = struct.pack("<QQ", len(w.tokens), len(text)) + text
    sections.append(("TOKENS", w.put(body), len(body)))
    body = struct.pack("<Q", len(w.strings)) + b"".join(struct.pack("<I", s) for s in w.strings)
    sections.append(("STRINGS", w.put(body), len(body)))
    if compressed:
        reps = b"".join(struct.pack("<Q", r) for _, r in fields)
        packed = lz4_literals(reps)
        body = struct.pack("<Q", len(fields)) + int_block([t for t, _ in fields]) + struct.pack("<Q", len(packed)) + packed
    else:
        body = struct.pack("<Q", len(fields)) + b"".join(struct.pack("<IIQ", 0, t, r) for t, r in fields)
    sections.append(("FIELDS", w.put(body), len(body)))
    if compressed:
        body = struct.pack("<Q", len(field_sets)) + int_block([f if f != 0xFFFFFFFF else -1 for f in field_sets])
    else:
        body = struct.pack("<Q", len(field_sets)) + b"".join(struct.pack("<I", f) for f in field_sets)
    sections.append(("FIELDSETS", w.put(body), len(body)))
    # PATHS: children of each slot, for jumps and sibling offsets.
    children = {i: [j for j, p in enumerate(paths) if p[1] == i] for i in range(len(paths))}
    order = []

    def walk(i):
        order.append(i)
        for c in children[i]:
            walk(c)
    walk(0)

    def next_sibling(i):
        parent = paths[i][1]
        if parent is None:
            return None
        sibs = children[parent]
        k = sibs.index(i)
        return sibs[k + 1] if k + 1 < len(sibs) else None

    if compressed:
        pos = {slot: n for n, slot in enumerate(order)}
        index, elements, jumps = [], [], []
        for slot in order:
            _, _, element, prop = paths[slot]
            t = w.token(element)
            index.append(slot)
            elements.append(-t if prop else t)
            has_child = bool(children[slot])
            sib = next_sibling(slot)
            if has_child and sib is not None:
                jumps.append(pos[sib] - pos[slot])
            elif has_child:
                jumps.append(-1)
            elif sib is not None:
                jumps.append(0)
            else:
                jumps.append(-2)
        path_count = len(paths) + (1 if empty_target else 0)
        body = struct.pack("<QQ", path_count, len(order)) + int_block(index) + int_block(elements) + int_block(jumps)
        sections.append(("PATHS", w.put(body), len(body)))
    else:
        start = len(w.data)
        header = 16 if not w.v(0, 1, 0) else 12
        # First pass: item offsets; second: bytes with sibling offsets.
        sizes = {}
        for slot in order:
            both = bool(children[slot]) and next_sibling(slot) is not None
            sizes[slot] = header + (8 if both else 0)
        offsets = {}
        at = start + 8
        for slot in order:
            offsets[slot] = at
            at += sizes[slot]
        body = bytearray(struct.pack("<Q", len(paths)))
        for slot in order:
            _, _, element, prop = paths[slot]
            sib = next_sibling(slot)
            bits = (1 if children[slot] else 0) | (2 if sib is not None else 0) | (4 if prop else 0)
            if header == 16:
                body += struct.pack("<I", 0)
            body += struct.pack("<IIB3x", slot, w.token(element), bits)
            if children[slot] and sib is not None:
                body += struct.pack("<q", offsets[sib])
        sections.append(("PATHS", w.put(bytes(body)), len(body)))
    # SPECS
    slots = [s for s, _ in specs]
    if compressed:
        body = struct.pack("<Q", len(specs)) + int_block(slots) + int_block(spec_sets) + int_block(spec_types)
    elif not w.v(0, 1, 0):
        body = struct.pack("<Q", len(specs)) + b"".join(
            struct.pack("<IIII", 0, s, f, t) for s, f, t in zip(slots, spec_sets, spec_types))
    else:
        body = struct.pack("<Q", len(specs)) + b"".join(
            struct.pack("<III", s, f, t) for s, f, t in zip(slots, spec_sets, spec_types))
    sections.append(("SPECS", w.put(body), len(body)))
    toc = struct.pack("<Q", len(sections)) + b"".join(
        struct.pack("<16sqq", name.encode(), start, size) for name, start, size in sections)
    toc_at = w.put(toc)
    w.data[0:24] = b"PXR-USDC" + bytes([version[0], version[1], version[2], 0, 0, 0, 0, 0]) + struct.pack("<q", toc_at)
    return bytes(w.data)


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "crate_corpus")
    out.mkdir(parents=True, exist_ok=True)
    for version in [(0, 0, 1), (0, 3, 0), (0, 6, 0), (0, 9, 0)]:
        data = build(version)
        (out / ("seed_v%d_%d_%d.usdc" % version)).write_bytes(data)
    # A found fault: a relationship target that is the empty path.
    (out / "bad_empty_target_v0_9_0.usdc").write_bytes(build((0, 9, 0), empty_target=True))
    # The smallest file: the header and an empty table of contents (refused:
    # sections missing), to start from the header alone.
    (out / "seed_header_only.usdc").write_bytes(
        b"PXR-USDC" + bytes([0, 9, 0, 0, 0, 0, 0, 0]) + struct.pack("<q", 88) + bytes(64) + struct.pack("<Q", 0))


if __name__ == "__main__":
    main()
