#!/usr/bin/env python3
"""The rules of the Debian package's files, fields, licence and manual page.

    check_package_files.py check DEB --sources DIR --multiarch TRIPLET
        [--changes FILE] [--build-log FILE] [--hardening-flags "FLAG ..."]
        [--lintian-log FILE] [--man-warnings FILE] [--cmake-cache FILE]
            Checks the built package DEB (an ar archive, read here: no dpkg
            tool is run) against the sources in DIR (LICENSE,
            debian/changelog, debian/README.Debian) and against what the
            package check's tools said of it, each file given enabling its
            rules. Prints what held and status 0; or a line for every rule
            broken, "check_package_files: FAIL: FILE: RULE: what was found",
            and status 1.
    check_package_files.py settings MANUAL
            The built-in settings that the manual page MANUAL (.1 or .1.gz)
            states under SETTINGS, one "NAME=VALUE" a line ("ping count=5").
    check_package_files.py manual-files MANUAL
            The files that MANUAL's FILES section names, one a line, as
            written there (absolute, or from the program's own folder).

Bad input (a missing file, a DEB that is no package) gets a message and
status 2. scripts/check_package.sh runs "check" on the package it built,
tests/lab/package.sh reads the installed program's settings with
"settings", and scripts/check_reproducible.sh runs "check" on the package
built under umask 077 and reads "manual-files" of its installed tree.
"""
import argparse
import email.utils
import gzip
import hashlib
import io
import lzma
import os
import re
import struct
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_difference import ar_members  # noqa: E402

# The package's files (below /) and their modes; nothing else is a file of
# it. Every folder is 0755 and every member root's.
PROGRAM = "usr/bin/hoptrace"
PING = "usr/libexec/hoptrace/ping"
MANUAL = "usr/share/man/man1/hoptrace.1.gz"
COPYRIGHT = "usr/share/doc/hoptrace/copyright"
README_DEBIAN = "usr/share/doc/hoptrace/README.Debian"
CHANGELOG = "usr/share/doc/hoptrace/changelog.gz"
FOLDER_MODE = 0o755


def library(multiarch):
    return f"usr/lib/{multiarch}/hoptrace/libhoptrace_icmp.so"


def package_files(multiarch):
    return {PROGRAM: 0o755, library(multiarch): 0o644, PING: 0o755, MANUAL: 0o644,
            README_DEBIAN: 0o644, CHANGELOG: 0o644, COPYRIGHT: 0o644}


# What the tracer needs at its configuration (setcap, in postinst).
REQUIRED_DEPENDS = "libcap2-bin"
MAINTAINER_SCRIPTS = ("preinst", "postinst", "prerm", "postrm")
# The manual page's settings, and the CMake variables that set them.
SETTINGS = {"destination": "HOPTRACE_DESTINATION", "follow-up ping": "HOPTRACE_FOLLOW_UP_PING",
            "ping size": "HOPTRACE_PING_SIZE", "ping count": "HOPTRACE_PING_COUNT"}
STACK_PROTECTOR = b"__stack_chk_fail"


class Failures:
    """The rules broken so far, each naming its file and rule."""

    def __init__(self):
        self.lines = []

    def add(self, file, rule, found):
        self.lines.append(f"{file}: {rule}: {found}")


class Member:
    """One member of a tar archive of the package: path without "./"."""

    def __init__(self, info, content):
        self.path = info.name[2:] if info.name.startswith("./") else info.name
        self.path = self.path.rstrip("/")
        self.info, self.content = info, content


def tar_of(name, data):
    """The members of the compressed tar archive NAME of the .deb."""
    if name.endswith(".zst"):
        raise ValueError(f"{name}: zstd is not read here; build with dpkg-deb -Zxz or -Zgzip")
    members = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
        for info in tar:
            content = tar.extractfile(info).read() if info.isfile() else None
            members.append(Member(info, content))
    return members


