// The window as the user first sees it.
#include "support/window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTabBar>

#include <map>
#include <string>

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
    if (form.logicalDpiY() == 96) {
        EXPECT_EQ(form.size(), QSize(425, 392));
    }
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

// Twips at the screen's logical dpi, rounded: 15 twips a pixel at 96 dpi, 10 at 144.
int px(const QWidget& widget, int twips) {
    return (twips * widget.logicalDpiY() + 720) / 1440;
}

TEST_F(WindowTest, ControlsStandWhereTheDesignPutsThem) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto rect = [&](int left, int top, int width, int height) {
        return QRect(px(form, left), px(form, top), px(form, width), px(form, height));
    };
    if (qEnvironmentVariableIsSet("QT_FONT_DPI")) {
        EXPECT_EQ(form.logicalDpiY(), qEnvironmentVariableIntValue("QT_FONT_DPI")) << "the dpi under test";
    }
    EXPECT_EQ(form.size(), QSize(px(form, 6372), px(form, 5880)));
    const struct {
        QWidget* widget;
        QRect expected;
    } table[] = {
        {form.File1, rect(4680, 360, 1572, 840)},        {form.Drive1, rect(120, 720, 2292, 288)},
        {form.Dir1, rect(120, 1080, 2292, 1152)},        {form.cmdGetZips, rect(2880, 1200, 1572, 732)},
        {form.List1, rect(120, 2400, 3972, 1008)},       {form.Drive2, rect(240, 3840, 2172, 288)},
        {form.Dir2, rect(240, 4200, 2172, 1368)},        {form.CmdUnzip, rect(2880, 4200, 1572, 732)},
        {form.ProgressBar1, rect(2880, 5280, 3372, 372)}};
    for (const auto& [widget, expected] : table)
        EXPECT_EQ(QRect(widget->mapTo(&form, QPoint(0, 0)), widget->size()), expected)
            << widget->objectName().toStdString();
    for (const auto& [label, left, top] :
         {std::tuple{form.Label1, 120, 480}, std::tuple{form.Label2, 240, 3600},
          std::tuple{form.Label3, 5280, 360}})
        EXPECT_EQ(label->mapTo(&form, QPoint(0, 0)), QPoint(px(form, left), px(form, top)))
            << label->objectName().toStdString();
    EXPECT_LE(form.Tab1->tabBar()->height(), px(form, 330));
    EXPECT_LE(form.TabPage->mapTo(&form, QPoint(0, 0)).y(), px(form, 360))
        << "every control lies below the tab strip";
    EXPECT_EQ(form.Line1->mapTo(&form, QPoint(0, 0)).x(), px(form, 120));
    EXPECT_EQ(form.Line1->width(), px(form, 6120));
    EXPECT_TRUE(form.Label3->isVisible()) << "the version note shows although it lies where File1 is";
}

TEST_F(WindowTest, TabMovesThroughTheControlsInDesignOrder) {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QApplication::focusWidget(), form.Dir1) << "focus starts on the source folder";
    const std::vector<QWidget*> order = {form.Drive1,   form.List1,          form.Dir2,       form.Drive2,
                                         form.CmdUnzip, form.Tab1->tabBar(), form.cmdGetZips, form.Dir1};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
}

// How much of each named side of a rectangle of the window's rendering is in the highlight colour, one
// pixel in from the edge (the frames are at least two pixels wide): the share in percent, per side.
std::map<std::string, int> litSides(const QImage& shot, const QRect& frame, const QColor& highlight) {
    const auto isHighlight = [&](int x, int y) {
        const QColor c = shot.pixelColor(x, y);
        return std::abs(c.red() - highlight.red()) + std::abs(c.green() - highlight.green()) +
                   std::abs(c.blue() - highlight.blue()) <
               40;
    };
    const struct {
        const char* side;
        QPoint from, step;
        int length;
    } sides[] = {{"top", frame.topLeft() + QPoint(0, 1), {1, 0}, frame.width()},
                 {"bottom", frame.bottomLeft() - QPoint(0, 1), {1, 0}, frame.width()},
                 {"left", frame.topLeft() + QPoint(1, 0), {0, 1}, frame.height()},
                 {"right", frame.topRight() - QPoint(1, 0), {0, 1}, frame.height()}};
    std::map<std::string, int> lit;
    for (const auto& [side, from, step, length] : sides) {
        int n = 0;
        for (int i = 0; i < length; ++i)
            n += isHighlight(from.x() + step.x() * i, from.y() + step.y() * i) ? 1 : 0;
        lit[side] = n * 100 / std::max(1, length);
    }
    return lit;
}

