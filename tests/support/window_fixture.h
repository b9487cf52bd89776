#pragma once

#include "support/temp_tree.h"
#include "window/dialogs/messages.h"
#include "window/form2.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

namespace quillmere::test {

inline std::string bytes(const QString& text);

// Answers the program's message boxes as a test scripts them, and remembers each one.
class ScriptedMessages : public Messages {
  public:
    Answer show(QWidget*, const Message& message) override {
        shown.push_back(message);
        if (onShow)
            onShow(message);
        if (answers.empty())
            return Answer::Ok;
        const Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void showReport(QWidget*, const ReportView& view) override {
        std::string text;
        view.forEachLine([&](std::string_view line) {
            text.append(line);
            text += '\n';
            return true;
        });
        reports.push_back({view.heading, std::move(text), view.suggestedSaveFolder, view.kind});
    }
    PasswordReply askPassword(QWidget*, const PasswordPrompt& prompt) override {
        prompts.push_back(prompt);
        if (onAskPassword)
            onAskPassword(prompt);
        if (passwordReplies.empty())
            return {PasswordReply::Choice::SkipAll, {}};
        PasswordReply reply = passwordReplies.front();
        passwordReplies.pop_front();
        return reply;
    }
    // Also takes the prompt's lines, as the dialog would show them.
    ClashReply askClashes(QWidget*, const ClashPrompt& prompt) override {
        ShownClashes clashes{prompt.title, prompt.text, {}};
        for (std::size_t i = 0; i < prompt.count; ++i)
            clashes.lines.push_back(bytes(prompt.line(i)));
        clashPrompts.push_back(std::move(clashes));
        return clashReply;
    }
    bool openFolder(QWidget*, const std::string& folder) override {
        openedFolders.push_back(folder);
        return openFolderWorks;
    }
    std::vector<std::string> openedFolders;
    bool openFolderWorks = true;
    struct ShownClashes {
        QString title;
        QString text;
        std::vector<std::string> lines;
    };
    std::vector<ShownClashes> clashPrompts;
    ClashReply clashReply = ClashReply::Continue;
    std::vector<PasswordPrompt> prompts;
    std::deque<PasswordReply> passwordReplies;
    struct ShownReport {
        QString heading;
        std::string text;
        QString saveFolder;
        QString kind;
    };
    std::vector<Message> shown;
    std::vector<ShownReport> reports;
    std::deque<Answer> answers;
    std::function<void(const Message&)> onShow;
    std::function<void(const PasswordPrompt&)> onAskPassword; // while the question is open
};

// Remembers each run that ended while the window was not active.
class RecordingNotice : public RunEndNotice {
  public:
    void runEnded(QWidget* window, const QString& summary, const QString& body) override {
        told.push_back({window, summary, body});
    }
    struct Told {
        QWidget* window;
        QString summary;
        QString body;
    };
    std::vector<Told> told;
};

inline const Deliverable& fullProgram() {
    static const Deliverable full{QStringLiteral("Quillmere Unzipper"), &askRetryUnreadyDrive};
    return full;
}

inline const Deliverable& shortProgram() {
    static const Deliverable plain{QStringLiteral("Unzipper"), nullptr};
    return plain;
}

// Runs the event loop until the window's run has ended; fails the test when it does not.
inline void waitForRun(Form2& form, int milliseconds = 20000) {
    QSignalSpy finished(&form, &Form2::runFinished);
    if (!form.isRunning() && finished.count() == 0)
        return;
    ASSERT_TRUE(finished.count() > 0 || finished.wait(milliseconds)) << "the run did not end";
}

inline std::string bytes(const QString& text) {
    return text.toUtf8().toStdString();
}

} // namespace quillmere::test