def read_deb(path):
    """(control members, data members) of the .deb at PATH."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        raise ValueError(f"{path}: not a Debian package (no ar archive)")
    found = {name: content for name, _, content in ar_members(data)}
    if found.get("debian-binary") != b"2.0\n":
        raise ValueError(f"{path}: not a Debian package of format 2.0")
    control = [n for n in found if n.startswith("control.tar")]
    payload = [n for n in found if n.startswith("data.tar")]
    if len(control) != 1 or len(payload) != 1:
        raise ValueError(f"{path}: no control.tar and data.tar members")
    return tar_of(control[0], found[control[0]]), tar_of(payload[0], found[payload[0]])


def control_fields(text):
    """The fields of a control paragraph, continuation lines joined."""
    fields, name = {}, None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def latest_entry(changelog):
    """(version, date as YYYY-MM-DD) of debian/changelog's latest entry."""
    head = re.match(r"\S+ \(([^)]+)\)", changelog)
    trailer = re.search(r"^ -- .*?>  (.+)$", changelog, re.M)
    if not head or not trailer:
        raise ValueError("debian/changelog: no version or no trailer line in its latest entry")
    return head.group(1), email.utils.parsedate_to_datetime(trailer.group(1)).strftime("%Y-%m-%d")


def roff_value(text):
    """A value as the build writes it into the page (\\& first, \\e for a backslash)."""
    text = text[2:] if text.startswith("\\&") else text
    return text.replace("\\e", "\\")


def manual_settings(page):
    """The settings that the page states under SETTINGS: ".B NAME", then ".RB \\(dq VALUE \\(dq"."""
    settings, lines = {}, page.splitlines()
    for i, line in enumerate(lines[:-1]):
        name = line[3:] if line.startswith(".B ") else None
        value = re.fullmatch(r'\.RB \\\(dq (.*) \\\(dq', lines[i + 1])
        if name in SETTINGS and value:
            settings[name] = roff_value(value.group(1))
    return settings


def manual_files(page):
    """The files that FILES names: the .I line after each .TP or .TQ."""
    files, section, lines = [], None, page.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:]
        elif section == "FILES" and line in (".TP", ".TQ") and i + 1 < len(lines) and \
                lines[i + 1].startswith(".I "):
            files.append(roff_value(lines[i + 1][3:]))
    return files


def dynamic_symbols(elf):
    """[(name, section index)] of the ELF file's dynamic symbol table."""
    if elf[:4] != b"\x7fELF" or elf[4] not in (1, 2) or elf[5] not in (1, 2):
        raise ValueError("not an ELF file")
    wide, order = elf[4] == 2, "<" if elf[5] == 1 else ">"
    word = "Q" if wide else "I"

    def unpack(fmt, at):
        return struct.unpack_from(order + fmt, elf, at)

    shoff = unpack(word, 0x28 if wide else 0x20)[0]
    shentsize, shnum = unpack("HH", 0x3A if wide else 0x2E)
    # name, type, flags, addr, offset, size, link
    header = "IIQQQQI" if wide else "IIIIIII"
    sections = [unpack(header, shoff + i * shentsize) for i in range(shnum)]
    symbols = []
    for _, kind, _, _, offset, size, link in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strings = elf[sections[link][4]:sections[link][4] + sections[link][5]]
        entry = 24 if wide else 16
        for at in range(offset, offset + size, entry):
            if wide:
                name, _, _, shndx = unpack("IBBH", at)
            else:
                name, shndx = unpack("I", at)[0], unpack("H", at + 14)[0]
            symbols.append((strings[name:strings.index(b"\0", name)], shndx))
    return symbols


