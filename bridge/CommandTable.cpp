#include "bridge/Commands.h"

const std::array<TCommandEntry, kCommandCount>& CommandTable() {
  static const std::array<TCommandEntry, kCommandCount> table = {{
      {"/version", CmdVersion},
      {"/readers", CmdReaders},
      {"/getsupportedtablets", CmdGetSupportedTablets},
      {"/sign", CmdSign},
      {"/installmanagedcertificate", CmdInstallManagedCertificate},
      {"/uninstallmanagedcertificate", CmdUninstallManagedCertificate},
      {"/tabletstatusbyid", CmdTabletStatusById},
      {"/clearmemory", CmdClearMemory},
      {"/loaddocumentinmemory", CmdLoadDocumentInMemory},
      {"/isdocumentinmemory", CmdIsDocumentInMemory},
      {"/uploadsigneddocumentfrommemory", CmdUploadSignedDocumentFromMemory},
      {"/readsigneddocumentarray", CmdReadSignedDocumentArray},
      {"/readdocumentarray", CmdReadDocumentArray},
      {"/uploadsigneddocumentflatfrommemory", CmdUploadSignedDocumentFlatFromMemory},
      {"/readsigneddocumentflatarray", CmdReadSignedDocumentFlatArray},
      {"/uploadspecimensfrommemory", CmdUploadSpecimensFromMemory},
      {"/getcertificates", CmdGetCertificates},
      {"/displaymanager", CmdDisplayManager},
      {"/writesetting", CmdWriteSetting},
      {"/showvideooptions", CmdShowVideoOptions},
      {"/settingshowui", CmdSettingShowUI},
      {"/verifydevice", CmdVerifyDevice},
      {"/getphoto", CmdGetPhoto},
      {"/monitorinfo", CmdMonitorInfo},
      {"/getbiometricdata", CmdGetBiometricData},
      {"/showdocumenttothesigner", CmdShowDocumentToTheSigner},
      {"/selectsignatureposition", CmdSelectSignaturePosition},
      {"/turnoffallsecondarymonitors", CmdTurnOffAllSecondaryMonitors},
      {"/turnonallsecondarymonitors", CmdTurnOnAllSecondaryMonitors},
  }};
  return table;
}
