#pragma once
// Files built into the executable from resources/embed/.
#include <string_view>

namespace qlres {
// The bytes of the embedded file with this name; empty when there is none.
std::string_view Find(std::string_view name);
}
