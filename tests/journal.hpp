// A journal of the log's way while a run goes: what happens in the
// directories watched (a file written, removed, renamed in), in the order
// it happened, from one inotify queue.  The kernel merges an event with
// the same one unread just before it, so a test that acts on what it
// reads acts at most once per read of the queue.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sandbox {

struct WayEvent {
    std::string dir;     // the directory watched, as given
    std::uint32_t mask;  // IN_MODIFY, IN_DELETE, IN_MOVED_TO, ...
    std::string name;    // of the entry in dir
};

class Journal {
public:
    // Watches each directory for the events of its mask.
    explicit Journal(const std::vector<std::pair<std::string, std::uint32_t>>& watches)
        : queue_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (queue_ < 0) {
            error_ = std::string("inotify: ") + std::strerror(errno);
            return;
        }
        for (const auto& [dir, mask] : watches) {
            const int wd = inotify_add_watch(queue_, dir.c_str(), mask);
            if (wd < 0) {
                error_ = dir + ": " + std::strerror(errno);
                return;
            }
            dirs_[wd] = dir;
        }
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal()
    {
        if (queue_ >= 0)
            close(queue_);
    }

    // What keeps the journal from watching, or "" when it watches.
    const std::string& error() const { return error_; }

    // One read of the queue: the events queued since the last, waiting up
    // to ms milliseconds for one; none when none came.
    std::vector<WayEvent> next(int ms)
    {
        std::vector<WayEvent> events;
        pollfd p{queue_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return events;
        alignas(inotify_event) char buf[8192];
        const ssize_t n = read(queue_, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            events.push_back({dirs_[e->wd], e->mask, e->len > 0 ? e->name : ""});
        }
        return events;
    }

private:
    int queue_;
    std::string error_;
    std::map<int, std::string> dirs_;
};

}  // namespace sandbox
