/*
 * Runs the body between a pause and a resume, holding back the first exception until the resumes
 * due have been tried.
 */
#include "bridge/SignerPause.h"

#include <exception>

#include "bridge/CommandContext.h"

void WithSignerPaused(TCommandContext& context, bool pauseCursor, const std::function<void()>& body) {
  if (pauseCursor) context.CursorManager->SetPause(true);
  std::exception_ptr first;
  const auto keepFirst = [&first] {
    if (!first) first = std::current_exception();
  };
  // If Pause throws, the body and Resume are both skipped, but the cursor manager is still
  // released.
  bool displayPaused = false;
  try {
    context.DisplayManager->Pause();
    displayPaused = true;
    body();
  } catch (...) {
    keepFirst();
  }
  if (displayPaused) {
    try {
      context.DisplayManager->Resume();
    } catch (...) {
      keepFirst();
    }
  }
  if (pauseCursor) {
    try {
      context.CursorManager->SetPause(false);
    } catch (...) {
      keepFirst();
    }
  }
  if (first) std::rethrow_exception(first);
}
