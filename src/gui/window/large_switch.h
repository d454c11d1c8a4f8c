#pragma once

#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <functional>

namespace gui {

// Where the track and the knob go at a size.
struct SwitchLayout {
  QRectF track;
  double radius = 0;
  QRectF knob;
};
SwitchLayout largeSwitchLayout(double width, double height, bool checked);

inline const QColor kTrackOn{0, 200, 120, 255};
inline const QColor kTrackOff{150, 150, 150, 255};
inline const QColor kTrackStroke{255, 255, 255, 255};
inline const QColor kKnobFill{255, 255, 255, 255};
inline const QColor kKnobStroke{110, 110, 110, 255};

// A large on/off toggle: a pill-shaped track with a round knob. A left or
// right click, Space or Enter toggles it; OnChanged hears user toggles only.
class LargeSwitch : public QWidget {
  Q_OBJECT

 public:
  explicit LargeSwitch(QWidget* parent = nullptr);

  std::function<void(bool)> OnChanged;

  void SetMinSize(QSizeF size);
  QSizeF MinSize() const { return minSize_; }
  // Never calls OnChanged.
  void SetChecked(bool on);
  bool Checked() const { return checked_; }
  // A user toggle: inverts, repaints, then calls OnChanged.
  void Tapped();
  void TappedSecondary() { Tapped(); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool checked_ = false;
  QSizeF minSize_;
};

}  // namespace gui
