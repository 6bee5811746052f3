// A power cut in the middle of a run.  The log directory and the pending
// directory lie on crashfs, which keeps volatile what a disk may still
// lose; the run is killed at a random moment, and the unmount then drops
// all that was volatile.  A durable build must leave no removed pending
// file without its located record in the log that the log's path leads
// to after the cut, links followed, or in one that a rotation renamed.
// The normal build, which syncs nothing, must lose records every time:
// that shows that the cut is real.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

using namespace sandbox;

namespace {

using cases::PrintTo;

// The sandbox's tree is the mount point: both builds' paths lie on it.
// DISK is the backing directory, what the disk holds.
const std::string DISK = std::string(POWERCUT_ROOT) + "/disk";
const std::string MNT = ROOT;
const std::string OTHER_DIR = "/other";  // beside the log directory, on the same file system
const std::string MID_DIR = "/mid";      // where a chain of links passes
const std::string LOG_NAME = "/logs/vesk_ack.log";

constexpr int FILES = 240;
constexpr int BATCH = 20;  // markers per write into the run's input
constexpr int ROTATIONS = 3;
constexpr int TRIALS = 5;

std::string name(int i)
{
    return "P" + std::to_string(i);
}

// Made on the disk before the mount, so durable.
void makeDisk()
{
    for (const std::string& dir :
         {std::string(), std::string("/logs"), std::string("/pend"), OTHER_DIR, MID_DIR})
        ASSERT_EQ(mkdir((DISK + dir).c_str(), 0755), 0)
            << DISK + dir << ": " << std::strerror(errno);
    for (int i = 0; i < FILES; ++i)
        ASSERT_NO_FATAL_FAILURE(writeFile(DISK + "/pend/" + name(i), "pending\n"));
}

// Where the log is when the run starts, and what the test does to it a
// few times while the run goes.
struct SetUpCase {
    const char* label;
    void (*onDisk)();                       // before the mount: durable
    void (*beforeRun)();                    // through the mount, just before the run
    void (*during)(std::size_t) = nullptr;  // the k-th time, from 1
    bool rotated = false;                   // during renamed it to ACKLOG.k
};

void nothing() {}

// As logrotate renames, without a sync: until the run syncs the log
// directory, which it does when it makes the new log, the old log has no
// name on the disk.
void rotate(std::size_t k)
{
    const std::string to = ACKLOG + "." + std::to_string(k);
    ASSERT_EQ(rename(ACKLOG.c_str(), to.c_str()), 0) << std::strerror(errno);
}

// The log moved into a directory made for it, which then takes the log
// directory's name: the path leads to the same file, through a directory
// whose name and entries are volatile until the run syncs them.  The
// file is linked there first, so that the path never leads to a place
// where the run could make another log; its old name stays, in the old
// directory renamed away, which is volatile too.  (Removing it would
// leave the file system nothing to serve the run's descriptor with.)
void moveIntoANewDirectory(std::size_t k)
{
    const std::string made = MNT + "/new" + std::to_string(k);
    const std::string old = MNT + "/old" + std::to_string(k);
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(link(ACKLOG.c_str(), (made + "/vesk_ack.log").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rename(LOG_DIR.c_str(), old.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(rename(made.c_str(), LOG_DIR.c_str()), 0) << std::strerror(errno);
}

const std::vector<SetUpCase> SETUPS = {
    {"LogCreatedByTheRun", nothing, nothing},
    {"LogThatExisted", [] { writeFile(DISK + LOG_NAME, "an earlier run's line\n"); }, nothing},
    // Another instance made it, and synced its data but not its directory.
    {"LogJustCreatedByAnotherProcess", nothing,
     [] {
         const int fd = open(ACKLOG.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         const std::string line = "another instance's line\n";
         const bool written =
             fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             fdatasync(fd) == 0;
         const int err = errno;
         ASSERT_TRUE(fd >= 0 && close(fd) == 0 && written) << ACKLOG << ": " << std::strerror(err);
     }},
    {"LogPathIsALinkToANewFile",
     [] {
         ASSERT_EQ(symlink((".." + OTHER_DIR + "/ack.log").c_str(), (DISK + LOG_NAME).c_str()), 0)
             << std::strerror(errno);
     },
     nothing},
    {"RotatedDuringTheRun", nothing, nothing, rotate, true},
    // Links made through the mount, so volatile until their directories
    // are synced: a chain of two, the first relative, the second absolute.
    {"LogPathIsAChainOfTwoLinksJustMade", nothing,
     [] {
         const std::string hop = MNT + MID_DIR + "/hop.log";
         ASSERT_EQ(symlink((".." + MID_DIR + "/hop.log").c_str(), ACKLOG.c_str()), 0)
             << std::strerror(errno);
         ASSERT_EQ(symlink((MNT + OTHER_DIR + "/real.log").c_str(), hop.c_str()), 0)
             << std::strerror(errno);
     }},
    {"LogDirectoryIsALinkJustMade", nothing,
     [] {
         ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(symlink(OTHER_DIR.substr(1).c_str(), LOG_DIR.c_str()), 0)
             << std::strerror(errno);
     }},
    // Made through the mount, so its name is volatile until its parent,
    // the mount's root, is synced.
    {"LogDirectoryJustMade", nothing,
     [] {
         ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(mkdir(LOG_DIR.c_str(), 0755), 0) << std::strerror(errno);
     }},
    {"LogMovedIntoANewDirectoryDuringTheRun", nothing, nothing, moveIntoANewDirectory},
};

// When, counted in removed files, the test changes the log and kills the
// run.  Each change lies in a batch of its own and the kill in a later
// one, so that the run has looked at its path again before it is killed:
// a kill between a rename and the run's next look at its path could take
// records that no run can keep, as the rename's old name is gone at once.
struct Schedule {
    std::vector<int> rotateAfter;
    int killAfter = 0;
    int killDelayMicros = 0;
};

Schedule scheduleFor(unsigned seed, bool changed)
{
    std::mt19937 rng(seed);
    const auto upTo = [&rng](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    Schedule s;
    s.killAfter = upTo(changed ? (ROTATIONS + 1) * BATCH : 0, FILES - 1);
    s.killDelayMicros = upTo(0, 200);
    if (changed) {
        const int batches = s.killAfter / BATCH;
        std::set<int> chosen;
        while (static_cast<int>(chosen.size()) < ROTATIONS)
            chosen.insert(upTo(0, batches - 1));
        for (const int b : chosen)
            s.rotateAfter.push_back(b * BATCH + upTo(0, BATCH - 1));
    }
    return s;
}

bool goneFromDisk(int i)
{
    return !exists(DISK + "/pend/" + name(i));
}

// What a power cut left of one trial.
struct Outcome {
    int gone = 0;           // pending files removed
    std::vector<int> lost;  // of them, those without a located record
};

class PowerCut : public testing::TestWithParam<SetUpCase> {
protected:
    pid_t fs = -1;
    Child run;

    void SetUp() override;
    void TearDown() override;
    void mountDisk();
    void cut();
    void drive(const Schedule& s);
    Outcome trial(const std::string& bin, unsigned seed);
};

// The mounts of this test live in a mount namespace of its own, made
// before any thread, so that none outlives the test process however it
// ends.
std::string privateMounts()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    return "";
}

void PowerCut::SetUp()
{
    if (std::string_view(CRASHFS_BIN).empty())
        GTEST_SKIP() << "built without libfuse3 (libfuse3-dev and pkg-config; bash .ci/deps "
                        "installs them): no power-cut file system";
    if (!asRoot())
        GTEST_SKIP() << "needs root to mount the power-cut file system";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse: " << std::strerror(errno);
    static const std::string why = privateMounts();
    ASSERT_EQ(why, "");
}

void PowerCut::TearDown()
{
    if (run.pid > 0) {
        kill(run.pid, SIGKILL);
        finish(run);
    }
    if (fs > 0) {
        umount2(MNT.c_str(), MNT_DETACH);
        kill(fs, SIGKILL);
        waitpid(fs, nullptr, 0);
    }
    if (!HasFailure())
        removeTree(POWERCUT_ROOT);
}

// Starts crashfs over DISK and waits until it is mounted.
void PowerCut::mountDisk()
{
    ASSERT_EQ(mkdir(MNT.c_str(), 0755), 0) << MNT << ": " << std::strerror(errno);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0) << std::strerror(errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
    std::string bin = CRASHFS_BIN;
    std::string disk = DISK;
    std::string mnt = MNT;
    std::string fd = "3";
    char* argv[] = {bin.data(), disk.data(), mnt.data(), fd.data(), nullptr};
    const int rc = posix_spawn(&fs, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(ready[1]);
    char byte = 0;
    const ssize_t n = rc == 0 ? read(ready[0], &byte, 1) : -1;
    close(ready[0]);
    if (rc != 0)
        fs = -1;
    ASSERT_EQ(rc, 0) << "spawn " << CRASHFS_BIN << ": " << std::strerror(rc);
    ASSERT_EQ(n, 1) << "crashfs ended before it was mounted (its own message above)";
}

// The power cut: the unmount makes crashfs drop all that is volatile.
void PowerCut::cut()
{
    ASSERT_EQ(umount2(MNT.c_str(), 0), 0) << MNT << ": " << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(fs, &status, 0), fs);
    fs = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "crashfs could not play the cut, status " << status;
}

// Feeds the run its markers a batch at a time, each when the last is
// settled, changes the log and kills the run as s says.
void PowerCut::drive(const Schedule& s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HARNESS_SECONDS);
    int sent = 0;
    int gone = 0;
    std::size_t rotations = 0;
    while (gone <= s.killAfter) {
        if (gone == sent) {
            std::string batch;
            for (int i = sent; i < sent + BATCH; ++i)
                batch += "line " + std::to_string(i) + " of the stream\n\x17" + name(i) + "\n";
            ASSERT_NO_FATAL_FAILURE(send(run, batch));
            sent += BATCH;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        while (gone < sent && goneFromDisk(gone))
            ++gone;
        if (rotations < s.rotateAfter.size() && gone > s.rotateAfter[rotations]) {
            ++rotations;
            ASSERT_NO_FATAL_FAILURE(GetParam().during(rotations));
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the run settled only " << gone << " files";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(s.killDelayMicros));
    ASSERT_EQ(kill(run.pid, SIGKILL), 0) << std::strerror(errno);
    EXPECT_EQ(exitCode(finish(run)), 1000 + SIGKILL) << "the run ended before it was killed";
    run.pid = -1;
}

// What the log's path leads to after the cut, and the names a rotation
// gave: the disk put back at the mount point, so that links, absolute
// ones too, are followed as the machine would once the power is back.
std::string logsOnDisk(std::size_t rotations)
{
    if (::mount(DISK.c_str(), MNT.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "bind " << DISK << " at " << MNT << ": " << std::strerror(errno);
        return "";
    }
    std::string all;
    for (std::size_t r = 0; r <= rotations; ++r) {
        const std::string log = readFile(r == 0 ? ACKLOG : ACKLOG + "." + std::to_string(r));
        if (log != "<not a regular file>")
            all += log;
    }
    EXPECT_EQ(umount2(MNT.c_str(), 0), 0) << MNT << ": " << std::strerror(errno);
    return all;
}

// One run from a fresh disk to what the power cut left.
Outcome PowerCut::trial(const std::string& bin, unsigned seed)
{
    Outcome o;
    const SetUpCase& k = GetParam();
    // The tree lies in a shared directory: never empty what another user
    // put at its name.
    struct stat st {};
    if (lstat(POWERCUT_ROOT, &st) == 0 && !(S_ISDIR(st.st_mode) && st.st_uid == geteuid())) {
        ADD_FAILURE() << POWERCUT_ROOT << " exists and is not a directory of this user's";
        return o;
    }
    removeTree(POWERCUT_ROOT);
    EXPECT_EQ(mkdir(POWERCUT_ROOT, 0755), 0) << POWERCUT_ROOT << ": " << std::strerror(errno);
    makeDisk();
    if (!HasFatalFailure())
        k.onDisk();
    if (!HasFatalFailure())
        mountDisk();
    if (!HasFatalFailure())
        k.beforeRun();
    if (HasFatalFailure())
        return o;
    Options opts;
    opts.bin = bin;
    opts.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    run = start(opts);
    close(opts.out);
    const Schedule s = scheduleFor(seed, k.during != nullptr);
    drive(s);
    if (HasFatalFailure())
        return o;
    const std::time_t started = run.started;
    cut();
    if (HasFatalFailure())
        return o;
    const std::string logs = withStampsNamed(logsOnDisk(k.rotated ? s.rotateAfter.size() : 0),
                                             started, std::time(nullptr));
    for (int i = 0; i < FILES; ++i) {
        if (!goneFromDisk(i))
            continue;
        ++o.gone;
        if (logs.find(located(pend(name(i)))) == std::string::npos)
            o.lost.push_back(i);
    }
    return o;
}

// A seed from ACKSWEEP_POWERCUT_SEED re-runs a failed trial.
unsigned firstSeed()
{
    if (const char* given = std::getenv("ACKSWEEP_POWERCUT_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

std::string lostNames(const std::vector<int>& lost)
{
    std::string names;
    for (std::size_t i = 0; i < lost.size() && i < 8; ++i)
        names += " " + name(lost[i]);
    return lost.size() > 8 ? names + " ..." : names;
}

TEST_P(PowerCut, DurableBuildKeepsTheRecordOfEveryRemovedFile)
{
    const unsigned seed = firstSeed();
    for (unsigned t = 0; t < TRIALS; ++t) {
        SCOPED_TRACE("ACKSWEEP_POWERCUT_SEED=" + std::to_string(seed + t));
        const Outcome o = trial(SANDBOX_BIN, seed + t);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_GT(o.gone, 0);
        EXPECT_TRUE(o.lost.empty()) << o.lost.size() << " of " << o.gone
                                    << " removed files lost their record:" << lostNames(o.lost);
    }
}

// The same run, with a build that syncs nothing: the cut must take
// records, or it is no cut.
TEST_P(PowerCut, NormalBuildLosesRecords)
{
    const unsigned seed = firstSeed();
    for (unsigned t = 0; t < TRIALS; ++t) {
        SCOPED_TRACE("ACKSWEEP_POWERCUT_SEED=" + std::to_string(seed + t));
        const Outcome o = trial(NORMAL_BIN, seed + t);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_GT(o.gone, 0);
        EXPECT_FALSE(o.lost.empty()) << "all " << o.gone << " removed files kept their record";
    }
}

INSTANTIATE_TEST_SUITE_P(Log, PowerCut, testing::ValuesIn(SETUPS), label);

// The last row of the table of changes a run follows (Log/Change in
// logfile_test.cpp), which needs a FUSE file system: a change on the
// server's side, here a rotation in the backing directory, makes no
// event, so a log directory on FUSE is never trusted to the watch and
// the path is looked up before every write-out.  crashfs caches no entry
// or attribute, so the next write-out sees the change.
class FuseLog : public PowerCut {};

TEST_F(FuseLog, ChangeOnTheServersSideIsFollowedByTheNextWriteOut)
{
    std::filesystem::create_directories(DISK + "/logs");
    std::filesystem::create_directories(DISK + "/pend");
    ASSERT_NO_FATAL_FAILURE(mountDisk());
    Options o;
    o.bin = NORMAL_BIN;
    run = start(o);
    send(run, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(MNT + LOG_NAME) == "one\n"; }));
    ASSERT_EQ(rename((DISK + LOG_NAME).c_str(), (DISK + LOG_NAME + ".1").c_str()), 0);
    send(run, "two\n");
    EXPECT_EQ(exitCode(finishWithin(run, HARNESS_SECONDS)), 0);
    run.pid = -1;
    close(run.out);
    EXPECT_EQ(readFile(MNT + LOG_NAME), "two\n");
    EXPECT_EQ(readFile(DISK + LOG_NAME + ".1"), "one\n");
}

}  // namespace
