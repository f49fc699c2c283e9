"""The plate solution of a picture as the suite's scripts use it: the
coordinate system read from the WCS cards of the solver's result
(sorvenna.json), a zenithal projection (TAN with optional SIP terms, or a
fisheye's ARC or ZPN), sky to pixel through the inverse SIP terms, pixel to
sky through the forward terms; and the IAU constellation of a sky position.

Pixel coordinates are 0-based with row 0 at the top of the picture and pixel
centres at whole numbers (the cards' own convention is 1-based); angles are
degrees. Everything works on numpy arrays.
"""
import math

import numpy as np

from skyfiles import read_json, write_json_whole  # noqa: F401 (the scripts' file helpers)


class WcsError(Exception):
    pass


def _card_number(cards, key, default=None):
    v = cards.get(key)
    if v is None:
        if default is None:
            raise WcsError(f"the solution has no {key} card")
        return default
    try:
        return float(str(v).strip().strip("'").strip())
    except ValueError as e:
        raise WcsError(f"the {key} card is no number: {v}") from e


def _sip(cards, prefix, order):
    coeffs = []
    for p in range(order + 1):
        for q in range(order + 1 - p):
            key = f"{prefix}_{p}_{q}"
            if key in cards:
                c = _card_number(cards, key)
                if c != 0.0:
                    coeffs.append((p, q, c))
    return coeffs


def _poly(coeffs, u, v):
    out = np.zeros_like(u, dtype=float)
    for p, q, c in coeffs:
        out = out + c * u ** p * v ** q
    return out


# Zenithal projections the solver writes: gnomonic (TAN, TAN-SIP), zenithal
# equidistant (ARC, a fisheye without odd terms) and zenithal polynomial
# (ZPN, a fisheye with them: PV2_m are the coefficients of the native
# co-latitude's powers, in radians, FITS WCS paper II).
_ZENITHAL = ("TAN", "ARC", "ZPN")


class RadialLaw:
    """R(c), the distance in the intermediate plane (radians of the CD
    matrix's degrees) of a direction c radians off the reference point, and
    its inverse, for one zenithal projection."""

    def __init__(self, code, pv):
        self.code = code
        self.pv = np.asarray(pv, dtype=float)
        self.c_max = math.pi / 2 if code == "TAN" else math.pi
        if code == "ZPN":
            # The law is used up to where it stops rising (or pi).
            c = np.linspace(0.0, math.pi, 31416)
            rising = self._slope(c) > 0
            if not rising[0]:
                raise WcsError("the ZPN law falls at the reference point")
            falls = np.nonzero(~rising)[0]
            if falls.size:
                self.c_max = float(c[falls[0] - 1])

    def _zpn(self, c):
        return sum(p * c ** m for m, p in enumerate(self.pv))

    def _slope(self, c):
        return sum(m * p * c ** (m - 1) for m, p in enumerate(self.pv) if m)

    def radius(self, c):
        """NaN beyond the law's reach (behind the tangent plane for TAN)."""
        c = np.asarray(c, dtype=float)
        with np.errstate(invalid="ignore", divide="ignore"):
            if self.code == "TAN":
                r = np.tan(c)
                return np.where(c < math.pi / 2, r, np.nan)
            r = c if self.code == "ARC" else self._zpn(c)
            return np.where(c <= self.c_max, r, np.nan)

    def colatitude(self, r):
        """The inverse; NaN beyond what the law reaches."""
        r = np.asarray(r, dtype=float)
        if self.code == "TAN":
            return np.arctan(r)
        if self.code == "ARC":
            return np.where(r <= math.pi, r, np.nan)
        lo = np.zeros_like(r)
        hi = np.full_like(r, self.c_max)
        inside = (r >= self._zpn(0.0)) & (r <= self._zpn(self.c_max))
        for _ in range(64):  # bisection of the rising law: 2^-64 of c_max
            mid = 0.5 * (lo + hi)
            below = self._zpn(mid) < r
            lo = np.where(below, mid, lo)
            hi = np.where(below, hi, mid)
        return np.where(inside, 0.5 * (lo + hi), np.nan)


