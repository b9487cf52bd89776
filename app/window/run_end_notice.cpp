#include "run_end_notice.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QGuiApplication>
#include <QVariantMap>
#include <QWidget>

#include <atomic>

namespace quillmere {
namespace {

// How long a notification stays, in milliseconds; the service may keep it in its list longer.
constexpr int kExpireTimeout = 10000;

} // namespace

QString sessionBusAddress() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QString socket = runtime + QStringLiteral("/bus");
    if (!QFileInfo(socket).exists())
        return {};
    return QStringLiteral("unix:path=") + socket;
}

DesktopNotice::DesktopNotice() : DesktopNotice(sessionBusAddress()) {}

DesktopNotice::DesktopNotice(QString busAddress) : address_(std::move(busAddress)) {
    static std::atomic<int> made{0};
    connectionName_ = QStringLiteral("quillmere-notice-%1").arg(++made);
}

DesktopNotice::~DesktopNotice() {
    QDBusConnection::disconnectFromBus(connectionName_);
}

void DesktopNotice::runEnded(QWidget* window, const QString& summary, const QString& body) {
    if (window)
        QApplication::alert(window);
    if (summary.isEmpty() || address_.isEmpty())
        return;
    // Connecting to a local socket either succeeds at once or fails at once (no bus there); a bus that
    // went away since is connected to afresh.
    QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName_);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(connectionName_);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    if (!QGuiApplication::desktopFileName().isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
    notify << QApplication::applicationName() << 0u << QGuiApplication::desktopFileName() << summary << body
           << QStringList() << hints << kExpireTimeout;
    // Sent, not awaited: a missing service answers with an error that nobody needs to read.
    notify.setAutoStartService(true);
    bus.send(notify);
}

} // namespace quillmere
