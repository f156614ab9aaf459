#!/usr/bin/env python3
"""check_package_files.py on a small package made here, whole and broken one way at a time.

Needs no dpkg tool, no root and no network: the package, its sources and
the tools' logs are written here, as the package check's own would be.
"""
import contextlib
import gzip
import hashlib
import io
import os
import struct
import sys
import tarfile
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_package_files as checker  # noqa: E402
from first_difference_test import ar  # noqa: E402

MULTIARCH = "x86_64-linux-gnu"
LICENSE = """MIT License

Copyright (c) 2026 hoptrace developers

Permission is hereby granted, free of charge, to use the Software.

THE SOFTWARE IS PROVIDED "AS IS".
"""
COPYRIGHT = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: hoptrace

Files: *
Copyright: 2026 hoptrace developers
License: Expat

License: Expat
 Permission is hereby granted, free of charge, to use the Software.
 .
 THE SOFTWARE IS PROVIDED "AS IS".
"""
CHANGELOG = """hoptrace (0.1.0) unstable; urgency=medium

  * First package.

 -- hoptrace developers <hoptrace@example.org>  Tue, 22 Dec 2026 05:30:00 +0000
"""
CONTROL = """Package: hoptrace
Version: 0.1.0
Architecture: amd64
Multi-Arch: foreign
Depends: libcap2-bin, libc6 (>= 2.34)
Description: console route tracer
 that sends all of its probes at once
