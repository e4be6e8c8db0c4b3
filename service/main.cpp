#include "agentdns.h"

#include <QCoreApplication>
#include <QTextCodec>

int main(int argc, char **argv)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    QCoreApplication app(argc, argv);
    auto *agent = new AgentDNS(nullptr);
    const int result = QCoreApplication::exec();
    delete agent;
    return result;
}
