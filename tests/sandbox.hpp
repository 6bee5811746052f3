// The harness of the end-to-end tests, in one include: the tree they work
// in (tree.hpp), what they ask of the build and the machine (probes.hpp),
// runs as another user (others.hpp), the runs of the program that ships
// (children.hpp), and the logs those write (logs.hpp, records.hpp).
#pragma once

#include "cases.hpp"
#include "children.hpp"
#include "logs.hpp"
#include "others.hpp"
#include "probes.hpp"
#include "records.hpp"
#include "tree.hpp"
