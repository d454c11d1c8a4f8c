#include "gui/prefs.h"

#include <QSettings>
#include <QString>
#include <mutex>

namespace gui {

struct QtPrefs::Impl {
  mutable std::mutex mu;
  std::unique_ptr<QSettings> s;
};

namespace {
QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

QtPrefs::QtPrefs() : impl_(std::make_unique<Impl>()) {
  impl_->s = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, kAppID, kAppID);
}

QtPrefs::QtPrefs(const std::string& iniFile) : impl_(std::make_unique<Impl>()) {
  impl_->s = std::make_unique<QSettings>(q(iniFile), QSettings::IniFormat);
}

QtPrefs::~QtPrefs() = default;

std::string QtPrefs::String(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->s->value(q(key)).toString().toStdString();
}

bool QtPrefs::Has(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->s->contains(q(key));
}

// A value that is not a number reads as 0, like a missing one.
std::int64_t QtPrefs::Int(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  bool ok = false;
  const qlonglong v = impl_->s->value(q(key)).toLongLong(&ok);
  return ok ? v : 0;
}

// Only the texts QSettings itself writes for booleans count; anything else
// stored under the key reads as the fallback.
bool QtPrefs::Bool(const std::string& key, bool fallback) const {
  std::lock_guard lock(impl_->mu);
  const QVariant v = impl_->s->value(q(key));
  if (!v.isValid()) return fallback;
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString t = v.toString().trimmed().toLower();
  if (t == "true") return true;
  if (t == "false") return false;
  return fallback;
}

void QtPrefs::SetString(const std::string& key, const std::string& value) {
  std::lock_guard lock(impl_->mu);
  impl_->s->setValue(q(key), q(value));
}

void QtPrefs::SetInt(const std::string& key, std::int64_t value) {
  std::lock_guard lock(impl_->mu);
  impl_->s->setValue(q(key), static_cast<qlonglong>(value));
}

void QtPrefs::SetBool(const std::string& key, bool value) {
  std::lock_guard lock(impl_->mu);
  impl_->s->setValue(q(key), value);
}

void QtPrefs::Sync() {
  std::lock_guard lock(impl_->mu);
  impl_->s->sync();
}

}  // namespace gui
