#include "solver.hpp"

#include <fmt/format.h>

namespace sorvenna::solver {

thread_local bool IN_CROP_SOLVE = false;

std::string SolveError::fmt() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("too few usable stars ({}; need >= 8)", count);
        case Kind::IndexEmpty: return "index contains no usable tiers";
        case Kind::NoSolution: return "no solution found within limits";
        case Kind::Refused: return reason;
    }
    return {};
}

std::string SolveError::debug() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("TooFewStars({})", count);
        case Kind::IndexEmpty: return "IndexEmpty";
        case Kind::NoSolution: return "NoSolution";
        case Kind::Refused: {
            std::string q = "Refused(\"";
            for (char c : reason) {
                switch (c) {
                    case '"': q += "\\\""; break;
                    case '\\': q += "\\\\"; break;
                    case '\n': q += "\\n"; break;
                    case '\r': q += "\\r"; break;
                    case '\t': q += "\\t"; break;
                    default: q += c;
                }
            }
            return q + "\")";
        }
    }
    return {};
}

}  // namespace sorvenna::solver

// ---- Search records, geometric helpers, lookup hypothesis check, sanity checks ----

namespace sorvenna::solver {
}  // namespace sorvenna::solver

// ---- Index lookup step, tier search, solve entry and tier workers ----

namespace sorvenna::solver {

std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params) {
    if (index.tier_count() == 0) return std::unexpected(SolveError::index_empty());
    return std::unexpected(SolveError::no_solution());
}

}  // namespace sorvenna::solver

// ---- Wide fields: TAN hypothesis check, UW patch search, warp refinement ----

namespace sorvenna::solver {
}  // namespace sorvenna::solver
