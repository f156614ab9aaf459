#!/usr/bin/env python3
"""first_difference.py on small packages made here that differ in one thing."""
import gzip
import io
import os
import sys
import tarfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from first_difference import difference  # noqa: E402

FILES = [("./usr/bin/tool", b"\x7fELF program", 0o755), ("./usr/share/doc/tool/copyright", b"text", 0o644)]


def tar_gz(files, gzip_mtime=0):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:", format=tarfile.GNU_FORMAT) as tar:
        for name, content, mode, mtime in files:
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(content), mode, mtime
            tar.addfile(info, io.BytesIO(content))
    return gzip.compress(raw.getvalue(), mtime=gzip_mtime)


def ar(members):
    out = b"!<arch>\n"
    for name, content, mode in members:
        out += f"{name:<16}{0:<12}{0:<6}{0:<6}{mode:<8o}{len(content):<10}`\n".encode() + content
        out += b"\n" if len(content) % 2 else b""
    return out


def deb(files=None, member_mode=0o100644, gzip_mtime=0):
    files = files or [(name, content, mode, 1000) for name, content, mode in FILES]
    return ar([("debian-binary", b"2.0\n", member_mode), ("control.tar.gz", tar_gz([]), member_mode),
               ("data.tar.gz", tar_gz(files, gzip_mtime), member_mode)])


def zip_of(entries):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w") as archive:
        for name, content in entries:
            archive.writestr(zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0)), content)
    return raw.getvalue()


class FirstDifference(unittest.TestCase):
    def test_names_the_first_member_that_differs(self):
        later = [(n, c, m, 2000 if n.endswith("copyright") else 1000) for n, c, m in FILES]
        changed = [(n, c + b"!" if n.endswith("tool") else c, m, 1000) for n, c, m in FILES]
        data = "p.deb/data.tar.gz/(gzip contents)"
        rows = [
            # name, A, B, what the answer says
            ("the same bytes", deb(), deb(), None),
            ("a file's time", deb(), deb(later), f"{data}/./usr/share/doc/tool/copyright: its mtime differs"),
            ("a file's bytes", deb(), deb(changed), f"{data}/./usr/bin/tool: the contents differ from byte 12"),
            ("the gzip header's time", deb(), deb(gzip_mtime=5), f"{data}: its header time differs"),
            ("an ar member's mode", deb(), deb(member_mode=0o100600), "p.deb/debian-binary: its mode differs"),
            ("a zip entry's bytes", zip_of([("d/a", b"1"), ("d/b", b"2")]), zip_of([("d/a", b"1"), ("d/b", b"3")]),
             "p.deb/d/b: the contents differ from byte 0"),
            ("the zip's order", zip_of([("d/a", b"1"), ("d/b", b"2")]), zip_of([("d/b", b"2"), ("d/a", b"1")]),
             "p.deb: the members differ in name or order: d/a and d/b"),
            ("a file that is not an archive", b"abc", b"abd", "p.deb: the contents differ from byte 2"),
        ]
        for name, a, b, want in rows:
            with self.subTest(name):
                found = difference("p.deb", a, b)
                if want is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertTrue(found.startswith(want), found)


if __name__ == "__main__":
    unittest.main()