def check_data(deb, members, multiarch, failures):
    wanted = package_files(multiarch)
    seen = set()
    for m in members:
        where = f"{deb}: /{m.path}" if m.path not in ("", ".") else f"{deb}: /"
        mode = m.info.mode & 0o7777
        if (m.info.uid, m.info.gid, m.info.uname, m.info.gname) != (0, 0, "root", "root"):
            failures.add(where, "every file is root's",
                         f"owner {m.info.uname or m.info.uid}:{m.info.gname or m.info.gid}")
        if m.info.isdir():
            if mode != FOLDER_MODE:
                failures.add(where, "every folder is 0755", f"mode {mode:04o}")
        elif not m.info.isfile():
            failures.add(where, "the package holds folders and regular files only", "another kind of member")
        elif m.path not in wanted:
            failures.add(where, "the package holds only its own files", "a file that is not one of them")
        else:
            seen.add(m.path)
            if mode != wanted[m.path]:
                failures.add(where, f"its mode is {wanted[m.path]:04o}", f"mode {mode:04o}")
    for path in sorted(set(wanted) - seen):
        failures.add(f"{deb}: /{path}", "the package holds it", "missing")


def check_control(deb, control, data, version, failures):
    by_path = {m.path: m for m in control}
    where = f"{deb}: control"
    if "control" not in by_path:
        failures.add(where, "the package has control data", "missing")
        return
    fields = control_fields(by_path["control"].content.decode())
    rules = [
        ("Package", "is hoptrace", fields.get("Package") == "hoptrace"),
        ("Version", f"is the changelog's latest, {version}", fields.get("Version") == version),
        ("Multi-Arch", "is foreign", fields.get("Multi-Arch") == "foreign"),
        ("Depends", f"names {REQUIRED_DEPENDS}",
         REQUIRED_DEPENDS in [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]),
    ]
    for field, rule, holds in rules:
        if not holds:
            failures.add(where, f"{field} {rule}", repr(fields.get(field)))
    # The maintainer scripts: postinst alone, run as it is.
    for script in MAINTAINER_SCRIPTS:
        member = by_path.get(script)
        if script != "postinst":
            if member:
                failures.add(f"{deb}: {script}", "postinst is the one maintainer script", "present")
            continue
        if not member:
            failures.add(f"{deb}: postinst", "the package has a postinst", "missing")
            continue
        if member.info.mode & 0o7777 != 0o755:
            failures.add(f"{deb}: postinst", "its mode is 0755", f"mode {member.info.mode & 0o7777:04o}")
        syntax = subprocess.run(["sh", "-n"], input=member.content, capture_output=True)
        if syntax.returncode != 0:
            failures.add(f"{deb}: postinst", "it is valid sh", syntax.stderr.decode().strip())
    # md5sums: every file of the package with its sum, and nothing else.
    if "md5sums" not in by_path:
        failures.add(f"{deb}: md5sums", "the package has md5sums", "missing")
        return
    listed = {}
    for line in by_path["md5sums"].content.decode().splitlines():
        digest, _, path = line.partition("  ")
        listed[path] = digest
    files = {m.path: hashlib.md5(m.content).hexdigest() for m in data if m.info.isfile()}
    for path in sorted(set(listed) | set(files)):
        if listed.get(path) != files.get(path):
            found = "not listed" if path not in listed else \
                "listed, not in the package" if path not in files else "another sum"
            failures.add(f"{deb}: md5sums: /{path}", "lists every file with its md5 sum", found)


