#pragma once

#include "messages.h"

namespace quillmere {

// The real modal message boxes and dialogs behind the messages seam.
class MessageBoxes : public Messages {
  public:
    Answer show(QWidget* parent, const Message& message) override;
    void showReport(QWidget* parent, const ReportView& view) override;
    PasswordReply askPassword(QWidget* parent, const PasswordPrompt& prompt) override;
    ClashReply askClashes(QWidget* parent, const ClashPrompt& prompt) override;
};

} // namespace quillmere
