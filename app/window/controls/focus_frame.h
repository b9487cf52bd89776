#pragma once

class QAbstractScrollArea;
class QWidget;

namespace quillmere {

// A frame in the highlight colour while the list has the focus, so that it is plain which list takes
// the typing (the style's own is a one-pixel outline).
void setFocusFrame(QAbstractScrollArea* list);

// The same frame inside each push button of a dialog while it has the focus: the style alone outlines
// the default button and the focused one alike, so that one could not tell which Space would press.
// For the buttons the dialog holds when it is called.
void setButtonFocusFrames(QWidget* dialog);

} // namespace quillmere
