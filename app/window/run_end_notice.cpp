// The notice of a run's end. The notification goes to the session bus from a thread of its own, in the
// few words of the D-Bus protocol it needs (the handshake, Hello, one Notify sent without waiting for
// its answer), each wait bounded and ended at once when the notice goes: a bus that accepts connections
// and then stalls anywhere in the handshake must cost the window nothing. (Qt's own connection does its
// handshake and a synchronous Hello, and would do them on the caller's thread or on a thread that the
// whole process shares and waits for when it ends.)
#include "run_end_notice.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

// How long a notification stays, in milliseconds; the service may keep it in its list longer.
constexpr std::int32_t kExpireTimeout = 10000;
// How long a bus may take to accept the handshake.
constexpr auto kHandshakeTime = std::chrono::seconds(5);
// How long the connection stays open after the notification was sent, so that the bus reads it before
// it sees the connection end.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Notifications not yet sent beyond this many are dropped, the oldest first.
constexpr std::size_t kMaxPending = 4;

// The D-Bus escaping of address values: %XX for a byte.
std::string unescape(QStringView value) {
    return QByteArray::fromPercentEncoding(value.toUtf8()).toStdString();
}

struct SocketAddress {
    sockaddr_un where{};
    socklen_t length = 0;
};

// The unix socket addresses of a bus address, in order. Other transports are not used for a notification.
std::vector<SocketAddress> socketAddresses(const QString& address) {
    std::vector<SocketAddress> found;
    for (const QString& entry : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!entry.startsWith(QLatin1String("unix:")))
            continue;
        std::string path;
        bool abstract = false;
        for (const QString& pair : entry.mid(5).split(QLatin1Char(','))) {
            if (pair.startsWith(QLatin1String("path="))) {
                path = unescape(QStringView(pair).mid(5));
                abstract = false;
            } else if (pair.startsWith(QLatin1String("abstract="))) {
                path = unescape(QStringView(pair).mid(9));
                abstract = true;
            }
        }
        SocketAddress socket;
        const std::size_t offset = abstract ? 1 : 0;
        if (path.empty() || path.size() + offset >= sizeof socket.where.sun_path)
            continue;
        socket.where.sun_family = AF_UNIX;
        std::memcpy(socket.where.sun_path + offset, path.data(), path.size());
        socket.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                               (abstract ? 0 : 1));
        found.push_back(socket);
    }
    return found;
}

