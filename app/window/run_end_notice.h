#pragma once

#include <QString>

#include <chrono>
#include <memory>

class QWidget;

namespace quillmere {

// Tells a user who looked elsewhere that a run has ended.
class RunEndNotice {
  public:
    virtual ~RunEndNotice() = default;
    // The run of window ended while the window was not active. summary and body: what a notification
    // says; with an empty summary the window only asks for attention (a failure's box says the rest).
    virtual void runEnded(QWidget* window, const QString& summary, const QString& body) = 0;
};

// The desktop's ways: QApplication::alert on the window and, where the session bus has a notification
// service (org.freedesktop.Notifications), a notification. The bus is spoken to on a thread of the
// notice's own, so nothing on the window's thread waits for it: a hung bus or a missing service shows
// nothing, and the window goes on.
class DesktopNotice : public RunEndNotice {
  public:
    // The bus to tell, by its D-Bus address; empty: none.
    explicit DesktopNotice(QString busAddress);
    DesktopNotice();
    // Waits for the bus's thread only as long as it takes to see it should end, whatever the bus does.
    ~DesktopNotice() override;
    DesktopNotice(const DesktopNotice&) = delete;
    DesktopNotice& operator=(const DesktopNotice&) = delete;

    void runEnded(QWidget* window, const QString& summary, const QString& body) override;

  private:
    class Messenger;
    std::unique_ptr<Messenger> messenger_;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in XDG_RUNTIME_DIR where there
// is one, else empty. A bus is never started for a notification.
QString sessionBusAddress();

// Whether the bus at address takes a connection and then does not answer the handshake and Hello within
// the time given. (Qt's accessibility connects to the session bus on the window's thread when the first
// widget is made, and would wait for such a bus without end.) Addresses other than unix sockets are
// not looked at.
bool sessionBusHangs(const QString& address, std::chrono::milliseconds within);

} // namespace quillmere
