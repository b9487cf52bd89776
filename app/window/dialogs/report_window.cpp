#include "report_window.h"

#include "dialog_keys.h"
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

std::string randomHex() {
    std::random_device random;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
    return hex;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name for a temporary file of ours beside the report; short, whatever the report's name.
std::string temporaryName() {
    return ".qmu-report-" + randomHex() + ".tmp";
}

} // namespace

QString ReportWindow::saveTo(const QString& path) const {
    const auto failure = [&](int error) {
        return QStringLiteral("Cannot write \"%1\": %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(error)));
    };
    const QByteArray encoded = QFile::encodeName(path);
    std::string target(encoded.constData(), static_cast<std::size_t>(encoded.size()));
    // A link chosen in the dialog is followed, as opening it for writing would: its target is replaced.
    struct stat chosen;
    if (lstat(target.c_str(), &chosen) == 0 && S_ISLNK(chosen.st_mode))
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    const std::size_t slash = target.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return failure(EISDIR);
    Descriptor folder{::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0)
        return failure(errno);

    // The new report is written whole, unnamed (or under a temporary name where the file system has no
    // unnamed files), and takes the chosen name only then: a save that fails leaves the old file as it was.
    std::string temporary;
    Descriptor out{useUnnamedFiles ? openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1};
    const bool unnamed = out.fd >= 0;
    for (int attempt = 0; !unnamed && out.fd < 0 && attempt < 16; ++attempt) {
        temporary = temporaryName();
        out.fd =
            openat(folder.fd, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (out.fd < 0 && errno != EEXIST)
            break;
    }
    if (out.fd < 0)
        return failure(errno);
    const auto abandon = [&](int error) {
        if (!temporary.empty())
            unlinkat(folder.fd, temporary.c_str(), 0);
        return failure(error);
    };

    std::string chunk;
    bool ok = true;
    view_.forEachLine([&](std::string_view line) {
        chunk.append(line);
        chunk += '\n';
        if (chunk.size() >= (64 << 10)) {
            ok = writeAll(out.fd, chunk);
            chunk.clear();
        }
        return ok;
    });
    if (!ok || !writeAll(out.fd, chunk) || fdatasync(out.fd) != 0)
        return abandon(errno);
    // A file being replaced keeps its permissions.
    struct stat old;
    const bool replacing = fstatat(folder.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && S_ISREG(old.st_mode))
        fchmod(out.fd, old.st_mode & 07777);

    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
        const auto linkAs = [&](const std::string& as) {
            return linkat(AT_FDCWD, self.c_str(), folder.fd, as.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                   (errno != EEXIST && linkat(out.fd, "", folder.fd, as.c_str(), AT_EMPTY_PATH) == 0);
        };
        if (!replacing && linkAs(name))
            return fsync(folder.fd) == 0 ? QString() : failure(errno);
        if (!replacing && errno != EEXIST)
            return failure(errno);
        bool linked = false;
        for (int attempt = 0; !linked && attempt < 16; ++attempt) {
            temporary = temporaryName();
            linked = linkAs(temporary);
            if (!linked && errno != EEXIST)
                break;
        }
        if (!linked) {
            temporary.clear();
            return failure(errno);
        }
    }
    const int closed = ::close(std::exchange(out.fd, -1));
    if (closed != 0)
        return abandon(errno);
    if (renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0)
        return abandon(errno);
    return fsync(folder.fd) == 0 ? QString() : failure(errno);
}

void ReportWindow::saveAs() {
    const QString path = askSaveName(suggestedFileName());
    if (path.isEmpty())
        return;
    if (const QString failure = saveTo(path); !failure.isEmpty())
        showSaveFailure(failure);
}

} // namespace quillmere
