#include "app/system/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace murel::app::system::environment;
using Strings = std::vector<std::string>;

namespace {

Strings sorted(Strings entries) {
    std::ranges::sort(entries);
    return entries;
}

}  // namespace

// A program Murel starts gets each of Murel's own variables as Murel was started with it, and
// everything else as it is now.
TEST(Environment, ProgramsGetMurelsOwnVariablesAsStarted) {
    const std::vector<OwnVariable> own = {{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
                                          {"OMP_WAIT_POLICY", std::string("active")}};
    struct Case {
        const char* name;
        Strings current;
        Strings expected;
    } cases[] = {
        {"set by Murel: left out",
         {"HOME=/home/u", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "OMP_WAIT_POLICY=active"},
         {"HOME=/home/u", "OMP_WAIT_POLICY=active"}},
        {"changed by Murel: back to the user's value",
         {"OMP_WAIT_POLICY=passive", "PATH=/usr/bin"},
         {"OMP_WAIT_POLICY=active", "PATH=/usr/bin"}},
        {"gone since the start: the user's value again", {"PATH=/usr/bin"}, {"OMP_WAIT_POLICY=active", "PATH=/usr/bin"}},
        {"a name that only begins like one of them is not one",
         {"WEBKIT_DISABLE_DMABUF_RENDERER_X=1", "OMP_WAIT_POLICY2=x", "WEBKIT_DISABLE_DMABUF_RENDERER="},
         {"WEBKIT_DISABLE_DMABUF_RENDERER_X=1", "OMP_WAIT_POLICY2=x", "OMP_WAIT_POLICY=active"}},
        {"an entry without a value is kept as it is", {"ODD", "=x"}, {"ODD", "=x", "OMP_WAIT_POLICY=active"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted(for_programs(c.current, own)), sorted(c.expected));
    }
    EXPECT_EQ(for_programs({"A=1", "B=2"}, {}), (Strings{"A=1", "B=2"})) << "nothing of Murel's own: unchanged";
}

// In this process: a variable set after the start is left out of a program's environment, one the
// start had keeps its started value (the user's own is never overwritten), and each is recorded once.
TEST(Environment, SetOwnKeepsTheStartsValueAndTheUsersChoice) {
    ASSERT_TRUE(std::getenv("PATH")) << "the test's start has PATH";
    const std::string path = std::getenv("PATH");
    ASSERT_FALSE(std::getenv("MUREL_ENVIRONMENT_TEST_OWN"));
    EXPECT_TRUE(set_own("MUREL_ENVIRONMENT_TEST_OWN", "1"));
    EXPECT_STREQ(std::getenv("MUREL_ENVIRONMENT_TEST_OWN"), "1");
    EXPECT_TRUE(set_own("PATH", "/elsewhere"));
    EXPECT_EQ(std::getenv("PATH"), path) << "a value the user set is kept";
    // Changed later by something Murel loads: programs still get the start's value.
    setenv("PATH", "/changed", 1);
    own("PATH");
    const Strings programs = for_programs();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(std::ranges::count_if(programs, [](const std::string& e) { return e.starts_with("PATH="); }), 1);
    EXPECT_NE(std::ranges::find(programs, "PATH=" + path), programs.end());
    EXPECT_EQ(std::ranges::find_if(programs, [](const std::string& e) { return e.starts_with("MUREL_ENVIRONMENT_TEST_OWN="); }),
              programs.end());
    const auto own = own_variables();
    EXPECT_EQ(std::ranges::count_if(own, [](const OwnVariable& v) { return v.name == "PATH"; }), 1);
    EXPECT_EQ(started_value("MUREL_ENVIRONMENT_TEST_OWN"), std::nullopt);
    EXPECT_EQ(started_value("PATH"), path);
}
