// Encrypted archives in the window: asked once through the messages seam, and the dialog itself.
#include "support/window_fixture.h"
#include "support/zip_builder.h"
#include "window/dialogs/password_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

namespace quillmere {
namespace {

TEST(PasswordPrompt, OnePasswordTypedOnceOpensTheWholeEncryptedBatch) {
    test::TempTree box;
    box.make({"dest/"});
    test::writeLibarchiveZip(box.path("a.zip"), {{"a.txt", "first"}}, "deflate", "aes256", "batch");
    test::writeLibarchiveZip(box.path("b.zip"), {{"b.txt", "second"}}, "store", "zipcrypt", "batch");
    test::ScriptedMessages messages;
    messages.passwordReplies = {{PasswordReply::Choice::Ok, "not it"}, {PasswordReply::Choice::Ok, "batch"}};
    Form2 form(test::fullProgram(), messages);
    form.Dir2->setPath(box.path("dest"));
    form.List1->append({box.path("a.zip"), box.path("b.zip")});
    form.CmdUnzip->click();
    test::waitForRun(form);
    ASSERT_EQ(messages.prompts.size(), 2u) << "a wrong password, then the right one, then no more questions";
    EXPECT_EQ(messages.prompts[0].title, "Quillmere Unzipper");
    EXPECT_EQ(test::bytes(messages.prompts[0].archive), box.path("a.zip"));
    EXPECT_EQ(messages.prompts[0].entry, "a.txt");
    EXPECT_FALSE(messages.prompts[0].wrongBefore);
    EXPECT_TRUE(messages.prompts[1].wrongBefore);
    EXPECT_EQ(test::snapshot(box.path("dest")),
              (std::map<std::string, std::string>{{"a.txt", "first"}, {"b.txt", "second"}}));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Information) << "everything was extracted";
}

// The window closes while its password question is open, and the worker that asked has given up waiting
// long before the question is answered: the answer must land nowhere that has gone.
TEST(PasswordPrompt, ClosingTheWindowWhileAskingLeavesTheAnswerNowhere) {
    test::TempTree box;
    box.make({"dest/"});
    test::writeLibarchiveZip(box.path("a.zip"), {{"a.txt", "first"}}, "store", "zipcrypt", "late");
    test::ScriptedMessages messages;
    messages.passwordReplies = {{PasswordReply::Choice::Ok, "late"}};
    auto form = std::make_unique<Form2>(test::fullProgram(), messages);
    form->Dir2->setPath(box.path("dest"));
    form->List1->append({box.path("a.zip")});
    messages.onAskPassword = [&](const PasswordPrompt&) {
        form->close();
        // Time for the worker to stop waiting, end its run and leave the frames that asked.
        QThread::msleep(600);
    };
    QSignalSpy finished(form.get(), &Form2::runFinished);
    form->CmdUnzip->click();
    for (int i = 0; i < 200 && messages.prompts.empty(); ++i)
        QTest::qWait(20);
    ASSERT_EQ(messages.prompts.size(), 1u);
    QTest::qWait(200); // whatever the worker posted meanwhile arrives
    form.reset();      // joins the worker
    EXPECT_TRUE(test::snapshot(box.path("dest")).empty()) << "a closed window extracts nothing more";
}

TEST(PasswordPrompt, DialogHidesWhatIsTypedAndNamesArchiveAndEntry) {
    PasswordPrompt prompt{QStringLiteral("Unzipper"), QStringLiteral("/data/secret.zip"),
                          QStringLiteral("plans/budget.xlsx"), true};
    PasswordDialog dialog(prompt);
    EXPECT_EQ(dialog.windowTitle(), "Unzipper");
    EXPECT_EQ(dialog.field()->echoMode(), QLineEdit::Password);
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("/data/secret.zip")));
    EXPECT_TRUE(texts.contains(QStringLiteral("plans/budget.xlsx")));
    EXPECT_TRUE(texts.join(' ').contains(QStringLiteral("wrong"))) << "says the last password was wrong";
    QStringList buttons;
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        buttons << button->text();
    EXPECT_EQ(buttons, (QStringList{"OK", "Skip Archive", "Skip All Encrypted"}));

    dialog.field()->setText(QStringLiteral("hunter2"));
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "OK")
            button->click();
    EXPECT_EQ(dialog.reply().choice, PasswordReply::Choice::Ok);
    EXPECT_EQ(dialog.reply().password.view(), "hunter2");
    EXPECT_TRUE(dialog.field()->text().isEmpty()) << "the field keeps nothing once answered";

    PasswordDialog skipping(prompt);
    for (QPushButton* button : skipping.findChildren<QPushButton*>())
        if (button->text() == "Skip All Encrypted")
            button->click();
    EXPECT_EQ(skipping.reply().choice, PasswordReply::Choice::SkipAll);
    EXPECT_TRUE(skipping.reply().password.empty());
}

// What the dialog hands on is the typed text's UTF-8, converted straight into a wiping secret.
TEST(PasswordPrompt, TypedTextBecomesItsUtf8) {
    for (const QString& typed :
         {QStringLiteral("plain"), QStringLiteral("p\u00e4ssw\u00f6rd"), QStringLiteral("\u65e5\u672c\u8a9e"),
          QStringLiteral("\U0001F600 x"), QString()}) {
        const SecretString secret = utf8Secret(reinterpret_cast<const char16_t*>(typed.constData()),
                                               static_cast<std::size_t>(typed.size()));
        EXPECT_EQ(secret.view(), typed.toUtf8().toStdString()) << typed.toStdString();
    }
    const char16_t lone[] = {u'a', 0xd800, u'b', 0xdc00};
    EXPECT_EQ(utf8Secret(lone, 4).view(), "a\xef\xbf\xbd"
                                          "b\xef\xbf\xbd")
        << "a lone surrogate is U+FFFD";
}

} // namespace
} // namespace quillmere
