#include "bridge/Commands.h"

#include <algorithm>
#include <cctype>

const std::array<TCommandEntry, kCommandCount>& CommandTable() {
  static const std::array<TCommandEntry, kCommandCount> table = {{
      {"/version", CmdVersion, true},
      // Not quick: listing readers asks the card daemon and every token's module.
      {"/readers", CmdReaders},
      {"/getsupportedtablets", CmdGetSupportedTablets, true},
      {"/sign", CmdSign},
      {"/installmanagedcertificate", CmdInstallManagedCertificate},
      {"/uninstallmanagedcertificate", CmdUninstallManagedCertificate},
      {"/tabletstatusbyid", CmdTabletStatusById, true},
      {"/clearmemory", CmdClearMemory, true},
      {"/loaddocumentinmemory", CmdLoadDocumentInMemory},
      {"/isdocumentinmemory", CmdIsDocumentInMemory, true},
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

const TCommandEntry* FindCommand(std::string_view document) {
  // Compared in place: the path is looked up on every command request.
  auto same = [document](const TCommandEntry& e) {
    // The sizes are compared first because std::equal gets no end for document and would read past
    // a shorter one. It also keeps "/sign" from matching a longer path that starts with it.
    return e.Path.size() == document.size() &&
           std::equal(e.Path.begin(), e.Path.end(), document.begin(), [](char a, char b) {
             // std::tolower is undefined for negative values, which a plain char above 127 can be.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  const auto& table = CommandTable();
  const auto it = std::find_if(table.begin(), table.end(), same);
  return it == table.end() ? nullptr : &*it;
}
