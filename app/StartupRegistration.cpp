/*
 * Handles the autostart entry in two scopes: the user's and the machine's both count when reading,
 * but only the user's is written or deleted.
 */
#include "app/StartupRegistration.h"

bool RunOnStartUpRegistered(const TAutostartConfig& config) {
  return RunValueExists(kRunValueName, false, config) || RunValueExists(kRunValueName, true, config);
}

void ApplyRunOnStartUp(bool checked, const std::string& programPath, const TAutostartConfig& config) {
  if (!checked) {
    DeleteRunValue(kRunValueName, false, config);
    return;
  }
  if (RunValueExists(kRunValueName, true, config)) return;
  WriteRunValue(kRunValueName, programPath, false, config);
}
