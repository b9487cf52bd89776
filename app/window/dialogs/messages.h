#pragma once

#include "extract/decode/password_book.h"

#include <QString>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

class QWidget;

namespace quillmere {

// One modal message of the program. Every message box goes through Messages, so tests can answer them.
struct Message {
    enum class Icon { None, Information, Warning, Critical };
    // OkReport: OK and "Show Report"; OkOpen: OK and "Open Folder"; OkReportOpen: all three. Escape and
    // the title bar's close button act as OK (as Cancel for RetryCancel).
    enum class Buttons { Ok, RetryCancel, OkReport, OkOpen, OkReportOpen };

    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
    QString title;
    QString text;
    QString informativeText;
    QString detailedText;
};

// The standard answer codes the handlers look at.
enum class Answer { Ok = 1, Cancel = 2, Retry = 4, ShowReport = 8, OpenFolder = 16 };

// A report behind "Show Report": its window's title and heading, and its lines (UTF-8).
struct ReportView {
    using LineVisitor = std::function<bool(std::string_view line)>; // false: stop
    // The window's title is "KIND — TITLE": what the window is, then the program's title.
    QString title;
    QString kind = QStringLiteral("Report");
    QString heading; // what the report lists
    std::function<void(const LineVisitor& visit)> forEachLine;
    std::size_t lineCount = 0;
    QString suggestedSaveFolder; // where "Save…" proposes to write
};

// The question for an encrypted entry that none of the run's passwords opens.
struct PasswordPrompt {
    QString title;
    QString archive;
    QString entry;
    bool wrongBefore = false; // the password just entered was wrong
};
struct PasswordReply {
    enum class Choice { Ok, SkipArchive, SkipAll };
    Choice choice = Choice::SkipAll;
    SecretString password; // for Ok, as UTF-8
};

// Before anything is written: files that would take new names. line(i) is "ARCHIVE: ENTRY → NEW NAME".
struct ClashPrompt {
    QString title;
    QString text; // "N files would be written under new names."
    std::size_t count = 0;
    std::function<QString(std::size_t i)> line;
};
enum class ClashReply { Continue, OwnFolders, Cancel };

class Messages {
  public:
    virtual ~Messages() = default;
    virtual Answer show(QWidget* parent, const Message& message) = 0;
    // A modal dialog: OK with the password typed (hidden), "Skip Archive" or "Skip All Encrypted".
    virtual PasswordReply askPassword(QWidget* parent, const PasswordPrompt& prompt) = 0;
    // The report window (modal): copy and save the report.
    virtual void showReport(QWidget* parent, const ReportView& view) = 0;
    // A modal dialog listing the clashes: "Continue", "One Folder per Archive" or "Cancel".
    virtual ClashReply askClashes(QWidget* parent, const ClashPrompt& prompt) = 0;
    // Shows a folder (its path's bytes) in the desktop's file manager; false when none could be asked.
    virtual bool openFolder(QWidget* parent, const std::string& folder) = 0;
};

// A failure's text for display: its bytes (paths need not be UTF-8) decoded as file names are.
QString failureText(const std::string& what);
QString failureText(const std::exception& failure);

} // namespace quillmere
