#pragma once

class QAbstractScrollArea;

namespace quillmere {

// A frame in the highlight colour while the list has the focus, so that it is plain which list takes
// the typing (the style's own is a one-pixel outline).
void setFocusFrame(QAbstractScrollArea* list);

} // namespace quillmere
