// The tree the end-to-end tests work in: its paths, as the sandbox build
// has them built in, made anew for each test and removed after it, and
// the files in it written and read.
#pragma once

#include "readall.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sandbox {

const std::string ROOT = SANDBOX_ROOT;
const std::string LOG_DIR = ROOT + "/logs";
const std::string ACKLOG = LOG_DIR + "/vesk_ack.log";
const std::string PENDDIR = ROOT + "/pend";
const std::string OUTSIDE = ROOT + "/outside";  // beside the pending directory
const std::string IO_DIR = ROOT + "/io";
constexpr std::size_t KIB = 1024;
// A chunk of the longest length: a longer line goes on in the next one.
const std::string LONG_2047(2047, 'x');

// Gives path and everything beneath it to uid and gid owner.
inline void handTree(const std::string& path, uid_t owner)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ASSERT_EQ(lchown(it->path().c_str(), owner, owner), 0)
            << it->path() << ": " << std::strerror(errno);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
}

inline void removeTree(const std::string& path)
{
    std::error_code ec;
    // Directories a test made unwritable must not keep their entries.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    std::filesystem::remove_all(path, ec);
}

inline void makeTree()
{
    // The tree lies in a shared directory: never empty what another user
    // put at its name.
    struct stat st {};
    if (lstat(ROOT.c_str(), &st) == 0) {
        ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            << ROOT << " exists and is not a directory of this user's";
    }
    removeTree(ROOT);
    // chmod too, so that the umask cannot keep other users out.
    for (const auto& dir : {ROOT, LOG_DIR, PENDDIR, OUTSIDE, IO_DIR})
        ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0)
            << dir << ": " << std::strerror(errno);
}

// A test in a fresh tree, removed again when the test passes (kept to
// look at when it fails).  A tree the test gave to another user is taken
// back, kept or not, so that the next test's may be made.
class TreeTest : public testing::Test {
protected:
    void SetUp() override { makeTree(); }
    void TearDown() override
    {
        struct stat st {};
        if (geteuid() == 0 && lstat(ROOT.c_str(), &st) == 0 && st.st_uid != 0)
            handTree(ROOT, 0);
        if (!HasFailure())
            removeTree(ROOT);
    }
};

inline void writeFile(const std::string& path, std::string_view data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    const int err = errno;
    const bool closed = fd >= 0 && close(fd) == 0;
    ASSERT_TRUE(written && closed) << path << ": " << std::strerror(err);
}

inline std::string readFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return "<not a regular file>";
    }
    std::string all = readRest(fd);
    close(fd);
    return all;
}

// A pending file.
inline void touch(const std::string& path)
{
    writeFile(path, "pending\n");
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::string pend(const std::string& name)
{
    return PENDDIR + "/" + name;
}

inline std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

inline void touchAll(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        writeFile(pend(name), "pending\n");
}

// A file of the given bytes, opened for reading, as a child's input.
inline int inputFile(std::string_view data)
{
    const std::string path = IO_DIR + "/stdin";
    writeFile(path, data);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// A FIFO at the log's path and its read end, opened without waiting for
// a writer and then made blocking; -1 on failure.
inline int fifoLog()
{
    if (mkfifo(ACKLOG.c_str(), 0644) != 0)
        return -1;
    const int reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0)
        fcntl(reader, F_SETFL, 0);
    return reader;
}

// Everything a FIFO or pipe holds now, without waiting.
inline std::string takeAll(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string all = readRest(fd);
    fcntl(fd, F_SETFL, flags);
    return all;
}

}  // namespace sandbox
