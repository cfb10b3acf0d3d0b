#pragma once
// ZIP archives made in memory by the built-in component.
//
// Threads: stateless.
#include <string>
#include <utility>
#include <vector>

#include "Imports/qlx_TLB.h"

// An archive holding the entries in the given order, deflated, stamped now.
TqlxBytes ZipEntries(const std::vector<std::pair<std::string, TqlxBytes>>& entries);
