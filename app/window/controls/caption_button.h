#pragma once

#include <QPushButton>

namespace quillmere {

// A push button whose caption wraps onto more lines when it does not fit on one; the caption text itself
// stays exactly as given. The focus shows as a frame in the highlight colour.
class CaptionButton : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    // Enter presses a focused button, as Space does.
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace quillmere
