#pragma once

// Windows only: the helper's named pipe and the identities it deals with.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "helperd/server.h"

namespace helperd {
struct Paths;
}  // namespace helperd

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

// The two calls through which ProtectPath and SecureFolder give a path its
// descriptor: SetNamedSecurityInfoW and CreateDirectoryW (Win32 types as
// plain pointers, so this header needs no windows.h). Tests put recorders
// here to see each descriptor exactly as it is passed; Wine keeps no file
// DACL that could be read back.
struct PathSecurityCalls {
  unsigned long (*setNamedSecurityInfo)(wchar_t* path, int objectType, unsigned long info, void* owner, void* group,
                                        void* dacl, void* sacl);
  int (*createDirectory)(const wchar_t* path, void* securityAttributes);
};
PathSecurityCalls& pathSecurityCalls();

// Makes `dir` a folder of the service's own: created (with its parents)
// when missing, owned by Administrators, with the DACL of FolderSDDL, which
// what is made inside inherits. Refused when the folder, or anything in
// it, is a link or belongs to another user: someone else made it before
// the service did and may have left files or links there.
base::Result<void> SecureFolder(const std::filesystem::path& dir);

// The folders of the service's files (`paths`), made its own with
// SecureFolder, and %ProgramData%\Telvix above them when they are in it.
base::Result<void> SecureServiceFolders(const helperd::Paths& paths);

inline constexpr std::string_view TrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Who may own or change what the service runs and reads: LocalSystem,
// Administrators, TrustedInstaller, the account installing or running the
// service, and the members of the local Administrators group (an
// administrator is no other user: the files an elevated one makes may be
// owned by the account itself).
struct Trust {
  std::string self;
  std::vector<std::string> admins;
  bool trusts(const std::string& sid) const;
  // This process's user and the group's members as the system lists them.
  static Trust ForThisProcess();
};

// Why a user other than those trusted could change the file or folder that
// the security descriptor `sd` guards, or nothing when none can. `leaf`:
// the helper itself or its own folder, where adding a file counts too (a
// library put beside a program is loaded by it); above them only what
// removes, renames or re-permits the path (deleting, a child's deletion,
// the DACL, the owner) counts. Inherit-only and deny entries are ignored.
std::optional<std::string> OthersCanChange(void* sd, bool leaf, const Trust& trust);

// Whether only trusted principals can change `path` and every folder above
// it; a link anywhere on the way is refused. The first `leafLevels` (the
// program and its folder) are checked as leaves. The error names the
// first that fails.
base::Result<void> CheckAdminOnlyChain(const std::filesystem::path& path, const Trust& trust, int leafLevels = 2);

struct PipeOptions {
  std::string name;        // \\.\pipe\...
  std::string allowedSid;  // may be empty: then LocalSystem only
  std::string selfSid;     // empty: this process's user
};
base::Result<std::unique_ptr<Listener>> NewPipeListener(const PipeOptions& opts);

}  // namespace helperd::win
