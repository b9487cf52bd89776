#pragma once

#include <QString>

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

// Real modal message boxes.
class MessageBoxes : public Messages {
  public:
    Answer show(QWidget* parent, const Message& message) override;
};

} // namespace quillmere
