// The window: its controls at their design positions, start-up, the busy state and failure messages.
//
// Positions are given in twips relative to the window's client area and converted with the screen's
// logical dpi (15 twips a pixel at 96 dpi), so that a larger font setting grows the window with it.
// The controls live on the tab page, so each is placed at its client position minus the page's offset.
#include "form2.h"

#include "extract/commit/zip_component.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QStyle>
#include <QTabBar>

#include <algorithm>
#include <cmath>

namespace quillmere {
namespace {

// Twips are a physical unit, 1,440 to the inch: pixels follow the screen's logical dpi, rounded.
int twipsToPixels(int twips, int dpi) {
    return static_cast<int>((static_cast<long long>(twips) * dpi + 720) / 1440);
}

struct Placement {
    QWidget* widget;
    QRect client;
};

} // namespace

Form2::Form2(const Deliverable& deliverable, Messages& messages, std::unique_ptr<ArchiveExtractor> zip,
             QWidget* parent)
    : QWidget(parent), zipOwner_(zip ? std::move(zip) : std::make_unique<ZipComponent>()),
      Tab1(new QTabWidget(this)), TabPage(new QWidget), Label3(new QLabel("Version 1.1", TabPage)),
      File1(new FileList(TabPage)), Label1(new QLabel("Source", TabPage)), Drive1(new DriveList(TabPage)),
      Dir1(new FolderList(TabPage)), cmdGetZips(new CaptionButton("Display Zips from Source", TabPage)),
      List1(new ArchiveList(TabPage)), Line1(new QFrame(TabPage)), Label2(new QLabel("Destination", TabPage)),
      Drive2(new DriveList(TabPage)), Dir2(new FolderList(TabPage)),
      CmdUnzip(new CaptionButton("Unzip Displayed Files", TabPage)),
      ProgressBar1(new ProgressIndicator(TabPage)), Zip1(*zipOwner_), deliverable_(deliverable),
      messages_(messages), escape_(new QShortcut(QKeySequence(Qt::Key_Escape), this)) {
    dpi_ = logicalDpiY() > 0 ? logicalDpiY() : 96;
    setWindowTitle(QStringLiteral("Quillmere Unzipper"));
    setFixedSize(px(6372), px(5880));

    Tab1->setObjectName("Tab1");
    Tab1->addTab(TabPage, QStringLiteral("Select and Unzip Files"));
    Tab1->setGeometry(0, 0, px(6372), px(5892));
    // A compact strip, so that every control lies below it where the design puts it.
    Tab1->tabBar()->setStyleSheet(
        QStringLiteral("QTabBar::tab { height: %1px; padding: 0px %2px; }").arg(px(300)).arg(px(150)));

    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);
    for (QLabel* label : {Label1, Label2, Label3})
        label->setFocusPolicy(Qt::NoFocus);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);
    File1->setFocusPolicy(Qt::NoFocus);
    for (QPushButton* button : {static_cast<QPushButton*>(cmdGetZips), static_cast<QPushButton*>(CmdUnzip)}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    const struct {
        QWidget* widget;
        const char* name;
    } names[] = {{Label3, "Label3"},
                 {File1, "File1"},
                 {Label1, "Label1"},
                 {Drive1, "Drive1"},
                 {Dir1, "Dir1"},
                 {cmdGetZips, "cmdGetZips"},
                 {List1, "List1"},
                 {Line1, "Line1"},
                 {Label2, "Label2"},
                 {Drive2, "Drive2"},
                 {Dir2, "Dir2"},
                 {CmdUnzip, "CmdUnzip"},
                 {ProgressBar1, "ProgressBar1"}};
    for (const auto& [widget, name] : names)
        widget->setObjectName(name);

    // What a screen reader says of each control; each label names its drop-down.
    const struct {
        QWidget* widget;
        const char* name;
    } accessible[] = {{Drive1, "Source drive"},
                      {Dir1, "Source folder"},
                      {List1, "Archives found"},
                      {Drive2, "Destination drive"},
                      {Dir2, "Destination folder"},
                      {ProgressBar1, "Extraction progress"},
                      {cmdGetZips, "Display Zips from Source"},
                      {CmdUnzip, "Unzip Displayed Files"},
                      {File1, "Archives in the source folder"}};
    for (const auto& [widget, name] : accessible)
        widget->setAccessibleName(QString::fromUtf8(name));
    // Qt names a combo box by its value on Linux; the name comes across as its description there.
    Drive1->setAccessibleDescription(Drive1->accessibleName());
    Drive2->setAccessibleDescription(Drive2->accessibleName());
    Label1->setBuddy(Drive1);
    Label2->setBuddy(Drive2);
    // The focused tab shows a frame too: round the tab itself, as one round the whole strip lies under the
    // tab and the window's top edge. Its padding gives way to the frame, so that the caption keeps its room.
    const int frame = std::max(2, px(30));
    Tab1->tabBar()->setStyleSheet(
        Tab1->tabBar()->styleSheet() +
        QStringLiteral("QTabBar::tab:focus { border: %1px solid palette(highlight); padding: 0px %2px; }")
            .arg(frame)
            .arg(std::max(0, px(150) - frame)));

    setTabOrder(Tab1, cmdGetZips);
    setTabOrder(cmdGetZips, Dir1);
    setTabOrder(Dir1, Drive1);
    setTabOrder(Drive1, List1);
    setTabOrder(List1, Dir2);
    setTabOrder(Dir2, Drive2);
    setTabOrder(Drive2, CmdUnzip);

    connect(cmdGetZips, &QPushButton::clicked, this, &Form2::cmdGetZips_Click);
    connect(CmdUnzip, &QPushButton::clicked, this, &Form2::CmdUnzip_Click);
    connect(Drive1, &DriveList::changed, this, &Form2::Drive1_Change);
    connect(Dir1, &FolderList::changed, this, &Form2::Dir1_Change);
    connect(Drive2, &DriveList::changed, this, &Form2::Drive2_Change);
    connect(Dir1, &FolderList::openFailed, this, &Form2::showFailure);
    connect(Dir2, &FolderList::openFailed, this, &Form2::showFailure);
    // Escape presses "Stop" while a run goes on.
    escape_->setEnabled(false);
    connect(escape_, &QShortcut::activated, this, [this] {
        if (stopButton_)
            stopButton_->click();
    });

    TabPage->installEventFilter(this);
    placeControls();
    Form_Load();
}

