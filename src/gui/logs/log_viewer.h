#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "gui/ui_thread.h"
#include "logging/logger.h"

namespace gui {

// The viewer of the current log file: the last matching lines, filtered by
// minimum level and by a text, reloaded while the file changes.
class LogViewer : public QDialog {
  Q_OBJECT

 public:
  struct Options {
    std::filesystem::path path;
    // The level select's start value; none selects nothing.
    std::optional<std::string> level;
    // How often the watcher looks at the file, and how long the filter
    // waits after the last keystroke.
    std::chrono::milliseconds watchInterval{1000};
    std::chrono::milliseconds debounce{300};
    // Hands the watcher's reloads to the user-interface thread.
    Poster post;
  };

  LogViewer(Options opts, QWidget* parent = nullptr);
  ~LogViewer() override;

  // Reads the file again and shows what matches.
  void Reload();
  // Ends the watcher; only the first call does anything.
  void StopWatching();

  // For tests and screenshots.
  QComboBox* LevelSelect() const { return level_; }
  QLineEdit* FilterEntry() const { return filter_; }
  QCheckBox* LiveBox() const { return live_; }
  QPlainTextEdit* Content() const { return content_; }
  QPushButton* RefreshButton() const { return refresh_; }
  QPushButton* CloseButton() const { return close_; }
  int Reloads() const { return reloads_; }
  QTimer* DebounceTimer() { return &debounce_; }
  bool Watching() const { return !stopped_.load(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;

 private:
  struct Alive {
    LogViewer* viewer = nullptr;  // touched on the user-interface thread only
  };
  void watch();

  Options opts_;
  QComboBox* level_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QCheckBox* live_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPlainTextEdit* content_ = nullptr;
  QPushButton* close_ = nullptr;
  QTimer debounce_;
  int reloads_ = 0;
  // What the content area shows, to leave it (and its scroll position)
  // alone when a reload finds the same lines.
  std::string shown_;
  bool shownOnce_ = false;

  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  std::atomic<bool> liveTicked_{true};
  std::atomic<bool> stopped_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread watcher_;
};

// Opens the viewer on the configured log file; the dialog deletes itself
// when closed.
LogViewer* openLogViewer(QWidget* parent, const logging::Logger& log, const config::Config& cfg);

}  // namespace gui
