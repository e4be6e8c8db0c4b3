#include "agentdns.h"
#include "browserpolicies.h"
#include "constants.h"
#include "logging.h"
#include "logline.h"
#include "runguard.h"
#include "settingsfile.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextCodec>

#include <sys/resource.h>

#include <cerrno>

Q_LOGGING_CATEGORY(service_main, "MAIN")

namespace {
struct DescriptorLimit
{
    rlim_t before = 0;
    rlim_t after = 0;
    int error = 0;
};

// Every connection a listener holds costs a descriptor; the usual soft limit of 1024 is within reach of one
// local user's connections, and a listener or file that then fails leaves the service half working.
DescriptorLimit raiseDescriptorLimit()
{
    DescriptorLimit result;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.before = result.after = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max)
        return result;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        result.error = errno;
    else
        result.after = limit.rlim_cur;
    return result;
}

void logDescriptorLimit(const DescriptorLimit &limit)
{
    if (limit.error != 0)
        qCDebug(service_main).noquote() << "The descriptor limit stays at" << limit.before << "-"
                                        << qt_error_string(limit.error);
    else if (limit.after != limit.before)
        qCDebug(service_main) << "Descriptor limit raised from" << limit.before << "to" << limit.after;
    else
        qCDebug(service_main) << "Descriptor limit is" << limit.after;
}
} // namespace

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    // The package's removal takes the service's browser policies out again, whether the service runs or not.
    if (argc == 2 && qstrcmp(argv[1], "--remove-browser-policies") == 0) {
        QCoreApplication app(argc, argv);
        return BrowserPolicies::removeNoted(SettingsFile::path()) ? 0 : 1;
    }

    RunGuard guard(strInstanceKey);
    if (!guard.tryToRun())
        return 0;

    const DescriptorLimit limit = raiseDescriptorLimit();
    // Qt's own event dispatcher on every thread, the forwarders' included, instead of the glib one: a wake-up is
    // one poll() without glib's rounds and locks. Qt reads the switch when the application object is made.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    Logging::writeLog(logline::banner(2, logline::now().time()));
    qInstallMessageHandler(messageHandler);
    logDescriptorLimit(limit);
    auto *agent = new AgentDNS(nullptr);
    const int result = QCoreApplication::exec();
    delete agent;
    return result;
}
