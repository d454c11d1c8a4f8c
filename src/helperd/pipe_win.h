#pragma once

// Windows only: the helper's named pipe and the identities it deals with.

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "helperd/server.h"

namespace helperd::win {

inline constexpr std::string_view LocalSystemSID = "S-1-5-18";
inline constexpr std::string_view AdministratorsSID = "S-1-5-32-544";

// The user SID of an access token (a HANDLE) in string form.
base::Result<std::string> tokenUserSID(void* token);
// The user this process runs as.
base::Result<std::string> processUserSID();

// Who the peer is, given its token's user SID: LocalSystem and the
// service's own account are privileged; everyone else is left to the
// allowed-user check of the service.
Peer ClassifyPeer(const std::string& sid, const std::string& self);

// The pipe's security descriptor in SDDL: full access for LocalSystem and
// the allowed user (and the service's own account when it is neither),
// nothing for anyone else, and no inherited entries.
std::string PipeSDDL(const std::string& allowedSid, const std::string& selfSid);
// The settings folder: LocalSystem and Administrators only, protected from
// inheritance, inherited by what is made inside.
std::string FolderSDDL();

// Sets the DACL of a file or folder to the one `sddl` describes, protected
// from inheritance.
base::Result<void> ProtectPath(const std::filesystem::path& path, const std::string& sddl);
// Creates `dir` (and its parents) and sets the folder's DACL to FolderSDDL.
base::Result<void> SecureFolder(const std::filesystem::path& dir);

struct PipeOptions {
  std::string name;        // \\.\pipe\...
  std::string allowedSid;  // may be empty: then LocalSystem only
  std::string selfSid;     // empty: this process's user
};
base::Result<std::unique_ptr<Listener>> NewPipeListener(const PipeOptions& opts);

}  // namespace helperd::win
