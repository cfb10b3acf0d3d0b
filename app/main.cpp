// QuilloraHttp: the program.
#include "app/Entry.h"

int main(int argc, char** argv) { return QuilloraMain(argc, argv); }
