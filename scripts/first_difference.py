#!/usr/bin/env python3
"""Names the first difference between two packages or archives.

    first_difference.py A B      nothing and status 0 when the two files hold
                                 the same bytes; otherwise one line naming the
                                 first member (at any depth) whose bytes or
                                 metadata differ, and status 1
    first_difference.py --times FILE
                                 the distinct modification times (seconds since
                                 the epoch) of every member of the .deb FILE, at
                                 every depth, one a line

An ar archive (a .deb), a tar archive (plain, gzip or xz) and a zip are
opened and compared member by member, in order, with each member's metadata
(mode, owner, times, compression header); a gzip or xz stream by its header
and its contents. Bad input gets a message and status 2.
"""
import gzip
import io
import lzma
import struct
import sys
import tarfile
import zipfile


def ar_members(data):
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        if len(header) < 60 or header[58:60] != b"`\n":
            raise ValueError(f"no ar member header at byte {at}")
        size = int(header[48:58])
        meta = {"mtime": int(header[16:28]), "uid": header[28:34].decode().strip(),
                "gid": header[34:40].decode().strip(), "mode": header[40:48].decode().strip()}
        name = header[0:16].decode().strip().rstrip("/")
        members.append((name, meta, data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def tar_members(data):
    members = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as tar:
        for info in tar:
            meta = {key: getattr(info, key) for key in
                    ("mode", "uid", "gid", "uname", "gname", "mtime", "type", "linkname")}
            meta["mode"] = oct(info.mode)
            meta["pax"] = sorted(info.pax_headers.items())
            content = tar.extractfile(info).read() if info.isfile() else b""
            members.append((info.name, meta, content))
    return members


def zip_members(data):
    members = []
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        for info in archive.infolist():
            meta = {key: getattr(info, key) for key in
                    ("date_time", "external_attr", "create_system", "compress_type", "extra", "comment")}
            members.append((info.filename, meta, archive.read(info)))
    return members


def gzip_members(data):
    # The fixed header: flags, modification time, extra flags, system.
    flags, mtime, extra, system = struct.unpack("<BIBB", data[3:10])
    meta = {"flags": flags, "header time": mtime, "extra flags": extra, "system": system}
    return [("(gzip contents)", meta, gzip.decompress(data))]


def members(data):
    """The members of an archive or a compressed stream, or None."""
    if data.startswith(b"!<arch>\n"):
        return ar_members(data)
    if data.startswith(b"PK\x03\x04"):
        return zip_members(data)
    if data.startswith(b"\x1f\x8b"):
        return gzip_members(data)
    if data.startswith(b"\xfd7zXZ\x00"):
        return [("(xz contents)", {}, lzma.decompress(data))]
    if data[257:262] == b"ustar":
        return tar_members(data)
    return None


def first_byte(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def difference(path, a, b):
    if a == b:
        return None
    ma, mb = members(a), members(b)
    if ma is None or mb is None:
        return f"{path}: the contents differ from byte {first_byte(a, b)} (sizes {len(a)} and {len(b)})"
    for (name_a, meta_a, data_a), (name_b, meta_b, data_b) in zip(ma, mb):
        if name_a != name_b:
            return f"{path}: the members differ in name or order: {name_a} and {name_b}"
        inner = f"{path}/{name_a}"
        for key in meta_a:
            if meta_a[key] != meta_b.get(key):
                return f"{inner}: its {key} differs: {meta_a[key]!r} and {meta_b.get(key)!r}"
        found = difference(inner, data_a, data_b)
        if found:
            return found
    if len(ma) != len(mb):
        longer = ma if len(ma) > len(mb) else mb
        return f"{path}: only one of them holds {longer[min(len(ma), len(mb))][0]}"
    return f"{path}: every member is the same, the archive's own bytes differ from byte {first_byte(a, b)}"


def times(data, found):
    for _, meta, content in members(data) or []:
        if "mtime" in meta:
            found.add(meta["mtime"])
        times(content, found)
    return found


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--times":
            with open(argv[2], "rb") as f:
                for t in sorted(times(f.read(), set())):
                    print(t)
            return 0
        if len(argv) != 3:
            print("usage: first_difference.py A B | --times FILE", file=sys.stderr)
            return 2
        with open(argv[1], "rb") as fa, open(argv[2], "rb") as fb:
            found = difference(argv[1].rsplit("/", 1)[-1], fa.read(), fb.read())
    except (OSError, ValueError, EOFError, tarfile.TarError, zipfile.BadZipFile, lzma.LZMAError) as error:
        print(f"first_difference: {error}", file=sys.stderr)
        return 2
    if found:
        print(found)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
