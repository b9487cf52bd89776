#pragma once

#include "window/dialogs/messages.h"

#include <QString>

namespace quillmere {

// What tells the two programs apart, fixed when each executable is linked.
struct Deliverable {
    QString applicationTitle;
    // Asks whether to read an unreadable source drive again; null where the program has no such prompt
    // (the failure then goes to the program's failure message).
    bool (*askRetryDrive)(Messages& messages, QWidget* parent, const QString& title) = nullptr;
    const char* program = "";     // the executable's name
    const char* desktopFile = ""; // its desktop entry, without ".desktop"
};

// Defined once in each executable.
const Deliverable& thisDeliverable();

// The full program's prompt, defined only in the full program (and the tests).
bool askRetryUnreadyDrive(Messages& messages, QWidget* parent, const QString& title);

} // namespace quillmere
