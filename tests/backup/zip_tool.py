"""Test helper: describes a ZIP archive as JSON, or builds one from a JSON list of entries.

  zip_tool.py describe ARCHIVE   -> {"testzip": null|name, "entries": [...]}
  zip_tool.py build ARCHIVE      <- stdin: [{"name": ..., "text": ...} | {"name": ..., "zeros": N}
                                            | {"name": ..., "random": N}]
  Options of an entry: "stored": true (no compression); "corrupt": true (one byte of its data
  flipped); "declare": N (its recorded size set to N, smaller than what it inflates to). A byte
  0x01 in a name is written as NUL.
"""
import base64
import json
import random
import struct
import sys
import zipfile


def has_zip64_extra(extra):
    k = 0
    while k + 4 <= len(extra):
        kind = int.from_bytes(extra[k:k + 2], "little")
        size = int.from_bytes(extra[k + 2:k + 4], "little")
        if kind == 1:
            return True
        k += 4 + size
    return False


def describe(path):
    with zipfile.ZipFile(path) as z:
        out = {"testzip": z.testzip(), "entries": []}
        for i in z.infolist():
            data = z.read(i.filename) if not i.is_dir() and i.file_size < 1 << 20 else b""
            out["entries"].append({
                "name": i.filename,
                "method": i.compress_type,
                "mode": i.external_attr >> 16,
                "utf8": bool(i.flag_bits & 0x800),
                "time": list(i.date_time),
                "size": i.file_size,
                "zip64": has_zip64_extra(i.extra),
                "data": base64.b64encode(data).decode(),
            })
    json.dump(out, sys.stdout, ensure_ascii=False)


def build(path):
    entries = json.load(sys.stdin)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            kind = zipfile.ZIP_STORED if e.get("stored") else zipfile.ZIP_DEFLATED
            if "zeros" in e:
                with z.open(e["name"], "w", force_zip64=True) as f:
                    chunk = b"\0" * (1 << 20)
                    for _ in range(e["zeros"] >> 20):
                        f.write(chunk)
            elif "random" in e:
                info = zipfile.ZipInfo(e["name"])
                info.compress_type = kind
                rng = random.Random(7)
                with z.open(info, "w", force_zip64=True) as f:
                    left = e["random"]
                    while left > 0:
                        n = min(left, 1 << 20)
                        f.write(rng.randbytes(n))
                        left -= n
            else:
                z.writestr(e["name"], e.get("text", ""), compress_type=kind)
    patch(path, entries)


def patch(path, entries):
    """Corrupts, re-declares or renames entries in place, in the local headers and the directory."""
    wanted = {e["name"]: e for e in entries if e.get("corrupt") or "declare" in e or "\x01" in e["name"]}
    if not wanted:
        return
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        with zipfile.ZipFile(path) as z:
            infos = {i.filename: i for i in z.infolist()}
            start_dir = z.start_dir
        for name, e in wanted.items():
            info = infos[name]
            local = info.header_offset
            name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
            body = local + 30 + name_len + extra_len
            data[local + 30:local + 30 + name_len] = data[local + 30:local + 30 + name_len].replace(b"\x01", b"\x00")
            if e.get("corrupt"):
                data[body + info.compress_size // 2] ^= 0x5A
            if "declare" in e:
                struct.pack_into("<I", data, local + 22, e["declare"])
        k = start_dir
        while data[k:k + 4] == b"PK\x01\x02":
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, k + 28)
            name = data[k + 46:k + 46 + name_len].decode("utf-8")
            e = wanted.get(name)
            if e is not None and "declare" in e:
                struct.pack_into("<I", data, k + 24, e["declare"])
            data[k + 46:k + 46 + name_len] = data[k + 46:k + 46 + name_len].replace(b"\x01", b"\x00")
            k += 46 + name_len + extra_len + comment_len
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    {"describe": describe, "build": build}[sys.argv[1]](sys.argv[2])
