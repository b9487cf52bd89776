#pragma once

#include <QPushButton>

namespace quillmere {

// A push button whose caption wraps onto more lines when it does not fit on one; the caption text itself
// stays exactly as given.
class CaptionButton : public QPushButton {
    Q_OBJECT
  public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quillmere
