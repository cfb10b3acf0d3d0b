/*
 * Defines the command-line values, with defaults that replace no configured port.
 */
#include "app/StartupOptions.h"

std::string CmdSessionId;
int32_t CmdPort = 0;
int32_t CmdPortHTTP = 0;
int32_t CmdPortHTTPS = 0;
bool CmdAdmin = false;
bool CmdExit = false;
