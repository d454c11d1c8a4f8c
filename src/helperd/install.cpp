#include "helperd/install.h"

namespace helperd {

base::Result<std::string> UnitFileText(const std::string& helperPath) {
  if (helperPath.empty() || helperPath.front() != '/') return base::fail("helper path must be absolute");
  for (const char c : helperPath) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        c == ';' || static_cast<unsigned char>(c) < 0x20) {
      return base::fail("helper path contains characters a service unit cannot hold: " + helperPath);
    }
  }
  return "[Unit]\n"
         "Description=Telvix helper service (network lock)\n"
         "DefaultDependencies=no\n"
         "After=local-fs.target\n"
         "Wants=network-pre.target\n"
         "Before=network-pre.target shutdown.target\n"
         "Conflicts=shutdown.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         helperPath +
         " run\n"
         "Restart=on-failure\n"
         "RestartSec=1\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace helperd
