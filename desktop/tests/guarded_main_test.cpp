// The guard every program's main runs its work in: a failed allocation and a
// refused path each end with one line and that case's exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "suite_values.hpp"

namespace {

// The noreturn mark lets a lambda declared to return int end with this call and no return
// statement. The path travels inside the exception, which is where the guard's message can get it.
[[noreturn]] void throw_refused_path(const char* path) {
    throw std::filesystem::filesystem_error("cannot open", path, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(GuardedMain, EachFailureEndsWithItsLineAndStatus) {
    // The wording of this message belongs to the standard library, so the expected lines take it
    // from the same error code.
    const std::string no_such = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct Case {
        const char* name;
        std::function<int()> body;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"work that ends", [] { return 4; }, 4, ""},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, 1,
         "tool: not enough memory: the work did not fit in the memory this process may use\n"},
        {"refused path", []() -> int { throw_refused_path("/no/such/job"); }, 2, "tool: /no/such/job: " + no_such + "\n"},
        {"refused empty path", []() -> int { throw_refused_path(""); }, 2, "tool: '': " + no_such + "\n"},
    };
    for (const Case& c : cases) {
        // Capture starts before the guarded call and is collected once per case, so lines do not
        // run into the next one. The 2 passed in is the status for a refused path; out of memory
        // ends with 1 regardless. An empty path is printed as two quotes so the line still shows
        // where it stood.
        testing::internal::CaptureStderr();
        const int status = suite::values::guarded_main("tool", 2, c.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

TEST(GuardedMain, AProgramsOwnFormGetsTheKindAndTheCause) {
    using suite::values::Refused;
    std::string said;
    // Stores what it was told and returns -1, which guarded must hand back as its own result. The
    // memory cause is the text given by the caller, while the path cause is built from the
    // exception.
    auto fail = [&](Refused why, std::string_view cause) {
        said = std::string(why == Refused::memory ? "memory: " : "path: ") + std::string(cause);
        return -1;
    };
    EXPECT_EQ(suite::values::guarded([]() -> int { throw std::bad_alloc(); }, fail, "no room for the run"), -1);
    EXPECT_EQ(said, "memory: no room for the run");
    EXPECT_EQ(suite::values::guarded([]() -> int { throw_refused_path("a.fits"); }, fail), -1);
    EXPECT_EQ(said, "path: a.fits: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
