"""The plate solution of a picture as the suite's scripts use it: the
coordinate system read from the WCS cards of the solver's result
(sorvenna.json), a zenithal projection (TAN with optional SIP terms, or a
fisheye's ARC or ZPN), sky to pixel through the inverse SIP terms, pixel to
sky through the forward terms; and the IAU constellation of a sky position.

Pixel coordinates are 0-based with row 0 at the top of the picture and pixel
centres at whole numbers (the cards' own convention is 1-based); angles are
degrees. The functions take single numbers or sequences of them (lists,
arrays of any shape, read in order) and give a number for numbers and a list
for sequences; NaN marks a position that has no counterpart. Plain Python
math: the scripts that project a few thousand positions start without numpy.
"""
import math

from skyfiles import read_json, write_json_whole  # noqa: F401 (the scripts' file helpers)

NAN = float("nan")


class WcsError(Exception):
    pass


def _flat(v):
    if hasattr(v, "tolist"):  # an array or an array scalar
        v = v.tolist()
    if not isinstance(v, (list, tuple)):
        return None
    try:
        return [float(x) for x in v]
    except TypeError:  # nested rows
        return [x for item in v for x in (_flat(item) or [float(item)])]


def _columns(*args):
    """The arguments as lists of one length (a single number repeated), and
    whether every argument was a single number."""
    cols, single = [], True
    for a in args:
        f = _flat(a)
        if f is None:
            cols.append([float(a)])
        else:
            single = False
            cols.append(f)
    n = max(len(c) for c in cols)
    return [c * n if len(c) == 1 and n != 1 else c for c in cols], single


def _shaped(values, single):
    return values[0] if single else values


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
    return sum(c * u ** p * v ** q for p, q, c in coeffs)


# Zenithal projections the solver writes: gnomonic (TAN, TAN-SIP), zenithal
# equidistant (ARC, a fisheye without odd terms) and zenithal polynomial
# (ZPN, a fisheye with them: PV2_m are the coefficients of the native
# co-latitude's powers, in radians, FITS WCS paper II).
_ZENITHAL = ("TAN", "ARC", "ZPN")


