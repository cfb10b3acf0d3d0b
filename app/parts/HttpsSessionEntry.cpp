/*
 * Returns the address of OpenHttpsSession from an entry with C linkage.
 */
#include "app/parts/Entries.h"

extern "C" TOpenHttpsSession* QuilloraHttpsSession() { return &OpenHttpsSession; }
