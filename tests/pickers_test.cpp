// Choosing drives and folders, with volumes offered by the test.
#include "support/window_fixture.h"

#include <QComboBox>

namespace quillmere {
namespace {

using test::ScriptedMessages;
using test::TempTree;

class TestVolumes : public VolumeSource {
  public:
    std::vector<Volume> volumes() override { return list; }
    std::vector<Volume> list;
};

class Pickers : public ::testing::Test {
  protected:
    Pickers() {
        tree.make({"usb/photos/", "ram/", "src/deep/"});
        setUpForm(test::fullProgram());
    }

    void setUpForm(const Deliverable& deliverable) {
        form = std::make_unique<Form2>(deliverable, messages);
        volumes = std::make_shared<TestVolumes>();
        volumes->list = {{"/", {}, "rootdev", "ext4"},
                         {tree.path("usb"), "STICK", "usbdev", "vfat"},
                         {tree.path("missing"), "EMPTY", "carddev", "vfat"},
                         {"/proc", {}, "proc", "proc"},
                         {tree.path("ram"), {}, "tmpfs", "tmpfs"},
                         {tree.path("usb/photos"), {}, "usbdev", "vfat"}}; // the stick mounted a second time
        form->Drive1->setVolumeSource(volumes);
        form->Drive2->setVolumeSource(volumes);
    }

    // Chooses the drive at mountPoint as the user does: the drive list's own keyboard handling.
    static void choose(DriveList* list, const std::string& mountPoint) {
        list->setFocus();
        for (int guard = 0; guard < 20 && list->drive() != mountPoint; ++guard) {
            const int target = list->findData(QByteArray::fromStdString(mountPoint));
            QTest::keyClick(list, target > list->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
        }
    }

    std::vector<std::string> captions(DriveList* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->count(); ++i)
            out.push_back(test::bytes(list->itemText(i)));
        return out;
    }

    TempTree tree;
    ScriptedMessages messages;
    std::shared_ptr<TestVolumes> volumes;
    std::unique_ptr<Form2> form;
};

TEST_F(Pickers, ListsDrivesWithLabelsRootFirstWithoutPseudoFileSystems) {
    EXPECT_EQ(captions(form->Drive1), (std::vector<std::string>{"/", tree.path("usb") + " [STICK]"}))
        << "no pseudo file system, no tmpfs, no device twice, and no mount point that is not a folder";
}

TEST_F(Pickers, ReadableDriveMovesTheFolderListWithoutAPrompt) {
    choose(form->Drive1, tree.path("usb"));
    EXPECT_EQ(form->Dir1->path(), tree.path("usb"));
    EXPECT_EQ(form->File1->path(), tree.path("usb"));
    choose(form->Drive2, tree.path("usb"));
    EXPECT_EQ(form->Dir2->path(), tree.path("usb"));
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(Pickers, DriveNotReadyRetriesUntilCancelAndUndoesNothing) {
    // The volume exists but its mount point is gone: offer it again unfiltered through a folder that
    // vanishes.
    std::filesystem::create_directory(tree.path("missing"));
    form->Drive1->refresh();
    form->Dir1->setPath(tree.path("src/deep"));
    std::filesystem::remove(tree.path("missing"));
    messages.answers = {Answer::Retry, Answer::Retry, Answer::Cancel};
    choose(form->Drive1, tree.path("missing"));
    ASSERT_EQ(messages.shown.size(), 3u);
    for (const Message& prompt : messages.shown) {
        EXPECT_EQ(prompt.text, "Drive Not Ready");
        EXPECT_EQ(prompt.buttons, Message::Buttons::RetryCancel);
        EXPECT_EQ(prompt.icon, Message::Icon::None);
        EXPECT_EQ(prompt.title, "Quillmere Unzipper");
    }
    EXPECT_EQ(form->Drive1->drive(), tree.path("missing"));
    EXPECT_EQ(form->Dir1->path(), tree.path("src/deep"));
    EXPECT_EQ(form->File1->path(), tree.path("src/deep"));
}

TEST_F(Pickers, RetryAfterTheMediumArrivesSucceeds) {
    std::filesystem::create_directory(tree.path("missing"));
    form->Drive1->refresh();
    std::filesystem::remove(tree.path("missing"));
    messages.answers = {Answer::Retry};
    messages.onShow = [&](const Message&) { std::filesystem::create_directory(tree.path("missing")); };
    choose(form->Drive1, tree.path("missing"));
    EXPECT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(form->Dir1->path(), tree.path("missing"));
}

TEST_F(Pickers, ShortProgramShowsTheFailureInsteadOfThePrompt) {
    setUpForm(test::shortProgram());
    std::filesystem::create_directory(tree.path("missing"));
    form->Drive1->refresh();
    std::filesystem::remove(tree.path("missing"));
    choose(form->Drive1, tree.path("missing"));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Critical);
    EXPECT_EQ(messages.shown[0].title, "Unzipper");
    EXPECT_EQ(test::bytes(messages.shown[0].text),
              "Cannot read folder \"" + tree.path("missing") + "\": No such file or directory");
    EXPECT_EQ(form->Dir1->path(), "/");
}

TEST_F(Pickers, ChoosingTheDriveShownChangesNothing) {
    form->Dir1->setPath(tree.path("src/deep"));
    QSignalSpy changed(form->Drive1, &DriveList::changed);
    emit form->Drive1->activated(form->Drive1->currentIndex());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(form->Dir1->path(), tree.path("src/deep"));
}

TEST_F(Pickers, OpeningTheListAgainShowsNewVolumesAndKeepsTheFolder) {
    form->Dir1->setPath(tree.path("src/deep"));
    std::filesystem::create_directory(tree.path("late"));
    volumes->list.push_back({tree.path("late"), "LATE", "latedev", "ext4"});
    QSignalSpy changed(form->Drive1, &DriveList::changed);
    form->Drive1->showPopup();
    form->Drive1->hidePopup();
    EXPECT_NE(form->Drive1->findData(QByteArray::fromStdString(tree.path("late"))), -1);
    EXPECT_EQ(form->Drive1->drive(), "/");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(form->Dir1->path(), tree.path("src/deep"));
}

TEST_F(Pickers, KeyboardAloneOpensAFolderAndGoesBackUp) {
    form->show();
    form->Dir1->setFocus();
    // From "/" down to the test folder, line by line with the arrow keys and Enter.
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(tree.path("src/deep")).relative_path())
        parts.push_back(part.string());
    for (const std::string& part : parts) {
        bool found = false;
        for (int step = 0; step < 5000 && !found; ++step) {
            QTest::keyClick(form->Dir1, Qt::Key_Down);
            found = test::bytes(form->Dir1->lineText(form->Dir1->currentRow())) == part;
        }
        ASSERT_TRUE(found) << part;
        QTest::keyClick(form->Dir1, Qt::Key_Return);
    }
    EXPECT_EQ(form->Dir1->path(), tree.path("src/deep"));
    // Back up through the chain: the line two above the current folder is its grandparent.
    QTest::keyClick(form->Dir1, Qt::Key_Up);
    QTest::keyClick(form->Dir1, Qt::Key_Up);
    QTest::keyClick(form->Dir1, Qt::Key_Return);
    EXPECT_EQ(form->Dir1->path(), tree.path());
}

} // namespace
} // namespace quillmere