class SkyWcs:
    """A zenithal projection (TAN, ARC or ZPN) with optional SIP distortion
    from FITS cards."""

    def __init__(self, cards, width, height):
        ctype1 = str(cards.get("CTYPE1", "")).strip("' ")
        code = ctype1[5:8] if ctype1.startswith("RA---") else ""
        if code not in _ZENITHAL or ctype1[8:] not in ("", "-SIP"):
            raise WcsError(f"unsupported projection {ctype1 or 'none'}")
        self.width, self.height = int(width), int(height)
        self.crval = (_card_number(cards, "CRVAL1"), _card_number(cards, "CRVAL2"))
        self.crpix = (_card_number(cards, "CRPIX1"), _card_number(cards, "CRPIX2"))
        if "CD1_1" in cards:
            cd = [[_card_number(cards, "CD1_1"), _card_number(cards, "CD1_2", 0.0)],
                  [_card_number(cards, "CD2_1", 0.0), _card_number(cards, "CD2_2")]]
        else:
            c1, c2 = _card_number(cards, "CDELT1"), _card_number(cards, "CDELT2")
            pc = [[_card_number(cards, "PC1_1", 1.0), _card_number(cards, "PC1_2", 0.0)],
                  [_card_number(cards, "PC2_1", 0.0), _card_number(cards, "PC2_2", 1.0)]]
            cd = [[c1 * pc[0][0], c1 * pc[0][1]], [c2 * pc[1][0], c2 * pc[1][1]]]
        self.cd = np.array(cd, dtype=float)
        if abs(np.linalg.det(self.cd)) == 0.0:
            raise WcsError("the CD matrix is singular")
        self.cd_inv = np.linalg.inv(self.cd)
        pv = [_card_number(cards, f"PV2_{m}", 0.0) for m in range(21)] if code == "ZPN" else []
        self.law = RadialLaw(code, pv)
        a0, d0 = math.radians(self.crval[0]), math.radians(self.crval[1])
        # The reference direction and the plane's east and north there.
        self._t = np.array([math.cos(d0) * math.cos(a0), math.cos(d0) * math.sin(a0), math.sin(d0)])
        self._e = np.array([-math.sin(a0), math.cos(a0), 0.0])
        self._n = np.array([-math.sin(d0) * math.cos(a0), -math.sin(d0) * math.sin(a0), math.cos(d0)])
        sip = ctype1.endswith("-SIP")
        self.a = _sip(cards, "A", int(_card_number(cards, "A_ORDER", 0))) if sip else []
        self.b = _sip(cards, "B", int(_card_number(cards, "B_ORDER", 0))) if sip else []
        self.ap = _sip(cards, "AP", int(_card_number(cards, "AP_ORDER", 0))) if sip else []
        self.bp = _sip(cards, "BP", int(_card_number(cards, "BP_ORDER", 0))) if sip else []

    @classmethod
    def from_result(cls, result):
        sol = result.get("solution") if isinstance(result, dict) else None
        if result.get("status") != "solved" or not isinstance(sol, dict):
            raise WcsError("the picture is not solved")
        cards = sol.get("wcs")
        if not isinstance(cards, dict):
            raise WcsError("the solution has no WCS cards")
        return cls(cards, sol.get("width", 0), sol.get("height", 0))

    def sky_to_pixel(self, ra, dec):
        """0-based pixel x, y of sky positions; NaN where the projection has
        none (behind the tangent plane, beyond a fisheye law's reach)."""
        ra = np.radians(np.asarray(ra, dtype=float))
        dec = np.radians(np.asarray(dec, dtype=float))
        v = np.stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)], axis=-1)
        ve, vn, vt = v @ self._e, v @ self._n, v @ self._t
        off = np.hypot(ve, vn)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = self.law.radius(np.arctan2(off, vt))
            k = np.where(off > 0, r / off, 1.0)
            xi, eta = np.degrees(k * ve), np.degrees(k * vn)
        u = self.cd_inv[0, 0] * xi + self.cd_inv[0, 1] * eta
        v = self.cd_inv[1, 0] * xi + self.cd_inv[1, 1] * eta
        if self.ap or self.bp:
            u, v = u + _poly(self.ap, u, v), v + _poly(self.bp, u, v)
        return u + self.crpix[0] - 1.0, v + self.crpix[1] - 1.0

    def pixel_to_sky(self, x, y):
        """Sky positions (degrees) of 0-based pixel positions; NaN beyond a
        fisheye law's reach."""
        u = np.asarray(x, dtype=float) + 1.0 - self.crpix[0]
        v = np.asarray(y, dtype=float) + 1.0 - self.crpix[1]
        if self.a or self.b:
            u, v = u + _poly(self.a, u, v), v + _poly(self.b, u, v)
        xi = np.radians(self.cd[0, 0] * u + self.cd[0, 1] * v)
        eta = np.radians(self.cd[1, 0] * u + self.cd[1, 1] * v)
        r = np.hypot(xi, eta)
        c = self.law.colatitude(r)
        with np.errstate(divide="ignore", invalid="ignore"):
            k = np.where(r > 0, np.sin(c) / r, 1.0)
        d = (np.multiply.outer(np.cos(c), self._t) + np.multiply.outer(k * xi, self._e)
             + np.multiply.outer(k * eta, self._n))
        ra = np.degrees(np.arctan2(d[..., 1], d[..., 0])) % 360.0
        dec = np.degrees(np.arctan2(d[..., 2], np.hypot(d[..., 0], d[..., 1])))
        return ra, dec

    def inside(self, x, y):
        """True where a position lies on the picture (within its pixel edges)."""
        x, y = np.asarray(x), np.asarray(y)
        with np.errstate(invalid="ignore"):
            return (x >= -0.5) & (x < self.width - 0.5) & (y >= -0.5) & (y < self.height - 0.5)

    def centre_and_radius(self):
        """Sky centre of the picture and the angular radius (degrees) that holds it."""
        w, h = self.width, self.height
        xs = np.array([(w - 1) / 2, 0, w - 1, 0, w - 1, (w - 1) / 2, (w - 1) / 2, 0, w - 1])
        ys = np.array([(h - 1) / 2, 0, 0, h - 1, h - 1, 0, h - 1, (h - 1) / 2, (h - 1) / 2])
        ra, dec = self.pixel_to_sky(xs, ys)
        d = angular_distance(ra[0], dec[0], ra[1:], dec[1:])
        return float(ra[0]), float(dec[0]), float(np.nanmax(d))


