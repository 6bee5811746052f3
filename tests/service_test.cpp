// ackSweep as acksweep.socket runs it: one run per connection, standard
// input and output the connection, every run appending to the one log.
// systemd-socket-activate stands in for systemd; and socat runs it as the
// reference says to where systemd does not run.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

using namespace sandbox;

namespace {

const char* const ACTIVATE = "/usr/bin/systemd-socket-activate";
const std::string SOCKET = IO_DIR + "/sock";

// A launcher that listens on SOCKET and starts one run per connection, in
// a process group of its own that the test ends as a whole.
class Listening : public TreeTest {
protected:
    virtual std::vector<std::string> launcher() = 0;
    void SetUp() override
    {
        TreeTest::SetUp();
        std::vector<std::string> args = launcher();
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its chatter about each connection, and the runs' diagnostics, go
        // to a file, kept when a test fails.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (IO_DIR + "/launcher.log").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawn(&launcher_, argv[0], &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
        ASSERT_TRUE(eventually([] { return exists(SOCKET); })) << "no socket at " << SOCKET;
    }
    void TearDown() override
    {
        if (launcher_ > 0) {
            kill(-launcher_, SIGTERM);
            waitpid(launcher_, nullptr, 0);
        }
        TreeTest::TearDown();
    }
    pid_t launcher_ = -1;
};

class Service : public Listening {
protected:
    void SetUp() override
    {
        if (!installed(ACTIVATE))
            GTEST_SKIP() << ACTIVATE << " is not installed (package systemd)";
        Listening::SetUp();
    }
    std::vector<std::string> launcher() override
    {
        return {ACTIVATE, "--listen=" + SOCKET, "--accept", "--inetd", SANDBOX_BIN};
    }
};

// The command that the reference gives for running without systemd, with
// this test's socket and program.
std::string documentedLauncher()
{
    const std::string doc = readFile(REFERENCE);
    const auto socat = doc.find("\nsocat UNIX-LISTEN:");
    const auto open = socat == std::string::npos ? socat : doc.rfind("```sh\n", socat);
    const auto to = open == std::string::npos ? open : doc.find("\n```", socat);
    if (to == std::string::npos)
        return {};
    const auto from = open + 6;
    std::string command = doc.substr(from, to + 1 - from);
    for (const auto& [path, here] :
         {std::pair<std::string, std::string>{"/run/acksweep.sock", SOCKET},
          {"/usr/bin/ackSweep", SANDBOX_BIN}}) {
        const auto at = command.find(path);
        if (at == std::string::npos)
            return {};
        command.replace(at, path.size(), here);
    }
    return command;
}

// socat as the launcher, started under umask 077 so that the command's own
// umask shows.
class WithoutSystemd : public Listening {
protected:
    void SetUp() override
    {
        if (!installed("/usr/bin/socat"))
            GTEST_SKIP() << "/usr/bin/socat is not installed (package socat)";
        if (!asRoot())
            GTEST_SKIP() << "needs root: the command is root's (setpriv drops root's capabilities)";
        const mode_t old = umask(077);
        Listening::SetUp();
        umask(old);
    }
    std::vector<std::string> launcher() override
    {
        const std::string command = documentedLauncher();
        EXPECT_FALSE(command.empty()) << "no socat command in " << REFERENCE;
        return {"/bin/sh", "-c", command};
    }
};

int connectOnce()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (SOCKET.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, SOCKET.c_str(), SOCKET.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The socket's file appears when it is bound, a moment before it listens;
// until then a connection is refused.
int connectToService()
{
    int fd = -1;
    eventually([&] {
        fd = connectOnce();
        return fd >= 0 || errno != ECONNREFUSED;
    });
    return fd;
}

// Reads fd until its end, for at most ten seconds.
bool readToEnd(int fd, std::string& got)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// A producer's connection and what it has read back on it.
struct Producer {
    int fd = -1;
    std::string trace;
};

constexpr int PRODUCERS = 4;
constexpr int ROUNDS = 150;

// Producer p's stream: plain lines of varying length, each followed by a
// marker for a file of p's own.
std::string lineOf(int p, int round)
{
    return "P" + std::to_string(p) + " line " + std::to_string(round) + " " +
           std::string(static_cast<std::size_t>(10 + (round * 37 + p * 11) % 400), '.') + "\n";
}

std::string nameOf(int p, int round)
{
    return "P" + std::to_string(p) + "F" + std::to_string(round);
}

// The producer that a log line belongs to, from its first bytes or the
// pending path in a record; -1 for a line that is no producer's whole line.
int ownerOf(const std::string& line)
{
    std::size_t at = std::string::npos;
    if (line.rfind('P', 0) == 0)
        at = 1;
    else if (line.rfind("\027P", 0) == 0)
        at = 2;
    else if (const auto path = line.find(PENDDIR + "/P"); path != std::string::npos)
        at = path + PENDDIR.size() + 2;
    if (at == std::string::npos || at >= line.size() || line[at] < '0' ||
        line[at] >= '0' + PRODUCERS)
        return -1;
    return line[at] - '0';
}

TEST_F(Service, ProducersConnectedAtOnceEachGetTheirOwnTraceAndShareOneWholeLog)
{
    const std::time_t started = std::time(nullptr);
    Producer producers[PRODUCERS];
    for (int p = 0; p < PRODUCERS; ++p) {
        producers[p].fd = connectToService();
        ASSERT_GE(producers[p].fd, 0) << SOCKET << ": " << std::strerror(errno);
        for (int r = 0; r < ROUNDS; ++r)
            ASSERT_NO_FATAL_FAILURE(writeFile(pend(nameOf(p, r)), "pending\n"));
    }
    // Every run is alive at once: each has answered its first marker while
    // all connections are still open.
    for (int r = 0; r < ROUNDS; ++r) {
        for (int p = 0; p < PRODUCERS; ++p) {
            const std::string piece = lineOf(p, r) + "\027" + nameOf(p, r) + "\n";
            ASSERT_EQ(::send(producers[p].fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(piece.size()))
                << "producer " << p << ": " << std::strerror(errno);
            if (r == 0) {
                Child reader;
                reader.out = producers[p].fd;
                ASSERT_TRUE(readUntil(reader, producers[p].trace, trace(pend(nameOf(p, 0)))))
                    << "producer " << p << " got no trace while the others were connected";
            }
        }
    }
    for (auto& producer : producers)
        ASSERT_EQ(shutdown(producer.fd, SHUT_WR), 0);

    for (int p = 0; p < PRODUCERS; ++p) {
        EXPECT_TRUE(readToEnd(producers[p].fd, producers[p].trace)) << "producer " << p;
        close(producers[p].fd);
        std::string want;
        for (int r = 0; r < ROUNDS; ++r)
            want += trace(pend(nameOf(p, r)));
        EXPECT_EQ(producers[p].trace, want) << "producer " << p;
    }

    // Each run has closed its log by the time its connection ends.  Split
    // the log by producer: each part must be that producer's stream with
    // its records, and nothing may be left over or torn.
    const std::string log = withStampsNamed(readFile(ACKLOG), started, std::time(nullptr));
    std::string got[PRODUCERS];
    for (std::size_t pos = 0; pos < log.size();) {
        const std::size_t end = log.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "log ends inside a line";
        const std::string line = log.substr(pos, end + 1 - pos);
        const int p = ownerOf(line);
        ASSERT_GE(p, 0) << "torn or foreign line at byte " << pos << ": " << line;
        got[p] += line;
        pos = end + 1;
    }
    for (int p = 0; p < PRODUCERS; ++p) {
        std::string want;
        for (int r = 0; r < ROUNDS; ++r)
            want += lineOf(p, r) + "\027" + nameOf(p, r) + "\n" + located(pend(nameOf(p, r)));
        EXPECT_TRUE(got[p] == want) << "producer " << p << "'s part of the log differs";
    }
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR)) << "named files left behind";
}

// The runs of this test's launcher: the sandbox program in its group.
std::vector<pid_t> runsOf(pid_t group)
{
    std::vector<pid_t> runs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (getpgid(pid) == group &&
            std::filesystem::read_symlink(entry.path() / "exe", ec) == SANDBOX_BIN)
            runs.push_back(pid);
    }
    return runs;
}