// A D-Bus message in little-endian byte order, written value by value with the format's alignment
// (relative to the message's start; the body starts on an 8-byte boundary).
class Marshal {
  public:
    void align(std::size_t to) {
        while (bytes_.size() % to != 0)
            bytes_.push_back('\0');
    }
    void byte(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void uint32(std::uint32_t value) {
        align(4);
        for (int shift = 0; shift < 32; shift += 8)
            bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    void setUint32(std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes_[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    void string(const std::string& value) { // also an object path
        uint32(static_cast<std::uint32_t>(value.size()));
        bytes_ += value;
        bytes_.push_back('\0');
    }
    void signature(const std::string& value) {
        byte(static_cast<std::uint8_t>(value.size()));
        bytes_ += value;
        bytes_.push_back('\0');
    }
    // Starts an array of elements aligned to elementAlignment; returns what endArray needs.
    std::size_t beginArray(std::size_t elementAlignment) {
        uint32(0);
        const std::size_t lengthAt = bytes_.size() - 4;
        align(elementAlignment); // the padding before the first element is not counted in the length
        return lengthAt;
    }
    void endArray(std::size_t lengthAt, std::size_t elementAlignment) {
        std::size_t start = lengthAt + 4;
        while (start % elementAlignment != 0)
            ++start;
        setUint32(lengthAt, static_cast<std::uint32_t>(bytes_.size() - start));
    }
    std::size_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// No text the bus carries may hold a NUL byte.
std::string busText(const QString& text) {
    std::string utf8 = text.toStdString();
    utf8.erase(std::remove(utf8.begin(), utf8.end(), '\0'), utf8.end());
    return utf8;
}

struct Call {
    std::string path, interface, member, destination, signature;
    std::uint32_t serial = 0;
    bool noReply = false;
};

std::string methodCall(const Call& call, const std::string& body) {
    Marshal m;
    m.byte('l');
    m.byte(1); // a method call
    m.byte(call.noReply ? 0x1 : 0x0);
    m.byte(1); // the protocol's version
    m.uint32(static_cast<std::uint32_t>(body.size()));
    m.uint32(call.serial);
    const std::size_t fields = m.beginArray(8);
    const auto field = [&m](std::uint8_t code, const char* type, const std::string& value) {
        m.align(8);
        m.byte(code);
        m.signature(type);
        if (type[0] == 'g')
            m.signature(value);
        else
            m.string(value);
    };
    field(1, "o", call.path);
    field(2, "s", call.interface);
    field(3, "s", call.member);
    field(6, "s", call.destination);
    if (!call.signature.empty())
        field(8, "g", call.signature);
    m.endArray(fields, 8);
    m.align(8);
    return m.take() + body;
}

// Everything the bus is sent for one notification, after the handshake's first line is answered.
std::string notificationMessages(const QString& summary, const QString& body) {
    Marshal b;
    b.string(busText(QApplication::applicationName()));
    b.uint32(0); // replaces no earlier notification
    b.string(busText(QGuiApplication::desktopFileName()));
    b.string(busText(summary));
    b.string(busText(body));
    b.endArray(b.beginArray(4), 4); // no actions
    const std::size_t hints = b.beginArray(8);
    if (!QGuiApplication::desktopFileName().isEmpty()) {
        b.align(8);
        b.string("desktop-entry");
        b.signature("s");
        b.string(busText(QGuiApplication::desktopFileName()));
    }
    b.endArray(hints, 8);
    b.uint32(static_cast<std::uint32_t>(kExpireTimeout));

    // Hello need not be answered before the next message: the bus reads a connection's messages in order.
    std::string sent = "BEGIN\r\n";
    sent += methodCall(
        {"/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "org.freedesktop.DBus", "", 1, false}, {});
    // Sent, not awaited: a missing service answers with an error that nobody needs to read.
    sent += methodCall({"/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
                        "org.freedesktop.Notifications", "susssasa{sv}i", 2, true},
                       b.bytes());
    return sent;
}

enum class Wait { Ready, TimedOut, Ended };

// Waits until fd is ready for events: TimedOut at the deadline; Ended on an error or hang-up, or once
// ending (if any) is readable.
Wait waitFor(int fd, short events, Clock::time_point deadline, int ending) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd waits[2] = {{fd, events, 0}, {ending, POLLIN, 0}};
        const int n = ::poll(waits, ending >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (ending >= 0 && waits[1].revents != 0))
            return Wait::Ended;
        if (n == 0)
            continue; // the deadline is looked at again
        return (waits[0].revents & events) != 0 ? Wait::Ready : Wait::Ended;
    }
}

bool ready(int fd, short events, Clock::time_point deadline, int ending) {
    return waitFor(fd, events, deadline, ending) == Wait::Ready;
}

bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline, int ending) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!ready(fd, POLLOUT, deadline, ending))
            return false;
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The bus's answer to the first line of the handshake: "OK" and the bus's id, or a refusal.
bool accepted(int fd, Clock::time_point deadline, int ending) {
    std::string line;
    char c = 0;
    while (line.size() < 256) {
        if (!ready(fd, POLLIN, deadline, ending))
            return false;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return line.rfind("OK ", 0) == 0;
        line.push_back(c);
    }
    return false;
}

// The first line of the handshake, which every bus must answer.
std::string authLine() {
    return std::string(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(getuid()).toHex().toStdString() +
           "\r\n";
}

// A connection to the first unix socket of the address that takes it: the descriptor, or -1.
int connectTo(const std::vector<SocketAddress>& addresses) {
    for (const SocketAddress& address : addresses) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.where), address.length) == 0)
            return fd;
        ::close(fd);
    }
    return -1;
}

} // namespace

