/*
 * Lets a later start of the program pass its launch id to the one already running, over an
 * abstract Unix socket whose address both sides build with makeAddress. In the running program the
 * constructor binds and listens, slotIncoming accepts and collects bytes, and answer turns a
 * request into one signalShowRequested. In the later start askRunning connects, writes the id and
 * closes; that close completes the request. Both ends check the other's uid through peerPermitted.
 */
#include "secondstart.h"

#include "desktoplaunch.h"

#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(second_start, "SECONDSTART")

namespace secondstart {

QByteArray abstractPath(const QString &name)
{
    return QByteArray(1, '\0') + name.toUtf8();
}

bool permittedPeer(unsigned peerUid, unsigned ownUid)
{
    return peerUid == 0 || peerUid == ownUid;
}

} // namespace secondstart

namespace {

// Fills address with the abstract name; returns the address length, or 0 when the name does not fit.
socklen_t makeAddress(const QString &name, sockaddr_un *address)
{
    const QByteArray path = secondstart::abstractPath(name);
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // A path that fills sun_path exactly still fits, because an abstract name needs no terminating
    // zero.
    if (path.size() > int(sizeof(address->sun_path)))
        return 0;
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    // Every byte within the length belongs to an abstract name, so only the used ones count: "abc"
    // gives a path of 4 bytes and a length of offsetof + 4. The size of the whole struct would
    // name a different, zero-padded socket.
    return socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
}

bool peerPermitted(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return false;
    // The uid comes from the kernel's record of the peer, not from anything the peer sends.
    return secondstart::permittedPeer(credentials.uid, ::geteuid());
}

} // namespace

SecondStart::SecondStart(const QString &name, QObject *parent) : QObject(parent)
{
    sockaddr_un address;
    const socklen_t length = makeAddress(name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || length == 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(fd, 4) != 0) {
        // Another program holds the name: a second start will not reach this one, everything else works.
        qCDebug(second_start) << "cannot listen for a second start:" << qPrintable(qt_error_string(errno));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    listener = fd;
    notifier = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SecondStart::slotIncoming);
}

SecondStart::~SecondStart()
{
    if (listener >= 0)
        ::close(listener);
}

void SecondStart::slotIncoming()
{
    // One activation may stand for several waiting connections. The listener does not block, so
    // accept4 fails once the queue is empty and the loop ends.
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        if (!peerPermitted(fd)) {
            qCDebug(second_start) << "request of another user ignored";
            ::close(fd);
            continue;
        }
        auto *request = new QLocalSocket(this);
        // On success the QLocalSocket owns fd; on failure it is still ours to close.
        if (!request->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadOnly)) {
            ::close(fd);
            delete request;
            continue;
        }
        // The launch id comes whole before the second start closes; anything past its bound is dropped.
        auto received = std::make_shared<QByteArray>();
        const auto take = [request, received] {
            const QByteArray data = request->readAll();
            // At most maxIdLength + 1 bytes are kept; after that left(0) appends nothing while
            // readAll goes on draining. The extra byte keeps an overlong id from being cut down to
            // one of permitted length.
            received->append(data.left(desktoplaunch::maxIdLength + 1 - received->size()));
        };
        connect(request, &QLocalSocket::readyRead, request, take);
        connect(request, &QLocalSocket::disconnected, this, [this, request, received, take] {
            take();
            answer(request, *received);
        });
        // One that hangs may have sent only part of its id.
        QTimer::singleShot(requestTimeoutMs, request, [this, request] { answer(request, QByteArray()); });
        // The peer may have closed before the connections above were made, and disconnected would
        // then not be seen here.
        if (request->state() != QLocalSocket::ConnectedState) {
            take();
            answer(request, *received);
        }
    }
}

void SecondStart::answer(QLocalSocket *request, const QByteArray &received)
{
    // The disconnect, the timeout and the state check can each get here for one request. The first
    // one counts, and the property holds off the others until deleteLater takes effect.
    if (request->property("answered").toBool())
        return;
    request->setProperty("answered", true);
    request->deleteLater();
    // An unacceptable id costs only the id: the window is still asked for.
    const QByteArray launchId = desktoplaunch::acceptable(received) ? received : QByteArray();
    qCDebug(second_start) << "second start: window forward";
    if (!launchId.isEmpty())
        qCDebug(second_start) << "with the launch's id";
    else if (!received.isEmpty())
        qCDebug(second_start) << "launch id not acceptable: ignored";
    emit signalShowRequested(launchId);
}

bool SecondStart::askRunning(const QString &name, const QByteArray &launchId)
{
    sockaddr_un address;
    const socklen_t length = makeAddress(name, &address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool asked =
        length != 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && peerPermitted(fd);
    // A few hundred bytes fit the socket's buffer: the write does not wait for the running program.
    for (int at = 0; asked && at < launchId.size();) {
        // With MSG_NOSIGNAL a peer that has already closed gives an error here instead of a
        // SIGPIPE that would end this process.
        const ssize_t written = ::send(fd, launchId.constData() + at, size_t(launchId.size() - at), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        at += int(written);
    }
    ::close(fd);
    // True once a permitted listener was reached, even if the id was not written in full.
    return asked;
}
