#pragma once

class QLineEdit;
class QPushButton;
class QString;

namespace quillmere {

// Enter in a filter field filters, and presses no button of its dialog.
void keepEnterInField(QLineEdit* field);

// Enter presses the button while it has the focus, as Space does, also when it is not an auto-default
// button (a dialog whose Enter must not press a button elsewhere has none).
void pressOnEnter(QPushButton* button);

// A field's clear button is named for screen readers and its tooltip.
void nameClearButton(QLineEdit* field, const QString& name);

} // namespace quillmere
