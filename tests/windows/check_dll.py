#!/usr/bin/python3
"""Checks the DLL's identity as the loader and hosts see it: machine, export directory,
imports and version block.

    check_dll.py DLL x64|x86
"""
import sys

import pefile

EXPECTED_STRINGS = {
    "CompanyName": "",
    "FileDescription": "QuindraBMPFishEye DLL",
    "FileVersion": "1, 0, 0, 1",
    "InternalName": "QuindraBMPFishEye",
    "LegalTrademarks": "",
    "OriginalFilename": "QuindraBMPFishEye.DLL",
    "ProductName": "QuindraBMPFishEye Dynamic Link Library",
    "ProductVersion": "1, 0, 0, 1",
}
# Windows' own DLLs, present on every installation. Anything else (libstdc++-6.dll,
# libgcc_s_*.dll, libwinpthread-1.dll) would have to be shipped with the module.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll",
               "ucrtbase.dll"}
MACHINES = {"x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
            "x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]}
VFT_DLL = 2

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def main():
    path, arch = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    check(pe.FILE_HEADER.Machine == MACHINES[arch], f"machine is {pe.FILE_HEADER.Machine:#x}")
    check(pe.is_dll(), "not a DLL")

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    check(exports is not None, "no export directory")
    if exports is not None:
        name = pe.get_string_at_rva(exports.struct.Name)
        check(name == b"QUINDRABMPFISHEYE.dll", f"export directory names the module {name!r}")
        check(exports.struct.Base == 1, f"ordinal base {exports.struct.Base}")
        check(exports.struct.NumberOfFunctions == 1,
              f"{exports.struct.NumberOfFunctions} functions exported")
        check(exports.struct.NumberOfNames == 1, f"{exports.struct.NumberOfNames} names exported")
        symbols = [(s.name, s.ordinal, s.forwarder) for s in exports.symbols]
        check(symbols == [(b"BMPFishEye", 1, None)], f"exports are {symbols}")

    imported = sorted(e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    check(imported, "imports nothing at all")
    for dll in imported:
        check(dll in SYSTEM_DLLS or dll.startswith("api-ms-win-"), f"imports {dll}")
    check(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "has delay-loaded imports")

    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    check(fixed is not None, "no version block")
    if fixed is not None:
        one_zero_zero_one = (0x00010000, 0x00000001)
        check((fixed.FileVersionMS, fixed.FileVersionLS) == one_zero_zero_one,
              f"file version {fixed.FileVersionMS:#x} {fixed.FileVersionLS:#x}")
        check((fixed.ProductVersionMS, fixed.ProductVersionLS) == one_zero_zero_one,
              f"product version {fixed.ProductVersionMS:#x} {fixed.ProductVersionLS:#x}")
        check(fixed.FileType == VFT_DLL, f"file type {fixed.FileType}")

    tables, translations = [], []
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                tables.extend(entry.StringTable)
            elif entry.Key == b"VarFileInfo":
                for var in entry.Var:
                    translations.extend(var.entry.values())
    check(len(tables) == 1, f"{len(tables)} string tables")
    if tables:
        table = tables[0]
        check(table.LangID == b"040904B0", f"string table {table.LangID!r}")
        strings = {k.decode(): v.decode() for k, v in table.entries.items()}
        check(strings == EXPECTED_STRINGS, f"strings are {strings}")
    check(translations == ["0x0409 0x04b0"], f"translations are {translations}")

    for f in failures:
        print(f"FAIL: {path}: {f}")
    if not failures:
        print(f"{path}: exports, imports ({', '.join(imported)}) and version block as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
