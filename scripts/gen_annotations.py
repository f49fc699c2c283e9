#!/usr/bin/env python3
"""Builds the annotation catalogue of the plate solver.

Writes data/annotations.csv and its compiled-in copy
solver/src/catalog/annotations_table.inc from:
  * data/dso/openngc.csv: NGC and IC objects with positions, sizes and
    magnitudes. OpenNGC, CC-BY-SA-4.0;
    the catalogue derived here is shared under the same licence.
  * data/stars/stars-mag10.csv.gz: positions and magnitudes of the named
    stars, looked up by Hipparcos number.
  * the short tables below: proper names of bright stars with their Hipparcos
    numbers, and common names of well-known objects (public facts).

Order of the output: named stars by right ascension, Messier objects by
number, IC objects by number, NGC objects by number.

Run from anywhere: python3 scripts/gen_annotations.py
"""
import csv
import gzip
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = "kind,name,ra_deg,dec_deg,mag,size_arcmin,type"
ATTRIBUTION = ("# NGC and IC objects derived from OpenNGC (CC-BY-SA-4.0);"
               " this table is shared under the same licence.")

# Proper names of bright stars: (name, Hipparcos number, approximate V mag).
# The magnitude guards against a mistyped number: the star found under the
# number must be about that bright (None: a variable star).
STARS = [
    ("Sirius", 32349, -1.46), ("Canopus", 30438, -0.74), ("Arcturus", 69673, -0.05),
    ("Rigil Kentaurus", 71683, -0.01), ("Toliman", 71681, 1.33), ("Vega", 91262, 0.03),
    ("Capella", 24608, 0.08), ("Rigel", 24436, 0.13), ("Procyon", 37279, 0.37),
    ("Achernar", 7588, 0.46), ("Betelgeuse", 27989, 0.50), ("Hadar", 68702, 0.61),
    ("Altair", 97649, 0.76), ("Acrux", 60718, 0.77), ("Aldebaran", 21421, 0.86),
    ("Antares", 80763, 0.96), ("Spica", 65474, 0.97), ("Pollux", 37826, 1.14),
    ("Fomalhaut", 113368, 1.16), ("Deneb", 102098, 1.25), ("Mimosa", 62434, 1.25),
    ("Regulus", 49669, 1.36), ("Adhara", 33579, 1.50), ("Castor", 36850, 1.58),
    ("Gacrux", 61084, 1.63), ("Shaula", 85927, 1.62), ("Bellatrix", 25336, 1.64),
    ("Elnath", 25428, 1.65), ("Miaplacidus", 45238, 1.67), ("Alnilam", 26311, 1.69),
    ("Alnair", 109268, 1.74), ("Alnitak", 26727, 1.77), ("Alioth", 62956, 1.77),
    ("Dubhe", 54061, 1.79), ("Mirfak", 15863, 1.79), ("Wezen", 34444, 1.83),
    ("Sargas", 86228, 1.86), ("Kaus Australis", 90185, 1.85), ("Avior", 41037, 1.86),
    ("Alkaid", 67301, 1.85), ("Menkalinan", 28360, 1.90), ("Atria", 82273, 1.91),
    ("Alhena", 31681, 1.93), ("Peacock", 100751, 1.94), ("Alsephina", 42913, 1.96),
    ("Mirzam", 30324, 1.98), ("Alphard", 46390, 1.98), ("Polaris", 11767, 1.98),
    ("Hamal", 9884, 2.00), ("Algieba", 50583, 2.01), ("Diphda", 3419, 2.04),
    ("Nunki", 92855, 2.05), ("Menkent", 68933, 2.06), ("Mirach", 5447, 2.05),
    ("Alpheratz", 677, 2.06), ("Rasalhague", 86032, 2.08), ("Kochab", 72607, 2.08),
    ("Saiph", 27366, 2.07), ("Denebola", 57632, 2.14), ("Algol", 14576, 2.12),
    ("Tiaki", 112122, 2.07), ("Muhlifain", 61932, 2.20), ("Aspidiske", 45556, 2.21),
    ("Suhail", 44816, 2.21), ("Alphecca", 76267, 2.23), ("Mintaka", 25930, 2.23),
    ("Sadr", 100453, 2.23), ("Eltanin", 87833, 2.24), ("Schedar", 3179, 2.24),
    ("Naos", 39429, 2.25), ("Almach", 9640, 2.26), ("Caph", 746, 2.28),
    ("Izar", 72105, 2.37), ("Dschubba", 78401, 2.29), ("Larawag", 82396, 2.29),
    ("Merak", 53910, 2.37), ("Ankaa", 2081, 2.40), ("Girtab", 86670, 2.41),
    ("Enif", 107315, 2.39), ("Scheat", 113881, 2.42), ("Sabik", 84012, 2.43),
    ("Phecda", 58001, 2.44), ("Aludra", 35904, 2.45), ("Markeb", 45941, 2.47),
    ("Markab", 113963, 2.48), ("Aljanah", 102488, 2.48), ("Acrab", 78820, 2.56),
    ("Zosma", 54872, 2.56), ("Arneb", 25985, 2.58), ("Gienah", 59803, 2.59),
    ("Ascella", 93506, 2.60), ("Zubeneschamali", 74785, 2.61), ("Unukalhai", 77070, 2.63),
    ("Sheratan", 8903, 2.64), ("Kraz", 61359, 2.65), ("Phact", 26634, 2.65),
    ("Ruchbah", 6686, 2.68), ("Muphrid", 67927, 2.68), ("Alderamin", 105199, 2.45),
    ("Vindemiatrix", 63608, 2.83), ("Zubenelgenubi", 72622, 2.75), ("Tarazed", 97278, 2.72),
    ("Cor Caroli", 63125, 2.89), ("Algenib", 1067, 2.83), ("Mizar", 65378, 2.23),
    ("Alcor", 65477, 3.99), ("Megrez", 59774, 3.31), ("Thuban", 68756, 3.65),
    ("Albireo", 95947, 3.05), ("Sadalmelik", 109074, 2.95), ("Sadalsuud", 106278, 2.90),
    ("Deneb Algedi", 107556, 2.85), ("Rasalgethi", 84345, 3.35), ("Kornephoros", 80816, 2.78),
    ("Alcyone", 17702, 2.87), ("Atlas", 17847, 3.62), ("Electra", 17499, 3.70),
    ("Maia", 17573, 3.87), ("Merope", 17608, 4.18), ("Taygeta", 17531, 4.30),
    ("Pleione", 17851, 5.05), ("Mira", 10826, None), ("Menkar", 14135, 2.54),
    ("Ain", 20889, 3.53), ("Chara", 61317, 4.26), ("Nashira", 106985, 3.69),
    ("Skat", 113136, 3.27), ("Alrescha", 9487, 3.82), ("Mesarthim", 8832, 3.88),
    ("Hassaleh", 23015, 2.69), ("Almaaz", 23416, 3.03), ("Mahasim", 28380, 2.62),
    ("Tejat", 30343, 2.87), ("Mebsuta", 32246, 2.98), ("Wasat", 35550, 3.50),
    ("Propus", 29655, 3.31), ("Alzirr", 32362, 3.35), ("Acubens", 44066, 4.26),
    ("Asellus Australis", 42911, 3.94), ("Asellus Borealis", 42806, 4.66),
    ("Tarf", 40526, 3.52), ("Alterf", 46750, 4.32), ("Rasalas", 48455, 3.88),
    ("Adhafera", 50335, 3.43), ("Chertan", 54879, 3.33), ("Porrima", 61941, 2.74),
    ("Heze", 66249, 3.38), ("Zaniah", 60129, 3.89), ("Syrma", 69701, 4.08),
    ("Zavijava", 57757, 3.61), ("Seginus", 71075, 3.04), ("Nekkar", 73555, 3.49),
    ("Yed Prior", 79593, 2.73), ("Yed Posterior", 79882, 3.23), ("Cebalrai", 86742, 2.76),
    ("Lesath", 85696, 2.70), ("Fang", 78265, 2.89), ("Alniyat", 80112, 2.90),
    ("Paikauhale", 81266, 2.82), ("Sulafat", 93194, 3.25), ("Sheliak", 92420, 3.52),
    ("Rastaban", 85670, 2.79), ("Altais", 94376, 3.07), ("Edasich", 75458, 3.29),
    ("Aldhibah", 83895, 3.17), ("Giausar", 56211, 3.82), ("Kaus Media", 89931, 2.70),
    ("Kaus Borealis", 90496, 2.81), ("Alnasl", 88635, 2.99), ("Albaldah", 94141, 2.88),
    ("Rukbat", 95347, 3.96), ("Alshain", 98036, 3.71), ("Sualocin", 101958, 3.77),
    ("Rotanev", 101769, 3.63), ("Baten Kaitos", 8645, 3.73), ("Acamar", 13847, 2.88),
    ("Zaurak", 18543, 2.95), ("Rana", 17378, 3.52), ("Cursa", 23875, 2.78),
    ("Hatysa", 26241, 2.77), ("Meissa", 26207, 3.33), ("Tabit", 22449, 3.19),
    ("Nihal", 25606, 2.81), ("Furud", 30122, 3.02), ("Muliphein", 34045, 4.11),
    ("Gomeisa", 36188, 2.89), ("Alkes", 53740, 4.08), ("Algorab", 60965, 2.94),
    ("Minkar", 59316, 3.00), ("Alchiba", 59199, 4.02), ("Alya", 92946, 4.62),
    ("Homam", 112029, 3.40), ("Matar", 112158, 2.94), ("Segin", 8886, 3.37),
    ("Achird", 3821, 3.44), ("Errai", 116727, 3.21), ("Alfirk", 106032, 3.23),
    ("Pherkad", 75097, 3.00), ("Yildun", 85822, 4.35), ("Muscida", 41704, 3.35),
    ("Talitha", 44127, 3.12), ("Tania Borealis", 50372, 3.45), ("Tania Australis", 50801, 3.06),
    ("Alula Borealis", 55219, 3.49), ("Alula Australis", 55203, 3.79), ("Menkib", 18614, 4.04),
    ("Imai", 59747, 2.79), ("Ginan", 60260, 3.59),
]

