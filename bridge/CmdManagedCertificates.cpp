// "/installmanagedcertificate" and "/uninstallmanagedcertificate". The
// password goes to the component and nowhere else.
#include "bridge/CommandContext.h"
#include "bridge/Commands.h"

void CmdInstallManagedCertificate(TCommandContext& context) {
  const std::string file = context.Param("c");
  const std::string password = context.Param("p");
  context.AddSecret(password);
  std::string message;
  const bool installed = context.Core->InstallManagedCertificate(file, password, message);
  // Message and code are reported on success too: the page may show either.
  context.Reply["success"] = installed;
  context.Reply["errorMessage"] = message;
  context.Reply["errorCode"] = context.Core->LastErrorCode();
}

void CmdUninstallManagedCertificate(TCommandContext& context) {
  context.Reply["success"] = context.Core->UninstallManagedCertificate(context.Param("n"));
}
