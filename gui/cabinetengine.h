#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>

class QWidget;

// The web engine behind the cabinet page, as the browser uses it. The engine lives in a module of its own
// (dnsagent_cabinet), loaded on the first opening of the cabinet: merely linking it would load its libraries and
// create a shared OpenGL context when the program starts, which a program idling in the tray should not pay for.
// The interface has no meta-object of its own, so that the module needs no symbol of the program; the
// implementation declares these signals, which the browser connects by their signatures:
//   urlChanged(QUrl), loadStarted(), loadProgress(int), loadFinished(bool),
//   cabinetNavigation(QUrl)   a main-frame navigation into the cabinet starts,
//   outsideNavigation(QUrl)   one out of it was refused before its request was sent.
class CabinetEngine : public QObject
{
public:
    using QObject::QObject;

    // The view, a child of the parent given to the factory.
    virtual QWidget *view() const = 0;
    virtual void load(const QUrl &url, const QByteArray &authorization) = 0;
    virtual void setBlank() = 0;
    virtual void reload() = 0;
    virtual void stop() = 0;
    virtual void deleteAllCookies() = 0;
};

// The module's one export: a new engine with its view in parent, for the cabinet at home.
using CabinetEngineFactory = CabinetEngine *(*)(QWidget *parent, const QString &home);
#define CABINET_ENGINE_FACTORY "dnsagentCreateCabinetEngine"
