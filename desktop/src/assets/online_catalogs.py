#!/usr/bin/env python3
"""The suite's online catalogues: cone searches of public catalogue services
through their table access (TAP) query interfaces, and the look-up of the
star nearest to a position.

  online_catalogs.py --star-lookup RA DEC

prints one JSON object on standard output and exits with status 0:
{"ok": true, "id": ..., "name": ..., "mag": ..., "plx_mas": ..., "distance_ly": ...,
 "ra": ..., "de": ..., "sep_arcsec": ..., "source": ...}, or {"ok": false, "error": ...}
when no star was found or no service could be reached.

Service addresses are settings: the environment variables
LOOMSTEAD_SIMBAD_TAP (default the SIMBAD TAP service of CDS),
LOOMSTEAD_VIZIER_TAP (default the VizieR TAP service of CDS) and
LOOMSTEAD_NED_TAP (default the NED TAP service of IPAC) name the
synchronous query address of each; LOOMSTEAD_ONLINE_TIMEOUT is the time limit
of one request in seconds (default 4).

search(key, ra, dec, radius_deg) is used by field_catalog.py for the network
catalogue keys of online-catalogs.json.
"""
import csv
import io
import json
import math
import os
import socket
import sys
import urllib.error
import urllib.parse
import urllib.request

NO_NETWORK = "No network connection: the online catalogues could not be reached."

DEFAULT_SIMBAD_TAP = "https://simbad.cds.unistra.fr/simbad/sim-tap/sync"
DEFAULT_VIZIER_TAP = "https://tapvizier.cds.unistra.fr/TAPVizieR/tap/sync"
DEFAULT_NED_TAP = "https://ned.ipac.caltech.edu/tap/sync"

# VizieR tables of the network catalogues: (table, RA column, Dec column,
# magnitude column, name column).
VIZIER = {
    "gaia": ('"I/355/gaiadr3"', "RA_ICRS", "DE_ICRS", "Gmag", "Source"),
    "apass": ('"II/336/apass9"', "RAJ2000", "DEJ2000", "Vmag", "recno"),
    "twomass": ('"II/246/out"', "RAJ2000", "DEJ2000", "Jmag", "_2MASS"),
    "glade": ('"VII/291/gladep"', "RAJ2000", "DEJ2000", "Bmag", "GWGC"),
    "leda": ('"VII/237/pgc"', "RAJ2000", "DEJ2000", "logD25", "PGC"),
    "ldn": ('"VII/7A/ldn"', "RAJ2000", "DEJ2000", "Area", "LDN"),
    "wds": ('"B/wds/wds"', "RAJ2000", "DEJ2000", "mag1", "WDS"),
    "qso": ('"VII/294/catalog"', "RAJ2000", "DEJ2000", "Rmag", "Name"),
}
# Magnitude keys the page reads for the star files.
STAR_MAG_KEY = {"gaia": "g", "apass": "v", "twomass": "j"}
ROW_LIMIT = 2000


class OfflineError(Exception):
    """No service could be reached."""


def _timeout():
    try:
        return max(0.5, float(os.environ.get("LOOMSTEAD_ONLINE_TIMEOUT", "4")))
    except ValueError:
        return 4.0


def _tap(address, adql):
    """Runs one synchronous ADQL query; the rows as dictionaries."""
    body = urllib.parse.urlencode({"REQUEST": "doQuery", "LANG": "ADQL", "FORMAT": "csv", "QUERY": adql}).encode()
    req = urllib.request.Request(address, data=body, headers={"User-Agent": "Loomstead online catalogues"})
    try:
        with urllib.request.urlopen(req, timeout=_timeout()) as resp:
            text = resp.read().decode("utf-8", "replace")
    except (urllib.error.URLError, socket.timeout, ConnectionError, OSError) as e:
        raise OfflineError(NO_NETWORK) from e
    return list(csv.DictReader(io.StringIO(text)))


def _num(v):
    try:
        f = float(v)
    except (TypeError, ValueError):
        return None
    return f if math.isfinite(f) else None


