"""The resources of a Windows executable, read from its PE file: the resource directory's leaves,
icon groups, version information and the manifest, without Windows."""

import struct

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24


def resources(data):
    """{(type, name, language): bytes} of every resource; names are ids or texts."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)
    root_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)  # the resource table
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, virtual, raw_size, raw in ((s[0], s[1], s[2], s[3]) for s in spans):
            if virtual <= rva < virtual + raw_size:
                return raw + rva - virtual
        raise ValueError(f"RVA {rva:#x} is in no section")

    base = offset(root_rva) if root_rva else None
    found = {}

    def name(value):
        if not value & 0x80000000:
            return value
        at = base + (value & 0x7FFFFFFF)
        length = struct.unpack_from("<H", data, at)[0]
        return data[at + 2:at + 2 + 2 * length].decode("utf-16-le")

    def walk(at, path):
        named, ids = struct.unpack_from("<12xHH", data, at)
        for i in range(named + ids):
            key, target = struct.unpack_from("<II", data, at + 16 + 8 * i)
            if target & 0x80000000:
                walk(base + (target & 0x7FFFFFFF), path + (name(key),))
            else:
                rva, size = struct.unpack_from("<II", data, base + target)
                found[path + (name(key),)] = data[offset(rva):offset(rva) + size]

    if base is not None:
        walk(base, ())
    return found


def of_type(found, kind):
    """{name: bytes} of one resource type (any language)."""
    return {key[1]: value for key, value in found.items() if key[0] == kind}


def icon_groups(found):
    """{group name: [(width, height, bits per pixel, icon image bytes)]}; 256 pixels are written 0."""
    icons = of_type(found, RT_ICON)
    groups = {}
    for group, data in of_type(found, RT_GROUP_ICON).items():
        count = struct.unpack_from("<4xH", data)[0]
        entries = []
        for i in range(count):
            w, h, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
            entries.append((w or 256, h or 256, bits, icons.get(icon_id)))
        groups[group] = entries
    return groups


def bitmap_pixel(image, x, y):
    """(R, G, B, A) of a 32-bit bitmap icon image, (x, y) from the top left."""
    header, width, height = struct.unpack_from("<IiI", image)
    row = height // 2 - 1 - y  # rows run bottom to top; the height counts the mask too
    b, g, r, a = image[header + 4 * (row * width + x):header + 4 * (row * width + x) + 4]
    return (r, g, b, a)


def version_info(data):
    """(fixed file version "a.b.c.d", fixed product version, {string name: value})."""
    strings, fixed = {}, {}

    def node(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end = at + length
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        size = value_length * 2 if kind == 1 else value_length
        value = data[value_at:value_at + size]
        return key, value, kind, (value_at + size + 3) & ~3, end

    def walk(at, parents):
        key, value, kind, child, end = node(at)
        if key == "VS_VERSION_INFO" and value[:4] == struct.pack("<I", 0xFEEF04BD):
            fixed["file"] = struct.unpack_from("<II", value, 8)
            fixed["product"] = struct.unpack_from("<II", value, 16)
        if parents[1:2] == ("StringFileInfo",) and len(parents) == 3:
            strings[key] = value.decode("utf-16-le").rstrip("\0")
        while child < end:
            child_end = walk(child, parents + (key,))
            child = (child_end + 3) & ~3
        return end

    walk(0, ())

    def dotted(pair):
        ms, ls = pair
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    return dotted(fixed["file"]), dotted(fixed["product"]), strings
