#include "gui/logs/log_viewer.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>

#include "base/fs.h"
#include "gui/logs/log_reload.h"

namespace gui {
namespace {

struct FileStamp {
  std::int64_t size = -1;
  std::filesystem::file_time_type modified{};
  bool operator==(const FileStamp&) const = default;
};

// Size -1 and a zero time when the file cannot be examined, so that a file
// that appears later counts as changed.
FileStamp examine(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  return {static_cast<std::int64_t>(size), modified};
}

}  // namespace

LogViewer::LogViewer(Options opts, QWidget* parent) : QDialog(parent), opts_(std::move(opts)) {
  if (!opts_.post) opts_.post = callOnMain;
  alive_->viewer = this;
  setWindowTitle("Log Viewer (current file)");
  resize(800, 500);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Min level:", this));
  level_ = new QComboBox(this);
  for (const auto l : kLogLevels) level_->addItem(QString::fromUtf8(l.data(), static_cast<int>(l.size())));
  level_->setCurrentIndex(opts_.level ? level_->findText(QString::fromStdString(*opts_.level)) : -1);
  top->addWidget(level_);
  filter_ = new QLineEdit(this);
  filter_->setPlaceholderText("Filter text (optional)");
  top->addWidget(filter_, 1);
  live_ = new QCheckBox("Live", this);
  live_->setChecked(true);
  top->addWidget(live_);
  refresh_ = new QPushButton("Refresh", this);
  refresh_->setAutoDefault(false);
  top->addWidget(refresh_);

  content_ = new QPlainTextEdit(this);
  content_->setReadOnly(true);
  content_->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  content_->setFont(mono);
  content_->setMinimumHeight(content_->fontMetrics().lineSpacing() * 20 + 2 * content_->frameWidth() + 8);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  close_ = new QPushButton("Close", this);
  close_->setAutoDefault(false);
  bottom->addWidget(close_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(content_, 1);
  layout->addLayout(bottom);

  debounce_.setSingleShot(true);
  debounce_.setInterval(static_cast<int>(opts_.debounce.count()));
  connect(&debounce_, &QTimer::timeout, this, [this] { runUIFunc([this] { Reload(); }); });
  // Typing reloads once, a moment after the last keystroke.
  connect(filter_, &QLineEdit::textChanged, this, [this] { debounce_.start(); });
  connect(level_, &QComboBox::currentIndexChanged, this, [this] { runUIFunc([this] { Reload(); }); });
  connect(refresh_, &QPushButton::clicked, this, [this] { runUIFunc([this] { Reload(); }); });
  connect(live_, &QCheckBox::toggled, this, [this](bool on) { liveTicked_ = on; });
  connect(close_, &QPushButton::clicked, this, [this] {
    StopWatching();
    close();
  });

  Reload();
  // The watcher compares against the file as it was when the dialog opened.
  watcher_ = std::thread([this, first = examine(opts_.path)] {
    FileStamp last = first;
    std::unique_lock lock(stopMu_);
    while (!stopCv_.wait_for(lock, opts_.watchInterval, [this] { return stopped_.load(); })) {
      if (!liveTicked_) continue;
      lock.unlock();
      const FileStamp now = examine(opts_.path);
      if (!(now == last)) {
        last = now;
        opts_.post([alive = alive_] {
          if (alive->viewer != nullptr) alive->viewer->Reload();
        });
      }
      lock.lock();
    }
  });
}

LogViewer::~LogViewer() {
  StopWatching();
  if (watcher_.joinable()) watcher_.join();
  alive_->viewer = nullptr;
}

void LogViewer::StopWatching() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
}

void LogViewer::closeEvent(QCloseEvent* event) {
  StopWatching();
  QDialog::closeEvent(event);
}

void LogViewer::done(int result) {
  StopWatching();
  QDialog::done(result);
}

void LogViewer::Reload() {
  ++reloads_;
  const ReloadResult r = reloadLog(opts_.path, level_->currentText().toStdString(), filter_->text().toStdString());
  if (shownOnce_ && r.text == shown_) return;
  shownOnce_ = true;
  shown_ = r.text;
  const QString text = QString::fromUtf8(r.text.data(), static_cast<qsizetype>(r.text.size()));
  // Follow the end of the log unless the reader has scrolled up to an
  // earlier line.
  QScrollBar* bar = content_->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  const int kept = bar->value();
  content_->setPlainText(text);
  bar->setValue(atEnd ? bar->maximum() : kept);
}

LogViewer* openLogViewer(QWidget* parent, const logging::Logger& log, const config::Config& cfg) {
  LogViewer::Options opts;
  opts.path = logFilePath(cfg);
  opts.level = startLevel(cfg);
  auto* viewer = new LogViewer(std::move(opts), parent);
  viewer->setWindowFlag(Qt::Window, true);
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->show();
  viewer->raise();
  viewer->activateWindow();
  log.debug("log viewer opened", {logging::String("path", base::utf8FromPath(logFilePath(cfg)))});
  return viewer;
}

}  // namespace gui
