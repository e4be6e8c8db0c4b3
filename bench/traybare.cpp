// The reference for bench/cabinet: a bare widgets program with a tray icon and a hidden window, nothing else;
// TRAYBARE_SHARE_GL set gives it the shared OpenGL context that the web engine needs.
#include <QApplication>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("TRAYBARE_SHARE_GL"))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QWidget window;
    window.resize(500, 600);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::blue);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    return QApplication::exec();
}
