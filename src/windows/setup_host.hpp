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

}  // namespace dravon::setup
