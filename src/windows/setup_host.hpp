#pragma once
// The machine behind one-step setup on Windows (setup_windows.cpp).
#include <memory>

#include "windows/setup.hpp"

namespace dravon::setup {

std::unique_ptr<SetupHost> systemSetupHost();
// Whether this process runs with administrator rights (an elevated token).
bool runsAsAdministrator();
// Gives the folder the rights of kFolderSDDL (nothing inherited).
Status secureFolder(const std::string& dir);
// This process's token without the administrators' rights (the group for
// denying only, no privileges beyond the ordinary, medium integrity): what
// the monitor setup starts gets when the desktop shell's token cannot be
// had. A primary token handle; the caller closes it.
Result<void*> ordinaryToken();

}  // namespace dravon::setup
