// windows.h first: the other Win32 headers depend on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "base/win.h"
#include "helperd/pipe_win.h"
#include "helperd/platform.h"

namespace helperd::win {

namespace {

// Owns one block that Windows allocated with LocalAlloc. Copying is deleted because two holders
// would free the same block; that also rules out moving, which is why readSecurity fills a
// PathSecurity passed in by the caller.
struct LocalMem {
  void* p = nullptr;
  LocalMem() = default;
  LocalMem(const LocalMem&) = delete;
  LocalMem& operator=(const LocalMem&) = delete;
  ~LocalMem() {
    if (p != nullptr) LocalFree(p);
  }
};

// Gives a placeholder instead of an error, so callers can put the result straight into a message.
std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text) || text == nullptr) return "(unknown)";
  std::string out = base::win::utf8(text);
  LocalFree(text);
  return out;
}

// The owner and DACL of `path` itself, never of what a link points to.
struct PathSecurity {
  bool link = false;
  LocalMem sd;
};

// Expects a fresh PathSecurity: the descriptor pointer is overwritten at the end without freeing
// an earlier one.
base::Result<void> readSecurity(const std::filesystem::path& path, PathSecurity& out) {
  const std::wstring wide = path.wstring();
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return base::fail("check " + base::utf8FromPath(path) + ": " + base::win::errorText(GetLastError()));
  }
  // The attribute covers junctions and mount points as well as symbolic links.
  out.link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens a link itself instead of its target. READ_CONTROL is enough to read the owner and DACL,
  // and full sharing avoids blocking other users of the file.
  HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::fail("check " + base::utf8FromPath(path) + ": " + base::win::errorText(GetLastError()));
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The error comes back as the return value, so rc is reported and not GetLastError(). The
  // separate owner and DACL pointers are not asked for, as callers take them from the descriptor
  // later.
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return base::fail("check " + base::utf8FromPath(path) + ": " + base::win::errorText(rc));
  out.sd.p = sd;
  return base::ok();
}

// The owner's SID text, when the descriptor names one.
std::string ownerOf(void* sd) {
  // The SID points into the descriptor and must not be freed by itself. The result is a text copy,
  // empty when there is no owner.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return {};
  return sidText(owner);
}

base::Result<void> refusedOwner(const std::filesystem::path& path, const std::string& owner) {
  return base::fail(base::utf8FromPath(path) + " was created by another user (owner " +
                    (owner.empty() ? std::string("unknown") : owner) + "); remove it and try again");
}

}  // namespace

bool Trust::trusts(const std::string& sid) const {
  // An empty self means the process user could not be found. Without that test it would match the
  // empty text ownerOf gives for a descriptor without an owner.
  if (base::equalFold(sid, LocalSystemSID) || base::equalFold(sid, AdministratorsSID) ||
      base::equalFold(sid, TrustedInstallerSID) || (!self.empty() && base::equalFold(sid, self))) {
    return true;
  }
  for (const auto& a : admins) {
    if (base::equalFold(sid, a)) return true;
  }
  return false;
}

// Lookup failures are not reported: the result then just holds fewer SIDs, so later checks refuse
// more, not less. Members are taken as listed, so a group inside Administrators adds its own SID
// and not those of its members.
Trust Trust::ForThisProcess() {
  Trust t;
  if (auto s = processUserSID()) t.self = *s;
  // The group goes by a name in the system's language: looked up by SID.
  PSID ba = nullptr;
  if (!ConvertStringSidToSidW(base::win::wide(AdministratorsSID).c_str(), &ba)) return t;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use{};
  const BOOL named = LookupAccountSidW(nullptr, ba, name, &nameLen, domain, &domainLen, &use);
  LocalFree(ba);
  if (!named) return t;
  BYTE* buf = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  if (NetLocalGroupGetMembers(nullptr, name, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr) == NERR_Success &&
      buf != nullptr) {
    const auto* members = reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0*>(buf);
    for (DWORD i = 0; i < read; ++i) t.admins.push_back(sidText(members[i].lgrmi0_sid));
  }
  if (buf != nullptr) NetApiBufferFree(buf);
  return t;
}

// Returns nothing when the object passes, otherwise a phrase starting with a verb that the caller
// puts after the path. The owner is tested first because an owner can rewrite the DACL whatever it
// says.
std::optional<std::string> OthersCanChange(void* sd, bool leaf, const Trust& trust) {
  const std::string owner = ownerOf(sd);
  if (!trust.trusts(owner)) return "is owned by " + (owner.empty() ? std::string("nobody known") : owner);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // A missing or null DACL grants everyone full access. An empty one grants nothing, and passes
  // the loop below with no entries to look at.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return "is open to everyone (it has no access list)";
  }
  // For folders higher up, only rights that could remove, replace or re-permission what lies on
  // the path count. On a leaf, writing counts too; on a folder those same bits mean adding files
  // and subfolders. An entry with mask 0x4 (create subfolders) therefore passes on a drive root
  // but is refused on a leaf, while read and execute, 0x1200A9, passes on both.
  ACCESS_MASK changes = DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | FILE_DELETE_CHILD;
  if (leaf) {
    changes |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Deny entries only take away; inherit-only ones apply to what is made
    // inside later, which is checked on its own.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // SidStart is the first part of a variable-length SID stored inside the entry, so its address
    // serves as the SID.
    const std::string sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    // CREATOR OWNER only matters when inherited; OWNER RIGHTS is the
    // owner, trusted above.
    if (trust.trusts(sid) || sid == "S-1-3-0" || sid == "S-1-3-4") continue;
    if ((allowed->Mask & changes) != 0) {
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(allowed->Mask));
      return "can be changed by " + sid + " (access " + mask + ")";
    }
  }
  return std::nullopt;
}

