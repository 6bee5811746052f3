// The texts ackSweep writes, as the tests expect them: the records, with
// path the full pending path and the stamp as given, STAMP (the name the
// end-to-end tests give the run's stamps) when none is; and the trace.
#pragma once

#include <string>

namespace sandbox {

inline std::string notFound(const std::string& path, const std::string& err,
                            const std::string& stamp)
{
    return stamp + " Error -1 (err=" + err + ") Unable to stat " + path + ". File NOT found.\n";
}
inline std::string notFound(const std::string& path,
                            const std::string& err = "No such file or directory")
{
    return notFound(path, err, "STAMP");
}
inline std::string located(const std::string& path)
{
    return "STAMP File " + path + " located. Sending ACK\n";
}
inline std::string notRemoved(const std::string& path, const std::string& err)
{
    return "STAMP Unable to delete file " + path + ".Error:" + err;
}
inline std::string notValid(const std::string& path, const std::string& stamp)
{
    return stamp + " File " + path + " NOT valid\n";
}
inline std::string notValid(const std::string& path)
{
    return notValid(path, "STAMP");
}
inline std::string trace(const std::string& path)
{
    return "filename=" + path + "\n";
}

}  // namespace sandbox
