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
  // Message and code are reported on success too, where callers read them;
  // the success text goes to successMessage as well, where pages look for it.
  context.Reply["success"] = installed;
  context.Reply["errorMessage"] = message;
  context.Reply["errorCode"] = context.Core->LastErrorCode();
  if (installed) context.Reply["successMessage"] = message;
}

void CmdUninstallManagedCertificate(TCommandContext& context) {
  const std::string name = context.Param("n");
  if (context.Core->UninstallManagedCertificate(name))
    context.Reply["success"] = true;
  else
    context.FailWithComponentCode("The managed certificate \"" + name + "\" was not removed");
}
