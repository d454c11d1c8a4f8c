#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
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

class LogRowsModel;

// The viewer of the current log file: the last matching lines, filtered by
// minimum level and by a text, reloaded while the file changes. Each line
// is a row of time, level and message (long messages wrap); the selected
// line is shown as written in the detail pane below.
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
  QTableView* Rows() const { return rows_; }
  QPlainTextEdit* Detail() const { return detail_; }
  // The open error, shown above the rows while the file cannot be read.
  QLabel* ErrorLine() const { return error_; }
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
  void showDetail();
  void fitRows();

  Options opts_;
  QComboBox* level_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QCheckBox* live_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QLabel* error_ = nullptr;
  LogRowsModel* model_ = nullptr;
  QTableView* rows_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPushButton* close_ = nullptr;
  QTimer debounce_;
  // Wraps the rows again once the message column's width settles.
  QTimer refit_;
  int reloads_ = 0;
  // Whether a reload ran yet: a reload that finds the same lines and error
  // leaves the rows, the selection and the scroll position alone.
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
