// Clashes shown before anything is written: the window asks through the messages seam, and each answer
// does what it says; the dialog itself lists, filters and answers.
#include "support/window_fixture.h"
#include "support/zip_builder.h"
#include "window/dialogs/clash_dialog.h"

#include <QLineEdit>
#include <QListView>
#include <QPushButton>

namespace quillmere {
namespace {

using test::ScriptedMessages;
using test::ZipBuilder;

class ClashesInTheWindow : public ::testing::Test {
  protected:
    ClashesInTheWindow() {
        box.make({"src/", "dest/"});
        form = std::make_unique<Form2>(test::fullProgram(), messages);
        form->Dir2->setPath(box.path("dest"));
    }
    void batch(bool clashing) {
        const std::string photos = box.path("src/photos.zip"), docs = box.path("src/docs.zip");
        ZipBuilder().file("README.txt", "one").file("img/a.png", "a").writeTo(photos);
        ZipBuilder().file("README.txt", clashing ? "two" : "one").file("guide.md", "g").writeTo(docs);
        form->List1->append({photos, docs});
    }
    void run() {
        form->CmdUnzip->click();
        test::waitForRun(*form);
    }
    std::map<std::string, std::string> dest() const { return test::snapshot(box.path("dest")); }

    test::TempTree box;
    ScriptedMessages messages;
    std::unique_ptr<Form2> form;
};

TEST_F(ClashesInTheWindow, ContinueAsksOnceThenRenamesAsBefore) {
    batch(true);
    messages.clashReply = ClashReply::Continue;
    run();
    ASSERT_EQ(messages.clashPrompts.size(), 1u);
    EXPECT_EQ(messages.clashPrompts[0].title, QStringLiteral("Quillmere Unzipper"));
    EXPECT_EQ(messages.clashPrompts[0].text, QStringLiteral("1 file would be written under a new name."));
    EXPECT_EQ(messages.clashPrompts[0].lines,
              std::vector<std::string>{box.path("src/docs.zip") + ": README.txt \u2192 README (2).txt"});
    EXPECT_EQ(dest().at("README (2).txt"), "two");
    ASSERT_EQ(messages.shown.size(), 1u); // "Completed", with the rename counted
    EXPECT_NE(
        messages.shown[0].informativeText.indexOf(QStringLiteral("1 file was written under a new name.")),
        -1);
}

TEST_F(ClashesInTheWindow, CancelWritesNothingAndShowsNothingMore) {
    batch(true);
    messages.clashReply = ClashReply::Cancel;
    run();
    EXPECT_EQ(messages.clashPrompts.size(), 1u);
    EXPECT_TRUE(dest().empty());
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_FALSE(form->isRunning());
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f);
    EXPECT_TRUE(form->CmdUnzip->isEnabled());
}

TEST_F(ClashesInTheWindow, OneFolderPerArchiveBesideAnExistingFolderOfThatName) {
    box.make({"dest/photos/other.txt"});
    batch(true);
    messages.clashReply = ClashReply::OwnFolders;
    messages.answers = {Answer::ShowReport};
    run();
    EXPECT_EQ(dest(), (std::map<std::string, std::string>{{"photos", "dir"},
                                                          {"photos/other.txt", "x"},
                                                          {"photos (2)", "dir"},
                                                          {"photos (2)/README.txt", "one"},
                                                          {"photos (2)/img", "dir"},
                                                          {"photos (2)/img/a.png", "a"},
                                                          {"docs", "dir"},
                                                          {"docs/README.txt", "two"},
                                                          {"docs/guide.md", "g"}}));
    ASSERT_EQ(messages.reports.size(), 1u);
    EXPECT_NE(messages.reports[0].text.find("photos.zip\n  extracted into photos (2)\n"), std::string::npos)
        << messages.reports[0].text;
}

TEST_F(ClashesInTheWindow, NoClashNoDialog) {
    batch(false);
    run();
    EXPECT_TRUE(messages.clashPrompts.empty());
    EXPECT_EQ(dest().at("README.txt"), "one");
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Completed"));
    EXPECT_TRUE(messages.shown[0].informativeText.isEmpty());
}

ClashPrompt promptOf(std::size_t n) {
    ClashPrompt prompt;
    prompt.title = QStringLiteral("Quillmere Unzipper");
    prompt.text = QStringLiteral("%1 files would be written under new names.").arg(n);
    prompt.count = n;
    prompt.line = [](std::size_t i) {
        return QStringLiteral("/src/batch-%1.zip: README.txt \u2192 README (%2).txt").arg(i).arg(i + 2);
    };
    return prompt;
}

TEST(ClashDialogTest, ListsFiltersAndAnswersWithEachButton) {
    {
        ClashDialog dialog(promptOf(150000));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Quillmere Unzipper"));
        EXPECT_EQ(dialog.list()->model()->rowCount(), ClashDialog::kMaxShownLines);
        dialog.filter()->setText(QStringLiteral("batch-99999.zip"));
        EXPECT_EQ(dialog.list()->model()->rowCount(), 1);
        EXPECT_EQ(dialog.reply(), ClashReply::Cancel); // Escape and the close button act as Cancel
    }
    const std::vector<std::pair<QPushButton* (ClashDialog::*)() const, ClashReply>> buttons = {
        {&ClashDialog::continueButton, ClashReply::Continue},
        {&ClashDialog::ownFoldersButton, ClashReply::OwnFolders},
        {&ClashDialog::cancelButton, ClashReply::Cancel}};
    for (const auto& [button, expected] : buttons) {
        ClashDialog dialog(promptOf(3));
        (dialog.*button)()->click();
        EXPECT_EQ(dialog.reply(), expected) << (dialog.*button)()->text().toStdString();
    }
    ClashDialog dialog(promptOf(3));
    EXPECT_EQ(dialog.ownFoldersButton()->text(), QStringLiteral("One Folder per Archive"));
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.reply(), ClashReply::Cancel);
}

} // namespace
} // namespace quillmere
