#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui {

// The dialogs the connection editor asks questions with, all shown over the
// editor's parent window. Tests answer them without a modal loop.
class EditorDialogs {
 public:
  virtual ~EditorDialogs() = default;

  // A yes/no question; true when the user confirmed.
  virtual bool Confirm(const std::string& title, const std::string& message) = 0;
  virtual void Info(const std::string& title, const std::string& message) = 0;
  // The "Import Existing OS VPN" choice: a select of `labels`, the first
  // one chosen; the chosen label, or nothing on "Cancel".
  virtual std::optional<std::string> ChooseProfile(const std::vector<std::string>& labels) = 0;
  // The "Certificate Passphrase" question; nothing on "Cancel".
  virtual std::optional<std::string> Passphrase() = 0;
  // A file-open dialog limited to `extensions` (".ovpn", ...); the chosen
  // file's path (UTF-8), or nothing when the user cancelled.
  virtual std::optional<std::string> OpenFile(const std::string& title, const std::vector<std::string>& extensions) = 0;
};

// The editor's dialogs as Qt dialogs over `parent`.
std::unique_ptr<EditorDialogs> NewQtEditorDialogs(QWidget* parent);

}  // namespace gui
