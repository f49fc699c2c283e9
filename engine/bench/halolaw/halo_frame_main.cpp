// The acceptance frame of the bright-star removal as files, and its figures after a run.
//
//   quillan_halo_frame make DIR     writes DIR/in.fits (3 planes), mask.fits, stars.json, profile.json
//   quillan_halo_frame measure DIR OUT.fits   renders the same frame again and prints the figures of OUT
//
// The frame is 4000 x 3000 with 36 bright stars (seed 7); both commands render it the same way.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fits.hpp"
#include "support/halo_frame.hpp"

using namespace quillan;

// Exit status is 2 for a wrong command line, 1 for a file that cannot be written, read or matched
// to the frame, and 0 on success.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quillan_halo_frame make DIR | measure DIR OUT.fits\n");
    return 2;
  }
  const std::string cmd = argv[1], dir = argv[2];
  // Rendered before the command word is looked at, so an unknown command still pays for a full
  // render. With measure, this fresh copy is the reference: DIR is required but nothing in it is
  // read, so other default options would no longer match files made earlier.
  const render::HaloFrame f = render::render_halo_frame(render::HaloFrameOptions{});
  if (cmd == "make") {
    if (auto ok = fits::write_fits(dir + "/in.fits", f.width, f.height, f.planes, fits::FitsHeader{}); !ok) {
      std::fprintf(stderr, "quillan_halo_frame: %s\n", ok.error().c_str());
      return 1;
    }
    // The mask is widened to float because it goes out as a one-plane image through the same
    // writer as the frame.
    const std::vector<float> mask(f.mask.begin(), f.mask.end());
    if (auto ok = fits::write_fits(dir + "/mask.fits", f.width, f.height, std::vector<std::vector<float>>{mask},
                                   fits::FitsHeader{});
        !ok) {
      std::fprintf(stderr, "quillan_halo_frame: %s\n", ok.error().c_str());
      return 1;
    }
    const auto& t = f.table;
    nlohmann::json j = {{"y", t.y}, {"x", t.x}, {"radius", t.radius}, {"wide", t.wide}, {"scale", t.scale},
                        {"spike_radius", t.spike_radius}, {"class", t.star_class}, {"fwhm", f.fwhm},
                        {"sigma", f.noise}, {"clusters", nlohmann::json::array()}};
    j["spikes"] = nlohmann::json::array();
    // Each spike becomes a bare array of star, angle and length, so a reader depends on this
    // order.
    for (const auto& s : t.spikes) j["spikes"].push_back({s.star, s.angle, s.length});
    std::ofstream(dir + "/stars.json") << j.dump();
    std::ofstream(dir + "/profile.json") << nlohmann::json(f.profile).dump();
    std::printf("{\"width\":%zu,\"height\":%zu,\"bright\":%zu,\"spikes\":%zu}\n", f.width, f.height, t.y.size(),
                t.spikes.size());
    return 0;
  }
  // The first check lets three arguments through because make needs no more; "measure DIR" alone
  // has argc 3 and stops here.
  if (cmd != "measure" || argc < 4) {
    std::fprintf(stderr, "usage: quillan_halo_frame make DIR | measure DIR OUT.fits\n");
    return 2;
  }
  auto out = fits::read_fits(argv[3]);
  // The failed read is tested first, since the later terms dereference the result. Plane count and
  // size must equal those of the rendered frame before the two are compared.
  if (!out || out->planes.size() != 3 || out->width != f.width || out->height != f.height) {
    std::fprintf(stderr, "quillan_halo_frame: %s is not the repaired frame\n", argv[3]);
    return 1;
  }
  const render::HaloFigures g = render::measure_halo_frame(f, out->planes);
  // Doubled braces print as single ones, giving one line of JSON on stdout; errors go to stderr.
  std::printf("%s\n", fmt::format("{{\"halo_left\":{:.4f},\"halo_below\":{:.4f},\"spike_left\":{:.4f},"
                                  "\"spike_below\":{:.4f},\"edge_left\":{:.4f},\"edge_below\":{:.4f},"
                                  "\"away_px\":{},\"away_changed\":{}}}",
                                  g.halo.left_share(), g.halo.below_share(), g.spike.left_share(),
                                  g.spike.below_share(), g.edge.left_share(), g.edge.below_share(), g.away,
                                  g.away_changed)
                          .c_str());
  return 0;
}
