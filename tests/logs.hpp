// Reading the logs the runs wrote: the run's stamps named, a log that
// several runs wrote at once split back into each one's own, and the
// records looked for in it (records.hpp holds their texts).
#pragma once

#include "records.hpp"
#include "tree.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The stamp ackSweep would give a run started at t, in this process's zone.
inline std::string stampAt(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local);
    return buf;
}

// The log with the stamps of every second from from to to named STAMP:
// those a run started then may carry.
inline std::string withStampsNamed(std::string log, std::time_t from, std::time_t to)
{
    for (std::time_t t = from; t <= to; ++t) {
        const std::string stamp = stampAt(t);
        std::string named;
        std::size_t pos = 0;
        for (auto at = log.find(stamp); at != std::string::npos; at = log.find(stamp, pos)) {
            named.append(log, pos, at - pos).append("STAMP");
            pos = at + stamp.size();
        }
        log = named.append(log, pos);
    }
    return log;
}

// A log that several instances wrote at once, split back into each one's
// own: every instance's lines and names begin with a letter of its own
// (of writers), found first in a line, after the ETB of a marker, or
// after the pending directory in a record.  Stamps are to be named
// STAMP already.  The split stops at the first line that belongs to no
// writer, whose position it gives back in torn; npos when there is none.
struct Split {
    std::map<char, std::string> logs;
    std::size_t torn = std::string::npos;
};

inline Split splitByWriter(std::string_view log, std::string_view writers)
{
    const std::string dir = PENDDIR + "/";
    Split split;
    for (std::size_t pos = 0; pos < log.size();) {
        const std::size_t end = std::min(log.find('\n', pos), log.size() - 1) + 1;
        const std::string_view line = log.substr(pos, end - pos);
        std::size_t at = 0;
        if (line[0] == '\x17')
            at = 1;
        else if (line.substr(0, 6) == "STAMP " && line.find(dir) != std::string_view::npos)
            at = line.find(dir) + dir.size();
        if (at >= line.size() || writers.find(line[at]) == std::string_view::npos) {
            split.torn = pos;
            return split;
        }
        split.logs[line[at]].append(line);
        pos = end;
    }
    return split;
}

// The named files that are gone but whose located record is not in log.
inline std::vector<std::string> goneWithoutRecord(const std::vector<std::string>& names,
                                                  const std::string& log)
{
    std::set<std::string_view> records;
    for (std::size_t pos = 0, end = 0; (end = log.find('\n', pos)) != std::string::npos;
         pos = end + 1)
        records.insert(std::string_view(log).substr(pos, end + 1 - pos));
    std::vector<std::string> lost;
    for (const auto& name : names) {
        if (!exists(pend(name)) && records.count(located(pend(name))) == 0)
            lost.push_back(name);
    }
    return lost;
}

// The log of a run over markersFor(names), all of them for existing
// files, that a stop ended after the first settled of them: every marker
// line, but the located records of those first ones only.
inline std::string logSettlingFirst(const std::vector<std::string>& names, std::size_t settled)
{
    std::string log;
    for (std::size_t i = 0; i < names.size(); ++i)
        log += "\x17" + names[i] + "\n" + (i < settled ? located(pend(names[i])) : "");
    return log;
}

inline std::size_t countOf(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

}  // namespace sandbox
