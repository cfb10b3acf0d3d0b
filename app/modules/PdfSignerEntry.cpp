/*
 * Gives the loader this module's own SignPdf through an unmangled name.
 */
#include "app/modules/Entries.h"

extern "C" TSignPdf* QuilloraPdfSigner() { return &SignPdf; }