base::Result<void> CheckAdminOnlyChain(const std::filesystem::path& file, const Trust& trust, int leafLevels) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(file, ec);
  if (ec) return base::fail("check " + base::utf8FromPath(file) + ": " + ec.message());
  int depth = 0;
  for (auto p = abs;; p = p.parent_path(), ++depth) {
    PathSecurity sec;
    if (auto r = readSecurity(p, sec); !r) return r;
    if (sec.link) return base::fail(base::utf8FromPath(p) + " is a link");
    if (auto why = OthersCanChange(sec.sd.p, depth < leafLevels, trust))
      return base::fail(base::utf8FromPath(p) + " " + *why);
    if (p == p.root_path() || p.parent_path() == p) return base::ok();
  }
}

base::Result<void> SecureFolder(const std::filesystem::path& dir) {
  const Trust trust = Trust::ForThisProcess();
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The O:BA prefix makes Administrators the owner, so the account that runs the install does not
  // keep an owner's rights over the folder.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide("O:BA" + FolderSDDL()).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail(base::Error("folder security descriptor: " + base::win::errorText(GetLastError())));
  }
  LocalMem sdHolder;
  // Frees the descriptor on every return path. The owner and DACL pointers taken below lie inside
  // it, so it has to outlive the call that applies them.
  sdHolder.p = sd;
  std::error_code ec;
  const bool existed = std::filesystem::exists(dir, ec);
  if (existed) {
    // Who made it shows before the owner is set below.
    PathSecurity sec;
    if (auto r = readSecurity(dir, sec); !r) return r;
    if (sec.link) return base::fail(base::utf8FromPath(dir) + " is a link; remove it and try again");
    // Checked before anything is changed, since taking ownership would hide that somebody else had
    // prepared the folder.
    if (const std::string owner = ownerOf(sec.sd.p); !trust.trusts(owner)) return refusedOwner(dir, owner);
  } else {
    // Made with its descriptor, so it is never open to others for a moment.
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    if (!pathSecurityCalls().createDirectory(dir.wstring().c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::fail("create " + base::utf8FromPath(dir) + ": " + base::win::errorText(GetLastError()));
    }
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // The call takes a non-const name, hence the copy. PROTECTED_DACL_SECURITY_INFORMATION cuts off
  // entries inherited from the parent, so a looser parent cannot widen access here.
  std::wstring wide = dir.wstring();
  // The new DACL reaches what is inside through inheritance.
  const DWORD rc = pathSecurityCalls().setNamedSecurityInfo(
      wide.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::fail("secure " + base::utf8FromPath(dir) + ": " + base::win::errorText(rc));
  if (!existed) return base::ok();
  // Now that nobody else can add anything, what was there already: only
  // what the service or an administrator made.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    PathSecurity sec;
    if (auto r = readSecurity(it->path(), sec); !r) return r;
    if (sec.link) return base::fail(base::utf8FromPath(it->path()) + " is a link; remove it and try again");
    if (const std::string o = ownerOf(sec.sd.p); !trust.trusts(o)) return refusedOwner(it->path(), o);
  }
  // The loop also ends when listing fails, and an unfinished walk must not count as a passed one.
  if (ec) return base::fail("check " + base::utf8FromPath(dir) + ": " + ec.message());
  return base::ok();
}

base::Result<void> SecureServiceFolders(const Paths& paths) {
  // %ProgramData%\Telvix itself too, when the files are under it: nobody
  // else may put anything beside the service's folder either.
  const auto root = DefaultPaths().settingsFile.parent_path().parent_path();
  std::vector<std::filesystem::path> dirs;
  for (const auto& file : {paths.settingsFile, paths.lockFile}) {
    if (!file.has_parent_path()) continue;
    const auto dir = file.parent_path();
    // The root goes in ahead of the folder inside it, so the parent is already closed when the
    // child is made or checked. With both files in one folder below the root, the first adds the
    // root and that folder and the second adds nothing, giving two entries.
    if (dir.parent_path() == root && std::find(dirs.begin(), dirs.end(), root) == dirs.end()) dirs.push_back(root);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  for (const auto& dir : dirs) {
    if (auto r = SecureFolder(dir); !r) return r;
  }
  return base::ok();
}

}  // namespace helperd::win
