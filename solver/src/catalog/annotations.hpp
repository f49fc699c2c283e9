#pragma once
// The annotation catalogue: named bright stars, Messier, NGC and IC objects.
//
// Loaded once per process, on first use, from "annotations.csv" next to the
// executable, else from "../Resources/annotations.csv" beside the
// executable's folder, else from the table built into the program. Read-only
// and shared by every thread afterwards.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvenna::annotations {

enum class AnnotationKind : std::uint8_t { Star = 'S', Messier = 'M', Ngc = 'N', Ic = 'I' };

// One catalogue entry. name and type point into the catalogue text, which
// lives as long as the catalogue that parsed it.
struct Annotation {
    AnnotationKind kind = AnnotationKind::Star;
    std::string_view name;
    double ra_deg = 0;
    double dec_deg = 0;
    float mag = 0;
    float size_arcmin = 0;
    std::string_view type;
};

// A parsed catalogue together with the text its entries point into (empty
// owner for the built-in text, which is static).
struct Catalogue {
    std::unique_ptr<const std::string> text;
    std::vector<Annotation> entries;
};

// The process-wide catalogue in file order. The first call loads it (under a
// one-time initialisation); every call returns the same list.
const std::vector<Annotation>& annotations();

// Chooses the catalogue text for the running executable and parses it.
Catalogue load_annotations();

// The same, with the executable's folder given: the candidates are
// dir/annotations.csv and dir/../Resources/annotations.csv; a candidate is
// taken when it reads as UTF-8 and contains "IC 431". An empty dir means the
// built-in table.
Catalogue load_annotations_from(const std::filesystem::path& exe_dir);

// Parses catalogue text (header line skipped, unusable lines skipped
// silently). The entries point into text.
std::vector<Annotation> parse_annotations(std::string_view text);

// The table compiled into the program.
std::string_view builtin_table();

// Path of the running executable (not resolved further than the system
// reports it), or nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// True when bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace sorvenna::annotations
