#include "messages.h"

#include <QFile>

namespace quillmere {

QString failureText(const std::string& what) {
    return QFile::decodeName(QByteArray::fromStdString(what));
}

QString failureText(const std::exception& failure) {
    return QFile::decodeName(QByteArray(failure.what()));
}

} // namespace quillmere
