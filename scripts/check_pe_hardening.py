#!/usr/bin/env python3
"""Checks that built Windows executables carry the mitigations and the
application manifest that the build asks for (cmake/Hardening.cmake), so that
a change of toolchain or of flags cannot lose one silently, and that each
static library linked into them was compiled with stack cookies too.

Reads each PE file itself (headers, imports, resources, the COFF symbol table
that the build leaves in), and each archive's objects, and prints every
missing item; exits 1 if there is one. docs/hardening.md says why each item
is asked for.

    scripts/check_pe_hardening.py --windows 10.0 [--fortified] [--archive lib.a]... file.exe...
"""
import argparse
import re
import struct
import sys
import xml.etree.ElementTree as ET

IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DLL_CHARACTERISTICS = {
    0x0020: "HIGH_ENTROPY_VA (ASLR over the 64-bit address space)",
    0x0040: "DYNAMIC_BASE (ASLR)",
    0x0100: "NX_COMPAT (DEP)",
}
IMAGE_SCN_MEM_EXECUTE = 0x20000000
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

# DLLs that every Windows 10 has in its system folder. Anything else (a
# MinGW runtime such as libssp-0.dll, libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) would have to ship beside the executable.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "secur32.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "userenv.dll", "version.dll", "wintrust.dll", "ws2_32.dll", "wtsapi32.dll",
}

# supportedOS ids: Windows 10 and later, and the older systems the programs
# do not run on.
WINDOWS_10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
OLDER_WINDOWS = {
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
}

