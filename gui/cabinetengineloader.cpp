#include "cabinetengineloader.h"

#include "cabinetengine.h"
#include "remotecabinetengine.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QOpenGLContext>

Q_LOGGING_CATEGORY(cabinetLoader, "BROWSER")

QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace {

// The engine composites its pages with a context shared with the one Qt makes global when the application is
// started with Qt::AA_ShareOpenGLContexts; initialised when the module loads, it finds none and warns, and would
// draw without the GPU process's context. The same context, made here just before the module loads, costs its
// memory only from the first opening on.
void createShareContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    if (!context->create()) {
        qCWarning(cabinetLoader) << "NO SHARED OPENGL CONTEXT: THE ENGINE DRAWS IN SOFTWARE";
        delete context;
        return;
    }
    qt_gl_set_global_share_context(context);
}

} // namespace

QString cabinet::engineModulePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libdnsagent_cabinet.so");
}

bool cabinet::hasInterface(const QMetaObject &engine, const QMetaObject &interface)
{
    if (engine.methodCount() < interface.methodCount())
        return false;
    for (int i = interface.methodOffset(); i < interface.methodCount(); ++i) {
        const QMetaMethod expected = interface.method(i);
        const QMetaMethod found = engine.method(i);
        if (found.methodType() != expected.methodType() || found.methodSignature() != expected.methodSignature())
            return false;
    }
    return true;
}

QString cabinet::hostProgramPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/dnsagentcabinet");
}

bool cabinet::engineRunsApart()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

CabinetEngine *cabinet::createEngine(QWidget *parent, const QString &home, const QStringList &origins)
{
    if (engineRunsApart())
        return new RemoteCabinetEngine(parent, home, origins, hostProgramPath());
    return loadEngine(parent, home, origins);
}

CabinetEngine *cabinet::loadEngine(QWidget *parent, const QString &home, const QStringList &origins)
{
    static CabinetEngineFactory factory = nullptr;
    if (!factory) {
        createShareContext();
        // Never unloaded: the engine's libraries keep their state to the end of the program.
        QLibrary module(engineModulePath());
        module.setLoadHints(QLibrary::PreventUnloadHint);
        if (!module.load()) {
            qCCritical(cabinetLoader).noquote() << "CANNOT LOAD THE WEB ENGINE:" << module.errorString();
            return nullptr;
        }
        factory = reinterpret_cast<CabinetEngineFactory>(module.resolve(CABINET_ENGINE_FACTORY));
        if (!factory) {
            qCCritical(cabinetLoader).noquote() << "NOT A WEB ENGINE MODULE:" << module.errorString();
            return nullptr;
        }
    }
    CabinetEngine *engine = factory(parent, home, origins);
    if (engine && !hasInterface(*engine->metaObject(), CabinetEngine::staticMetaObject)) {
        qCCritical(cabinetLoader) << "THE WEB ENGINE MODULE HAS ANOTHER INTERFACE:"
                                  << engine->metaObject()->className();
        delete engine;
        return nullptr;
    }
    return engine;
}
