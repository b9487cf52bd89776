#include "report_window.h"

#include "dialog_keys.h"
#include "extract/report/report_file.h"
#include "window/controls/focus_frame.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <string>

namespace quillmere {

ReportWindow::ReportWindow(const ReportView& view, QWidget* parent)
    : QDialog(parent), view_(view), text_(new QPlainTextEdit(this)), filter_(new QLineEdit(this)),
      note_(new QLabel(this)), copy_(new QPushButton(QStringLiteral("Copy"), this)),
      save_(new QPushButton(QStringLiteral("Save\u2026"), this)) {
    // What the window is, then the program's title, as a window list shows it.
    setWindowTitle(view.kind.isEmpty() ? view.title : view.kind + QStringLiteral(" \u2014 ") + view.title);
    setSizeGripEnabled(true);
    auto* heading = new QLabel(view.heading, this);
    heading->setWordWrap(true);
    filter_->setPlaceholderText(QStringLiteral("Filter lines"));
    filter_->setClearButtonEnabled(true);
    filter_->setAccessibleName(QStringLiteral("Filter"));
    nameClearButton(filter_, QStringLiteral("Clear filter"));
    keepEnterInField(filter_);
    text_->setReadOnly(true);
    text_->setTabChangesFocus(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setAccessibleName(QStringLiteral("Report"));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    const std::size_t total = view.lineCount;
    view.forEachLine([&](std::string_view line) {
        lines_ << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
        return lines_.size() < kMaxShownLines;
    });
    note_->setVisible(total > static_cast<std::size_t>(lines_.size()));
    note_->setText(QStringLiteral("Showing the first %L1 of %L2 lines; Copy and Save\u2026 take them all.")
                       .arg(lines_.size())
                       .arg(total));

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(copy_, QDialogButtonBox::ActionRole);
    buttons->addButton(save_, QDialogButtonBox::ActionRole);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    // No button is pressed by Enter elsewhere in the window (Enter in the filter or the text would copy
    // the whole report unasked); a focused button still takes it, as Space.
    for (QPushButton* button : {copy_, save_, close}) {
        button->setAutoDefault(false);
        button->setDefault(false);
        pressOnEnter(button);
    }
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(copy_, &QPushButton::clicked, this, &ReportWindow::copyAll);
    connect(save_, &QPushButton::clicked, this, &ReportWindow::saveAs);
    connect(filter_, &QLineEdit::textChanged, this, &ReportWindow::applyFilter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(filter_);
    layout->addWidget(text_, 1);
    layout->addWidget(note_);
    layout->addWidget(buttons);
    // The filter, the text it filters, then the buttons.
    setTabOrder(filter_, text_);
    setTabOrder(text_, copy_);
    setTabOrder(copy_, save_);
    setTabOrder(save_, close);
    setButtonFocusFrames(this);

    askSaveName = [this](const QString& suggested) {
        return QFileDialog::getSaveFileName(this, QStringLiteral("Save Report"), suggested,
                                            QStringLiteral("Text files (*.txt);;All files (*)"));
    };
    showSaveFailure = [this](const QString& failure) { QMessageBox::critical(this, view_.title, failure); };

    applyFilter({});
    // At least 640 x 400, at most 80 % of the screen; the user may resize it.
    QSize size(640, 400);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QSize available = screen->availableGeometry().size() * 0.8;
        size =
            size.expandedTo(QSize(text_->fontMetrics().averageCharWidth() * 100, 480)).boundedTo(available);
    }
    setMinimumSize(320, 200);
    resize(size);
    filter_->setFocus();
}

void ReportWindow::applyFilter(const QString& filter) {
    QStringList shown;
    if (filter.isEmpty()) {
        shown = lines_;
    } else {
        // A matching line shows with the archive it belongs to; a matching archive with all its lines.
        QString header;
        bool headerShown = false, headerMatches = false;
        for (const QString& line : lines_) {
            if (!line.startsWith(QLatin1String("  "))) {
                header = line;
                headerMatches = line.contains(filter, Qt::CaseInsensitive);
                headerShown = headerMatches;
                if (headerMatches)
                    shown << line;
                continue;
            }
            if (headerMatches || line.contains(filter, Qt::CaseInsensitive)) {
                if (!headerShown) {
                    shown << header;
                    headerShown = true;
                }
                shown << line;
            }
        }
    }
    text_->setPlainText(shown.join(QLatin1Char('\n')));
}

void ReportWindow::copyAll() {
    std::string all;
    view_.forEachLine([&](std::string_view line) {
        all.append(line);
        all += '\n';
        return true;
    });
    QGuiApplication::clipboard()->setText(QString::fromStdString(all));
}

QString ReportWindow::suggestedFileName() const {
    const QString name = QStringLiteral("unzip-report-%1.txt")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    return view_.suggestedSaveFolder.isEmpty() ? name : view_.suggestedSaveFolder + QLatin1Char('/') + name;
}

QString ReportWindow::saveTo(const QString& path) const {
    const QByteArray encoded = QFile::encodeName(path);
    const std::string failure =
        saveReportFile(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())),
                       view_.forEachLine, useUnnamedFiles);
    return failure.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(failure));
}

void ReportWindow::saveAs() {
    const QString path = askSaveName(suggestedFileName());
    if (path.isEmpty())
        return;
    if (const QString failure = saveTo(path); !failure.isEmpty())
        showSaveFailure(failure);
}

} // namespace quillmere