# Common names of Messier objects (number -> name). Objects not listed take
# the first common name of the OpenNGC row, if any.
MESSIER_NAMES = {
    1: "Crab Nebula", 6: "Butterfly Cluster", 7: "Ptolemy's Cluster", 8: "Lagoon Nebula",
    11: "Wild Duck Cluster", 13: "Great Hercules Cluster", 16: "Eagle Nebula",
    17: "Omega Nebula", 20: "Trifid Nebula", 22: "Sagittarius Cluster",
    24: "Small Sagittarius Star Cloud", 27: "Dumbbell Nebula", 31: "Andromeda Galaxy",
    33: "Triangulum Galaxy", 40: "Winnecke 4", 42: "Orion Nebula", 43: "De Mairan's Nebula",
    44: "Beehive Cluster", 45: "Pleiades", 51: "Whirlpool Galaxy", 57: "Ring Nebula",
    63: "Sunflower Galaxy", 64: "Black Eye Galaxy", 74: "Phantom Galaxy",
    76: "Little Dumbbell Nebula", 77: "Cetus A", 81: "Bode's Galaxy", 82: "Cigar Galaxy",
    83: "Southern Pinwheel Galaxy", 87: "Virgo A", 97: "Owl Nebula", 101: "Pinwheel Galaxy",
    104: "Sombrero Galaxy",
}

