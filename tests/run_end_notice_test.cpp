// The desktop's notice of a run's end: a notification on a private session bus with a stand-in service,
// and nothing, without waiting, where no bus or no service answers.
#include "support/temp_tree.h"
#include "window/run_end_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {
namespace {

// A private bus of the test's own: no service on it is started on demand.
class PrivateBus {
  public:
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        const std::string config = folder.path("bus.conf");
        folder.write("bus.conf",
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                         folder.path() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n");
        process.start(daemon, {QStringLiteral("--config-file=") + QString::fromStdString(config),
                               QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!process.waitForStarted(5000))
            return;
        while (!process.canReadLine() && process.waitForReadyRead(5000)) {
        }
        address = QString::fromUtf8(process.readLine()).trimmed();
    }
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-notifications"));
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    test::TempTree folder;
    QProcess process;
    QString address;
};

// Stands in for the desktop's notification service: remembers each Notify and answers it.
class StandInNotifications : public QDBusVirtualObject {
  public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            const std::lock_guard lock(mutex);
            calls.push_back(message);
        }
        connection.send(message.createReply(QVariant::fromValue(7u)));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return calls.size();
    }
    std::mutex mutex;
    std::vector<QDBusMessage> calls;
};

TEST(DesktopNotice, NotifiesTheServiceOnTheBusWithTheSummaryAndBody) {
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon";
    QDBusConnection service =
        QDBusConnection::connectToBus(bus.address, QStringLiteral("stand-in-notifications"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
    StandInNotifications stand;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &stand));

    QWidget window;
    DesktopNotice notice(bus.address);
    notice.runEnded(&window, QStringLiteral("Completed"), QStringLiteral("3 archives extracted."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stand.count() == 1; }, 5000)) << "no notification came";
    const QDBusMessage call = stand.calls[0];
    EXPECT_EQ(call.interface(), "org.freedesktop.Notifications");
    EXPECT_EQ(call.member(), "Notify");
    const QList<QVariant> args = call.arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[3].toString(), "Completed");
    EXPECT_EQ(args[4].toString(), "3 archives extracted.");

    notice.runEnded(&window, QString(), QString());
    QTest::qWait(200);
    EXPECT_EQ(stand.count(), 1u) << "attention alone: no notification";
}

// Where nothing answers, the notice returns soon and shows nothing: no address, no socket, a socket that
// takes connections and never speaks (a hung bus), a bus without the service.
TEST(DesktopNotice, WithoutBusOrServiceReturnsWithoutWaiting) {
    PrivateBus bus;
    QWidget window;
    test::TempTree folder;
    const std::string mute = folder.path("mute");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    ASSERT_LT(mute.size(), sizeof where.sun_path);
    std::memcpy(where.sun_path, mute.c_str(), mute.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::vector<QString> addresses = {QString(), QStringLiteral("unix:path=/nonexistent/bus"),
                                      QStringLiteral("unix:path=") + QString::fromStdString(mute)};
    if (!bus.address.isEmpty())
        addresses.push_back(bus.address);
    for (const QString& address : addresses) {
        DesktopNotice notice(address);
        QElapsedTimer clock;
        clock.start();
        notice.runEnded(&window, QStringLiteral("Completed"), QStringLiteral("1 archive extracted."));
        notice.runEnded(&window, QStringLiteral("Completed"), QStringLiteral("1 archive extracted."));
        // A hang guard, not a measure of speed.
        EXPECT_LT(clock.elapsed(), 5000) << address.toStdString();
    }
    ::close(listener);
}

// A bus on a unix socket that takes one connection, reads the first line of the handshake, answers it
// (or not) and then stalls: it never answers Hello, and never reads again.
class StallingBus {
  public:
    explicit StallingBus(bool answerAuth) {
        const std::string path = folder.path("bus");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener_, 8) != 0)
            return;
        address = QStringLiteral("unix:path=") + QString::fromStdString(path);
        thread_ = std::thread([this, answerAuth] {
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 10000) != 1)
                return;
            connection_ = ::accept(listener_, nullptr, nullptr);
            std::string line;
            char c = 0;
            while (line.find("\r\n") == std::string::npos && ::recv(connection_, &c, 1, 0) == 1)
                line.push_back(c);
            if (answerAuth) {
                const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
                ::send(connection_, ok.data(), ok.size(), MSG_NOSIGNAL);
            }
            authSeen = line.find("AUTH EXTERNAL") != std::string::npos;
        });
    }
    ~StallingBus() {
        if (thread_.joinable())
            thread_.join();
        if (connection_ >= 0)
            ::close(connection_);
        ::close(listener_);
    }
    test::TempTree folder;
    QString address;
    std::atomic<bool> authSeen{false};

  private:
    int listener_ = -1;
    int connection_ = -1;
    std::thread thread_;
};

// A bus that stalls in the handshake (after answering its first line, or before) costs the window's
// thread nothing: the notice returns at once, the window's events go on while the bus is waited for, and
// the notice goes (the window closes) without waiting for the bus.
class StalledBus : public ::testing::TestWithParam<bool> {}; // the bus answers AUTH

TEST_P(StalledBus, NoticeReturnsAtOnceTheWindowGoesOnAndClosingDoesNotWait) {
    StallingBus bus(GetParam());
    ASSERT_FALSE(bus.address.isEmpty());
    QWidget window;
    window.show();
    auto notice = std::make_unique<DesktopNotice>(bus.address);
    QElapsedTimer clock;
    clock.start();
    notice->runEnded(&window, QStringLiteral("Completed"), QStringLiteral("1 archive extracted."));
    EXPECT_LT(clock.elapsed(), 250) << "the notice waited for the bus";
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.authSeen.load(); }, 5000)) << "the bus was never spoken to";
    // The window's thread still turns: a timer fires on time while the bus is being waited for.
    for (int i = 0; i < 5; ++i) {
        bool fired = false;
        QElapsedTimer turn;
        turn.start();
        QTimer::singleShot(20, [&] { fired = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }, 2000));
        EXPECT_LT(turn.elapsed(), 500);
    }
    notice->runEnded(&window, QStringLiteral("Completed"), QStringLiteral("2 archives extracted."));
    clock.restart();
    notice.reset();
    EXPECT_LT(clock.elapsed(), 250) << "closing waited for the bus";
}

INSTANTIATE_TEST_SUITE_P(DesktopNotice, StalledBus, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "AfterAuth" : "BeforeAuth");
                         });

// Before the window is made, a bus that hangs in its handshake is told from one that answers Hello and
// from one that is not there (which fails everyone at once, so it needs no hiding).
TEST(SessionBusHangs, TellsAHungBusFromALiveOneAndFromNone) {
    using namespace std::chrono_literals;
    for (const bool answerAuth : {true, false}) {
        StallingBus hung(answerAuth);
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(sessionBusHangs(hung.address, 300ms)) << "answers AUTH: " << answerAuth;
        EXPECT_LT(clock.elapsed(), 3000) << "bounded by the time given";
    }
    EXPECT_FALSE(sessionBusHangs(QStringLiteral("unix:path=/nonexistent/bus"), 300ms));
    EXPECT_FALSE(sessionBusHangs(QStringLiteral("tcp:host=localhost,port=1"), 300ms)) << "not looked at";
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon";
    EXPECT_FALSE(sessionBusHangs(bus.address, 5000ms));
}

} // namespace
} // namespace quillmere
