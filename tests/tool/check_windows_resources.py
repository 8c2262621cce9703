#!/usr/bin/env python3
"""Reads the resources of a built Windows program back with the cross binutils
and checks them against the build's settings:

- exactly one RT_MANIFEST resource (objdump's listing of the resource
  directory; the toolchain may link a default manifest of its own), and it is
  ours: asInvoker, Windows 10/11 in supportedOS, longPathAware true,
  activeCodePage UTF-8 (windres's dump of the program, parsed as XML);
- one version resource whose numbers and strings are the build's;
- the icon the build names (the default one unless a studio gives its own):
  one icon group, whose images are those of the .ico file, byte for byte.

Exit code 0 when all hold, 1 with the differences otherwise.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 0x3, 0xE, 0x10, 0x18
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


def leaves_by_type(objdump, program):
    """The number of resources (leaves) of each numbered type, from objdump -p."""
    text = subprocess.run([objdump, "-p", program], check=True, capture_output=True,
                          text=True).stdout
    if "The .rsrc Resource Directory section" not in text:
        return {}
    section = text.split("The .rsrc Resource Directory section", 1)[1]
    counts, current = {}, None
    for line in section.splitlines():
        # Type-level entries are indented by three spaces after the offset.
        entry = re.match(r"^[0-9a-f]+ {3}Entry: (?:ID: 0x([0-9a-f]+)|name:)", line)
        if entry:
            current = int(entry.group(1), 16) if entry.group(1) else None
        elif "Leaf:" in line and current is not None:
            counts[current] = counts.get(current, 0) + 1
        elif line.strip().startswith("Resources start at"):
            break
    return counts


def ico_images(path):
    """The images of an .ico file, in its order: ICONDIR, then one 16-byte
    ICONDIRENTRY per image giving its size and offset."""
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        raise ValueError(f"{path} is not an .ico file")
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


def icon_images(script):
    """The RT_ICON resources of windres's dump, as bytes, in the order of
    their ids (windres numbers them in the .ico file's order)."""
    found = {}
    for m in re.finditer(r"^(\d+) 3 /\* RT_ICON \*/[^\n]*\nBEGIN\n(.*?)\nEND$", script, re.M | re.S):
        data = bytearray()
        for line in m.group(2).splitlines():
            line = line.strip().rstrip(",")
            if not line or line.startswith("/*"):
                continue
            for item in (part.strip() for part in line.split(",")):
                if not item or item.startswith("/*"):
                    continue
                if item.startswith(("\"", "L\"")):
                    data += string_body(item).encode("latin-1")
                elif item.endswith("L"):
                    data += struct.pack("<I", int(item[:-1], 0))
                else:
                    data += struct.pack("<H", int(item, 0))
        found[int(m.group(1))] = bytes(data)
    return [found[k] for k in sorted(found)]


def decode(literal):
    """One string of a windres resource script: "" is a quote; C escapes,
    \\ooo octal and \\xhhhh code units."""
    out, i = [], 0
    while i < len(literal):
        c = literal[i]
        if c == '"' and literal[i + 1:i + 2] == '"':
            out.append('"')
            i += 2
        elif c == "\\":
            n = literal[i + 1]
            if n in "01234567":
                m = re.match(r"[0-7]{1,3}", literal[i + 1:])
                out.append(chr(int(m.group(0), 8)))
                i += 1 + len(m.group(0))
            elif n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", literal[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
            else:
                out.append({"n": "\n", "r": "\r", "t": "\t", "a": "\a", "b": "\b",
                            "f": "\f", "v": "\v"}.get(n, n))
                i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def string_body(line):
    """The text between the outer quotes of a (possibly L-prefixed) string."""
    m = re.match(r'^\s*L?"(.*)"\s*,?\s*$', line)
    return decode(m.group(1)) if m else None


def main():
    parser = argparse.ArgumentParser()
    for option in ("windres", "objdump", "program", "file-name", "product-name", "company-name",
                   "description", "copyright", "file-version", "product-version", "icon"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    problems = []

    def expect(what, got, wanted):
        if got != wanted:
            problems.append(f"{what}: {got!r}, expected {wanted!r}")

    counts = leaves_by_type(args.objdump, args.program)
    expect("RT_MANIFEST resources", counts.get(RT_MANIFEST, 0), 1)
    expect("RT_VERSION resources", counts.get(RT_VERSION, 0), 1)
    images = ico_images(args.icon)
    expect("RT_GROUP_ICON resources", counts.get(RT_GROUP_ICON, 0), 1)
    expect("RT_ICON resources", counts.get(RT_ICON, 0), len(images))

    script = subprocess.run([args.windres, "-J", "coff", "-i", args.program, "-O", "rc"],
                            check=True, capture_output=True, text=True).stdout
    if icon_images(script) != images:
        problems.append(f"the icon's images are not those of {args.icon}")

    # The manifest: the strings between BEGIN and END of the RT_MANIFEST resource.
    m = re.search(r"^\S+ 24 /\* RT_MANIFEST \*/\nBEGIN\n(.*?)\nEND$", script, re.M | re.S)
    if not m:
        problems.append("no RT_MANIFEST resource in windres's dump")
    else:
        text = "".join(string_body(line) or "" for line in m.group(1).splitlines())
        try:
            root = ET.fromstring(text.encode("utf-8"))
        except ET.ParseError as error:
            problems.append(f"the manifest is not XML: {error}")
            root = None
        if root is not None:
            level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                              "v3:requestedExecutionLevel", NS)
            expect("requestedExecutionLevel", level.get("level") if level is not None else None,
                   "asInvoker")
            expect("uiAccess", level.get("uiAccess") if level is not None else None, "false")
            systems = [e.get("Id") for e in root.findall("compat:compatibility/compat:application/"
                                                         "compat:supportedOS", NS)]
            expect("supportedOS", systems, [WINDOWS_10_AND_11])
            settings = "v3:application/v3:windowsSettings/"
            long_paths = root.find(settings + "ws2016:longPathAware", NS)
            expect("longPathAware", long_paths.text if long_paths is not None else None, "true")
            code_page = root.find(settings + "ws2019:activeCodePage", NS)
            expect("activeCodePage", code_page.text if code_page is not None else None, "UTF-8")
            identity = root.find("v1:assemblyIdentity", NS)
            expect("assemblyIdentity version",
                   identity.get("version") if identity is not None else None, args.file_version)

    # The version resource: its numbers and its one string table.
    m = re.search(r"^\S+ VERSIONINFO\n(.*?)^END$", script, re.M | re.S)
    if not m:
        problems.append("no VERSIONINFO in windres's dump")
    else:
        block = m.group(1)
        numbers = {k: re.search(rf"^ {k} (.*)$", block, re.M) for k in ("FILEVERSION", "PRODUCTVERSION")}
        for key, wanted in (("FILEVERSION", args.file_version), ("PRODUCTVERSION", args.product_version)):
            got = numbers[key].group(1).replace(" ", "").replace(",", ".") if numbers[key] else None
            expect(key, got, wanted)
        values = {}
        for line in block.splitlines():
            value = re.match(r'^\s*VALUE "([^"]+)", (L?".*")\s*$', line)
            if value:
                values[value.group(1)] = string_body(value.group(2))
        wanted = {
            "CompanyName": args.company_name,
            "FileDescription": args.description,
            "FileVersion": args.file_version,
            "InternalName": args.file_name.removesuffix(".exe"),
            "OriginalFilename": args.file_name,
            "ProductName": args.product_name,
            "ProductVersion": args.product_version,
        }
        if args.copyright:
            wanted["LegalCopyright"] = args.copyright
        expect("version strings", values, wanted)
        translation = re.search(r'VALUE "Translation", (.*)$', block, re.M)
        expect("Translation", translation.group(1).strip() if translation else None, "0x409, 1200")

    if problems:
        print(f"{args.program}:", *problems, sep="\n  ")
        return 1
    print(f"{args.file_name}: one manifest (asInvoker, Windows 10/11, long paths, UTF-8), "
          f"version {args.file_version}, {args.product_name!r} by {args.company_name!r}"
          f", the icon {os.path.basename(args.icon)} ({len(images)} images)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