# libssp's own functions: a call to __stack_chk_fail from one of them is no
# sign that the program's code was compiled with stack cookies.
LIBSSP_FUNCTION = re.compile(r"^(__stack_chk_fail(_local)?|__chk_fail|__\w+_chk)$")
FORTIFIED_FUNCTION = re.compile(r"^__\w+_chk$")


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a PE32+ (64-bit) image")
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        (self.os_version, self.subsystem_version) = (
            struct.unpack_from("<HH", data, optional + 40), struct.unpack_from("<HH", data, optional + 48))
        self.dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
        directory_count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(directory_count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            flags = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
            self.sections.append((name.rstrip(b"\0"), rva, max(virtual_size, raw_size), raw_offset, raw_size, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, start, size, raw_offset, raw_size, _ in self.sections:
            if start <= rva < start + size and rva - start < raw_size:
                return raw_offset + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")

    def imported_dlls(self):
        rva, _ = self.directory(1)
        names = []
        while rva:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if not (lookup or name or thunk):
                break
            names.append(self.c_string(name))
            rva += 20
        return names

    def imported_functions(self, dll):
        rva, _ = self.directory(1)
        while rva:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if not (lookup or name or thunk):
                return set()
            if self.c_string(name).lower() == dll:
                functions, entry = set(), self.offset(lookup or thunk)
                while (value := struct.unpack_from("<Q", self.data, entry)[0]) != 0:
                    if not value >> 63:
                        functions.add(self.c_string((value & 0x7FFFFFFF) + 2))
                    entry += 8
                return functions
            rva += 20
        return set()

    def resources(self, type_id):
        """The data of every resource of the type, by name or id."""
        root, _ = self.directory(2)
        if not root:
            return {}
        base = self.offset(root)

        def entries(offset):
            named, ids = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                yield name, target

        found = {}
        for kind, kind_target in entries(0):
            if kind != type_id or not kind_target & 0x80000000:
                continue
            for name, name_target in entries(kind_target & 0x7FFFFFFF):
                key = f"named {name & 0x7FFFFFFF:#x}" if name & 0x80000000 else name
                for _, language_target in entries(name_target & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + (language_target & 0x7FFFFFFF))
                    start = self.offset(data_rva)
                    found.setdefault(key, []).append(self.data[start:start + size])
        return found

    def symbols(self):
        """(address, name, executable) of each symbol the COFF table holds."""
        if not self.symbol_table:
            return []
        strings = self.symbol_table + 18 * self.symbol_count
        found, i = [], 0
        while i < self.symbol_count:
            entry = self.symbol_table + 18 * i
            raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", self.data, entry)
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode("ascii", "replace")
            else:
                name = raw.rstrip(b"\0").decode("ascii", "replace")
            if 0 < section <= len(self.sections):
                _, rva, _, _, _, flags = self.sections[section - 1]
                found.append((self.image_base + rva + value, name, bool(flags & IMAGE_SCN_MEM_EXECUTE)))
            i += 1 + aux
        return found

    def call_sites(self, target):
        """Addresses of the direct calls (E8 rel32) to `target` in code."""
        sites = []
        for _, rva, _, raw_offset, raw_size, flags in self.sections:
            if not flags & IMAGE_SCN_MEM_EXECUTE:
                continue
            code = self.data[raw_offset:raw_offset + raw_size]
            at = code.find(b"\xe8")
            while 0 <= at <= len(code) - 5:
                address = self.image_base + rva + at
                if address + 5 + struct.unpack_from("<i", code, at + 1)[0] == target:
                    sites.append(address)
                at = code.find(b"\xe8", at + 1)
        return sites


def containing_function(functions, address):
    """The name of the last code symbol at or before `address`."""
    low, high = 0, len(functions)
    while low < high:
        middle = (low + high) // 2
        if functions[middle][0] <= address:
            low = middle + 1
        else:
            high = middle
    return functions[low - 1][1] if low else ""


def check_headers(image, windows):
    problems = []
    for bit, what in DLL_CHARACTERISTICS.items():
        if not image.dll_characteristics & bit:
            problems.append(f"DllCharacteristics lacks {what}")
    # DYNAMIC_BASE without relocations leaves the image at its preferred base.
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED or not image.directory(5)[1]:
        problems.append("no base relocations: the image cannot be moved, whatever DYNAMIC_BASE says")
    for what, version in (("OS", image.os_version), ("subsystem", image.subsystem_version)):
        if version != windows:
            problems.append(f"{what} version {version[0]}.{version[1]}, not {windows[0]}.{windows[1]}")
    return problems


def check_imports(image):
    problems = []
    for dll in image.imported_dlls():
        if dll.lower() not in SYSTEM_DLLS and not dll.lower().startswith("api-ms-win-"):
            problems.append(f"imports {dll}, which is not a system DLL: it would have to ship beside the executable")
    return problems


def check_stack_protector(image, symbols, found):
    names = {name: address for address, name, _ in symbols}
    if not symbols:
        return ["no COFF symbol table (stripped?): stack cookies and checked copies cannot be seen"]
    problems = []
    if "__stack_chk_guard" not in names or "__stack_chk_fail" not in names:
        return ["no __stack_chk_guard / __stack_chk_fail: libssp is not linked in"]
    functions = sorted((address, name) for address, name, code in symbols if code and not name.startswith("."))
    protected = [site for site in image.call_sites(names["__stack_chk_fail"])
                 if not LIBSSP_FUNCTION.match(containing_function(functions, site))]
    if not protected:
        problems.append("no code outside libssp calls __stack_chk_fail: nothing was compiled with stack cookies")
    found.append(f"{len(protected)} calls of __stack_chk_fail")
    # Without CryptGenRandom libssp falls back to a fixed cookie value.
    if "CryptGenRandom" not in image.imported_functions("advapi32.dll"):
        problems.append("CryptGenRandom is not imported: the stack cookie would not be random")
    return problems


def check_fortified(symbols, found):
    fortified = sorted({name for _, name, _ in symbols if FORTIFIED_FUNCTION.match(name)})
    if not fortified:
        return ["no fortified function (__memcpy_chk, ...) linked: _FORTIFY_SOURCE had no effect"]
    found.append("checked " + ", ".join(fortified))
    return []


def archive_members(data):
    """(name, bytes) of each object in a Unix ar archive, the GNU way of
    naming long members ("/<offset>" into the "//" member)."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an ar archive")
    at, long_names = 8, b""
    while at + 60 <= len(data):
        name = data[at:at + 16].decode("ascii").rstrip()
        size = int(data[at + 48:at + 58].decode("ascii").strip())
        body = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name == "//":
            long_names = body
        elif name in ("/", "/SYM64/"):
            continue  # the symbol index
        elif name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            yield long_names[start:long_names.index(b"/\n", start)].decode("ascii", "replace"), body
        else:
            yield name.rstrip("/"), body


def object_symbols(data):
    """The names in one COFF object's symbol table (the big-object form that
    -Wa,-mbig-obj writes included)."""
    if data[:4] == b"\0\0\xff\xff":  # ANON_OBJECT_HEADER_BIGOBJ
        symbol_table, count = struct.unpack_from("<II", data, 48)
        size = 20
    else:
        symbol_table, count = struct.unpack_from("<II", data, 8)
        size = 18
    strings = symbol_table + size * count
    names, i = set(), 0
    while i < count:
        entry = symbol_table + size * i
        raw = data[entry:entry + 8]
        if raw[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            names.add(data[start:data.index(b"\0", start)].decode("ascii", "replace"))
        else:
            names.add(raw.rstrip(b"\0").decode("ascii", "replace"))
        i += 1 + data[entry + size - 1]
    return names


def check_archive(data, found):
    """An archive compiled with stack cookies has objects that read
    __stack_chk_guard and call __stack_chk_fail; one compiled without has
    none, whatever the program it is linked into has."""
    objects = [(name, object_symbols(body)) for name, body in archive_members(data) if name.endswith((".o", ".obj"))]
    if not objects:
        return ["no objects"]
    protected = [name for name, names in objects if {"__stack_chk_guard", "__stack_chk_fail"} <= names]
    fortified = sorted({symbol for _, names in objects for symbol in names if FORTIFIED_FUNCTION.match(symbol)})
    found.append(f"{len(protected)} of {len(objects)} objects with stack cookies")
    if fortified:
        found.append("checked " + ", ".join(fortified))
    if not protected:
        return ["no object uses stack cookies: the library was compiled without -fstack-protector-strong"]
    return []


def element(root, local_name):
    return [e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == local_name]


def check_manifest(image):
    manifests = image.resources(RT_MANIFEST)
    if list(manifests) != [CREATEPROCESS_MANIFEST_RESOURCE_ID] or len(manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID]) != 1:
        return [f"RT_MANIFEST resources {list(manifests) or 'none'}: the loader reads exactly one, of id 1"]
    try:
        root = ET.fromstring(manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID][0])
    except ET.ParseError as error:
        return [f"the manifest is not well-formed XML ({error}): Windows would refuse to start the program"]
    problems = []
    levels = [(e.get("level"), e.get("uiAccess")) for e in element(root, "requestedExecutionLevel")]
    if levels != [("asInvoker", "false")]:
        problems.append(f"requestedExecutionLevel {levels}, not one asInvoker with uiAccess false")
    systems = {e.get("Id", "").lower() for e in element(root, "supportedOS")}
    if WINDOWS_10 not in systems:
        problems.append("no supportedOS for Windows 10 and later")
    for old in sorted(systems & OLDER_WINDOWS.keys()):
        problems.append(f"supportedOS names {OLDER_WINDOWS[old]}, which the programs do not run on")
    # The start check asks GetACP() for the code page a child reads its
    # command line in; UTF-8 here would make it the process's own, not the
    # system's, and let best-fit characters through.
    if element(root, "activeCodePage"):
        problems.append("activeCodePage is set: the best-fit check would read the process's code page, not the system's")
    if any((e.text or "").strip().lower() == "true" for e in element(root, "longPathAware")):
        problems.append("longPathAware is set: see docs/hardening.md for what has to hold first")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", required=True, help="the oldest Windows, major.minor (10.0)")
    parser.add_argument("--fortified", action="store_true", help="expect _FORTIFY_SOURCE's checked functions")
    parser.add_argument("--archive", action="append", default=[],
                        help="a static library linked into the files, checked on its own")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    windows = tuple(int(part) for part in args.windows.split("."))
    failed = False
    for path in args.archive:
        with open(path, "rb") as file:
            found = []
            problems = check_archive(file.read(), found)
        for problem in problems:
            print(f"{path}: {problem}")
        if not problems:
            print(f"{path}: ok ({'; '.join(found)})")
        failed = failed or bool(problems)
    for path in args.files:
        with open(path, "rb") as file:
            image = Image(file.read())
        symbols, found = image.symbols(), []
        problems = check_headers(image, windows) + check_imports(image) + check_stack_protector(image, symbols, found)
        if args.fortified:
            problems += check_fortified(symbols, found)
        problems += check_manifest(image)
        for problem in problems:
            print(f"{path}: {problem}")
        if not problems:
            print(f"{path}: ok ({'; '.join(found)})")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
