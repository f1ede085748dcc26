// What a record gives its children besides the command line: standard error
// into From, the directory they run in, and their environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "test_support.h"

using kivtest::childRecord;

namespace {

namespace fs = std::filesystem;

// The child's report: one hex line per entry, decoded.
std::vector<std::string> reportOf(kiv_process *p) {
    std::vector<std::string> entries;
    for (const std::string &line : kivtest::lines(kivtest::receiveAll(p))) entries.push_back(kivtest::unhex(line));
    return entries;
}

// Variables that the platform gives every process of its own accord: on
// Windows the system's drive and directory, and under Wine its own settings.
bool addedByThePlatform(const std::string &entry) {
#ifdef _WIN32
    return entry.rfind("SystemDrive=", 0) == 0 || entry.rfind("SystemRoot=", 0) == 0 ||
           entry.rfind("WINE", 0) == 0;
#else
    (void)entry;
    return false;
#endif
}

// Runs the record's child, a command that reports, to its end.
std::vector<std::string> runForReport(kiv_process *p) {
    if (kivtest::startChild(p, KIV_PROCESS_PIPE_FROM) != 1) return {"start failed"};
    std::vector<std::string> report = reportOf(p);
    report.erase(std::remove_if(report.begin(), report.end(), addedByThePlatform), report.end());
    kiv_process_stop(p, KIV_PROCESS_STOP_WAIT);
    return report;
}

// A directory of the test's own, removed at the end.
struct ScratchDirectory {
    fs::path path;
    explicit ScratchDirectory(const char *leaf) : path(fs::temp_directory_path() / leaf) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct MergeCase {
    const char *name;
    int flags;
    std::string from;  // what From delivers
};

// Standard error and output written in turns arrive in the order written.
TEST(ChildSetting, ErrorIntoFromInOrder) {
    const std::vector<MergeCase> cases{
        {"merged", KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM, "out 1\nerr 1\nout 2\nerr 2\n"},
        // The test's own standard error gets the other lines.
        {"not merged", KIV_PROCESS_PIPE_FROM, "out 1\nout 2\n"},
        {"with a bit of no meaning", KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM | 0x100000,
         "out 1\nerr 1\nout 2\nerr 2\n"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string streams = kivtest::standardStreams();
        kiv_process *p = childRecord({"write", kivtest::hex("out 1\n"), "err", kivtest::hex("err 1\r\n"),
                                      "write", kivtest::hex("out 2\r\n"), "err", kivtest::hex("err 2\n")});
        ASSERT_EQ(kivtest::startChild(p, c.flags), 1);
        EXPECT_EQ(kivtest::standardStreams(), streams) << "the host's standard streams are back";
        EXPECT_EQ(kivtest::receiveAll(p), c.from);
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
    // Without a From pipe the bit changes nothing: the child's error is the host's.
    kiv_process *p = childRecord({"err", kivtest::hex("(expected on the test's standard error)\n"), "exit", "6"});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_ERROR_TO_FROM), 1);
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_wait(p, -1), 1);
    int code = 0;
    EXPECT_EQ(kiv_process_getExitCode(p, &code), 1);
    EXPECT_EQ(code, 6);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The merged stream through the From stream as well.
TEST(ChildSetting, ErrorIntoFromThroughTheStream) {
    kiv_process *p = childRecord({"err", kivtest::hex("first\r\n"), "write", kivtest::hex("second\n")});
    ASSERT_EQ(kivtest::startChild(p, KIV_PROCESS_PIPE_FROM | KIV_PROCESS_ERROR_TO_FROM), 1);
    FILE *from = kiv_process_getFromFile(p);
    ASSERT_NE(from, nullptr);
    char line[32] = {0};
    ASSERT_NE(fgets(line, sizeof line, from), nullptr);
    EXPECT_STREQ(line, "first\n");
    ASSERT_NE(fgets(line, sizeof line, from), nullptr);
    EXPECT_STREQ(line, "second\n");
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

TEST(ChildSetting, DirectoryAsTheChildReports) {
    const ScratchDirectory scratch("kiv_process child directory");
    kiv_process *p = childRecord({"cwd"});
    ASSERT_EQ(kiv_process_setDirectory(p, scratch.path.string().c_str()), 1);
    std::vector<std::string> report = runForReport(p);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(fs::equivalent(report[0], scratch.path)) << report[0];
    // Every later start; null goes back to the host's.
    report = runForReport(p);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(fs::equivalent(report[0], scratch.path)) << report[0];
    ASSERT_EQ(kiv_process_setDirectory(p, nullptr), 1);
    EXPECT_EQ(p->directory, nullptr);
    report = runForReport(p);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(fs::equivalent(report[0], fs::current_path())) << report[0];
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    EXPECT_EQ(kiv_process_setDirectory(nullptr, "."), 0);
}

// A directory that cannot be entered fails the start and leaves nothing.
TEST(ChildSetting, MissingDirectoryFailsCleanly) {
    const ScratchDirectory scratch("kiv_process missing directory");
    const std::string missing = (scratch.path / "not here").string();
    kiv_process *p = childRecord({"exit", "0"});
    ASSERT_EQ(kiv_process_setDirectory(p, missing.c_str()), 1);
    const kivtest::HostState before;
    for (int flags : {0, 3, 3 | KIV_PROCESS_ERROR_TO_FROM}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(kiv_process_start(p, flags), 0);
        EXPECT_EQ(p->alive, 0);
        EXPECT_EQ(p->process, nullptr);
        EXPECT_EQ(p->toFd, 0);
        EXPECT_EQ(p->fromFd, 0);
        kivtest::expectNothingLeft(before);
    }
    fs::create_directories(missing);
    EXPECT_EQ(kivtest::startChild(p, 3), 1) << "the same record, once the directory exists";
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

using kivtest::setHostVariable;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct EnvironmentCase {
    const char *name;
    std::vector<std::string> variables;
};

TEST(ChildSetting, EnvironmentAsTheChildReports) {
    const std::vector<EnvironmentCase> cases{
        {"two variables", {"KIV_FIRST=1", "KIV_SECOND=a b=c"}},
        {"an empty value", {"KIV_EMPTY="}},
        {"empty", {}},
    };
    kiv_process *p = childRecord({"environ"});
    for (const EnvironmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> vector;
        for (const std::string &v : c.variables) vector.push_back(v.c_str());
        vector.push_back(nullptr);
        ASSERT_EQ(kiv_process_setEnvironment(p, vector.data()), 1);
        EXPECT_EQ(sorted(runForReport(p)), sorted(c.variables));
    }
    // Null: the host's, as it is at each start.
    ASSERT_EQ(kiv_process_setEnvironment(p, nullptr), 1);
    EXPECT_EQ(p->environment, nullptr);
    setHostVariable("KIV_HOST_ONLY", "yes");
    const std::vector<std::string> inherited = runForReport(p);
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "KIV_HOST_ONLY=yes"), inherited.end());
    setHostVariable("KIV_HOST_ONLY", nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The settings keep the earlier one when they fail.
TEST(ChildSetting, RefusedSettingsKeepTheEarlierOne) {
    const char *good[] = {"KIV_GOOD=1", nullptr};
    const char *noEquals[] = {"KIV_GOOD=1", "KIV_BAD", nullptr};
    EXPECT_EQ(kiv_process_setEnvironment(nullptr, good), 0);
    EXPECT_EQ(kiv_process_setEnvironment(nullptr, nullptr), 0);
    kiv_process *p = childRecord({"environ"});
    ASSERT_EQ(kiv_process_setEnvironment(p, good), 1);
    const char *kept = p->environment;
    EXPECT_EQ(kiv_process_setEnvironment(p, noEquals), 0);
    EXPECT_EQ(p->environment, kept);
    EXPECT_EQ(runForReport(p), std::vector<std::string>{"KIV_GOOD=1"});
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

std::vector<const char *> cVector(const std::vector<std::string> &strings) {
    std::vector<const char *> vector;
    for (const std::string &s : strings) vector.push_back(s.c_str());
    vector.push_back(nullptr);
    return vector;
}

// The test's own variables of a report (named KIVCHG_ in any case: the
// build's own KIV_ settings may be in the host's environment), sorted; and
// the rest of it.
bool isOurs(const std::string &entry) {
    const std::string prefix = "KIVCHG_";
    if (entry.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(entry[i])) != prefix[i]) return false;
    return true;
}
std::vector<std::string> ours(const std::vector<std::string> &report) {
    std::vector<std::string> kept;
    for (const std::string &entry : report)
        if (isOurs(entry)) kept.push_back(entry);
    return sorted(kept);
}
std::vector<std::string> others(const std::vector<std::string> &report) {
    std::vector<std::string> kept;
    for (const std::string &entry : report)
        if (!isOurs(entry)) kept.push_back(entry);
    return sorted(kept);
}

struct ChangeCase {
    const char *name;
    std::vector<std::string> changes;
    std::vector<std::string> seen;  // the child's KIV_ variables, sorted
};

// The host's environment plus or minus some variables: the changes apply to
// the host's environment, whatever else it holds stays.
TEST(ChildSetting, EnvironmentChangesApplyToTheHosts) {
    setHostVariable("KIVCHG_KEEP", "1");
    setHostVariable("KIVCHG_DROP", "2");
    setHostVariable("KIVCHG_SWAP", "old");
    const std::vector<std::string> host{"KIVCHG_DROP=2", "KIVCHG_KEEP=1", "KIVCHG_SWAP=old"};
    const std::vector<ChangeCase> cases{
        {"none", {}, host},
        {"set, replace, remove", {"KIVCHG_NEW=a b=c", "KIVCHG_SWAP=new", "KIVCHG_DROP"},
         {"KIVCHG_KEEP=1", "KIVCHG_NEW=a b=c", "KIVCHG_SWAP=new"}},
        {"the last change of a name wins", {"KIVCHG_NEW=1", "KIVCHG_NEW", "KIVCHG_SWAP", "KIVCHG_SWAP=again"},
         {"KIVCHG_DROP=2", "KIVCHG_KEEP=1", "KIVCHG_SWAP=again"}},
        {"removing what is not there", {"KIVCHG_ABSENT"}, host},
        {"an empty value", {"KIVCHG_KEEP="}, {"KIVCHG_DROP=2", "KIVCHG_KEEP=", "KIVCHG_SWAP=old"}},
#ifdef _WIN32
        {"names ignore case", {"kivchg_drop", "KivChg_Swap=mixed"}, {"KIVCHG_KEEP=1", "KivChg_Swap=mixed"}},
#else
        {"names are exact", {"kivchg_drop", "KivChg_Swap=mixed"},
         {"KIVCHG_DROP=2", "KIVCHG_KEEP=1", "KIVCHG_SWAP=old", "KivChg_Swap=mixed"}},
#endif
    };
    kiv_process *p = childRecord({"environ"});
    const std::vector<std::string> unchanged = others(runForReport(p));
    EXPECT_NE(std::find_if(unchanged.begin(), unchanged.end(),
                           [](const std::string &e) { return e.rfind("PATH=", 0) == 0; }),
              unchanged.end());
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kiv_process_changeEnvironment(p, cVector(c.changes).data()), 1);
        const std::vector<std::string> report = runForReport(p);
        EXPECT_EQ(ours(report), c.seen);
        EXPECT_EQ(others(report), unchanged) << "a variable no change names is lost or changed";
    }

    // Applied to the host's environment as it is at each start.
    const char *change[] = {"KIVCHG_DROP", nullptr};
    ASSERT_EQ(kiv_process_changeEnvironment(p, change), 1);
    setHostVariable("KIVCHG_LATER", "x");
    EXPECT_EQ(ours(runForReport(p)), (std::vector<std::string>{"KIVCHG_KEEP=1", "KIVCHG_LATER=x", "KIVCHG_SWAP=old"}));
    setHostVariable("KIVCHG_LATER", nullptr);

    // Null makes none again.
    ASSERT_EQ(kiv_process_changeEnvironment(p, nullptr), 1);
    EXPECT_EQ(p->environmentChanges, nullptr);
    EXPECT_EQ(ours(runForReport(p)), host);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    for (const char *name : {"KIVCHG_KEEP", "KIVCHG_DROP", "KIVCHG_SWAP"}) setHostVariable(name, nullptr);
}

// Over an environment of the record's own, the changes apply to that one.
TEST(ChildSetting, EnvironmentChangesApplyToTheRecordsOwn) {
    kiv_process *p = childRecord({"environ"});
    const char *own[] = {"KIV_X=1", "KIV_Y=2", nullptr};
    const char *changes[] = {"KIV_Y", "KIV_Z=3", nullptr};
    ASSERT_EQ(kiv_process_setEnvironment(p, own), 1);
    ASSERT_EQ(kiv_process_changeEnvironment(p, changes), 1);
    EXPECT_EQ(sorted(runForReport(p)), (std::vector<std::string>{"KIV_X=1", "KIV_Z=3"}));
    const char *removeAll[] = {"KIV_X", "KIV_Y", nullptr};
    ASSERT_EQ(kiv_process_changeEnvironment(p, removeAll), 1);
    EXPECT_EQ(runForReport(p), std::vector<std::string>{});
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Changes without a name are refused, and the earlier ones stay.
TEST(ChildSetting, RefusedChangesKeepTheEarlierOnes) {
    const char *good[] = {"KIV_GOOD=1", nullptr};
    EXPECT_EQ(kiv_process_changeEnvironment(nullptr, good), 0);
    EXPECT_EQ(kiv_process_changeEnvironment(nullptr, nullptr), 0);
    kiv_process *p = childRecord({"environ"});
    const char *own[] = {"KIV_OWN=1", nullptr};
    ASSERT_EQ(kiv_process_setEnvironment(p, own), 1);
    ASSERT_EQ(kiv_process_changeEnvironment(p, good), 1);
    const char *kept = p->environmentChanges;
    const std::vector<std::vector<std::string>> refused{{""}, {"=value"}, {"KIV_OTHER=1", "=C:=C:\\"}};
    for (const std::vector<std::string> &changes : refused) {
        EXPECT_EQ(kiv_process_changeEnvironment(p, cVector(changes).data()), 0) << changes.back();
        EXPECT_EQ(p->environmentChanges, kept);
    }
    EXPECT_EQ(sorted(runForReport(p)), (std::vector<std::string>{"KIV_GOOD=1", "KIV_OWN=1"}));
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The program is found through the host's PATH, not the child's.
TEST(ChildSetting, ProgramIsFoundWithTheHostsPath) {
    const fs::path child(kivtest::childPath());
    const char *hostPath = std::getenv("PATH");
    const std::string savedPath = hostPath != nullptr ? hostPath : "";
    setHostVariable("PATH", child.parent_path().string().c_str());
    const std::string name = child.stem().string();
    kiv_process *p = kiv_process_create(name.c_str(), "environ", nullptr);
    const char *environment[] = {"PATH=kiv-nowhere", nullptr};
    ASSERT_EQ(kiv_process_setEnvironment(p, environment), 1);
    const std::vector<std::string> report = runForReport(p);
    // The same when the child's PATH is a change of the host's.
    ASSERT_EQ(kiv_process_setEnvironment(p, nullptr), 1);
    ASSERT_EQ(kiv_process_changeEnvironment(p, environment), 1);
    const std::vector<std::string> changed = runForReport(p);
    setHostVariable("PATH", savedPath.c_str());
    EXPECT_EQ(report, std::vector<std::string>{"PATH=kiv-nowhere"});
    EXPECT_NE(std::find(changed.begin(), changed.end(), "PATH=kiv-nowhere"), changed.end());
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// A program named by a path relative to the host's directory is the one
// there, whatever directory the child runs in.
TEST(ChildSetting, RelativeProgramIsFoundFromTheHostsDirectory) {
    const fs::path child(kivtest::childPath());
    const ScratchDirectory scratch("kiv_process relative program");
    const fs::path saved = fs::current_path();
    fs::current_path(child.parent_path());
    const std::string relative = (fs::path(".") / child.filename()).string();
    kiv_process *p = kiv_process_create(relative.c_str(), "cwd", nullptr);
    ASSERT_EQ(kiv_process_setDirectory(p, scratch.path.string().c_str()), 1);
    const std::vector<std::string> report = runForReport(p);
    fs::current_path(saved);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_TRUE(fs::equivalent(report[0], scratch.path)) << report[0];
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

}  // namespace
