// The window as the user first sees it.
#include "support/window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabBar>

namespace quillmere {
namespace {

using test::ScriptedMessages;

class WindowTest : public ::testing::Test {
  protected:
    ScriptedMessages messages;
    Form2 form{test::fullProgram(), messages};
};

TEST_F(WindowTest, StartsOnTheRootWithAnEmptyListAndTheDefaultPointer) {
    EXPECT_EQ(form.windowTitle(), "Quillmere Unzipper");
    EXPECT_EQ(form.size(), QSize(425, 392));
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
    EXPECT_EQ(form.Drive1->drive(), "/");
    EXPECT_EQ(form.Dir1->path(), "/");
    EXPECT_EQ(form.Drive2->drive(), "/");
    EXPECT_EQ(form.Dir2->path(), "/");
    EXPECT_EQ(form.File1->pattern(), "*.zip");
    EXPECT_TRUE(form.File1->isHidden());
    EXPECT_EQ(form.List1->count(), 0u);
    EXPECT_EQ(form.mousePointer(), 0);
    EXPECT_EQ(form.ProgressBar1->progressValue(), 0.0f);
    EXPECT_FALSE(form.ProgressBar1->isTextVisible());
    EXPECT_EQ(form.Tab1->count(), 1);
    EXPECT_EQ(form.Tab1->tabText(0), "Select and Unzip Files");
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(WindowTest, ShortProgramKeepsTheCaptionAndTitlesItsMessagesItself) {
    ScriptedMessages other;
    Form2 plain(test::shortProgram(), other);
    EXPECT_EQ(plain.windowTitle(), "Quillmere Unzipper");
    EXPECT_EQ(plain.applicationTitle(), "Unzipper");
}

TEST_F(WindowTest, ControlsStandWhereTheDesignPutsThem) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const struct {
        QWidget* widget;
        QRect expected;
    } table[] = {{form.File1, {312, 24, 105, 56}},        {form.Drive1, {8, 48, 153, 19}},
                 {form.Dir1, {8, 72, 153, 77}},           {form.cmdGetZips, {192, 80, 105, 49}},
                 {form.List1, {8, 160, 265, 67}},         {form.Drive2, {16, 256, 145, 19}},
                 {form.Dir2, {16, 280, 145, 91}},         {form.CmdUnzip, {192, 280, 105, 49}},
                 {form.ProgressBar1, {192, 352, 225, 25}}};
    for (const auto& [widget, expected] : table)
        EXPECT_EQ(QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size()), expected)
            << widget->objectName().toStdString();
    for (const auto& [label, left, top] :
         {std::tuple{form.Label1, 8, 32}, std::tuple{form.Label2, 16, 240}, std::tuple{form.Label3, 352, 24}})
        EXPECT_EQ(label->mapTo(&form, QPoint(0, 0)), QPoint(left, top)) << label->objectName().toStdString();
    EXPECT_LE(form.Tab1->tabBar()->height(), 22);
    EXPECT_LE(form.TabPage->mapTo(&form, QPoint(0, 0)).y(), 24) << "every control lies below the tab strip";
    EXPECT_EQ(form.Line1->mapTo(&form, QPoint(0, 0)).x(), 8);
    EXPECT_EQ(form.Line1->width(), 408);
    EXPECT_TRUE(form.Label3->isVisible()) << "the version note shows although it lies where File1 is";
}

TEST_F(WindowTest, TabMovesThroughTheControlsInDesignOrder) {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_TRUE(form.Tab1->hasFocus() || form.Tab1->tabBar()->hasFocus())
        << "focus starts on the tab control";
    const std::vector<QWidget*> order = {form.cmdGetZips, form.Dir1,   form.Drive1,   form.List1,
                                         form.Dir2,       form.Drive2, form.CmdUnzip, form.Tab1->tabBar()};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

// Dark pixels of a rendering: the caption's ink.
int ink(const QImage& image) {
    int count = 0;
    for (int y = 2; y < image.height() - 2; ++y)
        for (int x = 2; x < image.width() - 2; ++x)
            if (qGray(image.pixel(x, y)) < 110)
                ++count;
    return count;
}

TEST_F(WindowTest, EveryCaptionIsWhollyVisible) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const std::vector<QWidget*> captioned = {form.cmdGetZips, form.CmdUnzip, form.Label1, form.Label2,
                                             form.Label3};
    for (QWidget* widget : captioned) {
        // The same control with plenty of room shows the whole caption; the real one must show as much ink.
        std::unique_ptr<QWidget> roomy;
        QString text;
        if (auto* button = qobject_cast<CaptionButton*>(widget)) {
            roomy = std::make_unique<CaptionButton>(button->text());
            text = button->text();
        } else {
            auto* label = qobject_cast<QLabel*>(widget);
            roomy = std::make_unique<QLabel>(label->text());
            text = label->text();
        }
        roomy->resize(600, widget->height() * 3);
        const int whole = ink(roomy->grab().toImage());
        const int shown = ink(widget->grab().toImage());
        ASSERT_GT(whole, 50) << text.toStdString();
        EXPECT_GE(shown, whole * 92 / 100) << "caption cut: " << text.toStdString();
    }
    EXPECT_EQ(form.cmdGetZips->text(), "Display Zips from Source") << "the caption itself is unchanged";
    EXPECT_EQ(form.CmdUnzip->text(), "Unzip Displayed Files");
}

TEST_F(WindowTest, FolderListShowsTheChainThenSubfoldersAndOpensByEnter) {
    test::TempTree tree;
    tree.make({"a/b/c/", "a/b/d/", "a/b/.hidden/"});
    form.Dir1->setPath(tree.path("a/b"));
    std::vector<std::string> chain = {"/"};
    for (const auto& part : std::filesystem::path(tree.path("a/b")).relative_path())
        chain.push_back(part.string());
    const int lines = form.Dir1->count();
    ASSERT_EQ(lines, static_cast<int>(chain.size()) + 2);
    for (int i = 0; i < lines; ++i) {
        const QModelIndex item = form.Dir1->model()->index(i, 0);
        const bool inChain = i < static_cast<int>(chain.size());
        const std::string expected = inChain ? chain[i] : (i == lines - 2 ? "c" : "d");
        EXPECT_EQ(test::bytes(item.data().toString()), expected);
        EXPECT_EQ(item.data(FolderListModel::kDepthRole).toInt(),
                  inChain ? i : static_cast<int>(chain.size()))
            << "indentation of " << expected;
        EXPECT_EQ(qvariant_cast<QIcon>(item.data(Qt::DecorationRole)).pixmap(16).toImage(),
                  form.style()
                      ->standardIcon(inChain ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon)
                      .pixmap(16)
                      .toImage());
    }
    EXPECT_EQ(form.Dir1->currentRow(), static_cast<int>(chain.size()) - 1)
        << "the current folder is selected";

    QSignalSpy changed(form.Dir1, &FolderList::changed);
    form.Dir1->setCurrentRow(lines - 1);
    QTest::keyClick(form.Dir1, Qt::Key_Return);
    EXPECT_EQ(form.Dir1->path(), tree.path("a/b/d"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(form.File1->path(), tree.path("a/b/d")) << "File1 follows the source folder";
}

TEST_F(WindowTest, TypingANameRightAfterOpeningAFolderFindsItsSubfolder) {
    test::TempTree tree;
    tree.make({"alpha/", "beta/gamma/", "beta/delta/"});
    form.Dir1->setPath(tree.path());
    form.Dir1->setFocus();
    QTest::keyClicks(form.Dir1, "beta");
    QTest::keyClick(form.Dir1, Qt::Key_Return);
    QTest::keyClicks(form.Dir1, "gamma"); // at once, as a quick typist does
    QTest::keyClick(form.Dir1, Qt::Key_Return);
    EXPECT_EQ(form.Dir1->path(), tree.path("beta/gamma"));
}

TEST_F(WindowTest, FolderThatCannotBeReadLeavesTheListWhereItStood) {
    test::TempTree tree;
    form.Dir1->setPath(tree.path());
    EXPECT_THROW(form.Dir1->setPath(tree.path("missing")), FolderReadError);
    EXPECT_EQ(form.Dir1->path(), tree.path());
}

TEST_F(WindowTest, ArchiveListTakesAMillionEntries) {
    std::vector<std::string> many;
    many.reserve(1000000);
    for (int i = 0; i < 1000000; ++i)
        many.push_back("/archives/" + std::to_string(i) + ".zip");
    form.List1->append(std::move(many));
    EXPECT_EQ(form.List1->count(), 1000000u);
    form.List1->select(999999);
    EXPECT_EQ(form.List1->selectedPath(), "/archives/999999.zip");
    EXPECT_TRUE(form.List1->uniformItemSizes());
}

} // namespace
} // namespace quillmere
