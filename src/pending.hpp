#pragma once

#include "output.hpp"

#include <string_view>

// Settles one marker: checks the entry that name denotes beneath pendDir,
// removes it if it passes the file test, and puts its outcome records,
// each beginning with runStamp, into log.  path is pendDir, a slash and
// name, the text the records show.
void ackPending(std::string_view pendDir, std::string_view name,
                std::string_view path, std::string_view runStamp, Output& log);
