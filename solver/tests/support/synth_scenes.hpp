#pragma once
// Ready-made Milky Way landscapes for the tests and the benchmark: random
// observers' skies over a hilly horizon, in the renderer's projections.
//
// ArchPanorama: a cylindrical panorama about the observer's zenith (7200 px
//   wide by default, square pixels at the horizon unless the variant says
//   otherwise) with the Milky Way arching over the horizon, its top 30 to 50
//   degrees high, 15 to 30 % of the height below the top edge, the horizon
//   62 to 72 % down; span uniform in 180 to 320 degrees; frame n % 3 picks
//   plate carree, Mercator, or plate carree with s_az / s_alt = 1.25.
// ArchFisheye: the arch solver's fisheye family (6000 x 4000 by default):
//   the law r = f (theta + a3 theta^3), a3 in 0.08 to 0.16, the optical axis
//   within 0.5 degrees of the galactic pole below the horizon (90 degrees
//   below the arch's top), the arch peaking 45 to 65 degrees high (the
//   camera tilted up, the horizon a dome low in the frame), the arch's top 12 to 25 % of the height below the
//   top edge and falling by 25 to 35 % of the height at 38 % of the width to
//   either side.
// FisheyeLandscape: an ordinary 180-degree full-frame fisheye (equidistant
//   for even n, equisolid for odd), its axis 15 to 35 degrees above the
//   horizon of a random observer; not of the arch solver's family.
// Odd frames of the arch sets have the camera rolled (the horizon tilted by
// a few degrees), even ones levelled. Stars reach magnitude 6.5 to 7.5, the
// faintest just above the noise; the Milky Way is 0.8 to 1.3 times the sky
// background at its brightest. The scene depends only on the request, and
// milky_way and lit change nothing else of it (the same sky without the
// Milky Way; the same sky over a lit ground with bright point-like lights).
#include <cstddef>
#include <cstdint>
#include <string>

#include "synth_sky.hpp"

namespace sorvenna::testing {

enum class LandscapeSet { ArchPanorama, ArchFisheye, FisheyeLandscape };

struct LandscapeRequest {
    LandscapeSet set = LandscapeSet::ArchPanorama;
    std::size_t n = 0;       // the frame's number in its set
    std::uint64_t seed = 1;  // the set's seed
    std::size_t width = 0, height = 0;  // 0: the set's default (the panorama's height follows its geometry)
    bool milky_way = true;
    bool lit = false;
};

struct LandscapeScene {
    Scene scene;
    std::string law;    // "plate-carree", "mercator", "polynomial", "equidistant" or "equisolid"
    std::string truth;  // the geometry as JSON members, each ", \"key\": value"
};

LandscapeScene landscape_scene(const LandscapeRequest& request);

}  // namespace sorvenna::testing
