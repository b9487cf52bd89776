#include "clash_dialog.h"

#include "dialog_keys.h"
#include "window/controls/focus_frame.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

ClashListModel::ClashListModel(QStringList lines, QObject* parent)
    : QAbstractListModel(parent), lines_(std::move(lines)) {
    setFilter({});
}

int ClashListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant ClashListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(shown_.size()))
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole)
        return lines_[shown_[static_cast<std::size_t>(index.row())]];
    return {};
}

void ClashListModel::setFilter(const QString& filter) {
    beginResetModel();
    shown_.clear();
    for (int i = 0; i < lines_.size(); ++i)
        if (filter.isEmpty() || lines_[i].contains(filter, Qt::CaseInsensitive))
            shown_.push_back(i);
    endResetModel();
}

ClashDialog::ClashDialog(const ClashPrompt& prompt, QWidget* parent)
    : QDialog(parent), filter_(new QLineEdit(this)), list_(new QListView(this)),
      continue_(new QPushButton(QStringLiteral("Continue"), this)),
      ownFolders_(new QPushButton(QStringLiteral("One Folder per Archive"), this)),
      cancel_(new QPushButton(QStringLiteral("Cancel"), this)) {
    setWindowTitle(prompt.title);
    setSizeGripEnabled(true);
    auto* heading = new QLabel(prompt.text, this);
    heading->setWordWrap(true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* explanation = new QLabel(
        QStringLiteral("Nothing has been written yet. Each line shows the archive, the entry and the name it "
                       "would be written under:"),
        this);
    explanation->setWordWrap(true);

    QStringList lines;
    const std::size_t shown = std::min<std::size_t>(prompt.count, kMaxShownLines);
    lines.reserve(static_cast<qsizetype>(shown));
    for (std::size_t i = 0; i < shown; ++i)
        lines << prompt.line(i);
    model_ = new ClashListModel(std::move(lines), this);

    filter_->setPlaceholderText(QStringLiteral("Filter lines"));
    filter_->setClearButtonEnabled(true);
    filter_->setAccessibleName(QStringLiteral("Filter"));
    nameClearButton(filter_, QStringLiteral("Clear filter"));
    // Enter in the filter must not start writing (Continue is the default button).
    keepEnterInField(filter_);
    list_->setModel(model_);
    list_->setUniformItemSizes(true);
    list_->setAccessibleName(QStringLiteral("Files under new names"));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setTextElideMode(Qt::ElideMiddle);
    connect(filter_, &QLineEdit::textChanged, model_, &ClashListModel::setFilter);

    auto* note =
        new QLabel(QStringLiteral("Showing the first %L1 of %L2 lines.").arg(shown).arg(prompt.count), this);
    note->setVisible(prompt.count > shown);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(continue_, QDialogButtonBox::AcceptRole);
    buttons->addButton(ownFolders_, QDialogButtonBox::ActionRole);
    buttons->addButton(cancel_, QDialogButtonBox::RejectRole);
    continue_->setDefault(true);
    connect(continue_, &QPushButton::clicked, this, [this] {
        reply_ = ClashReply::Continue;
        accept();
    });
    connect(ownFolders_, &QPushButton::clicked, this, [this] {
        reply_ = ClashReply::OwnFolders;
        accept();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        reply_ = ClashReply::Cancel;
        reject();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(explanation);
    layout->addWidget(filter_);
    layout->addWidget(list_, 1);
    layout->addWidget(note);
    layout->addWidget(buttons);

    // Wide enough for the first lines whole (the new name is at their end), at most 80 % of the screen;
    // the user may resize it.
    int widest = fontMetrics().averageCharWidth() * 70;
    for (int i = 0; i < std::min(model_->rowCount(), 200); ++i)
        widest = std::max(widest, list_->fontMetrics().horizontalAdvance(
                                      model_->data(model_->index(i), Qt::DisplayRole).toString()));
    QSize size(widest + fontMetrics().averageCharWidth() * 8, fontMetrics().height() * 24);
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 0.8);
    setMinimumSize(320, 200);
    resize(size);
    setButtonFocusFrames(this);
    continue_->setFocus();
}

} // namespace quillmere
