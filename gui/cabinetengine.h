#pragma once

#include <QByteArray>
#include <QNetworkCookie>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QWidget;

// The web engine behind the cabinet page, as the browser uses it. The engine lives in a module of its own
// (dnsagent_cabinet), loaded on the first opening of the cabinet: merely linking it would load its libraries and
// create a shared OpenGL context when the program starts, which a program idling in the tray should not pay for.
// Both the program and the module compile this interface's meta-object, so that the browser connects to its
// signals by member pointers (a renamed signal fails the build) and the module needs no symbol of the program;
// the loader checks that the module's engine has these very signals before it hands it out.
class CabinetEngine : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // The view, a child of the parent given to the factory; null while discarded.
    virtual QWidget *view() const = 0;
    // Makes the view and its page if they were discarded, with nothing loaded.
    virtual void prepare() = 0;
    // Deletes the view and its page, and with them the page's renderer; the profile and its cookies stay.
    virtual void discard() = 0;
    virtual bool isDiscarded() const = 0;
    // Loads the address (after prepare) with the Authorization header on this one request.
    virtual void load(const QUrl &url, const QByteArray &authorization) = 0;
    virtual void setBlank() = 0;
    virtual void reload() = 0;
    virtual void stop() = 0;
    virtual void deleteAllCookies() = 0;
    // A cookie kept from another engine of the cabinet, set before the first load; the store's own changes are
    // reported by cookieAdded and cookieRemoved.
    virtual void setCookie(const QNetworkCookie &cookie) = 0;

signals:
    void urlChanged(const QUrl &url);
    void loadProgress(int value);
    void loadFinished(bool ok);
    // A main-frame navigation into the cabinet starts (the view's address changes only once it commits).
    void cabinetNavigation(const QUrl &url);
    // One out of it was refused before its request was sent.
    void outsideNavigation(const QUrl &url);
    // Something the page asked for was refused or blocked: what (a request's kind, a permission, a window, a
    // download) and the origin it concerned, never a path or a query.
    void refused(const QString &kind, const QString &origin);
    // The page went by itself (the engine's process ended): nothing shows until the next opening makes it anew.
    void ended();
    void cookieAdded(const QNetworkCookie &cookie);
    void cookieRemoved(const QNetworkCookie &cookie);
};

// The module's one export: a new engine with its view in parent, for the cabinet at home, whose pages may reach
// the given origins (cabinet::allowedOrigins) and no other.
using CabinetEngineFactory = CabinetEngine *(*)(QWidget *parent, const QString &home, const QStringList &origins);
#define CABINET_ENGINE_FACTORY "dnsagentCreateCabinetEngine"
