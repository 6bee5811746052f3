// ackSweep while other processes change the pending tree under it, and
// with input that trickles in.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

using namespace sandbox;
using namespace std::string_literals;

namespace {

using cases::PrintTo;

class Race : public TreeTest {
protected:
    void TearDown() override
    {
        if (racer_ > 0) {
            kill(racer_, SIGKILL);
            waitpid(racer_, nullptr, 0);
        }
        TreeTest::TearDown();
    }
    // Runs body in a child process until the test ends.
    template <typename Body>
    void startRacer(Body body)
    {
        racer_ = fork();
        ASSERT_GE(racer_, 0);
        if (racer_ == 0) {
            for (;;)
                body();
        }
    }
    pid_t racer_ = -1;
};

// The outcome of each marker line in a log of marker lines only: the log
// must hold each line followed by whole records and nothing else.
std::map<std::string, int> outcomes(const std::string& log, const std::vector<std::string>& names)
{
    std::map<std::string, int> count;
    std::size_t pos = 0;
    auto eat = [&](const std::string& want) {
        if (log.compare(pos, want.size(), want) != 0)
            return false;
        pos += want.size();
        return true;
    };
    for (const auto& name : names) {
        const std::string path = pend(name);
        if (!eat("\x17" + name + "\n")) {
            count["torn"]++;
            return count;
        }
        if (eat(located(path))) {
            if (eat(notRemoved(path, "No such file or directory")))
                count["located, then not removed"]++;
            else
                count["located"]++;
        } else if (eat(notFound(path))) {
            count["not found"]++;
        } else if (eat(notValid(path))) {
            count["not valid"]++;
        } else {
            count["torn"]++;
            return count;
        }
    }
    if (pos != log.size())
        count["torn"]++;
    return count;
}

std::string describe(const std::map<std::string, int>& count)
{
    std::string s;
    for (const auto& [what, n] : count)
        s += what + ": " + std::to_string(n) + "; ";
    return s;
}

Result runMarkers(const std::vector<std::string>& names)
{
    return runSweep(markersFor(names));
}

TEST_F(Race, EntriesThatComeAndGoStillGetWholeRecords)
{
    startRacer([] {
        static unsigned n = 0;
        const std::string path = pend("R" + std::to_string(n++ % 8));
        if (n % 3 == 0)
            unlink(path.c_str());
        else
            close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    std::vector<std::string> names;
    names.reserve(20000);
    for (int i = 0; i < 20000; ++i)
        names.push_back("R" + std::to_string(i % 8));
    const Result r = runMarkers(names);
    EXPECT_EQ(exitCode(r.status), 0);
    const auto count = outcomes(r.log, names);
    EXPECT_EQ(count.count("torn"), 0U) << describe(count);
    EXPECT_GT(count.count("located"), 0U) << describe(count);
    RecordProperty("outcomes", describe(count));
}

// The directory that a name passes through is swapped, atomically and
// over and over, with a symbolic link to a directory outside.  Whatever
// the interleaving, the file outside stays.
TEST_F(Race, SwappedIntermediateDirectoryNeverLeadsOutside)
{
    writeFile(OUTSIDE + "/X", "outside\n");
    ASSERT_EQ(mkdir(pend("SUB").c_str(), 0755), 0);
    writeFile(pend("SUB/X"), "inside\n");
    ASSERT_EQ(symlink(OUTSIDE.c_str(), pend("SWAP").c_str()), 0);
    const int real = open(pend("SUB").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real, 0);
    const int pendfd = open(PENDDIR.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    startRacer([real, pendfd] {
        renameat2(pendfd, "SUB", pendfd, "SWAP", RENAME_EXCHANGE);
        close(openat(real, "X", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    const std::vector<std::string> names(20000, "SUB/X");
    const Result r = runMarkers(names);
    kill(racer_, SIGKILL);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(readFile(OUTSIDE + "/X"), "outside\n");
    const auto count = outcomes(r.log, names);
    EXPECT_EQ(count.count("torn"), 0U) << describe(count);
    RecordProperty("outcomes", describe(count));
    close(real);
    close(pendfd);
}

// Every record shows the pending directory as it was when its marker came.
TEST_F(Race, PendingDirectoryMissingThenMadeThenReplaced)
{
    ASSERT_EQ(rmdir(PENDDIR.c_str()), 0);
    Child c = start({});
    std::string out;
    auto marker = [&](const std::string& name) {
        send(c, "\x17" + name + "\n");
        out.clear();
        ASSERT_TRUE(readUntil(c, out, trace(pend(name))));
    };
    marker("A");
    ASSERT_EQ(mkdir(PENDDIR.c_str(), 0755), 0);
    writeFile(pend("A"), "a");
    writeFile(pend("B"), "b");
    marker("A");
    ASSERT_EQ(rename(PENDDIR.c_str(), (ROOT + "/pend.old").c_str()), 0);
    ASSERT_EQ(mkdir(PENDDIR.c_str(), 0755), 0);
    writeFile(pend("C"), "c");
    marker("B");
    marker("C");
    EXPECT_EQ(exitCode(finish(c)), 0);
    close(c.out);
    // A confined run removes nothing in a pending directory made after its
    // start.
    const auto settled = [](const std::string& path) {
        return located(path) +
               (ACKSWEEP_TESTS_CONFINED ? notRemoved(path, "Permission denied") : "");
    };
    EXPECT_EQ(logOf(c), "\027A\n" + notFound(pend("A")) + "\027A\n" + settled(pend("A")) +
                            "\027B\n" + notFound(pend("B")) + "\027C\n" + settled(pend("C")));
    EXPECT_TRUE(exists(ROOT + "/pend.old/B"));
    EXPECT_EQ(exists(pend("C")), ACKSWEEP_TESTS_CONFINED);
}

// The path of the pending directory is looked up once per read, at its
// first marker.  Renamed away while the first marker's record is being
// written (into a full FIFO log of one page), the second marker of the
// same read is still settled in the directory that the first one found.
TEST_F(Race, PendingDirectoryRenamedBetweenTwoMarkersOfOneRead)
{
    writeFile(pend("A"), "a");
    writeFile(pend("B"), "old b");
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    const std::string filler(4095, 'f');
    const int writer = open(ACKLOG.c_str(), O_WRONLY | O_CLOEXEC);
    const ssize_t filled = write(writer, (filler + "\n").data(), 4096);
    close(writer);
    ASSERT_EQ(filled, 4096);
    Options o;
    o.in = inputFile("\027A\n\027B\n");
    o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Child c = start(o);
    // Input and trace never wait: asleep, the run waits in the write
    // that comes before A's removal.
    ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
    const std::string old = ROOT + "/pend.old";
    ASSERT_EQ(rename(PENDDIR.c_str(), old.c_str()), 0);
    ASSERT_EQ(mkdir(PENDDIR.c_str(), 0755), 0);
    writeFile(pend("B"), "new b");
    const std::string log = readRest(reader);
    EXPECT_EQ(exitCode(finishWithin(c, 20)), 0);
    EXPECT_EQ(withStampsNamed(log, c.started, std::time(nullptr)),
              filler + "\n\027A\n" + located(pend("A")) + "\027B\n" + located(pend("B")));
    EXPECT_FALSE(exists(old + "/A"));
    EXPECT_FALSE(exists(old + "/B")) << "B was not settled where A was";
    EXPECT_EQ(readFile(pend("B")), "new b");
    close(reader);
    close(o.in);
    close(o.out);
}

// The pending directory is renamed away between two reads.  The path is
// looked up again at the second read's first marker that needs the
// directory, even when a marker before it in that read failed without
// it: no marker of the second read settles anything in the old one.
struct LookupCase {
    const char* label;
    std::string first;   // the second read's first marker
    std::string record;  // what it gets
    bool remade;         // a new pending directory is made at the path
};

const std::vector<LookupCase> LOOKUP_CASES = {
    {"AfterARefusedName", "../x", notValid(pend("../x")), true},
    {"AfterAMarkerThatFoundNoDirectory", "A2", notFound(pend("A2")), false},
};

class Lookup : public Race, public testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, RenamedPendingDirectorySettlesNothingOfTheNextRead)
{
    const LookupCase& k = GetParam();
    touchAll({"A", "B"});
    Child c = start({});
    std::string out;
    send(c, "\027A\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    const std::string old = ROOT + "/pend.old";
    ASSERT_EQ(rename(PENDDIR.c_str(), old.c_str()), 0);
    if (k.remade) {
        ASSERT_EQ(mkdir(PENDDIR.c_str(), 0755), 0);
    }
    send(c, "\x17" + k.first + "\n\027B\n");
    EXPECT_EQ(exitCode(finishWithin(c, 20)), 0);
    close(c.out);
    EXPECT_EQ(logOf(c), "\027A\n" + located(pend("A")) + "\x17" + k.first + "\n" + k.record +
                            "\027B\n" + notFound(pend("B")));
    EXPECT_TRUE(exists(old + "/B")) << "B was settled in the directory renamed away";
}

INSTANTIATE_TEST_SUITE_P(PerRead, Lookup, testing::ValuesIn(LOOKUP_CASES), label);

TEST_F(Race, InputOneByteAtATimeGivesTheSameOutput)
{
    const std::string input = "first\n\027K1\n" + std::string(2100, 'L') + "\027K2 x\n" +
                              "a\0b\n\027K3\0c\n"s + "tebe\027MISSING\n\027K4";
    auto files = [] {
        for (const char* f : {"K1", "K2", "K3", "K4"})
            writeFile(pend(f), "k");
    };
    files();
    const Result whole = runSweep(input);
    ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    files();

    Child c = start({});
    for (const char byte : input) {
        send(c, std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int status = finish(c);
    const std::string out = readRest(c.out);
    close(c.out);
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_EQ(out, whole.out);
    EXPECT_EQ(logOf(c), whole.log);
}

}  // namespace
