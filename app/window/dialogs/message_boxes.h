#pragma once

#include "messages.h"

#include <QUrl>

namespace quillmere {

// The real modal message boxes and dialogs behind the messages seam.
class MessageBoxes : public Messages {
  public:
    Answer show(QWidget* parent, const Message& message) override;
    void showReport(QWidget* parent, const ReportView& view) override;
    PasswordReply askPassword(QWidget* parent, const PasswordPrompt& prompt) override;
    ClashReply askClashes(QWidget* parent, const ClashPrompt& prompt) override;
    // Through QDesktopServices, which asks the desktop's file manager.
    bool openFolder(QWidget* parent, const std::string& folder) override;
};

// The file URL of a folder's path; bytes that are not UTF-8 stay percent-encoded as they are.
QUrl folderUrl(const std::string& folder);

} // namespace quillmere
