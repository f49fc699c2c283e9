#pragma once
// Types and constants that every stage of the arch solver shares: the
// galactic frame, the Milky-Way band found in the picture, the statistics of
// a candidate's two-half cross-validation and the rule that passes them.
//
// Sky directions are unit vectors (cos Dec cos RA, cos Dec sin RA, sin Dec);
// pixels are 0-based with row 0 at the top. Nothing in the arch solver
// reports an error: a stage that cannot give a sound answer gives none.
#include <array>
#include <cstdint>

#include "models/warp.hpp"

namespace sorvenna::arch_solve {

using Vec3 = std::array<double, 3>;
using Frame3 = std::array<Vec3, 3>;  // rows r0, r1, r2
using Point = warp::Point;         // pixel (x, y)

// The rotation from equatorial unit vectors to galactic ones: row 0 points
// to galactic longitude 0, row 1 to longitude 90 degrees, row 2 to the north
// galactic pole.
inline constexpr Frame3 kGalacticFrame{{
    {-0.05487551082251452, -0.8734371348823745, -0.48383494057419735},
    {0.49410943338343416, -0.4448295422932386, 0.7469822930596745},
    {-0.8676661490190047, -0.1980763734312013, 0.45598377617506697},
}};

// The Milky Way's band as the band search finds it: a downward-opening
// parabola in the frame.
struct ArchBand {
    double mw_sc = 0;  // band score; minus infinity when no parabola could be scored
    double apex_x = 0, apex_y = 0;  // top of the arch, frame pixels
    double drop = 0;                // how far the arch falls 76/200 of the width to either side, px
    double y_sky = 0;               // sky fraction: stars are looked for above y_sky x H (0.58..0.74)
};

// The two-half cross-validation of one refined candidate model.
struct CvStats {
    double z_sh = 0;   // pooled real score over the pooled null, in null standard deviations
    double z_min = 0;  // the weaker half's z
    double z_in = 0;   // the same for the counts of close pairs
    double ratio = 0;  // pooled real sum over the pooled null sum
    std::uint64_t in = 0;  // close pairs of both halves
    double in_null = 0;    // close pairs the nulls reach
    double ang = 0;        // angle between the two halves' poles (optical axes), degrees
};

// Whether a candidate's statistics make it worth a finish: z_sh >= 2.2,
// z_min >= 1.0, z_in >= 2.2, ratio >= 1.4, in >= 24 and ang <= 2.5 degrees.
// A NaN value fails.
bool cv_passes(const CvStats& s);

}  // namespace sorvenna::arch_solve
