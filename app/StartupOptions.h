#pragma once
// The process-wide values the command line decides. Written once by the entry
// before any other thread exists, read afterwards without a lock.
#include <cstdint>
#include <string>

extern std::string CmdSessionId;  // per-session instance id; empty for an ordinary one
extern int32_t CmdPort;           // replaces DefaultPort when above 0
extern int32_t CmdPortHTTP;       // replaces DefaultPortHTTP when above 0
extern int32_t CmdPortHTTPS;      // replaces DefaultPortHTTPS when above 0
extern bool CmdAdmin;             // the tray icon gets its menu
extern bool CmdExit;              // end after the certificate installation

// A per-session instance exactly when a session id was given.
inline bool IsSessionInstance() { return !CmdSessionId.empty(); }