# Common names of NGC and IC objects, replacing or adding to OpenNGC's.
DSO_NAMES = {
    "IC 434": "Horsehead Nebula", "NGC 2024": "Flame Nebula", "IC 1805": "Heart Nebula",
    "IC 1848": "Soul Nebula", "IC 1396": "Elephant's Trunk Nebula",
    "NGC 6992": "Eastern Veil Nebula", "NGC 6960": "Western Veil Nebula",
    "IC 2118": "Witch Head Nebula", "NGC 2359": "Thor's Helmet", "NGC 281": "Pacman Nebula",
    "NGC 7380": "Wizard Nebula", "IC 2177": "Seagull Nebula", "NGC 3628": "Hamburger Galaxy",
    "NGC 869": "h Persei (Double Cluster)", "NGC 884": "chi Persei (Double Cluster)",
    "IC 410": "Tadpoles Nebula", "NGC 6334": "Cat's Paw Nebula", "NGC 2244": "Rosette Cluster",
    "NGC 2237": "Rosette Nebula", "IC 63": "Ghost of Cassiopeia", "IC 1795": "Fish Head Nebula",
    "NGC 104": "47 Tucanae", "NGC 292": "Small Magellanic Cloud", "NGC 253": "Sculptor Galaxy",
    "NGC 2070": "Tarantula Nebula", "IC 342": "Hidden Galaxy", "IC 443": "Jellyfish Nebula",
    "IC 1318": "Gamma Cygni Nebula", "IC 2602": "Southern Pleiades",
    "IC 2391": "Omicron Velorum Cluster", "IC 4703": "Star Queen Nebula",
    "IC 2944": "Running Chicken Nebula", "IC 4604": "Rho Ophiuchi Nebula",
    "NGC 3242": "Ghost of Jupiter", "NGC 7662": "Blue Snowball Nebula",
    "NGC 4755": "Jewel Box", "NGC 7293": "Helix Nebula",
}

# Object classes of openngc.csv (its kstars_type column) -> type codes of the table.
# Single stars (0) are left out: they are not deep-sky objects.
TYPES = {3: "OCl", 4: "GCl", 5: "Neb", 6: "PN", 7: "SNR", 8: "G", 13: "*Ass",
         14: "GGroup", 17: "Other", 255: "Other"}

CATALOGUE_ID = re.compile(
    r"^(PGC|UGC|MCG|ESO|CGCG|IRAS|NGC|IC|2MASX|Mrk|Arp|VV|KUG|LEDA|SDSS|HCG|Abell|Sh2|"
    r"LBN|LDN|Cr|Mel|Tr|Ced|vdB|PK|AM|Holm|DDO|FGC|B)\b")


