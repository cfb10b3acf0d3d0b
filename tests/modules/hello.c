/* The smallest module: writes hello. Counts its version calls so that a test
 * can tell how often the server initialised it. */
#include <string.h>

#include "isapi.h"

static int versionCalls = 0;

int HelloVersionCalls(void) { return versionCalls; }

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  ++versionCalls;
  pVer->dwExtensionVersion = HSE_VERSION;
  strcpy(pVer->lpszExtensionDesc, "hello");
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  char text[] = "hello";
  DWORD n = 5;
  pECB->WriteClient(pECB->ConnID, text, &n, HSE_IO_SYNC);
  return HSE_STATUS_SUCCESS;
}
