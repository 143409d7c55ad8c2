#!/usr/bin/env python3
"""The resources of the built Windows executable, read from its file: the icon (the built-in tray
picture at 16, 32, 48 and 256 pixels), the version information (the project's version, the product,
description and company as the Uninstall key names them) and the application manifest (run as the
invoker, Common Controls 6, Windows 10 and 11, DPI awareness left to the program).

usage: windows_resources_e2e.py <nudgelet-companion.exe> <project version>
Prints "N passed, N failed" at the end.
"""

import pathlib
import sys
import xml.etree.ElementTree as ElementTree

import pe_resources
from e2e_harness import Checks

PRODUCT = "Nudgelet Companion"  # also the Uninstall key's DisplayName and Publisher
BACKGROUND = (0xF8, 0xFB, 0xFF, 0xFF)
ACCENT = (0x08, 0x91, 0xB2, 0xFF)
# Pixels of the 32-pixel picture and their colours.
SAMPLES = [((0, 0), BACKGROUND), ((31, 31), BACKGROUND), ((6, 7), BACKGROUND), ((20, 24), BACKGROUND),
           ((2, 2), ACCENT), ((29, 29), ACCENT), ((15, 20), ACCENT), ((11, 13), ACCENT)]
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

checks = Checks()
check = checks.check


def check_icon(found):
    groups = pe_resources.icon_groups(found)
    check("the executable has one icon group", len(groups) == 1, str(list(groups)))
    if not groups:
        return
    entries = next(iter(groups.values()))
    sizes = sorted((w, h, bits) for w, h, bits, _ in entries)
    check("the icon has 32-bit images of 16, 32, 48 and 256 pixels",
          sizes == [(16, 16, 32), (32, 32, 32), (48, 48, 32), (256, 256, 32)], str(sizes))
    images = {w: image for w, _, _, image in entries}
    check("every image of the icon group is in the file", all(images.values()))
    if images.get(32):
        wrong = [(at, pe_resources.bitmap_pixel(images[32], *at)) for at, colour in SAMPLES
                 if pe_resources.bitmap_pixel(images[32], *at) != colour]
        check("the 32-pixel icon is the built-in tray picture", not wrong, str(wrong))
    if images.get(256):
        # Eight pixels for each of the picture's: the middle of each block has its colour.
        wrong = [at for at, colour in SAMPLES
                 if pe_resources.bitmap_pixel(images[256], at[0] * 8 + 4, at[1] * 8 + 4) != colour]
        check("the 256-pixel icon is the built-in picture enlarged", not wrong, str(wrong))


def check_version(found, version):
    infos = pe_resources.of_type(found, pe_resources.RT_VERSION)
    check("the executable has version information", len(infos) == 1, str(list(infos)))
    if not infos:
        return
    file_version, product_version, strings = pe_resources.version_info(next(iter(infos.values())))
    check("the fixed file and product versions are the project's",
          file_version == product_version == f"{version}.0", f"{file_version} {product_version}")
    check("the version texts are the project's",
          strings.get("FileVersion") == strings.get("ProductVersion") == version, str(strings))
    named = {k: strings.get(k) for k in ("ProductName", "FileDescription", "CompanyName")}
    check("product, description and company name the product as the Uninstall key does",
          set(named.values()) == {PRODUCT}, str(named))
    check("the original file name is the executable's", strings.get("OriginalFilename") == "nudgelet-companion.exe",
          str(strings.get("OriginalFilename")))


def check_manifest(found):
    manifests = pe_resources.of_type(found, pe_resources.RT_MANIFEST)
    check("the executable has its application manifest under id 1", list(manifests) == [1], str(list(manifests)))
    if 1 not in manifests:
        return
    root = ElementTree.fromstring(manifests[1])
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    check("the manifest asks to run as the invoker", levels == ["asInvoker"], str(levels))
    controls = [e.get("version") for e in root.iter(ASM_V1 + "assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    check("the manifest asks for Common Controls 6", controls == ["6.0.0.0"], str(controls))
    systems = [e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")]
    check("the manifest names Windows 10 and 11 as supported", systems == [WINDOWS_10_AND_11], str(systems))
    tags = {e.tag.rpartition("}")[2] for e in root.iter()}
    check("the manifest leaves DPI awareness to the program", not tags & {"dpiAware", "dpiAwareness"}, str(tags))
    check("the manifest keeps the active code page", "activeCodePage" not in tags, str(tags))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    exe, version = pathlib.Path(sys.argv[1]), sys.argv[2]
    try:
        found = pe_resources.resources(exe.read_bytes())
    except (OSError, ValueError, IndexError) as e:
        check("the executable's resources can be read", False, repr(e))
        return checks.finish()
    check_icon(found)
    check_version(found, version)
    check_manifest(found)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