def angular_distance(ra1, dec1, ra2, dec2):
    """Great-circle distance in degrees."""
    r1, d1 = np.radians(ra1), np.radians(dec1)
    r2, d2 = np.radians(ra2), np.radians(dec2)
    s = np.sin((d2 - d1) / 2) ** 2 + np.cos(d1) * np.cos(d2) * np.sin((r2 - r1) / 2) ** 2
    return np.degrees(2 * np.arcsin(np.sqrt(np.clip(s, 0.0, 1.0))))


# --- Constellations (Roman 1987: boundaries as declination bands, equinox B1875) ---

_B1875_T = (2405889.258550475 - 2451545.0) / 36525.0  # Julian centuries from J2000


def precess_j2000_to_b1875(ra, dec):
    """IAU 1976 precession of J2000 positions to the equinox B1875 (degrees)."""
    t = _B1875_T
    zeta = math.radians((2306.2181 * t + 0.30188 * t * t + 0.017998 * t ** 3) / 3600.0)
    z = math.radians((2306.2181 * t + 1.09468 * t * t + 0.018203 * t ** 3) / 3600.0)
    theta = math.radians((2004.3109 * t - 0.42665 * t * t - 0.041833 * t ** 3) / 3600.0)
    a0 = np.radians(np.asarray(ra, dtype=float))
    d0 = np.radians(np.asarray(dec, dtype=float))
    A = np.cos(d0) * np.sin(a0 + zeta)
    B = math.cos(theta) * np.cos(d0) * np.cos(a0 + zeta) - math.sin(theta) * np.sin(d0)
    C = math.sin(theta) * np.cos(d0) * np.cos(a0 + zeta) + math.cos(theta) * np.sin(d0)
    return (np.degrees(np.arctan2(A, B) + z) % 360.0), np.degrees(np.arcsin(np.clip(C, -1, 1)))


class Constellations:
    def __init__(self, bounds_path, names_path):
        rows = []
        with open(bounds_path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                p = line.split()
                rows.append((float(p[0]), float(p[1]), float(p[2]), p[3]))
        self.ra_lo = np.array([r[0] for r in rows])
        self.ra_hi = np.array([r[1] for r in rows])
        self.dec_lo = np.array([r[2] for r in rows])
        self.abbr = [r[3] for r in rows]
        self.names = {}
        with open(names_path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                abbr, name = line.strip().split(None, 1)
                self.names[abbr] = name

    def of(self, ra, dec):
        """Constellation abbreviations of J2000 positions."""
        r, d = precess_j2000_to_b1875(ra, dec)
        hours = np.atleast_1d(r) / 15.0
        d = np.atleast_1d(d)
        out = []
        for h, dd in zip(hours, d):
            hit = np.nonzero((dd >= self.dec_lo) & (h >= self.ra_lo) & (h < self.ra_hi))[0]
            out.append(self.abbr[hit[0]] if hit.size else "Oct")
        return out