class RadialLaw:
    """R(c), the distance in the intermediate plane (radians of the CD
    matrix's degrees) of a direction c radians off the reference point, and
    its inverse, for one zenithal projection; one number at a time."""

    def __init__(self, code, pv):
        self.code = code
        self.terms = [(m, float(p)) for m, p in enumerate(pv) if p]
        self.c_max = math.pi / 2 if code == "TAN" else math.pi
        if code == "ZPN":
            # The law is used up to where it stops rising (or pi).
            n = 31416
            if not self._slope(0.0) > 0:
                raise WcsError("the ZPN law falls at the reference point")
            for i in range(1, n):
                c = math.pi * i / (n - 1)
                if not self._slope(c) > 0:
                    self.c_max = math.pi * (i - 1) / (n - 1)
                    break

    def _zpn(self, c):
        return sum(p * c ** m for m, p in self.terms)

    def _slope(self, c):
        return sum(m * p * c ** (m - 1) for m, p in self.terms if m)

    def radius(self, c):
        """NaN beyond the law's reach (behind the tangent plane for TAN)."""
        if c != c:
            return NAN
        if self.code == "TAN":
            return math.tan(c) if c < math.pi / 2 else NAN
        if c > self.c_max:
            return NAN
        return c if self.code == "ARC" else self._zpn(c)

    def colatitude(self, r):
        """The inverse; NaN beyond what the law reaches."""
        if r != r:
            return NAN
        if self.code == "TAN":
            return math.atan(r)
        if self.code == "ARC":
            return r if r <= math.pi else NAN
        if not (self._zpn(0.0) <= r <= self._zpn(self.c_max)):
            return NAN
        lo, hi = 0.0, self.c_max
        for _ in range(64):  # bisection of the rising law: 2^-64 of c_max
            mid = 0.5 * (lo + hi)
            if self._zpn(mid) < r:
                lo = mid
            else:
                hi = mid
        return 0.5 * (lo + hi)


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
        self.cd = cd
        det = cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0]
        if det == 0.0 or not math.isfinite(det):
            raise WcsError("the CD matrix is singular")
        self.cd_inv = [[cd[1][1] / det, -cd[0][1] / det], [-cd[1][0] / det, cd[0][0] / det]]
        pv = [_card_number(cards, f"PV2_{m}", 0.0) for m in range(21)] if code == "ZPN" else []
        self.law = RadialLaw(code, pv)
        a0, d0 = math.radians(self.crval[0]), math.radians(self.crval[1])
        # The reference direction and the plane's east and north there.
        self._t = (math.cos(d0) * math.cos(a0), math.cos(d0) * math.sin(a0), math.sin(d0))
        self._e = (-math.sin(a0), math.cos(a0), 0.0)
        self._n = (-math.sin(d0) * math.cos(a0), -math.sin(d0) * math.sin(a0), math.cos(d0))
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

    def _sky_to_pixel_one(self, ra, dec):
        a, d = math.radians(ra), math.radians(dec)
        v = (math.cos(d) * math.cos(a), math.cos(d) * math.sin(a), math.sin(d))
        e, n, t = self._e, self._n, self._t
        ve = v[0] * e[0] + v[1] * e[1] + v[2] * e[2]
        vn = v[0] * n[0] + v[1] * n[1] + v[2] * n[2]
        vt = v[0] * t[0] + v[1] * t[1] + v[2] * t[2]
        off = math.hypot(ve, vn)
        r = self.law.radius(math.atan2(off, vt))
        k = r / off if off > 0 else 1.0
        xi, eta = math.degrees(k * ve), math.degrees(k * vn)
        ci = self.cd_inv
        u = ci[0][0] * xi + ci[0][1] * eta
        w = ci[1][0] * xi + ci[1][1] * eta
        if self.ap or self.bp:
            u, w = u + _poly(self.ap, u, w), w + _poly(self.bp, u, w)
        return u + self.crpix[0] - 1.0, w + self.crpix[1] - 1.0

    def sky_to_pixel(self, ra, dec):
        """0-based pixel x, y of sky positions; NaN where the projection has
        none (behind the tangent plane, beyond a fisheye law's reach)."""
        (ras, decs), single = _columns(ra, dec)
        xy = [self._sky_to_pixel_one(a, d) for a, d in zip(ras, decs)]
        return _shaped([p[0] for p in xy], single), _shaped([p[1] for p in xy], single)

    def _pixel_to_sky_one(self, x, y):
        u = x + 1.0 - self.crpix[0]
        v = y + 1.0 - self.crpix[1]
        if self.a or self.b:
            u, v = u + _poly(self.a, u, v), v + _poly(self.b, u, v)
        cd = self.cd
        xi = math.radians(cd[0][0] * u + cd[0][1] * v)
        eta = math.radians(cd[1][0] * u + cd[1][1] * v)
        r = math.hypot(xi, eta)
        c = self.law.colatitude(r)
        if c != c:
            return NAN, NAN
        k = math.sin(c) / r if r > 0 else 1.0
        cc = math.cos(c)
        t, e, n = self._t, self._e, self._n
        d = [cc * t[i] + k * xi * e[i] + k * eta * n[i] for i in range(3)]
        ra = math.degrees(math.atan2(d[1], d[0])) % 360.0
        dec = math.degrees(math.atan2(d[2], math.hypot(d[0], d[1])))
        return ra, dec

    def pixel_to_sky(self, x, y):
        """Sky positions (degrees) of 0-based pixel positions; NaN beyond a
        fisheye law's reach."""
        (xs, ys), single = _columns(x, y)
        sky = [self._pixel_to_sky_one(a, b) for a, b in zip(xs, ys)]
        return _shaped([s[0] for s in sky], single), _shaped([s[1] for s in sky], single)

    def inside(self, x, y):
        """True where a position lies on the picture (within its pixel edges)."""
        (xs, ys), single = _columns(x, y)
        w, h = self.width - 0.5, self.height - 0.5
        return _shaped([-0.5 <= a < w and -0.5 <= b < h for a, b in zip(xs, ys)], single)

    def centre_and_radius(self):
        """Sky centre of the picture and the angular radius (degrees) that holds it."""
        w, h = self.width, self.height
        xs = [(w - 1) / 2, 0, w - 1, 0, w - 1, (w - 1) / 2, (w - 1) / 2, 0, w - 1]
        ys = [(h - 1) / 2, 0, 0, h - 1, h - 1, 0, h - 1, (h - 1) / 2, (h - 1) / 2]
        ra, dec = self.pixel_to_sky(xs, ys)
        d = [v for v in angular_distance(ra[0], dec[0], ra[1:], dec[1:]) if v == v]
        return float(ra[0]), float(dec[0]), max(d) if d else NAN


