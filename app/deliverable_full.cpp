// The full program: application title "Quillmere Unzipper" and the prompt for a drive that is not ready.
#include "window/deliverable.h"

namespace quillmere {

bool askRetryUnreadyDrive(Messages& messages, QWidget* parent, const QString& title) {
    Message prompt;
    prompt.icon = Message::Icon::None;
    prompt.buttons = Message::Buttons::RetryCancel;
    prompt.title = title;
    prompt.text = QStringLiteral("Drive Not Ready");
    return messages.show(parent, prompt) == Answer::Retry;
}

const Deliverable& thisDeliverable() {
    static const Deliverable full{QStringLiteral("Quillmere Unzipper"), &askRetryUnreadyDrive,
                                  "quillmere-unzipper", "org.quillmere.Unzipper"};
    return full;
}

} // namespace quillmere
