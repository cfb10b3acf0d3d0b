/* A module that takes the component from the shell: it answers with the
 * settings path and core pointer its QlHttpServerIsapiInit received. */
#include <stdio.h>
#include <string.h>

#include "isapi.h"

static char received[4096] = "not called";

void QlHttpServerIsapiInit(const char* iniFile, void* core) {
  snprintf(received, sizeof received, "%s|%p", iniFile, core);
}

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
  strcpy(pVer->lpszExtensionDesc, "shellinit");
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  DWORD n = (DWORD)strlen(received);
  pECB->WriteClient(pECB->ConnID, received, &n, HSE_IO_SYNC);
  return HSE_STATUS_SUCCESS;
}
