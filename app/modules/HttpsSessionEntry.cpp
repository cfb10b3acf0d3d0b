/*
 * Gives the loader this module's own OpenHttpsSession through an unmangled name.
 */
#include "app/modules/Entries.h"

extern "C" TOpenHttpsSession* QuilloraHttpsSession() { return &OpenHttpsSession; }