def check_texts(deb, data, sources, failures):
    by_path = {m.path: m for m in data if m.info.isfile()}
    with open(os.path.join(sources, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    copyright_file = by_path.get(COPYRIGHT)
    if copyright_file:
        check_licence(f"{deb}: /{COPYRIGHT}", copyright_file.content.decode(), licence, failures)
    for path, source, text in [
            (CHANGELOG, "debian/changelog", lambda m: gzip.decompress(m.content)),
            (README_DEBIAN, "debian/README.Debian", lambda m: m.content)]:
        if path in by_path:
            with open(os.path.join(sources, source), "rb") as f:
                if text(by_path[path]) != f.read():
                    failures.add(f"{deb}: /{path}", f"it is {source} as it stands", "it differs")


def check_licence(where, copyright_text, licence, failures):
    """debian/copyright states LICENSE's holder and, as Expat, its text."""
    paragraphs = [control_fields(p) for p in copyright_text.split("\n\n")]
    files = [p for p in paragraphs if "Files" in p]
    stated = [p for p in paragraphs if "License" in p and "Files" not in p]
    holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M)
    if not files or files[0].get("License") != "Expat":
        failures.add(where, "its Files: * paragraph is under the Expat (MIT) licence",
                     repr(files[0].get("License") if files else None))
    if not holder or not files or files[0].get("Copyright") != holder.group(1):
        failures.add(where, "its Copyright is LICENSE's", repr(files[0].get("Copyright") if files else None))
    text = stated[0]["License"].split("\n", 1) if stated else ["", ""]
    if text[0] != "Expat":
        failures.add(where, "it states the Expat licence's text", "no stand-alone License: Expat paragraph")
        return
    body = [("" if line == "." else line) for line in text[1].split("\n")]
    want = licence[licence.find("Permission is hereby granted"):].rstrip("\n").split("\n")
    if body != want:
        at = next((i for i, (a, b) in enumerate(zip(body, want)) if a != b), min(len(body), len(want)))
        failures.add(where, "its licence text is LICENSE's", f"differs from LICENSE's at line {at + 1} of the text")


def check_manual(deb, data, version, date, multiarch, cache, warnings, failures):
    by_path = {m.path: m for m in data if m.info.isfile()}
    if MANUAL not in by_path:
        return
    where = f"{deb}: /{MANUAL}"
    page = gzip.decompress(by_path[MANUAL].content).decode("utf-8")
    upstream = version.rsplit("-", 1)[0]
    title = next((line for line in page.splitlines() if line.startswith(".TH ")), "")
    want = f'.TH HOPTRACE 1 "{date}" "hoptrace {upstream}" '
    if not title.startswith(want):
        failures.add(where, f"its .TH is dated by the changelog's latest entry, {date}, for {upstream}",
                     repr(title))
    unfilled = re.search(r"@[A-Z_]+@", page)
    if unfilled:
        failures.add(where, "every field is filled in", unfilled.group(0))
    # Its FILES are the package's: absolute, or from the program's own folder.
    for named in manual_files(page) or ["(none)"]:
        path = os.path.normpath(os.path.join("/" + os.path.dirname(PROGRAM), named)).lstrip("/")
        if path not in by_path:
            failures.add(where, "its FILES name the package's files", f"{named} is not in the package")
    if cache is not None:
        stated = manual_settings(page)
        for name, variable in SETTINGS.items():
            if stated.get(name) != cache.get(variable):
                failures.add(where, f"its SETTINGS state the build's {variable}",
                             f"{name} {stated.get(name)!r}, the build's {cache.get(variable)!r}")
    if warnings:
        failures.add(where, "man --warnings finds nothing", warnings.strip().replace("\n", " | "))
    for binary in (PROGRAM, library(multiarch), PING):
        if binary in by_path:
            try:
                undefined = [name for name, shndx in dynamic_symbols(by_path[binary].content) if shndx == 0]
            except (ValueError, IndexError) as error:
                failures.add(f"{deb}: /{binary}", "it is an ELF file", str(error))
                continue
            if STACK_PROTECTOR not in undefined:
                failures.add(f"{deb}: /{binary}", "it has the stack protector",
                             "no undefined __stack_chk_fail in its dynamic symbols")


def check_build_log(log, text, flags, failures):
    passed = re.findall(r"^100% tests passed, 0 tests failed out of [0-9]+$", text, re.M)
    if not passed:
        failures.add(log, "the build ran the unit tests and they passed (dh_auto_test)",
                     "no '100% tests passed' line")
    if not re.search(r"ctest.*-L unit", text):
        failures.add(log, "the build ran the unit tests alone (ctest -L unit)", "no such ctest")
    compilations = [line for line in text.splitlines()
                    if re.search(r"(^| )\S*/(c\+\+|g\+\+|cc|gcc) .* -c \S+\.(cpp|c)$", line)]
    if not compilations:
        failures.add(log, "every compilation has the hardening flags", "no compilation in the log")
    for flag in flags:
        without = [line for line in compilations if f" {flag} " not in f" {line} "]
        if without:
            failures.add(log, f"every compilation has {flag}", f"{len(without)} without it")
    return passed[0] if passed else None


def check_lintian(log, text, failures):
    """Nothing but classification tags (C:) and lintian's note about root."""
    others = [line for line in text.splitlines()
              if line and not line.startswith("C: ") and "running with root privileges" not in line]
    for line in others:
        failures.add(log, "lintian shows classification tags only", line)
    count = sum(line.startswith("C: ") for line in text.splitlines())
    if not count:
        failures.add(log, "lintian ran and showed its classification tags", "none")
    return count


def check_changes(changes, text, failures):
    files = control_fields(text).get("Files", "")
    if not any(line.endswith(".dsc") for line in files.split("\n")):
        failures.add(changes, "it lists a source package (.dsc)", "no .dsc under Files")


def cmake_cache(text):
    found = {}
    for line in text.splitlines():
        match = re.match(r"(HOPTRACE_[A-Z_]+):[A-Z]+=(.*)$", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def check(args):
    """The failures of every rule that ARGS give the evidence for, and what held."""
    failures, held = Failures(), []
    deb = os.path.basename(args.deb)
    control, data = read_deb(args.deb)
    version, date = latest_entry(read_text(os.path.join(args.sources, "debian/changelog")))
    check_data(deb, data, args.multiarch, failures)
    check_control(deb, control, data, version, failures)
    check_texts(deb, data, args.sources, failures)
    cache = cmake_cache(read_text(args.cmake_cache)) if args.cmake_cache else None
    warnings = read_text(args.man_warnings) if args.man_warnings else ""
    check_manual(deb, data, version, date, args.multiarch, cache, warnings, failures)
    held.append(f"{deb}: its {len(package_files(args.multiarch))} files with their modes, root's, folders 0755,"
                " md5sums, control fields, postinst alone, the licence of LICENSE, the changelog, README.Debian,"
                f" the manual page dated {date} naming its files, the stack protector in each binary")
    if args.changes:
        check_changes(os.path.basename(args.changes), read_text(args.changes), failures)
    if args.build_log:
        flags = args.hardening_flags.split()
        passed = check_build_log(os.path.basename(args.build_log), read_text(args.build_log), flags, failures)
        held.append(f"the build ran the unit tests ({passed}); every compilation has {' '.join(flags)}")
    if args.lintian_log:
        count = check_lintian(os.path.basename(args.lintian_log), read_text(args.lintian_log), failures)
        held.append(f"lintian: {count} classification tags, no other")
    return failures.lines, held


def read_manual(path):
    with open(path, "rb") as f:
        data = f.read()
    return (gzip.decompress(data) if data.startswith(b"\x1f\x8b") else data).decode("utf-8")


def main(argv):
    parser = argparse.ArgumentParser(prog="check_package_files.py")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("check")
    run.add_argument("deb")
    run.add_argument("--sources", required=True)
    run.add_argument("--multiarch", required=True)
    run.add_argument("--changes")
    run.add_argument("--build-log")
    run.add_argument("--hardening-flags", default="")
    run.add_argument("--lintian-log")
    run.add_argument("--man-warnings")
    run.add_argument("--cmake-cache")
    for name in ("settings", "manual-files"):
        commands.add_parser(name).add_argument("manual")
    args = parser.parse_args(argv[1:])
    try:
        if args.command == "settings":
            for name, value in manual_settings(read_manual(args.manual)).items():
                print(f"{name}={value}")
            return 0
        if args.command == "manual-files":
            for name in manual_files(read_manual(args.manual)):
                print(name)
            return 0
        failed, held = check(args)
    except (OSError, ValueError, UnicodeDecodeError, EOFError, tarfile.TarError, lzma.LZMAError) as error:
        print(f"check_package_files: {error}", file=sys.stderr)
        return 2
    for line in failed:
        print(f"check_package_files: FAIL: {line}", file=sys.stderr)
    if failed:
        return 1
    for line in held:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
