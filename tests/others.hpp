// Runs as another user.  Permission bits bind every user but root, so as
// root the tests run the program as uid and gid 65534, without groups,
// from copies of the files it needs kept in the tree where that user
// reaches them; as any other user the runs are that user's own already,
// and nothing needs making ready.
#pragma once

#include "probes.hpp"
#include "tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sandbox {

constexpr uid_t OTHER_USER = 65534;
// The copies, in the tree: the build tree itself may lie where that user
// cannot reach.
const std::string OTHERS_DIR = ROOT + "/bin";

// Where a run as the other user finds file: its copy when run by root.
inline std::string forOtherUser(const std::string& file)
{
    if (!asRoot())
        return file;
    return OTHERS_DIR + "/" + std::filesystem::path(file).filename().string();
}

// The command that runs a program as the other user: nothing when not root.
inline std::vector<std::string> asOtherUser()
{
    if (!asRoot())
        return {};
    const std::string id = std::to_string(OTHER_USER);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Makes this process the other user, as asOtherUser() does a program (in
// a child of the test, after fork); false when it could not.
inline bool becomeOtherUser()
{
    return !asRoot() ||
           (setgroups(0, nullptr) == 0 && setgid(OTHER_USER) == 0 && setuid(OTHER_USER) == 0);
}

// Makes ready the runs as the other user that Options.unprivileged asks
// for: the program (SANDBOX_BIN) and each of files copied for it,
// readable and executable by everyone.  Gives what keeps that user out,
// or "" when nothing does: the test skips with it, and fails too when a
// copy could not be made.
inline std::string readyForOtherUser(const std::vector<std::string>& files = {})
{
    if (!asRoot())
        return "";
    if (mkdir(OTHERS_DIR.c_str(), 0755) != 0 || chmod(OTHERS_DIR.c_str(), 0755) != 0) {
        ADD_FAILURE() << OTHERS_DIR << ": " << std::strerror(errno);
        return OTHERS_DIR + " could not be made";
    }
    std::vector<std::string> all = {SANDBOX_BIN};
    all.insert(all.end(), files.begin(), files.end());
    for (const std::string& file : all) {
        const std::string copy = forOtherUser(file);
        std::error_code ec;
        std::filesystem::copy_file(file, copy, ec);
        if (ec || chmod(copy.c_str(), 0755) != 0) {
            ADD_FAILURE() << copy << ": " << (ec ? ec.message() : std::strerror(errno));
            return copy + " could not be made";
        }
    }
    std::string why;
    if (!reachableByOthers(forOtherUser(SANDBOX_BIN), &why))
        return "needs the sandbox reachable by uid 65534 (see ACKSWEEP_TEST_TMPDIR): " + why;
    return "";
}

// Gives the whole tree to the other user, so that only what the test
// means to refuse a run can; TreeTest takes it back.
inline void giveTreeToOtherUser()
{
    if (asRoot())
        handTree(ROOT, OTHER_USER);
}

// A test (of fixture Base) whose runs are the other user's: skipped, with
// the reason, where that user cannot reach the tree.  The log's directory
// is the other user's to write too, sticky as /tmp is: one that others may
// write without it is refused at start.
template <typename Base>
class AsOtherUser : public Base {
protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped())
            return;
        const std::string why = readyForOtherUser();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(chmod(LOG_DIR.c_str(), 01777), 0) << std::strerror(errno);
    }
};

}  // namespace sandbox
