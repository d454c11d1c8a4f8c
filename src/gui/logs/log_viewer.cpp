#include "gui/logs/log_viewer.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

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

// The most of a message a row shows; the detail pane shows the whole line.
constexpr qsizetype kMaxCellChars = 4000;

enum Column { kTimeColumn, kLevelColumn, kMessageColumn, kColumns };

QString fromUTF8(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

struct ShownRow {
  QString time, level, message;
};

// A line as its row shows it: an entry's time (with a blank between date
// and time), level and message; any other line as its message.
ShownRow shownRow(const std::string& line, row& scratch) {
  ShownRow r;
  if (parseRow(line, scratch)) {
    r.time = fromUTF8(scratch.Time);
    if (r.time.size() > 10 && r.time[10] == u'T') r.time[10] = u' ';
    r.level = fromUTF8(scratch.Level);
    r.message = fromUTF8(scratch.Msg);
  } else {
    r.message = fromUTF8(line);
  }
  if (r.message.size() > kMaxCellChars) {
    r.message.truncate(kMaxCellChars);
    if (r.message.back().isHighSurrogate()) r.message.chop(1);
    r.message += QChar(0x2026);
  }
  // Line feeds inside a message break its lines in the row.
  r.message.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  r.message.replace(u'\n', QChar::LineSeparator);
  return r;
}

}  // namespace

// The kept lines as rows of time, level and message.
class LogRowsModel final : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  void Reset(std::vector<std::string> lines) {
    beginResetModel();
    lines_ = std::move(lines);
    rows_.clear();
    rows_.reserve(lines_.size());
    row scratch;
    for (const auto& l : lines_) rows_.push_back(shownRow(l, scratch));
    endResetModel();
  }
  const std::vector<std::string>& Lines() const { return lines_; }

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : kColumns; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    if (role == Qt::TextAlignmentRole) return (Qt::AlignLeft | Qt::AlignTop).toInt();
    if (role != Qt::DisplayRole) return {};
    const ShownRow& r = rows_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
      case kTimeColumn:
        return r.time;
      case kLevelColumn:
        return r.level;
      case kMessageColumn:
        return r.message;
      default:
        return {};
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
      case kTimeColumn:
        return QStringLiteral("Time");
      case kLevelColumn:
        return QStringLiteral("Level");
      case kMessageColumn:
        return QStringLiteral("Message");
      default:
        return {};
    }
  }

 private:
  std::vector<std::string> lines_;
  std::vector<ShownRow> rows_;
};

namespace {

// Draws the message column wrapped to its width: at word boundaries, and
// anywhere inside a run longer than the column (a path, a key), so nothing
// of a message is cut off. Rows take the height it asks for.
class WrappingDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);  // background, selection, focus

    const QRect area = textArea(opt);
    QTextLayout layout(text, opt.font);
    (void)lay(layout, area.width());
    const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (opt.state & QStyle::State_Active) ? QPalette::Active
                                                                            : QPalette::Inactive;
    painter->save();
    painter->setClipRect(opt.rect);
    painter->setPen(
        opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    layout.draw(painter, area.topLeft());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const int margin = textMargin(opt);
    // The view passes the column's width while it wraps its rows.
    const int width = opt.rect.width() > 2 * margin ? opt.rect.width() - 2 * margin : 400;
    QTextLayout layout(opt.text, opt.font);
    const qreal height = lay(layout, width);
    return {opt.rect.width() > 0 ? opt.rect.width() : width + 2 * margin,
            static_cast<int>(std::ceil(height)) + 2 * kVerticalMargin};
  }

 private:
  static constexpr int kVerticalMargin = 2;

  static int textMargin(const QStyleOptionViewItem& opt) {
    const QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
    return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, opt.widget) + 1;
  }
  static QRect textArea(const QStyleOptionViewItem& opt) {
    const int margin = textMargin(opt);
    return opt.rect.adjusted(margin, kVerticalMargin, -margin, -kVerticalMargin);
  }
  // Lays `layout` out in lines of `width` pixels; returns its height.
  static qreal lay(QTextLayout& layout, int width) {
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(width, 1));
      line.setPosition(QPointF(0, height));
      height += line.height();
    }
    layout.endLayout();
    return height;
  }
};

}  // namespace