def _distance_one(ra1, dec1, ra2, dec2):
    r1, d1, r2, d2 = math.radians(ra1), math.radians(dec1), math.radians(ra2), math.radians(dec2)
    s = math.sin((d2 - d1) / 2) ** 2 + math.cos(d1) * math.cos(d2) * math.sin((r2 - r1) / 2) ** 2
    if s != s:
        return NAN
    return math.degrees(2 * math.asin(math.sqrt(min(max(s, 0.0), 1.0))))


def angular_distance(ra1, dec1, ra2, dec2):
    """Great-circle distance in degrees."""
    cols, single = _columns(ra1, dec1, ra2, dec2)
    return _shaped([_distance_one(*p) for p in zip(*cols)], single)


# --- Constellations (Roman 1987: boundaries as declination bands, equinox B1875) ---

_B1875_T = (2405889.258550475 - 2451545.0) / 36525.0  # Julian centuries from J2000


def _precess_one(ra, dec, zeta, z, theta):
    a0, d0 = math.radians(ra), math.radians(dec)
    A = math.cos(d0) * math.sin(a0 + zeta)
    B = math.cos(theta) * math.cos(d0) * math.cos(a0 + zeta) - math.sin(theta) * math.sin(d0)
    C = math.sin(theta) * math.cos(d0) * math.cos(a0 + zeta) + math.cos(theta) * math.sin(d0)
    return math.degrees(math.atan2(A, B) + z) % 360.0, math.degrees(math.asin(min(max(C, -1.0), 1.0)))


def precess_j2000_to_b1875(ra, dec):
    """IAU 1976 precession of J2000 positions to the equinox B1875 (degrees)."""
    t = _B1875_T
    zeta = math.radians((2306.2181 * t + 0.30188 * t * t + 0.017998 * t ** 3) / 3600.0)
    z = math.radians((2306.2181 * t + 1.09468 * t * t + 0.018203 * t ** 3) / 3600.0)
    theta = math.radians((2004.3109 * t - 0.42665 * t * t - 0.041833 * t ** 3) / 3600.0)
    (ras, decs), single = _columns(ra, dec)
    out = [_precess_one(a, d, zeta, z, theta) for a, d in zip(ras, decs)]
    return _shaped([o[0] for o in out], single), _shaped([o[1] for o in out], single)


class Constellations:
    def __init__(self, bounds_path, names_path):
        self.bands = []  # (ra_lo hours, ra_hi hours, dec_lo degrees, abbreviation), in the table's order
        with open(bounds_path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                p = line.split()
                self.bands.append((float(p[0]), float(p[1]), float(p[2]), p[3]))
        self.names = {}
        with open(names_path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                abbr, name = line.strip().split(None, 1)
                self.names[abbr] = name

    def of(self, ra, dec):
        """Constellation abbreviations of J2000 positions (a list, also for one)."""
        r, d = precess_j2000_to_b1875(ra, dec)
        if not isinstance(r, list):
            r, d = [r], [d]
        out = []
        for h, dd in zip((v / 15.0 for v in r), d):
            out.append(next((b[3] for b in self.bands if dd >= b[2] and b[0] <= h < b[1]), "Oct"))
        return out
