#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ras/ras_api.h"
#include "ras/ras_entry.h"

namespace ras {

// A RAS result code used as an error: attached to the errors whose text is
// "RAS error %d: <system message>".
struct RasError {
  std::uint32_t Code;
};

// "RAS error N: message" (or "RAS error N" when the system has no text),
// with RasError attached.
base::Error rasError(RasApi& api, std::uint32_t code);

struct RasEntryLookup {
  bool Exists = false;
  RASEntrySpec Spec;
};

// Entries of one RAS phonebook, read and written through a RasApi. The
// phonebook is a file path, or empty for the system's default phonebook.
class RasPhonebook {
 public:
  struct Hooks {
    // Waits between a failed dial's hang-up and the next attempt.
    std::function<void(base::Duration)> sleep;
    // Called by a dial's background task after it wiped the credentials
    // and before it ends (tests watch the task through it).
    std::function<void(const ras::DialParamsW&)> dialFinished;
  };

  RasPhonebook(std::shared_ptr<RasApi> api, std::string phonebook, Hooks hooks = {});

  // The name of the first VPN device whose name contains `keyword`, or
  // "WAN Miniport (keyword)".
  std::string FindDevice(const std::string& keyword) const;
  base::Result<RasEntryLookup> GetEntry(const std::string& name) const;
  base::Result<void> SetEntry(const std::string& name, const RASEntrySpec& spec) const;
  base::Result<void> DeleteEntry(const std::string& name) const;
  base::Result<void> SetCredentials(const std::string& name, std::uint32_t mask, const std::string& user,
                                    const std::string& secret) const;
  // Dials the entry; an empty password dials with the credentials Windows
  // saved for it. Returns when the dial ends or when ctx ends, whichever
  // comes first; a dial left behind finishes on its own.
  base::Result<void> Dial(const base::Context& ctx, const std::string& name, const std::string& user,
                          const std::string& password) const;

  const std::string& phonebook() const { return phonebook_; }

 private:
  base::Result<void> checkPhonebook() const;
  const char16_t* phonebookArg() const { return phonebook_.empty() ? nullptr : phonebookW_.c_str(); }

  std::shared_ptr<RasApi> api_;
  std::string phonebook_;
  std::u16string phonebookW_;
  Hooks hooks_;
};

}  // namespace ras
