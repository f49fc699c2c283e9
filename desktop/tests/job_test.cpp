#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "job.hpp"

using namespace brevant;
using fixture::TempDir;

TEST(JobOpen, ReadsJobJsonOrNull) {
    TempDir d;
    EXPECT_TRUE(Job::open(d / "a/b").data.is_null());
    fixture::write_file(d / "j/job.json", "[1,2]");
    EXPECT_EQ(Job::open(d / "j").data, Json::parse("[1,2]"));
}
