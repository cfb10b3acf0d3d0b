#include "app/program/Modules.h"

// Each module's shared object rides inside the program file, so that the
// program alone, copied to any folder, still has all of itself. The pages are
// read only when a module is loaded.
#define QL_CARRY(name, file)                              \
  asm(".pushsection .rodata." #name ", \"a\"\n"           \
      ".balign 64\n" #name "Begin:\n"                     \
      ".incbin \"" file "\"\n" #name "End:\n"             \
      ".popsection\n");                                   \
  extern "C" const char name##Begin[], name##End[];

#ifdef QL_DESKTOP_MODULE
QL_CARRY(QuilloraDesktopModule, QL_DESKTOP_MODULE)
QL_CARRY(QuilloraPdfSignerModule, QL_PDF_SIGNER_MODULE)
QL_CARRY(QuilloraHttpsSessionModule, QL_HTTPS_SESSION_MODULE)

std::string_view DesktopModuleImage() { return {QuilloraDesktopModuleBegin, QuilloraDesktopModuleEnd}; }
std::string_view PdfSignerModuleImage() { return {QuilloraPdfSignerModuleBegin, QuilloraPdfSignerModuleEnd}; }
std::string_view HttpsSessionModuleImage() { return {QuilloraHttpsSessionModuleBegin, QuilloraHttpsSessionModuleEnd}; }
#else
// A package's program: the modules are files of their own in the module folder.
std::string_view DesktopModuleImage() { return {}; }
std::string_view PdfSignerModuleImage() { return {}; }
std::string_view HttpsSessionModuleImage() { return {}; }
#endif