LogViewer::LogViewer(Options opts, QWidget* parent) : QDialog(parent), opts_(std::move(opts)) {
  if (!opts_.post) opts_.post = callOnMain;
  alive_->viewer = this;
  setWindowTitle("Log Viewer (current file)");
  resize(900, 600);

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

  error_ = new QLabel(this);
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  error_->hide();

  model_ = new LogRowsModel(this);
  rows_ = new QTableView(this);
  rows_->setModel(model_);
  rows_->setItemDelegateForColumn(kMessageColumn, new WrappingDelegate(rows_));
  rows_->setSelectionBehavior(QAbstractItemView::SelectRows);
  rows_->setSelectionMode(QAbstractItemView::SingleSelection);
  rows_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  rows_->setWordWrap(true);
  rows_->setShowGrid(false);
  rows_->setAlternatingRowColors(true);
  rows_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  rows_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the message column wraps instead
  rows_->verticalHeader()->hide();
  QHeaderView* columns = rows_->horizontalHeader();
  const QFontMetrics fm = rows_->fontMetrics();
  columns->setMinimumSectionSize(fm.horizontalAdvance(QStringLiteral("Level")) + 24);
  columns->resizeSection(kTimeColumn, fm.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00+00:00")) + 16);
  columns->resizeSection(
      kLevelColumn,
      std::max(fm.horizontalAdvance(QStringLiteral("error")), fm.horizontalAdvance(QStringLiteral("Level"))) + 24);
  columns->setStretchLastSection(true);
  rows_->setMinimumHeight(fm.lineSpacing() * 12);

  detail_ = new QPlainTextEdit(this);
  detail_->setReadOnly(true);
  detail_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  detail_->setPlaceholderText("Select a line to see it as written in the log file.");
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  detail_->setFont(mono);
  detail_->setMinimumHeight(detail_->fontMetrics().lineSpacing() * 4 + 2 * detail_->frameWidth() + 8);

  auto* split = new QSplitter(Qt::Vertical, this);
  split->setChildrenCollapsible(false);
  split->addWidget(rows_);
  split->addWidget(detail_);
  split->setStretchFactor(0, 4);
  split->setStretchFactor(1, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  close_ = new QPushButton("Close", this);
  close_->setAutoDefault(false);
  bottom->addWidget(close_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(error_);
  layout->addWidget(split, 1);
  layout->addLayout(bottom);

  // A wrapped row's height depends on the message column's width, which
  // follows the window's; the rows are measured again once it settles.
  refit_.setSingleShot(true);
  refit_.setInterval(0);
  connect(&refit_, &QTimer::timeout, this, [this] { fitRows(); });
  connect(columns, &QHeaderView::sectionResized, this, [this](int column, int, int) {
    if (column == kMessageColumn) refit_.start();
  });
  connect(rows_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { showDetail(); });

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
  ReloadResult r = reloadLog(opts_.path, level_->currentText().toStdString(), filter_->text().toStdString());
  const QString error = fromUTF8(r.error);
  if (shownOnce_ && error == error_->text() && r.lines == model_->Lines()) return;
  shownOnce_ = true;
  error_->setText(error);
  error_->setVisible(!error.isEmpty());

  // Follow the end of the log unless the reader has scrolled up to an
  // earlier line; a selected line stays selected while it is still shown.
  QScrollBar* bar = rows_->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  const int kept = bar->value();
  std::string selected;
  if (const QModelIndexList picked = rows_->selectionModel()->selectedRows(); !picked.isEmpty()) {
    selected = model_->Lines()[static_cast<std::size_t>(picked.front().row())];
  }
  model_->Reset(std::move(r.lines));
  rows_->resizeRowsToContents();
  const auto& lines = model_->Lines();
  if (!selected.empty()) {
    // The newest copy of the line: the same entry, when the log grew.
    const auto found = std::find(lines.rbegin(), lines.rend(), selected);
    if (found != lines.rend()) {
      const int at = static_cast<int>(lines.rend() - found) - 1;
      rows_->selectionModel()->setCurrentIndex(model_->index(at, kMessageColumn),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
  }
  showDetail();
  bar->setValue(atEnd ? bar->maximum() : kept);
}

void LogViewer::showDetail() {
  const QModelIndexList picked = rows_->selectionModel()->selectedRows();
  if (picked.isEmpty()) {
    detail_->clear();
    return;
  }
  const QString raw = fromUTF8(model_->Lines()[static_cast<std::size_t>(picked.front().row())]);
  if (detail_->toPlainText() != raw) detail_->setPlainText(raw);
}

void LogViewer::fitRows() {
  QScrollBar* bar = rows_->verticalScrollBar();
  const bool atEnd = bar->value() >= bar->maximum();
  rows_->resizeRowsToContents();
  if (atEnd) bar->setValue(bar->maximum());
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
