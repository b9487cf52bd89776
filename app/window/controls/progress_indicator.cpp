#include "progress_indicator.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace quillmere {
namespace {
constexpr int kSteps = 10000; // resolution of the painted bar
}

ProgressIndicator::ProgressIndicator(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setRange(0, kSteps);
    setValue(0);
}

void ProgressIndicator::setMaximumValue(float maximum) {
    maximum_ = maximum;
    show();
}

void ProgressIndicator::setProgressValue(float value) {
    value_ = value;
    show();
}

void ProgressIndicator::show() {
    if (maximum_ <= 0.0f) {
        setValue(0);
        return;
    }
    const float fraction = std::clamp(value_ / maximum_, 0.0f, 1.0f);
    setValue(static_cast<int>(std::lround(fraction * kSteps)));
}

} // namespace quillmere
