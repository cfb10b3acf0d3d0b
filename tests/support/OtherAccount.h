#pragma once
// Another account of this machine for the tests of what it can do to the
// user: nobody (uid 65534), reached with setpriv, which needs root.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ProgramProcess.h"

inline constexpr uid_t kNobody = 65534;

// Whether this test process may act as nobody.
bool CanActAsNobody();

// Runs `script` with /bin/sh as nobody and waits for its end; its exit code.
int RunAsNobody(const std::string& script);

// GET http://127.0.0.1:<port><target> with curl run as nobody: status and
// body (status 0 when curl got no answer).
THttpReply GetAsNobody(int port, const std::string& target);

// `program` with `args`, run as account `uid` (its group the same number, no
// other groups; setpriv execs it, so Pid() is its own).
std::unique_ptr<TProgramProcess> StartAs(uid_t uid, const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env = {});
// The same as nobody.
std::unique_ptr<TProgramProcess> StartAsNobody(const std::string& program, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {});

// One process of nobody holding what an attacker keeps while it waits: a
// loopback listener, claimed session files and locks. Steps, in order:
// "listen" (a listening socket on 127.0.0.1, its port the one announced),
// "claim:<path>" (writes "http=<port>\r\nhttps=<port>\r\n" into the file,
// following links, and holds its lock), "lock:<path>" (opens the file, made
// when missing, and holds its lock), "hold:<path>" (opens an existing file
// read-only and holds its lock). The constructor returns once all are held.
class TNobodyHolder {
 public:
  explicit TNobodyHolder(const std::vector<std::string>& steps);
  bool Ready() const { return FReady; }
  int Port() const { return FPort; }
  pid_t Pid() const { return FProcess->Pid(); }
  std::string Output() { return FProcess->Output(); }

 private:
  std::unique_ptr<TProgramProcess> FProcess;
  bool FReady = false;
  int FPort = 0;
};
