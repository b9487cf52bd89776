#pragma once

#include <QProgressBar>

namespace quillmere {

// `ProgressBar1`: a maximum and a value in single precision, shown on an integer bar without text. A
// maximum of 0 shows a still, empty bar rather than the busy animation.
class ProgressIndicator : public QProgressBar {
    Q_OBJECT
  public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    void setMaximumValue(float maximum);
    void setProgressValue(float value);
    float maximumValue() const { return maximum_; }
    float progressValue() const { return value_; }

  private:
    void show();

    float maximum_ = 100.0f;
    float value_ = 0.0f;
};

} // namespace quillmere
