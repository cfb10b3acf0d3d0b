#pragma once
// The command handlers and the table that selects them by path. A handler
// reads the request's parameters, calls the component and fills the reply of
// its context; errors it throws become the envelope's errorCode 1000.
//
// Threads: handlers run on a connection thread under the command lock.
#include <array>
#include <string_view>

class TCommandContext;

using TCommandHandler = void (*)(TCommandContext&);

struct TCommandEntry {
  std::string_view Path;
  TCommandHandler Handler;
  // A query that waits for no user, device, network or large file, and
  // whose reply holds no byte array: with a component that promises quick
  // queries it may run in place when no other command runs or waits. Its
  // handler uses the context's core alone (run in place, the display and
  // cursor managers are not fetched).
  bool Quick = false;
};

inline constexpr std::size_t kCommandCount = 29;
// The paths in the order they are tested.
const std::array<TCommandEntry, kCommandCount>& CommandTable();
// The entry whose path equals `document` ignoring case, or null.
const TCommandEntry* FindCommand(std::string_view document);

// Version, readers and tablets.
void CmdVersion(TCommandContext& context);
void CmdReaders(TCommandContext& context);
void CmdGetSupportedTablets(TCommandContext& context);
void CmdTabletStatusById(TCommandContext& context);
// Signing.
void CmdSign(TCommandContext& context);
// Managed certificates.
void CmdInstallManagedCertificate(TCommandContext& context);
void CmdUninstallManagedCertificate(TCommandContext& context);
// The component's memory.
void CmdClearMemory(TCommandContext& context);
void CmdLoadDocumentInMemory(TCommandContext& context);
void CmdIsDocumentInMemory(TCommandContext& context);
void CmdUploadSignedDocumentFromMemory(TCommandContext& context);
void CmdReadSignedDocumentArray(TCommandContext& context);
void CmdReadDocumentArray(TCommandContext& context);
void CmdUploadSignedDocumentFlatFromMemory(TCommandContext& context);
void CmdReadSignedDocumentFlatArray(TCommandContext& context);
void CmdUploadSpecimensFromMemory(TCommandContext& context);
// Certificate listing.
void CmdGetCertificates(TCommandContext& context);
// Signer display, settings and monitors.
void CmdDisplayManager(TCommandContext& context);
void CmdWriteSetting(TCommandContext& context);
void CmdShowVideoOptions(TCommandContext& context);
void CmdSettingShowUI(TCommandContext& context);
void CmdMonitorInfo(TCommandContext& context);
void CmdTurnOffAllSecondaryMonitors(TCommandContext& context);
void CmdTurnOnAllSecondaryMonitors(TCommandContext& context);
// Devices and capture.
void CmdVerifyDevice(TCommandContext& context);
void CmdGetPhoto(TCommandContext& context);
void CmdGetBiometricData(TCommandContext& context);
// Documents shown to the signer.
void CmdShowDocumentToTheSigner(TCommandContext& context);
void CmdSelectSignaturePosition(TCommandContext& context);
