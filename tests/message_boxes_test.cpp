// The real message boxes: every kind closes with Escape and with the title bar's close button, each
// button answers for itself, and the focused button shows its frame.
#include "window/dialogs/message_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace quillmere {
namespace {

// Runs act on the box once it shows; a box that is still open after five seconds is closed by its first
// button (so that a failing test ends) and the test is told.
Answer showAndThen(const Message& message, const std::function<void(QMessageBox& box)>& act,
                   bool* stayedOpen = nullptr) {
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || acted)
            return;
        acted = true;
        act(*box);
    });
    poll.start(10);
    QTimer giveUp; // bound to this call: no later test meets it
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (stayedOpen)
                *stayedOpen = true;
            box->buttons().front()->click();
        }
    });
    giveUp.start(5000);
    MessageBoxes boxes;
    return boxes.show(nullptr, message);
}

Message box(Message::Buttons buttons) {
    Message m;
    m.icon = Message::Icon::Information;
    m.buttons = buttons;
    m.title = QStringLiteral("Quillmere Unzipper");
    m.text = QStringLiteral("Completed");
    m.informativeText =
        QStringLiteral("2 archives: 1 extracted fully, 1 with problems, 0 could not be extracted.");
    return m;
}

enum class Way { Escape, TitleBarClose };

struct Closing {
    const char* name;
    Message::Buttons buttons;
    Way way;
    Answer expected;
};

void PrintTo(const Closing& row, std::ostream* out) {
    *out << row.name;
}

class BoxCloses : public ::testing::TestWithParam<Closing> {};

TEST_P(BoxCloses, AsItsOk) {
    const Closing& row = GetParam();
    bool stayedOpen = false;
    const Answer answer = showAndThen(
        box(row.buttons),
        [&](QMessageBox& shown) {
            if (row.way == Way::Escape) {
                // Where the key goes: the box's focused button, which leaves Escape to the box.
                QWidget* target = shown.focusWidget() ? shown.focusWidget() : &shown;
                QTest::keyClick(target, Qt::Key_Escape);
            } else {
                // What the title bar's close button sends: a close request to the box's window.
                QCloseEvent close;
                QCoreApplication::sendEvent(shown.windowHandle(), &close);
            }
        },
        &stayedOpen);
    EXPECT_FALSE(stayedOpen) << "the box did not close";
    EXPECT_EQ(answer, row.expected);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, BoxCloses,
    ::testing::Values(
        Closing{"OkByEscape", Message::Buttons::Ok, Way::Escape, Answer::Ok},
        Closing{"OkByTitleBar", Message::Buttons::Ok, Way::TitleBarClose, Answer::Ok},
        Closing{"OkReportByEscape", Message::Buttons::OkReport, Way::Escape, Answer::Ok},
        Closing{"OkReportByTitleBar", Message::Buttons::OkReport, Way::TitleBarClose, Answer::Ok},
        Closing{"OkOpenByEscape", Message::Buttons::OkOpen, Way::Escape, Answer::Ok},
        Closing{"OkOpenByTitleBar", Message::Buttons::OkOpen, Way::TitleBarClose, Answer::Ok},
        Closing{"OkReportOpenByEscape", Message::Buttons::OkReportOpen, Way::Escape, Answer::Ok},
        Closing{"OkReportOpenByTitleBar", Message::Buttons::OkReportOpen, Way::TitleBarClose, Answer::Ok},
        Closing{"RetryCancelByEscape", Message::Buttons::RetryCancel, Way::Escape, Answer::Cancel},
        Closing{"RetryCancelByTitleBar", Message::Buttons::RetryCancel, Way::TitleBarClose, Answer::Cancel}),
    [](const ::testing::TestParamInfo<Closing>& row) { return std::string(row.param.name); });