// The control that has the focus when the window opens shows it whole: its frame in the highlight colour
// runs all round it, inside the window. So does the tab's when the tab strip has the focus (its lower
// side is open to the page).
TEST_F(WindowTest, FocusShowsAFrameAllRound) {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    const QColor highlight = focused->palette().color(QPalette::Active, QPalette::Highlight);
    const QImage shot = form.grab().toImage();
    const QRect frame(focused->mapTo(&form, QPoint(0, 0)), focused->size());
    ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(frame)) << "the control lies inside the window";
    for (const auto& [side, percent] : litSides(shot, frame, highlight))
        EXPECT_GE(percent, 90) << side << " side of " << focused->objectName().toStdString();

    QTabBar* strip = form.Tab1->tabBar();
    strip->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(strip->hasFocus());
    const QImage tabShot = form.grab().toImage();
    const QRect tab(strip->mapTo(&form, strip->tabRect(0).topLeft()), strip->tabRect(0).size());
    const auto lit = litSides(tabShot, tab, highlight);
    for (const char* side : {"top", "left", "right"})
        EXPECT_GE(lit.at(side), 80) << side << " side of the focused tab";
    // The frame takes no room from the caption: as much of its ink shows as without the focus.
    const auto captionInk = [&](const QImage& image) {
        int n = 0;
        for (int y = tab.top(); y <= tab.bottom(); ++y)
            for (int x = tab.left(); x <= tab.right(); ++x)
                n += qGray(image.pixel(x, y)) < 110 ? 1 : 0;
        return n;
    };
    ASSERT_GT(captionInk(shot), 50);
    EXPECT_GE(captionInk(tabShot), captionInk(shot) * 99 / 100) << "the focused tab's caption is cut";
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
        // Anti-aliasing differs a little where a caption wraps; a cut line loses far more.
        EXPECT_GE(shown, whole * 88 / 100) << "caption cut: " << text.toStdString();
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

TEST_F(WindowTest, OpenedFolderBecomesTheTopRowWithItsSubfoldersBelow) {
    test::TempTree tree;
    tree.make({"one/two/three/a/", "one/two/three/b/", "one/two/three/c/"});
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.Dir1->setPath(tree.path("one/two/three"));
    QApplication::processEvents();
    const QModelIndex top = form.Dir1->indexAt(QPoint(4, 4));
    EXPECT_EQ(top.row(), form.Dir1->currentRow()) << "the folder just opened is the top visible row";
    EXPECT_EQ(test::bytes(top.data().toString()), "three");
    EXPECT_EQ(
        test::bytes(form.Dir1->indexAt(QPoint(4, form.Dir1->visualRect(top).bottom() + 3)).data().toString()),
        "a");
}

TEST_F(WindowTest, EnterPressesTheFocusedButton) {
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    test::TempTree tree;
    tree.make({"x.zip", "dest/"});
    form.Dir1->setPath(tree.path());
    form.Dir2->setPath(tree.path("dest"));
    for (QPushButton* button :
         {static_cast<QPushButton*>(form.cmdGetZips), static_cast<QPushButton*>(form.CmdUnzip)}) {
        QSignalSpy clicked(button, &QPushButton::clicked);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_EQ(clicked.count(), 1) << button->text().toStdString();
        test::waitForRun(form);
        QTest::keyClick(button, Qt::Key_Enter);
        EXPECT_EQ(clicked.count(), 2) << "the keypad's Enter too";
        test::waitForRun(form);
    }
}

TEST_F(WindowTest, ArchiveListTellsItsCountInTooltipAndDescription) {
    EXPECT_EQ(form.List1->toolTip(), "0 archives");
    form.List1->append({"/a.zip"});
    EXPECT_EQ(form.List1->toolTip(), "1 archive");
    EXPECT_EQ(form.List1->accessibleDescription(), "1 archive");
    form.List1->append({"/b.zip", "/c.zip"});
    EXPECT_EQ(form.List1->toolTip(), "3 archives");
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
