#pragma once

#include <QByteArray>
#include <QList>
#include <QWidget>

// A start from the desktop's menu carries the launch's id (DESKTOP_STARTUP_ID; XDG_ACTIVATION_TOKEN under
// Wayland). The program says with it that the launch is over, and a window brought forward for it counts as
// the answer to the user's click: window managers that refuse a program's own request to come forward (focus
// stealing prevention) let the launch's window through.
namespace desktoplaunch {

constexpr int maxIdLength = 256;

// Whether a text may serve as a launch id: 1 to maxIdLength bytes of UTF-8 without control characters.
bool acceptable(const QByteArray &id);

// The first acceptable of the desktop's two names for the launch id, or an empty text.
QByteArray chosen(const QByteArray &startupId, const QByteArray &activationToken);

// The X server time of the user's click that an id ends with ("..._TIME<ms>"), or 0.
quint32 timestamp(const QByteArray &id);

// The startup-notification message that ends the launch, its value quoted where it has to be.
QByteArray removeMessage(const QByteArray &id);

// A message as the client messages of 20 bytes that carry it, its closing zero byte included.
QList<QByteArray> messagePieces(const QByteArray &message);

// On an X display (nothing elsewhere): the launch is over.
void finish(const QByteArray &id);

// On an X display: the window is the launch's answer. The id is set on it, the launch ends, and the window
// asks to be activated at the time of the click.
void activate(QWidget *window, const QByteArray &id);

} // namespace desktoplaunch