TEST_F(WithoutSystemd, SocatRunsOnePerConnectionWithTheUnitsSocketModeUmaskAndNoCapabilities)
{
    struct stat st {};
    ASSERT_EQ(stat(SOCKET.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U) << "the socket's mode";
    Producer producers[2];
    for (int p = 0; p < 2; ++p) {
        ASSERT_NO_FATAL_FAILURE(writeFile(pend(nameOf(p, 0)), "pending\n"));
        producers[p].fd = connectToService();
        ASSERT_GE(producers[p].fd, 0) << SOCKET << ": " << std::strerror(errno);
        const std::string marker = "\027" + nameOf(p, 0) + "\n";
        ASSERT_EQ(::send(producers[p].fd, marker.data(), marker.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(marker.size()));
        Child reader;
        reader.out = producers[p].fd;
        ASSERT_TRUE(readUntil(reader, producers[p].trace, trace(pend(nameOf(p, 0)))))
            << "producer " << p << " got no trace";
    }
    // Both runs are alive: one per connection, each on its connection
    // itself, as root without any capability or new privileges, umask 022.
    const std::vector<pid_t> runs = runsOf(launcher_);
    ASSERT_EQ(runs.size(), 2U) << "runs for two connections";
    for (const pid_t run : runs) {
        const std::string fd = "/proc/" + std::to_string(run) + "/fd/";
        std::error_code ec;
        const auto in = std::filesystem::read_symlink(fd + "0", ec).string();
        EXPECT_TRUE(in.rfind("socket:", 0) == 0 &&
                    std::filesystem::read_symlink(fd + "1", ec).string() == in)
            << "run " << run << ": standard input " << in << " is not also its output";
        for (const char* caps : {"CapEff", "CapPrm", "CapBnd", "CapInh", "CapAmb"})
            EXPECT_EQ(statusField(run, caps), "0000000000000000") << "run " << run << " " << caps;
        EXPECT_EQ(statusField(run, "NoNewPrivs"), "1") << "run " << run;
        EXPECT_EQ(statusField(run, "Umask"), "0022") << "run " << run;
        EXPECT_EQ(statusField(run, "Uid").substr(0, 1), "0") << "run " << run;
    }
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(shutdown(producers[p].fd, SHUT_WR), 0);
        EXPECT_TRUE(readToEnd(producers[p].fd, producers[p].trace));
        close(producers[p].fd);
        EXPECT_EQ(producers[p].trace, trace(pend(nameOf(p, 0)))) << "producer " << p;
        EXPECT_FALSE(exists(pend(nameOf(p, 0)))) << "producer " << p << "'s file stays";
    }
    ASSERT_EQ(stat(ACKLOG.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U) << "the log a run created";
}

// The python3 client that the reference gives, its socket this test's.
std::string documentedClient()
{
    const std::string doc = readFile(REFERENCE);
    const std::string opening = "python3 -c '\n";
    const auto from = doc.find(opening);
    const auto to = from == std::string::npos ? from : doc.find("\n'\n", from);
    if (to == std::string::npos)
        return {};
    std::string client = doc.substr(from + opening.size(), to + 1 - from - opening.size());
    const std::string path = "/run/acksweep.sock";
    if (const auto at = client.find(path); at != std::string::npos)
        client.replace(at, path.size(), SOCKET);
    return client;
}

// A client that sent all before it read would hang: ackSweep blocks on
// the trace it cannot write and stops reading.
TEST_F(Service, DocumentedClientPassesALargeBatch)
{
    const char* const python = "/usr/bin/python3";
    ASSERT_EQ(access(python, X_OK), 0) << python << " is not installed (package python3)";
    const std::string client = documentedClient();
    ASSERT_NE(client.find(SOCKET), std::string::npos) << "no client in " << REFERENCE;
    const auto names = numbered("M", 100000);
    const std::string input = markersFor(names);
    Options o;
    o.bin = python;
    o.args = {"-c", client};
    o.in = inputFile(input);
    const std::string outPath = IO_DIR + "/trace";
    o.out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(o.out, 0) << std::strerror(errno);
    const std::time_t started = std::time(nullptr);
    Child c = start(o);
    const int status = waitWithin(c, 60);
    close(o.in);
    close(o.out);
    ASSERT_EQ(exitCode(status), 0) << "the client hung (-1) or failed";
    std::string wantTrace;
    std::string wantLog;
    for (const auto& name : names) {
        wantTrace += trace(pend(name));
        wantLog += "\027" + name + "\n" + notFound(pend(name));
    }
    EXPECT_TRUE(readFile(outPath) == wantTrace) << "the trace differs";
    // The run has closed the log once the client has read to the end.
    EXPECT_TRUE(withStampsNamed(readFile(ACKLOG), started, std::time(nullptr)) == wantLog)
        << "the log differs";
}

}  // namespace
