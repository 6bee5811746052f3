// Tables of cases (TEST_P): each case names itself by its label.
#pragma once

#include <ostream>
#include <string>

// The name of the case in the test's name (INSTANTIATE_TEST_SUITE_P).
inline constexpr auto label = [](const auto& info) { return std::string(info.param.label); };

namespace cases {

// The case as gtest prints the parameter: a table's file takes it in with
// "using cases::PrintTo;" beside its cases, where gtest looks for it.
template <typename Case>
requires requires(const Case& c)
{
    c.label;
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.label;
}

}  // namespace cases