QPushButton* buttonNamed(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text() == text)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// The buttons of "Completed" with a report, and what each answers; OK is the default and has the focus.
TEST(MessageBoxButtons, CompletedOffersOkShowReportAndOpenFolder) {
    for (const auto& [text, expected] :
         {std::pair{"OK", Answer::Ok}, std::pair{"Show Report", Answer::ShowReport},
          std::pair{"Open Folder", Answer::OpenFolder}}) {
        QStringList captions;
        bool okIsDefault = false;
        const Answer answer = showAndThen(box(Message::Buttons::OkReportOpen), [&](QMessageBox& shown) {
            for (QAbstractButton* button : shown.buttons())
                captions << button->text().remove(QLatin1Char('&'));
            okIsDefault = shown.defaultButton() == shown.button(QMessageBox::Ok);
            QPushButton* button = nullptr;
            for (QAbstractButton* candidate : shown.buttons())
                if (candidate->text().remove(QLatin1Char('&')) == QLatin1String(text))
                    button = qobject_cast<QPushButton*>(candidate);
            ASSERT_NE(button, nullptr) << text;
            button->click();
        });
        captions.sort();
        EXPECT_EQ(captions, (QStringList{"OK", "Open Folder", "Show Report"}));
        EXPECT_TRUE(okIsDefault);
        EXPECT_EQ(answer, expected) << text;
    }
    QStringList plain;
    showAndThen(box(Message::Buttons::OkOpen), [&](QMessageBox& shown) {
        for (QAbstractButton* button : shown.buttons())
            plain << button->text().remove(QLatin1Char('&'));
        shown.button(QMessageBox::Ok)->click();
    });
    plain.sort();
    EXPECT_EQ(plain, (QStringList{"OK", "Open Folder"})) << "nothing to report: no Show Report";
}

// Pixels in the highlight colour on the ring two to four pixels inside a button's edge, where the focus
// frame lies.
int highlightRing(QWidget* button) {
    const QImage image = button->grab().toImage();
    const QColor highlight = button->palette().color(QPalette::Active, QPalette::Highlight);
    const QRect outer = QRect(QPoint(0, 0), image.size()).adjusted(2, 2, -2, -2);
    const QRect inner = outer.adjusted(2, 2, -2, -2);
    int lit = 0;
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (inner.contains(x, y))
                continue;
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                    std::abs(c.blue() - highlight.blue()) <
                60)
                ++lit;
        }
    return lit;
}

// Tab moves the focus to "Show Report": its frame shows, and OK, left behind, has none.
TEST(MessageBoxButtons, FocusedButtonShowsItsFrame) {
    int focusedShow = 0, unfocusedShow = 0, focusedOk = 0, unfocusedOk = 0;
    showAndThen(box(Message::Buttons::OkReportOpen), [&](QMessageBox& shown) {
        QPushButton* ok = qobject_cast<QPushButton*>(shown.button(QMessageBox::Ok));
        QPushButton* report = buttonNamed(shown, QStringLiteral("Show Report"));
        ASSERT_TRUE(ok && report);
        QApplication::setActiveWindow(&shown);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&shown));
        ok->setFocus();
        unfocusedShow = highlightRing(report);
        focusedOk = highlightRing(ok);
        report->setFocus();
        focusedShow = highlightRing(report);
        unfocusedOk = highlightRing(ok);
        ok->click();
    });
    EXPECT_GT(focusedShow, unfocusedShow + 40);
    EXPECT_GT(focusedOk, unfocusedOk + 40);
}

TEST(FolderUrl, IsTheFileUrlOfThePathBytes) {
    EXPECT_EQ(folderUrl("/home/anna/Un zipped/ü"),
              QUrl::fromLocalFile(QStringLiteral("/home/anna/Un zipped/ü")));
    const QUrl odd = folderUrl("/mnt/old/caf\xe9");
    EXPECT_TRUE(odd.isLocalFile());
    EXPECT_EQ(odd.toEncoded(), "file:///mnt/old/caf%E9");
}

} // namespace
} // namespace quillmere
