#pragma once
// Folders every user of the machine creates files in (the session folder).
#include <string>

// Creates one folder (not its parents) with mode 1777: everyone may create
// files in it, only a file's owner removes it. True when it was created here.
bool CreateSharedFolder(const std::string& path);
