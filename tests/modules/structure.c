/* Modules that break the interface: built without HttpExtensionProc, without
 * GetExtensionVersion, or with a version call that refuses. */
#include "isapi.h"

#ifndef WITHOUT_VERSION
BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
#ifdef REFUSE_VERSION
  return FALSE;
#else
  return TRUE;
#endif
}
#endif

#ifndef WITHOUT_PROC
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  char text[] = "ran";
  DWORD n = 3;
  pECB->WriteClient(pECB->ConnID, text, &n, 0);
  return HSE_STATUS_SUCCESS;
}
#endif
