/*
 * Pins the exact texts SolveError gives for its failures, readable through fmt() and in
 * constructor form through debug().
 */
#include <gtest/gtest.h>

#include "search/solver.hpp"

using sorvenna::solver::SolveError;

TEST(SolveError, DisplayAndDebugTexts) {
    EXPECT_EQ(SolveError::too_few_stars(7).fmt(), "too few usable stars (7; need >= 8)");
    EXPECT_EQ(SolveError::index_empty().fmt(), "index contains no usable tiers");
    EXPECT_EQ(SolveError::no_solution().fmt(), "no solution found within limits");
    EXPECT_EQ(SolveError::refused("refused: scale 0.01\"/px").fmt(), "refused: scale 0.01\"/px");
    EXPECT_EQ(SolveError::too_few_stars(3).debug(), "TooFewStars(3)");
    // debug() quotes the reason and escapes its inner quotes, while fmt() hands it back unchanged.
    EXPECT_EQ(SolveError::refused("refused: a \"b\"").debug(), "Refused(\"refused: a \\\"b\\\"\")");
}
