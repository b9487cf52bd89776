#pragma once

#include <QString>

#include <exception>
#include <string>

class QWidget;

namespace quillmere {

// One modal message of the program. Every message box goes through Messages, so tests can answer them.
struct Message {
    enum class Icon { None, Information, Warning, Critical };
    enum class Buttons { Ok, RetryCancel };

    Icon icon = Icon::None;
    Buttons buttons = Buttons::Ok;
    QString title;
    QString text;
    QString informativeText;
    QString detailedText;
};

// The standard answer codes the handlers look at.
enum class Answer { Ok = 1, Cancel = 2, Retry = 4 };

class Messages {
  public:
    virtual ~Messages() = default;
    virtual Answer show(QWidget* parent, const Message& message) = 0;
};

// A failure's text for display: its bytes (paths need not be UTF-8) decoded as file names are.
QString failureText(const std::string& what);
QString failureText(const std::exception& failure);

// Real modal message boxes.
class MessageBoxes : public Messages {
  public:
    Answer show(QWidget* parent, const Message& message) override;
};

} // namespace quillmere
