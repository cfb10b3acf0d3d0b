#pragma once
// Whether the program starts with the user's logon: the state behind the
// window's "run on start-up" box, kept as the autostart entry "QuilloraHttp".
//
// Threads: the user-interface thread.
#include <string>

#include "platform/Autostart.h"

inline constexpr const char* kRunValueName = "QuilloraHttp";

// The box's state at start-up: checked when the user's or the machine's entry exists.
bool RunOnStartUpRegistered(const TAutostartConfig& config = {});

// After the box changed to `checked`: unchecked removes the user's entry (a
// machine entry stays, so the box comes back checked at the next start);
// checked writes the user's entry for `programPath` unless the machine
// already starts the program. Throws EAutostartError when the write fails.
void ApplyRunOnStartUp(bool checked, const std::string& programPath,
                       const TAutostartConfig& config = {});
