// Host environments that only execve can make: an empty entry, and an entry
// without '=', among the variables. The test runs again in a copy of this
// program started with such an environment, as a host may be.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

extern char **environ;

namespace {

constexpr char kRerun[] = "KIV_TEST_RERUN_WITH_EMPTY_ENTRY";

// Runs this test again in a new image of the program whose environment is
// the host's with an empty entry and an entry without '=' after its first
// variable; the rerun's exit status.
int rerunWithEmptyEntry(const char *test) {
    std::vector<const char *> environment;
    for (char **e = environ; *e != nullptr; ++e) {
        environment.push_back(*e);
        if (e == environ) {
            environment.push_back("");
            environment.push_back("KIV_WITHOUT_EQUALS");
        }
    }
    const std::string marker = std::string(kRerun) + "=1";
    environment.push_back(marker.c_str());
    environment.push_back(nullptr);
    const std::string filter = std::string("--gtest_filter=") + test;
    const char *const argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(environment.data()));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every variable of the host that the changes do not name reaches the
// child, in its order, those after the empty entry too; the changes apply.
// The empty entry is no variable (it has no name) and is left out.
TEST(ChildSettingPosix, ChangesKeepTheVariablesAfterAnEmptyEntry) {
    if (std::getenv(kRerun) == nullptr) {
        ASSERT_EQ(rerunWithEmptyEntry("ChildSettingPosix.ChangesKeepTheVariablesAfterAnEmptyEntry"), 0);
        return;
    }
    std::vector<std::string> expected;
    bool sawEmpty = false;
    for (char **e = environ; *e != nullptr; ++e) {
        if (**e == '\0') sawEmpty = true;
        else expected.push_back(*e);
    }
    ASSERT_TRUE(sawEmpty) << "the rerun's environment holds no empty entry";
    expected.push_back("KIV_CHANGED=2");

    kiv_process *p = kivtest::childRecord({"environ"});
    const char *const changes[] = {"KIV_CHANGED=2", nullptr};
    ASSERT_EQ(kiv_process_changeEnvironment(p, changes), 1);
    ASSERT_EQ(kiv_process_start(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_BINARY), 1);
    std::vector<std::string> got;
    for (const std::string &line : kivtest::lines(kivtest::receiveAll(p))) got.push_back(kivtest::unhex(line));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(got, expected);
}

}  // namespace