// The thread that speaks to the bus. Every wait there watches `ending_` too, so the notice's destructor
// waits only for the thread to see it.
class DesktopNotice::Messenger {
  public:
    explicit Messenger(QString address) : addresses_(socketAddresses(address)) {}
    ~Messenger() {
        if (!thread_.joinable()) {
            if (ending_ >= 0)
                ::close(ending_);
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(ending_, &one, sizeof one);
        thread_.join();
        ::close(ending_);
    }
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    void send(std::string messages) {
        if (addresses_.empty() || !started())
            return;
        {
            const std::lock_guard lock(mutex_);
            if (pending_.size() >= kMaxPending)
                pending_.pop_front();
            pending_.push_back(std::move(messages));
        }
        wake_.notify_one();
    }

  private:
    // The thread starts with the first notification.
    bool started() {
        if (thread_.joinable())
            return true;
        if (ending_ < 0)
            ending_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ending_ < 0)
            return false;
        try {
            thread_ = std::thread([this] { work(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void work() {
        for (;;) {
            std::string messages;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
                if (stop_)
                    return;
                messages = std::move(pending_.front());
                pending_.pop_front();
            }
            deliver(messages);
        }
    }

    void deliver(const std::string& messages) const {
        const int fd = connectTo(addresses_);
        if (fd < 0)
            return;
        const auto deadline = Clock::now() + kHandshakeTime;
        if (sendAll(fd, authLine(), deadline, ending_) && accepted(fd, deadline, ending_) &&
            sendAll(fd, messages, deadline, ending_)) {
            // Whatever the bus answers is read and let go until it has had time to read ours.
            const auto lingered = Clock::now() + kLingerTime;
            char drain[4096];
            while (ready(fd, POLLIN, lingered, ending_)) {
                const ssize_t n = ::recv(fd, drain, sizeof drain, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
            }
        }
        ::close(fd);
    }

    const std::vector<SocketAddress> addresses_;
    int ending_ = -1; // readable once the notice goes
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> pending_;
    bool stop_ = false;
    std::thread thread_; // last: started once the rest is ready
};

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

bool sessionBusHangs(const QString& address, std::chrono::milliseconds within) {
    const int fd = connectTo(socketAddresses(address));
    if (fd < 0)
        return false; // nothing takes the connection: anyone who tries fails at once
    const auto deadline = Clock::now() + within;
    const std::string hello = "BEGIN\r\n" + methodCall({"/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                        "Hello", "org.freedesktop.DBus", "", 1, false},
                                                       {});
    // A bus that refuses the handshake or ends the connection fails its clients at once too; one that
    // answers Hello is alive. (Both messages are small enough for any socket buffer.)
    bool hangs = false;
    if (sendAll(fd, authLine(), deadline, -1)) {
        std::string line;
        char c = 0;
        for (;;) {
            const Wait wait = waitFor(fd, POLLIN, deadline, -1);
            if (wait != Wait::Ready) {
                hangs = wait == Wait::TimedOut;
                break;
            }
            const ssize_t n = ::recv(fd, &c, 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0 || line.size() >= 256)
                break;
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.rfind("OK ", 0) == 0 && sendAll(fd, hello, deadline, -1))
                hangs = waitFor(fd, POLLIN, deadline, -1) == Wait::TimedOut;
            break;
        }
    }
    ::close(fd);
    return hangs;
}

DesktopNotice::DesktopNotice() : DesktopNotice(sessionBusAddress()) {}

DesktopNotice::DesktopNotice(QString busAddress)
    : messenger_(std::make_unique<Messenger>(std::move(busAddress))) {}

DesktopNotice::~DesktopNotice() = default;

void DesktopNotice::runEnded(QWidget* window, const QString& summary, const QString& body) {
    if (window)
        QApplication::alert(window);
    if (!summary.isEmpty())
        messenger_->send(notificationMessages(summary, body));
}

} // namespace quillmere