Form2::~Form2() {
    // A run under way ends with the window, and before Zip1 goes.
    closing_ = true;
    search_.reset();
    extraction_.reset();
}

int Form2::px(int twips) const {
    return twipsToPixels(twips, dpi_);
}

QRect Form2::twipsRect(int left, int top, int width, int height) const {
    return QRect(px(left), px(top), px(width), px(height));
}

void Form2::placeControls() {
    const QPoint page = TabPage->mapTo(this, QPoint(0, 0));
    const Placement placements[] = {{Label3, twipsRect(5280, 360, 972, 252)},
                                    {File1, twipsRect(4680, 360, 1572, 840)},
                                    {Label1, twipsRect(120, 480, 1572, 252)},
                                    {Drive1, twipsRect(120, 720, 2292, 288)},
                                    {Dir1, twipsRect(120, 1080, 2292, 1152)},
                                    {cmdGetZips, twipsRect(2880, 1200, 1572, 732)},
                                    {List1, twipsRect(120, 2400, 3972, 1008)},
                                    {Line1, QRect(px(120), px(3480) - 1, px(6240 - 120), 3)},
                                    {Label2, twipsRect(240, 3600, 1692, 252)},
                                    {Drive2, twipsRect(240, 3840, 2172, 288)},
                                    {Dir2, twipsRect(240, 4200, 2172, 1368)},
                                    {CmdUnzip, twipsRect(2880, 4200, 1572, 732)},
                                    {ProgressBar1, twipsRect(2880, 5280, 3372, 372)}};
    for (const auto& [widget, client] : placements) {
        QRect rect = client;
        // A label whose text does not fit grows just enough, keeping its left edge.
        if (auto* label = qobject_cast<QLabel*>(widget))
            rect.setSize(rect.size().expandedTo(label->sizeHint()));
        widget->setGeometry(rect.translated(-page));
    }
}

bool Form2::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TabPage && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeControls();
    return QWidget::eventFilter(watched, event);
}

void Form2::Form_Load() {
    try {
        List1->setVisible(true);
        Drive1->setDrive("/");
        Dir1->setPath("/");
        Drive2->setDrive("/");
        Dir2->setPath("/");
        File1->setPattern("*.zip");
        File1->setVisible(false);
    } catch (const FolderReadError& failure) {
        showFailure(failureText(failure));
    }
    // The source folder is where one starts; its focus frame shows whole (the tab strip's would touch
    // the window's top edge).
    Dir1->setFocus();
}

void Form2::setMousePointer(int code) {
    mousePointer_ = code;
    if (code == kHourglass)
        setCursor(Qt::WaitCursor);
    else
        unsetCursor();
}

void Form2::setRunning(CaptionButton* stop) {
    const bool running = stop != nullptr;
    if (running == running_)
        return;
    running_ = running;
    // Disabling the focused control would push the focus elsewhere; it comes back when the run ends.
    if (running)
        focusBeforeRun_ = QApplication::focusWidget();
    for (QWidget* control : std::initializer_list<QWidget*>{cmdGetZips, CmdUnzip, Drive1, Dir1, Drive2, Dir2})
        control->setEnabled(!running || control == stop);
    if (running) {
        stopButton_ = stop;
        stoppedCaption_ = stop->text();
        stop->setText(QStringLiteral("Stop"));
        stop->setAccessibleName(stop->text());
        stop->setCursor(Qt::ArrowCursor); // it can be pressed, under the hourglass of the window
    } else if (stopButton_) {
        stopButton_->setText(stoppedCaption_);
        stopButton_->setAccessibleName(stoppedCaption_);
        stopButton_->unsetCursor();
        stopButton_ = nullptr;
    }
    escape_->setEnabled(running);
    if (!running && focusBeforeRun_ && isAncestorOf(focusBeforeRun_) && focusBeforeRun_->isEnabled())
        focusBeforeRun_->setFocus();
}

Message Form2::message(Message::Icon icon, const QString& text) const {
    Message m;
    m.icon = icon;
    m.title = applicationTitle();
    m.text = text;
    return m;
}

void Form2::noticeRunEnd(const QString& summary, const QString& body) {
    if (runEndNotice_ && !isActiveWindow())
        runEndNotice_->runEnded(this, summary, body);
}

void Form2::showFailure(const QString& text) {
    setMousePointer(kDefaultPointer);
    ProgressBar1->setProgressValue(0);
    setRunning(nullptr);
    messages_.show(this, message(Message::Icon::Critical, text));
}

void Form2::guarded(const std::function<void()>& step) {
    QString failure;
    try {
        step();
        return;
    } catch (const std::exception& error) {
        failure = failureText(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    showFailure(failure);
}

void Form2::closeEvent(QCloseEvent* event) {
    // No prompt: a run under way is told to stop at once, and its thread is joined when the window goes.
    closing_ = true;
    if (search_)
        search_->stop();
    if (extraction_)
        extraction_->abandon();
    event->accept();
}

} // namespace quillmere
