#pragma once
// The machine behind one-step setup on Windows (setup_windows.cpp).
#include <memory>

#include "windows/setup.hpp"

namespace dravon::setup {

std::unique_ptr<SetupHost> systemSetupHost();

}  // namespace dravon::setup
