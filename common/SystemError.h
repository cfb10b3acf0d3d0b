#pragma once
// The text of an operating-system error number, for the messages of the
// exceptions the program throws when a system call fails.
//
// Threads: callable from any thread (it does not use strerror's shared buffer).
#include <string>

// The system's text for `error` (an errno value), e.g. "No such file or directory".
std::string SystemErrorText(int error);
