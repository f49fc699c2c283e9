#!/usr/bin/env python3
"""Lays out the catalogue pack of the build tree (the folder "catalogs" beside
the built programs' resources):

  annotation/NamedStars.csv          the named bright stars of the annotation table
  annotation/DeepSky.csv             NGC, IC and Messier objects from OpenNGC, with their
                                     common names and other designations (long_name)
  annotation/ConstellationBounds.dat the IAU constellation boundaries (Roman 1987)
  annotation/ConstellationNames.dat  their names
  ucac4-min                          a symbolic link to the build's default index folder

Usage: make_pack.py --data DATA_DIR --index INDEX_DIR --out PACK_DIR
Every file is written through a temporary file and a rename.
"""
import argparse
import csv
import io
import os
import re
import sys
import tempfile

# OpenNGC's kstars_type column -> the type codes of the annotation table.
# Single stars (0) are no deep-sky objects and are left out.
TYPES = {3: "OCl", 4: "GCl", 5: "Neb", 6: "PN", 7: "SNR", 8: "G", 13: "*Ass",
         14: "GGroup", 17: "Other", 255: "Other"}

ID = re.compile(r"^(NGC|IC)\s*0*(\d+)(.*)$")


def write_whole(path, text):
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".tmp-", suffix=".part")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def csv_line(fields):
    """One CSV line, fields quoted where they hold a comma or a quote."""
    out = io.StringIO()
    csv.writer(out, lineterminator="").writerow(fields)
    return out.getvalue()


def named_stars(annotations):
    lines = ["name,ra_deg,dec_deg,mag"]
    with open(annotations, encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) >= 5 and row[0] == "S":
                lines.append(",".join(row[1:5]))
    return "\n".join(lines) + "\n"


def deep_sky(openngc):
    lines = ["# NGC, IC and Messier objects derived from OpenNGC (CC-BY-SA-4.0); "
             "this list is shared under the same licence.",
             "kind,name,messier,ra_deg,dec_deg,mag,major_arcmin,type,long_name"]
    with open(openngc, encoding="utf-8") as f:
        for row in csv.DictReader(f):
            try:
                kind_code = int(row["kstars_type"])
            except ValueError:
                continue
            if kind_code not in TYPES:
                continue
            name, ident = row["name"].strip(), row["id"].strip()
            messier = ""
            if name.startswith("M "):
                messier = name
                m = ID.match(ident)
                if m:
                    name = f"{m.group(1)} {int(m.group(2))}{m.group(3).strip()}"
            m = ID.match(name)
            kind = m.group(1) if m else ("M" if messier else "")
            if not kind:
                continue
            if kind == "M":
                messier = ""
            lines.append(csv_line([kind, name, messier, row["ra_deg"], row["dec_deg"], row["mag"],
                                   row["major_arcmin"], TYPES[kind_code], row.get("long_name", "").strip()]))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", required=True)
    ap.add_argument("--index", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    ann = os.path.join(a.out, "annotation")
    os.makedirs(ann, exist_ok=True)
    write_whole(os.path.join(ann, "NamedStars.csv"), named_stars(os.path.join(a.data, "annotations.csv")))
    write_whole(os.path.join(ann, "DeepSky.csv"), deep_sky(os.path.join(a.data, "dso", "openngc.csv")))
    for src, dst in (("roman87-boundaries.dat", "ConstellationBounds.dat"), ("names.dat", "ConstellationNames.dat")):
        with open(os.path.join(a.data, "constellations", src), encoding="utf-8") as f:
            write_whole(os.path.join(ann, dst), f.read())
    link = os.path.join(a.out, "ucac4-min")
    target = os.path.abspath(a.index)
    if os.path.islink(link) and os.readlink(link) == target:
        return 0
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, link)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except OSError as e:
        print(f"make_pack.py: {e}", file=sys.stderr)
        sys.exit(1)
