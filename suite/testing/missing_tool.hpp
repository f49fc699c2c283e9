#pragma once
// A test that cannot run for want of something the set-up installs or the
// build makes: under CI=true it fails, naming what is missing, so that a green
// run has run every test; elsewhere it is skipped, saying so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace missing_tool {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace missing_tool

// Ends the test (or the fixture's SetUp) at once; `what` names what is missing.
#define LOOMSTEAD_MISSING(what)                                                    \
    do {                                                                           \
        if (::missing_tool::in_ci())                                               \
            GTEST_FAIL() << (what) << " is missing; under CI every test must run"; \
        GTEST_SKIP() << (what) << " is missing";                                   \
    } while (0)
