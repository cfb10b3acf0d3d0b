#pragma once
// Runs a component call with the slide show (and, when asked, the cursor
// manager) paused, and resumes both on every path: also when the call or the
// resume itself fails. The first error is the one that propagates.
//
// Threads: on the command's connection thread, under the command lock.
#include <functional>

class TCommandContext;

void WithSignerPaused(TCommandContext& context, bool pauseCursor, const std::function<void()>& body);
