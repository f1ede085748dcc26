// Making records: what is copied, what is counted, what fails.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kiv_process.h"
#include "failing_allocations.h"
#include "test_support.h"

namespace {

// One case for kiv_process_createv: the name labels the case in the test output, and an empty
// expected list means the call must give a null record.
struct VectorCase {
    const char *name;
    friend std::ostream &operator<<(std::ostream &os, const VectorCase &c) { return os << c.name; }
    std::vector<const char *> vector;  // as given, nulls included
    std::vector<std::string> expected; // the record's argv; empty: null record
};

class RecordFromVector : public ::testing::TestWithParam<VectorCase> {};

// Each expected argument is compared by text and by address, so a record that kept the caller's
// pointers would fail even with equal text.
TEST_P(RecordFromVector, CopiesUpToTheFirstNull) {
    const VectorCase &c = GetParam();
    kiv_process *p = kiv_process_createv(c.vector.data());
    if (c.expected.empty()) {
        EXPECT_EQ(p, nullptr);
        return;
    }
    ASSERT_NE(p, nullptr);
    // Only the entries before the first null count: {"a", "b", nullptr, "c", nullptr} gives argc
    // 2.
    ASSERT_EQ(p->argc, static_cast<int>(c.expected.size()));
    for (int i = 0; i < p->argc; ++i) {
        EXPECT_EQ(p->argv[i], c.expected[static_cast<size_t>(i)]);
        EXPECT_NE(p->argv[i], c.vector[static_cast<size_t>(i)]) << "a copy, not the caller's string";
    }
    // The copied argv ends with its own null at index argc, as an exec-style vector needs.
    EXPECT_EQ(p->argv[p->argc], nullptr);
    EXPECT_STREQ(p->program, c.expected[0].c_str());
    EXPECT_NE(p->program, p->argv[0]) << "program and argv[0] are separate copies";
    // A record that was never started holds no child, no pipes and no files, so every one of these
    // fields is zero or null.
    EXPECT_EQ(p->process, nullptr);
    EXPECT_EQ(p->fromHandle, nullptr);
    EXPECT_EQ(p->toHandle, nullptr);
    EXPECT_EQ(p->fromFd, 0);
    EXPECT_EQ(p->toFd, 0);
    EXPECT_EQ(p->fromFile, nullptr);
    EXPECT_EQ(p->toFile, nullptr);
    EXPECT_EQ(p->alive, 0);
    EXPECT_EQ(p->ownsConsole, 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Empty strings and strings of spaces are entries like any other; only a null ends the vector, and
// a null first entry gives no record.
INSTANTIATE_TEST_SUITE_P(
    Record, RecordFromVector,
    ::testing::Values(
        VectorCase{"NullEntryZero", {nullptr}, {}},
        VectorCase{"ProgramAlone", {"prog", nullptr}, {"prog"}},
        VectorCase{"StopsAtFirstNull", {"a", "b", nullptr, "c", nullptr}, {"a", "b"}},
        VectorCase{"EmptyStrings", {"", "", "x", nullptr}, {"", "", "x"}},
        VectorCase{"Spaces", {"p", "a b", " ", nullptr}, {"p", "a b", " "}}),
    [](const ::testing::TestParamInfo<VectorCase> &param) { return std::string(param.param.name); });

TEST(Record, NullVectorAndNullProgramGiveNull) {
    EXPECT_EQ(kiv_process_createv(nullptr), nullptr);
    // A null program gives null even when arguments follow it.
    EXPECT_EQ(kiv_process_create(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(kiv_process_create(nullptr, nullptr), nullptr);
}

TEST(Record, CreateMatchesCreatev) {
    kiv_process *alone = kiv_process_create("prog", nullptr);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->argc, 1);
    EXPECT_STREQ(alone->argv[0], "prog");
    EXPECT_EQ(alone->argv[1], nullptr);
    kiv_process_release(alone, KIV_PROCESS_STOP_WAIT);

    // The variadic create stops at its first nullptr, so "ignored" is never read and argc is 4.
    kiv_process *p = kiv_process_create("prog", "-x", "", "file", nullptr, "ignored", nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->argc, 4);
    EXPECT_STREQ(p->argv[1], "-x");
    EXPECT_STREQ(p->argv[2], "");
    EXPECT_STREQ(p->argv[3], "file");
    EXPECT_EQ(p->argv[4], nullptr);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// The records must hold their own copies: the buffers are overwritten after creation (their
// terminators kept) and the vector's slot is pointed elsewhere, yet both records still read the
// first strings.
TEST(Record, CallerMayOverwriteItsStrings) {
    char program[] = "program";
    char argument[] = "argument";
    const char *vector[] = {program, argument, nullptr};
    kiv_process *p = kiv_process_createv(vector);
    kiv_process *q = kiv_process_create(program, argument, nullptr);
    std::memset(program, 'X', sizeof program - 1);
    std::memset(argument, 'Y', sizeof argument - 1);
    vector[1] = "changed";
    for (kiv_process *r : {p, q}) {
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->program, "program");
        EXPECT_STREQ(r->argv[0], "program");
        EXPECT_STREQ(r->argv[1], "argument");
        kiv_process_release(r, KIV_PROCESS_STOP_WAIT);
    }
}

TEST(Record, NewRecordAnswersNothing) {
    kiv_process *p = kiv_process_create("prog", nullptr);
    ASSERT_NE(p, nullptr);
    // Before any start, every getter gives zero or null.
    EXPECT_EQ(kiv_process_getFromFd(p), 0);
    EXPECT_EQ(kiv_process_getToFd(p), 0);
    EXPECT_EQ(kiv_process_getFromFile(p), nullptr);
    EXPECT_EQ(kiv_process_getToFile(p), nullptr);
    EXPECT_EQ(kiv_process_isAlive(p), 0);
    EXPECT_EQ(kiv_process_getId(p), 0);
    kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
}

// Every allocation fails in turn: the call gives null and leaves nothing
// behind (the leak checker of the sanitizer build sees the rest), until the
// allocations run out and the call succeeds.
TEST(Record, EachFailedAllocationGivesNull) {
    // Three arguments, so that argv[2] on success shows the last copy was made whole.
    const char *vector[] = {"prog", "one", "two", nullptr};
    using Make = kiv_process *(*)(const char *const *);
    // Pairs a way of making the record with the number of allocations it makes, which is also how
    // many failures come before the first success.
    struct Maker {
        Make make;
        int allocations;
    };
    const Maker makers[] = {
        // The record is one block with its vector and strings.
        {[](const char *const *v) { return kiv_process_createv(v); }, 1},
        // A temporary vector and its three copies, then the record.
        {[](const char *const *v) { return kiv_process_create(v[0], v[1], v[2], nullptr); }, 5},
    };
    for (const Maker &maker : makers) {
        // The callback gets the index of the allocation to fail and answers true once the call
        // succeeds; the count that comes back is how many calls gave null, so it must equal
        // maker.allocations.
        const long failures = kivtest::failEachAllocationInTurn([&](long n) {
            kiv_process *p = kivtest::withAllocationFailing(n, [&] { return maker.make(vector); });
            if (p == nullptr) return false;
            EXPECT_STREQ(p->argv[2], "two");
            kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
            return true;
        });
        EXPECT_EQ(failures, maker.allocations);
    }
}

// The settings' copies fail in turn: 0, and the earlier setting stays.
TEST(Record, EachFailedAllocationOfASettingKeepsTheEarlierOne) {
    using Set = int (*)(kiv_process *);
    // A setter paired with a pointer to the record field it fills, so one loop can check all three
    // settings.
    struct Setting {
        const char *name;
        Set set;
        char *kiv_process::*field;
    };
    const Setting settings[] = {
        {"directory", [](kiv_process *p) { return kiv_process_setDirectory(p, "somewhere"); },
         &kiv_process::directory},
        {"environment", [](kiv_process *p) {
             static const char *const v[] = {"A=1", "B=2", nullptr};
             return kiv_process_setEnvironment(p, v);
         },
         &kiv_process::environment},
        {"environment changes", [](kiv_process *p) {
             static const char *const v[] = {"A=1", "B", nullptr};
             return kiv_process_changeEnvironment(p, v);
         },
         &kiv_process::environmentChanges},
    };
    for (const Setting &setting : settings) {
        SCOPED_TRACE(setting.name);
        kiv_process *p = kiv_process_create("prog", nullptr);
        // A first setting that succeeds gives a value for a failed one to keep.
        ASSERT_EQ(setting.set(p), 1);
        // The pointer itself is saved: after a failure the field must hold the very same block,
        // not just the same text.
        const char *earlier = p->*(setting.field);
        const long failures = kivtest::failEachAllocationInTurn([&](long n) {
            if (kivtest::withAllocationFailing(n, [&] { return setting.set(p); }) == 1) return true;
            EXPECT_EQ(p->*(setting.field), earlier);
            return false;
        });
        // Each setting copies its data into one block, so exactly one allocation can fail before
        // the call succeeds.
        EXPECT_EQ(failures, 1) << "one block each";
        kiv_process_release(p, KIV_PROCESS_STOP_WAIT);
    }
}

}  // namespace
