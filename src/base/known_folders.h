#pragma once

#include <initializer_list>
#include <string>

namespace base {

// The user's application-data folder: %AppData% on Windows; on Linux the
// XDG data home ($XDG_DATA_HOME, else ~/.local/share). Empty when unknown.
std::string userDataDir();

// Where per-user settings live: %AppData% on Windows; on Linux the XDG
// config home ($XDG_CONFIG_HOME, else ~/.config). Empty when unknown.
std::string userConfigDir();

// The platform's path separator as text ("\\" or "/").
const char* pathSeparator();

// Joins path parts with the platform separator.
std::string joinPath(std::initializer_list<std::string> parts);

}  // namespace base