"""
MANUAL = r""".TH HOPTRACE 1 "2026-12-22" "hoptrace 0.1.0" "User Commands"
.SH SETTINGS
.TP
.B destination
.RB \(dq \&www.example.com \(dq
.TP
.B follow-up ping
.RB \(dq \&true \(dq
.TP
.B ping size
.RB \(dq \&5 \(dq
.TP
.B ping count
.RB \(dq \&5 \(dq
.SH FILES
.TP
.I \&/usr/bin/hoptrace
The program.
.TP
.I \&/usr/lib/x86_64-linux-gnu/hoptrace/libhoptrace_icmp.so
.TP
.I \&/usr/libexec/hoptrace/ping
.PP
From the program's folder:
.TP
.I \&../lib/x86_64-linux-gnu/hoptrace/libhoptrace_icmp.so
.TQ
.I \&../libexec/hoptrace/ping
.SH SEE ALSO
"""
CACHE = """HOPTRACE_DESTINATION:STRING=www.example.com
HOPTRACE_FOLLOW_UP_PING:STRING=true
HOPTRACE_PING_SIZE:STRING=5
HOPTRACE_PING_COUNT:STRING=5
"""
FLAGS = "-fstack-protector-strong -D_FORTIFY_SOURCE=2"
COMPILE = "/usr/bin/c++ -g -O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -o x.o -c /src/run/{}.cpp"
BUILD_LOG = "\n".join([COMPILE.format("main"), COMPILE.format("run_driver"),
                       "cd obj-x86_64-linux-gnu && ctest -L unit",
                       "100% tests passed, 0 tests failed out of 103", ""])
LINTIAN_LOG = "running with root privileges is not recommended!\nC: hoptrace: ctrl-script [postinst]\n"
CHANGES = "Format: 1.8\nFiles:\n 0123 net optional hoptrace_0.1.0.dsc\n 4567 net optional hoptrace_0.1.0_amd64.deb\n"


def elf(symbols, wide=True, order="<"):
    """An ELF file of no code whose dynamic symbol table holds SYMBOLS, (name, section index)."""
    strings, entries = b"\0", []
    for name, shndx in [(b"", 0)] + symbols:
        entries.append(struct.pack(order + ("IBBHQQ" if wide else "IIIBBH"),
                                   *((len(strings), 0x12, 0, shndx, 0, 0) if wide else
                                     (len(strings), 0, 0, 0x12, 0, shndx))))
        strings += name + b"\0"
    table = b"".join(entries)
    header_size, section_size = (64, 64) if wide else (52, 40)
    strings_at, table_at = header_size, header_size + len(strings)
    sections_at = table_at + len(table)
    word = "Q" if wide else "I"
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1]) + bytes(9)
    header = ident + struct.pack(order + "HHI" + word * 3 + "IHHHHHH", 3, 62, 1, 0, 0, sections_at, 0,
                                 header_size, 0, 0, section_size, 3, 0)
    section = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")
    sections = struct.pack(section, *[0] * 10) + \
        struct.pack(section, 0, 3, 0, 0, strings_at, len(strings), 0, 0, 1, 0) + \
        struct.pack(section, 0, 11, 0, 0, table_at, len(table), 1, 1, 8, 24 if wide else 16)
    return header + strings + table + sections


PROTECTED = elf([(b"__stack_chk_fail", 0), (b"main", 14)])


def good_files():
    """The package's files: path (below /) -> [content, mode]."""
    return {
        "usr/bin/hoptrace": [PROTECTED, 0o755],
        f"usr/lib/{MULTIARCH}/hoptrace/libhoptrace_icmp.so": [elf([(b"__stack_chk_fail", 0)], False, ">"), 0o644],
        "usr/libexec/hoptrace/ping": [PROTECTED, 0o755],
        "usr/share/man/man1/hoptrace.1.gz": [gzip.compress(MANUAL.encode(), mtime=0), 0o644],
        "usr/share/doc/hoptrace/README.Debian": [b"hoptrace for Debian\n", 0o644],
        "usr/share/doc/hoptrace/changelog.gz": [gzip.compress(CHANGELOG.encode(), mtime=0), 0o644],
        "usr/share/doc/hoptrace/copyright": [COPYRIGHT.encode(), 0o644],
    }


def tar_xz(entries):
    """entries: (path, content or None for a folder, mode, owner, link target)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:xz") as tar:
        for path, content, mode, owner, target in entries:
            info = tarfile.TarInfo("./" + path if path else ".")
            info.mode, info.uid, info.gid = mode, owner, owner
            info.uname = info.gname = "root" if owner == 0 else "nobody"
            if target:
                info.type, info.linkname = tarfile.SYMTYPE, target
            elif content is None:
                info.type = tarfile.DIRTYPE
            else:
                info.size = len(content)
            tar.addfile(info, io.BytesIO(content) if content is not None else None)
    return raw.getvalue()


def deb(files=None, control=CONTROL, scripts=None, md5sums=None, folder_mode=0o755, owner=0, links=()):
    files = good_files() if files is None else files
    folders = sorted({os.path.dirname(p)[:i] for p in files for i in range(len(os.path.dirname(p)) + 1)
                      if os.path.dirname(p)[i:i + 1] in ("/", "")} - {""})
    data = [("", None, 0o755, 0, None)] + [(f + "/", None, folder_mode, 0, None) for f in folders]
    data += [(p, c, m, owner, None) for p, (c, m) in sorted(files.items())]
    data += [(p, b"", 0o777, 0, target) for p, target in links]
    if md5sums is None:
        md5sums = "".join(f"{hashlib.md5(c).hexdigest()}  {p}\n" for p, (c, _) in sorted(files.items()))
    scripts = {"postinst": (b"#!/bin/sh\nset -e\nsetcap cap_net_raw+p /usr/bin/hoptrace\n", 0o755)} \
        if scripts is None else scripts
    meta = [("control", control.encode(), 0o644, 0, None), ("md5sums", md5sums.encode(), 0o644, 0, None)]
    meta += [(n, c, m, 0, None) for n, (c, m) in scripts.items()]
    return ar([("debian-binary", b"2.0\n", 0o100644), ("control.tar.xz", tar_xz(meta), 0o100644),
               ("data.tar.xz", tar_xz(data), 0o100644)])


def changed(path, content=None, mode=None):
    files = good_files()
    if content is not None:
        files[path][0] = content
    if mode is not None:
        files[path][1] = mode
    return files


class Fixture:
    """The sources, the package and the logs, written to a folder; .run() checks them."""

    def __init__(self, folder):
        self.folder = folder
        self.texts = {"LICENSE": LICENSE, "debian/changelog": CHANGELOG,
                      "debian/README.Debian": "hoptrace for Debian\n", "build.log": BUILD_LOG,
                      "lintian.log": LINTIAN_LOG, "man-warnings": "", "CMakeCache.txt": CACHE,
                      "p.changes": CHANGES}
        self.deb = deb()

    def run(self):
        for name, text in self.texts.items():
            os.makedirs(os.path.dirname(os.path.join(self.folder, name)), exist_ok=True)
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.folder, "p.deb"), "wb") as f:
            f.write(self.deb)
        def path(name):
            return os.path.join(self.folder, name)

        args = types.SimpleNamespace(
            deb=path("p.deb"), sources=self.folder, multiarch=MULTIARCH, changes=path("p.changes"),
            build_log=path("build.log"), hardening_flags=FLAGS, lintian_log=path("lintian.log"),
            man_warnings=path("man-warnings"), cmake_cache=path("CMakeCache.txt"))
        failed, _ = checker.check(args)
        return failed


class CheckPackageFiles(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def check_rows(self, rows):
        """rows: (what is broken, how it is broken (a function of the Fixture), the failure wanted)."""
        for name, breaking, want in rows:
            with self.subTest(name):
                fixture = Fixture(self.folder.name)
                breaking(fixture)
                failed = fixture.run()
                self.assertEqual(len(failed), 1, failed)
                self.assertTrue(failed[0].startswith(want), failed)

    def test_a_whole_package_keeps_every_rule(self):
        self.assertEqual(Fixture(self.folder.name).run(), [])

    def test_names_the_file_and_the_rule_of_a_broken_file(self):
        lib = f"usr/lib/{MULTIARCH}/hoptrace/libhoptrace_icmp.so"
        extra = dict(good_files(), **{"usr/bin/hoptrace-old": [PROTECTED, 0o755]})
        fewer = {p: v for p, v in good_files().items() if not p.endswith("README.Debian")}
        self.check_rows([
            ("a wrong mode", lambda f: setattr(f, "deb", deb(changed("usr/bin/hoptrace", mode=0o644))),
             "p.deb: /usr/bin/hoptrace: its mode is 0755: mode 0644"),
            ("a set-id bit", lambda f: setattr(f, "deb", deb(changed("usr/libexec/hoptrace/ping", mode=0o4755))),
             "p.deb: /usr/libexec/hoptrace/ping: its mode is 0755: mode 4755"),
            ("a missing file", lambda f: setattr(f, "deb", deb(fewer)),
             "p.deb: /usr/share/doc/hoptrace/README.Debian: the package holds it: missing"),
            ("a file too many", lambda f: setattr(f, "deb", deb(extra, md5sums=None)),
             "p.deb: /usr/bin/hoptrace-old: the package holds only its own files"),
            ("a link", lambda f: setattr(f, "deb", deb(links=[("usr/bin/tracer", "hoptrace")])),
             "p.deb: /usr/bin/tracer: the package holds folders and regular files only"),
            ("a binary without the stack protector", lambda f: setattr(f, "deb", deb(changed(lib, elf([])))),
             f"p.deb: /{lib}: it has the stack protector"),
            ("a binary that is no ELF file", lambda f: setattr(f, "deb", deb(changed(lib, b"#!/bin/sh\n"))),
             f"p.deb: /{lib}: it is an ELF file"),
            ("a README.Debian of other sources",
             lambda f: f.texts.update({"debian/README.Debian": "hoptrace for Debian, revised\n"}),
             "p.deb: /usr/share/doc/hoptrace/README.Debian: it is debian/README.Debian as it stands"),
        ])
        # Owners and folders hold for every member: one row a member.
        for name, package, want in [("another owner", deb(owner=65534), "every file is root's"),
                                    ("a folder 0700", deb(folder_mode=0o700), "every folder is 0755")]:
            with self.subTest(name):
                fixture = Fixture(self.folder.name)
                fixture.deb = package
                failed = fixture.run()
                self.assertTrue(failed and all(want in line for line in failed), failed)

    def test_names_the_field_or_script_that_breaks_the_control_data(self):
        def control(old, new):
            return lambda f: setattr(f, "deb", deb(control=CONTROL.replace(old, new)))

        postinst = b"#!/bin/sh\nset -e\n"
        self.check_rows([
            ("a missing field", control("Multi-Arch: foreign\n", ""),
             "p.deb: control: Multi-Arch is foreign: None"),
            ("a dependency missing", control("libcap2-bin, ", ""), "p.deb: control: Depends names libcap2-bin"),
            ("a dependency only alike", control("libcap2-bin", "libcap2-binx"),
             "p.deb: control: Depends names libcap2-bin"),
            ("another version", control("0.1.0", "0.1.1"),
             "p.deb: control: Version is the changelog's latest, 0.1.0: '0.1.1'"),
            ("another maintainer script",
             lambda f: setattr(f, "deb", deb(scripts={"postinst": (postinst, 0o755), "prerm": (postinst, 0o755)})),
             "p.deb: prerm: postinst is the one maintainer script"),
            ("a postinst not run", lambda f: setattr(f, "deb", deb(scripts={"postinst": (postinst, 0o644)})),
             "p.deb: postinst: its mode is 0755: mode 0644"),
            ("a postinst that is not sh", lambda f: setattr(f, "deb", deb(scripts={"postinst": (b"if then\n", 0o755)})),
             "p.deb: postinst: it is valid sh"),
            ("a sum that differs",
             lambda f: setattr(f, "deb", deb(md5sums=f"{hashlib.md5(b'x').hexdigest()}  usr/bin/hoptrace\n" +
                                             "".join(f"{hashlib.md5(c).hexdigest()}  {p}\n" for p, (c, _) in
                                                     sorted(good_files().items()) if p != "usr/bin/hoptrace"))),
             "p.deb: md5sums: /usr/bin/hoptrace: lists every file with its md5 sum: another sum"),
        ])

    def test_names_the_rule_that_the_licence_breaks(self):
        def copyright_text(old, new):
            path = "usr/share/doc/hoptrace/copyright"
            return lambda f: setattr(f, "deb", deb(changed(path, COPYRIGHT.replace(old, new).encode())))

        where = "p.deb: /usr/share/doc/hoptrace/copyright: "
        self.check_rows([
            ("a licence text that differs", copyright_text("free of charge", "for a fee"),
             where + "its licence text is LICENSE's: differs from LICENSE's at line 1"),
            ("a licence text cut short", copyright_text(' .\n THE SOFTWARE IS PROVIDED "AS IS".\n', ""),
             where + "its licence text is LICENSE's: differs from LICENSE's at line 2"),
            ("another licence", copyright_text("Copyright: 2026 hoptrace developers\nLicense: Expat",
                                               "Copyright: 2026 hoptrace developers\nLicense: GPL-2+"),
             where + "its Files: * paragraph is under the Expat (MIT) licence"),
            ("another holder", copyright_text("2026 hoptrace", "2025 hoptrace"), where + "its Copyright is LICENSE's"),
            ("a LICENSE changed since", lambda f: f.texts.update({"LICENSE": LICENSE.replace("use", "copy")}),
             where + "its licence text is LICENSE's"),
        ])

    def test_names_the_claim_of_the_manual_page_that_is_not_true(self):
        def page(old, new):
            path = "usr/share/man/man1/hoptrace.1.gz"
            return lambda f: setattr(f, "deb", deb(changed(path, gzip.compress(MANUAL.replace(old, new).encode()))))

        where = "p.deb: /usr/share/man/man1/hoptrace.1.gz: "
        self.check_rows([
            ("the day of the build", page("2026-12-22", "2027-01-05"),
             where + "its .TH is dated by the changelog's latest entry, 2026-12-22"),
            ("a field left unfilled", page("The program.", "The program, @PROJECT_VERSION@."),
             where + "every field is filled in"),
            ("a file that the package lacks", page("libexec/hoptrace/ping\n.PP", "libexec/hoptrace/pong\n.PP"),
             where + "its FILES name the package's files: /usr/libexec/hoptrace/pong"),
            ("a file from the program's folder that it lacks", page("../libexec", "../lib"),
             where + "its FILES name the package's files: ../lib/hoptrace/ping"),
            ("another setting than the build's",
             lambda f: f.texts.update({"CMakeCache.txt": CACHE.replace("COUNT:STRING=5", "COUNT:STRING=2")}),
             where + "its SETTINGS state the build's HOPTRACE_PING_COUNT: ping count '5', the build's '2'"),
            ("roff warnings", lambda f: f.texts.update({"man-warnings": "troff: <standard input>:9: warning\n"}),
             where + "man --warnings finds nothing"),
        ])

    def test_names_the_log_and_the_rule_that_the_tools_report_broken(self):
        self.check_rows([
            ("unit tests that failed", lambda f: f.texts.update(
                {"build.log": BUILD_LOG.replace("100% tests passed, 0", "99% tests passed, 1")}),
             "build.log: the build ran the unit tests and they passed"),
            ("a compilation without a hardening flag", lambda f: f.texts.update(
                {"build.log": BUILD_LOG + COMPILE.format("x").replace(" -D_FORTIFY_SOURCE=2", "") + "\n"}),
             "build.log: every compilation has -D_FORTIFY_SOURCE=2: 1 without it"),
            ("a flag only as part of another", lambda f: f.texts.update(
                {"build.log": BUILD_LOG.replace("-fstack-protector-strong", "-fstack-protector-strong-x")}),
             "build.log: every compilation has -fstack-protector-strong: 2 without it"),
            ("a lintian warning", lambda f: f.texts.update(
                {"lintian.log": LINTIAN_LOG + "W: hoptrace: binary-without-manpage usr/bin/x\n"}),
             "lintian.log: lintian shows classification tags only: W: hoptrace: binary-without-manpage"),
            ("lintian that did not run", lambda f: f.texts.update({"lintian.log": ""}),
             "lintian.log: lintian ran and showed its classification tags"),
            ("no source package", lambda f: f.texts.update({"p.changes": CHANGES.replace(".dsc", ".tar.xz")}),
             "p.changes: it lists a source package (.dsc)"),
        ])

    def test_reads_the_manual_pages_settings_and_files_as_the_build_wrote_them(self):
        page = MANUAL.replace(r"\&www.example.com", r"\&back\eslash.lab.test")
        self.assertEqual(checker.manual_settings(page), {"destination": "back\\slash.lab.test",
                                                         "follow-up ping": "true", "ping size": "5",
                                                         "ping count": "5"})
        self.assertEqual(checker.manual_files(MANUAL), [
            "/usr/bin/hoptrace", "/usr/lib/x86_64-linux-gnu/hoptrace/libhoptrace_icmp.so",
            "/usr/libexec/hoptrace/ping", "../lib/x86_64-linux-gnu/hoptrace/libhoptrace_icmp.so",
            "../libexec/hoptrace/ping"])

    def test_bad_input_gets_a_message_and_status_2(self):
        for name, argv in [("no package", ["check", "/nonexistent.deb", "--sources", ".", "--multiarch", "m"]),
                           ("no ar archive", ["check", os.path.abspath(__file__), "--sources", ".",
                                              "--multiarch", "m"]),
                           ("no manual page", ["settings", "/nonexistent.1.gz"])]:
            with self.subTest(name):
                error = io.StringIO()
                with contextlib.redirect_stderr(error):
                    self.assertEqual(checker.main(["check_package_files.py"] + argv), 2)
                self.assertTrue(error.getvalue().startswith("check_package_files: "), error.getvalue())


if __name__ == "__main__":
    unittest.main()