def common_name(long_name):
    for piece in long_name.split(","):
        piece = piece.strip()
        if not piece or CATALOGUE_ID.match(piece) or not re.search("[a-z]", piece):
            continue
        if piece.startswith("the "):
            piece = piece[4:]
        return piece
    return ""


def num(text, digits):
    return f"{float(text):.{digits}f}"


def load_stars():
    by_hip = {}
    path = os.path.join(ROOT, "data", "stars", "stars-mag10.csv.gz")
    with gzip.open(path, "rt") as f:
        for row in csv.DictReader(f):
            hip = int(row["hip"])
            if hip and hip not in by_hip:
                by_hip[hip] = (float(row["ra_deg"]), float(row["dec_deg"]), float(row["mag"]))
    return by_hip


def star_rows():
    by_hip = load_stars()
    rows = []
    for name, hip, vmag in STARS:
        if hip not in by_hip:
            sys.exit(f"gen_annotations: HIP {hip} ({name}) not in the star files")
        ra, dec, mag = by_hip[hip]
        # Components of doubles are listed apart, so allow some slack.
        if vmag is not None and abs(mag - vmag) > 0.7:
            sys.exit(f"gen_annotations: HIP {hip} ({name}) has mag {mag}, expected about {vmag}")
        rows.append((ra, f"S,{name},{ra:.5f},{dec:.5f},{mag:.2f},0,star"))
    rows.sort(key=lambda r: r[0])
    return [r[1] for r in rows]


def dso_rows():
    messier, ic, ngc = [], [], []
    path = os.path.join(ROOT, "data", "dso", "openngc.csv")
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            kind = int(row["kstars_type"])
            if kind not in TYPES:
                continue
            name = row["name"]
            size = num(row["major_arcmin"], 1) if row["major_arcmin"] else "0"
            ra, dec = num(row["ra_deg"], 5), num(row["dec_deg"], 5)
            if name.startswith("M "):
                number = int(name[2:])
                label = f"M{number}"
                common = MESSIER_NAMES.get(number) or common_name(row["long_name"])
                if common:
                    label += " " + common
                # The NGC or IC number of the object, so that it can be found by it.
                cross = [p.strip() for p in row["long_name"].split(",")
                         if re.match(r"^(NGC|IC) \d+$", p.strip())]
                if cross:
                    label += f" ({cross[-1]})"
                messier.append((number, f"M,{label},{ra},{dec},6.00,{size},{TYPES[kind]}"))
                continue
            cat, _, rest = name.partition(" ")
            m = re.match(r"\d+", rest)
            if cat not in ("NGC", "IC") or not m:
                continue
            common = DSO_NAMES.get(name) or common_name(row["long_name"])
            label = f"{name} {common}" if common else name
            mag = num(row["mag"], 2) if row["mag"] else "99"
            line = f"{'N' if cat == 'NGC' else 'I'},{label},{ra},{dec},{mag},{size},{TYPES[kind]}"
            (ngc if cat == "NGC" else ic).append(((int(m.group()), rest), line))
    for rows in (messier, ic, ngc):
        rows.sort(key=lambda r: r[0])
    return [r[1] for r in messier], [r[1] for r in ic], [r[1] for r in ngc]


def main():
    stars = star_rows()
    messier, ic, ngc = dso_rows()
    for line in stars + messier + ic + ngc:
        assert line.count(",") == 6, line
    # The readers skip any line that is not an entry, so the attribution can
    # travel inside the file.
    lines = [HEADER, ATTRIBUTION] + stars + messier + ic + ngc
    text = "\n".join(lines) + "\n"
    with open(os.path.join(ROOT, "data", "annotations.csv"), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    # The compiled-in copy: the same text as adjacent raw string literals of
    # 1000 lines each.
    inc = os.path.join(ROOT, "solver", "src", "catalog", "annotations_table.inc")
    with open(inc, "w", encoding="utf-8", newline="\n") as f:
        f.write("// Generated by scripts/gen_annotations.py from data/dso/openngc.csv\n"
                "// (OpenNGC, CC-BY-SA-4.0) and data/stars; do not edit.\n")
        for i in range(0, len(lines), 1000):
            chunk = "\n".join(lines[i:i + 1000]) + "\n"
            assert ")~\"" not in chunk
            f.write(f'R"~({chunk})~"\n')
    print(f"gen_annotations: {len(stars)} stars, {len(messier)} Messier, {len(ic)} IC, "
          f"{len(ngc)} NGC; {len(text)} bytes")


if __name__ == "__main__":
    main()
