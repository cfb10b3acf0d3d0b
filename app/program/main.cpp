// QuilloraHttp: the program.
#include "app/Entry.h"
#include "app/program/Modules.h"

// The desktop module is passed as a view of bytes inside the program file.
int main(int argc, char** argv) { return QuilloraMain(argc, argv, DesktopModuleImage()); }
