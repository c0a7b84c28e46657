"""Test helper: describes a ZIP archive as JSON, or builds one from a JSON list of entries.

  zip_tool.py describe ARCHIVE   -> {"testzip": null|name, "entries": [...]}
  zip_tool.py build ARCHIVE      <- stdin: [{"name": ..., "text": ...} | {"name": ..., "zeros": N}]
"""
import base64
import json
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
            if "zeros" in e:
                with z.open(e["name"], "w", force_zip64=True) as f:
                    chunk = b"\0" * (1 << 20)
                    for _ in range(e["zeros"] >> 20):
                        f.write(chunk)
            else:
                z.writestr(e["name"], e.get("text", ""))


if __name__ == "__main__":
    {"describe": describe, "build": build}[sys.argv[1]](sys.argv[2])
