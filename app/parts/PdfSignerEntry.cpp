/*
 * Returns the address of SignPdf from an entry with C linkage.
 */
#include "app/parts/Entries.h"

extern "C" TSignPdf* QuilloraPdfSigner() { return &SignPdf; }