def search(key, ra, dec, radius_deg):
    """Objects of one network catalogue within the cone: dicts with n, ra, de, m."""
    if key == "simbad":
        adql = ("SELECT TOP {n} main_id, ra, dec, V FROM basic LEFT JOIN allfluxes ON oid = oidref "
                "WHERE CONTAINS(POINT('ICRS', ra, dec), CIRCLE('ICRS', {ra}, {dec}, {r})) = 1 "
                "ORDER BY V").format(n=ROW_LIMIT, ra=ra, dec=dec, r=radius_deg)
        rows = _tap(os.environ.get("LOOMSTEAD_SIMBAD_TAP", DEFAULT_SIMBAD_TAP), adql)
        out = []
        for r in rows:
            rr, dd = _num(r.get("ra")), _num(r.get("dec"))
            if rr is None or dd is None:
                continue
            e = {"n": r.get("main_id", "").strip(), "ra": rr, "de": dd}
            if _num(r.get("V")) is not None:
                e["m"] = _num(r.get("V"))
            out.append(e)
        return out
    if key == "ned":
        adql = ("SELECT TOP {n} prefname, ra, dec FROM NEDTAP.objdir "
                "WHERE CONTAINS(POINT('ICRS', ra, dec), CIRCLE('ICRS', {ra}, {dec}, {r})) = 1").format(
            n=ROW_LIMIT, ra=ra, dec=dec, r=radius_deg)
        rows = _tap(os.environ.get("LOOMSTEAD_NED_TAP", DEFAULT_NED_TAP), adql)
        return [{"n": r.get("prefname", "").strip(), "ra": _num(r.get("ra")), "de": _num(r.get("dec"))}
                for r in rows if _num(r.get("ra")) is not None and _num(r.get("dec")) is not None]
    if key not in VIZIER:
        return []
    table, rcol, dcol, mcol, ncol = VIZIER[key]
    adql = ('SELECT TOP {n} "{nc}", "{rc}", "{dc}", "{mc}" FROM {t} '
            "WHERE CONTAINS(POINT('ICRS', \"{rc}\", \"{dc}\"), CIRCLE('ICRS', {ra}, {dec}, {r})) = 1").format(
        n=ROW_LIMIT, nc=ncol, rc=rcol, dc=dcol, mc=mcol, t=table, ra=ra, dec=dec, r=radius_deg)
    rows = _tap(os.environ.get("LOOMSTEAD_VIZIER_TAP", DEFAULT_VIZIER_TAP), adql)
    out = []
    for r in rows:
        rr, dd = _num(r.get(rcol)), _num(r.get(dcol))
        if rr is None or dd is None:
            continue
        e = {"n": str(r.get(ncol, "")).strip(), "ra": rr, "de": dd}
        m = _num(r.get(mcol))
        if m is not None:
            e["m"] = m
            if key in STAR_MAG_KEY:
                e[STAR_MAG_KEY[key]] = m
        out.append(e)
    return out


def star_lookup(ra, dec):
    """The star nearest to the position within 2 arcminutes, from SIMBAD."""
    adql = ("SELECT TOP 1 main_id, ra, dec, V, plx_value, "
            "DISTANCE(POINT('ICRS', ra, dec), POINT('ICRS', {ra}, {dec})) AS sep "
            "FROM basic LEFT JOIN allfluxes ON oid = oidref "
            "WHERE CONTAINS(POINT('ICRS', ra, dec), CIRCLE('ICRS', {ra}, {dec}, 0.0333)) = 1 "
            "ORDER BY sep").format(ra=ra, dec=dec)
    rows = _tap(os.environ.get("LOOMSTEAD_SIMBAD_TAP", DEFAULT_SIMBAD_TAP), adql)
    if not rows:
        return {"ok": False, "error": "No star was found at that position."}
    r = rows[0]
    ident = " ".join(str(r.get("main_id", "")).split())
    out = {"ok": True, "id": ident, "name": ident.removeprefix("* ").removeprefix("NAME ")}
    for key, col in (("ra", "ra"), ("de", "dec")):
        if _num(r.get(col)) is not None:
            out[key] = _num(r.get(col))
    mag = _num(r.get("V"))
    if mag is not None:
        out["mag"] = mag
    plx = _num(r.get("plx_value"))
    if plx is not None and plx > 0:
        out["plx_mas"] = plx
        out["distance_ly"] = round(1000.0 / plx * 3.261563777, 1)
    sep = _num(r.get("sep"))
    if sep is not None:
        out["sep_arcsec"] = round(sep * 3600.0, 2)
    out["source"] = "SIMBAD"
    return out


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 3 or argv[0] != "--star-lookup":
        print("usage: online_catalogs.py --star-lookup RA DEC", file=sys.stderr)
        return 2
    ra, dec = _num(argv[1]), _num(argv[2])
    if ra is None or dec is None or not (-90.0 <= dec <= 90.0):
        print("online_catalogs.py: RA and DEC must be numbers in degrees", file=sys.stderr)
        return 2
    try:
        answer = star_lookup(ra % 360.0, dec)
    except OfflineError as e:
        answer = {"ok": False, "error": str(e)}
    print(json.dumps(answer, separators=(",", ":"), ensure_ascii=False, allow_nan=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
