// The whole read loop over a byte stream, against a scratch pending
// directory that holds files, a directory, a socket-free mix of links that
// lead outside, and a subdirectory.  The log must be every chunk (cut at
// its first NUL) followed, for a marker chunk, by one outcome record or a
// located record and a not-removed one; the trace must be one line per
// marker; a name with a .. part gets the not-valid record, no entry may
// be gone without its located record, and nothing outside the pending
// directory may change.
#include "marker_rule.hpp"
#include "readall.hpp"
#include "readloop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* STAMP = "01/02/2026 03:04:05";

struct Scratch {
    std::string pend;
    std::string outside;
};

void writeFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x\n", 2) != 2 || close(fd) != 0)
        std::abort();
}

// The regular files of the pending tree; LF is a link to a file outside.
constexpr const char* FILES[] = {"F0", "F1", "F2", "SUB/F0", "SUB/DIR/F1"};

// The scratch tree's root: a plain array, still there when the exit
// handler removes the tree.
char* scratchRoot()
{
    static char root[] = "/tmp/fuzz_cycle.XXXXXX";
    return root;
}

void removeScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(scratchRoot(), ec);
}

const Scratch& scratch()
{
    static const Scratch s = [] {
        if (mkdtemp(scratchRoot()) == nullptr || std::atexit(removeScratch) != 0)
            std::abort();
        const std::string root = scratchRoot();
        Scratch made{root + "/pend", root + "/outside"};
        std::filesystem::create_directories(made.outside + "/dir");
        writeFile(made.outside + "/keep");
        writeFile(made.outside + "/dir/keep");
        return made;
    }();
    return s;
}

void resetPending(const Scratch& s)
{
    std::error_code ec;
    std::filesystem::remove_all(s.pend, ec);
    std::filesystem::create_directories(s.pend + "/SUB/DIR", ec);
    for (const char* f : FILES)
        writeFile(s.pend + "/" + f);
    std::filesystem::create_symlink(s.outside + "/keep", s.pend + "/LF", ec);
    std::filesystem::create_directory_symlink(s.outside + "/dir", s.pend + "/LD", ec);
    std::filesystem::create_directory_symlink("SUB", s.pend + "/LI", ec);
    if (mkfifo((s.pend + "/FIFO").c_str(), 0644) != 0)
        std::abort();
}

bool eat(const std::string& log, std::size_t& pos, const std::string& want)
{
    if (log.compare(pos, want.size(), want) != 0)
        return false;
    pos += want.size();
    return true;
}

// Consumes one marker's records; gives whether the entry was removed.
bool eatRecords(const std::string& log, std::size_t& pos, const std::string& path, bool* removed)
{
    const std::string stamp = std::string(STAMP) + " ";
    *removed = false;
    if (eat(log, pos, stamp + "File " + path + " NOT valid\n"))
        return true;
    if (eat(log, pos, stamp + "Error -1 (err=")) {
        const std::string tail = ") Unable to stat " + path + ". File NOT found.\n";
        const auto at = log.find(tail, pos);
        if (at == std::string::npos || log.find('\n', pos) < at)
            return false;
        pos = at + tail.size();
        return true;
    }
    if (!eat(log, pos, stamp + "File " + path + " located. Sending ACK\n"))
        return false;
    if (eat(log, pos, stamp + "Unable to delete file " + path + ".Error:")) {
        for (const int e : {ENOENT, EACCES, EPERM, EISDIR, ENOTDIR, EBUSY, EROFS}) {
            if (eat(log, pos, std::strerror(e)))
                return true;
        }
        return false;
    }
    *removed = true;
    return true;
}

bool regularFile(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Scratch& s = scratch();
    resetPending(s);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const int in = memfd_create("in", MFD_CLOEXEC);
    const int out = memfd_create("out", MFD_CLOEXEC);
    const int log = memfd_create("log", MFD_CLOEXEC);
    if (in < 0 || out < 0 || log < 0 ||
        write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        std::abort();
    lseek(in, 0, SEEK_SET);
    const Buffers buffers = allocateBuffers();
    LogFile logFile;
    takeLog(logFile, log, buffers.log);
    const InputEnd end = readInput(in, out, logFile, buffers, s.pend, STAMP);
    if (logFailed(logFile) || end.signal != 0)
        std::abort();
    lseek(log, 0, SEEK_SET);
    const std::string gotLog = readRest(log);
    lseek(out, 0, SEEK_SET);
    const std::string gotTrace = readRest(out);
    close(in);
    close(out);
    close(log);

    std::string trace;
    std::vector<std::string> removed;
    std::size_t pos = 0;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t len = std::min<std::size_t>(2047, input.size() - at);
        const auto lf = input.find('\n', at);
        if (lf != std::string::npos && lf < at + len)
            len = lf - at + 1;
        std::string text = input.substr(at, len);
        text.resize(std::min(text.size(), text.find('\0')));
        at += len;
        if (!eat(gotLog, pos, text))
            std::abort();
        std::string name;
        if (!markerByRule(text, &name))
            continue;
        const std::string path = s.pend + "/" + name;
        trace += "filename=" + path + "\n";
        if (("/" + name + "/").find("/../") != std::string::npos) {
            if (!eat(gotLog, pos, std::string(STAMP) + " File " + path + " NOT valid\n"))
                std::abort();
            continue;
        }
        bool gone = false;
        if (!eatRecords(gotLog, pos, path, &gone))
            std::abort();
        if (gone)
            removed.push_back(path);
    }
    if (pos != gotLog.size() || gotTrace != trace)
        std::abort();
    for (const auto& path : removed) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0)
            std::abort();
    }
    // And the other way round: no entry is gone without its located record.
    std::vector<std::string> entries(std::begin(FILES), std::end(FILES));
    entries.emplace_back("LF");
    for (const auto& entry : entries) {
        const std::filesystem::path path = s.pend + "/" + entry;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0)
            continue;
        const bool recorded = std::any_of(removed.begin(), removed.end(), [&](const auto& r) {
            return std::filesystem::path(r).lexically_normal() == path;
        });
        if (!recorded)
            std::abort();
    }
    if (!regularFile(s.outside + "/keep") || !regularFile(s.outside + "/dir/keep"))
        std::abort();
    return 0;
}
