// What only Windows decides in a start: the program is the first token of
// the command line, with .exe added by the platform.
#include <gtest/gtest.h>

#include <string>

#include "kiv_process.h"
#include "test_support.h"

namespace {

TEST(LaunchWin32, ProgramResolvesWithoutItsExtension) {
    std::string program = kivtest::childPath();
    ASSERT_EQ(program.substr(program.size() - 4), ".exe");
    program.resize(program.size() - 4);
    kiv_process *p = kiv_process_create(program.c_str(), "args", "one", "two words", nullptr);
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM), 1);
    EXPECT_EQ(kivtest::receiveAll(p), kivtest::hex("one") + "\n" + kivtest::hex("two") + "\n" +
                                          kivtest::hex("words") + "\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
